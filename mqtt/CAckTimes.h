#pragma once
#include <cstdint>

// The tester's clock for round trips, deadlines and due documents: one
// steady time base for every thread, read without a lock.
class CAckTimes {
public:
    // Microseconds since the first call in this process.
    static uint64_t Now();
};
