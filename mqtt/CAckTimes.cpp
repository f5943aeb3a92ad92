#include "mqtt/CAckTimes.h"

#include <chrono>

uint64_t CAckTimes::Now() {
    static const std::chrono::steady_clock::time_point s_start = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - s_start)
            .count());
}
