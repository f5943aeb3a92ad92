// The scheduler and the load shape against real peers: the stand-in server
// and mosquitto for sessions, the in-test registration endpoint where the
// answer must be slow.
#include "agent/CAgent.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "engine/CAgentFactory.h"
#include "mqtt/CMqttLoop.h"
#include "platform/FakeDialog.h"
#include "tests/agent/AgentTestServer.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/broker/TestSubscriber.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {
using namespace std::chrono_literals;

Json::Value Parse(const std::string& strText) {
    Json::Value v;
    if (!JsonUtil::String2Json(strText.data(), static_cast<uint32_t>(strText.size()), &v))
        return Json::Value();
    return v;
}

Json::Value LoadMember(const std::string& strJson) {
    return Parse(strJson);
}

// SYSTEM documents (or status documents of one status) by device id.
std::map<std::string, int> CountById(const std::vector<TestSubscriber::MESSAGE>& messages,
                                     const std::string& strStatus = "") {
    std::map<std::string, int> counts;
    for (const auto& m : messages) {
        const Json::Value doc = Parse(m.strPayload);
        if (!doc.isObject() || doc["id"].asString().empty())
            continue;
        if (strStatus.empty() ? doc["command"].asString() == "SYSTEM" : doc["status"].asString() == strStatus)
            ++counts[doc["id"].asString()];
    }
    return counts;
}

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        g_config = Json::Value();
        dialog.SetItemText(1018, "VAGENT");
        dialog.SetItemText(1020, "VGROUP");
        g_nTimeout = 600;
    }
    void TearDown() override { g_nTimeout = 60; }

    // A factory whose shape is the given "load" member.
    std::unique_ptr<CAgentFactory> MakeFactory(const std::string& strLoad) {
        auto factory = std::make_unique<CAgentFactory>(dir.Path(), dir.Path() + "/key/ticket.key");
        factory->m_hWnd = &dialog;
        if (!strLoad.empty())
            g_config["load"] = LoadMember(strLoad);
        factory->m_load.SetFromSettings(g_config);
        return factory;
    }
    void Stop(CAgentFactory& factory) {
        factory.StopAgent();
        factory.ClearAgents();
    }

    TempDir dir;
    FakeDialog dialog;
};

// Both peers of a session: mosquitto (plain) and the stand-in sending the
// agents there.
struct PEERS {
    TestBroker broker;
    TestServer server;
    bool Start() {
        if (!broker.Start(false))
            return false;
        TEST_SERVER_OPTIONS options;
        options.bPlainHttp = true;
        options.servers = {{"{http}", broker.PlainUrl()}};
        return server.Start(options);
    }
};
} // namespace

// At most "registrations" at once, and that many reached; absent means one.
TEST_F(Scheduler, RegistrationsInFlightReachTheirLimitAndNeverPassIt) {
    struct CASE {
        const char* pszLoad;
        int nExpected;
    };
    for (const CASE& c : {CASE{"", 1}, CASE{R"({"registrations": 4})", 4}}) {
        CAgentTestServer server;
        server.Delay(300);
        server.Answer(500, "{}");
        g_config = Json::Value();
        auto factory = MakeFactory(c.pszLoad);
        factory->CreateAgents(&dialog, server.Url(), 12);
        factory->StartAgent(&dialog, 2);
        EXPECT_TRUE(WaitUntil([&] { return server.Requests().size() >= 12; }, 30s)) << c.pszLoad;
        Stop(*factory);
        EXPECT_EQ(server.MaxInFlight(), c.nExpected) << c.pszLoad;
    }
}

// The ramp starts agents evenly spaced from the start: none before its time,
// all within about the ramp's span.
TEST_F(Scheduler, TheRampStartsAgentsAtItsRate) {
    CAgentTestServer server;
    server.Delay(20);
    server.Answer(500, "{}");
    constexpr int kAgents = 16;
    constexpr double kRamp = 20;
    auto factory = MakeFactory(R"({"ramp": 20, "registrations": 4})");
    factory->CreateAgents(&dialog, server.Url(), kAgents);
    const auto started = std::chrono::steady_clock::now();
    factory->StartAgent(&dialog, 2);
    std::map<std::string, std::chrono::steady_clock::time_point> first;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& request : server.Requests()) {
                for (const auto& [name, value] : request.headers)
                    if (name == "Q-AGENT-GUID" && !first.count(value))
                        first[value] = request.arrived;
            }
            return first.size() == kAgents;
        },
        30s));
    Stop(*factory);
    std::vector<double> starts;
    for (const auto& [guid, when] : first)
        starts.push_back(std::chrono::duration<double>(when - started).count());
    std::sort(starts.begin(), starts.end());
    ASSERT_EQ(starts.size(), static_cast<size_t>(kAgents));
    for (size_t k = 0; k < starts.size(); ++k)
        EXPECT_GE(starts[k], static_cast<double>(k) / kRamp - 0.005) << "agent " << k << " started early";
    EXPECT_LT(starts.back(), (kAgents - 1) / kRamp + 0.6);
}

// Paced agents send one document an interval, their first ones spread over
// the first interval; a new interval from the policy takes effect without a
// reconnect.
TEST_F(Scheduler, PacedAgentsKeepTheirIntervalAndThePolicyChangesIt) {
    PEERS peers;
    ASSERT_TRUE(peers.Start());
    TestSubscriber system;
    ASSERT_TRUE(system.Start(peers.broker.ObserverUrl(), "public/node/system"));
    TestSubscriber status;
    ASSERT_TRUE(status.Start(peers.broker.ObserverUrl(), "public/node/status"));
    constexpr int kAgents = 6;
    auto factory = MakeFactory(R"({"interval": 1})");
    factory->CreateAgents(&dialog, peers.server.HttpUrl(), kAgents);
    factory->StartAgent(&dialog, 2);
    ASSERT_TRUE(status.WaitFor([](const auto& m) { return CountById(m, "online").size() == kAgents; }, 30s));
    // When each agent's first document came, from its "online".
    const auto online = std::chrono::steady_clock::now();
    std::map<std::string, double> firstAt;
    WaitUntil(
        [&] {
            const double dNow =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - online).count();
            for (const auto& [id, n] : CountById(system.Messages()))
                firstAt.emplace(id, dNow);
            return firstAt.size() == kAgents;
        },
        5s);
    ASSERT_EQ(firstAt.size(), static_cast<size_t>(kAgents));
    double dMin = 10, dMax = 0;
    for (const auto& [id, d] : firstAt) {
        dMin = std::min(dMin, d);
        dMax = std::max(dMax, d);
    }
    EXPECT_GT(dMax - dMin, 0.1) << "first documents not spread over the interval";

    const auto before = CountById(system.Messages());
    std::this_thread::sleep_for(4s);
    const auto after = CountById(system.Messages());
    for (const auto& [id, n] : after)
        EXPECT_NEAR(n - before.at(id), 4, 1) << id;

    // The policy's shape replaces the settings' at its next read.
    const Json::Value policyLoad = LoadMember(R"({"interval": 0.2})");
    factory->m_load.SetFromPolicy(&policyLoad);
    std::this_thread::sleep_for(1500ms);
    const auto fastBefore = CountById(system.Messages());
    std::this_thread::sleep_for(2s);
    const auto fastAfter = CountById(system.Messages());
    for (const auto& [id, n] : fastAfter)
        EXPECT_NEAR(n - fastBefore.at(id), 10, 3) << id;
    // Without a reconnect: one "online" each.
    for (const auto& [id, n] : CountById(status.Messages(), "online"))
        EXPECT_EQ(n, 1) << id;
    Stop(*factory);
}

// Documents due while the window is full are late when they leave, skipped
// when the session ends first; an agent with a full window takes no turn.
TEST_F(Scheduler, AFrozenBrokerParksAgentsAndCountsLateAndSkippedDocuments) {
    PEERS peers;
    ASSERT_TRUE(peers.Start());
    TestSubscriber status;
    ASSERT_TRUE(status.Start(peers.broker.ObserverUrl(), "public/node/status"));
    constexpr int kAgents = 3;
    auto factory = MakeFactory(R"({"interval": 0.05})");
    factory->CreateAgents(&dialog, peers.server.HttpUrl(), kAgents);
    factory->StartAgent(&dialog, 2);
    ASSERT_TRUE(status.WaitFor([](const auto& m) { return CountById(m, "online").size() == kAgents; }, 30s));
    std::this_thread::sleep_for(500ms);

    peers.broker.Freeze();
    // Ten documents fill each window within half a second; after that no turn.
    std::this_thread::sleep_for(1500ms);
    const uint64_t nTurns = factory->m_nRunLoop.load();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(factory->m_nRunLoop.load(), nTurns) << "agents with a full window took turns";
    peers.broker.Thaw();
    EXPECT_TRUE(WaitUntil([&] { return factory->m_metrics.documentsLate.Load() > 0; }, 10s));
    EXPECT_GT(factory->m_nRunLoop.load(), nTurns);

    const uint64_t nSkippedBefore = factory->m_metrics.documentsSkipped.Load();
    peers.broker.Freeze();
    std::this_thread::sleep_for(1500ms);
    peers.broker.Kill();
    EXPECT_TRUE(WaitUntil([&] { return factory->m_metrics.documentsSkipped.Load() > nSkippedBefore; }, 20s));
    Stop(*factory);
}

// Sockets bound to the source addresses reach the broker from them; an
// address that cannot be bound is named on the console.
TEST_F(Scheduler, SourceAddressesAreTheSessionsLocalAddresses) {
    PEERS peers;
    ASSERT_TRUE(peers.Start());
    TestSubscriber status;
    ASSERT_TRUE(status.Start(peers.broker.ObserverUrl(), "public/node/status"));
    auto factory = MakeFactory(R"({"interval": 5, "sources": ["127.0.0.2", "127.0.0.3"]})");
    factory->CreateAgents(&dialog, peers.server.HttpUrl(), 4);
    factory->StartAgent(&dialog, 2);
    ASSERT_TRUE(status.WaitFor([](const auto& m) { return CountById(m, "online").size() == 4; }, 30s));
    // Established connections to the broker's port, by local address (/proc/net/tcp: hex, host order).
    std::set<std::string> locals;
    std::ifstream tcp("/proc/net/tcp");
    std::string strLine;
    char szPort[8];
    std::snprintf(szPort, sizeof(szPort), "%04X", peers.broker.PlainPort());
    while (std::getline(tcp, strLine)) {
        std::istringstream in(strLine);
        std::string strSlot, strLocal, strRemote, strState;
        in >> strSlot >> strLocal >> strRemote >> strState;
        if (strState == "01" && strRemote.size() > 9 && strRemote.substr(9) == szPort)
            locals.insert(strLocal.substr(0, 8));
    }
    Stop(*factory);
    EXPECT_TRUE(locals.count("0200007F")) << "no session from 127.0.0.2";
    EXPECT_TRUE(locals.count("0300007F")) << "no session from 127.0.0.3";

    g_config = Json::Value();
    auto unbound = MakeFactory(R"({"sources": ["192.0.2.1"]})");
    unbound->CreateAgents(&dialog, peers.server.HttpUrl(), 1);
    testing::internal::CaptureStdout();
    unbound->StartAgent(&dialog, 1);
    WaitUntil([&] { return g_nRestApiCount > 0 && unbound->m_metrics.connectsFailed.load() > 0; }, 10s);
    Stop(*unbound);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("source address 192.0.2.1 can not be bound"), std::string::npos) << strOut;
}

// One owner per agent: a connected agent's turn runs on the I/O loop that
// drives its connection, where its acknowledgements come too, and the stop
// ends every session from there ("offline", no will). Under
// ThreadSanitizer this is also the check that nothing of it crosses threads
// unguarded.
TEST_F(Scheduler, AnAgentsTurnsAcknowledgementsAndStopAreOnItsLoop) {
    PEERS peers;
    ASSERT_TRUE(peers.Start());
    TestSubscriber status;
    ASSERT_TRUE(status.Start(peers.broker.ObserverUrl(), "public/node/status"));
    constexpr int kAgents = 4;
    auto factory = MakeFactory("");
    factory->CreateAgents(&dialog, peers.server.HttpUrl(), kAgents);
    std::atomic<int> nOnLoop{0};
    std::atomic<int> nElsewhere{0};
    factory->m_fnRunLoop = [&](CAgent& agent) {
        if (agent.IsConnected()) {
            const auto client = agent.Client();
            if (client && client->Loop() && client->Loop()->OnLoopThread())
                ++nOnLoop;
            else
                ++nElsewhere;
            // Not every pass: the broker keeps up.
            if (client && client->InFlight() > 0)
                return;
        }
        agent.RunLoop();
    };
    factory->StartAgent(&dialog, 2);
    ASSERT_TRUE(status.WaitFor([](const auto& m) { return CountById(m, "online").size() == kAgents; }, 30s));
    EXPECT_TRUE(WaitUntil([&] { return factory->m_metrics.Snapshot().documentsAcknowledged > 100; }, 20s));
    Stop(*factory);
    EXPECT_GT(nOnLoop.load(), 100);
    EXPECT_EQ(nElsewhere.load(), 0);
    ASSERT_TRUE(status.WaitFor([](const auto& m) { return CountById(m, "offline").size() == kAgents; }, 10s));
    for (const auto& m : status.Messages())
        EXPECT_EQ(m.strPayload.find("\"WILL\""), std::string::npos) << m.strPayload;
}
