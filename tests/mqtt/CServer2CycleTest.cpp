#include "tests/mqtt/SessionTestUtil.h"

#include <cstdio>

// An agent reconnects every connection time for hours. Open descriptors and
// memory must stay flat over many cycles, also when idle clients are replaced
// after a lost connection. Memory is only judged in builds without a
// sanitizer (their allocators keep freed memory on purpose; AddressSanitizer's
// leak check covers that build).
namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif
constexpr long kMemoryBoundKiB = 16 * 1024;
constexpr int kDescriptorSlack = 2;
} // namespace

using CServer2Cycles = BrokerTest;

namespace {
// One connect and one disconnect, as the run loop does it.
void Cycle(TestSession& session) {
    session.ConnectToServer();
    ASSERT_TRUE(WaitConnected(session));
    ASSERT_TRUE(session.HasRoomToSend());
    Json::Value doc(Json::objectValue);
    doc["command"] = "SYSTEM";
    ASSERT_GT(session.Send(4, doc), 0u);
    session.DisconnectFromServer("CAgent::RunLoop");
    ASSERT_EQ(session.Client(), nullptr);
}

// A lost connection, then the next connect replaces the idle client.
void DropCycle(TestSession& session, int nPort) {
    session.ConnectToServer();
    ASSERT_TRUE(WaitConnected(session));
    const auto client = session.Client();
    ASSERT_GE(DropConnectionsTo(nPort), 1);
    ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == CServer2::SESSION_STATE::kEnded; }));
    ASSERT_EQ(client->disconnectCause, "CServer2::OnConnLost");
    ASSERT_TRUE(client->Released());
}

void RunCycles(TestSession& session, int nCycles, int nDropPort) {
    for (int i = 0; i < nCycles; ++i) {
        if (nDropPort > 0 && i % 2 == 1) {
            ASSERT_NO_FATAL_FAILURE(DropCycle(session, nDropPort));
        } else {
            ASSERT_NO_FATAL_FAILURE(Cycle(session));
        }
    }
    session.DisconnectFromServer("CAgent::Stop");
}

// Clients are let go by their loop a moment after the session drops them, and
// their sockets close then: the count is read once that has happened.
int SettledDescriptorCount(int nBound) {
    WaitUntil([&] { return OpenDescriptorCount() <= nBound; }, std::chrono::seconds(5));
    return OpenDescriptorCount();
}

void ExpectFlat(const char* pszWhat, int nFdBefore, int nFdAfter, long nRssBefore, long nRssAfter) {
    std::printf("%s: descriptors %d -> %d, resident %ld -> %ld KiB\n", pszWhat, nFdBefore, nFdAfter,
                nRssBefore, nRssAfter);
    EXPECT_LE(nFdAfter, nFdBefore + kDescriptorSlack) << pszWhat;
    if (kJudgeMemory) {
        EXPECT_LE(nRssAfter, nRssBefore + kMemoryBoundKiB) << pszWhat;
    }
}
} // namespace

TEST_F(CServer2Cycles, PlainCyclesKeepDescriptorsAndMemoryFlat) {
    TestSession session("dev-cycle", "tk-cycle");
    session.SetMessageServer(m_broker.PlainUrl().c_str());
    // Warm-up: the library's threads, buffers and first allocations.
    ASSERT_NO_FATAL_FAILURE(RunCycles(session, 10, m_broker.PlainPort()));
    const int nFd = OpenDescriptorCount();
    const long nRss = ResidentKiB();
    ASSERT_NO_FATAL_FAILURE(RunCycles(session, 40, m_broker.PlainPort()));
    ExpectFlat("plain", nFd, SettledDescriptorCount(nFd + kDescriptorSlack), nRss, ResidentKiB());
}

TEST_F(CServer2Cycles, TlsCyclesKeepDescriptorsAndMemoryFlat) {
    ASSERT_TRUE(m_broker.HasTls());
    TestSession session("dev-tls-cycle", "tk", m_broker.CaFile());
    session.SetMessageServer(m_broker.TlsUrl().c_str());
    ASSERT_NO_FATAL_FAILURE(RunCycles(session, 10, m_broker.TlsPort()));
    const int nFd = OpenDescriptorCount();
    const long nRss = ResidentKiB();
    ASSERT_NO_FATAL_FAILURE(RunCycles(session, 20, m_broker.TlsPort()));
    ExpectFlat("tls", nFd, SettledDescriptorCount(nFd + kDescriptorSlack), nRss, ResidentKiB());
}

TEST_F(CServer2Cycles, ManySessionsComeAndGo) {
    // Sessions made and destroyed, as a stop and a new start of the agents do.
    const auto Round = [&](int nSessions) {
        std::vector<std::unique_ptr<TestSession>> sessions;
        for (int i = 0; i < nSessions; ++i) {
            sessions.push_back(std::make_unique<TestSession>("dev-many-" + std::to_string(i), "tk"));
            sessions.back()->SetMessageServer(m_broker.PlainUrl().c_str());
            sessions.back()->ConnectToServer();
        }
        for (auto& session : sessions)
            ASSERT_TRUE(WaitConnected(*session));
        for (size_t i = 0; i < sessions.size(); ++i) {
            // Half leave cleanly, half are simply destroyed.
            if (i % 2 == 0)
                sessions[i]->DisconnectFromServer("CAgent::Stop");
        }
    };
    ASSERT_NO_FATAL_FAILURE(Round(20));
    const int nFd = OpenDescriptorCount();
    const long nRss = ResidentKiB();
    for (int i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(Round(20));
    ExpectFlat("sessions", nFd, SettledDescriptorCount(nFd + kDescriptorSlack), nRss, ResidentKiB());
}
