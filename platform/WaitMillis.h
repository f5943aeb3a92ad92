#pragma once
#include <chrono>

// The time-out of an epoll_wait that should end at next: -1 (no time-out)
// for time_point::max(), else the milliseconds left, rounded up so that the
// wait never ends before next, and 0 once it has passed.
inline int WaitMillisUntil(std::chrono::steady_clock::time_point next) {
    if (next == std::chrono::steady_clock::time_point::max())
        return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    return wait.count() < 0 ? 0 : static_cast<int>(wait.count());
}
