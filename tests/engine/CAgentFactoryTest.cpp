#include "engine/CAgentFactory.h"
#include "agent/CAgent.h"
#include "agent/JsonFile.h"
#include "common/FileUtil.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "mqtt/CMqttEngine.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Count(const std::string& strText, const std::string& strWhat) {
    size_t n = 0;
    for (size_t pos = strText.find(strWhat); pos != std::string::npos; pos = strText.find(strWhat, pos + 1))
        ++n;
    return n;
}

struct FactoryFixture : ::testing::Test {
    TempDir dir;
    FakeDialog dialog;
    std::string strKey = dir.Path() + "/key/ticket.key";

    void SetUp() override {
        g_config = Json::Value();
        g_globalTemplate = Json::Value();
        g_systemTemplate = Json::Value();
        dialog.SetItemText(1018, "VAGENT");
        dialog.SetItemText(1020, "VGROUP");
    }
    // What fn prints on the console.
    template <typename Fn> std::string Printed(Fn fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    std::unique_ptr<CAgentFactory> MakeFactory() {
        return std::make_unique<CAgentFactory>(dir.Path(), strKey);
    }
};

// Stands in for the network work of one iteration and checks that no agent
// is run by two workers at once.
struct RUN_RECORDER {
    std::mutex mutex;
    std::map<const CAgent*, int> runs;
    std::set<const CAgent*> inFlight;
    std::atomic<bool> bOverlap{false};
    std::atomic<int> nTotal{0};

    void operator()(CAgent& agent) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!inFlight.insert(&agent).second)
                bOverlap = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard<std::mutex> lock(mutex);
        inFlight.erase(&agent);
        ++runs[&agent];
        ++nTotal;
    }
};
} // namespace

TEST_F(FactoryFixture, CreateAgentsBuildsIdentitiesTemplatesAndAgents) {
    auto factory = MakeFactory();
    EXPECT_EQ(factory->m_strConfigPath, dir.Path() + "/Data/PLINTA.json");
    const int nInstances = g_nAgentInstances;
    const std::string strOut = Printed([&] { factory->CreateAgents(&dialog, "http://127.0.0.1:1", 3); });
    EXPECT_NE(strOut.find("              GLOBAL loaded\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("              SYSTEM loaded\n"), std::string::npos);
    EXPECT_EQ(Count(strOut, "CAgent::CAgent"), 3u);
    EXPECT_NE(strOut.find("\n          agent list 3\n"), std::string::npos);
    EXPECT_EQ(g_nAgentInstances, nInstances + 3);
    EXPECT_FALSE(ReadAll(dir.Path() + "/Data/GLOBAL").empty());
    EXPECT_FALSE(ReadAll(dir.Path() + "/Data/SYSTEM").empty());

    const Json::Value& nodes = g_config["Node"];
    ASSERT_EQ(nodes.size(), 3u);
    const std::regex guidForm("2-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::set<std::string> guids;
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        char szName[32];
        std::snprintf(szName, sizeof(szName), "VAGENT(%04u)", i);
        EXPECT_EQ(nodes[i]["name"].asString(), szName);
        EXPECT_EQ(nodes[i]["domain"].asString(), "VGROUP");
        EXPECT_TRUE(std::regex_match(nodes[i]["guid"].asString(), guidForm));
        EXPECT_TRUE(nodes[i]["id"].isNull());
        EXPECT_TRUE(nodes[i]["ticket"].isNull());
        guids.insert(nodes[i]["guid"].asString());
    }
    EXPECT_EQ(guids.size(), 3u);

    ASSERT_EQ(factory->m_agents.size(), 3u);
    CAgent& second = **std::next(factory->m_agents.begin());
    EXPECT_EQ(second.m_nIndex, 1u);
    EXPECT_EQ(second.m_nNodeIndex, 1u);
    EXPECT_EQ(second.m_strUrl, "http://127.0.0.1:1");
    EXPECT_EQ(second.m_strGuid, nodes[1]["guid"].asString());
    EXPECT_EQ(second.m_strId, "");
    EXPECT_EQ(second.m_strName, "VAGENT(0001)");
    EXPECT_EQ(second.m_path.m_strCaFile, dir.Path() + "/Data/0001.ca");
    Json::Value global;
    second.BuildGlobal(global);
    EXPECT_EQ(global["Agent"]["DeviceGuid"], nodes[1]["guid"]);
    EXPECT_TRUE(global["Agent"]["DeviceId"].isNull());
    EXPECT_TRUE(global["Agent"]["DeviceTicket"].isNull());
    EXPECT_TRUE(global["User"]["id"].isNull());
    EXPECT_TRUE(global["User"]["ticket"].isNull());
    EXPECT_EQ(global["Agent"]["PID"].asInt(), static_cast<int>(getpid()));
    EXPECT_TRUE(std::regex_match(global["Agent"]["start"].asString(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{3})?)")));
    EXPECT_EQ(global["System"]["ComputerName"].asString(), "VAGENT(0001)");
    EXPECT_EQ(global["System"]["DomainName"].asString(), "VGROUP");
    EXPECT_EQ(global["User"]["deptName"].asString(), "VGROUP");
    EXPECT_EQ(global["User"]["name"].asString(), "VAGENT(0001)");
    EXPECT_EQ(global["System"]["PCSystemType"].asInt(), 10);
    EXPECT_FALSE(global["System"]["VM"].asBool());
    EXPECT_FALSE(global["vm"].asBool());
    EXPECT_EQ(global["command"].asString(), "GLOBAL");
    // The SYSTEM document is shared by the agents of a start, not copied.
    EXPECT_TRUE(second.m_system.isNull());
    const std::shared_ptr<const Json::Value>& system = second.m_systemText.Source();
    ASSERT_TRUE(system);
    EXPECT_EQ(system.get(), factory->m_agents.front()->m_systemText.Source().get());
    EXPECT_EQ((*system)["command"].asString(), "SYSTEM");
    EXPECT_GE((*system)["Memory"]["total"].asDouble(), 1000.0);

    EXPECT_NE(Printed([&] { factory->ClearAgents(); }).find("\n          agent list 0\n"), std::string::npos);
    EXPECT_EQ(g_nAgentInstances, nInstances);
}

TEST_F(FactoryFixture, TheNodeArrayOnlyGrowsAndNamesFollowTheDialog) {
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 10);
    const Json::Value before = g_config["Node"];
    factory->ClearAgents();

    dialog.SetItemText(1018, "NEW");
    dialog.SetItemText(1020, "DOM");
    factory->CreateAgents(&dialog, "u", 3);
    ASSERT_EQ(g_config["Node"].size(), 10u);
    EXPECT_EQ(factory->m_agents.size(), 3u);
    EXPECT_EQ(g_config["Node"][9]["name"].asString(), "NEW(0009)");
    EXPECT_EQ(g_config["Node"][9]["domain"].asString(), "DOM");
    EXPECT_EQ(g_config["Node"][9]["guid"], before[9]["guid"]);
    factory->ClearAgents();

    factory->CreateAgents(&dialog, "u", 12);
    ASSERT_EQ(g_config["Node"].size(), 12u);
    for (Json::ArrayIndex i = 0; i < 10; ++i)
        EXPECT_EQ(g_config["Node"][i]["guid"], before[i]["guid"]);
    EXPECT_TRUE(g_config["Node"][11]["id"].isNull());

    // A long user name is cut to 99 characters with the index.
    factory->ClearAgents();
    dialog.SetItemText(1018, std::string(120, 'n'));
    factory->CreateAgents(&dialog, "u", 1);
    EXPECT_EQ(g_config["Node"][0]["name"].asString(), std::string(99, 'n'));
    factory->ClearAgents();
}

TEST_F(FactoryFixture, OneBrokenEntryDropsOnlyItsAgent) {
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 3);
    factory->ClearAgents();
    g_config["Node"][1]["guid"] = Json::Value(Json::objectValue);
    const std::string strOut = Printed([&] { factory->CreateAgents(&dialog, "u", 3); });
    ASSERT_EQ(factory->m_agents.size(), 2u);
    EXPECT_EQ(factory->m_agents.front()->m_nIndex, 0u);
    EXPECT_EQ(factory->m_agents.back()->m_nIndex, 2u);
    EXPECT_NE(strOut.find("agent list 2"), std::string::npos);
    factory->ClearAgents();
}

TEST_F(FactoryFixture, WorkersServeEveryAgentInTurnAndTheMonitorReports) {
    auto factory = MakeFactory();
    factory->m_hWnd = &dialog;
    factory->CreateAgents(&dialog, "u", 100);
    RUN_RECORDER recorder;
    factory->m_fnRunLoop = std::ref(recorder);
    bool bFiveThreads = false;
    bool bReported = false;
    const std::string strOut = Printed([&] {
        factory->StartAgent(&dialog, 4);
        bFiveThreads = WaitUntil([&] { return g_nRunningThreads == 5; });
        bReported = WaitUntil([&] {
            dialog.DeliverQueuedTexts();
            return !dialog.GetItemText(1025).empty() && recorder.nTotal > 300;
        });
        factory->StopAgent();
    });
    EXPECT_TRUE(bFiveThreads);
    EXPECT_TRUE(bReported);
    EXPECT_FALSE(factory->m_bRunning);
    EXPECT_EQ(g_nRunningThreads, 0);
    EXPECT_GT(std::stoull(dialog.GetItemText(1025)), 0u);
    EXPECT_TRUE(std::regex_search(strOut, std::regex(R"(\r             RunLoop +\d+/sec +\d+/total)")))
        << strOut;
    EXPECT_FALSE(recorder.bOverlap);
    EXPECT_EQ(recorder.runs.size(), 100u);
    EXPECT_EQ(factory->m_nRunLoop.load(), static_cast<uint64_t>(recorder.nTotal));
    EXPECT_EQ(factory->m_agents.size(), 100u);
    for (auto& agent : factory->m_agents)
        EXPECT_FALSE(agent->m_bActive);

    // Identities written back: never-registered agents write empty texts.
    const Json::Value& entry = g_config["Node"][42];
    EXPECT_TRUE(entry["id"].isString());
    EXPECT_EQ(entry["id"].asString(), "");
    EXPECT_EQ(entry["ticket"].asString(), "");

    // A new start counts from 0 again.
    factory->StartAgent(&dialog, 2);
    factory->StopAgent();
    EXPECT_LE(factory->m_nRunLoop.load(), static_cast<uint64_t>(recorder.nTotal));
    factory->ClearAgents();
}

TEST_F(FactoryFixture, OneWorkerRunsTheAgentsInQueueOrder) {
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 5);
    std::vector<uint32_t> order;
    factory->m_fnRunLoop = [&](CAgent& agent) { order.push_back(agent.m_nIndex); };
    factory->StartAgent(&dialog, 1);
    EXPECT_TRUE(WaitUntil([&] { return factory->m_nRunLoop.load() >= 20; }));
    factory->StopAgent();
    ASSERT_GE(order.size(), 20u);
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], i % 5) << i;
    // The agent list (the owner, not a queue) keeps its order.
    uint32_t nExpected = 0;
    for (auto& agent : factory->m_agents)
        EXPECT_EQ(agent->m_nIndex, nExpected++);
    factory->ClearAgents();
}

// The start of the agents says, in one line, when they cannot all have a
// descriptor; a limit that holds them says nothing.
TEST_F(FactoryFixture, StartSaysWhenTheAgentsDoNotFitTheOpenFileLimit) {
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 3);
    factory->m_fnRunLoop = [](CAgent&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    // Three descriptors an agent where the MQTT clients keep their socket pair.
    const struct {
        uint64_t nLimit;
        unsigned nPerAgent;
        const char* pszLine;
    } cases[] = {
        {66, 1,
         "CAgentFactory::StartAgent\n                load flood\nopen files: the limit of 66 cannot hold 3 "
         "agents (about 67 needed)"},
        {67, 1, nullptr},
        {67, 3,
         "CAgentFactory::StartAgent\n                load flood\nopen files: the limit of 67 cannot hold 3 "
         "agents (about 73 needed)"},
        {73, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nLimit) + " " + std::to_string(c.nPerAgent));
        factory->m_fnOpenFileLimit = [&c] { return c.nLimit; };
        factory->m_fnDescriptorsPerAgent = [&c] { return c.nPerAgent; };
        const std::string strPrinted = Printed([&] { factory->StartAgent(&dialog, 1); });
        factory->StopAgent();
        // As the dialog's stop does: the run's report is written, and its writer
        // says so on its own thread, before the next start's lines are read.
        factory->FinishRunReport();
        factory->WaitRunReport();
        EXPECT_EQ(Count(strPrinted, "open files: "), c.pszLine ? 1u : 0u) << strPrinted;
        if (c.pszLine) {
            EXPECT_NE(strPrinted.find(c.pszLine), std::string::npos) << strPrinted;
        }
    }
    factory->ClearAgents();
}

TEST_F(FactoryFixture, SurplusWorkersWaitAndEachAgentRunsAloneAtATime) {
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 3);
    RUN_RECORDER recorder;
    factory->m_fnRunLoop = std::ref(recorder);
    factory->StartAgent(&dialog, 10);
    EXPECT_TRUE(WaitUntil([&] { return g_nRunningThreads == 11 && recorder.nTotal > 200; }));
    factory->StopAgent();
    EXPECT_FALSE(recorder.bOverlap);
    EXPECT_EQ(recorder.runs.size(), 3u);
    EXPECT_EQ(factory->m_agents.size(), 3u);
    EXPECT_EQ(g_nRunningThreads, 0);
    factory->ClearAgents();
}

TEST_F(FactoryFixture, StopWaitsForAWorkerThatOutlivesTheBoundedWait) {
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 2);
    factory->m_stopWait = std::chrono::milliseconds(200);
    std::atomic<bool> bInside{false};
    std::atomic<bool> bRelease{false};
    std::atomic<bool> bFinished{false};
    factory->m_fnRunLoop = [&](CAgent&) {
        if (bFinished)
            return;
        bInside = true;
        while (!bRelease)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bFinished = true;
    };
    factory->StartAgent(&dialog, 1);
    ASSERT_TRUE(WaitUntil([&] { return bInside.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        bRelease = true;
    });
    const std::string strOut = Printed([&] { factory->StopAgent(); });
    // Only after the worker finished were the agents walked.
    EXPECT_TRUE(bFinished);
    EXPECT_EQ(factory->m_agents.size(), 2u);
    EXPECT_NE(strOut.find("WorkerThread 0 has not ended after 200 ms; waiting for it"), std::string::npos)
        << strOut;
    releaser.join();
    factory->ClearAgents();
}

TEST_F(FactoryFixture, SaveConfigWritesTheDialogAndTheIdentities) {
    auto factory = MakeFactory();
    dialog.SetItemText(1012, "7");
    dialog.SetItemText(1014, "3");
    dialog.SetItemText(1006, "http://s:3181");
    dialog.SetItemText(1036, "999");
    g_nTimeout = 45;
    g_bSystem = false;
    EXPECT_EQ(Printed([&] { factory->SaveConfig(&dialog); }), "CAgentFactory::SaveConfig\n");
    Json::Value saved;
    ASSERT_TRUE(JsonUtil::File2Json(factory->m_strConfigPath, saved));
    EXPECT_EQ(saved["node"].asInt(), 7);
    EXPECT_EQ(saved["thread"].asInt(), 3);
    EXPECT_EQ(saved["server"].asString(), "http://s:3181");
    EXPECT_EQ(saved["name"].asString(), "VAGENT");
    EXPECT_EQ(saved["Options"]["timeout"].asInt(), 45);
    EXPECT_FALSE(saved["Options"]["system"].asBool());
    EXPECT_TRUE(saved["policy"].asBool());
    EXPECT_FALSE(saved.isMember("Node"));

    // A node count that is not a number is said on the console and saved as 0.
    dialog.SetItemText(1012, "abc");
    EXPECT_NE(Printed([&] { factory->SaveConfig(&dialog); }).find("22 Invalid argument\n"),
              std::string::npos);
    ASSERT_TRUE(JsonUtil::File2Json(factory->m_strConfigPath, saved));
    EXPECT_EQ(saved["node"].asInt(), 0);
    g_nTimeout = 60;
    g_bSystem = true;

    // Identities and protected tickets survive a new factory.
    factory->CreateAgents(&dialog, "u", 2);
    factory->m_agents.front()->m_strId = "dev-0";
    factory->m_agents.front()->m_strTicket = "secret-ticket-0";
    factory->StartAgent(&dialog, 1);
    factory->StopAgent();
    factory->ClearAgents();
    factory->SaveConfig(&dialog);
    const std::string strText = ReadAll(factory->m_strConfigPath);
    EXPECT_EQ(strText.find("secret-ticket-0"), std::string::npos);
    const Json::Value node0 = g_config["Node"][0];
    factory.reset();
    g_config = Json::Value();
    auto again = MakeFactory();
    EXPECT_EQ(g_config["Node"][0], node0);
    EXPECT_EQ(g_config["Node"][0]["ticket"].asString(), "secret-ticket-0");
    again->CreateAgents(&dialog, "u", 2);
    EXPECT_EQ(again->m_agents.front()->m_strTicket, "secret-ticket-0");
    EXPECT_EQ(again->m_agents.front()->m_strId, "dev-0");
    Json::Value global;
    again->m_agents.front()->BuildGlobal(global);
    EXPECT_EQ(global["Agent"]["DeviceId"].asString(), "dev-0");
    again->ClearAgents();
}

// The settings' "load" member: its wrong values said once and left out of
// the shape, the shape in force said at each start, and the member saved back
// exactly as the operator wrote it.
TEST_F(FactoryFixture, TheLoadMemberIsSaidAtStartsAndSavedAsWritten) {
    const std::string strLoad =
        R"({"interval": "ten", "ramp": 5, "registrations": 99, "sources": ["127.0.0.2/33"], "typo": [1]})";
    CreateDirectoryTree(dir.Path() + "/Data");
    std::ofstream(dir.Path() + "/Data/PLINTA.json") << R"({"node": 2, "load": )" << strLoad << "}";
    Json::Value written;
    ASSERT_TRUE(JsonUtil::String2Json(strLoad.c_str(), static_cast<uint32_t>(strLoad.size()), &written));

    std::unique_ptr<CAgentFactory> factory;
    const std::string strMade = Printed([&] { factory = MakeFactory(); });
    for (const char* pszComplaint :
         {"load interval: \"ten\" is not a number", "load registrations: 99 is not",
          "load sources: entry 0, \"127.0.0.2/33\", has a prefix length above 32",
          "load \"typo\" is not a member"})
        EXPECT_EQ(Count(strMade, pszComplaint), 1u) << pszComplaint << "\n" << strMade;
    EXPECT_EQ(factory->m_load.Current().dRamp, 5);
    EXPECT_EQ(factory->m_metrics.loadRamp.load(), 5);

    factory->CreateAgents(&dialog, "u", 2);
    factory->m_fnRunLoop = [](CAgent&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    std::string strStarted = Printed([&] { factory->StartAgent(&dialog, 1); });
    factory->StopAgent();
    EXPECT_NE(strStarted.find("CAgentFactory::StartAgent\n                load flood, ramp 5/s\n"),
              std::string::npos)
        << strStarted;
    EXPECT_EQ(Count(strStarted, "is not"), 0u) << "said again: " << strStarted;

    Json::Value policyLoad;
    policyLoad["interval"] = 10;
    factory->m_load.SetFromPolicy(&policyLoad);
    strStarted = Printed([&] { factory->StartAgent(&dialog, 1); });
    factory->StopAgent();
    EXPECT_NE(strStarted.find("\n                load interval 10 s (policy)\n"), std::string::npos)
        << strStarted;

    factory->ClearAgents();
    dialog.SetItemText(1012, "2");
    factory->SaveConfig(&dialog);
    Json::Value saved;
    ASSERT_TRUE(JsonUtil::File2Json(factory->m_strConfigPath, saved));
    EXPECT_EQ(saved["load"], written);
    EXPECT_EQ(saved["Node"].size(), 2u);
}

// Links planted in "Data" under the names of the files the tester writes
// there (a tester run as root): the files replace the links, what they led
// to stays as it was, and the console names each link once.
TEST_F(FactoryFixture, LinksUnderTheDataFilesAreReplacedNotWrittenThrough) {
    TempDir elsewhere;
    ASSERT_EQ(mkdir((dir.Path() + "/Data").c_str(), 0755), 0);
    // Settings that read well through the link, so they are loaded and saved.
    const std::string strSettings = "{ \"node\" : 2 }";
    const char* const names[] = {"PLINTA.json", "GLOBAL", "SYSTEM"};
    for (const char* pszName : names) {
        const std::string strVictim = elsewhere.Path() + "/" + pszName;
        std::ofstream(strVictim) << (std::string(pszName) == "PLINTA.json" ? strSettings : "victim");
        ASSERT_EQ(symlink(strVictim.c_str(), (dir.Path() + "/Data/" + pszName).c_str()), 0);
    }
    std::unique_ptr<CAgentFactory> factory;
    std::string strOut = Printed([&] { factory = MakeFactory(); });
    EXPECT_EQ(g_config["node"].asInt(), 2) << "read through the link";
    strOut += Printed([&] {
        factory->CreateAgents(&dialog, "u", 2);
        factory->SaveConfig(nullptr);
        factory->ClearAgents();
        factory->SaveConfig(nullptr);
    });
    for (const char* pszName : names) {
        SCOPED_TRACE(pszName);
        const std::string strPath = dir.Path() + "/Data/" + pszName;
        EXPECT_EQ(ReadAll(elsewhere.Path() + "/" + pszName),
                  std::string(pszName) == "PLINTA.json" ? strSettings : "victim");
        struct stat st {};
        ASSERT_EQ(lstat(strPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(Count(strOut, strPath + " was a symbolic link: replaced by the file itself"), 1u) << strOut;
    }
    Json::Value saved;
    ASSERT_TRUE(JsonUtil::File2Json(factory->m_strConfigPath, saved));
    EXPECT_EQ(saved["Node"].size(), 2u);
    Json::Value global;
    EXPECT_TRUE(JsonUtil::File2Json(dir.Path() + "/Data/GLOBAL", global));
}

// Another user's key (or none): a start and a stop keep the protected
// ticket of the file as it was stored.
TEST_F(FactoryFixture, AStopAndASaveKeepATicketThatCannotBeOpened) {
    {
        auto factory = MakeFactory();
        factory->CreateAgents(&dialog, "u", 1);
        factory->m_agents.front()->m_strTicket = "secret-ticket";
        factory->StartAgent(&dialog, 1);
        factory->StopAgent();
        factory->ClearAgents();
        factory->SaveConfig(&dialog);
    }
    Json::Value stored;
    ASSERT_TRUE(JsonUtil::File2Json(dir.Path() + "/Data/PLINTA.json", stored));
    ASSERT_TRUE(CTicketProtection::IsProtected(stored["Node"][0]["ticket"].asString()));

    g_config = Json::Value();
    strKey = dir.Path() + "/elsewhere/ticket.key";
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 1);
    EXPECT_EQ(factory->m_agents.front()->m_strTicket, "");
    factory->StartAgent(&dialog, 1);
    factory->StopAgent();
    factory->ClearAgents();
    factory->SaveConfig(&dialog);
    Json::Value saved;
    ASSERT_TRUE(JsonUtil::File2Json(factory->m_strConfigPath, saved));
    EXPECT_EQ(saved["Node"][0]["ticket"], stored["Node"][0]["ticket"]);
}

// A disconnect that throws ends neither the stop nor the process: the other
// agents are disconnected and every identity reaches the settings file.
TEST_F(FactoryFixture, ADisconnectThatThrowsStopsTheRestAndKeepsTheIdentities) {
    // 3 agents are disconnected on the stopping thread alone, 80 by helpers too.
    for (unsigned nAgents : {3u, 80u}) {
        SCOPED_TRACE(nAgents);
        g_config = Json::Value();
        auto factory = MakeFactory();
        factory->CreateAgents(&dialog, "u", nAgents);
        unsigned nIndex = 0;
        for (auto& agent : factory->m_agents)
            agent->m_strId = "dev-" + std::to_string(nIndex++);
        factory->m_fnRunLoop = [](CAgent&) {};
        std::mutex mutex;
        std::multiset<uint32_t> disconnected;
        factory->m_fnDisconnect = [&](CAgent& agent) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                disconnected.insert(agent.m_nIndex);
            }
            if (agent.m_nIndex == 1)
                throw std::runtime_error("broken session");
            if (agent.m_nIndex == nAgents - 1)
                throw 7;
        };
        factory->StartAgent(&dialog, 2);
        const std::string strOut = Printed([&] { factory->StopAgent(); });
        EXPECT_NE(strOut.find("broken session"), std::string::npos) << strOut;
        EXPECT_FALSE(factory->m_bRunning);
        EXPECT_EQ(disconnected.size(), nAgents);
        EXPECT_EQ(std::set<uint32_t>(disconnected.begin(), disconnected.end()).size(), nAgents);
        for (auto& agent : factory->m_agents)
            EXPECT_FALSE(agent->m_bActive) << agent->m_nIndex;
        factory->ClearAgents();
        Printed([&] { factory->SaveConfig(&dialog); });
        Json::Value saved;
        ASSERT_TRUE(JsonUtil::File2Json(factory->m_strConfigPath, saved));
        ASSERT_EQ(saved["Node"].size(), nAgents);
        for (unsigned i = 0; i < nAgents; ++i)
            EXPECT_EQ(saved["Node"][i]["id"].asString(), "dev-" + std::to_string(i));
    }
}

TEST_F(FactoryFixture, DestroyingARunningFactoryStopsItsThreadsFirst) {
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 5);
    RUN_RECORDER recorder;
    factory->m_fnRunLoop = std::ref(recorder);
    factory->StartAgent(&dialog, 3);
    EXPECT_TRUE(WaitUntil([&] { return recorder.nTotal > 10; }));
    EXPECT_NE(Printed([&] { factory.reset(); }).find("CAgentFactory::~CAgentFactory"), std::string::npos);
    EXPECT_EQ(g_nRunningThreads, 0);
}

namespace {
// The calling thread in a pids cgroup (v1) of its own that admits nTasks
// tasks, itself included: threads it makes beyond that are refused with
// EAGAIN, as a container's limit refuses them. Unavailable (Reason() says
// why) where the hierarchy is not there or not writable.
class CThreadLimit {
public:
    explicit CThreadLimit(int nTasks) {
        const std::string strRoot = "/sys/fs/cgroup/pids";
        m_strGroup = strRoot + "/plinta-test-" + std::to_string(getpid());
        if (mkdir(m_strGroup.c_str(), 0755) != 0) {
            m_strReason = "no writable pids cgroup (v1) at " + strRoot;
            m_strGroup.clear();
            return;
        }
        if (!Write(m_strGroup + "/pids.max", std::to_string(nTasks)) ||
            !Write(m_strGroup + "/tasks", std::to_string(gettid())))
            m_strReason = "the pids cgroup cannot be set";
    }
    ~CThreadLimit() {
        if (m_strGroup.empty())
            return;
        Write("/sys/fs/cgroup/pids/tasks", std::to_string(gettid()));
        rmdir(m_strGroup.c_str());
    }
    CThreadLimit(const CThreadLimit&) = delete;
    CThreadLimit& operator=(const CThreadLimit&) = delete;
    const std::string& Reason() const { return m_strReason; }

private:
    static bool Write(const std::string& strPath, const std::string& strText) {
        std::ofstream out(strPath);
        out << strText;
        out.flush();
        return static_cast<bool>(out);
    }
    std::string m_strGroup;
    std::string m_strReason;
};
} // namespace

// More threads than a start may run: a line, and the most are used.
TEST_F(FactoryFixture, AThreadCountOverTheMostIsOneLineAndTheMost) {
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 3);
    factory->m_fnRunLoop = [](CAgent&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    bool bRunning = false;
    const std::string strOut = Printed([&] {
        factory->StartAgent(&dialog, 3000);
        bRunning = WaitUntil([&] { return g_nRunningThreads == static_cast<int>(kMaxThread) + 1; });
        factory->StopAgent();
    });
    EXPECT_TRUE(bRunning) << g_nRunningThreads;
    EXPECT_EQ(factory->m_nThreads, kMaxThread);
    EXPECT_EQ(Count(strOut, "              thread 3000 asked for, 256 are used (at most 256)\n"), 1u)
        << strOut;
    factory->ClearAgents();
}

// Threads the system refuses: one line says how many started and why not
// the rest, and every agent runs on the workers that exist.
TEST_F(FactoryFixture, ThreadsTheSystemRefusesAreOneLineAndTheAgentsRunOnTheRest) {
    // Loops made by the tests before would stand in for the refused threads.
    if (CMqttEngine::Instance().LoopCount() > static_cast<size_t>(CMqttEngine::kLoops))
        GTEST_SKIP() << "runs in a process of its own (engine_factory_refused_threads)";
    auto factory = MakeFactory();
    factory->CreateAgents(&dialog, "u", 40);
    RUN_RECORDER recorder;
    factory->m_fnRunLoop = std::ref(recorder);
    std::string strOut;
    {
        // This thread, the report's sampler, the monitor, some workers (and
        // what a sanitizer's runtime may start beside them).
        CThreadLimit limit(12);
        if (!limit.Reason().empty())
            GTEST_SKIP() << limit.Reason();
        strOut = Printed([&] { factory->StartAgent(&dialog, 20); });
    }
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.runs.size() == 40u;
    })) << recorder.runs.size();
    factory->StopAgent();
    EXPECT_GE(factory->m_nThreads, 1u);
    EXPECT_LT(factory->m_nThreads, 20u);
    EXPECT_EQ(Count(strOut, "threads " + std::to_string(factory->m_nThreads) +
                                " of 20 workers and the monitor started; the rest could not be made: 11 "
                                "Resource temporarily unavailable\n"),
              1u)
        << strOut;
    EXPECT_EQ(Count(strOut, "11 Resource temporarily unavailable"), 1u) << strOut;
    EXPECT_FALSE(recorder.bOverlap);
    factory->ClearAgents();
}
