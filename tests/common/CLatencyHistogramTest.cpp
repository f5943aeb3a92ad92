#include "common/CLatencyHistogram.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(LatencyHistogram, BucketsAreContiguousAndAtMostAQuarterWide) {
    // Every microsecond value lands in the bucket whose bounds hold it, and
    // the buckets follow one another without gap or overlap.
    uint64_t nLower = 0;
    for (int i = 0; i < CLatencyHistogram::kBuckets - 1; ++i) {
        const uint64_t nUpper = CLatencyHistogram::UpperBoundMicros(i);
        ASSERT_GT(nUpper, nLower) << i;
        EXPECT_EQ(CLatencyHistogram::BucketOf(nLower), i);
        EXPECT_EQ(CLatencyHistogram::BucketOf(nUpper - 1), i);
        if (nLower >= 4) {
            EXPECT_LE(static_cast<double>(nUpper - nLower) / static_cast<double>(nLower), 0.25) << i;
        }
        nLower = nUpper;
    }
    EXPECT_EQ(CLatencyHistogram::BucketOf(nLower), CLatencyHistogram::kBuckets - 1);
    EXPECT_EQ(CLatencyHistogram::BucketOf(UINT64_MAX), CLatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogram, QuantilesComeWithinABucketOfTheTruth) {
    CLatencyHistogram histogram;
    EXPECT_EQ(histogram.Snapshot().Quantile(0.5), 0.0);
    // 1..1000 ms, one sample each.
    for (uint64_t nMs = 1; nMs <= 1000; ++nMs)
        histogram.Record(std::chrono::milliseconds(nMs));
    const CLatencyHistogram::SNAPSHOT snapshot = histogram.Snapshot();
    EXPECT_EQ(snapshot.count, 1000u);
    EXPECT_EQ(snapshot.maxMicros, 1000000u);
    EXPECT_NEAR(snapshot.SumSeconds(), 500.5, 1e-9);
    const struct {
        double q;
        double fTruth;
    } cases[] = {{0.5, 0.5}, {0.9, 0.9}, {0.99, 0.99}, {1.0, 1.0}};
    for (const auto& c : cases) {
        const double f = snapshot.Quantile(c.q);
        EXPECT_GE(f, c.fTruth) << c.q;
        EXPECT_LE(f, c.fTruth * 1.25) << c.q;
    }
    EXPECT_EQ(snapshot.Quantile(1.0), 1.0); // the largest sample exactly
}

TEST(LatencyHistogram, AnIntervalIsTheDifferenceOfTwoSnapshots) {
    CLatencyHistogram histogram;
    for (int i = 0; i < 100; ++i)
        histogram.Record(std::chrono::seconds(2));
    const auto before = histogram.Snapshot();
    for (int i = 0; i < 10; ++i)
        histogram.Record(std::chrono::microseconds(100));
    const auto interval = histogram.Snapshot().Since(before);
    EXPECT_EQ(interval.count, 10u);
    EXPECT_NEAR(interval.Quantile(0.99), 100e-6, 25e-6);
}

TEST(LatencyHistogram, ThreadsRecordAtOnceWithoutLoss) {
    CLatencyHistogram histogram;
    CShardedCounter counter;
    std::vector<std::thread> threads;
    constexpr int kThreads = 12;
    constexpr int kEach = 20000;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                histogram.RecordMicros(static_cast<uint64_t>(t * 1000 + i % 7));
                counter.Add();
            }
        });
    // A reader meanwhile sees a histogram whose count matches its buckets.
    for (int i = 0; i < 50; ++i) {
        const auto snapshot = histogram.Snapshot();
        uint64_t nSum = 0;
        for (uint64_t n : snapshot.buckets)
            nSum += n;
        EXPECT_EQ(nSum, snapshot.count);
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(histogram.Snapshot().count, static_cast<uint64_t>(kThreads) * kEach);
    EXPECT_EQ(counter.Load(), static_cast<uint64_t>(kThreads) * kEach);
    EXPECT_EQ(histogram.Snapshot().maxMicros, static_cast<uint64_t>((kThreads - 1) * 1000 + 6));
}
