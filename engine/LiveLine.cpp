#include "engine/LiveLine.h"

#include "engine/RunLatency.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace {
uint64_t Grown(uint64_t nNow, uint64_t nBefore) {
    return nNow >= nBefore ? nNow - nBefore : 0;
}

uint64_t Registrations(const RUN_READING& reading) {
    uint64_t nTotal = 0;
    for (uint64_t n : reading.metrics.registrations)
        nTotal += n;
    return nTotal;
}

uint64_t Outcome(const RUN_READING& start, const RUN_READING& now,
                 CTesterMetrics::REGISTRATION_OUTCOME outcome) {
    return Grown(now.metrics.registrations[outcome], start.metrics.registrations[outcome]);
}
} // namespace

std::string LiveLineText(uint64_t nAgents, const RUN_READING& start, const RUN_READING& previous,
                         const RUN_READING& now) {
    const double dSpan = std::chrono::duration<double>(now.steady - previous.steady).count();
    const double dElapsed = std::chrono::duration<double>(now.steady - start.steady).count();
    auto perSecond = [dSpan](uint64_t n) { return dSpan > 0 ? static_cast<double>(n) / dSpan : 0.0; };

    char szSystem[96];
    const double dSystem = perSecond(Grown(now.nSystemDocuments, previous.nSystemDocuments));
    if (now.load.dInterval > 0)
        std::snprintf(szSystem, sizeof(szSystem), "SYSTEM %.1f/s of %.1f/s", dSystem,
                      static_cast<double>(nAgents) / now.load.dInterval);
    else
        std::snprintf(szSystem, sizeof(szSystem), "SYSTEM %.1f/s (flood)", dSystem);

    char szP99[48] = "publish p99 -";
    const CLatencyHistogram::SNAPSHOT publish =
        LatencySince(now.metrics.latency[CTesterMetrics::LATENCY_PUBLISH],
                     previous.metrics.latency[CTesterMetrics::LATENCY_PUBLISH]);
    if (publish.count > 0)
        std::snprintf(szP99, sizeof(szP99), "publish p99 %.1f ms", publish.Quantile(0.99) * 1e3);

    char szLine[512];
    std::snprintf(szLine, sizeof(szLine),
                  "%20s %.0f s: connected %" PRId64 " of %" PRIu64 ", registrations %.1f/s, %s, %s; failed: "
                  "registrations %" PRIu64 " (status %" PRIu64 ", no answer %" PRIu64 ", unreadable %" PRIu64
                  "), connects %" PRIu64 ", lost %" PRIu64 ", documents %" PRIu64,
                  "live", dElapsed, now.metrics.connectedAgents, nAgents,
                  perSecond(Grown(Registrations(now), Registrations(previous))), szSystem, szP99,
                  Outcome(start, now, CTesterMetrics::REGISTRATION_STATUS) +
                      Outcome(start, now, CTesterMetrics::REGISTRATION_NO_ANSWER) +
                      Outcome(start, now, CTesterMetrics::REGISTRATION_UNREADABLE),
                  Outcome(start, now, CTesterMetrics::REGISTRATION_STATUS),
                  Outcome(start, now, CTesterMetrics::REGISTRATION_NO_ANSWER),
                  Outcome(start, now, CTesterMetrics::REGISTRATION_UNREADABLE),
                  Grown(now.metrics.connectsFailed, start.metrics.connectsFailed),
                  Grown(now.metrics.connectionsLost, start.metrics.connectionsLost),
                  Grown(now.metrics.documentsFailed, start.metrics.documentsFailed));
    return szLine;
}
