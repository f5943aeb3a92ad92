#pragma once
#include "common/CTesterMetrics.h"

#include <cstdint>
#include <string>

class CAgentFactory;

// Every figure a scrape shows, taken at one moment.
struct METRICS_FIGURES {
    CTesterMetrics::SNAPSHOT tester;
    // The dialog's counters, and the policy reads its RESTAPI counter holds
    // beside the registrations.
    uint64_t policyReads = 0;
    uint64_t statusDocuments = 0;
    uint64_t systemDocuments = 0;
    uint64_t turns = 0;
    int64_t agents = 0;
    int64_t runningThreads = 0;
    // The process.
    uint64_t residentBytes = 0;
    uint64_t openFiles = 0;
    uint64_t maxFiles = 0;
};

// The figures of the tester now. Takes no lock that a worker or a loop takes.
METRICS_FIGURES CollectMetricsFigures(const CAgentFactory& factory);

// The figures in the Prometheus text exposition format (0.0.4).
std::string RenderMetricsText(const METRICS_FIGURES& figures);

// Of each latency histogram, the internal buckets whose upper bounds a scrape
// shows: every one from 64 µs to 2^27 µs (about 134 s), four per doubling,
// the bounds the run report's buckets have, so that the percentiles of many
// testers added up in a query are those of their reports merged (up to the
// query's interpolation inside a bucket). Below and above, the first bucket
// and +Inf hold what lies there.
constexpr int kFirstShownBucket = 19;
constexpr int kLastShownBucket = 103;
constexpr int kShownBucketStep = 1;
