#pragma once
#include "common/CTesterMetrics.h"

#include <cstdint>
#include <string>

class CAgentFactory;

// Every figure a scrape shows, taken at one moment.
struct METRICS_FIGURES {
    CTesterMetrics::SNAPSHOT tester;
    // The dialog's counters.
    uint64_t restApi = 0;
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
// shows: every fourth, the powers of two of microseconds from 64 µs to
// 2^27 µs (about 134 s); finer bounds would multiply the series for little.
constexpr int kFirstShownBucket = 19;
constexpr int kLastShownBucket = 103;
constexpr int kShownBucketStep = 4;
