#include "agent/CreateUuidString.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

TEST(CreateUuidString, LowerCaseUuidsThatDifferAndRespectTheCapacity) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        char szUuid[40];
        std::fill(std::begin(szUuid), std::end(szUuid), 'x');
        EXPECT_EQ(CreateUuidString(szUuid, 78), szUuid);
        EXPECT_TRUE(std::regex_match(szUuid, form)) << szUuid;
        seen.insert(szUuid);
    }
    EXPECT_EQ(seen.size(), 100u);

    // 20 bytes of wide capacity keep 9 characters.
    char szShort[10];
    std::fill(std::begin(szShort), std::end(szShort), 'x');
    CreateUuidString(szShort, 20);
    EXPECT_EQ(std::string(szShort).size(), 9u);
    char szOne[1] = {'x'};
    CreateUuidString(szOne, 1);
    EXPECT_EQ(szOne[0], 'x');
    CreateUuidString(szOne, 2);
    EXPECT_EQ(szOne[0], '\0');
}
