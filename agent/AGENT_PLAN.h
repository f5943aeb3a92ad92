#pragma once
#include <cstdint>

// What an agent can do next, as its scheduler asks between turns.
struct AGENT_PLAN {
    enum class NEXT {
        kRegister, // no session: its next turn registers
        kTurn,     // a turn would publish, or end the session at its connection time
        kWait      // nothing until its session says so (OnSessionReady) or nWakeMicros
    };
    NEXT next = NEXT::kTurn;
    // CAckTimes::Now's clock; 0: no time, only the session's word.
    uint64_t nWakeMicros = 0;
};
