#pragma once
#include "engine/RunReading.h"

#include <cstdint>
#include <string>

// Every few seconds of a run that nobody watches in the dialog: one line with
// connected agents of the target, registrations a second, SYSTEM documents a
// second against the target of a paced load, publish p99 and the failures so
// far by kind. Rates and the percentile are of the span from previous to
// now; counts of failures from the run's start. No line feed.
std::string LiveLineText(uint64_t nAgents, const RUN_READING& start, const RUN_READING& previous,
                         const RUN_READING& now);

// Seconds between two live lines.
constexpr unsigned kLiveLineSeconds = 5;
