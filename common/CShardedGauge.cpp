#include "common/CShardedGauge.h"

#include "common/CLatencyHistogram.h"

void CShardedGauge::Add(int64_t n) {
    m_shards[static_cast<size_t>(ThreadShard(kShards))].value.fetch_add(n, std::memory_order_relaxed);
}

int64_t CShardedGauge::Load() const {
    int64_t nTotal = 0;
    for (const SHARD& shard : m_shards)
        nTotal += shard.value.load(std::memory_order_relaxed);
    return nTotal;
}
