#include "mqtt/CAckTimes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(AckTimes, EitherSideMayComeFirst) {
    CAckTimes times;
    CAckTimes::SAMPLE sample;
    // Handed over first, then acknowledged.
    EXPECT_FALSE(times.Sent(7, 0, 1000, sample));
    ASSERT_TRUE(times.Acknowledged(7, 1250, sample));
    EXPECT_EQ(sample.nMicros, 250u);
    EXPECT_EQ(sample.nKind, 0);
    // The acknowledgement before the publisher got its id back.
    EXPECT_FALSE(times.Acknowledged(8, 2100, sample));
    ASSERT_TRUE(times.Sent(8, 1, 2000, sample));
    EXPECT_EQ(sample.nMicros, 100u);
    EXPECT_EQ(sample.nKind, 1);
    // Each pair is used up: a second acknowledgement of an id finds nothing.
    EXPECT_FALSE(times.Acknowledged(7, 3000, sample));
}

TEST(AckTimes, AnOverwrittenSlotLosesItsSampleButNeverPairsWrongly) {
    CAckTimes times;
    CAckTimes::SAMPLE sample;
    // Id 5 and id 69 share a slot: the later one takes it over.
    EXPECT_FALSE(times.Sent(5, 0, 100, sample));
    EXPECT_FALSE(times.Sent(5 + CAckTimes::kSlots, 0, 200, sample));
    EXPECT_FALSE(times.Acknowledged(5, 300, sample));
    EXPECT_FALSE(times.Acknowledged(5 + CAckTimes::kSlots, 400, sample));
    // Both samples are lost, none is made up from the other's entry; the
    // next id of the slot pairs as usual.
    const int nNext = 5 + 2 * CAckTimes::kSlots;
    EXPECT_FALSE(times.Sent(nNext, 0, 500, sample));
    ASSERT_TRUE(times.Acknowledged(nNext, 530, sample));
    EXPECT_EQ(sample.nMicros, 30u);
    // An acknowledgement earlier than its sending (clocks read on two
    // threads) is no negative time.
    EXPECT_FALSE(times.Sent(9, 0, 1000, sample));
    ASSERT_TRUE(times.Acknowledged(9, 999, sample));
    EXPECT_EQ(sample.nMicros, 0u);
}

// The publisher and the loop race over every id, as they do when the
// PUBACK overtakes the return of the publish call: each id yields exactly
// one sample, on one side or the other, with its kind. Ids wrap as the
// library's do (1..65535).
TEST(AckTimes, RacingSidesYieldOneSamplePerMessage) {
    CAckTimes times;
    constexpr int kMessages = 200000;
    constexpr int kAhead = 32; // either side may lead by this much
    std::atomic<int> nSent{0};
    std::atomic<int> nAcked{0};
    std::atomic<int> nSamples{0};
    std::atomic<int> nOffline{0};
    auto mid = [](int i) { return i % 65535 + 1; };
    std::thread publisher([&] {
        for (int i = 0; i < kMessages; ++i) {
            while (i > nAcked.load() + kAhead)
                std::this_thread::yield();
            CAckTimes::SAMPLE sample;
            if (times.Sent(mid(i), i % 7 == 0 ? 1 : 0, CAckTimes::Now(), sample)) {
                ++nSamples;
                nOffline += sample.nKind;
            }
            nSent = i + 1;
        }
    });
    std::thread loop([&] {
        for (int i = 0; i < kMessages; ++i) {
            while (i > nSent.load() + kAhead)
                std::this_thread::yield();
            CAckTimes::SAMPLE sample;
            if (times.Acknowledged(mid(i), CAckTimes::Now(), sample)) {
                ++nSamples;
                nOffline += sample.nKind;
            }
            nAcked = i + 1;
        }
    });
    publisher.join();
    loop.join();
    EXPECT_EQ(nSamples.load(), kMessages);
    EXPECT_EQ(nOffline.load(), (kMessages + 6) / 7);
}
