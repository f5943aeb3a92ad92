#include "common/CAppLog.h"

#include "common/TextConversion.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Exists(const std::string& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

// A log in a test folder with console echo off.
struct TestLog {
    TempDir dir;
    CAppLog log;
    explicit TestLog(bool bDebug) : log(dir.Path(), "quorve.log", bDebug) { log.m_bConsole = false; }
};

TEST(CAppLog, ShippedFolderDependsOnTheMarkerFolder) {
    TempDir marker;
    EXPECT_EQ(CAppLog::LogFolder(marker.Path().c_str()), "/var/log/Quorve");
    EXPECT_EQ(CAppLog::LogFolder((marker.Path() + "/absent").c_str()), "/var/lib/Quorve/Log");
    const CAppLog log("quorve.log", false);
    EXPECT_EQ(log.Path(), CAppLog::LogFolder("/@Log2D") + "/quorve.log");
    EXPECT_FALSE(log.Enabled());
}

TEST(CAppLog, WithoutDebugFlagNothingIsWrittenButNullFormatDeletes) {
    TestLog t(false);
    EXPECT_FALSE(t.log.Log("line %d", 1));
    EXPECT_FALSE(t.log.Log2("line %d", 2));
    EXPECT_FALSE(Exists(t.log.Path()));

    std::ofstream(t.log.Path()) << "old\n";
    ASSERT_EQ(chmod(t.log.Path().c_str(), 0444), 0);
    EXPECT_TRUE(t.log.Log2(nullptr));
    EXPECT_FALSE(Exists(t.log.Path()));
    EXPECT_FALSE(t.log.Log(nullptr)) << "nothing left to delete";
    const char* pszNoFormat = nullptr;
    std::ofstream(t.log.Path()) << "old\n";
    EXPECT_TRUE(t.log.Log(pszNoFormat));
    EXPECT_FALSE(Exists(t.log.Path()));
}

TEST(CAppLog, RepeatedLineIsWrittenOnce) {
    TestLog t(true);
    EXPECT_TRUE(t.log.Log2("same %d", 1));
    EXPECT_FALSE(t.log.Log2("same %d", 1));
    EXPECT_TRUE(t.log.Log2("other"));
    EXPECT_TRUE(t.log.Log2("same 1"));
    EXPECT_EQ(ReadAll(t.log.Path()), "same 1\nother\nsame 1\n");
}

TEST(CAppLog, LogLinesCarryTimeProcessAndThread) {
    TestLog t(true);
    EXPECT_TRUE(t.log.Log("hello %s", "world"));
    const std::string strText = ReadAll(t.log.Path());
    // "MM/DD hh:mm:ss.mmm pid:tid " with six-digit process and thread ids.
    int nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0, nMs = 0, nPid = 0, nTid = 0, nEnd = 0;
    ASSERT_EQ(std::sscanf(strText.c_str(), "%2d/%2d %2d:%2d:%2d.%3d %d:%d %n", &nMonth, &nDay, &nHour,
                          &nMinute, &nSecond, &nMs, &nPid, &nTid, &nEnd),
              8)
        << strText;
    EXPECT_GE(nEnd, 33) << strText; // ids padded to six digits
    EXPECT_EQ(strText.substr(0, 19).find_first_not_of("0123456789/ :."), std::string::npos);
    for (const auto& [nAt, c] : {std::pair{2, '/'}, {5, ' '}, {8, ':'}, {11, ':'}, {14, '.'}, {18, ' '}})
        EXPECT_EQ(strText[static_cast<size_t>(nAt)], c) << nAt;
    EXPECT_TRUE(nMonth >= 1 && nMonth <= 12 && nDay >= 1 && nDay <= 31 && nHour < 24 && nMinute < 60);
    EXPECT_EQ(nPid, static_cast<int>(getpid()));
    EXPECT_EQ(nTid, static_cast<int>(gettid()));
    EXPECT_EQ(strText.substr(static_cast<size_t>(nEnd)), "hello world\n");
}

TEST(CAppLog, FileLargerThanOneMebibyteIsStartedAgain) {
    struct CASE {
        size_t nSize;
        bool bKept;
    };
    for (const CASE c : {CASE{1048577, false}, CASE{1048576, true}}) {
        TestLog t(true);
        std::ofstream(t.log.Path(), std::ios::binary) << std::string(c.nSize, 'o');
        EXPECT_TRUE(t.log.Log2("next"));
        const std::string strText = ReadAll(t.log.Path());
        if (c.bKept) {
            EXPECT_EQ(strText.size(), c.nSize + 5);
        } else {
            EXPECT_EQ(strText, "next\n");
        }
    }
}

TEST(CAppLog, LongMessageIsCutOnACharacterBoundaryAndEndsTheLine) {
    TestLog t(true);
    EXPECT_TRUE(t.log.Log2("%s", std::string(5000, 'a').c_str()));
    EXPECT_EQ(ReadAll(t.log.Path()), std::string(4094, 'a') + "\n");

    ASSERT_TRUE(t.log.Log2(nullptr));
    std::string strHangul;
    for (int i = 0; i < 2000; ++i)
        strHangul += "\xED\x95\x9C";
    EXPECT_TRUE(t.log.Log2("%s", strHangul.c_str()));
    const std::string strText = ReadAll(t.log.Path());
    EXPECT_EQ(strText, strHangul.substr(0, 1364 * 3) + "\n");

    ASSERT_TRUE(t.log.Log2(nullptr));
    EXPECT_TRUE(t.log.Log("%s", strHangul.c_str()));
    const std::string strPrefixed = ReadAll(t.log.Path());
    EXPECT_LE(strPrefixed.size(), 4095u);
    EXPECT_EQ(strPrefixed.back(), '\n');
    EXPECT_EQ(Utf8ToWide(strPrefixed).find(u'\uFFFD'), std::u16string::npos);
}

TEST(CAppLog, ConsoleEchoFollowsTheFlag) {
    TestLog t(true);
    t.log.m_bConsole = true;
    testing::internal::CaptureStdout();
    t.log.Log2("echo %d", 1);
    t.log.m_bConsole = false;
    t.log.Log2("quiet");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "echo 1\n");
    EXPECT_EQ(ReadAll(t.log.Path()), "echo 1\nquiet\n");
}

TEST(CAppLog, MissingFolderLosesTheLine) {
    TempDir dir;
    CAppLog log(dir.Path() + "/absent", "quorve.log", true);
    log.m_bConsole = false;
    EXPECT_FALSE(log.Log2("lost"));
    EXPECT_FALSE(Exists(dir.Path() + "/absent"));
}

} // namespace
