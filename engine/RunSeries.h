#pragma once
#include "engine/RunReading.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>

// One second of the run as series.csv has it: counters since the run's
// start, gauges as they were, latency percentiles of the samples recorded
// during that second alone (NaN when it had none).
struct RUN_ROW {
    uint32_t nElapsed = 0;
    int64_t tWall = 0; // seconds since the epoch
    int64_t nAgents = 0;
    int64_t nRunningThreads = 0;
    int64_t nConnected = 0;
    uint64_t nTurns = 0;
    // Registration requests, whatever their outcome.
    uint64_t nRegistrations = 0;
    std::array<uint64_t, CTesterMetrics::REGISTRATION_OUTCOME_COUNT> registrations{};
    uint64_t nConnectsOk = 0;
    uint64_t nConnectsFailed = 0;
    uint64_t nConnectionsLost = 0;
    uint64_t nStatusDocuments = 0;
    uint64_t nSystemDocuments = 0;
    uint64_t nAcknowledged = 0;
    uint64_t nDocumentsFailed = 0;
    std::array<double, CTesterMetrics::LATENCY_COUNT> p50{};
    std::array<double, CTesterMetrics::LATENCY_COUNT> p99{};
    uint64_t nRssBytes = 0;
    uint64_t nOpenFiles = 0;
    uint64_t nPublished = 0;
    // Paced load: documents sent after they were due, and given up.
    uint64_t nLate = 0;
    uint64_t nSkipped = 0;
    // Seconds between an agent's documents in force (0: every turn).
    double dInterval = 0;
    uint64_t nPolicyReads = 0;
};

// The row of the second nElapsed: counters from start to now, percentiles
// from previous (the reading of the row before, or the start) to now.
RUN_ROW MakeRunRow(uint32_t nElapsed, const RUN_READING& start, const RUN_READING& previous,
                   const RUN_READING& now);

// The header line of series.csv, with its line end.
const char* SeriesCsvHeader();
// The header and one line per row.
std::string SeriesCsvText(const std::deque<RUN_ROW>& rows);
