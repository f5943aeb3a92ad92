#include "engine/MonitorThread.h"

#include "common/Globals.h"
#include "engine/BackoffLine.h"
#include "engine/CAgentFactory.h"
#include "engine/LiveLine.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <unistd.h>

unsigned MonitorThread(CAgentFactory* pFactory) {
    ++g_nRunningThreads;
    const auto reference = std::chrono::steady_clock::now();
    uint64_t nLastTotal = 0;
    // The agents exist before this thread starts and stay until it ended.
    const uint64_t nAgents = pFactory->m_agents.size();
    const bool bLive = pFactory->m_bLiveLine;
    const bool bTerminal = bLive && isatty(STDOUT_FILENO) == 1;
    RUN_READING liveStart;
    RUN_READING livePrevious;
    if (bLive)
        livePrevious = liveStart =
            ReadRunFigures(pFactory->m_metrics, pFactory->m_nRunLoop, &pFactory->m_load);
    unsigned nSeconds = 0;
    // Agents in backoff: one line every so often, never one per attempt;
    // agents that fail without waiting (no backoff): one a minute.
    constexpr auto kBackoffLineEvery = std::chrono::seconds(10);
    constexpr auto kNotConnectedLineEvery = std::chrono::seconds(60);
    auto nextBackoffLine = reference + kBackoffLineEvery;
    auto lastBackoffLine = reference;
    CFailureNotes::NOTES backoffNotes = pFactory->m_metrics.failureNotes.Read();
    while (!pFactory->m_hStop.Wait(std::chrono::milliseconds(1000))) {
        const double dElapsedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - reference).count();
        pFactory->m_scheduler.Refresh();
        if (dElapsedMs < 1000.0)
            continue;
        const uint64_t nTotal = pFactory->m_nRunLoop.load();
        const uint64_t nPerSecond = nTotal - nLastTotal;
        nLastTotal = nTotal;
        std::printf("\r%20s %10" PRIu64 "/sec %20" PRIu64 "/total", "RunLoop", nPerSecond, nTotal);
        if (bLive && ++nSeconds % kLiveLineSeconds == 0) {
            const RUN_READING now =
                ReadRunFigures(pFactory->m_metrics, pFactory->m_nRunLoop, &pFactory->m_load);
            // On a terminal it takes the place of the RunLoop line there; in
            // a log it stands on a line of its own.
            std::printf("%s%s\n", bTerminal ? "\r\x1b[K" : "\n",
                        LiveLineText(nAgents, liveStart, livePrevious, now).c_str());
            livePrevious = now;
        }
        if (const auto now = std::chrono::steady_clock::now(); now >= nextBackoffLine) {
            nextBackoffLine = now + kBackoffLineEvery;
            const CFailureNotes::NOTES notes = pFactory->m_metrics.failureNotes.Read();
            const int64_t nWaiting = pFactory->m_metrics.agentsWaiting.load(std::memory_order_relaxed);
            const int64_t nNotConnected = static_cast<int64_t>(nAgents) -
                                          pFactory->m_metrics.connectedAgents.load(std::memory_order_relaxed);
            const std::string strLine =
                nWaiting > 0 || now - lastBackoffLine >= kNotConnectedLineEvery
                    ? BackoffLine(nNotConnected, nAgents, nWaiting, notes, backoffNotes)
                    : std::string();
            if (!strLine.empty()) {
                std::printf("\n%s", strLine.c_str());
                backoffNotes = notes;
                lastBackoffLine = now;
            }
        }
        std::fflush(stdout);
        // Queued: the GUI thread may be the one waiting for this thread to end.
        if (IDialog* pDialog = pFactory->m_pMonitorDialog) {
            pDialog->QueueItemText(1024, std::to_string(nPerSecond));
            pDialog->QueueItemText(1025, std::to_string(nTotal));
        }
    }
    --g_nRunningThreads;
    pFactory->m_hMonitorEnded.Set();
    return 0;
}
