#pragma once
#include "common/CTesterMetrics.h"
#include "engine/CLoadControl.h"
#include "engine/CTurnCount.h"

#include <atomic>
#include <chrono>
#include <cstdint>

// Every figure the run report is made of, as the process has it at one
// moment: absolute values, which become a run's figures as the difference
// from the reading taken at its start.
struct RUN_READING {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
    CTesterMetrics::SNAPSHOT metrics;
    // The dialog's counters (64-bit, they only grow). Its RESTAPI counter is
    // not among them: it adds the policy reads to the registrations that
    // succeeded, which the metrics count by outcome.
    uint64_t nPolicyReads = 0;
    uint64_t nStatusDocuments = 0;
    uint64_t nSystemDocuments = 0;
    uint64_t nTurns = 0;
    int64_t nAgents = 0;
    int64_t nRunningThreads = 0;
    uint64_t nRssBytes = 0;
    uint64_t nOpenFiles = 0;
    // The load shape in force.
    LOAD_BRIEF load;
};

// Reads the metrics, the process-wide counters, the worker turns, the
// process's memory and descriptors and the load shape in force (the default
// shape when pLoad is null); safe on any thread.
RUN_READING ReadRunFigures(const CTesterMetrics& metrics, const CTurnCount& nTurns,
                           const CLoadControl* pLoad = nullptr);
