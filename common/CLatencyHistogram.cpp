/*
 * Counts times in log-scale buckets spread over shards. Recording adds to the calling thread's
 * shard, and Snapshot sums the shards into a plain copy, on which Quantile and Since work without
 * touching live counters. BucketOf and UpperBoundMicros must change together, since quantiles are
 * read from the bounds of the buckets filled.
 */
#include "common/CLatencyHistogram.h"

#include <algorithm>
#include <bit>
#include <limits>

int ThreadShard(int nShards) {
    static std::atomic<unsigned> s_nNext{0};
    // A thread draws its number once and keeps it. With 8 shards, threads 0 and 8 share one, which
    // the atomic counters allow.
    thread_local const unsigned nMine = s_nNext.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(nMine % static_cast<unsigned>(nShards));
}

int CLatencyHistogram::BucketOf(uint64_t nMicros) {
    if (nMicros < kSmallBuckets)
        return static_cast<int>(nMicros);
    const int nExponent = std::bit_width(nMicros) - 1; // 2 or more
    if (nExponent > kLastExponent)
        return kBuckets - 1;
    // The two bits below the highest pick the quarter: 13 is binary 1101, so exponent 3, quarter 2
    // and bucket 4 + 4 + 2 = 10.
    const int nQuarter = static_cast<int>((nMicros >> (nExponent - 2)) & 3);
    return kSmallBuckets + (nExponent - 2) * 4 + nQuarter;
}

uint64_t CLatencyHistogram::UpperBoundMicros(int nBucket) {
    if (nBucket < kSmallBuckets)
        return static_cast<uint64_t>(nBucket) + 1;
    if (nBucket >= kBuckets - 1)
        return std::numeric_limits<uint64_t>::max();
    const int nExponent = (nBucket - kSmallBuckets) / 4 + 2;
    const uint64_t nQuarter = static_cast<uint64_t>((nBucket - kSmallBuckets) % 4);
    // The reverse of BucketOf: bucket 10 gives exponent 3 and quarter 2, so (4 + 2 + 1) << 1 = 14,
    // and it holds 12 and 13.
    return (4 + nQuarter + 1) << (nExponent - 2);
}

void CLatencyHistogram::Record(std::chrono::nanoseconds elapsed) {
    const auto nNanos = elapsed.count();
    // Negative times count as 0, and fractions are dropped: 1999 ns is recorded as 1 µs.
    RecordMicros(nNanos <= 0 ? 0 : static_cast<uint64_t>(nNanos) / 1000);
}

void CLatencyHistogram::RecordMicros(uint64_t nMicros) {
    SHARD& shard = m_shards[static_cast<size_t>(ThreadShard(kShards))];
    shard.buckets[static_cast<size_t>(BucketOf(nMicros))].fetch_add(1, std::memory_order_relaxed);
    shard.sumMicros.fetch_add(nMicros, std::memory_order_relaxed);
    uint64_t nMax = shard.maxMicros.load(std::memory_order_relaxed);
    // A failed exchange reloads nMax, so the loop ends once this value is stored or another
    // thread's is at least as large.
    while (nMicros > nMax &&
           !shard.maxMicros.compare_exchange_weak(nMax, nMicros, std::memory_order_relaxed)) {
    }
    // Last, so that a reader never counts a sample whose bucket it missed
    // more often than the other way round (the two are read apart anyway).
    shard.count.fetch_add(1, std::memory_order_release);
}

CLatencyHistogram::SNAPSHOT CLatencyHistogram::Snapshot() const {
    SNAPSHOT out;
    for (const SHARD& shard : m_shards) {
        out.count += shard.count.load(std::memory_order_acquire);
        out.sumMicros += shard.sumMicros.load(std::memory_order_relaxed);
        out.maxMicros = std::max(out.maxMicros, shard.maxMicros.load(std::memory_order_relaxed));
        for (size_t i = 0; i < out.buckets.size(); ++i)
            out.buckets[i] += shard.buckets[i].load(std::memory_order_relaxed);
    }
    // The buckets are the record of what was measured; the count is taken
    // from them so that a reader racing a writer still sees one consistent
    // histogram (cumulative buckets ending in the count).
    uint64_t nTotal = 0;
    for (uint64_t n : out.buckets)
        nTotal += n;
    out.count = nTotal;
    return out;
}

double CLatencyHistogram::SNAPSHOT::Quantile(double q) const {
    if (count == 0)
        return 0.0;
    q = std::clamp(q, 0.0, 1.0);
    // For 200 samples and q = 0.99 the rank is 198; the first bucket whose running total reaches
    // it gives the answer.
    const double fRank = q * static_cast<double>(count);
    uint64_t nSeen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        nSeen += buckets[static_cast<size_t>(i)];
        // Without the test for nSeen > 0, q = 0 would stop at the first bucket even if it is
        // empty.
        if (nSeen > 0 && static_cast<double>(nSeen) >= fRank) {
            const uint64_t nBound = UpperBoundMicros(i);
            // A bound is exclusive; the largest sample is known exactly.
            const uint64_t nMicros = maxMicros > 0 ? std::min(nBound, maxMicros) : nBound;
            return static_cast<double>(nMicros) / 1e6;
        }
    }
    return static_cast<double>(maxMicros) / 1e6;
}

CLatencyHistogram::SNAPSHOT CLatencyHistogram::SNAPSHOT::Since(const SNAPSHOT& earlier) const {
    SNAPSHOT out;
    // Held at 0, because an unsigned difference below zero would wrap to a huge count.
    for (size_t i = 0; i < buckets.size(); ++i)
        out.buckets[i] = buckets[i] >= earlier.buckets[i] ? buckets[i] - earlier.buckets[i] : 0;
    out.count = count >= earlier.count ? count - earlier.count : 0;
    out.sumMicros = sumMicros >= earlier.sumMicros ? sumMicros - earlier.sumMicros : 0;
    out.maxMicros = maxMicros;
    return out;
}
