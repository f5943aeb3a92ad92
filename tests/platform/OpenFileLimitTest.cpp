#include "platform/OpenFileLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

TEST(OpenFileLimit, WarnsOnlyWhenTheAgentsCannotFit) {
    struct CASE {
        uint64_t nLimit;
        uint64_t nAgents;
        bool bWarns;
    };
    const CASE cases[] = {
        {1024, 0, false},
        {1024, 1024 - kOpenFileReserve, false},
        {1024, 1024 - kOpenFileReserve + 1, true},
        {1024, 10000, true},
        {0, 0, true},
        {UINT64_MAX, 1000000, false},
        // A count at the top of the range must not wrap round into "fits".
        {1024, UINT64_MAX, true},
        {UINT64_MAX, UINT64_MAX, false},
    };
    for (const CASE& c : cases) {
        const std::string strLine = OpenFileLimitWarning(c.nLimit, c.nAgents);
        EXPECT_EQ(!strLine.empty(), c.bWarns) << c.nLimit << " " << c.nAgents;
        EXPECT_EQ(strLine.find('\n'), std::string::npos);
    }
    EXPECT_EQ(OpenFileLimitWarning(1024, 6000),
              "open files: the limit of 1024 cannot hold 6000 agents (about 6064 needed); raise the hard "
              "limit (ulimit -Hn) and start again");
}

TEST(OpenFileLimit, AgentsThatKeepTheirSocketPairCountThreeEach) {
    const struct {
        uint64_t nLimit;
        uint64_t nAgents;
        bool bWarns;
    } cases[] = {
        {3 * 320 + kOpenFileReserve, 320, false},
        {3 * 320 + kOpenFileReserve - 1, 320, true},
        {1024, 1024 - kOpenFileReserve, true},
        // 3 times a count this large does not wrap round into "fits" either.
        {UINT64_MAX - 1, UINT64_MAX / 2, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!OpenFileLimitWarning(c.nLimit, c.nAgents, 3).empty(), c.bWarns)
            << c.nLimit << " " << c.nAgents;
    EXPECT_EQ(OpenFileLimitWarning(10000, 6000, 3),
              "open files: the limit of 10000 cannot hold 6000 agents (about 18064 needed); raise the hard "
              "limit (ulimit -Hn) and start again");
}

TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const uint64_t nRaised = RaiseOpenFileLimit();
    EXPECT_EQ(nRaised, limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max);
    EXPECT_EQ(OpenFileLimit(), nRaised);
}
