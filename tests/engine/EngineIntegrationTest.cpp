// The engine against the real peers: the stand-in management server and a
// mosquitto with a TLS listener, 50 agents on 4 worker threads.
#include "agent/CAgent.h"
#include "agent/JsonFile.h"
#include "common/Globals.h"
#include "engine/CAgentFactory.h"
#include "engine/LoadConfig.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/broker/TestSubscriber.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {
constexpr unsigned kAgents = 50;
constexpr unsigned kThreads = 4;

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Json::Value Parse(const std::string& strText) {
    Json::Value v;
    if (!JsonUtil::String2Json(strText.data(), static_cast<uint32_t>(strText.size()), &v))
        return Json::Value();
    return v;
}

// Device ids that announced a status, by status and cause.
std::set<std::string> IdsWith(const std::vector<TestSubscriber::MESSAGE>& messages,
                              const std::string& strStatus, const std::string& strCause = "") {
    std::set<std::string> ids;
    for (const auto& m : messages) {
        const Json::Value doc = Parse(m.strPayload);
        if (doc.isObject() && doc["status"].asString() == strStatus &&
            (strCause.empty() || doc["cause"].asString() == strCause) && !doc["id"].asString().empty())
            ids.insert(doc["id"].asString());
    }
    return ids;
}

class EngineIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_broker = new TestBroker();
        ASSERT_TRUE(s_broker->Start(true));
        ASSERT_TRUE(s_broker->HasTls());
        s_server = new TestServer();
        TEST_SERVER_OPTIONS options;
        options.bPlainHttp = true;
        // The agents' REST address is the plain listener; the answers send them
        // to the broker's TLS listener with the development CA as "ca".
        options.servers = {{"{http}", s_broker->TlsUrl()}};
        ASSERT_TRUE(s_server->Start(options));
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_broker;
        s_server = nullptr;
        s_broker = nullptr;
    }
    void SetUp() override {
        g_config = Json::Value();
        dialog.SetItemText(1018, "VAGENT");
        dialog.SetItemText(1020, "VGROUP");
        dialog.SetItemText(1012, std::to_string(kAgents));
        dialog.SetItemText(1014, std::to_string(kThreads));
        dialog.SetItemText(1006, s_server->HttpUrl());
    }
    void TearDown() override { g_nTimeout = 60; }

    std::unique_ptr<CAgentFactory> MakeFactory() {
        auto factory = std::make_unique<CAgentFactory>(dir.Path(), dir.Path() + "/key/ticket.key");
        factory->m_hWnd = &dialog;
        return factory;
    }
    void Start(CAgentFactory& factory, unsigned nAgents) {
        factory.CreateAgents(&dialog, s_server->HttpUrl(), nAgents);
        factory.StartAgent(&dialog, kThreads);
    }
    void Stop(CAgentFactory& factory) {
        factory.StopAgent();
        factory.ClearAgents();
        factory.SaveConfig(&dialog);
    }

    static TestBroker* s_broker;
    static TestServer* s_server;
    TempDir dir;
    FakeDialog dialog;
};
TestBroker* EngineIntegration::s_broker = nullptr;
TestServer* EngineIntegration::s_server = nullptr;
} // namespace

TEST_F(EngineIntegration, AgentsRegisterConnectPublishReconnectAndKeepTheirIdentities) {
    TestSubscriber status;
    ASSERT_TRUE(status.Start(s_broker->ObserverUrl(), "public/node/status"));
    auto system = std::make_unique<TestSubscriber>();
    ASSERT_TRUE(system->Start(s_broker->ObserverUrl(), "public/node/system"));

    g_nTimeout = 10;
    auto factory = MakeFactory();
    const int nRestApi = g_nRestApiCount;
    Start(*factory, kAgents);

    // Every agent announces itself and publishes SYSTEM documents carrying its identity.
    EXPECT_TRUE(status.WaitFor([](const auto& m) { return IdsWith(m, "online", "VAGENT").size() == kAgents; },
                               std::chrono::seconds(60)));
    std::set<std::string> systemIds;
    // The agents publish as fast as the broker takes it: each poll looks only
    // at what came since the last one, or the look itself would hold up the
    // subscriber until the broker drops what it cannot queue for it.
    size_t nSeen = 0;
    EXPECT_TRUE(system->WaitFor(
        [&](const auto& messages) {
            for (; nSeen < messages.size(); ++nSeen) {
                const auto& m = messages[nSeen];
                const Json::Value doc = Parse(m.strPayload);
                if (doc["command"].asString() == "SYSTEM" && !doc["id"].asString().empty() &&
                    !doc["ticket"].asString().empty() && doc["CPU"]["rate"].isInt())
                    systemIds.insert(doc["id"].asString());
            }
            return systemIds.size() == kAgents;
        },
        std::chrono::seconds(60)));
    system.reset(); // the SYSTEM stream is heavy: observe it only this long
    EXPECT_GE(g_nRestApiCount - nRestApi, static_cast<int>(kAgents));
    EXPECT_GT(g_nSystemCount, 0);
    struct stat st {};
    EXPECT_EQ(stat((dir.Path() + "/Data/0049.ca").c_str(), &st), 0);

    // After the connection time each says "offline", registers again and comes back.
    EXPECT_TRUE(status.WaitFor(
        [](const auto& m) {
            return IdsWith(m, "offline", "CServer2::DisconnectFromServer").size() == kAgents;
        },
        std::chrono::seconds(90)));
    EXPECT_TRUE(status.WaitFor(
        [](const auto& messages) {
            std::map<std::string, int> onlines;
            for (const auto& m : messages) {
                const Json::Value doc = Parse(m.strPayload);
                if (doc["status"].asString() == "online")
                    ++onlines[doc["id"].asString()];
            }
            size_t nTwice = 0;
            for (auto& [id, n] : onlines)
                nTwice += n >= 2 ? 1 : 0;
            return nTwice == kAgents;
        },
        std::chrono::seconds(90)));
    const std::set<std::string> firstIds = IdsWith(status.Messages(), "online");
    EXPECT_EQ(firstIds, systemIds);

    // A stop writes the identities back; the ticket is not in clear in the file.
    Stop(*factory);
    EXPECT_EQ(g_nRunningThreads, 0);
    const Json::Value nodes = g_config["Node"];
    ASSERT_EQ(nodes.size(), kAgents);
    const std::string strFile = ReadAll(factory->m_strConfigPath);
    std::set<std::string> savedIds;
    for (const Json::Value& node : nodes) {
        EXPECT_EQ(node["guid"].asString().substr(0, 2), "2-");
        EXPECT_FALSE(node["id"].asString().empty());
        ASSERT_FALSE(node["ticket"].asString().empty());
        EXPECT_EQ(strFile.find(node["ticket"].asString()), std::string::npos);
        savedIds.insert(node["id"].asString());
    }
    EXPECT_EQ(savedIds, firstIds);
    factory.reset();

    // A new start (a new process reading the file) keeps every identity.
    g_config = Json::Value();
    g_nTimeout = 600;
    status.Clear();
    factory = MakeFactory();
    EXPECT_EQ(g_config["Node"].size(), kAgents);
    Start(*factory, kAgents);
    EXPECT_TRUE(status.WaitFor([](const auto& m) { return IdsWith(m, "online", "VAGENT").size() == kAgents; },
                               std::chrono::seconds(60)));
    EXPECT_EQ(IdsWith(status.Messages(), "online"), firstIds);
    Stop(*factory);
    for (Json::ArrayIndex i = 0; i < kAgents; ++i)
        EXPECT_EQ(g_config["Node"][i]["guid"], nodes[i]["guid"]);
    // The stop said "offline" for every agent it disconnected.
    EXPECT_TRUE(status.WaitFor([](const auto& m) {
        return IdsWith(m, "offline", "CServer2::DisconnectFromServer").size() == kAgents;
    }));
}

TEST_F(EngineIntegration, ABrokenSettingsFileIsKeptAndTheTesterStarts) {
    mkdir((dir.Path() + "/Data").c_str(), 0755);
    const std::string strPath = dir.Path() + "/Data/PLINTA.json";
    const std::string strBroken = "{\"Node\": [{\"guid\": \"2-precious\", \"id\": \"x\"}], \"node\": ";
    std::ofstream(strPath) << strBroken;

    TestSubscriber status;
    ASSERT_TRUE(status.Start(s_broker->ObserverUrl(), "public/node/status"));
    testing::internal::CaptureStdout();
    auto factory = MakeFactory();
    const std::string strOut = testing::internal::GetCapturedStdout();
    const size_t nPos = strOut.find("is not valid JSON; kept as ");
    ASSERT_NE(nPos, std::string::npos) << strOut;
    const std::string strAside = strOut.substr(nPos + 27, strOut.find('\n', nPos) - nPos - 27);
    EXPECT_EQ(ReadAll(strAside), strBroken);

    LoadConfig(&dialog);
    EXPECT_EQ(dialog.GetItemText(1012), "100");
    dialog.SetItemText(1012, "2");
    Start(*factory, 2);
    EXPECT_TRUE(status.WaitFor([](const auto& m) { return IdsWith(m, "online", "VAGENT").size() == 2; },
                               std::chrono::seconds(60)));
    Stop(*factory);
    // The new file holds the new identities; the kept one is untouched.
    Json::Value saved;
    ASSERT_TRUE(JsonUtil::File2Json(strPath, saved));
    EXPECT_EQ(saved["Node"].size(), 2u);
    EXPECT_EQ(saved["node"].asInt(), 2);
    EXPECT_EQ(ReadAll(strAside), strBroken);
}
