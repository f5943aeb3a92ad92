#include "engine/MonitorThread.h"

#include "common/Globals.h"
#include "engine/CAgentFactory.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

unsigned MonitorThread(CAgentFactory* pFactory) {
    ++g_nRunningThreads;
    const auto reference = std::chrono::steady_clock::now();
    uint64_t nLastTotal = 0;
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
