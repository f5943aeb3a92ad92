#include "platform/Event.h"
#include "platform/ThreadRandom.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Event, ManualResetStaysSignalledForEveryWaiter) {
    Event event;
    EXPECT_FALSE(event.Wait(0ms));
    std::thread setter([&] { event.Set(); });
    EXPECT_TRUE(event.Wait(5s));
    setter.join();
    EXPECT_TRUE(event.Wait(0ms));
    EXPECT_TRUE(event.Wait(0ms));
    event.Reset();
    EXPECT_FALSE(event.Wait(1ms));
}

TEST(Event, AutoResetReleasesOneWait) {
    Event event(false, true);
    EXPECT_TRUE(event.Wait(0ms));
    EXPECT_FALSE(event.Wait(0ms));
}

TEST(ThreadRandom, StaysInRangeAndVaries) {
    int nMin = 32767, nMax = 0;
    for (int i = 0; i < 100000; ++i) {
        int n = ThreadRandom();
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 32767);
        nMin = std::min(nMin, n);
        nMax = std::max(nMax, n);
    }
    EXPECT_LT(nMin, 100);
    EXPECT_GT(nMax, 32667);
}
