// build/bin/plinta in a program folder of its own, against the stand-in and a
// real mosquitto: what one program folder keeps through a kill -9, and that
// it runs one tester at a time.
#include "common/JsonUtil.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {
Json::Value ParseFile(const std::string& strPath) {
    const std::string strText = ReadFileText(strPath);
    Json::Value doc;
    JsonUtil::String2Json(strText.c_str(), static_cast<uint32_t>(strText.size()), &doc);
    return doc;
}

// A broker, the stand-in whose policy starts the agents, and a copy of the
// tester in a folder of its own whose settings ask for nAgents agents.
struct FOLDER_RUN {
    TestBroker broker;
    TestServer server;
    TempDir folder;
    std::string strProgram = folder.Path() + "/plinta";
    std::string strSettings = folder.Path() + "/Data/PLINTA.json";
    std::string strState = folder.Path() + "/server-state.json";

    bool Start(int nAgents) {
        if (!broker.Start(false))
            return false;
        TEST_SERVER_OPTIONS options;
        options.bPlainHttp = true;
        options.strPolicyJson = R"({"url": "", "version": "", "VAgent": {"run": true, "restapi": "{http}"}})";
        options.servers = {{"{http}", broker.PlainUrl()}};
        options.strStateFile = strState;
        if (!server.Start(options))
            return false;
        std::filesystem::copy_file(std::string(PLINTA_BINARY_DIR) + "/bin/plinta", strProgram);
        std::filesystem::create_directories(folder.Path() + "/Data");
        std::ofstream(strSettings) << R"({"policy": true, "thread": 1, "node": )" << nAgents << "}";
        // The ticket key stays in the folder; the tester asks this stand-in.
        setenv("HOME", folder.Path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder.Path() + "/config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("PLINTA_SERVER_URL", server.HttpUrl().c_str(), 1);
        return true;
    }
    int Registrations() { return server.Stats()["registration"].asInt(); }
    // The guids the stand-in has given ids to, once it has stopped and saved them.
    unsigned KnownGuids() {
        server.Stop();
        return ParseFile(strState)["nodes"].size();
    }
};
} // namespace

// Killed 3 s after every agent registered: the next start in the folder
// registers the devices the server already knows, no new ones.
TEST(ProgramFolderTest, KillAfterRegistrationKeepsTheIdentities) {
    constexpr int kAgents = 5;
    FOLDER_RUN run;
    ASSERT_TRUE(run.Start(kAgents));
    const std::string strLog1 = run.folder.Path() + "/console-1.txt";
    {
        TestProcess tester;
        ASSERT_TRUE(tester.Start({run.strProgram}, strLog1));
        ASSERT_TRUE(WaitUntil([&] { return run.Registrations() >= kAgents; }, std::chrono::seconds(60)))
            << ReadFileText(strLog1) << run.server.Log();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        tester.Kill();
    }

    const std::string strLog2 = run.folder.Path() + "/console-2.txt";
    TestProcess tester;
    ASSERT_TRUE(tester.Start({run.strProgram}, strLog2));
    ASSERT_TRUE(WaitUntil([&] { return run.Registrations() >= 2 * kAgents; }, std::chrono::seconds(60)))
        << ReadFileText(strLog2) << run.server.Log();
    EXPECT_EQ(tester.Stop(std::chrono::seconds(20)), 0) << ReadFileText(strLog2);

    EXPECT_EQ(run.KnownGuids(), static_cast<unsigned>(kAgents))
        << ReadFileText(run.strState) << ReadFileText(strLog1) << ReadFileText(strLog2);
    const Json::Value saved = ParseFile(run.strSettings);
    ASSERT_EQ(saved["Node"].size(), static_cast<unsigned>(kAgents)) << ReadFileText(run.strSettings);
    const Json::Value known = ParseFile(run.strState)["nodes"];
    for (const Json::Value& node : saved["Node"]) {
        const std::string strGuid = node["guid"].asString();
        EXPECT_TRUE(known.isMember(strGuid)) << strGuid;
        EXPECT_EQ(node["id"].asString(), known[strGuid].asString());
    }
}

// A second copy started in the folder of a running one ends with exit code
// 1 and a line naming the folder and the holder, and registers nothing: the
// first copy's sessions stay its own.
TEST(ProgramFolderTest, SecondCopyInTheFolderEndsAndTakesNothing) {
    constexpr int kAgents = 3;
    FOLDER_RUN run;
    ASSERT_TRUE(run.Start(kAgents));
    const std::string strLog1 = run.folder.Path() + "/console-1.txt";
    TestProcess first;
    ASSERT_TRUE(first.Start({run.strProgram}, strLog1));
    ASSERT_TRUE(WaitUntil([&] { return run.Registrations() >= kAgents; }, std::chrono::seconds(60)))
        << ReadFileText(strLog1) << run.server.Log();
    ASSERT_TRUE(WaitUntil([&] { return run.broker.LogText().find("CONNACK") != std::string::npos; }));

    const std::string strLog2 = run.folder.Path() + "/console-2.txt";
    const auto started = std::chrono::steady_clock::now();
    // Bounded, so that a copy that goes on fails the test rather than holding it.
    EXPECT_EQ(RunProgram({"timeout", "-s", "KILL", "20", run.strProgram}, strLog2), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const std::string strConsole = ReadFileText(strLog2);
    EXPECT_NE(strConsole.find(run.folder.Path() + "/Data is held by process " + std::to_string(first.Pid())),
              std::string::npos)
        << strConsole;
    EXPECT_EQ(strConsole.find("CAgentFactory"), std::string::npos) << strConsole;

    // Time for a takeover to show, had the second copy gone on.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(run.Registrations(), kAgents) << run.server.Log();
    EXPECT_EQ(run.broker.LogText().find("already connected"), std::string::npos) << run.broker.LogText();
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(first.Stop(std::chrono::seconds(20)), 0) << ReadFileText(strLog1);
    EXPECT_EQ(ParseFile(run.strSettings)["Node"].size(), static_cast<unsigned>(kAgents));
}
