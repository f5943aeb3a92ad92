// The wait before an agent registers again: the range doubles per failure
// in a row up to its top, the draw picks within it, a session that was
// online starts it over, and "backoff": 0 never waits.
#include "agent/CBackoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
constexpr uint64_t kSecond = 1'000'000;
} // namespace

TEST(CBackoff, TheRangeDoublesPerFailureUpToItsTopAndTheDrawPicksWithinIt) {
    struct CASE {
        BACKOFF_POLICY policy;
        // Tops of the first waits, in microseconds.
        std::vector<uint64_t> tops;
    } cases[] = {
        {{},
         {1 * kSecond, 2 * kSecond, 4 * kSecond, 8 * kSecond, 16 * kSecond, 32 * kSecond, 60 * kSecond,
          60 * kSecond}},
        {{0.5, 3}, {kSecond / 2, 1 * kSecond, 2 * kSecond, 3 * kSecond, 3 * kSecond}},
        {{2, 2}, {2 * kSecond, 2 * kSecond}},
        // "min" 0: the range never grows from nothing.
        {{0, 60}, {0, 0, 0}},
        // "backoff": 0.
        {{0, 0}, {0, 0, 0}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.policy.dMin << "-" << c.policy.dMax);
        CBackoff backoff;
        uint64_t nNow = 1000;
        for (size_t i = 0; i < c.tops.size(); ++i) {
            EXPECT_EQ(CBackoff::TopMicros(c.policy, static_cast<uint32_t>(i + 1)), c.tops[i]) << i;
            // The draw's ends reach the range's ends, its middle the middle.
            CBackoff low = backoff;
            EXPECT_EQ(low.Fail(nNow, c.policy, 0.0), nNow);
            EXPECT_FALSE(low.Waiting());
            CBackoff middle = backoff;
            EXPECT_EQ(middle.Fail(nNow, c.policy, 0.5), nNow + c.tops[i] / 2);
            const uint64_t nRetryAt = backoff.Fail(nNow, c.policy, 1.0);
            EXPECT_EQ(nRetryAt, nNow + c.tops[i]);
            EXPECT_EQ(backoff.Waiting(), c.tops[i] > 0);
            EXPECT_EQ(backoff.Failures(), i + 1);
            // The wait counts as long as it lasted, once.
            EXPECT_EQ(backoff.EndWait(nRetryAt + 7), c.tops[i] > 0 ? c.tops[i] + 7 : 0);
            EXPECT_EQ(backoff.EndWait(nRetryAt + 9), 0u);
            nNow = nRetryAt + 7;
        }
        // Online again: the next failure waits as the first did.
        backoff.Reset();
        EXPECT_EQ(backoff.Failures(), 0u);
        EXPECT_EQ(backoff.Fail(nNow, c.policy, 1.0), nNow + c.tops[0]);
        // A draw out of [0, 1] stays within the range.
        EXPECT_LE(backoff.Fail(nNow, c.policy, 7.0), nNow + c.tops[1]);
        EXPECT_EQ(backoff.Fail(nNow, c.policy, -1.0), nNow);
    }
}

TEST(CBackoff, ManyFailuresInARowStayAtTheTop) {
    const BACKOFF_POLICY policy{1, 60};
    CBackoff backoff;
    for (int i = 0; i < 100; ++i)
        backoff.Fail(0, policy, 1.0);
    EXPECT_EQ(backoff.Fail(0, policy, 1.0), 60 * kSecond);
    EXPECT_EQ(CBackoff::TopMicros(policy, UINT32_MAX), 60 * kSecond);
}
