#include "platform/ProcessFigures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

TEST(ProcessFigures, OpenFilesFollowTheDescriptorsOpened) {
    // The kernel's count and the listing agree, with descriptors far apart
    // in the table too.
    for (auto count : {&ProcessOpenFiles, &ProcessOpenFilesListed}) {
        const uint64_t nBefore = count();
        ASSERT_GE(nBefore, 3u); // the standard streams at least
        EXPECT_EQ(nBefore, ProcessOpenFilesListed());
        std::vector<int> fds;
        for (int i = 0; i < 5; ++i)
            fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        fds.push_back(fcntl(fds[0], F_DUPFD_CLOEXEC, 900));
        ASSERT_GE(fds.back(), 900);
        EXPECT_EQ(count(), nBefore + 6);
        for (int fd : fds)
            close(fd);
        EXPECT_EQ(count(), nBefore);
    }
}

TEST(ProcessFigures, ResidentMemoryGrowsWithTouchedPages) {
    const uint64_t nBefore = ProcessResidentBytes();
    ASSERT_GT(nBefore, 0u);
    constexpr size_t kSize = 64u << 20;
    auto block = std::make_unique<char[]>(kSize);
    for (size_t i = 0; i < kSize; i += 4096)
        block[i] = static_cast<char>(i);
    EXPECT_GE(ProcessResidentBytes(), nBefore + kSize / 2);
    EXPECT_NE(block[4096], 1); // keeps the pages from being optimised away
}
