// A stand-in stopped the moment it started (a signal at once) must end: the
// listener threads may not be running yet when the stop comes.
#include "devserver/CDevServer.h"
#include "tests/fixtures/pki/TestPki.h"

#include <future>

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
