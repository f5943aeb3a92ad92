#pragma once
#include <array>
#include <atomic>
#include <cstdint>

// The shard of the calling thread: threads take the shards in turn.
int ThreadShard(int nShards);

// A sum that many threads add to at once without sharing a cache line: each
// thread adds to one of a few shards, and a reader adds them up. With a
// signed T it is a level that threads raise and lower (a shard may go below
// zero when one thread raises and another lowers; only the sum is the level).
template <typename T> class CShardedSum {
public:
    void Add(T n = 1) {
        m_shards[static_cast<size_t>(ThreadShard(kShards))].value.fetch_add(n, std::memory_order_relaxed);
    }
    T Load() const {
        T nTotal = 0;
        for (const SHARD& shard : m_shards)
            nTotal += shard.value.load(std::memory_order_relaxed);
        return nTotal;
    }

private:
    static constexpr int kShards = 8;
    struct alignas(64) SHARD {
        std::atomic<T> value{0};
    };
    std::array<SHARD, kShards> m_shards;
};

// A counter that many threads add to at once.
using CShardedCounter = CShardedSum<uint64_t>;
// A level that many threads raise and lower at once.
using CShardedGauge = CShardedSum<int64_t>;
