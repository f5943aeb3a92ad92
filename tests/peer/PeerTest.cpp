#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/broker/TestSubscriber.h"
#include "tests/fixtures/pki/TestPki.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct PEER_RUN {
    int nExit = -1;
    std::string strLog;
    Json::Value result;
    bool bResult = false;
};

// node bench/peer/peer.js with the given options; its JSON line, if it printed one.
PEER_RUN RunPeer(const std::vector<std::string>& options) {
    TempDir dir;
    const std::string strLog = dir.Path() + "/peer.log";
    std::vector<std::string> argv{"node", std::string(PLINTA_SOURCE_DIR) + "/bench/peer/peer.js"};
    argv.insert(argv.end(), options.begin(), options.end());
    PEER_RUN run;
    run.nExit = RunProgram(argv, strLog);
    run.strLog = ReadFileText(strLog);
    std::istringstream lines(run.strLog);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        if (!strLine.empty() && strLine.front() == '{') {
            Json::CharReaderBuilder builder;
            std::string strErrors;
            std::istringstream in(strLine);
            run.bResult = Json::parseFromStream(builder, in, &run.result, &strErrors);
        }
    }
    return run;
}

std::string WritePayload(const TempDir& dir) {
    const std::string strPath = dir.Path() + "/payload.json";
    std::ofstream(strPath, std::ios::binary)
        << R"({"command":"SYSTEM","id":"peer-test","padding":")" << std::string(700, 'p') << "\"}";
    return strPath;
}

} // namespace

// Five clients for a second against a real broker: every client connects, the
// broker acknowledges publishes of exactly the payload file on the topic, and
// the clients disconnect at the end rather than vanish.
TEST(PeerGenerator, LoadsTheBrokerPlainAndTls) {
    TestBroker broker;
    // The generator publishes faster than the test's subscriber takes
    // messages in; with the broker's default queue of 1,000 per client it
    // would drop the rest for the subscriber, and what arrives would say
    // nothing about what was acknowledged. The scripts' brokers, where the
    // generator runs, hold as many (BROKER_SETTINGS).
    broker.AddSettings("max_queued_messages 1000000\n");
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(broker.HasTls());
    TempDir dir;
    const std::string strPayloadFile = WritePayload(dir);
    const std::string strPayload = ReadFileText(strPayloadFile);
    struct CASE {
        const char* pszTransport;
        std::vector<std::string> broker;
    } cases[] = {
        {"tcp", {"--broker", "mqtt://127.0.0.1:" + std::to_string(broker.PlainPort())}},
        {"tls",
         {"--broker", "mqtts://localhost:" + std::to_string(broker.TlsPort()), "--ca", broker.CaFile()}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszTransport);
        TestSubscriber subscriber;
        ASSERT_TRUE(subscriber.Start(broker.ObserverUrl(), "public/node/system"));
        std::vector<std::string> options = c.broker;
        options.insert(options.end(), {"--clients", "5", "--inflight", "4", "--warmup", "0.5", "--seconds",
                                       "1", "--payload", strPayloadFile});
        const PEER_RUN run = RunPeer(options);
        ASSERT_EQ(run.nExit, 0) << run.strLog;
        ASSERT_TRUE(run.bResult) << run.strLog;
        const Json::Value& r = run.result;
        EXPECT_GT(r["acked"].asUInt64(), 0u) << run.strLog;
        EXPECT_GT(r["rate"].asDouble(), 0.0);
        EXPECT_EQ(r["clients"].asInt(), 5);
        EXPECT_EQ(r["connected"].asInt(), 5);
        EXPECT_EQ(r["inflight"].asInt(), 4);
        EXPECT_EQ(r["transport"].asString(), c.pszTransport);
        EXPECT_EQ(r["failures"].asInt(), 0);
        EXPECT_EQ(r["payload_bytes"].asUInt64(), strPayload.size());
        // Every acknowledged publish reaches the subscriber (which also gets
        // those of the warm-up): a generator that counts acknowledgements it
        // never got reports more than arrive.
        ASSERT_TRUE(subscriber.WaitForTopic("public/node/system", r["acked"].asUInt64()))
            << subscriber.OnTopic("public/node/system").size() << " arrived of " << r["acked"].asUInt64()
            << " acknowledged";
        EXPECT_EQ(subscriber.OnTopic("public/node/system").front().strPayload, strPayload);
    }
    // Ten clients of the generator, each ended by its DISCONNECT, none by a
    // dropped connection.
    std::istringstream log(broker.LogText());
    int nDisconnects = 0;
    int nDropped = 0;
    for (std::string strLine; std::getline(log, strLine);) {
        if (strLine.find("Received DISCONNECT from peer-") != std::string::npos)
            ++nDisconnects;
        if (strLine.find("Client peer-") != std::string::npos &&
            strLine.find("closed its connection") != std::string::npos)
            ++nDropped;
    }
    EXPECT_EQ(broker.LogText().find("Outgoing messages are being dropped"), std::string::npos);
    EXPECT_EQ(nDisconnects, 10) << broker.LogText();
    EXPECT_EQ(nDropped, 0) << broker.LogText();
}

// What it cannot do ends with a non-zero exit, a sentence saying why and no
// result line: a broker that is not there, one it cannot verify, options that
// do not make sense.
TEST(PeerGenerator, FailsClearly) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(broker.HasTls());
    const std::string strTls = "mqtts://localhost:" + std::to_string(broker.TlsPort());
    struct CASE {
        const char* pszName;
        std::vector<std::string> options;
        int nExit;
        const char* pszSays;
    } cases[] = {
        {"nothing listens",
         {"--broker", "mqtt://127.0.0.1:" + std::to_string(FreeLoopbackPort())},
         1,
         "connected 0 of 3 clients"},
        {"not our CA", {"--broker", strTls, "--ca", TestPki().strServerCert}, 1, "connected 0 of 3 clients"},
        {"TLS without a CA", {"--broker", strTls}, 2, "mqtts:// needs --ca"},
        {"no payload file", {"--payload", "/nonexistent/payload.json"}, 2, "/nonexistent/payload.json"},
        {"not a broker URL", {"--broker", "http://127.0.0.1:80"}, 2, "is not mqtt://host:port"},
        {"no clients", {"--clients", "0"}, 2, "--clients 0"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> options{"--clients", "3", "--warmup",          "0",
                                         "--seconds", "1", "--connect-seconds", "10"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const PEER_RUN run = RunPeer(options);
        EXPECT_EQ(run.nExit, c.nExit) << run.strLog;
        EXPECT_NE(run.strLog.find(c.pszSays), std::string::npos) << run.strLog;
        EXPECT_FALSE(run.bResult) << run.strLog;
    }
}
