#pragma once
#include "common/CFailureNotes.h"

#include <cstdint>
#include <string>

// The console line, with its line feed, that tells how many agents are not
// connected, how many of them wait for their backoff, and why: each kind of
// failure seen so far, how many since the line before (before: the notes
// then) and what the last one said. Empty when no agent waits and no
// failure came since the line before (agents still ramping up, or
// registering one after another, have nothing to explain).
std::string BackoffLine(int64_t nNotConnected, uint64_t nAgents, int64_t nWaiting,
                        const CFailureNotes::NOTES& now, const CFailureNotes::NOTES& before);
