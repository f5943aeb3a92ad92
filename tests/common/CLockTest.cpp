#include "common/CLock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(CLock, HolderMayEnterAgainOthersWait) {
    CLock lock("CAgentFactory");
    EXPECT_EQ(lock.Name(), "CAgentFactory");
    {
        CLockGuard outer(lock);
        CLockGuard inner(lock);
        bool bOtherGotIt = true;
        std::thread([&] { bOtherGotIt = lock.try_lock(); }).join();
        EXPECT_FALSE(bOtherGotIt);
    }
    bool bOtherGotIt = false;
    std::thread([&] {
        bOtherGotIt = lock.try_lock();
        if (bOtherGotIt)
            lock.unlock();
    }).join();
    EXPECT_TRUE(bOtherGotIt) << "every Enter was left";
}

TEST(CLock, SerialisesItsHolders) {
    CLock lock("CServer2");
    long nCounter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CLockGuard guard(lock);
                ++nCounter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(nCounter, 80000);
}

} // namespace
