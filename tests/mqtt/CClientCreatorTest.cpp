/*
 * Builds a CClientCreator on a thread where seccomp() fails with ENOSYS and checks its fallback:
 * three descriptors per client and one console line. Where the engine's own creator has its
 * filter, a fresh creator must then report one descriptor and print nothing. The thread hands its
 * findings over in locals captured by reference, which the test reads only after join().
 */
#include "mqtt/CClientCreator.h"
#include "mqtt/CMqttEngine.h"

#include "tests/fixtures/broker/TestBroker.h"

#include <gtest/gtest.h>

#include <mosquitto.h>

#include <cerrno>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>

namespace {
// Overlapping matches count too, as the search resumes one character on: "aa" is found twice in
// "aaa".
size_t Count(const std::string& strText, const std::string& strPart) {
    size_t n = 0;
    for (size_t i = strText.find(strPart); i != std::string::npos; i = strText.find(strPart, i + 1))
        ++n;
    return n;
}
} // namespace

// A kernel that refuses the creator's filter: here a filter of the test's own
// answers seccomp() with ENOSYS on a thread, and the creator's thread,
// started from it, inherits that.
TEST(CClientCreator, WhereTheFilterIsRefusedClientsKeepTheirPairAndTheConsoleSaysSoOnce) {
    // Called ahead of the refusing thread, so that an engine built on first use does not start
    // under the test's filter.
    CMqttEngine::Instance();
    bool bRefusing = false;
    // The starting values here are ones the expectations reject, so a step the thread never
    // reached cannot pass.
    bool bFiltered = true;
    unsigned nPerClient = 0;
    int nOpened = -1;
    std::string strOut;
    std::thread refusing([&] {
        // Loads the call number and compares it: a match falls through (offset 0) to the errno
        // return, anything else skips that one (offset 1) to the allow.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        // Without privileges the kernel takes a filter only after no_new_privs is set. Both hold
        // for this thread and those it starts, so they end with it and the other tests run
        // unfiltered. On failure bRefusing stays false and the test is skipped.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return;
        bRefusing = true;
        testing::internal::CaptureStdout();
        {
            CClientCreator creator;
            bFiltered = creator.Filtered();
            nPerClient = creator.DescriptorsPerClient();
            const int nBefore = OpenDescriptorCount();
            mosquitto* pClient = creator.Create("refused-filter", false, nullptr);
            // Counted while the client still exists. It is never connected, hence 2 here and not
            // the 3 of DescriptorsPerClient().
            nOpened = OpenDescriptorCount() - nBefore;
            mosquitto_destroy(pClient);
        }
        strOut = testing::internal::GetCapturedStdout();
    });
    refusing.join();
    if (!bRefusing)
        GTEST_SKIP() << "seccomp filters are refused here already";
    EXPECT_FALSE(bFiltered);
    EXPECT_EQ(nPerClient, 3u);
    EXPECT_EQ(nOpened, 2) << "the library's socket pair";
    EXPECT_EQ(Count(strOut, "\n"), 1u) << strOut;
    // 38 is ENOSYS on Linux, the errno that the test's filter returns.
    EXPECT_EQ(strOut,
              "MQTT clients keep the library's socket pair (the thread filter is refused: 38 Function not "
              "implemented); each agent holds 3 descriptors instead of 1\n");

    // Where the filter is in place, one descriptor an agent and not a word.
    if (!CMqttEngine::Instance().Creator().Filtered())
        return;
    testing::internal::CaptureStdout();
    {
        CClientCreator creator;
        EXPECT_TRUE(creator.Filtered());
        EXPECT_EQ(creator.DescriptorsPerClient(), 1u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
