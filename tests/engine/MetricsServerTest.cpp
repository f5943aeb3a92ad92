// The metrics endpoint against clients that misbehave: slow, idle, with an
// endless head, or another tester on the same port. Each of them once held
// the endpoint (and the tester's exit) for as long as it liked, or cost the
// tester descriptors and memory that its agents need.
#include "engine/CMetricsServer.h"
#include "platform/ProcessFigures.h"
#include "tests/fixtures/process/CSlowClient.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using namespace std::chrono_literals;

template <typename Fn> std::string Printed(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

std::unique_ptr<CMetricsServer> MakeServer(const std::string& strAddress, const std::string& strText,
                                           std::string* pOut = nullptr) {
    std::unique_ptr<CMetricsServer> server;
    const std::string strOut = Printed(
        [&] { server = std::make_unique<CMetricsServer>(strAddress, [strText] { return strText; }); });
    if (pOut)
        *pOut = strOut;
    return server;
}

// The body of GET /metrics, empty when no answer came.
std::string Scrape(int nPort) {
    httplib::Client client("127.0.0.1", nPort);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    const auto result = client.Get("/metrics");
    return result && result->status == 200 ? result->body : std::string();
}

// Sends a raw request and reads the answer to its end.
std::string Exchange(int nPort, const std::string& strRequest) {
    const int fd = ConnectToLoopback(nPort);
    if (fd < 0)
        return {};
    send(fd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL);
    std::string strAnswer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        strAnswer.append(buffer, static_cast<size_t>(n));
    close(fd);
    return strAnswer;
}

std::string StatusLine(const std::string& strAnswer) {
    return strAnswer.substr(0, strAnswer.find("\r\n"));
}

// Far longer than the endpoint's deadline; without one, a client this slow
// holds its connection for all of it.
constexpr int kSlowSteps = 150;
constexpr auto kSlowStep = 200ms;
const char* const kSlowHead = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const char* const kSlowLine = "X-Slow: 1\r\n";
} // namespace

TEST(MetricsEndpoint, SlowClientsAreCutAtTheDeadlineAndScrapesGoOn) {
    auto server = MakeServer("127.0.0.1:0", "plinta_agents 1\n");
    ASSERT_TRUE(server->Listening());
    CSlowClient first(server->Port(), kSlowHead, kSlowLine, kSlowStep, kSlowSteps);
    CSlowClient second(server->Port(), kSlowHead, kSlowLine, kSlowStep, kSlowSteps);
    ASSERT_TRUE(WaitUntil([&] { return first.Started() && second.Started(); }));
    EXPECT_EQ(Scrape(server->Port()), "plinta_agents 1\n");
    EXPECT_TRUE(WaitUntil([&] { return first.Cut() && second.Cut(); }));
    EXPECT_FALSE(first.RanOut());
    EXPECT_FALSE(second.RanOut());
}

TEST(MetricsEndpoint, TheStopWaitsForNoClient) {
    auto server = MakeServer("127.0.0.1:0", "plinta_agents 1\n");
    ASSERT_TRUE(server->Listening());
    CSlowClient slow(server->Port(), kSlowHead, kSlowLine, kSlowStep, kSlowSteps);
    // Connected and not a byte sent: it waits for its first read.
    const int nIdle = ConnectToLoopback(server->Port());
    ASSERT_GE(nIdle, 0);
    // Well into its request, and still within the deadline.
    ASSERT_TRUE(WaitUntil([&] { return slow.Steps() >= 3; }));
    server.reset();
    EXPECT_FALSE(slow.RanOut());
    EXPECT_TRUE(WaitUntil([&] { return slow.Cut(); }));
    char c;
    EXPECT_LE(recv(nIdle, &c, 1, 0), 0);
    close(nIdle);
}

TEST(MetricsEndpoint, IdleConnectionsHoldNeitherScrapesNorDescriptors) {
    auto server = MakeServer("127.0.0.1:0", "plinta_agents 1\n");
    ASSERT_TRUE(server->Listening());
    const uint64_t nBefore = ProcessOpenFiles();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = ConnectToLoopback(server->Port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Accepted in order: by its answer, the endpoint has taken all forty.
    EXPECT_EQ(Scrape(server->Port()), "plinta_agents 1\n");
    // This process holds the clients' ends; the endpoint at most its cap.
    EXPECT_LE(ProcessOpenFiles() - nBefore, 40 + CMetricsServer::kMaxConnections);
    for (int fd : idle)
        close(fd);
}

TEST(MetricsEndpoint, AnEndlessHeadIsRefusedAndCostsNoMemory) {
    auto server = MakeServer("127.0.0.1:0", "plinta_agents 1\n");
    ASSERT_TRUE(server->Listening());
    const uint64_t nResidentBefore = ProcessResidentBytes();
    const int fd = ConnectToLoopback(server->Port());
    ASSERT_GE(fd, 0);
    // 500,000 header lines, sent while the answer is read.
    std::thread sender([fd] {
        std::string strHead = "GET /metrics HTTP/1.1\r\n";
        std::string strLines;
        for (int i = 0; i < 10'000; ++i)
            strLines += "X-Header: value\r\n";
        if (send(fd, strHead.data(), strHead.size(), MSG_NOSIGNAL) < 0)
            return;
        for (int i = 0; i < 50; ++i) {
            if (send(fd, strLines.data(), strLines.size(), MSG_NOSIGNAL) < 0)
                return;
        }
    });
    std::string strAnswer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        strAnswer.append(buffer, static_cast<size_t>(n));
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    EXPECT_EQ(StatusLine(strAnswer), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_LT(ProcessResidentBytes(), nResidentBefore + (16u << 20));
    // And the next scrape is answered as ever.
    EXPECT_EQ(Scrape(server->Port()), "plinta_agents 1\n");
}

TEST(MetricsEndpoint, ASecondServerOnATakenPortSaysSoAndServesNothing) {
    auto first = MakeServer("127.0.0.1:0", "plinta_agents 1\n");
    ASSERT_TRUE(first->Listening());
    const std::string strAddress = "127.0.0.1:" + std::to_string(first->Port());
    std::string strOut;
    auto second = MakeServer(strAddress, "plinta_agents 2\n", &strOut);
    EXPECT_FALSE(second->Listening());
    EXPECT_EQ(strOut, "metrics: cannot listen on " + strAddress + ": Address already in use\n");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Scrape(first->Port()), "plinta_agents 1\n") << "scrape " << i;
}

TEST(MetricsEndpoint, RequestsOtherThanGetMetricsAreAnsweredAndClosed) {
    auto server = MakeServer("127.0.0.1:0", "plinta_agents 1\n");
    ASSERT_TRUE(server->Listening());
    const struct {
        const char* pszRequest;
        const char* pszStatus;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"\x16\x03\x01\x02\x05\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        const std::string strAnswer = Exchange(server->Port(), c.pszRequest);
        EXPECT_EQ(StatusLine(strAnswer), c.pszStatus) << c.pszRequest;
        EXPECT_NE(strAnswer.find("\r\nConnection: close\r\n"), std::string::npos) << c.pszRequest;
        if (std::string(c.pszStatus) == "HTTP/1.1 200 OK") {
            EXPECT_EQ(strAnswer.substr(strAnswer.find("\r\n\r\n") + 4), "plinta_agents 1\n");
        }
    }
    // A request that stops halfway is closed at the deadline, unanswered.
    EXPECT_EQ(Exchange(server->Port(), "GET /metr"), "");
}
