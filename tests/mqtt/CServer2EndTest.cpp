#include "common/CTesterMetrics.h"
#include "mqtt/CAckTimes.h"
#include "tests/mqtt/SessionTestUtil.h"

#include <thread>

// How a session ends: asked for without waiting (EndSession), waited for
// (DisconnectFromServer), or given up on (AbandonSession); and what the
// agent is told on the way (OnSessionReady).
namespace {
using STATE = CServer2::SESSION_STATE;

bool WaitState(CServer2& session, STATE state) {
    return WaitUntil([&] { return session.SessionState() == state; });
}

// Where strText last occurs in the broker's log (npos: nowhere).
size_t LastAt(const TestBroker& broker, const std::string& strText) {
    return broker.LogText().rfind(strText);
}
} // namespace

using SessionEnd = BrokerTest;

// The end is asked for and left to the events: the worker gets on at once,
// the "offline" is acknowledged before the DISCONNECT goes, and the broker
// keeps the will to itself.
TEST_F(SessionEnd, EndSessionReturnsAtOnceAndEndsCleanlyAfterTheOfflineIsAcknowledged) {
    CTesterMetrics metrics;
    TestSession session("dev-e", "tk-e");
    session.m_pMetrics = &metrics;
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));
    ASSERT_TRUE(WaitUntil([&] { return metrics.Snapshot().documentsAcknowledged == 2; }));
    const auto client = session.Client();

    // A frozen broker acknowledges nothing: an end that waited would still
    // be waiting.
    m_broker.Freeze();
    const uint64_t nBefore = CAckTimes::Now();
    session.EndSession("CAgent::Stop");
    const uint64_t nAfter = CAckTimes::Now();
    EXPECT_EQ(session.SessionState(), STATE::kDisconnecting);
    EXPECT_FALSE(session.IsConnected());
    EXPECT_FALSE(session.IsConnectPending());
    EXPECT_EQ(session.Client(), client);
    EXPECT_EQ(client->disconnectCause, "CAgent::Stop");
    const uint64_t nDeadline = session.DisconnectDeadline();
    EXPECT_GE(nDeadline, nBefore + CServer2::kEndMicros);
    EXPECT_LE(nDeadline, nAfter + CServer2::kEndMicros);
    // Asked again, nothing more happens.
    session.EndSession("again");
    session.ConnectToServer();
    EXPECT_EQ(session.Client(), client);
    EXPECT_EQ(client->disconnectCause, "CAgent::Stop");
    EXPECT_EQ(session.DisconnectDeadline(), nDeadline);
    m_broker.Thaw();

    ASSERT_TRUE(WaitState(session, STATE::kEnded));
    EXPECT_EQ(session.Client(), nullptr);
    EXPECT_TRUE(client->Released());
    EXPECT_EQ(session.DisconnectDeadline(), 0u);
    // Both "offline" messages acknowledged (none lost with the connection)
    // by the time the end came, the status one timed apart.
    const CTesterMetrics::SNAPSHOT s = metrics.Snapshot();
    EXPECT_EQ(s.documentsAcknowledged, 4u);
    EXPECT_EQ(s.documentsFailed, 0u);
    EXPECT_EQ(s.latency[CTesterMetrics::LATENCY_OFFLINE].count, 1u);
    EXPECT_EQ(s.connectedAgents, 0);
    EXPECT_EQ(s.connectionsLost, 0u);

    // The broker acknowledged the "offline" before it read the DISCONNECT.
    ASSERT_TRUE(LogHas("Received DISCONNECT from dev-e"));
    const size_t nDisconnect = LastAt(m_broker, "Received DISCONNECT from dev-e");
    const size_t nLastPuback = LastAt(m_broker, "Sending PUBACK to dev-e");
    ASSERT_NE(nLastPuback, std::string::npos);
    EXPECT_LT(nLastPuback, nDisconnect) << m_broker.LogText();
    ASSERT_TRUE(Marker("after-end"));
    const auto status = m_subscriber.OnTopic("public/node/status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].strPayload, StatusText("CServer2::DisconnectFromServer", "dev-e", "offline", "tk-e"));

    // Ended, the session connects again.
    session.ConnectToServer();
    ASSERT_TRUE(WaitConnected(session));
    EXPECT_NE(session.Client(), client);
}

// The agent is told of every event, and the state it reads then is already
// the new one; the hook reads the session's locked state without a deadlock.
TEST_F(SessionEnd, OnSessionReadyComesAfterEachEventWithTheNewState) {
    ReadySession session("dev-r", "tk-r");
    session.SetMessageServer(m_broker.PlainUrl().c_str());
    session.ConnectToServer();
    ASSERT_TRUE(WaitConnected(session));
    // The CONNACK, then the acknowledgements of "online" and its copy.
    ASSERT_TRUE(WaitUntil([&] { return session.States().size() == 3; }));
    EXPECT_EQ(session.States()[0], STATE::kOnline);

    Json::Value doc(Json::objectValue);
    doc["command"] = "SYSTEM";
    ASSERT_GT(session.Send(4, doc), 0u);
    ASSERT_TRUE(WaitUntil([&] { return session.States().size() == 4; }));

    session.DisconnectFromServer("CAgent::Stop");
    // The two "offline" acknowledgements while ending, then the end.
    ASSERT_TRUE(WaitUntil([&] { return session.States().size() == 7; }));
    const std::vector<STATE> expected = {STATE::kOnline, STATE::kOnline,        STATE::kOnline,
                                         STATE::kOnline, STATE::kDisconnecting, STATE::kDisconnecting,
                                         STATE::kEnded};
    EXPECT_EQ(session.States(), expected);
    const std::vector<uint64_t> deadlines = session.Deadlines();
    EXPECT_NE(deadlines[4], 0u);
    EXPECT_EQ(deadlines[5], deadlines[4]);
    EXPECT_EQ(deadlines[6], 0u);
}

TEST(SessionEndRefused, OnSessionReadyAfterARefusedConnack) {
    RefusingBroker broker(true);
    ReadySession session("dev-rr", "tk");
    session.SetMessageServer(("tcp://127.0.0.1:" + std::to_string(broker.Port())).c_str());
    session.ConnectToServer();
    ASSERT_TRUE(WaitUntil([&] { return !session.States().empty(); }));
    // The refusal ends the connect; the library's own end after it is the
    // same end and tells nobody again. An absence, so only a pause shows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<STATE> expected = {STATE::kEnded};
    EXPECT_EQ(session.States(), expected);
    EXPECT_EQ(session.Client(), nullptr);
}

// DisconnectFromServer waits for the end's event, not for its bound: held up
// by a frozen broker, it returns once the end came, cleanly and before the
// deadline.
TEST_F(SessionEnd, DisconnectFromServerWakesWithTheEnd) {
    TestSession session("dev-w8", "tk");
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));
    ASSERT_TRUE(WaitUntil([&] { return session.Client()->InFlight() == 0; }));
    m_broker.Freeze();
    std::atomic<uint64_t> nReturned{0};
    std::thread stop([&] {
        session.DisconnectFromServer("CAgent::Stop");
        nReturned = CAckTimes::Now();
    });
    ASSERT_TRUE(WaitState(session, STATE::kDisconnecting));
    const uint64_t nDeadline = session.DisconnectDeadline();
    // The waiter is waiting by now; it must still be after this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(nReturned, 0u);
    m_broker.Thaw();
    stop.join();
    EXPECT_EQ(session.SessionState(), STATE::kEnded);
    EXPECT_LT(nReturned.load(), nDeadline);
    // Ended by its DISCONNECT, not let go at the bound: no will.
    EXPECT_TRUE(LogHas("Client dev-w8 disconnected."));
    ASSERT_TRUE(Marker("after-wait"));
    for (const auto& message : m_subscriber.OnTopic("public/node/status"))
        EXPECT_EQ(message.strPayload.find("WILL"), std::string::npos) << message.strPayload;
}

// Past the deadline the scheduler lets the client go as it is: the session
// is over at once, and the broker, which never got a DISCONNECT, publishes
// the will.
TEST_F(SessionEnd, AbandonedSessionEndsAtOnceAndLeavesTheWill) {
    CTesterMetrics metrics;
    TestSession session("dev-ab", "tk-ab");
    session.m_pMetrics = &metrics;
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));
    auto client = session.Client();
    m_broker.Freeze();
    session.EndSession("CAgent::Stop");
    ASSERT_EQ(session.SessionState(), STATE::kDisconnecting);
    session.AbandonSession();
    EXPECT_EQ(session.SessionState(), STATE::kEnded);
    EXPECT_EQ(session.Client(), nullptr);
    EXPECT_TRUE(client->Released());
    EXPECT_EQ(session.DisconnectDeadline(), 0u);
    EXPECT_EQ(metrics.Snapshot().connectedAgents, 0);
    // The socket closes with the last reference to the client.
    client.reset();
    m_broker.Thaw();

    // The "offline" goes out only if the loop wrote it before it let go.
    const std::string strWill = StatusText("WILL", "dev-ab", "offline", "tk-ab");
    ASSERT_TRUE(m_subscriber.WaitFor([&](const std::vector<TestSubscriber::MESSAGE>& messages) {
        return !messages.empty() && messages.back().strPayload == strWill;
    })) << m_broker.LogText();
    EXPECT_EQ(m_subscriber.OnTopic("public/node/status").back().nQos, 2);
    const CTesterMetrics::SNAPSHOT s = metrics.Snapshot();
    EXPECT_EQ(s.connectionsLost, 0u);
    EXPECT_EQ(s.connectsOk, 1u);
}

// A connection whose session has begun its end sends no keep-alive PINGREQ:
// its answer would reach a socket already closed after the DISCONNECT, and
// the reset to it could make the broker take the connection as lost and
// publish the will. A client that is not ending keeps pinging.
TEST_F(SessionEnd, AnEndingConnectionSendsNoKeepAlivePing) {
    constexpr int kKeepAlive = 5;
    std::shared_ptr<CMQTT> clients[2];
    const char* const kIds[2] = {"ka-ending", "ka-steady"};
    for (int i = 0; i < 2; ++i) {
        clients[i] = std::make_shared<CMQTT>(m_broker.PlainUrl().c_str(), kIds[i], "", nullptr);
        bool bAttempted = false;
        ASSERT_EQ(clients[i]->StartConnect("public/node/status", "{}", kKeepAlive, "", bAttempted), 0);
        ASSERT_TRUE(LogHas(std::string("Sending CONNACK to ") + kIds[i])) << m_broker.LogText();
    }
    clients[0]->BeginEnd();
    // A ping is due 4 to 6 s after the last packet in (the library counts
    // whole seconds) and goes at the loop's next pass, a second at most
    // later; the broker gives up on a silent client after 7.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(7200));
    EXPECT_NE(m_broker.LogText().find("Received PINGREQ from ka-steady"), std::string::npos)
        << m_broker.LogText();
    EXPECT_EQ(m_broker.LogText().find("Received PINGREQ from ka-ending"), std::string::npos)
        << m_broker.LogText();
    for (auto& client : clients)
        client->Release();
}
