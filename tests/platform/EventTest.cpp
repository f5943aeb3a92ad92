#include "platform/Event.h"
#include "platform/ThreadRandom.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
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

// A zero-timeout wait is how the workers poll their stop event once per agent
// turn; it must answer from the flag, not give up the processor each time.
TEST(Event, ZeroTimeoutWaitNeverSleeps) {
    Event event;
    rusage before{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    for (int i = 0; i < 10000; ++i)
        ASSERT_FALSE(event.Wait(0ms));
    rusage after{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    // Voluntary switches only come from blocking; a few stray ones (page
    // faults, the sanitizers' own locks) are not the 10,000 of a sleeping wait.
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 100);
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
