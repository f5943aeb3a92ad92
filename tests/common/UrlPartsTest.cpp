#include "common/UrlParts.h"

#include <gtest/gtest.h>

#include <string>

// The lenient rules themselves are SplitUrl's (tests/module/SplitUrlTest.cpp);
// here what the REST client's strict reading adds.
TEST(UrlParts, TheStrictReadingTakesOnlyAPlainPortAndAHost) {
    const struct {
        const char* pszUrl;
        bool bScheme;
        const char* pszHost;
        int nPort;
        bool bPortExact;
        bool bHost;
    } cases[] = {
        {"https://localhost:3181/api?x=1#f", true, "localhost", 3181, true, true},
        {"http://localhost", true, "localhost", 80, true, true},
        {"HTTPS://h", true, "h", 443, true, true},
        {"localhost:3181", false, "localhost", 3181, true, true},
        {"http://[::1]:8080/x", true, "[::1]", 8080, true, true},
        {"https://[::1]/x", true, "[::1]", 443, true, true},
        {"http://u:p@h:81/p", true, "h", 81, true, true},
        {"http://h:65535", true, "h", 65535, true, true},
        {"http://h:65536", true, "h", 65536, false, true},
        {"http://h:0", true, "h:0", 80, false, false},
        {"http://h:abc", true, "h:abc", 80, false, false},
        {"http://h: 80", true, "h", 80, false, true},
        {"http://h:+80", true, "h", 80, false, true},
        {"http://h:99x", true, "h", 99, false, true},
        {"http://h:-5", true, "h", -5, false, true},
        {"http://h?x=1", true, "h?x=1", 80, true, false},
        {"http://a b/", true, "a b", 80, true, false},
        {"http://", true, "", 80, true, false},
        {"http://[::1/", true, "[::1", 80, false, false},
        {"http://[x]:1/", true, "[x]", 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszUrl);
        const URL_PARTS parts = SplitUrlParts(c.pszUrl);
        EXPECT_EQ(parts.bScheme, c.bScheme);
        EXPECT_EQ(parts.strHost, c.pszHost);
        EXPECT_EQ(parts.nPort, c.nPort);
        EXPECT_EQ(parts.bPortExact, c.bPortExact);
        EXPECT_EQ(IsUrlHost(parts.strHost), c.bHost);
    }
}
