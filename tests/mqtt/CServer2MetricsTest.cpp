#include "common/CTesterMetrics.h"
#include "tests/mqtt/SessionTestUtil.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Sends documents on channel 4 until nCount were taken (the window refuses
// some while the broker catches up).
bool SendDocuments(TestSession& session, int nCount) {
    Json::Value doc(Json::objectValue);
    doc["command"] = "SYSTEM";
    int nSent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (nSent < nCount && std::chrono::steady_clock::now() < deadline) {
        doc["n"] = nSent;
        if (session.Send(4, doc) != 0)
            ++nSent;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nSent == nCount;
}

CTesterMetrics::SNAPSHOT Wait(const CTesterMetrics& metrics,
                              const std::function<bool(const CTesterMetrics::SNAPSHOT&)>& fn) {
    CTesterMetrics::SNAPSHOT snapshot = metrics.Snapshot();
    WaitUntil([&] {
        snapshot = metrics.Snapshot();
        return fn(snapshot);
    });
    return snapshot;
}

uint64_t Count(const CTesterMetrics::SNAPSHOT& s, CTesterMetrics::LATENCY n) {
    return s.latency[n].count;
}

} // namespace

using SessionMetrics = BrokerTest;

// The whole life of a session, over TCP and over TLS: the connect with its
// time, every document acknowledged and timed, the "offline" timed apart.
TEST_F(SessionMetrics, ConnectDocumentsAndOrderlyDisconnectAreCountedAndTimed) {
    ASSERT_TRUE(m_broker.HasTls());
    constexpr int kDocuments = 60;
    for (const bool bTls : {false, true}) {
        SCOPED_TRACE(bTls ? "TLS" : "TCP");
        CTesterMetrics metrics;
        TestSession session(bTls ? "dev-mt" : "dev-mp", "tk", bTls ? m_broker.CaFile() : "");
        session.m_pMetrics = &metrics;
        session.SetMessageServer((bTls ? m_broker.TlsUrl() : m_broker.PlainUrl()).c_str());
        session.ConnectToServer();
        ASSERT_TRUE(WaitConnected(session));
        // "online" and its copy on the user topic.
        CTesterMetrics::SNAPSHOT s =
            Wait(metrics, [](const auto& x) { return x.documentsAcknowledged == 2; });
        EXPECT_EQ(s.connectsOk, 1u);
        EXPECT_EQ(s.connectsFailed, 0u);
        EXPECT_EQ(s.connectedAgents, 1);
        EXPECT_EQ(Count(s, CTesterMetrics::LATENCY_CONNECT), 1u);
        EXPECT_GT(s.latency[CTesterMetrics::LATENCY_CONNECT].maxMicros, 0u);

        // More than the slots of the send times, so that ids reuse them; a
        // sample per acknowledgement, whichever side came second.
        ASSERT_TRUE(SendDocuments(session, kDocuments));
        s = Wait(metrics, [](const auto& x) {
            return x.documentsAcknowledged == kDocuments + 2 &&
                   x.latency[CTesterMetrics::LATENCY_PUBLISH].count == kDocuments + 2;
        });
        EXPECT_EQ(s.documentsAcknowledged, kDocuments + 2u);
        EXPECT_EQ(Count(s, CTesterMetrics::LATENCY_PUBLISH), kDocuments + 2u);
        // Times are differences on one clock, not stray values of a slot.
        EXPECT_LT(s.latency[CTesterMetrics::LATENCY_PUBLISH].maxMicros, 30'000'000u);
        EXPECT_EQ(Count(s, CTesterMetrics::LATENCY_OFFLINE), 0u);

        session.DisconnectFromServer("CAgent::Stop");
        s = metrics.Snapshot();
        // The "offline" apart from the documents; its copy on the user topic
        // is an ordinary document.
        EXPECT_EQ(Count(s, CTesterMetrics::LATENCY_OFFLINE), 1u);
        EXPECT_EQ(Count(s, CTesterMetrics::LATENCY_PUBLISH), kDocuments + 3u);
        EXPECT_EQ(s.documentsAcknowledged, kDocuments + 4u);
        EXPECT_EQ(s.documentsPublished, kDocuments + 4u);
        EXPECT_EQ(s.connectedAgents, 0);
        EXPECT_EQ(s.connectionsLost, 0u);
        EXPECT_EQ(s.documentsFailed, 0u);
        EXPECT_EQ(s.connectsOk, 1u);
    }
}

// Documents a frozen broker never acknowledges end failed when the
// connection breaks, and abandoned when the stop lets the session go after
// its wait; until then they are in flight. Either way every document the
// client took ends in exactly one of acknowledged, failed and abandoned.
TEST_F(SessionMetrics, DocumentsAFrozenBrokerNeverAcknowledgesEndFailedOrAbandoned) {
    constexpr int kInFlight = 5;
    for (const bool bKill : {true, false}) {
        SCOPED_TRACE(bKill ? "broker killed" : "session stopped");
        ASSERT_TRUE(m_broker.Running() || m_broker.Restart());
        CTesterMetrics metrics;
        TestSession session("dev-mk", "tk");
        session.m_pMetrics = &metrics;
        session.SetMessageServer(m_broker.PlainUrl().c_str());
        session.ConnectToServer();
        ASSERT_TRUE(WaitConnected(session));
        Wait(metrics, [](const auto& x) { return x.documentsAcknowledged == 2; });
        const auto client = session.Client();

        m_subscriber.Stop();
        m_broker.Freeze();
        ASSERT_TRUE(SendDocuments(session, kInFlight));
        ASSERT_TRUE(WaitUntil([&] { return client->InFlight() == kInFlight; }));
        EXPECT_EQ(metrics.Snapshot().documentsInFlight, kInFlight);

        // A stop publishes "offline" and its copy, which stay unacknowledged too.
        uint64_t nUnanswered = kInFlight;
        if (bKill) {
            m_broker.Kill();
            ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == CServer2::SESSION_STATE::kEnded; }));
        } else {
            session.DisconnectFromServer("CAgent::Stop");
            nUnanswered += 2;
            m_broker.Kill();
        }

        const CTesterMetrics::SNAPSHOT s = metrics.Snapshot();
        EXPECT_EQ(s.connectionsLost, bKill ? 1u : 0u);
        EXPECT_EQ(s.connectedAgents, 0);
        EXPECT_EQ(s.documentsFailed, bKill ? nUnanswered : 0u);
        EXPECT_EQ(s.documentsAbandoned, bKill ? 0u : nUnanswered);
        EXPECT_EQ(s.documentsInFlight, 0);
        EXPECT_EQ(s.documentsAcknowledged, 2u);
        EXPECT_EQ(s.documentsPublished, 2u + nUnanswered);
        EXPECT_EQ(s.connectsOk, 1u);
        EXPECT_EQ(s.connectsFailed, 0u);

        // The idle client's release changes nothing more.
        session.DisconnectFromServer("CAgent::Stop");
        const CTesterMetrics::SNAPSHOT after = metrics.Snapshot();
        EXPECT_EQ(after.connectedAgents, 0);
        EXPECT_EQ(after.connectionsLost, s.connectionsLost);
        EXPECT_EQ(after.documentsAbandoned, s.documentsAbandoned);
        EXPECT_EQ(after.documentsFailed, s.documentsFailed);
        EXPECT_EQ(Count(after, CTesterMetrics::LATENCY_OFFLINE), 0u);
    }
}

// A session let go without a disconnect (an agent destroyed while connected)
// leaves the connected count at once, and is no lost connection.
TEST_F(SessionMetrics, ReleasedWhileConnectedLeavesTheConnectedCount) {
    CTesterMetrics metrics;
    {
        TestSession session("dev-mr", "tk");
        session.m_pMetrics = &metrics;
        session.SetMessageServer(m_broker.PlainUrl().c_str());
        session.ConnectToServer();
        ASSERT_TRUE(WaitConnected(session));
        EXPECT_EQ(metrics.Snapshot().connectedAgents, 1);
        session.DetachSession();
        EXPECT_EQ(metrics.Snapshot().connectedAgents, 0);
    }
    // Whatever the loop does with the client later is not counted again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const CTesterMetrics::SNAPSHOT s = metrics.Snapshot();
    EXPECT_EQ(s.connectedAgents, 0);
    EXPECT_EQ(s.connectionsLost, 0u);
    EXPECT_EQ(s.connectsOk, 1u);
}

// A connect that never becomes a session is one failure, without a time.
TEST_F(SessionMetrics, ConnectsThatFailCountOnceWithoutATime) {
    ASSERT_TRUE(m_broker.HasTls());
    RefusingBroker refusing(true);
    RefusingBroker hangingUp(false);
    const int nClosedPort = FreeLoopbackPort();
    const struct {
        const char* pszName;
        std::string strServer;
        std::string strCaFile;
    } cases[] = {
        {"nothing listening", "tcp://127.0.0.1:" + std::to_string(nClosedPort), ""},
        {"CONNACK refused", "tcp://127.0.0.1:" + std::to_string(refusing.Port()), ""},
        {"closed after the CONNECT", "tcp://127.0.0.1:" + std::to_string(hangingUp.Port()), ""},
        // The development CA is not in the system store: the handshake fails,
        // which the library reports with no callback at all.
        {"TLS handshake failed", m_broker.TlsUrl(), m_broker.Folder() + "/absent.ca"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CTesterMetrics metrics;
        TestSession session("dev-mf", "tk", c.strCaFile);
        session.m_pMetrics = &metrics;
        session.SetMessageServer(c.strServer.c_str());
        session.ConnectToServer();
        ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == CServer2::SESSION_STATE::kEnded; }));
        const CTesterMetrics::SNAPSHOT s =
            Wait(metrics, [](const auto& x) { return x.connectsFailed + x.connectsOk > 0; });
        EXPECT_EQ(s.connectsFailed, 1u);
        EXPECT_EQ(s.connectsOk, 0u);
        EXPECT_EQ(s.connectedAgents, 0);
        EXPECT_EQ(s.connectionsLost, 0u);
        EXPECT_EQ(Count(s, CTesterMetrics::LATENCY_CONNECT), 0u);
        session.DisconnectFromServer("CAgent::Stop");
        EXPECT_EQ(metrics.Snapshot().connectsFailed, 1u);
    }
}

// A connect that the tester takes down itself while the broker has not
// answered (a stop) is neither a success nor a failure of the broker's.
TEST(SessionMetricsStop, AConnectTakenDownByAStopHasNoOutcome) {
    // Listening, never accepting: the kernel completes the TCP connect and
    // the CONNECT goes unanswered.
    int nPort = 0;
    const int fd = ListenOnLoopback(4, &nPort);
    ASSERT_GE(fd, 0);
    CTesterMetrics metrics;
    {
        TestSession session("dev-ms", "tk");
        session.m_pMetrics = &metrics;
        session.SetMessageServer(("tcp://127.0.0.1:" + std::to_string(nPort)).c_str());
        session.ConnectToServer();
        ASSERT_NE(session.Client(), nullptr);
        EXPECT_TRUE(session.IsConnectPending());
        session.DisconnectFromServer("CAgent::Stop");
    }
    close(fd);
    const CTesterMetrics::SNAPSHOT s = metrics.Snapshot();
    EXPECT_EQ(s.connectsFailed, 0u);
    EXPECT_EQ(s.connectsOk, 0u);
    EXPECT_EQ(s.connectedAgents, 0);
}
