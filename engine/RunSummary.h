#pragma once
#include "engine/RunReading.h"
#include "engine/RunSeries.h"

#include <cstdint>
#include <deque>
#include <string>

#include <json/value.h>

// What a run's summary is made of: the readings at its start, at the moment
// its stop began (the agents still connected) and at its end (the stop
// done), and the rows sampled in between.
struct RUN_RECORD {
    uint64_t nAgents = 0;
    unsigned nThreads = 0;
    RUN_READING start;
    RUN_READING stopBegun;
    RUN_READING end;
    std::deque<RUN_ROW> rows;
    // Rows of the run's beginning given up to keep memory bounded.
    uint64_t nDroppedRows = 0;
};

// summary.json's document: figures over the whole run.
Json::Value BuildRunSummary(const RUN_RECORD& record);
// The document as summary.json holds it.
std::string RunSummaryText(const Json::Value& summary);
// The few console lines of the summary, each ending in a line feed.
std::string RunSummaryLines(const Json::Value& summary);
