#include "module/DownloadToFile.h"

#include "tests/fixtures/process/CSlowServer.h"
#include "tests/fixtures/process/TestProcess.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

// An HTTP server inside the test: the content with and without a length, a
// 404, an empty file, and the headers of the last request.
class FileServer {
public:
    explicit FileServer(std::string strContent) : m_strContent(std::move(strContent)) {
        m_server.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            Remember(req);
            res.set_content(m_strContent, "application/octet-stream");
        });
        m_server.Get("/chunked", [this](const httplib::Request& req, httplib::Response& res) {
            Remember(req);
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t nOffset, httplib::DataSink& sink) {
                    if (nOffset < m_strContent.size()) {
                        sink.write(m_strContent.data() + nOffset,
                                   std::min<size_t>(1000, m_strContent.size() - nOffset));
                    } else {
                        sink.done();
                    }
                    return true;
                });
        });
        m_server.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "text/plain");
        });
        m_server.Get("/moved",
                     [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        WaitForPort(m_nPort);
    }
    ~FileServer() {
        m_server.stop();
        m_thread.join();
    }
    std::string Url(const std::string& strPath) const {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + strPath;
    }
    httplib::Headers LastHeaders() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastHeaders;
    }

private:
    void Remember(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastHeaders = req.headers;
    }
    std::string m_strContent;
    httplib::Server m_server;
    int m_nPort = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    httplib::Headers m_lastHeaders;
};

std::string Content(size_t nSize) {
    std::string str(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i)
        str[i] = static_cast<char>('a' + i % 23);
    return str;
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

bool Exists(const std::string& strPath) {
    return access(strPath.c_str(), F_OK) == 0;
}

struct PROGRESS {
    std::vector<std::pair<int32_t, uint32_t>> calls;
    bool bFileOpen = true;
    size_t nStopAfter = SIZE_MAX;
    DownloadProgressCallback Callback(const std::string& strTarget) {
        return [this, strTarget](uintptr_t context, const char* pszFile, int hFile, int32_t nLength,
                                 uint32_t dwWritten) {
            EXPECT_EQ(context, 77u);
            EXPECT_EQ(strTarget, pszFile);
            // The open file is the target, positioned after what was written.
            bFileOpen = bFileOpen && lseek(hFile, 0, SEEK_CUR) == static_cast<off_t>(dwWritten);
            calls.emplace_back(nLength, dwWritten);
            return calls.size() < nStopAfter;
        };
    }
};

struct ERRORS {
    std::vector<std::string> texts;
    std::vector<uint32_t> codes;
    ErrorCallback Callback() {
        return [this](uint32_t dwError, const char* pszText) {
            texts.emplace_back(pszText);
            codes.push_back(dwError);
        };
    }
};

} // namespace

TEST(DownloadToFile, WithAndWithoutContentLength) {
    const std::string strContent = Content(10000);
    FileServer server(strContent);
    TempDir dir;
    for (const char* pszPath : {"/file", "/chunked", "/moved"}) {
        SCOPED_TRACE(pszPath);
        const std::string strTarget = dir.Path() + "/plinta";
        PROGRESS progress;
        ERRORS errors;
        uint32_t dwWritten = 0;
        EXPECT_TRUE(DownloadToFile(server.Url(pszPath).c_str(), strTarget.c_str(), &dwWritten, 77,
                                   progress.Callback(strTarget), errors.Callback()));
        EXPECT_EQ(dwWritten, strContent.size());
        EXPECT_EQ(ReadFile(strTarget), strContent);
        EXPECT_TRUE(errors.texts.empty());
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_TRUE(progress.bFileOpen);
        uint32_t dwBefore = 0;
        for (const auto& [nLength, dwSoFar] : progress.calls) {
            EXPECT_EQ(nLength, std::string(pszPath) == "/chunked" ? 0 : 10000);
            EXPECT_GT(dwSoFar, dwBefore);
            EXPECT_LE(dwSoFar - dwBefore, kDownloadBlockSize);
            dwBefore = dwSoFar;
        }
        EXPECT_EQ(progress.calls.back().second, strContent.size());
    }
    const httplib::Headers headers = server.LastHeaders();
    auto header = [&headers](const char* pszName) {
        const auto it = headers.find(pszName);
        return it == headers.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ(header("User-Agent"), "Q/AGENT");
    EXPECT_EQ(header("Pragma"), "no-cache");
    EXPECT_EQ(header("Cache-Control"), "no-cache");
}

// What is under the target's name goes, and is never written through: the
// update downloads as root next to the program.
TEST(DownloadToFile, TheTargetIsMadeNewNeverThroughALink) {
    const std::string strContent = Content(10000);
    FileServer server(strContent);
    TempDir dir;
    TempDir elsewhere;
    const std::string strVictim = elsewhere.Path() + "/file";
    std::ofstream(strVictim) << "victim";
    const std::string strTarget = dir.Path() + "/.plinta.download";
    for (const bool bLink : {true, false}) {
        SCOPED_TRACE(bLink ? "a link" : "an older file");
        if (bLink) {
            ASSERT_EQ(symlink(strVictim.c_str(), strTarget.c_str()), 0);
        } else {
            std::ofstream(strTarget) << std::string(20000, 'o');
        }
        uint32_t dwWritten = 0;
        EXPECT_TRUE(
            DownloadToFile(server.Url("/file").c_str(), strTarget.c_str(), &dwWritten, 0, nullptr, nullptr));
        EXPECT_EQ(dwWritten, strContent.size());
        EXPECT_EQ(ReadFile(strTarget), strContent);
        struct stat st {};
        ASSERT_EQ(lstat(strTarget.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadFile(strVictim), "victim");
        ASSERT_EQ(unlink(strTarget.c_str()), 0);
    }
}

TEST(DownloadToFile, ProgressCallbackStopsTheTransfer) {
    FileServer server(Content(200000));
    TempDir dir;
    const std::string strTarget = dir.Path() + "/plinta";
    PROGRESS progress;
    progress.nStopAfter = 1;
    uint32_t dwWritten = 0;
    EXPECT_TRUE(DownloadToFile(server.Url("/file").c_str(), strTarget.c_str(), &dwWritten, 77,
                               progress.Callback(strTarget), nullptr));
    EXPECT_EQ(progress.calls.size(), 1u);
    EXPECT_GT(dwWritten, 0u);
    EXPECT_LE(dwWritten, kDownloadBlockSize);
    struct stat st {};
    ASSERT_EQ(stat(strTarget.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint32_t>(st.st_size), dwWritten);
}

TEST(DownloadToFile, EmptyBodyGivesAnEmptyFile) {
    FileServer server("");
    TempDir dir;
    const std::string strTarget = dir.Path() + "/plinta";
    uint32_t dwWritten = 99;
    EXPECT_TRUE(
        DownloadToFile(server.Url("/empty").c_str(), strTarget.c_str(), &dwWritten, 0, nullptr, nullptr));
    EXPECT_EQ(dwWritten, 0u);
    EXPECT_TRUE(Exists(strTarget));
    EXPECT_EQ(ReadFile(strTarget), "");
}

TEST(DownloadToFile, NotFoundLeavesNoFileAndSaysSo) {
    FileServer server("x");
    TempDir dir;
    const std::string strTarget = dir.Path() + "/plinta";
    const std::string strUrl = server.Url("/missing");
    testing::internal::CaptureStdout();
    ERRORS errors;
    uint32_t dwWritten = 99;
    EXPECT_FALSE(
        DownloadToFile(strUrl.c_str(), strTarget.c_str(), &dwWritten, 0, nullptr, errors.Callback()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: url:[" + strUrl + "] is not found.\n");
    EXPECT_FALSE(Exists(strTarget));
    EXPECT_EQ(dwWritten, 99u);
    EXPECT_TRUE(errors.texts.empty());
}

TEST(DownloadToFile, FailedStepsReachTheErrorCallback) {
    FileServer server("content");
    TempDir dir;
    const std::string strRefused = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/file";
    const struct {
        std::string strUrl;
        std::string strTarget;
        std::vector<std::string> texts;
    } cases[] = {
        {strRefused, dir.Path() + "/a", {"HttpSendRequest() failed.", "HttpQueryInfo() failed."}},
        {"http:///nohost", dir.Path() + "/b", {"InternetConnect() failed."}},
        {"http://127.0.0.1:70000/x", dir.Path() + "/c", {"InternetConnect() failed."}},
        {"ftp://127.0.0.1/x", dir.Path() + "/d", {"HttpOpenRequest() failed."}},
        {server.Url("/file"), dir.Path() + "/no/such/folder/e", {"CreateFile() failed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strUrl);
        ERRORS errors;
        EXPECT_FALSE(
            DownloadToFile(c.strUrl.c_str(), c.strTarget.c_str(), nullptr, 0, nullptr, errors.Callback()));
        EXPECT_EQ(errors.texts, c.texts);
        EXPECT_FALSE(Exists(c.strTarget));
    }
    ERRORS errors;
    DownloadToFile(strRefused.c_str(), (dir.Path() + "/f").c_str(), nullptr, 0, nullptr, errors.Callback());
    ASSERT_FALSE(errors.codes.empty());
    EXPECT_EQ(errors.codes[0], static_cast<uint32_t>(ECONNREFUSED));
}

// Every bound of the download, against a server that never stops sending,
// one that trickles and one that announces more than the cap: the transfer
// ends at the bound and says which one.
TEST(DownloadToFile, BoundsEndTheTransferAndSayWhich) {
    CSlowServer server;
    server.Route("/endless", CSlowServer::Endless());
    server.Route("/trickle", CSlowServer::Trickle(100000));
    std::atomic<bool> bAbort{false};
    const struct CASE {
        const char* pszName;
        const char* pszPath;
        DOWNLOAD_LIMITS limits;
        DOWNLOAD_END end;
        bool bFile;
    } cases[] = {
        {"an endless body is cut at the cap", "/endless", {.cbMax = 1u << 20}, DOWNLOAD_END::kTooLarge, true},
        {"an announced length over the cap", "/trickle", {.cbMax = 50000}, DOWNLOAD_END::kTooLarge, false},
        {"below the low-speed limit",
         "/trickle",
         {.lowSpeedTime = std::chrono::seconds(2)},
         DOWNLOAD_END::kTooSlow,
         true},
        {"the deadline",
         "/trickle",
         {.total = std::chrono::milliseconds(1500), .cbLowSpeed = 0},
         DOWNLOAD_END::kDeadline,
         true},
        {"the abort flag", "/trickle", {.cbLowSpeed = 0, .pAbort = &bAbort}, DOWNLOAD_END::kAborted, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        const std::string strTarget = dir.Path() + "/target";
        bAbort = false;
        std::thread aborter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            bAbort = true;
        });
        uint32_t cbWritten = 0;
        DOWNLOAD_OUTCOME outcome;
        const auto start = std::chrono::steady_clock::now();
        const bool bDownloaded = DownloadToFile((server.Url() + c.pszPath).c_str(), strTarget.c_str(),
                                                &cbWritten, 0, nullptr, nullptr, nullptr, c.limits, &outcome);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        aborter.join();
        EXPECT_EQ(outcome.end, c.end);
        EXPECT_EQ(bDownloaded, c.bFile);
        EXPECT_EQ(Exists(strTarget), c.bFile);
        EXPECT_LT(elapsed, std::chrono::seconds(6));
        if (c.end == DOWNLOAD_END::kTooLarge) {
            EXPECT_EQ(outcome.cbCap, c.limits.cbMax);
            EXPECT_LE(cbWritten, c.limits.cbMax);
        }
    }
}
