// The stand-in against clients that misbehave: slow ones (head, TLS
// handshake, reading the answer), ones that send far too much, and a second
// stand-in on a port that is taken. Each of them once held one of its
// threads for as long as it liked, cost it memory, or went unnoticed.
#include "tests/fixtures/pki/TestPki.h"
#include "tests/fixtures/process/CSlowClient.h"
#include "tests/fixtures/server/TestServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <json/json.h>

namespace {
using namespace std::chrono_literals;

const std::string kDevServer = std::string(PLINTA_BINARY_DIR) + "/bin/plinta-devserver";

// Far longer than the stand-in's request deadline (10 s); without one, a
// client this slow holds its connection for all of it.
constexpr int kSlowSteps = 150;
constexpr auto kSlowStep = 200ms;

uint64_t ResidentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    uint64_t nPages = 0, nResident = 0;
    statm >> nPages >> nResident;
    return nResident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Sends strHead and then strBody in pieces from a thread of its own while
// the answer is read here to its end; the answer's status line.
std::string StatusWhileSending(int nPort, const std::string& strHead, const std::string& strPiece,
                               int nPieces, const std::string& strTail = "") {
    const int fd = ConnectToLoopback(nPort, 30);
    if (fd < 0)
        return {};
    std::thread sender([&] {
        if (send(fd, strHead.data(), strHead.size(), MSG_NOSIGNAL) < 0)
            return;
        for (int i = 0; i < nPieces; ++i) {
            if (send(fd, strPiece.data(), strPiece.size(), MSG_NOSIGNAL) < 0)
                return;
        }
        send(fd, strTail.data(), strTail.size(), MSG_NOSIGNAL);
    });
    std::string strAnswer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        strAnswer.append(buffer, static_cast<size_t>(n));
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    return strAnswer.substr(0, strAnswer.find("\r\n"));
}

Json::Value Policy(const TestServer& server) {
    httplib::Client client("127.0.0.1", server.HttpPort());
    client.set_read_timeout(10);
    const auto result = client.Get("/api/v1/plinta");
    Json::Value doc;
    if (result) {
        std::istringstream in(result->body);
        Json::CharReaderBuilder builder;
        std::string strError;
        Json::parseFromStream(builder, in, &doc, &strError);
    }
    return doc;
}
} // namespace

TEST(DevServerBounds, ASecondStandInOnATakenPortSaysSoAndEnds) {
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    ASSERT_TRUE(server.Start(options));
    const TEST_PKI& pki = TestPki();
    TempDir dir;
    const struct {
        const char* pszName;
        std::vector<std::string> ports;
        int nTaken;
    } cases[] = {
        {"TLS port", {"--tls-port", std::to_string(server.TlsPort())}, server.TlsPort()},
        {"plain port",
         {"--tls-port", "0", "--http-port", std::to_string(server.HttpPort())},
         server.HttpPort()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strLog = dir.Path() + "/second.log";
        std::vector<std::string> argv{kDevServer, "--cert",         pki.strServerCert,
                                      "--key",    pki.strServerKey, "--quiet"};
        argv.insert(argv.end(), c.ports.begin(), c.ports.end());
        TestProcess second;
        ASSERT_TRUE(second.Start(argv, strLog));
        EXPECT_TRUE(WaitUntil([&] { return !second.Running(); })) << ReadFileText(strLog);
        EXPECT_NE(ReadFileText(strLog).find("cannot listen on 127.0.0.1:" + std::to_string(c.nTaken) +
                                            ": Address already in use"),
                  std::string::npos)
            << ReadFileText(strLog);
    }
    // The first one still has every request.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(Policy(server).isObject()) << "request " << i;
    EXPECT_EQ(server.Stats()["policy"].asInt(), 6);
}

TEST(DevServerBounds, SlowClientsAreCutAtTheDeadline) {
    TempDir dir;
    const std::string strUpdate = dir.Path() + "/plinta-new";
    const size_t nUpdateBytes = 32u << 20;
    std::ofstream(strUpdate, std::ios::binary) << std::string(nUpdateBytes, 'u');
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    options.strPolicyJson = R"({"url": "{http}/update/plinta", "version": "0.2.0.5"})";
    options.strUpdateFile = strUpdate;
    ASSERT_TRUE(server.Start(options));

    CSlowClient slowHead(server.HttpPort(), "GET /api/v1/plinta HTTP/1.1\r\nHost: localhost\r\n",
                         "X-Slow: 1\r\n", kSlowStep, kSlowSteps);
    // A TLS record that announces 16 KiB, then a byte at a time of it.
    CSlowClient slowHandshake(server.TlsPort(), std::string("\x16\x03\x01\x40\x00", 5), std::string(1, '\0'),
                              kSlowStep, kSlowSteps);
    ASSERT_TRUE(WaitUntil([&] { return slowHead.Started() && slowHandshake.Started(); }));

    // A download read a little at a time (a small receive buffer, so that
    // the answer waits at the stand-in, not in this socket).
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int nBuffer = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof(nBuffer));
    const timeval receive{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof(receive));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.HttpPort()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string strGet = "GET /update/plinta HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(send(fd, strGet.data(), strGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(strGet.size()));
    size_t nRead = 0;
    bool bCut = false;
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < giveUp) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            bCut = true;
            break;
        }
        nRead += static_cast<size_t>(n);
        std::this_thread::sleep_for(100ms);
    }
    close(fd);
    EXPECT_TRUE(bCut);
    EXPECT_LT(nRead, nUpdateBytes);

    EXPECT_TRUE(WaitUntil([&] { return slowHead.Cut() && slowHandshake.Cut(); }));
    EXPECT_FALSE(slowHead.RanOut());
    EXPECT_FALSE(slowHandshake.RanOut());
    // Served all along, and after.
    EXPECT_EQ(Policy(server)["version"].asString(), "0.2.0.5");
}

TEST(DevServerBounds, OversizedRequestsAreRefusedAndCostNoMemory) {
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    options.strPolicyJson = R"({"url": "", "version": "1.0"})";
    ASSERT_TRUE(server.Start(options));
    const uint64_t nResidentBefore = ResidentBytes(server.Pid());
    ASSERT_GT(nResidentBefore, 0u);

    // 500,000 header lines.
    std::string strLines;
    for (int i = 0; i < 10'000; ++i)
        strLines += "X-Header: value\r\n";
    EXPECT_EQ(StatusWhileSending(server.HttpPort(), "GET /api/v1/plinta HTTP/1.1\r\nHost: localhost\r\n",
                                 strLines, 50, "\r\n"),
              "HTTP/1.1 400 Bad Request");

    // A policy of 4 MiB in chunks, which carry no length to check up front.
    const std::string strChunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    EXPECT_EQ(StatusWhileSending(server.HttpPort(),
                                 "POST /control/policy HTTP/1.1\r\nHost: localhost\r\n"
                                 "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"
                                 "d\r\n{\"version\": \"\r\n",
                                 strChunk, 64, "2\r\n\"}\r\n0\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");

    EXPECT_LT(ResidentBytes(server.Pid()), nResidentBefore + (16u << 20));
    // (Cut short: a policy taken would be 4 MiB of text.)
    EXPECT_EQ(Policy(server)["version"].asString().substr(0, 40), "1.0");
    const Json::Value stats = server.Stats();
    // Neither reached a route.
    EXPECT_EQ(stats["control"].asInt(), 0);
    EXPECT_EQ(stats["policy"].asInt(), 1);
}
