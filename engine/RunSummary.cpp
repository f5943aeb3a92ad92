#include "engine/RunSummary.h"

#include "engine/ReportTime.h"
#include "engine/RunLatency.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include <json/writer.h>

namespace {
constexpr const char* kLatencyNames[CTesterMetrics::LATENCY_COUNT] = {"registration", "connect", "publish",
                                                                      "offline_ack"};

uint64_t Grown(uint64_t nNow, uint64_t nStart) {
    return nNow >= nStart ? nNow - nStart : 0;
}

double PerSecond(uint64_t nCount, double dSeconds) {
    return dSeconds > 0 ? static_cast<double>(nCount) / dSeconds : 0.0;
}

// The histogram's own non-empty buckets as [upper bound in seconds, count],
// so that the runs of many testers can be merged into the percentiles of all
// their samples; a percentile cannot be merged. The bound is exclusive and
// whole microseconds (six decimals write it exactly); the last bucket, which
// has none, is null.
Json::Value LatencyBuckets(const CLatencyHistogram::SNAPSHOT& run) {
    Json::Value out(Json::arrayValue);
    for (int i = 0; i < CLatencyHistogram::kBuckets; ++i) {
        const uint64_t n = run.buckets[static_cast<size_t>(i)];
        if (n == 0)
            continue;
        Json::Value pair(Json::arrayValue);
        if (i == CLatencyHistogram::kBuckets - 1)
            pair.append(Json::Value());
        else
            pair.append(static_cast<double>(CLatencyHistogram::UpperBoundMicros(i)) / 1e6);
        pair.append(Json::UInt64(n));
        out.append(pair);
    }
    return out;
}

Json::Value Latency(const CLatencyHistogram::SNAPSHOT& later, const CLatencyHistogram::SNAPSHOT& earlier) {
    const CLatencyHistogram::SNAPSHOT run = LatencySince(later, earlier);
    Json::Value out(Json::objectValue);
    out["count"] = Json::UInt64(run.count);
    out["p50"] = run.Quantile(0.5);
    out["p90"] = run.Quantile(0.9);
    out["p99"] = run.Quantile(0.99);
    out["max"] = static_cast<double>(run.maxMicros) / 1e6;
    out["sum"] = run.SumSeconds();
    out["buckets"] = LatencyBuckets(run);
    return out;
}

uint64_t Count(const Json::Value& node, const char* pszName) {
    return node[pszName].asUInt64();
}

std::string LatencyText(const Json::Value& latency) {
    if (Count(latency, "count") == 0)
        return "-";
    char szText[64];
    std::snprintf(szText, sizeof(szText), "%.1f/%.1f/%.1f ms", latency["p50"].asDouble() * 1e3,
                  latency["p99"].asDouble() * 1e3, latency["max"].asDouble() * 1e3);
    return szText;
}
} // namespace

Json::Value BuildRunSummary(const RUN_RECORD& record) {
    const RUN_READING& start = record.start;
    const RUN_READING& end = record.end;
    const double dSeconds = std::chrono::duration<double>(end.steady - start.steady).count();

    Json::Value summary(Json::objectValue);
    summary["start"] = IsoUtcText(start.wall);
    summary["end"] = IsoUtcText(end.wall);
    summary["duration_s"] = std::round(dSeconds * 1000.0) / 1000.0;
    summary["agents"] = Json::UInt64(record.nAgents);
    summary["threads"] = record.nThreads;

    // Every registration request has one outcome; the policy reads, which
    // the dialog's RESTAPI counter adds in, are counted on their own.
    uint64_t nRegistrations = 0;
    std::array<uint64_t, CTesterMetrics::REGISTRATION_OUTCOME_COUNT> outcomes{};
    for (size_t i = 0; i < outcomes.size(); ++i) {
        outcomes[i] = Grown(end.metrics.registrations[i], start.metrics.registrations[i]);
        nRegistrations += outcomes[i];
    }
    summary["policy_reads"] = Json::UInt64(Grown(end.nPolicyReads, start.nPolicyReads));
    Json::Value& registrations = summary["registrations"];
    registrations["total"] = Json::UInt64(nRegistrations);
    registrations["ok"] = Json::UInt64(outcomes[CTesterMetrics::REGISTRATION_OK]);
    registrations["status"] = Json::UInt64(outcomes[CTesterMetrics::REGISTRATION_STATUS]);
    registrations["no_answer"] = Json::UInt64(outcomes[CTesterMetrics::REGISTRATION_NO_ANSWER]);
    registrations["unreadable"] = Json::UInt64(outcomes[CTesterMetrics::REGISTRATION_UNREADABLE]);
    registrations["per_second"] = PerSecond(nRegistrations, dSeconds);

    // Sampled once a second: a peak between two samples is not seen.
    int64_t nMaxConnected = std::max(record.stopBegun.metrics.connectedAgents, end.metrics.connectedAgents);
    uint64_t nMaxRss = std::max(record.stopBegun.nRssBytes, end.nRssBytes);
    uint64_t nMaxFiles = std::max(record.stopBegun.nOpenFiles, end.nOpenFiles);
    for (const RUN_ROW& row : record.rows) {
        nMaxConnected = std::max(nMaxConnected, row.nConnected);
        nMaxRss = std::max(nMaxRss, row.nRssBytes);
        nMaxFiles = std::max(nMaxFiles, row.nOpenFiles);
    }
    const uint64_t nConnectsOk = Grown(end.metrics.connectsOk, start.metrics.connectsOk);
    const uint64_t nConnectsFailed = Grown(end.metrics.connectsFailed, start.metrics.connectsFailed);
    const uint64_t nLost = Grown(end.metrics.connectionsLost, start.metrics.connectionsLost);
    Json::Value& connects = summary["connects"];
    connects["ok"] = Json::UInt64(nConnectsOk);
    connects["failed"] = Json::UInt64(nConnectsFailed);
    connects["lost"] = Json::UInt64(nLost);
    connects["tls_handshakes"] = Json::UInt64(Grown(end.metrics.tlsHandshakes, start.metrics.tlsHandshakes));
    connects["tls_resumed"] = Json::UInt64(Grown(end.metrics.tlsResumed, start.metrics.tlsResumed));
    // Before the stop took the sessions down: afterwards it is 0 by design.
    connects["connected_at_end"] = Json::Int64(record.stopBegun.metrics.connectedAgents);
    connects["max_connected"] = Json::Int64(nMaxConnected);

    const uint64_t nStatus = Grown(end.nStatusDocuments, start.nStatusDocuments);
    const uint64_t nSystem = Grown(end.nSystemDocuments, start.nSystemDocuments);
    const uint64_t nAcknowledged =
        Grown(end.metrics.documentsAcknowledged, start.metrics.documentsAcknowledged);
    const uint64_t nDocumentsFailed = Grown(end.metrics.documentsFailed, start.metrics.documentsFailed);
    // Unacknowledged when the figures were taken: still awaited on a live
    // connection, or left so by a session that let its client go (after a
    // stop, all of them are the latter). With acknowledged and failed it
    // makes up what was sent.
    const int64_t nInFlight =
        static_cast<int64_t>(Grown(end.metrics.documentsAbandoned, start.metrics.documentsAbandoned)) +
        end.metrics.documentsInFlight - start.metrics.documentsInFlight;
    // What the broker is asked to acknowledge: the design's status counter
    // counts a status document once, but it goes out with its copy, so sent
    // is status, their copies and SYSTEM together.
    const uint64_t nPublished = Grown(end.metrics.documentsPublished, start.metrics.documentsPublished);
    Json::Value& documents = summary["documents"];
    documents["sent"] = Json::UInt64(nPublished);
    documents["status"] = Json::UInt64(nStatus);
    documents["status_copies"] =
        Json::UInt64(Grown(end.metrics.documentsStatusCopies, start.metrics.documentsStatusCopies));
    documents["system"] = Json::UInt64(nSystem);
    documents["acknowledged"] = Json::UInt64(nAcknowledged);
    documents["failed"] = Json::UInt64(nDocumentsFailed);
    documents["in_flight"] = Json::UInt64(nInFlight > 0 ? static_cast<uint64_t>(nInFlight) : 0);
    documents["sent_per_second"] = PerSecond(nPublished, dSeconds);
    documents["acknowledged_per_second"] = PerSecond(nAcknowledged, dSeconds);
    // The shape at the stop's beginning, with the agents still connected:
    // what the run was last asked to do, and how many were there to do it.
    const LOAD_BRIEF& load = record.stopBegun.load;
    documents["system_per_second"] = PerSecond(nSystem, dSeconds);
    documents["target_per_second"] =
        load.dInterval > 0
            ? Json::Value(static_cast<double>(record.stopBegun.metrics.connectedAgents) / load.dInterval)
            : Json::Value();
    documents["late"] = Json::UInt64(Grown(end.metrics.documentsLate, start.metrics.documentsLate));
    documents["skipped"] = Json::UInt64(Grown(end.metrics.documentsSkipped, start.metrics.documentsSkipped));

    Json::Value& shape = summary["load"];
    shape["description"] = load.strDescription;
    shape["interval_s"] = load.dInterval;
    shape["ramp_per_s"] = load.dRamp;
    shape["registrations"] = load.nRegistrations;
    shape["sources"] = Json::UInt64(load.nSources);
    shape["origin"] = load.bPolicy ? "policy" : "settings";

    Json::Value& latency = summary["latency_seconds"];
    for (size_t i = 0; i < CTesterMetrics::LATENCY_COUNT; ++i)
        latency[kLatencyNames[i]] = Latency(end.metrics.latency[i], start.metrics.latency[i]);

    Json::Value& failures = summary["failures"];
    failures["registration_status"] = registrations["status"];
    failures["registration_no_answer"] = registrations["no_answer"];
    failures["registration_unreadable"] = registrations["unreadable"];
    failures["connect_failed"] = Json::UInt64(nConnectsFailed);
    failures["connection_lost"] = Json::UInt64(nLost);
    failures["document_failed"] = Json::UInt64(nDocumentsFailed);
    failures["write_failed"] = Json::UInt64(Grown(end.metrics.writeFailures, start.metrics.writeFailures));

    Json::Value& backoff = summary["backoff"];
    backoff["retries"] = Json::UInt64(Grown(end.metrics.retries, start.metrics.retries));
    backoff["waited_s"] = std::round(static_cast<double>(Grown(end.metrics.backoffWaitMicros,
                                                               start.metrics.backoffWaitMicros)) /
                                     1e3) /
                          1e3;

    Json::Value& memory = summary["memory"];
    memory["rss_bytes_max"] = Json::UInt64(nMaxRss);
    memory["open_files_max"] = Json::UInt64(nMaxFiles);

    if (record.nDroppedRows > 0)
        summary["series_rows_dropped"] = Json::UInt64(record.nDroppedRows);
    return summary;
}

std::string RunSummaryText(const Json::Value& summary) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    // The histograms hold microseconds; seventeen digits would only add noise.
    builder["precision"] = 6;
    builder["precisionType"] = "decimal";
    return Json::writeString(builder, summary) + "\n";
}

std::string RunSummaryLines(const Json::Value& summary) {
    const Json::Value& registrations = summary["registrations"];
    const Json::Value& connects = summary["connects"];
    const Json::Value& documents = summary["documents"];
    const Json::Value& latency = summary["latency_seconds"];
    const Json::Value& load = summary["load"];
    char szLine[8][320];
    std::snprintf(szLine[0], sizeof(szLine[0]), "%20s %.1f s, %" PRIu64 " agents, %u threads\n", "run",
                  summary["duration_s"].asDouble(), Count(summary, "agents"), summary["threads"].asUInt());
    std::snprintf(szLine[1], sizeof(szLine[1]),
                  "%20s %" PRIu64 ": ok %" PRIu64 ", status %" PRIu64 ", no answer %" PRIu64
                  ", unreadable %" PRIu64 "; %.1f/sec\n",
                  "registrations", Count(registrations, "total"), Count(registrations, "ok"),
                  Count(registrations, "status"), Count(registrations, "no_answer"),
                  Count(registrations, "unreadable"), registrations["per_second"].asDouble());
    std::snprintf(szLine[2], sizeof(szLine[2]), "%20s %" PRIu64 "\n", "policy reads",
                  Count(summary, "policy_reads"));
    std::snprintf(szLine[3], sizeof(szLine[3]),
                  "%20s ok %" PRIu64 ", failed %" PRIu64 ", lost %" PRIu64 "; %" PRId64
                  " connected at the stop, %" PRId64 " at most\n",
                  "connects", Count(connects, "ok"), Count(connects, "failed"), Count(connects, "lost"),
                  connects["connected_at_end"].asInt64(), connects["max_connected"].asInt64());
    std::snprintf(szLine[4], sizeof(szLine[4]),
                  "%20s sent %" PRIu64 " (status %" PRIu64 ", status copies %" PRIu64 ", system %" PRIu64
                  "), acknowledged %" PRIu64 ", failed %" PRIu64 ", in flight %" PRIu64
                  "; %.1f/sec sent, %.1f/sec acknowledged\n",
                  "documents", Count(documents, "sent"), Count(documents, "status"),
                  Count(documents, "status_copies"), Count(documents, "system"),
                  Count(documents, "acknowledged"), Count(documents, "failed"), Count(documents, "in_flight"),
                  documents["sent_per_second"].asDouble(), documents["acknowledged_per_second"].asDouble());
    char szRates[160];
    if (documents["target_per_second"].isNull())
        std::snprintf(szRates, sizeof(szRates), "SYSTEM %.1f/sec", documents["system_per_second"].asDouble());
    else
        std::snprintf(szRates, sizeof(szRates), "SYSTEM %.1f/sec of %.1f/sec targeted",
                      documents["system_per_second"].asDouble(), documents["target_per_second"].asDouble());
    std::snprintf(szLine[5], sizeof(szLine[5]), "%20s %s%s; %s; late %" PRIu64 ", skipped %" PRIu64 "\n",
                  "load", load["description"].asString().c_str(),
                  load["origin"].asString() == "policy" ? " (policy)" : "", szRates, Count(documents, "late"),
                  Count(documents, "skipped"));
    std::snprintf(szLine[6], sizeof(szLine[6]), "%20s registration %s, connect %s\n", "latency p50/p99/max",
                  LatencyText(latency["registration"]).c_str(), LatencyText(latency["connect"]).c_str());
    std::snprintf(szLine[7], sizeof(szLine[7]), "%20s publish %s, offline %s\n", "",
                  LatencyText(latency["publish"]).c_str(), LatencyText(latency["offline_ack"]).c_str());
    std::string strLines;
    for (const char* pszLine : szLine)
        strLines += pszLine;
    // Only when there were any: a full or read-only "Data" folder explains
    // registrations that never became sessions.
    const uint64_t nWritesFailed = summary["failures"]["write_failed"].asUInt64();
    if (nWritesFailed > 0) {
        char szWrites[64];
        std::snprintf(szWrites, sizeof(szWrites), "%20s %" PRIu64 "\n", "writes failed", nWritesFailed);
        strLines += szWrites;
    }
    const Json::Value& backoff = summary["backoff"];
    if (backoff.isObject()) {
        char szBackoff[160];
        std::snprintf(szBackoff, sizeof(szBackoff), "%20s retries %" PRIu64 ", waited %.1f s in all\n",
                      "backoff", Count(backoff, "retries"), backoff["waited_s"].asDouble());
        strLines += szBackoff;
    }
    return strLines;
}
