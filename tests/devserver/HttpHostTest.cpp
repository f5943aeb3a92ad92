// The stand-in's connection host on its own, with small limits: idle
// connections cost no worker and no more than the cap of descriptors, and
// a connection carries kept-alive and pipelined requests until its idle
// time is up.
#include "devserver/CHttpHost.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
struct HostFixture : ::testing::Test {
    CRoutedServer routes;
    std::atomic<int> nPings{0};
    std::unique_ptr<CHttpHost> host;

    void Start(const HTTP_LIMITS& limits) {
        routes.Get("/ping", [this](const httplib::Request&, httplib::Response& res) {
            ++nPings;
            res.set_content("pong", "text/plain");
        });
        host = std::make_unique<CHttpHost>(routes, nullptr, limits);
        std::string strError;
        ASSERT_TRUE(host->Listen("127.0.0.1", 0, strError)) << strError;
        ASSERT_TRUE(host->Start(strError)) << strError;
    }
};

std::string Ping(int nPort) {
    httplib::Client client("127.0.0.1", nPort);
    client.set_read_timeout(10);
    const auto result = client.Get("/ping");
    return result ? result->body : std::string();
}
} // namespace

TEST_F(HostFixture, IdleConnectionsMakeRoomAndHoldNoWorker) {
    HTTP_LIMITS limits;
    limits.nMaxConnections = 4;
    limits.nWorkers = 1;
    limits.idleTimeout = std::chrono::seconds(30);
    Start(limits);
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = ConnectToLoopback(host->Port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // One worker, forty connections that send nothing, and an idle time
    // far beyond the test: answered all the same.
    EXPECT_EQ(Ping(host->Port()), "pong");
    EXPECT_LE(host->OpenConnections(), limits.nMaxConnections);
    // The oldest made room: closed from the stand-in's side.
    char c;
    EXPECT_EQ(recv(idle.front(), &c, 1, 0), 0);
    for (int fd : idle)
        close(fd);
}

TEST_F(HostFixture, KeptAliveAndPipelinedRequestsShareAConnectionUntilItIdles) {
    HTTP_LIMITS limits;
    limits.idleTimeout = std::chrono::milliseconds(500);
    Start(limits);
    httplib::Client kept("127.0.0.1", host->Port());
    kept.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        const auto result = kept.Get("/ping");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, "pong");
    }
    EXPECT_EQ(host->OpenConnections(), 1u);

    const int fd = ConnectToLoopback(host->Port());
    ASSERT_GE(fd, 0);
    const std::string strTwo = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, strTwo.data(), strTwo.size(), MSG_NOSIGNAL), static_cast<ssize_t>(strTwo.size()));
    std::string strAnswers;
    char buffer[4096];
    // Both answers, then the end of the connection once it has idled.
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        strAnswers.append(buffer, static_cast<size_t>(n));
    close(fd);
    size_t nPongs = 0;
    for (size_t n = strAnswers.find("\r\n\r\npong"); n != std::string::npos;
         n = strAnswers.find("\r\n\r\npong", n + 1))
        ++nPongs;
    EXPECT_EQ(nPongs, 2u) << strAnswers;
    EXPECT_EQ(nPings, 5);
}
