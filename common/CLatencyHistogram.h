#pragma once
#include "common/CShardedSum.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

// A latency histogram that many threads record into at once without sharing
// a lock or, mostly, a cache line: each thread adds to one of a few shards,
// and a reader merges them. Buckets are log-scale, four per doubling of the
// time in microseconds (each at most 25 % wide), from 1 µs to about 9.5
// hours; longer times land in the last bucket.
class CLatencyHistogram {
public:
    static constexpr int kSmallBuckets = 4; // 0, 1, 2 and 3 µs
    static constexpr int kLastExponent = 34;
    // Small buckets, four per doubling from 4 µs up to 2^35 µs, and overflow.
    static constexpr int kBuckets = kSmallBuckets + (kLastExponent - 1) * 4 + 1;

    // The merged figures at one moment. Counters are cumulative: the figures
    // of an interval are the difference of two snapshots.
    struct SNAPSHOT {
        std::array<uint64_t, kBuckets> buckets{};
        uint64_t count = 0;
        uint64_t sumMicros = 0;
        uint64_t maxMicros = 0;

        // The time below which a share q (0..1) of the samples lie, in
        // seconds: the upper bound of the bucket that holds it, never more
        // than the largest sample. 0 without samples.
        double Quantile(double q) const;
        double SumSeconds() const { return static_cast<double>(sumMicros) / 1e6; }
        // This minus an earlier snapshot of the same histogram; the maximum
        // is that of the later one (a maximum cannot be taken apart).
        SNAPSHOT Since(const SNAPSHOT& earlier) const;
    };

    CLatencyHistogram() = default;
    CLatencyHistogram(const CLatencyHistogram&) = delete;
    CLatencyHistogram& operator=(const CLatencyHistogram&) = delete;

    void Record(std::chrono::nanoseconds elapsed);
    void RecordMicros(uint64_t nMicros);
    SNAPSHOT Snapshot() const;

    // The bucket of a time in microseconds, and the exclusive upper bound of
    // a bucket in microseconds (UINT64_MAX for the last).
    static int BucketOf(uint64_t nMicros);
    static uint64_t UpperBoundMicros(int nBucket);

private:
    static constexpr int kShards = 8;
    struct alignas(64) SHARD {
        std::array<std::atomic<uint64_t>, kBuckets> buckets{};
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> sumMicros{0};
        std::atomic<uint64_t> maxMicros{0};
    };
    std::array<SHARD, kShards> m_shards;
};
