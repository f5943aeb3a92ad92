#pragma once
#include <atomic>
#include <cstdint>

// One counter slot: messages and their payload bytes. Each step is one atomic
// add; the counters only grow, and at 64 bits they never wrap in a run.
struct STAT_SLOT {
    std::atomic<uint64_t> m_dwCount{0};
    std::atomic<uint64_t> m_qwBytes{0};

    void Add(uint64_t qwBytes) {
        m_dwCount.fetch_add(1, std::memory_order_relaxed);
        m_qwBytes.fetch_add(qwBytes, std::memory_order_relaxed);
    }
    void AddCount() { m_dwCount.fetch_add(1, std::memory_order_relaxed); }
};

// The statistics block of one agent's session. Slots 0 and 1 count
// registrations; 2 the status documents on "public/node/status"; 4, 6, 16, 10
// and 12 the channels 1 to 5 of CServer2::Send. The others stay zero.
struct SERVER_STAT {
    static constexpr int kSlots = 18;
    STAT_SLOT m_stat[kSlots];
};
