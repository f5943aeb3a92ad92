#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <json/value.h>

// Requests of one kind counted by the whole second since the first of them
// arrived: what a client started, second by second, where a total cannot
// show a rate that is meant to be even (agents started at a fixed rate).
// Thread-safe.
class CArrivalSeconds {
public:
    // Seconds after the first arrival that are counted one by one; later
    // arrivals only add to "beyond", so a stand-in that runs for days keeps
    // a bounded list (and a bounded /stats answer).
    explicit CArrivalSeconds(size_t nMaxSeconds = 3600) : m_nMaxSeconds(nMaxSeconds) {}

    // One arrival now. The clock is read under the lock, so a request that
    // arrived later never lands in an earlier second than one before it.
    void Add();
    // One arrival at a given time (tests); one before the first counts in
    // the first second.
    void AddAt(std::chrono::steady_clock::time_point when);

    // {"first_epoch_s": wall time of the first arrival, "per_second": [n0,
    // n1, ...] up to the last second with an arrival, "beyond": n}; before
    // any arrival {"per_second": [], "beyond": 0}.
    Json::Value Snapshot() const;

private:
    void AddLocked(std::chrono::steady_clock::time_point when);

    const size_t m_nMaxSeconds;
    mutable std::mutex m_mutex;
    bool m_bAny = false;
    std::chrono::steady_clock::time_point m_first;
    std::chrono::system_clock::time_point m_firstWall;
    std::vector<uint64_t> m_perSecond;
    uint64_t m_nBeyond = 0;
};
