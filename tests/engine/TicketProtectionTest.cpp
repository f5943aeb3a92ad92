#include "platform/TicketProtection.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {
std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
} // namespace

TEST(TicketProtection, RoundTripAndKeyFile) {
    TempDir dir;
    const std::string strKey = dir.Path() + "/cfg/plinta/ticket.key";
    CTicketProtection protection(strKey);
    std::string strSealed;
    ASSERT_TRUE(protection.Protect("tk-0123456789", &strSealed));
    EXPECT_TRUE(CTicketProtection::IsProtected(strSealed));
    EXPECT_EQ(strSealed.find("tk-0123456789"), std::string::npos);
    EXPECT_EQ(protection.Unprotect(strSealed), "tk-0123456789");

    struct stat st {};
    ASSERT_EQ(stat(strKey.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Two seals of one ticket differ (fresh nonce); both open.
    std::string strSecond;
    ASSERT_TRUE(protection.Protect("tk-0123456789", &strSecond));
    EXPECT_NE(strSealed, strSecond);
    // A new object reads the same key file.
    CTicketProtection again(strKey);
    EXPECT_EQ(again.Unprotect(strSecond), "tk-0123456789");
    std::string strEmpty;
    ASSERT_TRUE(again.Protect("", &strEmpty));
    EXPECT_EQ(again.Unprotect(strEmpty), "");
}

TEST(TicketProtection, PlainIsPlainAndForeignOrDamagedIsEmpty) {
    TempDir dir;
    CTicketProtection mine(dir.Path() + "/a/ticket.key");
    CTicketProtection other(dir.Path() + "/b/ticket.key");
    std::string strSealed;
    ASSERT_TRUE(mine.Protect("secret", &strSealed));
    EXPECT_EQ(mine.Unprotect("plain-ticket"), "plain-ticket");
    EXPECT_EQ(mine.Unprotect(""), "");
    // Another user's key does not exist here: reading creates nothing and gives empty.
    EXPECT_EQ(other.Unprotect(strSealed), "");
    struct stat st {};
    EXPECT_NE(stat((dir.Path() + "/b/ticket.key").c_str(), &st), 0);
    std::string strOther;
    ASSERT_TRUE(other.Protect("x", &strOther));
    EXPECT_EQ(other.Unprotect(strSealed), "");

    std::string strFlipped = strSealed;
    char& c = strFlipped[strFlipped.size() - 6];
    c = c == 'A' ? 'B' : 'A';
    const std::string strPrefix = CTicketProtection::kPrefix;
    const std::string damaged[] = {strFlipped, strPrefix, strPrefix + "!!!!", strPrefix + "AAAA",
                                   strSealed.substr(0, strSealed.size() - 4)};
    for (const std::string& s : damaged)
        EXPECT_EQ(mine.Unprotect(s), "") << s;
}

TEST(TicketProtection, BadKeyFileIsRefusedAndConcurrentCreationAgrees) {
    TempDir dir;
    const std::string strShort = dir.Path() + "/short.key";
    std::ofstream(strShort) << "too short";
    CTicketProtection broken(strShort);
    std::string strOut;
    std::string strError;
    EXPECT_FALSE(broken.Protect("t", &strOut, &strError));
    EXPECT_NE(strError.find("not a key file"), std::string::npos);
    EXPECT_EQ(ReadAll(strShort), "too short");

    // Many objects creating one key file at once all end with the same key.
    const std::string strKey = dir.Path() + "/race/ticket.key";
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sealed.size(); ++i)
        threads.emplace_back([&, i] {
            CTicketProtection p(strKey);
            p.Protect("same", &sealed[i]);
        });
    for (auto& t : threads)
        t.join();
    CTicketProtection reader(strKey);
    for (const std::string& s : sealed)
        EXPECT_EQ(reader.Unprotect(s), "same");
}

TEST(TicketProtection, DefaultKeyPathFollowsTheConfigFolder) {
    const char* pszOld = std::getenv("XDG_CONFIG_HOME");
    const std::string strOld = pszOld ? pszOld : "";
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(CTicketProtection::DefaultKeyPath(), "/tmp/xdg-test/plinta/ticket.key");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_NE(CTicketProtection::DefaultKeyPath().find("/.config/plinta/ticket.key"), std::string::npos);
    if (pszOld)
        setenv("XDG_CONFIG_HOME", strOld.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}
