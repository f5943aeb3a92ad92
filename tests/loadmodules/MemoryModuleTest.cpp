// Memory.so loaded as the tester loads it: real blocks, the reserve, the
// messages in order, Stop within its bound, restart on top of the blocks
// held, and a worker that outlives Stop's wait.
#include "loadmodules/memory/MemoryRoom.h"
#include "platform/Event.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/loadmodules/CModuleLibrary.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t BLOCK = 134217728;
const std::string BLOCK_MESSAGE = "128MB를 할당했습니다.";
const char* const WORKER_NAME = "Memory.so load";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Shadow memory grows with the blocks, so only the lower bound is exact.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

class MemoryModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        CMessageLog::Instance().Clear();
        ASSERT_TRUE(m_module.Loaded()) << m_module.Error();
        // Two blocks beyond the reserve are needed to see growth at all.
        if (!MayTakeBlock(ReadMemoryRoom(), 3 * BLOCK))
            GTEST_SKIP() << "too little memory available on this machine";
        m_module.SetMessage(CMessageLog::Record);
    }
    void TearDown() override {
        m_module.Stop();
        CMessageLog::Instance().Clear();
    }

    CModuleLibrary m_module{"Memory.so"};
};

// Starts, waits for nBlocks blocks, stops; returns the blocks reported.
size_t RunFor(const CModuleLibrary& module, size_t nBlocks, std::chrono::milliseconds* pStopTime) {
    CMessageLog& log = CMessageLog::Instance();
    const size_t nBefore = log.Count(BLOCK_MESSAGE);
    EXPECT_TRUE(module.Start());
    // Writing a block's pages takes seconds under a sanitizer on a busy machine.
    EXPECT_TRUE(WaitUntil([&] { return log.Count(BLOCK_MESSAGE) >= nBefore + nBlocks; }, 120s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(module.Stop(), 0);
    *pStopTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return log.Count(BLOCK_MESSAGE) - nBefore;
}

// "Start", one message per block, "Stop"; Stop speaks before it signals, so
// the block of the pass under way may still be reported after it.
void ExpectOnePass(const std::vector<std::string>& messages) {
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "Start");
    const auto itStop = std::find(messages.begin(), messages.end(), "Stop");
    ASSERT_NE(itStop, messages.end());
    EXPECT_GE(itStop - messages.begin(), ptrdiff_t(messages.size()) - 2);
    for (auto it = messages.begin() + 1; it != messages.end(); ++it) {
        if (it != itStop) {
            EXPECT_EQ(*it, BLOCK_MESSAGE);
        }
    }
}

TEST_F(MemoryModuleTest, TakesRealBlocksInOrderAndKeepsThemAcrossStopAndStart) {
    const uint64_t qwResident0 = ResidentBytes();
    std::chrono::milliseconds stopTime{};
    const size_t nFirst = RunFor(m_module, 2, &stopTime);
    const uint64_t qwResident1 = ResidentBytes();
    // The worker ended within one pass: Stop did not run into its bound and joined it.
    EXPECT_LT(stopTime, 3000ms);
    EXPECT_EQ(CountThreadsNamed(WORKER_NAME), 0u);

    // Every page of every block is resident; no block is taken unreported.
    EXPECT_GE(qwResident1, qwResident0 + nFirst * BLOCK - 16 * 1024 * 1024);
    if (!SANITIZED) {
        EXPECT_LE(qwResident1, qwResident0 + nFirst * BLOCK + 64 * 1024 * 1024);
    }

    std::vector<std::string> messages = CMessageLog::Instance().Messages();
    ASSERT_EQ(messages.size(), nFirst + 2);
    ExpectOnePass(messages);

    // Stopped, the blocks stay held; a new Start adds to them.
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(ResidentBytes(), qwResident1 - 16 * 1024 * 1024);
    const size_t nSecond = RunFor(m_module, 1, &stopTime);
    EXPECT_LT(stopTime, 3000ms);
    EXPECT_GE(ResidentBytes(), qwResident1 + nSecond * BLOCK - 16 * 1024 * 1024);
    messages = CMessageLog::Instance().Messages();
    ASSERT_EQ(messages.size(), nFirst + nSecond + 4);
    ExpectOnePass({messages.begin() + nFirst + 2, messages.end()});

    // However long it ran, the rest of the system kept its reserve.
    const MEMORY_ROOM room = ReadMemoryRoom();
    EXPECT_GE(room.qwAvailable, SafetyReserve(room.qwTotal));
}

TEST_F(MemoryModuleTest, StopRightAfterStartEndsTheWorkerWithinOnePass) {
    for (int nPass = 0; nPass < 3; ++nPass) {
        ASSERT_TRUE(m_module.Start());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(m_module.Stop(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
        EXPECT_EQ(CountThreadsNamed(WORKER_NAME), 0u);
    }
    EXPECT_EQ(CMessageLog::Instance().Count("Start"), 3u);
    EXPECT_EQ(CMessageLog::Instance().Count("Stop"), 3u);
}

TEST_F(MemoryModuleTest, WorkerOutlivingStopsWaitStillEndsAndIsJoinedLater) {
    // The worker is held inside the callback, so Stop's wait runs out.
    Event entered(true, false);
    Event release(true, false);
    std::atomic<bool> bHold{true};
    CMessageLog::Instance().SetHook([&](const std::string& strText) {
        if (strText == BLOCK_MESSAGE && bHold.exchange(false)) {
            entered.Set();
            release.Wait(std::chrono::seconds(60));
        }
    });
    ASSERT_TRUE(m_module.Start());
    ASSERT_TRUE(entered.Wait(std::chrono::seconds(120)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(m_module.Stop(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(CountThreadsNamed(WORKER_NAME), 1u);

    // Released after Stop has returned, it still sees its stop signal.
    release.Set();
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed(WORKER_NAME) == 0; }));
    const size_t nBlocks = CMessageLog::Instance().Count(BLOCK_MESSAGE);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(CMessageLog::Instance().Count(BLOCK_MESSAGE), nBlocks);

    // The module starts again as usual (and joins the late worker first).
    std::chrono::milliseconds stopTime{};
    EXPECT_GE(RunFor(m_module, 1, &stopTime), 1u);
    EXPECT_LT(stopTime, 3000ms);
}

} // namespace
