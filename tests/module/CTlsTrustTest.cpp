// The trust store and TLS sessions that CHttpClient instances share, against
// the real stand-in server over TLS.
#include "module/CTlsTrust.h"
#include "module/CHttpClient.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

// Status of one GET of the policy through a new client trusting strCaFile
// ("" = system store); -1 when the request was not sent.
int GetPolicy(const TestServer& server, const std::string& strCaFile) {
    CHttpClient client(server.HttpsUrl().c_str(), nullptr);
    if (!strCaFile.empty())
        client.SetCaFile(strCaFile);
    Json::Value body;
    int nStatus = -1;
    if (!client.Request("/api/v1/plinta", "GET", body,
                        [&](const char*, const char*, uint32_t dwStatus, Json::Value&) {
                            nStatus = static_cast<int>(dwStatus);
                        }))
        return -1;
    return nStatus;
}

void CopyOver(const std::string& strFrom, const std::string& strTo) {
    // A new file under the name, as an editor or a package update replaces it.
    const std::string strTemp = strTo + ".new";
    std::filesystem::copy_file(strFrom, strTemp, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(strTemp, strTo);
}

} // namespace

TEST(CTlsTrust, OneEntryPerCaFileAndNoneForUnreadableFiles) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    const std::shared_ptr<CTlsTrust> pDev = CTlsTrust::For(server.CaFile());
    ASSERT_TRUE(pDev);
    EXPECT_EQ(CTlsTrust::For(server.CaFile()), pDev);
    EXPECT_NE(pDev->Share(), nullptr);
    if (!CTlsTrust::DefaultCaFile().empty() && std::filesystem::exists(CTlsTrust::DefaultCaFile())) {
        EXPECT_NE(CTlsTrust::For(""), pDev);
    }

    TempDir dir;
    std::FILE* pFile = std::fopen((dir.Path() + "/empty.pem").c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    std::fputs("no certificate here\n", pFile);
    std::fclose(pFile);
    for (const std::string& strBad : {dir.Path() + "/missing.pem", dir.Path() + "/empty.pem", dir.Path()}) {
        EXPECT_FALSE(CTlsTrust::For(strBad)) << strBad;
        // The client still refuses to send: libcurl fails on the file itself.
        EXPECT_EQ(GetPolicy(server, strBad), -1) << strBad;
    }
}

TEST(CTlsTrust, ReplacedCaFileIsReadAgainAndSessionsStayWithTheirAnchors) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    TempDir dir;
    const std::string strOtherPki = dir.Path() + "/other";
    ASSERT_EQ(RunProgram({std::string(PLINTA_SOURCE_DIR) + "/scripts/devpki", strOtherPki}), 0);
    const std::string strCa = dir.Path() + "/ca.pem";
    CopyOver(server.CaFile(), strCa);

    // Several clients in a row: the later ones resume the first one's session.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(GetPolicy(server, strCa), 200) << i;
    const std::shared_ptr<CTlsTrust> pBefore = CTlsTrust::For(strCa);

    // The same name now holds a CA that did not sign the server: refused,
    // although sessions made under the old contents exist.
    CopyOver(strOtherPki + "/ca.pem", strCa);
    EXPECT_NE(CTlsTrust::For(strCa), pBefore);
    EXPECT_EQ(GetPolicy(server, strCa), -1);
    EXPECT_EQ(GetPolicy(server, strOtherPki + "/ca.pem"), -1);
    // And the system store, which does not hold the development CA, resumes nothing either.
    EXPECT_EQ(GetPolicy(server, ""), -1);

    CopyOver(server.CaFile(), strCa);
    EXPECT_EQ(GetPolicy(server, strCa), 200);
}

TEST(CTlsTrust, ClientsOnSeveralThreadsShareOneTrust) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    std::atomic<int> nAnswered{0};
    std::vector<std::thread> threads;
    constexpr int kThreads = 3;
    constexpr int kPerThread = 12;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                nAnswered += GetPolicy(server, server.CaFile()) == 200 ? 1 : 0;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nAnswered.load(), kThreads * kPerThread);
    EXPECT_EQ(server.Stats()["policy"].asInt(), kThreads * kPerThread);
}
