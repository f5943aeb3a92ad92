#pragma once
#include "common/CLatencyHistogram.h"

#include <atomic>
#include <cstdint>

// Turns of the agents since the last start: every thread that runs agents
// adds to a shard of its own, so counting a turn touches no line that the
// other threads write.
class CTurnCount {
public:
    void Add() { m_counter.Add(); }
    CTurnCount& operator++() {
        Add();
        return *this;
    }
    uint64_t load(std::memory_order = std::memory_order_seq_cst) const {
        return m_counter.Load() - m_nBase.load(std::memory_order_relaxed);
    }
    // Starts again from 0 and returns the turns before; only while no
    // thread counts.
    uint64_t exchange(uint64_t) {
        const uint64_t nTotal = m_counter.Load();
        const uint64_t nBefore = nTotal - m_nBase.load(std::memory_order_relaxed);
        m_nBase.store(nTotal, std::memory_order_relaxed);
        return nBefore;
    }

private:
    CShardedCounter m_counter;
    std::atomic<uint64_t> m_nBase{0};
};
