#include "bench/flood/CFlood.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/broker/TestSubscriber.h"
#include "tests/fixtures/pki/TestPki.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

FLOOD_SETTINGS Settings(const TestBroker& broker, bool bTls) {
    FLOOD_SETTINGS settings;
    settings.strHost = bTls ? "localhost" : "127.0.0.1";
    settings.strPort = std::to_string(bTls ? broker.TlsPort() : broker.PlainPort());
    settings.bTls = bTls;
    settings.strCaFile = broker.CaFile();
    settings.strPayload = "{\"command\":\"SYSTEM\",\"n\":" + std::string(1000, '7') + "}";
    settings.nConnections = 3;
    settings.nDepth = 20;
    settings.nBatch = 4;
    settings.nLoops = 2;
    settings.strClientPrefix = "flood-test";
    return settings;
}

// Runs the flood until every connection is up and nAcked acknowledgements
// came back, or the time is up. Under a sanitizer one slow TLS handshake can
// finish after the others already carried nAcked messages.
FLOOD_TOTALS FloodUntil(CFlood& flood, uint64_t nConnections, uint64_t nAcked, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    FLOOD_TOTALS totals = flood.Totals();
    while ((totals.nAcked < nAcked || totals.nConnected + totals.nFailures < nConnections) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        totals = flood.Totals();
    }
    flood.Stop();
    return flood.Totals();
}

} // namespace

// Against a real mosquitto: the broker takes the flood's packets (a subscriber
// receives the exact payload on the topic) and every acknowledgement counted
// is one for a message in flight.
TEST(FloodBroker, AcknowledgementsAreCountedPlainAndTls) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(broker.HasTls());
    for (bool bTls : {false, true}) {
        SCOPED_TRACE(bTls ? "tls" : "plain");
        TestSubscriber subscriber;
        ASSERT_TRUE(subscriber.Start(broker.ObserverUrl(), "public/node/system"));
        const FLOOD_SETTINGS settings = Settings(broker, bTls);
        CFlood flood;
        std::string strError;
        ASSERT_TRUE(flood.Start(settings, strError)) << strError;
        const FLOOD_TOTALS totals = FloodUntil(flood, 3, 600, std::chrono::seconds(30));
        EXPECT_GE(totals.nAcked, 600u);
        EXPECT_LE(totals.nAcked, totals.nSent);
        // A connection keeps at most its window unacknowledged.
        EXPECT_LE(totals.nSent - totals.nAcked,
                  static_cast<uint64_t>(settings.nConnections * settings.nDepth));
        EXPECT_EQ(totals.nConnected, 3u);
        EXPECT_EQ(totals.nFailures, 0u);
        EXPECT_EQ(totals.nUnexpected, 0u);
        EXPECT_TRUE(flood.Errors().empty());
        ASSERT_TRUE(subscriber.WaitForTopic("public/node/system", 50));
        EXPECT_EQ(subscriber.OnTopic("public/node/system").front().strPayload, settings.strPayload);
        EXPECT_NE(broker.LogText().find("flood-test-2"), std::string::npos);
    }
}

// A broker the flood cannot verify gets no messages: wrong trust anchor, or a
// certificate without the expected name.
TEST(FloodBroker, TlsRefusesABrokerItCannotVerify) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(broker.HasTls());
    struct CASE {
        const char* pszName;
        std::string strCaFile;
        std::string strVerifyName;
        const char* pszReason;
    } cases[] = {
        {"not our CA", TestPki().strServerCert, "", "certificate"},
        {"wrong name", broker.CaFile(), "broker.invalid", "hostname mismatch"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        FLOOD_SETTINGS settings = Settings(broker, true);
        settings.strCaFile = c.strCaFile;
        settings.strVerifyName = c.strVerifyName;
        CFlood flood;
        std::string strError;
        ASSERT_TRUE(flood.Start(settings, strError)) << strError;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (flood.Totals().nFailures < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flood.Stop();
        const FLOOD_TOTALS totals = flood.Totals();
        EXPECT_EQ(totals.nFailures, 3u);
        EXPECT_EQ(totals.nConnected, 0u);
        EXPECT_EQ(totals.nAcked, 0u);
        const std::vector<std::string> errors = flood.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.pszReason), std::string::npos) << errors[0];
    }
}

TEST(FloodBroker, MissingCaFileIsAnError) {
    FLOOD_SETTINGS settings;
    settings.bTls = true;
    settings.strCaFile = "/nonexistent/ca.pem";
    settings.strPayload = "x";
    CFlood flood;
    std::string strError;
    EXPECT_FALSE(flood.Start(settings, strError));
    EXPECT_NE(strError.find("/nonexistent/ca.pem"), std::string::npos) << strError;
}
