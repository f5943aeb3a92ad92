// The session's bytes on the wire: what a pass queues leaves in one write,
// and a broker that claims a packet of 268 MB ends that connection without
// any of it being held.
#include "mqtt/CMqttEngine.h"
#include "tests/mqtt/SessionTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using STATE = CServer2::SESSION_STATE;

uint64_t LoopWrites() {
    CMqttEngine& engine = CMqttEngine::Instance();
    uint64_t n = 0;
    for (size_t i = 0; i < engine.LoopCount(); ++i)
        n += engine.Loop(i).Writes();
    return n;
}

size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t nPages = 0, nResident = 0;
    statm >> nPages >> nResident;
    return nResident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Sends its documents from the CONNACK's event, on the loop, beside the
// subscriptions and the "online" that the event queues.
class BurstSession : public TestSession {
public:
    static constexpr int kDocuments = 8;
    using TestSession::TestSession;
    ~BurstSession() override { DetachSession(); }

protected:
    void OnSessionReady() override {
        if (m_bSent || SessionState() != STATE::kOnline)
            return;
        m_bSent = true;
        for (int i = 0; i < kDocuments; ++i) {
            Json::Value doc(Json::objectValue);
            doc["n"] = i;
            m_nAccepted += Send(4, doc) != 0;
        }
    }

public:
    std::atomic<int> m_nAccepted{0};

private:
    bool m_bSent = false;
};

// Accepts connections; answers each CONNECT with a CONNACK and then a
// PUBLISH header that claims the largest remaining length there is,
// followed by bytes for as long as the client reads them.
class HostileBroker {
public:
    HostileBroker() {
        m_fd = ListenOnLoopback(16, &m_nPort);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HostileBroker() {
        m_bStop = true;
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        for (std::thread& t : m_clients)
            t.join();
        close(m_fd);
    }
    HostileBroker(const HostileBroker&) = delete;
    HostileBroker& operator=(const HostileBroker&) = delete;
    std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(m_nPort); }

private:
    void Serve() {
        while (!m_bStop) {
            const int fd = accept(m_fd, nullptr, nullptr);
            if (fd < 0)
                return;
            m_clients.emplace_back([this, fd] { Claim(fd); });
        }
    }
    void Claim(int fd) {
        unsigned char buffer[4096];
        if (recv(fd, buffer, sizeof(buffer), 0) > 0) {
            // CONNACK accepted, then 268,435,455 bytes claimed.
            const unsigned char head[] = {0x20, 0x02, 0x00, 0x00, 0x30, 0xff, 0xff, 0xff, 0x7f};
            send(fd, head, sizeof(head), MSG_NOSIGNAL);
            const std::vector<unsigned char> body(64 * 1024, 'x');
            for (int i = 0; i < 64 && !m_bStop; ++i) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 200) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0)
                    break;
                if (send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                    break;
            }
        }
        close(fd);
    }

    int m_fd = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::vector<std::thread> m_clients;
};

class SessionWire : public BrokerTest {};
} // namespace

TEST_F(SessionWire, WhatAPassQueuesLeavesInOneWrite) {
    // The CONNECT is one write; the CONNACK's event queues four
    // subscriptions, the "online", its copy and the documents in one pass of
    // the loop, and they leave in a second. Over TLS too: far under a record.
    ASSERT_TRUE(m_broker.HasTls());
    const struct {
        const char* pszName;
        std::string strUrl;
        std::string strCa;
    } cases[] = {{"tcp", m_broker.PlainUrl(), ""}, {"tls", m_broker.TlsUrl(), m_broker.CaFile()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_subscriber.Clear();
        const std::string strId = std::string("burst-") + c.pszName;
        BurstSession session(strId, "tk", c.strCa);
        session.SetMessageServer(c.strUrl.c_str());
        const uint64_t nBefore = LoopWrites();
        session.ConnectToServer();
        ASSERT_TRUE(WaitConnected(session));
        ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/system", BurstSession::kDocuments));
        ASSERT_TRUE(WaitUntil([&] { return session.Client()->InFlight() == 0; }));
        EXPECT_EQ(session.m_nAccepted.load(), BurstSession::kDocuments);
        EXPECT_EQ(LoopWrites() - nBefore, 2u);
        const auto system = m_subscriber.OnTopic("public/node/system");
        ASSERT_EQ(system.size(), static_cast<size_t>(BurstSession::kDocuments));
        EXPECT_EQ(system.front().strPayload, "{\"id\":\"" + strId + "\",\"n\":0,\"ticket\":\"tk\"}");
        // This session's own: the case before's "offline" may still be on its way.
        std::vector<std::string> statuses;
        for (const auto& m : m_subscriber.OnTopic("public/node/status"))
            if (m.strPayload.find("\"id\":\"" + strId + "\"") != std::string::npos)
                statuses.push_back(m.strPayload);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front(), StatusText("VAGENT", strId, "online", "tk"));
        session.DisconnectFromServer("CAgent::Stop");
        EXPECT_EQ(session.SessionState(), STATE::kEnded);
    }
}

TEST(SessionHostileBroker, AClaimOfAQuarterGigabyteEndsTheConnectionWithALineAndCostsNothing) {
    HostileBroker broker;
    constexpr int kAgents = 6;
    std::vector<std::unique_ptr<TestSession>> sessions;
    const size_t nBefore = ResidentBytes();
    testing::internal::CaptureStdout();
    for (int i = 0; i < kAgents; ++i) {
        sessions.push_back(std::make_unique<TestSession>("hostile-" + std::to_string(i), "tk"));
        sessions.back()->SetMessageServer(broker.Url().c_str());
        sessions.back()->ConnectToServer();
    }
    std::vector<CServer2::SESSION_OUTCOME> outcomes(kAgents);
    for (int i = 0; i < kAgents; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return sessions[i]->SessionState() == STATE::kEnded; })) << i;
        outcomes[i] = sessions[i]->TakeSessionOutcome();
    }
    const std::string strOut = testing::internal::GetCapturedStdout();
    const size_t nAfter = ResidentBytes();
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.end, CServer2::SESSION_END::kLost);
        EXPECT_EQ(outcome.strWhy, "connection lost: the broker sent a packet of more than 1048576 bytes");
    }
    // Said once for the broker, not once an agent.
    EXPECT_EQ(strOut, "               CMQTT " + broker.Url() +
                          ": the broker sent a packet of more than 1048576 bytes; connection closed\n");
    // Nothing of the claim is held: a few MiB at most for the whole test
    // (the claim is 256 MiB an agent).
    EXPECT_LT(nAfter, nBefore + 8u * 1024 * 1024) << nBefore << " -> " << nAfter;
}
