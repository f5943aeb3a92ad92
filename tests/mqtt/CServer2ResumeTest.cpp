#include "common/CTesterMetrics.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/mqtt/SessionTestUtil.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// An agent that keeps its TLS session resumes it at its next connect, against
// the real broker's TLS listener; the session never crosses to another CA
// file or another content of it, and one the broker no longer takes (it
// restarted) gives way to the next full handshake's.
namespace {
struct HANDSHAKES {
    uint64_t nFull = 0;
    uint64_t nResumed = 0;
};

// One connect and an orderly end; what its handshake was.
HANDSHAKES Cycle(TestSession& session, CTesterMetrics& metrics) {
    const CTesterMetrics::SNAPSHOT before = metrics.Snapshot();
    session.ConnectToServer();
    EXPECT_TRUE(WaitConnected(session));
    session.DisconnectFromServer("CAgent::RunLoop");
    const CTesterMetrics::SNAPSHOT after = metrics.Snapshot();
    const uint64_t nResumed = after.tlsResumed - before.tlsResumed;
    return {after.tlsHandshakes - before.tlsHandshakes - nResumed, nResumed};
}

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
} // namespace

using SessionResume = BrokerTest;

TEST_F(SessionResume, KeptSessionIsResumedOnlyWhenOn) {
    ASSERT_TRUE(m_broker.HasTls());
    for (const bool bResume : {false, true}) {
        SCOPED_TRACE(bResume ? "on" : "off");
        CTesterMetrics metrics;
        TestSession session(bResume ? "dev-res-on" : "dev-res-off", "tk", m_broker.CaFile());
        session.m_pMetrics = &metrics;
        session.SetResume(bResume);
        session.SetMessageServer(m_broker.TlsUrl().c_str());
        const HANDSHAKES first = Cycle(session, metrics);
        EXPECT_EQ(first.nFull, 1u);
        EXPECT_EQ(first.nResumed, 0u);
        for (int i = 0; i < 3; ++i) {
            const HANDSHAKES next = Cycle(session, metrics);
            EXPECT_EQ(next.nResumed, bResume ? 1u : 0u) << i;
            EXPECT_EQ(next.nFull, bResume ? 0u : 1u) << i;
        }
        // After an outage (the connection lost, not ended) as well.
        session.ConnectToServer();
        ASSERT_TRUE(WaitConnected(session));
        ASSERT_GE(DropConnectionsTo(m_broker.TlsPort()), 1);
        ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == CServer2::SESSION_STATE::kEnded; }));
        EXPECT_EQ(Cycle(session, metrics).nResumed, bResume ? 1u : 0u);
        // Turned off, the kept session goes with it.
        session.SetResume(false);
        EXPECT_EQ(Cycle(session, metrics).nFull, 1u);
    }
}

TEST_F(SessionResume, AnotherCaFileOrItsNewContentDropsTheSession) {
    ASSERT_TRUE(m_broker.HasTls());
    TempDir dir;
    const std::string strPem = ReadAll(m_broker.CaFile());
    ASSERT_FALSE(strPem.empty());
    const std::string strOther = dir.Path() + "/other-ca.pem";
    std::ofstream(strOther) << strPem;

    CTesterMetrics metrics;
    TestSession session("dev-res-ca", "tk", m_broker.CaFile());
    session.m_pMetrics = &metrics;
    session.SetResume(true);
    session.SetMessageServer(m_broker.TlsUrl().c_str());
    EXPECT_EQ(Cycle(session, metrics).nFull, 1u);
    EXPECT_EQ(Cycle(session, metrics).nResumed, 1u);

    // The same anchors under another file name: a full handshake, then that one resumes.
    session.m_path.m_strCaFile = strOther;
    EXPECT_EQ(Cycle(session, metrics).nFull, 1u);
    EXPECT_EQ(Cycle(session, metrics).nResumed, 1u);

    // The file's content changed (another anchor beside the old one).
    std::ofstream(strOther, std::ios::app) << strPem;
    EXPECT_EQ(Cycle(session, metrics).nFull, 1u);
    EXPECT_EQ(Cycle(session, metrics).nResumed, 1u);
}

TEST_F(SessionResume, SessionTheRestartedBrokerRefusesGivesWayToTheNext) {
    ASSERT_TRUE(m_broker.HasTls());
    CTesterMetrics metrics;
    TestSession session("dev-res-restart", "tk", m_broker.CaFile());
    session.m_pMetrics = &metrics;
    session.SetResume(true);
    session.SetMessageServer(m_broker.TlsUrl().c_str());
    EXPECT_EQ(Cycle(session, metrics).nFull, 1u);
    EXPECT_EQ(Cycle(session, metrics).nResumed, 1u);
    ASSERT_TRUE(m_broker.Restart());
    // New ticket keys: the old session is not taken, the handshake is full.
    EXPECT_EQ(Cycle(session, metrics).nFull, 1u);
    EXPECT_EQ(Cycle(session, metrics).nResumed, 1u);
}
