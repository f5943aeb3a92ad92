#include "tests/mqtt/SessionTestUtil.h"

#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "mqtt/CMqttLoop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using CServer2Publish = BrokerTest;

TEST_F(CServer2Publish, ChannelsGoToTheirTopicsAndSlots) {
    TestSession session("dev-c", "tk-c");
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));

    struct CASE {
        int nChannel;
        const char* pszTopic;
        int nSlot;
    };
    const CASE cases[] = {
        {1, "public/node/user/dev-c/o", 4}, {2, "public/node/liveresponse/dev-c/o", 6},
        {3, "public/node/command/o", 16},   {4, "public/node/system", 10},
        {5, "public/node/proc", 12},
    };
    for (const CASE& c : cases) {
        const uint64_t nBefore = session.m_stat[c.nSlot].m_dwCount;
        const uint64_t qwBefore = session.m_stat[c.nSlot].m_qwBytes;
        Json::Value doc(Json::objectValue);
        doc["command"] = "SYSTEM";
        doc["count"] = c.nChannel;
        doc["unicode"] = "\xED\x95\x9C"; // non-ASCII goes out as a \u escape
        const uint64_t n = session.Send(c.nChannel, doc);
        const std::string strExpected = "{\"command\":\"SYSTEM\",\"count\":" + std::to_string(c.nChannel) +
                                        ",\"id\":\"dev-c\",\"ticket\":\"tk-c\",\"unicode\":\"\\ud55c\"}";
        EXPECT_EQ(n, strExpected.size()) << c.nChannel;
        EXPECT_EQ(doc["id"].asString(), "dev-c");
        EXPECT_EQ(doc["ticket"].asString(), "tk-c");
        ASSERT_TRUE(m_subscriber.WaitForTopic(c.pszTopic)) << c.pszTopic;
        EXPECT_EQ(m_subscriber.OnTopic(c.pszTopic).back().strPayload, strExpected);
        EXPECT_EQ(session.m_stat[c.nSlot].m_dwCount, nBefore + 1) << c.nChannel;
        EXPECT_EQ(session.m_stat[c.nSlot].m_qwBytes, qwBefore + strExpected.size()) << c.nChannel;
    }
    // The status slot counts only status documents.
    EXPECT_EQ(session.m_stat[2].m_dwCount, 1u);
}

TEST_F(CServer2Publish, ChannelsOutsideOneToFiveStampButSendNothing) {
    TestSession session("dev-z", "tk-z");
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));
    STAT_SLOT before[SERVER_STAT::kSlots];
    for (int i = 0; i < SERVER_STAT::kSlots; ++i)
        before[i].m_dwCount = session.m_stat[i].m_dwCount.load();

    for (int nChannel : {0, 6, -1}) {
        Json::Value doc(Json::objectValue);
        doc["command"] = "SYSTEM";
        EXPECT_EQ(session.Send(nChannel, doc), 0u) << nChannel;
        EXPECT_EQ(doc["id"].asString(), "dev-z");
        EXPECT_EQ(doc["ticket"].asString(), "tk-z");
    }
    // Stamping twice keeps the values.
    Json::Value doc(Json::objectValue);
    doc["id"] = "other";
    session.SetAgentKey(doc);
    session.SetAgentKey(doc);
    EXPECT_EQ(JsonUtil::Json2CompactString(doc), "{\"id\":\"dev-z\",\"ticket\":\"tk-z\"}");

    // Messages of one client arrive in order: the marker on channel 4 is the
    // only one if channels 0 and 6 published nothing.
    Json::Value marker(Json::objectValue);
    marker["marker"] = true;
    EXPECT_GT(session.Send(4, marker), 0u);
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/system"));
    const auto messages = Received();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].strTopic, "public/node/system");
    for (int i = 0; i < SERVER_STAT::kSlots; ++i)
        EXPECT_EQ(session.m_stat[i].m_dwCount, before[i].m_dwCount + (i == 10 ? 1 : 0)) << i;
}

TEST_F(CServer2Publish, PendingClientAndDisconnectedSessionPublishNothing) {
    TestSession session("dev-q", "tk-q");
    Json::Value doc(Json::objectValue);
    const int nStatusBefore = g_nStatusCount;
    // No client at all.
    EXPECT_EQ(session.Send(4, doc), 0u);
    session.SendStatus("VAGENT", "online");
    EXPECT_EQ(session.m_stat[2].m_dwCount, 0u);
    EXPECT_EQ(g_nStatusCount, nStatusBefore);

    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));
    // The "online" of the connect is counted for the dialog too.
    EXPECT_EQ(g_nStatusCount, nStatusBefore + 1);
    EXPECT_GT(session.Send(4, doc), 0u);
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/system"));
    EXPECT_EQ(session.m_stat[10].m_dwCount, 1u);

    // While the session ends nothing but its "offline" goes out; a frozen
    // broker keeps it ending.
    m_broker.Freeze();
    session.EndSession("CAgent::Stop");
    EXPECT_EQ(session.SessionState(), CServer2::SESSION_STATE::kDisconnecting);
    EXPECT_EQ(g_nStatusCount, nStatusBefore + 2); // its "offline"
    const uint64_t nStatus = session.m_stat[2].m_dwCount;
    EXPECT_EQ(session.Send(4, doc), 0u);
    EXPECT_EQ(session.Publish("public/node/system", "x", 1), 0u);
    EXPECT_EQ(session.PublishChannel(4, "x", 1), 0u);
    session.SendStatus("VAGENT", "online");
    EXPECT_FALSE(session.HasRoomToSend());
    m_broker.Thaw();
    ASSERT_TRUE(WaitUntil([&] { return session.SessionState() == CServer2::SESSION_STATE::kEnded; }));

    // And nothing once it ended.
    session.SendStatus("VAGENT", "online");
    EXPECT_EQ(session.Send(4, doc), 0u);
    EXPECT_EQ(session.m_stat[2].m_dwCount, nStatus);
    EXPECT_EQ(session.m_stat[10].m_dwCount, 1u);
    EXPECT_EQ(g_nStatusCount, nStatusBefore + 2);
    ASSERT_TRUE(Marker("after-end"));
    EXPECT_EQ(m_subscriber.OnTopic("public/node/system").size(), 1u);
}

TEST_F(CServer2Publish, EveryMessageHasExactlyOneOutcome) {
    TestSession session("dev-o", "tk-o");
    std::atomic<int> nSuccess{0};
    std::atomic<int> nFailure{0};
    session.m_observerContext = 0x5eed;
    session.m_observer = [&](uintptr_t context, bool bSuccess, int32_t tag) {
        EXPECT_EQ(context, 0x5eedu);
        EXPECT_EQ(tag, 0);
        ++(bSuccess ? nSuccess : nFailure);
    };
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(session));
    // The two status messages of the connect.
    ASSERT_TRUE(WaitUntil([&] { return nSuccess == 2; }));

    // Faster than the broker acknowledges: a client's window fills, and a
    // document that finds it full is refused (a failure, told once) and
    // sent again once there is room. The broker starts frozen, so the window
    // fills however fast this machine lets it answer.
    constexpr int kMessages = 300;
    int nRefused = 0;
    m_broker.Freeze();
    bool bFrozen = true;
    for (int i = 0; i < kMessages; ++i) {
        Json::Value doc(Json::objectValue);
        doc["count"] = i;
        while (session.Send(4, doc) == 0) {
            ++nRefused;
            if (bFrozen) {
                m_broker.Thaw();
                bFrozen = false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (bFrozen)
        m_broker.Thaw();
    EXPECT_GT(nRefused, 0);
    ASSERT_TRUE(WaitUntil([&] { return nSuccess == 2 + kMessages; }));
    EXPECT_EQ(nFailure, nRefused);
    ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/system", kMessages));

    // Refused by the library (a topic that is not UTF-8): 0, the observer
    // told once.
    EXPECT_EQ(session.Publish("public/node/\xff", "x", 1), 0u);
    EXPECT_NE(session.Client()->rc, 0);
    EXPECT_EQ(nFailure, nRefused + 1);

    // A burst, then the stop: what was accepted is acknowledged before the
    // DISCONNECT, each once.
    int nBurst = 0;
    for (int i = 0; i < kMessages; ++i) {
        Json::Value doc(Json::objectValue);
        doc["burst"] = i;
        nBurst += session.Send(4, doc) != 0;
    }
    const int nFailedBefore = nFailure;
    session.DisconnectFromServer("CAgent::Stop");
    EXPECT_EQ(nSuccess, 2 + kMessages + nBurst + 2);
    EXPECT_EQ(nFailure, nFailedBefore);
}

TEST_F(CServer2Publish, SessionDestroyedWhileConnectedClosesItsConnection) {
    auto session = std::make_unique<TestSession>("dev-d", "tk-d");
    ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(*session));
    for (int i = 0; i < 100; ++i) {
        Json::Value doc(Json::objectValue);
        doc["n"] = i;
        session->Send(4, doc);
    }
    // No "offline" status (the agent should have been disconnected first),
    // but the handle goes with the session: the library closes the
    // connection, and callbacks of messages still in flight find the session
    // detached.
    session.reset();
    // A close with acknowledgements still unread is a reset to the broker,
    // which it reports in words that depend on what it was doing then (a
    // failed PUBACK comes out as "out of memory").
    EXPECT_TRUE(WaitUntil([&] {
        const std::string strLog = m_broker.LogText();
        return strLog.find("Client dev-d closed its connection") != std::string::npos ||
               strLog.find("Socket error on client dev-d") != std::string::npos ||
               strLog.find("Client dev-d disconnected") != std::string::npos;
    })) << m_broker.LogText();
}

// The documents in flight of all the clients of one loop are bounded: a
// client whose own window is empty takes no document while its loop's are
// all awaiting the broker, and takes them again once they are acknowledged.
TEST_F(CServer2Publish, DocumentsInFlightAreBoundedPerLoop) {
    std::vector<std::unique_ptr<TestSession>> sessions;
    TestSession* pFirst = nullptr;
    TestSession* pSecond = nullptr;
    for (int i = 0; i < 3 && !pSecond; ++i) {
        sessions.push_back(std::make_unique<TestSession>("dev-loop" + std::to_string(i), "tk"));
        ConnectAndSettle(*sessions.back());
        for (size_t j = 0; j + 1 < sessions.size() && !pSecond; ++j) {
            if (sessions[j]->Client()->Loop() == sessions.back()->Client()->Loop()) {
                pFirst = sessions[j].get();
                pSecond = sessions.back().get();
            }
        }
    }
    ASSERT_NE(pSecond, nullptr) << "no two clients on one loop";
    const auto first = pFirst->Client();
    const CMqttLoop& loop = *first->Loop();
    ASSERT_TRUE(WaitUntil([&] { return first->InFlight() == 0 && pSecond->Client()->InFlight() == 0; }));
    ASSERT_TRUE(pSecond->HasRoomToSend());

    // Status documents are outside every window: they fill the loop's count
    // while the broker answers nothing.
    m_subscriber.Stop();
    m_broker.Freeze();
    while (loop.DocumentsInFlight() < loop.DocumentBound())
        ASSERT_EQ(first->PublishMessage("public/node/status", "{}", 2, false), CMQTT::kOk);
    EXPECT_EQ(pSecond->Client()->InFlight(), 0);
    EXPECT_FALSE(pSecond->HasRoomToSend());
    Json::Value doc(Json::objectValue);
    doc["command"] = "SYSTEM";
    EXPECT_EQ(pSecond->Send(4, doc), 0u);

    m_broker.Thaw();
    EXPECT_TRUE(WaitUntil([&] { return first->InFlight() == 0; }));
    EXPECT_TRUE(pSecond->HasRoomToSend());
    EXPECT_GT(pSecond->Send(4, doc), 0u);
}
