#include "agent/GetIpAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <regex>
#include <string>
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
