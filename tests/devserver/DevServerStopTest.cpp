// A stand-in stopped the moment it started (a signal at once) must end: the
// listener threads may not be running yet when the stop comes.
#include "devserver/CDevServer.h"
#include "tests/fixtures/pki/TestPki.h"
#include "tests/fixtures/process/CSlowClient.h"
#include "tests/fixtures/process/TestProcess.h"

#include <csignal>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST(DevServerStop, StopRightAfterStartEnds) {
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    for (int i = 0; i < 30; ++i) {
        DEVSERVER_CONFIG config;
        config.nTlsPort = 0;
        config.nHttpPort = 0;
        config.strCert = pki.strServerCert;
        config.strKey = pki.strServerKey;
        config.bQuiet = true;
        auto done = std::async(std::launch::async, [config] {
            CDevServer server(config);
            std::string strError;
            if (!server.Start(strError))
                return false;
            server.Stop();
            return true;
        });
        // A hang shows as a failed wait (and then as the test's time-out:
        // the future waits for its thread).
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << i;
        EXPECT_TRUE(done.get()) << "round " << i;
    }
}

// Clients in the middle of a request (a slow head, a slow TLS handshake)
// and one that never sent a byte: the stop closes them and waits for none.
TEST(DevServerStop, TheStopWaitsForNoClient) {
    // A client gone while TLS writes to it must not end the process.
    signal(SIGPIPE, SIG_IGN);
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    DEVSERVER_CONFIG config;
    config.nTlsPort = 0;
    config.nHttpPort = 0;
    config.strCert = pki.strServerCert;
    config.strKey = pki.strServerKey;
    config.bQuiet = true;
    CDevServer server(config);
    std::string strError;
    testing::internal::CaptureStdout();
    const bool bStarted = server.Start(strError);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bStarted) << strError;
    // Far longer than the request deadline.
    CSlowClient slowHead(server.HttpPort(), "GET /api/v1/plinta HTTP/1.1\r\nHost: localhost\r\n",
                         "X-Slow: 1\r\n", std::chrono::milliseconds(200), 150);
    CSlowClient slowHandshake(server.TlsPort(), std::string("\x16\x03\x01\x40\x00", 5), std::string(1, '\0'),
                              std::chrono::milliseconds(200), 150);
    const int nIdle = ConnectToLoopback(server.TlsPort());
    ASSERT_GE(nIdle, 0);
    // Well into their requests.
    ASSERT_TRUE(WaitUntil([&] { return slowHead.Steps() >= 3 && slowHandshake.Steps() >= 3; }));
    server.Stop();
    EXPECT_FALSE(slowHead.RanOut());
    EXPECT_FALSE(slowHandshake.RanOut());
    EXPECT_TRUE(WaitUntil([&] { return slowHead.Cut() && slowHandshake.Cut(); }));
    char c;
    EXPECT_LE(recv(nIdle, &c, 1, 0), 0);
    close(nIdle);
}
