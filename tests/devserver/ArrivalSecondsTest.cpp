#include "devserver/CArrivalSeconds.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<uint64_t> PerSecond(const Json::Value& doc) {
    std::vector<uint64_t> out;
    for (const Json::Value& n : doc["per_second"])
        out.push_back(n.asUInt64());
    return out;
}

} // namespace

TEST(ArrivalSeconds, CountsByWholeSecondSinceTheFirst) {
    const struct {
        const char* pszName;
        std::vector<int> offsetsMs; // from a base time, in arrival order
        size_t nMaxSeconds;
        std::vector<uint64_t> perSecond;
        uint64_t nBeyond;
    } cases[] = {
        {"none", {}, 3600, {}, 0},
        // Seconds are counted from the first arrival, not from the base.
        {"anchored at the first", {500, 1400, 1499, 1500, 2499}, 3600, {3, 2}, 0},
        {"a quiet second stays as 0", {0, 999, 1000, 3000}, 3600, {2, 1, 0, 1}, 0},
        // One before the first (a clock read outside the lock) counts in the first second.
        {"earlier than the first", {1000, 200, 1999}, 3600, {3}, 0},
        {"past the listed seconds", {0, 1000, 2000, 2999, 3000, 9000}, 2, {1, 1}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CArrivalSeconds arrivals(c.nMaxSeconds);
        const Clock::time_point base = Clock::now();
        for (int nMs : c.offsetsMs)
            arrivals.AddAt(base + milliseconds(nMs));
        const Json::Value doc = arrivals.Snapshot();
        EXPECT_EQ(PerSecond(doc), c.perSecond);
        EXPECT_EQ(doc["beyond"].asUInt64(), c.nBeyond);
        EXPECT_EQ(doc.isMember("first_epoch_s"), !c.offsetsMs.empty());
    }
}

TEST(ArrivalSeconds, ConcurrentArrivalsAreAllCounted) {
    CArrivalSeconds arrivals;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < kEach; ++n)
                arrivals.Add();
        });
    for (std::thread& t : threads)
        t.join();
    uint64_t nTotal = 0;
    const Json::Value doc = arrivals.Snapshot();
    for (uint64_t n : PerSecond(doc))
        nTotal += n;
    EXPECT_EQ(nTotal + doc["beyond"].asUInt64(), static_cast<uint64_t>(kThreads * kEach));
    const double dNow =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(doc["first_epoch_s"].asDouble(), dNow, 60.0);
}
