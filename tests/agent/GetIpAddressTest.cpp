#include "agent/GetIpAddress.h"
#include "agent/CAddressWatch.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// An interface list built by hand: the kernel's list in any order a test needs.
struct FAKE_LIST {
    std::vector<sockaddr_in> v4;
    std::vector<sockaddr_in6> v6;
    std::vector<ifaddrs> nodes;

    // "6" adds an IPv6 entry, "-" an entry without an address.
    explicit FAKE_LIST(const std::vector<std::string>& entries) {
        v4.reserve(entries.size());
        v6.reserve(entries.size());
        nodes.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            ifaddrs& node = nodes[i];
            std::memset(&node, 0, sizeof(node));
            node.ifa_name = const_cast<char*>("eth");
            if (entries[i] == "6") {
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                v6.push_back(a);
                node.ifa_addr = reinterpret_cast<sockaddr*>(&v6.back());
            } else if (entries[i] != "-") {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                inet_pton(AF_INET, entries[i].c_str(), &a.sin_addr);
                v4.push_back(a);
                node.ifa_addr = reinterpret_cast<sockaddr*>(&v4.back());
            }
            node.ifa_next = i + 1 < entries.size() ? &nodes[i + 1] : nullptr;
        }
    }
    const ifaddrs* Head() const { return nodes.empty() ? nullptr : &nodes[0]; }
};
} // namespace

TEST(GetIpAddress, FirstUsableIpv4InTableOrder) {
    struct CASE {
        std::vector<std::string> entries;
        size_t cbCapacity;
        const char* pszExpected;
    };
    const CASE cases[] = {
        {{"0.0.0.0", "192.168.1.20"}, 200, "192.168.1.20"},
        {{"127.0.0.1", "192.168.1.20"}, 200, "127.0.0.1"},
        {{"-", "6", "0.0.0.0", "10.1.2.3", "10.9.9.9"}, 200, "10.1.2.3"},
        {{"192.168.1.20"}, 10, "192."},
        {{"0.0.0.0", "6"}, 200, "previous"},
        {{}, 200, "previous"},
    };
    for (const CASE& c : cases) {
        FAKE_LIST list(c.entries);
        char szBuffer[100] = "previous";
        PickIpAddress(list.Head(), szBuffer, c.cbCapacity);
        EXPECT_STREQ(szBuffer, c.pszExpected);
    }
}

TEST(GetIpAddress, ThisHostHasAnAddress) {
    char szBuffer[100] = "";
    EXPECT_EQ(GetIpAddress(szBuffer, 200), szBuffer);
    EXPECT_TRUE(std::regex_match(szBuffer, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << szBuffer;
    EXPECT_STRNE(szBuffer, "0.0.0.0");
}

namespace {
const char* kInNamespace = "PLINTA_IN_OWN_NETNS";

std::string Address() {
    char szBuffer[100] = "none";
    GetIpAddress(szBuffer, sizeof(szBuffer) * 2);
    return szBuffer;
}

// What another thread, with a copy of its own, answers.
std::string AddressOnAnotherThread() {
    std::string strAddress;
    std::thread([&] { strAddress = Address(); }).join();
    return strAddress;
}

int Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}
} // namespace

// The part that runs inside a network namespace of its own (started by the
// test below), where the loopback is the only interface and the test may
// change it.
TEST(GetIpAddressInNamespace, FollowsEveryChange) {
    if (!std::getenv(kInNamespace))
        GTEST_SKIP() << "runs only inside the namespace that FollowsAChangedAddressInTheNextPass makes";
    CAddressWatch& watch = CAddressWatch::Instance();
    ASSERT_NE(watch.Generation(), CAddressWatch::kNotWatching) << "no routing notifications";

    // A namespace starts with its loopback down and without an address.
    EXPECT_EQ(Address(), "none");
    // Without a change the interface list is not read again.
    const uint64_t nLookups = watch.Lookups();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(Address(), "none");
    EXPECT_EQ(watch.Lookups(), nLookups);

    struct STEP {
        std::vector<std::vector<std::string>> commands;
        const char* pszExpected;
    };
    const STEP steps[] = {
        {{{"link", "set", "lo", "up"}}, "127.0.0.1"},
        {{{"addr", "add", "10.11.12.13/8", "dev", "lo"}, {"addr", "del", "127.0.0.1/8", "dev", "lo"}},
         "10.11.12.13"},
        {{{"addr", "add", "10.11.12.14/32", "dev", "lo"}, {"addr", "del", "10.11.12.13/8", "dev", "lo"}},
         "10.11.12.14"},
        {{{"addr", "del", "10.11.12.14/32", "dev", "lo"}}, "none"},
    };
    // Callers on other threads all along: each change reaches them without a shared lock.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([](std::stop_token stop) {
            while (!stop.stop_requested())
                Address();
        });
    for (const STEP& step : steps) {
        for (const auto& command : step.commands)
            ASSERT_EQ(Ip(command), 0) << command[0] << " " << command[1];
        // The kernel has queued its notification when ip returns; the watch
        // thread takes it within moments.
        EXPECT_TRUE(WaitUntil([&] { return Address() == step.pszExpected; }, std::chrono::seconds(5)))
            << step.pszExpected << " expected, got " << Address();
        EXPECT_EQ(AddressOnAnotherThread(), step.pszExpected);
        EXPECT_EQ(Address(), step.pszExpected);
    }
}

TEST(GetIpAddress, FollowsAChangedAddressInTheNextPass) {
    if (std::getenv(kInNamespace))
        GTEST_SKIP() << "already inside the namespace";
    if (RunProgram({"/usr/bin/unshare", "-n", "/bin/true"}) != 0)
        GTEST_SKIP() << "network namespaces are not available here (unshare -n fails: not root, or "
                        "namespaces disabled); the address cache's invalidation is not tested";
    char szSelf[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1), 0);
    EXPECT_EQ(RunProgram({"/usr/bin/unshare", "-n", "/usr/bin/env", std::string(kInNamespace) + "=1", szSelf,
                          "--gtest_filter=GetIpAddressInNamespace.*"}),
              0);
}
