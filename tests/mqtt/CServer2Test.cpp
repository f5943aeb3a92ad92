#include "common/CTesterMetrics.h"
#include "mqtt/CMqttEngine.h"
#include "tests/fixtures/pki/TestPki.h"
#include "tests/mqtt/SessionTestUtil.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// A TCP listener that never accepts: the kernel completes the handshake, the
// CONNECT goes unanswered, so a connect stays pending.
class SilentListener {
public:
    SilentListener() { m_fd = ListenOnLoopback(16, &m_nPort); }
    ~SilentListener() { close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return m_nPort; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    int m_nPort = 0;
};

std::string Port(int nPort) {
    return std::to_string(nPort);
}

using STATE = CServer2::SESSION_STATE;
} // namespace

TEST(CServer2Address, SetMessageServerAddsTheSchemeWhenMissing) {
    struct CASE {
        const char* pszServer;
        const char* pszUrl;
    };
    const CASE cases[] = {
        {"127.0.0.1:1883", "tcp://127.0.0.1:1883"},
        {"tcp://h:1", "tcp://h:1"},
        {"TCP://h:1", "TCP://h:1"},
        {"ssl://h:8883", "ssl://h:8883"},
        {"SsL://h:8883", "SsL://h:8883"},
        {"mqtt://h:1", "tcp://mqtt://h:1"},
        // Fewer than six characters compare only as far as they go.
        {"tc", "tc"},
        {"x", "tcp://x"},
        {"", ""},
        {nullptr, ""},
    };
    for (const CASE& c : cases) {
        TestSession session("id", "ticket");
        session.SetMessageServer(c.pszServer);
        EXPECT_EQ(session.Server(), c.pszUrl) << (c.pszServer ? c.pszServer : "(null)");
    }
}

TEST(CServer2Address, ServerChangedOnlyWhenTheUrlDiffers) {
    TestSession session("id", "ticket");
    EXPECT_TRUE(session.ServerChanged());
    session.SetMessageServer("h:1");
    EXPECT_TRUE(session.ServerChanged());
    session.SetMessageServer("h:1");
    EXPECT_FALSE(session.ServerChanged());
    session.SetMessageServer("tcp://h:1");
    EXPECT_FALSE(session.ServerChanged());
    session.SetMessageServer("h:2");
    EXPECT_TRUE(session.ServerChanged());
}

TEST(CServer2Address, NothingHappensWithoutAddressIdentityOrClient) {
    TestSession session("id", "ticket");
    session.ConnectToServer();
    EXPECT_EQ(session.Client(), nullptr);

    session.SetMessageServer(nullptr);
    session.ConnectToServer();
    EXPECT_EQ(session.Client(), nullptr);

    session.SetMessageServer("127.0.0.1:1");
    session.m_bGetValue = false;
    session.ConnectToServer();
    EXPECT_EQ(session.Client(), nullptr);

    // A port the address expression cannot read as an int: no client is kept.
    session.m_bGetValue = true;
    session.SetMessageServer("tcp://127.0.0.1:99999999999");
    session.ConnectToServer();
    EXPECT_EQ(session.Client(), nullptr);

    // An identifier the library refuses (not UTF-8): the client is dropped.
    session.SetMessageServer("127.0.0.1:1");
    session.m_strId = "dev-\xff";
    session.ConnectToServer();
    EXPECT_EQ(session.Client(), nullptr);

    // Without a client there is nothing to say and nothing to take down.
    session.DisconnectFromServer("CAgent::Stop");
    session.EndSession("CAgent::Stop");
    session.AbandonSession();
    EXPECT_EQ(session.Client(), nullptr);
    EXPECT_EQ(session.SessionState(), STATE::kIdle);
    EXPECT_EQ(session.DisconnectDeadline(), 0u);
    EXPECT_FALSE(session.IsConnected());
    for (const STAT_SLOT& slot : session.m_stat)
        EXPECT_EQ(slot.m_dwCount, 0u);
}

using CServer2Session = BrokerTest;

TEST_F(CServer2Session, ConnectsWithWillSubscribesAndSaysOnlineThenOffline) {
    TestSession session("dev-1", "tk-1");
    session.SetMessageServer(("127.0.0.1:" + Port(m_broker.PlainPort())).c_str());
    session.ConnectToServer();
    ASSERT_TRUE(WaitConnected(session));
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/user/dev-1/o"));

    const auto messages = Received();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].strTopic, "public/node/status");
    EXPECT_EQ(messages[0].strPayload, StatusText("VAGENT", "dev-1", "online", "tk-1"));
    EXPECT_EQ(messages[0].nQos, 1);
    EXPECT_FALSE(messages[0].bRetained);
    EXPECT_EQ(messages[1].strTopic, "public/node/user/dev-1/o");
    EXPECT_EQ(messages[1].strPayload, UserStatusText("VAGENT", "dev-1", "online", "tk-1"));
    EXPECT_EQ(messages[1].nQos, 1);
    EXPECT_FALSE(messages[1].bRetained);

    // Keep-alive 10, clean session off, the will, and the four subscriptions
    // with QoS 1 in their order, as the broker saw them.
    EXPECT_TRUE(LogHas("as dev-1 (p2, c0, k10)."));
    EXPECT_TRUE(LogHas("Will message specified"));
    const std::string strLog = m_broker.LogText();
    size_t nAt = 0;
    for (const char* pszTopic : {"public/node/user/dev-1/i", "public/node/liveresponse/dev-1/i",
                                 "public/node/command/dev-1/i", "public/node/command/i"}) {
        const size_t nFound = strLog.find(std::string("dev-1 1 ") + pszTopic + "\n", nAt);
        ASSERT_NE(nFound, std::string::npos) << pszTopic << "\n" << strLog;
        nAt = nFound + 1;
    }

    const auto client = session.Client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(session.SessionState(), STATE::kOnline);
    EXPECT_EQ(client->connectCause, "VAGENT");
    EXPECT_FALSE(client->bSSL);
    // MQTT 3.1.1 without user name or password, the will at QoS 2 not retained.
    EXPECT_TRUE(LogHas("New client connected from 127.0.0.1"));
    EXPECT_TRUE(LogHas("(p2, c0, k10)."));
    EXPECT_EQ(m_broker.LogText().find(", u'"), std::string::npos) << m_broker.LogText();
    EXPECT_TRUE(LogHas("Will message specified (" + std::to_string(client->willPayload.size()) +
                       " bytes) (r0, q2)."));
    EXPECT_EQ(client->willTopic, "public/node/status");
    EXPECT_EQ(client->willPayload, StatusText("WILL", "dev-1", "offline", "tk-1"));

    const char* expectedTopics[] = {"public/node/user/dev-1/i",
                                    "public/node/user/dev-1/o",
                                    "public/node/liveresponse/dev-1/i",
                                    "public/node/liveresponse/dev-1/o",
                                    "public/node/command/dev-1/i",
                                    "public/node/command/dev-1/o",
                                    "public/node/status",
                                    "public/node/system",
                                    "public/node/proc",
                                    "public/node/command/i",
                                    "public/node/command/o"};
    for (int i = 0; i < CServer2::TOPIC_COUNT; ++i)
        EXPECT_EQ(session.Topic(i), expectedTopics[i]);

    EXPECT_EQ(session.m_stat[2].m_dwCount, 1u);
    EXPECT_EQ(session.m_stat[2].m_qwBytes, messages[0].strPayload.size());
    EXPECT_EQ(session.m_stat[4].m_dwCount, 1u);
    EXPECT_EQ(session.m_stat[4].m_qwBytes, messages[1].strPayload.size());

    m_subscriber.Clear();
    session.DisconnectFromServer("CAgent::RunLoop");
    EXPECT_EQ(session.Client(), nullptr);
    EXPECT_EQ(client->Released(), true);
    EXPECT_EQ(client->disconnectCause, "CAgent::RunLoop");
    EXPECT_EQ(session.SessionState(), STATE::kEnded);
    EXPECT_FALSE(session.IsConnected());
    // A clean DISCONNECT: the broker keeps the will to itself.
    EXPECT_TRUE(LogHas("Client dev-1 disconnected."));
    ASSERT_TRUE(Marker("after-disconnect"));
    const auto after = Received();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].strTopic, "public/node/status");
    EXPECT_EQ(after[0].strPayload, StatusText("CServer2::DisconnectFromServer", "dev-1", "offline", "tk-1"));
    EXPECT_EQ(after[1].strTopic, "public/node/user/dev-1/o");
    EXPECT_EQ(after[1].strPayload,
              UserStatusText("CServer2::DisconnectFromServer", "dev-1", "offline", "tk-1"));
    EXPECT_EQ(session.m_stat[2].m_dwCount, 2u);
    EXPECT_EQ(session.m_stat[4].m_dwCount, 2u);
}

TEST_F(CServer2Session, PendingConnectRefusesPublishingAndASecondClient) {
    SilentListener silent;
    ASSERT_GT(silent.Port(), 0);
    TracedSession session("dev-p", "tk-p");
    session.SetMessageServer(("tcp://127.0.0.1:" + Port(silent.Port())).c_str());
    session.ConnectToServer();
    const auto client = session.Client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(session.SessionState(), STATE::kConnecting);
    EXPECT_TRUE(session.IsConnectPending());
    EXPECT_FALSE(session.IsConnected());
    EXPECT_FALSE(session.HasRoomToSend());

    Json::Value doc(Json::objectValue);
    EXPECT_EQ(session.Send(4, doc), 0u);
    EXPECT_EQ(session.Publish("public/node/system", "x", 1), 0u);
    EXPECT_EQ(session.PublishChannel(4, "x", 1), 0u);
    session.SendStatus("VAGENT", "online");
    session.ConnectToServer();
    EXPECT_EQ(session.Client(), client);
    // The refusal says why, to a log source.
    const auto lines = session.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& strLine) {
                                return strLine.starts_with("PENDING ") && strLine.ends_with(" connecting");
                            }),
              1);

    // The connect never completes: the end takes it down with a DISCONNECT,
    // and the client goes.
    session.DisconnectFromServer("CAgent::Stop");
    EXPECT_EQ(session.Client(), nullptr);
    EXPECT_EQ(client->Released(), true);
    EXPECT_EQ(session.SessionState(), STATE::kEnded);
    for (int nSlot : {2, 4, 10})
        EXPECT_EQ(session.m_stat[nSlot].m_dwCount, 0u) << nSlot;
}

TEST_F(CServer2Session, KilledBrokerBringsConnectionLostThenANewClient) {
    TestSession session("dev-k", "tk-k");
    session.SetMessageServer(m_broker.PlainUrl().c_str());
    session.ConnectToServer();
    ASSERT_TRUE(WaitConnected(session));
    const auto client = session.Client();

    m_subscriber.Stop();
    m_broker.Kill();
    // The end of a connection the session did not ask to end is a lost one;
    // the session lets the client go and does not connect again by itself.
    ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == STATE::kEnded; }));
    EXPECT_EQ(client->disconnectCause, "CServer2::OnConnLost");
    EXPECT_FALSE(session.IsConnected());
    EXPECT_FALSE(session.IsConnectPending());
    EXPECT_EQ(session.Client(), nullptr);
    EXPECT_TRUE(client->Released());

    // Broker back: the next connect makes a new client.
    ASSERT_TRUE(m_broker.Restart());
    ASSERT_TRUE(m_subscriber.Start(m_broker.ObserverUrl()));
    session.ConnectToServer();
    const auto second = session.Client();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, client);
    ASSERT_TRUE(WaitConnected(session));
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/user/dev-k/o"));

    // Lost again: a disconnect afterwards has nothing to say or take down.
    m_subscriber.Stop();
    m_broker.Kill();
    ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == STATE::kEnded; }));
    EXPECT_EQ(second->disconnectCause, "CServer2::OnConnLost");
    EXPECT_TRUE(second->Released());
    const uint64_t nStatus = session.m_stat[2].m_dwCount;
    session.DisconnectFromServer("CAgent::RunLoop");
    EXPECT_EQ(session.Client(), nullptr);
    EXPECT_EQ(session.SessionState(), STATE::kEnded);
    EXPECT_EQ(session.m_stat[2].m_dwCount, nStatus);
}

TEST_F(CServer2Session, DroppedConnectionBringsTheWill) {
    TestSession session("dev-w", "");
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));
    const auto client = session.Client();

    ASSERT_GE(DropConnectionsTo(m_broker.PlainPort()), 1);
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/status"));
    const auto will = m_subscriber.OnTopic("public/node/status");
    ASSERT_EQ(will.size(), 1u);
    // An agent without a ticket sends it as an empty text.
    EXPECT_EQ(will[0].strPayload, StatusText("WILL", "dev-w", "offline", ""));
    EXPECT_EQ(will[0].nQos, 2);
    EXPECT_FALSE(will[0].bRetained);
    ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == STATE::kEnded; }));
    EXPECT_EQ(client->disconnectCause, "CServer2::OnConnLost");
    // The session stays down until the agent connects again: no reconnect
    // behind its back (the library would fall back to MQTT 3.1 on its own).
    // An absence, so only a pause can show it; it never fails a sound build.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(session.IsConnected());
    const std::string strLog = m_broker.LogText();
    EXPECT_EQ(strLog.find("as dev-w (p2"), strLog.rfind("as dev-w (p2")) << strLog;
    EXPECT_EQ(strLog.find("as dev-w (p1"), std::string::npos) << strLog;

    session.ConnectToServer();
    EXPECT_NE(session.Client(), nullptr);
    EXPECT_NE(session.Client(), client);
    EXPECT_EQ(client->Released(), true);
    ASSERT_TRUE(WaitConnected(session));
}

TEST_F(CServer2Session, ChangeOfMessageServerMovesTheSession) {
    TestSession session("dev-m", "tk-m");
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));
    const auto first = session.Client();

    // The same address again: a connected session is left as it is.
    session.SetMessageServer(m_broker.PlainUrl().c_str());
    session.ConnectToServer();
    EXPECT_EQ(session.Client(), first);
    EXPECT_TRUE(session.IsConnected());

    m_subscriber.Clear();
    const std::string strNext = "tcp://127.0.0.1:" + Port(m_broker.ObserverPort());
    session.SetMessageServer(strNext.c_str());
    session.ConnectToServer();
    const auto second = session.Client();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(first->Released(), true);
    EXPECT_EQ(first->disconnectCause, "ANOTHER_SERVER_CONNECTED");
    EXPECT_EQ(second->address, strNext);
    ASSERT_TRUE(WaitConnected(session));
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/user/dev-m/o", 2));

    const auto messages = Received();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].strPayload,
              StatusText("CServer2::DisconnectFromServer", "dev-m", "offline", "tk-m"));
    EXPECT_EQ(messages[1].strPayload,
              UserStatusText("CServer2::DisconnectFromServer", "dev-m", "offline", "tk-m"));
    EXPECT_EQ(messages[2].strPayload, StatusText("VAGENT", "dev-m", "online", "tk-m"));
    EXPECT_EQ(messages[3].strPayload, UserStatusText("VAGENT", "dev-m", "online", "tk-m"));
    EXPECT_TRUE(LogHas("Client dev-m disconnected."));
    EXPECT_TRUE(LogHas("on port " + Port(m_broker.ObserverPort()) + "."));
}

TEST_F(CServer2Session, TlsWithTheAgentsCaFile) {
    ASSERT_TRUE(m_broker.HasTls());
    // An agent that is also a log source gets its client's diagnostic lines.
    TracedSession session("dev-t", "tk-t", m_broker.CaFile());
    session.SetMessageServer(m_broker.TlsUrl().c_str());
    session.ConnectToServer();
    const auto client = session.Client();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->bSSL);
    EXPECT_TRUE(client->bVerifyWithCaFile);
    const auto lines = session.Lines();
    const auto Has = [&](const std::string& strName, const std::string& strValue) {
        for (const auto& strLine : lines) {
            if (strLine.rfind(strName + " ", 0) == 0 && strLine.size() >= strValue.size() &&
                strLine.compare(strLine.size() - strValue.size(), strValue.size(), strValue) == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(Has("ssl", "1"));
    EXPECT_TRUE(Has("id", "dev-t"));
    EXPECT_TRUE(Has("ca", m_broker.CaFile()));
    ASSERT_TRUE(WaitConnected(session));
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/user/dev-t/o"));
    EXPECT_EQ(m_subscriber.OnTopic("public/node/status")[0].strPayload,
              StatusText("VAGENT", "dev-t", "online", "tk-t"));

    Json::Value doc(Json::objectValue);
    doc["command"] = "SYSTEM";
    EXPECT_GT(session.Send(4, doc), 0u);
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/system"));
    session.DisconnectFromServer("CAgent::Stop");
    EXPECT_TRUE(LogHas("Client dev-t disconnected."));
}

TEST_F(CServer2Session, TheSchemeOfTheMessageServerIsReadInAnyLetterCase) {
    ASSERT_TRUE(m_broker.HasTls());
    struct CASE {
        const char* pszScheme;
        bool bTls;
        const char* pszId;
    };
    for (const CASE& c :
         {CASE{"SSL://", true, "dev-S"}, CASE{"Ssl://", true, "dev-s"}, CASE{"TCP://", false, "dev-P"}}) {
        SCOPED_TRACE(c.pszScheme);
        const std::string strId = c.pszId;
        TestSession session(strId, "tk", m_broker.CaFile());
        const std::string strServer = c.pszScheme + std::string(c.bTls ? "localhost:" : "127.0.0.1:") +
                                      Port(c.bTls ? m_broker.TlsPort() : m_broker.PlainPort());
        session.SetMessageServer(strServer.c_str());
        EXPECT_EQ(session.Server(), strServer);
        session.ConnectToServer();
        const auto client = session.Client();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->bSSL, c.bTls);
        ASSERT_TRUE(WaitConnected(session));
        ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/user/" + strId + "/o"));
        session.DisconnectFromServer("CAgent::Stop");
    }
}

TEST_F(CServer2Session, TlsWithoutTheCaFileDoesNotTrustThePrivateCa) {
    ASSERT_TRUE(m_broker.HasTls());
    TracedSession session("dev-u", "tk-u", m_broker.Folder() + "/0001.ca");
    session.SetMessageServer(m_broker.TlsUrl().c_str());
    session.ConnectToServer();
    // Without the agent's CA the broker is verified against the system's
    // store, where the development CA is not: the handshake fails, and with
    // it the connect (the client may be gone by now: its lines tell).
    const auto lines = session.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ssl                  1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INIT                 Non SSL MQTT"), lines.end());
    ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == STATE::kEnded; }));
    EXPECT_FALSE(session.IsConnected());
    EXPECT_EQ(session.Client(), nullptr);
    ASSERT_TRUE(Marker("after-tls-failure"));
    EXPECT_TRUE(m_subscriber.OnTopic("public/node/status").empty());
    // The verification's own reason, for the line that says why.
    const CServer2::SESSION_OUTCOME outcome = session.TakeSessionOutcome();
    EXPECT_EQ(outcome.end, CServer2::SESSION_END::kConnectFailed);
    EXPECT_EQ(outcome.strWhy.rfind("TLS: the broker's certificate is not trusted (", 0), 0u)
        << outcome.strWhy;

    // Once registration has written the CA file, the next connect trusts it.
    session.m_path.m_strCaFile = m_broker.CaFile();
    session.ConnectToServer();
    ASSERT_TRUE(WaitConnected(session));
    EXPECT_TRUE(session.Client()->bVerifyWithCaFile);
}

namespace {
// A broker that accepts one client and answers its CONNECT only when told:
// it shows what the client sends while its connect is pending.
class HeldBackBroker {
public:
    HeldBackBroker() : m_silent() {}
    int Port() const { return m_silent.Port(); }
    // Accepts the client and waits for its CONNECT.
    bool AcceptConnect() {
        m_fd = accept(m_silent.Fd(), nullptr, nullptr);
        return m_fd >= 0 &&
               WaitUntil([&] { return ReadSome() && !m_bytes.empty() && (m_bytes[0] & 0xF0) == 0x10; });
    }
    bool SendConnack() {
        const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
        return send(m_fd, connack, sizeof(connack), MSG_NOSIGNAL) == sizeof(connack);
    }
    // Reads what is there without waiting; false once the client closed.
    bool ReadSome() {
        unsigned char buffer[4096];
        for (;;) {
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                m_bytes.insert(m_bytes.end(), buffer, buffer + n);
                continue;
            }
            if (n == 0)
                m_bClosed = true;
            return true;
        }
    }
    // The fixed-header types of the packets received so far.
    std::vector<int> PacketTypes() const {
        std::vector<int> types;
        size_t i = 0;
        while (i < m_bytes.size()) {
            const int nType = m_bytes[i] >> 4;
            size_t nLength = 0;
            size_t nShift = 0;
            size_t j = i + 1;
            while (j < m_bytes.size()) {
                nLength |= static_cast<size_t>(m_bytes[j] & 0x7F) << nShift;
                nShift += 7;
                if ((m_bytes[j++] & 0x80) == 0)
                    break;
            }
            types.push_back(nType);
            i = j + nLength;
        }
        return types;
    }
    bool Closed() const { return m_bClosed; }
    ~HeldBackBroker() {
        if (m_fd >= 0)
            close(m_fd);
    }

private:
    SilentListener m_silent;
    int m_fd = -1;
    bool m_bClosed = false;
    std::vector<unsigned char> m_bytes;
};
} // namespace

TEST(CServer2Stop, ConnectCompletingDuringTheEndNeverSaysOnline) {
    // A CONNACK that arrives once the session has started ending must not
    // lead to "online" followed by a clean DISCONNECT (a session the server
    // saw come up with neither "offline" nor will), nor count as a connect.
    //
    // To have the CONNACK read while the end is under way, the loop that
    // drives the client is kept busy meanwhile: another session on the same
    // loop holds it in its OnSessionReady (a slow agent) while the CONNACK
    // arrives and the end is asked for. The loop reads sockets before it
    // writes what was queued meanwhile, so it reads the CONNACK before the
    // DISCONNECT goes out.
    CTesterMetrics metrics;
    HeldBackBroker broker;
    ASSERT_GT(broker.Port(), 0);
    ReadySession session("dev-h", "tk-h");
    session.m_pMetrics = &metrics;
    session.SetMessageServer(("tcp://127.0.0.1:" + Port(broker.Port())).c_str());
    session.ConnectToServer();
    ASSERT_TRUE(broker.AcceptConnect());
    const auto client = session.Client();
    ASSERT_NE(client, nullptr);

    std::vector<std::unique_ptr<HeldBackBroker>> others;
    std::vector<std::unique_ptr<ReadySession>> holders;
    ReadySession* pHolder = nullptr;
    for (int i = 0; i < CMqttEngine::kLoops && !pHolder; ++i) {
        others.push_back(std::make_unique<HeldBackBroker>());
        holders.push_back(std::make_unique<ReadySession>("dev-hold" + std::to_string(i), "tk"));
        holders.back()->SetMessageServer(("tcp://127.0.0.1:" + Port(others.back()->Port())).c_str());
        holders.back()->ConnectToServer();
        ASSERT_TRUE(others.back()->AcceptConnect());
        if (holders.back()->Client()->Loop() == client->Loop())
            pHolder = holders.back().get();
    }
    ASSERT_NE(pHolder, nullptr) << "no second client on the loop";
    // Its own end (its DISCONNECT is written from the loop's write list)
    // holds the loop in OnSessionReady.
    pHolder->Hold();
    pHolder->EndSession("test");
    ASSERT_TRUE(pHolder->WaitHeld());

    ASSERT_TRUE(broker.SendConnack());
    // Returns at once, though the loop is held.
    session.EndSession("CAgent::Stop");
    EXPECT_EQ(session.SessionState(), STATE::kDisconnecting);
    pHolder->Let();

    ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == STATE::kEnded; }));
    ASSERT_TRUE(WaitUntil([&] { return broker.ReadSome() && broker.Closed(); }));
    // CONNECT, then DISCONNECT; no SUBSCRIBE (8) and no PUBLISH (3).
    const std::vector<int> expected = {1, 14};
    EXPECT_EQ(broker.PacketTypes(), expected);
    EXPECT_TRUE(client->Released());
    const std::vector<STATE> states = {STATE::kEnded};
    EXPECT_EQ(session.States(), states);
    const CTesterMetrics::SNAPSHOT s = metrics.Snapshot();
    EXPECT_EQ(s.connectsOk, 0u);
    EXPECT_EQ(s.connectsFailed, 0u);
    EXPECT_EQ(s.connectedAgents, 0);
}

TEST(CServer2Tls, TheBrokersCertificateMustNameTheHost) {
    // A broker whose certificate comes from the agent's CA but names another
    // host: the handshake fails and the connect with it (a certificate for
    // localhost connects in TlsWithTheAgentsCaFile).
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    TempDir dir;
    const std::string strKey = dir.Path() + "/other.key";
    const std::string strCsr = dir.Path() + "/other.csr";
    const std::string strCert = dir.Path() + "/other.pem";
    const std::string strExt = dir.Path() + "/ext.cnf";
    std::ofstream(strExt) << "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n";
    ASSERT_EQ(RunProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", strKey, "-subj", "/CN=elsewhere.example", "-out", strCsr},
                         dir.Path() + "/req.log"),
              0);
    ASSERT_EQ(RunProgram({"openssl", "x509", "-req", "-in", strCsr, "-CA", pki.strCaFile, "-CAkey",
                          pki.strCaKey, "-CAcreateserial", "-days", "2", "-extfile", strExt, "-out", strCert},
                         dir.Path() + "/x509.log"),
              0);
    const int nPort = FreeLoopbackPort();
    const std::string strConfig = dir.Path() + "/mosquitto.conf";
    const char* pszUser = getenv("USER");
    std::ofstream(strConfig) << "allow_anonymous true\npersistence false\n"
                             << "user " << (pszUser && *pszUser ? pszUser : "root") << "\n"
                             << "log_dest stderr\nlog_type all\n"
                             << "listener " << nPort << " 127.0.0.1\n"
                             << "certfile " << strCert << "\nkeyfile " << strKey << "\n";
    TestProcess broker;
    ASSERT_TRUE(broker.Start({"/usr/sbin/mosquitto", "-c", strConfig}, dir.Path() + "/broker.log"));
    ASSERT_TRUE(WaitForPort(nPort));

    TracedSession session("dev-n", "tk-n", pki.strCaFile);
    session.SetMessageServer(("ssl://localhost:" + Port(nPort)).c_str());
    session.ConnectToServer();
    // Verified with the agent's CA (the client may be gone by now: its lines tell).
    const auto lines = session.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ssl                  1"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "INIT                 Non SSL MQTT"), lines.end());
    EXPECT_TRUE(WaitUntil([&] { return session.SessionState() == STATE::kEnded; }));
    EXPECT_FALSE(session.IsConnected());
    const std::string strLog = ReadFileText(dir.Path() + "/broker.log");
    EXPECT_EQ(strLog.find("as dev-n"), std::string::npos) << strLog;
    EXPECT_EQ(session.TakeSessionOutcome().strWhy,
              std::string("TLS: the broker's certificate is not trusted (") +
                  X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH) + ")");
    session.DisconnectFromServer("CAgent::Stop");
}
