// What an unattended tester takes from its environment, through the
// factory as the program builds it: the server URL, the settings template
// (used only while no settings file exists) and the tester index in the
// agents' domain.
#include "engine/RunEnvironment.h"
#include "agent/JsonFile.h"
#include "common/Globals.h"
#include "common/ServerUrl.h"
#include "engine/CAgentFactory.h"
#include "engine/LoadConfig.h"
#include "engine/SettingsTemplate.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {
constexpr const char* kBuiltIn = "https://localhost:3181";

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kLongDomain(99, 'd');

struct CASE {
    const char* pszName;
    const char* pszServerUrl;    // PLINTA_SERVER_URL; null: unset
    const char* pszExpectedUrl;  // what the tester uses
    bool bUrlFromEnvironment;    // ... and where it came from
    const char* pszTemplate;     // template file text; null: PLINTA_SETTINGS unset
    const char* pszSettings;     // settings file text before the start; null: none
    const char* pszExpectedNode; // "node" of the settings file after the start; null: no file
    const char* pszIndex;        // PLINTA_TESTER_INDEX; null: unset
    const char* pszHostName;
    const char* pszDomain; // the dialog's domain when the settings name none
    std::string strExpectedDomain;
    const char* pszLine; // a text the console shows at the start; null: none checked
};

const CASE kCases[] = {
    {"nothing set: the build's URL, no file, the domain as set", nullptr, kBuiltIn, false, nullptr, nullptr,
     nullptr, nullptr, "debian", "VGROUP", "VGROUP", "No tester index"},
    {"all from the environment; the index beats the host name", "https://mgmt.example:8443/",
     "https://mgmt.example:8443", true,
     R"({"node": 7, "domain": "RACK", "Node": [{"guid": "2-shared", "id": "9"}]})", nullptr, "7", "3",
     "plinta-9", "VGROUP", "RACK-3", "\"Node\" identities are left out"},
    {"a settings file wins over the template; index from the host name", "http://10.0.0.5", "http://10.0.0.5",
     true, R"({"node": 7, "domain": "RACK"})",
     R"({"node": 2, "domain": "OWN", "Node": [{"guid": "2-kept", "id": "41"}]})", "2", nullptr, "plinta-4",
     "VGROUP", "OWN-4", "is not used"},
    {"an empty settings file reads as none: the template makes it", nullptr, kBuiltIn, false,
     R"({"node": 5, "domain": "RACK"})", "", "5", "", "plinta-0", "VGROUP", "RACK-0", "created from"},
    {"unusable values are said and passed over", "ftp://mgmt.example", kBuiltIn, false, "{ not json", nullptr,
     nullptr, "three", "loadgen7", "VGROUP", "VGROUP", "PLINTA_TESTER_INDEX \"three\" is not"},
    {"a template that is not there; a long domain keeps its index", "https://user:secret@mgmt.example",
     kBuiltIn, false, "", nullptr, nullptr, "12", "h", kLongDomain.c_str(), std::string(96, 'd') + "-12",
     "Started without the settings template"},
    {"a base URL has no path or query", "https://mgmt.example/api", kBuiltIn, false, nullptr, nullptr,
     nullptr, nullptr, "web-01", "VGROUP", "VGROUP-1", nullptr},
    {"a port out of range", "https://mgmt.example:0", kBuiltIn, false, nullptr, nullptr, nullptr, nullptr,
     "x", "VGROUP", "VGROUP", nullptr},
    {"an index too long to be one", "HTTPS://[::1]:3181", "HTTPS://[::1]:3181", true, nullptr, nullptr,
     nullptr, "1234567", "rack-1234567", "VGROUP", "VGROUP", "No tester index"},
};
} // namespace

TEST(RunEnvironmentTest, ServerUrlTemplateAndIndex) {
    for (const CASE& c : kCases) {
        SCOPED_TRACE(c.pszName);
        const SERVER_URL url = ChooseServerUrl(c.pszServerUrl, kBuiltIn);
        EXPECT_EQ(url.strUrl, c.pszExpectedUrl);
        EXPECT_EQ(url.strOrigin, c.bUrlFromEnvironment ? "PLINTA_SERVER_URL" : "built in");
        const std::string strUrlLine = ServerUrlLine(url);
        EXPECT_NE(strUrlLine.find(std::string("Management server ") + c.pszExpectedUrl), std::string::npos);
        // A refused value is said, and never shown: it may carry a password.
        const bool bRefused = c.pszServerUrl && !c.bUrlFromEnvironment;
        EXPECT_EQ(strUrlLine.find("PLINTA_SERVER_URL is not used") != std::string::npos, bRefused)
            << strUrlLine;
        EXPECT_EQ(strUrlLine.find("secret"), std::string::npos) << strUrlLine;

        TempDir dir;
        const std::string strData = dir.Path() + "/Data";
        const std::string strSettings = strData + "/PLINTA.json";
        std::filesystem::create_directories(strData);
        if (c.pszSettings)
            std::ofstream(strSettings) << c.pszSettings;
        RUN_ENVIRONMENT environment;
        if (c.pszTemplate) {
            environment.strSettingsTemplate = dir.Path() + "/template.json";
            if (*c.pszTemplate)
                std::ofstream(environment.strSettingsTemplate) << c.pszTemplate;
        }
        environment.testerIndex = ChooseTesterIndex(c.pszIndex, c.pszHostName);

        g_config = Json::Value();
        FakeDialog dialog;
        dialog.SetItemText(1018, "VAGENT");
        testing::internal::CaptureStdout();
        auto factory = std::make_unique<CAgentFactory>(dir.Path(), dir.Path() + "/ticket.key", environment);
        const std::string strConsole = testing::internal::GetCapturedStdout();
        if (c.pszLine) {
            EXPECT_NE(strConsole.find(c.pszLine), std::string::npos) << strConsole;
        }

        if (c.pszExpectedNode) {
            Json::Value stored;
            ASSERT_TRUE(JsonUtil::File2Json(strSettings, stored)) << ReadAll(strSettings);
            EXPECT_EQ(stored["node"].asString(), c.pszExpectedNode);
        } else {
            EXPECT_FALSE(std::filesystem::exists(strSettings)) << ReadAll(strSettings);
        }

        // The domain the dialog shows comes from the settings; the agents'
        // carries the index.
        LoadConfig(&dialog);
        if (!g_config.isMember("domain"))
            dialog.SetItemText(1020, c.pszDomain);
        const std::string strShown = dialog.GetItemText(1020);
        testing::internal::CaptureStdout();
        factory->CreateAgents(&dialog, "http://127.0.0.1:1", 2);
        testing::internal::GetCapturedStdout();
        const Json::Value& nodes = g_config["Node"];
        ASSERT_GE(nodes.size(), 2u);
        for (const Json::Value& node : nodes) {
            EXPECT_EQ(node["domain"].asString(), c.strExpectedDomain);
            EXPECT_NE(node["guid"].asString(), "2-shared");
        }
        EXPECT_EQ(dialog.GetItemText(1020), strShown);
        if (c.pszSettings && std::string(c.pszSettings).find("2-kept") != std::string::npos) {
            EXPECT_EQ(nodes[0]["guid"].asString(), "2-kept");
            EXPECT_EQ(nodes[0]["id"].asString(), "41");
        }
        testing::internal::CaptureStdout();
        factory->ClearAgents();
        factory.reset();
        testing::internal::GetCapturedStdout();
    }
}

// A template over the settings file's cap is not read: the tester starts
// without it, and no settings file is made from it; at the cap it is used.
TEST(RunEnvironmentTest, ATemplateOverTheCapIsNotRead) {
    TempDir dir;
    const std::string strTemplate = dir.Path() + "/template.json";
    const std::string strSettings = dir.Path() + "/PLINTA.json";
    const CTicketProtection protection(dir.Path() + "/ticket.key");
    const std::string strText = R"({"node": 3})";
    const off_t nSize = static_cast<off_t>(kSettingsFileMaxBytes) + 1;
    std::ofstream(strTemplate) << strText;
    ASSERT_EQ(truncate(strTemplate.c_str(), nSize), 0);
    const SETTINGS_FROM_TEMPLATE refused = CreateSettingsFromTemplate(strTemplate, strSettings, protection);
    EXPECT_EQ(refused.eResult, SETTINGS_TEMPLATE::UNUSABLE);
    EXPECT_EQ(refused.strLine, "Started without the settings template " + strTemplate +
                                   " (PLINTA_SETTINGS): it is larger than a settings file may be (" +
                                   std::to_string(nSize) + " bytes, at most 32 MiB)");
    EXPECT_FALSE(std::filesystem::exists(strSettings));

    std::ofstream(strTemplate) << strText << std::string(kSettingsFileMaxBytes - strText.size(), ' ');
    EXPECT_EQ(CreateSettingsFromTemplate(strTemplate, strSettings, protection).eResult,
              SETTINGS_TEMPLATE::CREATED);
    Json::Value stored;
    ASSERT_TRUE(JsonUtil::File2Json(strSettings, stored));
    EXPECT_EQ(stored["node"].asInt(), 3);
}
