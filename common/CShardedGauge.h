#pragma once
#include <array>
#include <atomic>
#include <cstdint>

// A level that many threads raise and lower at once, sharded like
// CShardedCounter. A shard may go below zero (one thread raises, another
// lowers); only the sum is the level.
class CShardedGauge {
public:
    void Add(int64_t n);
    int64_t Load() const;

private:
    static constexpr int kShards = 8;
    struct alignas(64) SHARD {
        std::atomic<int64_t> value{0};
    };
    std::array<SHARD, kShards> m_shards;
};
