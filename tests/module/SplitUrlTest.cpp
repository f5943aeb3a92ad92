#include "module/SplitUrl.h"

#include <gtest/gtest.h>

namespace {
struct PARTS {
    std::string strScheme, strUser, strPassword, strHost;
    int nPort;
    std::string strPath;
    bool operator==(const PARTS&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PARTS& p) {
    return out << "[" << p.strScheme << "][" << p.strUser << "][" << p.strPassword << "][" << p.strHost
               << "][" << p.nPort << "][" << p.strPath << "]";
}

// The buffer sizes DownloadToFile gives.
PARTS Split(const char* pszUrl) {
    char szScheme[10] = "x", szUser[32] = "x", szPassword[32] = "x", szHost[256] = "x", szPath[1024] = "x";
    int nPort = -1;
    SplitUrl(pszUrl, szScheme, sizeof(szScheme), szUser, sizeof(szUser), szPassword, sizeof(szPassword),
             szHost, sizeof(szHost), &nPort, szPath, sizeof(szPath));
    return {szScheme, szUser, szPassword, szHost, nPort, szPath};
}
} // namespace

TEST(SplitUrl, Cases) {
    const struct {
        const char* pszUrl;
        PARTS expected;
    } cases[] = {
        {"example.com/a/b", {"http", "", "", "example.com", 80, "/a/b"}},
        {"localhost:3181/api", {"http", "", "", "localhost", 3181, "/api"}},
        {"https://example.com", {"https", "", "", "example.com", 443, "/"}},
        {"HTTPS://h:8443/x?y=1#z", {"HTTPS", "", "", "h", 8443, "/x?y=1#z"}},
        {"ftp://files.example/f.bin", {"ftp", "", "", "files.example", 21, "/f.bin"}},
        {"FTP://h", {"FTP", "", "", "h", 21, "/"}},
        {"http://user:pw@h:81/p", {"http", "user", "pw", "h", 81, "/p"}},
        {"https://user:@h/p", {"https", "user", "", "h", 443, "/p"}},
        // A user name without password is ignored, and the host still starts after "@".
        {"http://user@h/p", {"http", "", "", "h", 80, "/p"}},
        // A port that reads as 0 leaves the whole host part as the host.
        {"http://h:0/p", {"http", "", "", "h:0", 80, "/p"}},
        {"http://h:abc/p", {"http", "", "", "h:abc", 80, "/p"}},
        {"http://h: 8080/p", {"http", "", "", "h", 8080, "/p"}},
        {"http://h:99x/p", {"http", "", "", "h", 99, "/p"}},
        {"http://h:-5", {"http", "", "", "h", -5, "/"}},
        // An "@" or ":/" in the path belongs to the path.
        {"http://h/files/v@1.bin", {"http", "", "", "h", 80, "/files/v@1.bin"}},
        {"h/a:/b", {"http", "", "", "h", 80, "/a:/b"}},
        // The scheme passes through 10 characters.
        {"abcdefghijkl://h/", {"abcdefghi", "", "", "h", 80, "/"}},
        // Shorter than the "://" that is skipped.
        {"http:/", {"http", "", "", "", 80, "/"}},
        {"", {"http", "", "", "", 80, "/"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Split(c.pszUrl), c.expected) << c.pszUrl;
}

TEST(SplitUrl, BuffersAreCutTerminatedOrSkipped) {
    char szHost[4] = "zzz";
    char szPath[3];
    SplitUrl("http://example.com/long/path", nullptr, 0, nullptr, 0, nullptr, 0, szHost, sizeof(szHost),
             nullptr, szPath, sizeof(szPath));
    EXPECT_STREQ(szHost, "exa");
    EXPECT_STREQ(szPath, "/l");
    // A cut never splits a character: "é" takes two bytes.
    char szUtf8[3];
    SplitUrl("http://h\xC3\xA9x/", nullptr, 0, nullptr, 0, nullptr, 0, szUtf8, sizeof(szUtf8), nullptr,
             nullptr, 0);
    EXPECT_STREQ(szUtf8, "h");
    char szUntouched[4] = "abc";
    SplitUrl("http://h/", szUntouched, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0);
    EXPECT_STREQ(szUntouched, "abc");
}
