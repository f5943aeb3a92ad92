// The stand-in's broker observer against a real mosquitto: what publishers
// send on "public/node/#" shows up exactly in GET /stats under "observer".
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/pki/TestPki.h"
#include "tests/fixtures/server/TestServer.h"
#include "tests/mqtt/TestSession.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string kDevServer = std::string(PLINTA_BINARY_DIR) + "/bin/plinta-devserver";
const std::string kPublisher = "/usr/bin/mosquitto_pub";
const std::string kSubscriber = "/usr/bin/mosquitto_sub";
const std::string kPromtool = "/usr/bin/promtool";

// Takes new stats at each call, so two calls can show different moments. Tests that compare
// several figures keep one result and read them all from it.
Json::Value Observer(TestServer& server) {
    return server.Stats()["observer"];
}

// Publishing has to wait for the subscription as well as the connection, because a broker does not
// pass on an ordinary message to a client that subscribes afterwards. After a restart, nConnects =
// 2 tells the new connection from the first one.
bool WaitConnected(TestServer& server, uint64_t nConnects = 1) {
    return WaitUntil([&] {
        const Json::Value observer = Observer(server);
        return observer["connected"].asBool() && observer["subscribed"].asBool() &&
               observer["connects"].asUInt64() >= nConnects;
    });
}

// Waits for at least nMessages, so a surplus does not time out here. Tests that need an exact
// number compare it afterwards.
bool WaitMessages(TestServer& server, uint64_t nMessages) {
    return WaitUntil([&] { return Observer(server)["total"]["messages"].asUInt64() >= nMessages; });
}

// One QoS 1 message through the broker's own client; payload null: an empty message.
int Publish(const TestBroker& broker, const std::string& strTopic, const char* pszPayload) {
    // With QoS 1 mosquitto_pub waits for the broker's acknowledgement before it ends, so an exit
    // code of 0 means that the broker has taken the message, not that the observer has counted it.
    // That is why callers go on to WaitMessages.
    std::vector<std::string> argv{kPublisher, "-h", "127.0.0.1", "-p",    std::to_string(broker.PlainPort()),
                                  "-q",       "1",  "-t",        strTopic};
    // A null pointer cannot go into the argument list as a string, so it selects the client's own
    // switch for an empty message.
    if (pszPayload)
        argv.insert(argv.end(), {"-m", pszPayload});
    else
        argv.push_back("-n");
    return RunProgram(argv);
}

// A file that cannot be opened gives an empty string and no error, so a log can be polled before
// it exists.
std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

} // namespace

TEST(Observer, KnownMixIsCountedExactly) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(false));
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.strObserveUrl = broker.PlainUrl();
    ASSERT_TRUE(server.Start(options));
    ASSERT_TRUE(WaitConnected(server)) << server.Log();

    struct MESSAGE {
        const char* pszTopic;
        const char* pszPayload;
    };
    // Thirteen of the fourteen entries lie under "public/node/": 2 online, 1 offline, 1 will, 3
    // system, 1 user output, 1 other and 4 invalid. The four invalid ones are the text that is no
    // JSON, the empty message, the one without an id and the one without a ticket.
    const std::vector<MESSAGE> messages{
        {"public/node/status", R"({"cause":"VAGENT","id":"101","name":"h","status":"online","ticket":"a"})"},
        {"public/node/status", R"({"cause":"VAGENT","id":"102","name":"h","status":"online","ticket":""})"},
        {"public/node/status",
         R"({"cause":"CServer2::DisconnectFromServer","id":"101","name":"h","status":"offline","ticket":"a"})"},
        {"public/node/status", R"({"cause":"WILL","id":"103","name":"h","status":"offline","ticket":"c"})"},
        {"public/node/system", R"({"CPU":{"rate":5},"command":"SYSTEM","id":"101","ticket":"a"})"},
        {"public/node/system", R"({"CPU":{"rate":6},"command":"SYSTEM","id":"101","ticket":"a"})"},
        {"public/node/system", R"({"CPU":{"rate":7},"command":"SYSTEM","id":"102","ticket":""})"},
        {"public/node/user/101/o",
         R"({"cause":"VAGENT","command":"STATUS","debug":["agent","CServer2::SendStatus"],"id":"101","name":"h",)"
         R"("status":"online","ticket":"a"})"},
        {"public/node/proc", R"({"id":"104","ticket":"d"})"},
        {"public/node/system", "this is no JSON {"},
        {"public/node/system", nullptr},
        {"public/node/system", R"({"command":"SYSTEM","ticket":"a"})"},
        {"public/node/status", R"({"id":"105","status":"online"})"},
        {"other/topic", R"({"id":"999","ticket":"z"})"},
    };
    for (const MESSAGE& message : messages)
        ASSERT_EQ(Publish(broker, message.pszTopic, message.pszPayload), 0) << message.pszTopic;

    // A real last will: a client that dies without a disconnect.
    TestProcess willClient;
    // The client subscribes to a topic that nobody here publishes on, which simply keeps it
    // connected until it is killed. Its will is handed to the broker when it connects.
    ASSERT_TRUE(willClient.Start(
        {kSubscriber, "-h", "127.0.0.1", "-p", std::to_string(broker.PlainPort()), "-i", "will-client", "-t",
         "nothing/here", "--will-topic", "public/node/status", "--will-qos", "2", "--will-payload",
         R"({"cause":"WILL","id":"106","name":"h","status":"offline","ticket":"f"})"}));
    // The broker knows the will only once it has accepted the connection. A kill before that would
    // publish nothing, and the wait for 14 messages would fail.
    ASSERT_TRUE(WaitUntil([&] { return broker.LogText().find("as will-client") != std::string::npos; }));
    // The process gets no chance to send a DISCONNECT, which would make the broker discard the
    // will.
    willClient.Kill();

    ASSERT_TRUE(WaitMessages(server, 14)) << Observer(server).toStyledString();
    // Anything else that arrived late would show up now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Json::Value total = Observer(server)["total"];
    // Thirteen published messages and the will of the killed client. The kinds below add up to the
    // same number: 2 + 1 + 2 + 3 + 1 + 1 + 4 = 14.
    EXPECT_EQ(total["messages"].asUInt64(), 14u);
    EXPECT_EQ(total["online"].asUInt64(), 2u);
    EXPECT_EQ(total["offline"].asUInt64(), 1u);
    EXPECT_EQ(total["will"].asUInt64(), 2u);
    EXPECT_EQ(total["system"].asUInt64(), 3u);
    EXPECT_EQ(total["userOutput"].asUInt64(), 1u);
    EXPECT_EQ(total["other"].asUInt64(), 1u);
    EXPECT_EQ(total["invalid"].asUInt64(), 4u);
    // 101 to 104 and 106; 105 sent no ticket and "other/topic" is not watched.
    EXPECT_EQ(total["agents"].asUInt64(), 5u);
    EXPECT_EQ(Observer(server)["url"].asString(), broker.PlainUrl());

    // The same figures for a metrics scraper, in a text its own checker accepts.
    const std::string strMetrics = server.Metrics();
    // The newline at the end is part of the search, so that a value of 3 does not also match 30.
    for (const char* pszLine : {"plinta_observer_messages_total{kind=\"system\"} 3\n",
                                "plinta_observer_messages_total{kind=\"will\"} 2\n",
                                "plinta_observer_messages_total{kind=\"invalid\"} 4\n",
                                "plinta_observer_agents_seen 5\n", "plinta_observer_subscribed 1\n"})
        EXPECT_NE(strMetrics.find(pszLine), std::string::npos) << pszLine << strMetrics;
    {
        ASSERT_EQ(access(kPromtool.c_str(), X_OK), 0) << "scripts/bootstrap installs " << kPromtool;
        TempDir dir;
        const std::string strPath = dir.Path() + "/metrics.txt";
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before promtool reads it.
        std::ofstream(strPath) << strMetrics;
        const std::string strLog = dir.Path() + "/promtool.log";
        // promtool takes the metrics on its standard input, so a shell is needed for the
        // redirection.
        EXPECT_EQ(RunProgram({"/bin/sh", "-c", kPromtool + " check metrics < " + strPath}, strLog), 0)
            << strMetrics << ReadFileText(strLog);
    }

    // The once-a-second line on the console.
    EXPECT_TRUE(WaitUntil([&] {
        // The whole log is searched, so the two texts may come from different lines. The space
        // after "system 3" keeps 30 and the like from matching.
        const std::string strLog = server.Log();
        return strLog.find("observer: system 3 ") != std::string::npos &&
               strLog.find("agents 5 (") != std::string::npos;
    })) << server.Log();
    // The server has to end before the broker's log is read, because the unsubscribe and
    // disconnect looked for below belong to its shutdown.
    EXPECT_EQ(server.Stop(), 0);
    // The session left at the broker loses its subscription first, so it queues nothing.
    const std::string strBrokerLog = broker.LogText();
    const size_t nUnsubscribe = strBrokerLog.find("Received UNSUBSCRIBE from plinta-devserver-");
    EXPECT_NE(nUnsubscribe, std::string::npos) << strBrokerLog;
    // The search starts at the UNSUBSCRIBE, so a DISCONNECT logged before it does not count. If no
    // UNSUBSCRIBE was found, the start position is npos and this check fails too.
    EXPECT_NE(strBrokerLog.find("Received DISCONNECT from plinta-devserver-", nUnsubscribe),
              std::string::npos)
        << strBrokerLog;
}

// What the agents' own session publishes, as they publish it.
TEST(Observer, CountsWhatAnAgentSessionSends) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(false));
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.strObserveUrl = broker.PlainUrl();
    ASSERT_TRUE(server.Start(options));
    ASSERT_TRUE(WaitConnected(server)) << server.Log();

    TestSession session("4711", "ticket-4711");
    session.SetMessageServer(broker.PlainUrl().c_str());
    session.ConnectToServer();
    ASSERT_TRUE(WaitUntil([&] { return session.IsConnected(); }));
    // The document has neither id nor ticket. The session has to supply both, otherwise the five
    // messages would be counted as invalid and not as system.
    Json::Value system;
    system["command"] = "SYSTEM";
    system["CPU"]["rate"] = 3;
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(session.Send(4, system), 0u);
    session.DisconnectFromServer("test");

    // online and offline, each also on the user output topic, and five SYSTEM documents.
    ASSERT_TRUE(WaitMessages(server, 9)) << Observer(server).toStyledString();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Json::Value total = Observer(server)["total"];
    EXPECT_EQ(total["messages"].asUInt64(), 9u);
    EXPECT_EQ(total["online"].asUInt64(), 1u);
    EXPECT_EQ(total["offline"].asUInt64(), 1u);
    // The session says goodbye itself, so the broker has no reason to publish a will. A message
    // here would mean that the connection was dropped without a proper disconnect.
    EXPECT_EQ(total["will"].asUInt64(), 0u);
    EXPECT_EQ(total["system"].asUInt64(), 5u);
    EXPECT_EQ(total["userOutput"].asUInt64(), 2u);
    EXPECT_EQ(total["invalid"].asUInt64(), 0u);
    EXPECT_EQ(total["agents"].asUInt64(), 1u);
}

// The stand-in starts first; the broker comes later, dies and comes back.
TEST(Observer, ConnectsWhenTheBrokerStartsLaterAndAfterItRestarts) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(false));
    // Starting the broker once and stopping it gives the test a URL to hand to the server while
    // nothing listens there. Restart has to come back at that same URL, since the server is told
    // no other.
    broker.Stop();
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.strObserveUrl = broker.PlainUrl();
    ASSERT_TRUE(server.Start(options));
    // Give it a few failed attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // 2.5 seconds leave room for more than one attempt at one per second, which the line count at
    // the end relies on.
    Json::Value observer = Observer(server);
    EXPECT_FALSE(observer["connected"].asBool());
    EXPECT_EQ(observer["connects"].asUInt64(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return server.Log().find("retrying every second") != std::string::npos; }));

    ASSERT_TRUE(broker.Restart());
    ASSERT_TRUE(WaitConnected(server, 1)) << server.Log();
    ASSERT_EQ(Publish(broker, "public/node/system", R"({"id":"1","ticket":"t"})"), 0);
    ASSERT_TRUE(WaitMessages(server, 1));

    broker.Kill();
    // Seeing the loss first shows that the server notices a dead broker by itself, before there is
    // a new one to connect to.
    EXPECT_TRUE(WaitUntil([&] { return !Observer(server)["connected"].asBool(); }));
    ASSERT_TRUE(broker.Restart());
    // The number of connects goes on across the outage, so the second connection makes it 2.
    ASSERT_TRUE(WaitConnected(server, 2)) << server.Log();
    ASSERT_EQ(Publish(broker, "public/node/system", R"({"id":"2","ticket":"t"})"), 0);
    ASSERT_TRUE(WaitMessages(server, 2));
    // The counts belong to the server and not to a connection: the message from before the outage
    // is still in them, together with its agent.
    observer = Observer(server);
    EXPECT_EQ(observer["total"]["system"].asUInt64(), 2u);
    EXPECT_EQ(observer["total"]["agents"].asUInt64(), 2u);
    const std::string strLog = server.Log();
    EXPECT_NE(strLog.find("lost; retrying every second"), std::string::npos) << strLog;
    // A failure line per outage, not per attempt.
    size_t nLines = 0;
    // Both failure lines contain this text, the one for a broker that cannot be reached at the
    // start and the one for a lost connection. Two outages therefore give 2, however many attempts
    // each of them took.
    for (size_t n = strLog.find("retrying every second"); n != std::string::npos;
         n = strLog.find("retrying every second", n + 1))
        ++nLines;
    EXPECT_EQ(nLines, 2u) << strLog;
}

// A fleet's brokers, watched together: the figures are those of all of them.
TEST(Observer, SeveralBrokersCountTogether) {
    TestBroker first, second;
    ASSERT_TRUE(first.Start(false));
    ASSERT_TRUE(second.Start(false));
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.strObserveUrl = first.PlainUrl();
    options.moreObserveUrls = {second.PlainUrl()};
    ASSERT_TRUE(server.Start(options));
    // The default of one connect is enough here, because "subscribed" is true only while both
    // brokers are, as the end of this test shows. "connects" adds up over the brokers and reaches
    // 2.
    ASSERT_TRUE(WaitConnected(server)) << server.Log();
    ASSERT_EQ(Publish(first, "public/node/system", R"({"id":"1","ticket":"t"})"), 0);
    ASSERT_EQ(Publish(second, "public/node/system", R"({"id":"2","ticket":"t"})"), 0);
    // Agent "2" is heard twice but counted once, so three messages give two agents. An offline
    // status without a cause counts as offline, not as a will.
    ASSERT_EQ(Publish(second, "public/node/status", R"({"id":"2","ticket":"t","status":"offline"})"), 0);
    ASSERT_TRUE(WaitMessages(server, 3)) << server.Log();
    const Json::Value observer = Observer(server);
    EXPECT_EQ(observer["total"]["system"].asUInt64(), 2u);
    EXPECT_EQ(observer["total"]["offline"].asUInt64(), 1u);
    EXPECT_EQ(observer["total"]["agents"].asUInt64(), 2u);
    EXPECT_EQ(observer["connects"].asUInt64(), 2u);
    // The size is asserted first because the next line reads the second element. The URLs keep the
    // order of the options, with strObserveUrl before moreObserveUrls.
    ASSERT_EQ(observer["urls"].size(), 2u);
    EXPECT_EQ(observer["urls"][1].asString(), second.PlainUrl());
    // One broker gone: not all of them are watched any more.
    second.Kill();
    EXPECT_TRUE(WaitUntil([&] { return !Observer(server)["subscribed"].asBool(); }));
}

TEST(Observer, OverTlsWithTheBrokerCa) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(true));
    ASSERT_TRUE(broker.HasTls());
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.strObserveUrl = broker.TlsUrl();
    options.strObserveCaFile = broker.CaFile();
    ASSERT_TRUE(server.Start(options));
    ASSERT_TRUE(WaitConnected(server)) << server.Log();
    // Publish uses the plain port even here: the broker started with TLS listens on both, and only
    // the observer's side is encrypted.
    ASSERT_EQ(Publish(broker, "public/node/system", R"({"id":"1","ticket":"t"})"), 0);
    ASSERT_TRUE(WaitMessages(server, 1));
    EXPECT_EQ(Observer(server)["total"]["system"].asUInt64(), 1u);
}

// A CA that the broker's certificate does not chain to: no connection, a
// clear line, and the stand-in keeps serving.
TEST(Observer, RefusesABrokerItCannotVerify) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(true));
    TempDir dir;
    const std::string strOtherCa = dir.Path() + "/other-ca.pem";
    // Makes a self-signed certificate on the spot that has nothing to do with the broker's CA. It
    // is a well-formed CA file, so loading it succeeds and the failure comes from verifying the
    // broker.
    ASSERT_EQ(
        RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    dir.Path() + "/other-ca.key", "-out", strOtherCa, "-days", "1", "-subj", "/CN=Other CA"},
                   dir.Path() + "/openssl.log"),
        0);
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.strObserveUrl = broker.TlsUrl();
    options.strObserveCaFile = strOtherCa;
    ASSERT_TRUE(server.Start(options));
    EXPECT_TRUE(WaitUntil([&] { return server.Log().find("observer: cannot connect") != std::string::npos; }))
        << server.Log();
    // Long enough for at least one more attempt after the logged one, which must fail as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Getting the stats at all shows that the server still answers while its observer has no
    // connection.
    const Json::Value stats = server.Stats();
    EXPECT_FALSE(stats["observer"]["connected"].asBool());
    EXPECT_EQ(stats["observer"]["connects"].asUInt64(), 0u);
}

TEST(Observer, OptionsHelpAndConfigFile) {
    TempDir dir;
    const std::string strLog = dir.Path() + "/out";
    EXPECT_EQ(RunProgram({kDevServer, "--help"}, strLog), 0);
    const std::string strHelp = ReadFile(strLog);
    for (const char* pszText : {"--observe URL", "--observe-ca FILE", "observe, observeCa", "\"observer\""})
        EXPECT_NE(strHelp.find(pszText), std::string::npos) << pszText;

    // Certificate and key are valid in the calls below, so that a refusal comes from the observe
    // option and not from them.
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    const std::string strBadConfig = dir.Path() + "/bad.json";
    std::ofstream(strBadConfig) << R"({"observe": "http://127.0.0.1:1883"})";
    // The four mistakes are a URL without a scheme, a scheme that is not accepted, an option
    // without its value, and a bad URL that comes from the config file.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--observe",
              "127.0.0.1:1883"},
             {kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--observe", "http://x:1"},
             {kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--observe"},
             {kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--config", strBadConfig},
         }) {
        // The last argument is where the four calls differ, so it names the failing case. Code 2
        // stands for wrong options, while a start that fails with well-formed options ends with 1,
        // as below.
        EXPECT_EQ(RunProgram(argv, strLog), 2) << argv.back();
        EXPECT_NE(ReadFile(strLog).find("plinta-devserver: "), std::string::npos);
    }
    // An unreadable CA file stops the start with the reason.
    EXPECT_EQ(RunProgram({kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--tls-port",
                          "0", "--observe", "ssl://localhost:1", "--observe-ca", dir.Path() + "/missing.pem"},
                         strLog),
              1);
    EXPECT_NE(ReadFile(strLog).find("CA file"), std::string::npos) << ReadFile(strLog);

    // The config file's "observe" starts the observer.
    TestBroker broker;
    ASSERT_TRUE(broker.Start(false));
    const std::string strConfig = dir.Path() + "/devserver.json";
    const std::string strReady = dir.Path() + "/ready.json";
    // The values are pasted between quotes without JSON escaping, so a path with a quote or a
    // backslash would break the document. The stream is a temporary, so the file is complete
    // before the server starts.
    std::ofstream(strConfig) << R"({"cert": ")" << pki.strServerCert << R"(", "key": ")" << pki.strServerKey
                             << R"(", "tlsPort": 0, "httpPort": 0, "readyFile": ")" << strReady
                             << R"(", "observe": ")" << broker.PlainUrl() << R"("})";
    TestProcess process;
    const std::string strServerLog = dir.Path() + "/server.log";
    ASSERT_TRUE(process.Start({kDevServer, "--config", strConfig}, strServerLog));
    // The URL is part of the text, which shows that the value from the config file reached the
    // observer and that the subscription was made at this broker.
    EXPECT_TRUE(WaitUntil([&] {
        return ReadFile(strServerLog).find("observer: subscribed to public/node/# on " + broker.PlainUrl()) !=
               std::string::npos;
    })) << ReadFile(strServerLog);
}
