// CPU.so loaded as the tester loads it: processors - 1 busy threads, their
// messages in order, idle again after Stop, and the same again after a restart.
#include "tests/fixtures/process/TestProcess.h"
#include "tests/loadmodules/CModuleLibrary.h"
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
const char* const WORKER_NAME = "CPU.so busy";

// Process CPU time per wall time over about a second.
double CpuShare() {
    const auto cpu0 = ProcessCpuTime();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const auto cpu = ProcessCpuTime() - cpu0;
    const auto wall = std::chrono::steady_clock::now() - wall0;
    return double(cpu.count()) / double(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

// True when, over about a second, each busy thread was running or waiting for
// a processor nearly all the time (it never slept), whatever else the machine
// is doing. True as well when the kernel keeps no such figures.
bool BusyThreadsNeverSleep(size_t nThreads) {
    const auto before = RunnableTimes(WORKER_NAME);
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const auto after = RunnableTimes(WORKER_NAME);
    const auto wall = std::chrono::steady_clock::now() - wall0;
    if (before.empty() || after.empty())
        return true;
    if (before.size() != nThreads || after.size() != nThreads)
        return false;
    for (size_t i = 0; i < nThreads; ++i) {
        if (double((after[i] - before[i]).count()) < 0.8 * double(std::chrono::nanoseconds(wall).count()))
            return false;
    }
    return true;
}

TEST(CpuModuleTest, KeepsAllProcessorsButOneBusyUntilStop) {
    CMessageLog::Instance().Clear();
    CModuleLibrary module("CPU.so");
    ASSERT_TRUE(module.Loaded()) << module.Error();
    module.SetMessage(CMessageLog::Record);
    const int nThreads = int(std::clamp(sysconf(_SC_NPROCESSORS_ONLN) - 1, 0L, 63L));

    for (int nPass = 0; nPass < 2; ++nPass) {
        SCOPED_TRACE(nPass);
        CMessageLog::Instance().Clear();
        ASSERT_TRUE(module.Start());
        std::vector<std::string> expected{"Start"};
        for (int i = 0; i < nThreads; ++i)
            expected.push_back("thread " + std::to_string(i) + " 생성\n");
        EXPECT_EQ(CMessageLog::Instance().Messages(), expected);
        EXPECT_EQ(CountThreadsNamed(WORKER_NAME), size_t(nThreads));

        if (nThreads > 0) {
            EXPECT_TRUE(WaitUntil([&] { return BusyThreadsNeverSleep(size_t(nThreads)); }, 20s));
            // Other work shares the machine, so the processor time is only
            // required to pile up: a third of a second per busy thread.
            const auto cpu0 = ProcessCpuTime();
            EXPECT_TRUE(WaitUntil([&] { return ProcessCpuTime() - cpu0 >= nThreads * 300ms; }, 60s));
        }

        EXPECT_NE(module.Stop(), 0);
        EXPECT_EQ(CountThreadsNamed(WORKER_NAME), 0u);
        double dIdle = 0;
        EXPECT_TRUE(WaitUntil([&] { return (dIdle = CpuShare()) < 0.2; }, 20s))
            << "share after Stop " << dIdle;
        EXPECT_EQ(CMessageLog::Instance().Messages().back(), "Stop");
        EXPECT_EQ(CMessageLog::Instance().Messages().size(), size_t(nThreads) + 2);
    }
    CMessageLog::Instance().Clear();
}

} // namespace
