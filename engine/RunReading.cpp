#include "engine/RunReading.h"

#include "common/Globals.h"
#include "platform/ProcessFigures.h"

RUN_READING ReadRunFigures(const CTesterMetrics& metrics, const CTurnCount& nTurns,
                           const CLoadControl* pLoad) {
    RUN_READING reading;
    reading.steady = std::chrono::steady_clock::now();
    reading.wall = std::chrono::system_clock::now();
    reading.metrics = metrics.Snapshot();
    reading.nPolicyReads = static_cast<uint64_t>(g_nPolicyReadCount.load());
    reading.nStatusDocuments = static_cast<uint64_t>(g_nStatusCount.load());
    reading.nSystemDocuments = static_cast<uint64_t>(g_nSystemCount.load());
    reading.nTurns = nTurns.load();
    reading.nAgents = g_nAgentInstances.load();
    reading.nRunningThreads = g_nRunningThreads.load();
    reading.nRssBytes = ProcessResidentBytes();
    reading.nOpenFiles = ProcessOpenFiles();
    if (pLoad)
        reading.load = pLoad->Brief();
    return reading;
}
