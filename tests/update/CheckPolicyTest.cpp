// The start-up update check end to end: a signed stand-in of the tester
// (plinta_update_host) in a temporary folder asks the real stand-in server
// over TLS, and the server offers the update. Trust for both the server's TLS
// certificate and the publisher's chain comes from one test bundle.
#include "shell/CheckPolicy.h"

#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/codesign/CodeSignPki.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kHost = std::string(PLINTA_BINARY_DIR) + "/tests/plinta_update_host";
const std::string kHostNext = std::string(PLINTA_BINARY_DIR) + "/tests/plinta_update_host-next";
constexpr char kOwnVersion[] = "0.2.0.4-rc";
constexpr char kNextVersion[] = "0.2.0.5-rc";

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written beside and renamed over, so the server never reads half a file.
void WriteAll(const std::string& strPath, const std::string& strData) {
    const std::string strTemp = strPath + ".tmp";
    {
        std::ofstream out(strTemp, std::ios::binary | std::ios::trunc);
        out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
    }
    fs::rename(strTemp, strPath);
}

bool Contains(const std::string& strText, const std::string& strPart) {
    return strText.find(strPart) != std::string::npos;
}

// A plain HTTP server that answers every GET with the headers and the first
// piece of a file, then holds the rest back until it ends: a download that
// is still running when the test looks.
class CStalledDownload {
public:
    explicit CStalledDownload(std::string strBody) : m_strBody(std::move(strBody)) {
        m_hListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t cbAddr = sizeof(addr);
        if (m_hListen < 0 || bind(m_hListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_hListen, 4) != 0 ||
            getsockname(m_hListen, reinterpret_cast<sockaddr*>(&addr), &cbAddr) != 0)
            return;
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CStalledDownload() {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_hListen >= 0)
            close(m_hListen);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/update/plinta"; }
    bool PieceSent() const { return m_bPieceSent; }

private:
    void Serve() {
        std::vector<int> clients;
        while (!m_bStop) {
            pollfd pfd{m_hListen, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            const int hClient = accept4(m_hListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (hClient < 0)
                continue;
            clients.push_back(hClient);
            char request[4096];
            (void)!read(hClient, request, sizeof(request));
            const std::string strHead =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_strBody.size()) +
                "\r\nContent-Type: application/octet-stream\r\n\r\n";
            const std::string strPiece = strHead + m_strBody.substr(0, 16384);
            if (send(hClient, strPiece.data(), strPiece.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(strPiece.size()))
                m_bPieceSent = true;
        }
        for (int hClient : clients)
            close(hClient);
    }

    std::string m_strBody;
    int m_hListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bPieceSent{false};
    std::thread m_thread;
};

// One stand-in server for the whole suite; each test sets the policy and the
// update file it serves.
class UpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(CodeSignPki().bOk);
        s_pDir = std::make_unique<TempDir>();
        s_strUpdate = s_pDir->Path() + "/update.bin";
        s_pServer = std::make_unique<TestServer>();
        TEST_SERVER_OPTIONS options;
        options.strUpdateFile = s_strUpdate;
        ASSERT_TRUE(s_pServer->Start(options));
        s_strServer = s_pServer->HttpsUrl();
        s_strTrust = s_pDir->Path() + "/trust.pem";
        WriteAll(s_strTrust, ReadAll(s_pServer->CaFile()) + ReadAll(CodeSignPki().strCa));
    }
    static void TearDownTestSuite() {
        s_pServer.reset();
        s_pDir.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(s_pServer) << "no stand-in server";
        m_strApp = m_dir.Path() + "/app";
        fs::create_directories(m_strApp);
        m_strProgram = m_strApp + "/plinta";
        fs::copy_file(kHost, m_strProgram);
        Json::Value settings;
        settings["url"] = s_strServer;
        settings["trust"] = s_strTrust;
        WriteAll(m_strApp + "/update-host.json", JsonUtil::Json2CompactString(settings));
    }

    // A URL path beginning with "/" is on the stand-in server, anything else is a whole URL.
    static void ServePolicy(const std::string& strVersion, const std::string& strUrlPath) {
        Json::Value policy;
        policy["version"] = strVersion;
        if (!strUrlPath.empty())
            policy["url"] = strUrlPath[0] == '/' ? s_strServer + strUrlPath : strUrlPath;
        policy["VAgent"]["run"] = false;
        ASSERT_TRUE(s_pServer->SetPolicyDocument(policy));
    }
    static void ServeUpdate(const std::string& strData) { WriteAll(s_strUpdate, strData); }

    // Starts the program in the app folder as a user would and returns its exit code.
    int RunApp(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv{m_strProgram};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProgram(argv, m_dir.Path() + "/console.log");
    }
    std::string Console() const { return ReadAll(m_dir.Path() + "/console.log"); }
    std::string Started() const { return ReadAll(m_strApp + "/started.log"); }
    // Nothing of the update is left behind in the program's folder.
    void ExpectOnlyTheProgram() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_strApp))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"plinta", "started.log", "update-host.json"}));
        EXPECT_EQ(fs::status(m_strProgram).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
    std::string SignedCopy(const std::string& strFrom, const std::string& strName, const std::string& strKey,
                           const std::string& strCert) {
        const std::string strPath = m_dir.Path() + "/" + strName;
        fs::copy_file(strFrom, strPath, fs::copy_options::overwrite_existing);
        if (!strKey.empty()) {
            EXPECT_TRUE(SignFile(strPath, strKey, strCert));
        }
        return strPath;
    }

    static std::unique_ptr<TempDir> s_pDir;
    static std::unique_ptr<TestServer> s_pServer;
    static std::string s_strServer, s_strTrust, s_strUpdate;
    TempDir m_dir;
    std::string m_strApp;
    std::string m_strProgram;
};
std::unique_ptr<TempDir> UpdateTest::s_pDir;
std::unique_ptr<TestServer> UpdateTest::s_pServer;
std::string UpdateTest::s_strServer, UpdateTest::s_strTrust, UpdateTest::s_strUpdate;

TEST_F(UpdateTest, SignedNewerVersionReplacesTheProgramAndStarts) {
    const auto& pki = CodeSignPki();
    ASSERT_TRUE(SignFile(m_strProgram, pki.strKeyA, pki.strCertA));
    const std::string strNext = SignedCopy(kHostNext, "next", pki.strKeyA, pki.strCertA);
    ServeUpdate(ReadAll(strNext));
    ServePolicy("0.2.0.5-RC", "/update/plinta");

    // The new program gets the command line of the old one, word for word.
    EXPECT_EQ(RunApp({"--duration", "10 m", "--threshold", "publish_p99 < 250ms"}), 1);
    // The new program runs the same check, finds itself current and goes on.
    ASSERT_TRUE(WaitUntil([&] { return Contains(Started(), kNextVersion); })) << Console();
    EXPECT_EQ(Started(), std::string(kNextVersion) +
                             " policy [--duration] [10 m] [--threshold] [publish_p99 < 250ms]\n");
    EXPECT_TRUE(ReadAll(m_strProgram) == ReadAll(strNext)); // binary: no dump on failure
    ExpectOnlyTheProgram();

    const std::string strConsole = Console();
    EXPECT_TRUE(Contains(strConsole, "      /api/v1/plinta        GET 200\n{\n")) << strConsole;
    EXPECT_TRUE(Contains(strConsole, " \"version\" : \"0.2.0.5-RC\"\n}\n")) << strConsole;
    EXPECT_TRUE(Contains(strConsole, "current version: 0.2.0.4-rc\nserver  version: 0.2.0.5-RC\n"))
        << strConsole;
    EXPECT_TRUE(Contains(strConsole, "current version: 0.2.0.5-rc\nserver  version: 0.2.0.5-RC\n"))
        << strConsole;
}

// Every refused download leaves the running program in place under its own
// name, and start-up goes on with it.
TEST_F(UpdateTest, RefusedUpdatesLeaveTheOriginalRunning) {
    const auto& pki = CodeSignPki();
    struct CASE {
        const char* pszName;
        bool bSignRunning;
        std::string strKey, strCert; // empty key: unsigned download
        enum { AS_IS, FLIP, CUT, NOT_SERVED, OWN_VERSION, SIGNER_NOT_FROM_CA } eDownload;
    } cases[] = {
        {"unsigned download", true, "", "", CASE::AS_IS},
        {"signed by another publisher", true, pki.strKeyB, pki.strCertB, CASE::AS_IS},
        {"flipped byte", true, pki.strKeyA, pki.strCertA, CASE::FLIP},
        {"cut short", true, pki.strKeyA, pki.strCertA, CASE::CUT},
        {"404", true, pki.strKeyA, pki.strCertA, CASE::NOT_SERVED},
        {"unsigned running program", false, pki.strKeyA, pki.strCertA, CASE::AS_IS},
        // Signed, but not the version the server announced: installing it
        // would make every start download and relaunch again.
        {"not the announced version", true, pki.strKeyA, pki.strCertA, CASE::OWN_VERSION},
        // The server's CA file holds the signer's CA too, but it vouches for
        // servers: the signer chain is checked against the system store.
        {"signer trusted only by the server's CA file", true, pki.strKeyA, pki.strCertA,
         CASE::SIGNER_NOT_FROM_CA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        fs::copy_file(kHost, m_strProgram, fs::copy_options::overwrite_existing);
        if (c.bSignRunning) {
            ASSERT_TRUE(SignFile(m_strProgram, pki.strKeyA, pki.strCertA));
        }
        const std::string strBefore = ReadAll(m_strProgram);
        fs::remove(m_strApp + "/started.log");
        fs::remove(m_dir.Path() + "/console.log");

        std::string strDownload = ReadAll(
            SignedCopy(c.eDownload == CASE::OWN_VERSION ? kHost : kHostNext, "next", c.strKey, c.strCert));
        if (c.eDownload == CASE::FLIP)
            strDownload[strDownload.size() / 3] ^= 0x20;
        if (c.eDownload == CASE::CUT)
            strDownload.resize(strDownload.size() - 100);
        if (c.eDownload == CASE::NOT_SERVED)
            fs::remove(s_strUpdate); // the stand-in answers 404 for an update it does not have
        else
            ServeUpdate(strDownload);
        ServePolicy(kNextVersion, "/update/plinta");
        Json::Value host;
        host["url"] = s_strServer;
        host["trust"] = s_strTrust;
        host["signer"] = c.eDownload == CASE::SIGNER_NOT_FROM_CA ? "" : s_strTrust;
        WriteAll(m_strApp + "/update-host.json", JsonUtil::Json2CompactString(host));

        EXPECT_EQ(RunApp(), 0);
        EXPECT_EQ(Started(), std::string(kOwnVersion) + " policy\n");
        EXPECT_TRUE(ReadAll(m_strProgram) == strBefore);
        ExpectOnlyTheProgram();
        EXPECT_TRUE(Contains(Console(), "CheckPolicy: update not installed: ")) << Console();
        if (c.eDownload == CASE::NOT_SERVED) {
            EXPECT_TRUE(
                Contains(Console(), "error: url:[" + s_strServer + "/update/plinta] is not found.\n"));
        }
        if (c.eDownload == CASE::OWN_VERSION) {
            EXPECT_TRUE(Contains(Console(), "the download is version \"0.2.0.4-rc\", not the announced "
                                            "\"0.2.0.5-rc\"\n"))
                << Console();
        }
    }
}

// No update due: the check prints the request line, the document and the two
// versions, and nothing else happens.
TEST_F(UpdateTest, SameVersionOrNoUrlOnlyPrintsTheVersions) {
    const auto& pki = CodeSignPki();
    ASSERT_TRUE(SignFile(m_strProgram, pki.strKeyA, pki.strCertA));
    const std::string strBefore = ReadAll(m_strProgram);
    ServeUpdate(ReadAll(SignedCopy(kHostNext, "next", pki.strKeyA, pki.strCertA)));
    struct CASE {
        const char* pszVersion;
        const char* pszUrlPath;
    } cases[] = {
        {"0.2.0.4-RC", "/update/plinta"},
        {kNextVersion, ""},
        // No version, nothing to check a download against.
        {"", "/update/plinta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszVersion);
        fs::remove(m_strApp + "/started.log");
        fs::remove(m_dir.Path() + "/console.log");
        ServePolicy(c.pszVersion, c.pszUrlPath);

        EXPECT_EQ(RunApp(), 0);
        EXPECT_EQ(Started(), std::string(kOwnVersion) + " policy\n");
        EXPECT_TRUE(ReadAll(m_strProgram) == strBefore);
        ExpectOnlyTheProgram();
        const std::string strConsole = Console();
        const std::string strTail =
            std::string("}\ncurrent version: ") + kOwnVersion + "\nserver  version: " + c.pszVersion + "\n";
        ASSERT_GE(strConsole.size(), strTail.size());
        EXPECT_EQ(strConsole.substr(strConsole.size() - strTail.size()), strTail) << strConsole;
        EXPECT_EQ(strConsole.rfind("      /api/v1/plinta        GET 200\n", 0), 0u) << strConsole;
    }
}

// A signal or a crash while the update downloads: the program is still at
// its path, unchanged and runnable, and the next start clears what the
// download left behind.
TEST_F(UpdateTest, EndedDuringTheDownloadTheProgramStaysInPlace) {
    const auto& pki = CodeSignPki();
    const std::string strNext = ReadAll(SignedCopy(kHostNext, "next", pki.strKeyA, pki.strCertA));
    for (int nSignal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(nSignal));
        fs::copy_file(kHost, m_strProgram, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(SignFile(m_strProgram, pki.strKeyA, pki.strCertA));
        const std::string strBefore = ReadAll(m_strProgram);
        fs::remove(m_strApp + "/started.log");

        CStalledDownload stalled(strNext);
        ServePolicy(kNextVersion, stalled.Url());
        TestProcess app;
        ASSERT_TRUE(app.Start({m_strProgram}, m_dir.Path() + "/console.log"));
        ASSERT_TRUE(WaitUntil([&] { return stalled.PieceSent(); })) << Console();
        // The piece is in the socket; give the downloader time to write it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(app.Running());
        kill(app.Pid(), nSignal);
        EXPECT_TRUE(WaitUntil([&] { return !app.Running(); }));

        ASSERT_TRUE(fs::exists(m_strProgram));
        EXPECT_TRUE(ReadAll(m_strProgram) == strBefore);
        EXPECT_EQ(fs::status(m_strProgram).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(Started(), "");

        ServePolicy(kOwnVersion, "/update/plinta");
        EXPECT_EQ(RunApp(), 0);
        EXPECT_EQ(Started(), std::string(kOwnVersion) + " policy\n");
        ExpectOnlyTheProgram();
    }
}

TEST_F(UpdateTest, UnreachableServerPrintsNothingAndStartUpGoesOn) {
    Json::Value settings;
    settings["url"] = "https://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    settings["trust"] = s_strTrust;
    WriteAll(m_strApp + "/update-host.json", JsonUtil::Json2CompactString(settings));
    EXPECT_EQ(RunApp(), 0);
    EXPECT_EQ(Started(), std::string(kOwnVersion) + " no-policy\n");
    EXPECT_EQ(Console(), "");
}

// The dialog's poll: the document and the counter change, nothing else, even
// when the server offers an update.
TEST_F(UpdateTest, PollingWithAWindowOnlyFetches) {
    const auto& pki = CodeSignPki();
    ServeUpdate(ReadAll(SignedCopy(kHostNext, "next", pki.strKeyA, pki.strCertA)));
    ServePolicy(kNextVersion, "/update/plinta");
    const std::string strSelf = fs::read_symlink("/proc/self/exe");
    const std::string strSelfBefore = ReadAll(strSelf);

    FakeDialog dialog;
    Json::Value policy;
    const int nCount = g_nRestApiCount;
    testing::internal::CaptureStdout();
    const bool bResult = CheckPolicy(&dialog, policy, POLICY_SERVER{s_strServer, s_strTrust, s_strTrust});
    const std::string strOut = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(bResult);
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(g_nRestApiCount, nCount + 1);
    EXPECT_EQ(policy["version"].asString(), kNextVersion);
    EXPECT_EQ(policy["url"].asString(), s_strServer + "/update/plinta");
    EXPECT_FALSE(fs::exists(strSelf + ".bak"));
    EXPECT_TRUE(ReadAll(strSelf) == strSelfBefore);

    // A failed poll keeps the last document and reports false.
    Json::Value kept = policy;
    EXPECT_FALSE(CheckPolicy(
        &dialog, policy,
        POLICY_SERVER{"https://127.0.0.1:" + std::to_string(FreeLoopbackPort()), s_strTrust, s_strTrust}));
    EXPECT_EQ(policy, kept);
}

TEST(GetProgramVersionTest, FirstTranslationWithFallbackCutTo19Characters) {
    const CODESIGN_PKI& pki = CodeSignPki();
    TempDir dir;
    const std::string strSigned = dir.Path() + "/signed";
    fs::copy_file(kHost, strSigned);
    ASSERT_TRUE(SignFile(strSigned, pki.strKeyA, pki.strCertA));
    struct CASE {
        std::string strPath;
        std::string strVersion;
    } cases[] = {
        {kHost, kOwnVersion},
        {kHostNext, kNextVersion},
        {strSigned, kOwnVersion},
        // This test program: language 0 in its translation table, a 1033/1252
        // table only, and a version of 25 characters.
        {"/proc/self/exe", "7.7.7.7-대체-fallback"},
        {"/bin/true", ""},
        {dir.Path() + "/missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strPath);
        EXPECT_EQ(GetProgramVersion(c.strPath), c.strVersion);
    }
}

} // namespace
