#include "engine/Settings.h"
#include "agent/JsonFile.h"
#include "common/Globals.h"
#include "engine/LoadConfig.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& strPath, const std::string& strText) {
    std::ofstream(strPath, std::ios::binary) << strText;
}

std::vector<std::string> FilesIn(const std::string& strDir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(strDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string strName = e->d_name;
            if (strName != "." && strName != "..")
                names.push_back(strName);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Json::Value Parse(const std::string& strText) {
    Json::Value v;
    EXPECT_TRUE(JsonUtil::String2Json(strText.data(), static_cast<uint32_t>(strText.size()), &v)) << strText;
    return v;
}

struct SettingsFixture : ::testing::Test {
    TempDir dir;
    CTicketProtection protection{dir.Path() + "/key/ticket.key"};
    std::string strPath = dir.Path() + "/PLINTA.json";
};
} // namespace

TEST_F(SettingsFixture, WithoutAFileTheDialogShowsTheDefaults) {
    EXPECT_EQ(LoadSettingsFile(strPath, protection, g_config), SETTINGS_LOAD::MISSING);
    EXPECT_TRUE(g_config.isObject());
    EXPECT_EQ(g_config.size(), 0u);
    WriteAll(strPath, "");
    EXPECT_EQ(LoadSettingsFile(strPath, protection, g_config), SETTINGS_LOAD::MISSING);

    FakeDialog dialog;
    dialog.SetItemText(1007, "old message");
    g_bRestApi = g_bStatus = g_bSystem = g_bPolicy = false;
    g_nTimeout = 1;
    LoadConfig(&dialog);
    EXPECT_EQ(dialog.GetItemText(1012), "100");
    EXPECT_EQ(dialog.GetItemText(1014), "4");
    EXPECT_EQ(dialog.GetItemText(1018), "VAGENT");
    EXPECT_EQ(dialog.GetItemText(1020), "VGROUP");
    EXPECT_EQ(dialog.GetItemText(1006), DefaultServerUrl());
    EXPECT_EQ(dialog.GetItemText(1036), "60");
    EXPECT_EQ(dialog.GetItemText(1007), "");
    EXPECT_EQ(g_nTimeout, 60);
    EXPECT_TRUE(g_bRestApi && g_bStatus && g_bSystem && g_bPolicy);
    for (int nId : {1023, 1026, 1028, 1039})
        EXPECT_TRUE(dialog.IsItemChecked(nId)) << nId;
    for (int nId : {1001, 1003, 1005})
        EXPECT_FALSE(dialog.IsItemEnabled(nId)) << nId;

    // A null member that a non-const lookup left in the document before the
    // dialog existed counts as missing: the defaults still hold.
    g_config["node"];
    g_config["thread"];
    g_config["policy"];
    g_config["name"];
    g_config["Options"]["timeout"];
    g_bPolicy = false;
    FakeDialog first;
    LoadConfig(&first);
    EXPECT_EQ(first.GetItemText(1012), "100");
    EXPECT_EQ(first.GetItemText(1014), "4");
    EXPECT_EQ(first.GetItemText(1018), "VAGENT");
    EXPECT_EQ(first.GetItemText(1036), "60");
    EXPECT_TRUE(g_bPolicy);
    g_config = Json::Value();
}

TEST_F(SettingsFixture, StoredValuesReachTheDialogUnchanged) {
    WriteAll(strPath, R"({"node": 10, "thread": 2, "name": "이름", "domain": "D", "server": "http://s:1",
                          "policy": false, "Options": {"restapi": false, "status": true, "system": false,
                          "timeout": 3}})");
    ASSERT_EQ(LoadSettingsFile(strPath, protection, g_config), SETTINGS_LOAD::LOADED);
    FakeDialog dialog;
    LoadConfig(&dialog);
    EXPECT_EQ(dialog.GetItemText(1012), "10");
    EXPECT_EQ(dialog.GetItemText(1014), "2");
    EXPECT_EQ(dialog.GetItemText(1018), "이름");
    EXPECT_EQ(dialog.GetItemText(1006), "http://s:1");
    // No lower bound for the value from the file.
    EXPECT_EQ(g_nTimeout, 3);
    EXPECT_EQ(dialog.GetItemText(1036), "3");
    EXPECT_FALSE(g_bPolicy);
    EXPECT_FALSE(dialog.IsItemChecked(1039));
    EXPECT_FALSE(dialog.IsItemChecked(1023));
    EXPECT_TRUE(dialog.IsItemChecked(1026));
    EXPECT_FALSE(g_bSystem);
    g_bRestApi = g_bStatus = g_bSystem = g_bPolicy = true;
    g_nTimeout = 60;
}

TEST_F(SettingsFixture, TicketsAreStoredProtectedAndReadBackPlain) {
    Json::Value doc(Json::objectValue);
    doc["node"] = 2;
    Json::Value a(Json::objectValue);
    a["guid"] = "2-aaaa";
    a["id"] = "dev-1";
    a["ticket"] = "ticket-in-clear-1";
    Json::Value b(Json::objectValue);
    b["guid"] = "2-bbbb";
    b["id"] = Json::Value();
    b["ticket"] = Json::Value();
    doc["Node"].append(a);
    doc["Node"].append(b);
    ASSERT_TRUE(SaveSettingsFile(strPath, doc, protection));
    const std::string strText = ReadAll(strPath);
    EXPECT_EQ(strText.find("ticket-in-clear-1"), std::string::npos);
    EXPECT_NE(strText.find(CTicketProtection::kPrefix), std::string::npos);
    // The document handed in keeps the plain ticket.
    EXPECT_EQ(doc["Node"][0]["ticket"].asString(), "ticket-in-clear-1");
    // Styled with one blank of indentation.
    EXPECT_NE(strText.find("\n \"Node\" : \n ["), std::string::npos) << strText;

    Json::Value loaded;
    ASSERT_EQ(LoadSettingsFile(strPath, protection, loaded), SETTINGS_LOAD::LOADED);
    EXPECT_EQ(loaded, doc);

    // A plain ticket (an older file) is taken as it is; another user's sealed one reads as empty.
    Json::Value stored = Parse(strText);
    stored["Node"][1]["ticket"] = "plain-ticket";
    JsonUtil::Json2File(stored, strPath);
    CTicketProtection other(dir.Path() + "/other/ticket.key");
    std::string strUnused;
    ASSERT_TRUE(other.Protect("x", &strUnused));
    ASSERT_EQ(LoadSettingsFile(strPath, other, loaded), SETTINGS_LOAD::LOADED);
    EXPECT_EQ(loaded["Node"][0]["ticket"].asString(), "");
    EXPECT_EQ(loaded["Node"][0]["id"].asString(), "dev-1");
    EXPECT_EQ(loaded["Node"][1]["ticket"].asString(), "plain-ticket");
}

// Without the key that sealed them (another HOME, sudo without -H), the
// tickets read as empty and are said once; the file keeps each of them as
// stored until its agent has a new ticket.
TEST_F(SettingsFixture, TicketsWhoseKeyIsMissingStayInTheFileAsStored) {
    Json::Value doc(Json::objectValue);
    for (const char* pszTicket : {"tk-0", "tk-1", "tk-2"}) {
        Json::Value entry(Json::objectValue);
        entry["guid"] = std::string("2-") + pszTicket;
        entry["ticket"] = pszTicket;
        doc["Node"].append(entry);
    }
    ASSERT_TRUE(SaveSettingsFile(strPath, doc, protection));
    const Json::Value original = Parse(ReadAll(strPath));

    const struct {
        const char* pszName;
        const char* pszKeyContent; // null: no key file at all
        bool bNewTicketStored;
    } cases[] = {
        {"no key file (a new one is made for new tickets)", nullptr, true},
        {"a key file that is no key", "short", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        JsonUtil::Json2File(original, strPath);
        const std::string strOtherKey = dir.Path() + "/" + std::to_string(&c - cases) + "/ticket.key";
        if (c.pszKeyContent) {
            mkdir((dir.Path() + "/" + std::to_string(&c - cases)).c_str(), 0700);
            WriteAll(strOtherKey, c.pszKeyContent);
            chmod(strOtherKey.c_str(), 0600);
        }
        CTicketProtection other(strOtherKey);
        UNOPENED_TICKETS unopened;
        Json::Value loaded;
        testing::internal::CaptureStdout();
        ASSERT_EQ(LoadSettingsFile(strPath, other, loaded, &unopened), SETTINGS_LOAD::LOADED);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(strOut.rfind("tickets: 3 protected tickets cannot be opened (", 0), 0u) << strOut;
        EXPECT_EQ(std::count(strOut.begin(), strOut.end(), '\n'), 1) << strOut;
        EXPECT_NE(strOut.find(strOtherKey), std::string::npos) << strOut;
        for (const Json::Value& entry : loaded["Node"])
            EXPECT_EQ(entry["ticket"].asString(), "");

        // Entry 1 registered again and has a ticket of its own; entry 2
        // never changed; entry 0 went through a stop (empty text, not null).
        loaded["Node"][0]["ticket"] = "";
        loaded["Node"][1]["ticket"] = "tk-new";
        testing::internal::CaptureStdout();
        ASSERT_TRUE(SaveSettingsFile(strPath, loaded, other, &unopened));
        testing::internal::GetCapturedStdout();
        const Json::Value saved = Parse(ReadAll(strPath));
        EXPECT_EQ(saved["Node"][0]["ticket"], original["Node"][0]["ticket"]);
        EXPECT_EQ(saved["Node"][2]["ticket"], original["Node"][2]["ticket"]);
        EXPECT_EQ(ReadAll(strPath).find("tk-new"), std::string::npos);
        if (c.bNewTicketStored) {
            EXPECT_EQ(other.Unprotect(saved["Node"][1]["ticket"].asString()), "tk-new");
            EXPECT_EQ(unopened.count(1), 0u);
        } else {
            // A new ticket that cannot be protected never replaces the stored one.
            EXPECT_EQ(saved["Node"][1]["ticket"], original["Node"][1]["ticket"]);
        }
        // The right key still opens what was kept.
        ASSERT_EQ(LoadSettingsFile(strPath, protection, loaded), SETTINGS_LOAD::LOADED);
        EXPECT_EQ(loaded["Node"][0]["ticket"].asString(), "tk-0");
        EXPECT_EQ(loaded["Node"][2]["ticket"].asString(), "tk-2");
    }
}

TEST_F(SettingsFixture, AFileThatIsNotJsonIsKeptAsideAndDefaultsApply) {
    const std::string strBroken = "{\"Node\": [{\"guid\": \"2-keep-me\"}], \"node\": 3,";
    WriteAll(strPath, strBroken);
    testing::internal::CaptureStdout();
    Json::Value loaded;
    EXPECT_EQ(LoadSettingsFile(strPath, protection, loaded), SETTINGS_LOAD::REPAIRED);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loaded.isObject());
    EXPECT_EQ(loaded.size(), 0u);
    const auto names = FilesIn(dir.Path());
    std::string strAside;
    for (const auto& name : names)
        if (name.rfind("PLINTA.json.broken-", 0) == 0)
            strAside = name;
    ASSERT_FALSE(strAside.empty());
    EXPECT_EQ(ReadAll(dir.Path() + "/" + strAside), strBroken);
    EXPECT_NE(strOut.find("is not valid JSON; kept as " + dir.Path() + "/" + strAside), std::string::npos)
        << strOut;

    // A second broken file on the same second gets a name of its own.
    WriteAll(strPath, "not json");
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadSettingsFile(strPath, protection, loaded), SETTINGS_LOAD::REPAIRED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadAll(dir.Path() + "/" + strAside), strBroken);
    EXPECT_EQ(FilesIn(dir.Path()).size(), names.size() + 1);
}

TEST_F(SettingsFixture, MembersOfOtherTypesFallBackAndIdentitiesSurvive) {
    const std::string strText = R"({"node": "ten", "thread": 4, "name": 5, "policy": "yes", "ca": 5,
        "Options": {"timeout": 2.5, "status": false},
        "Node": [{"guid": "2-one", "id": "d1", "ticket": "t1", "name": ["x"]},
                 "not an entry",
                 {"guid": {"a": 1}, "id": "d3", "ticket": 7}]})";
    WriteAll(strPath, strText);
    testing::internal::CaptureStdout();
    Json::Value loaded;
    EXPECT_EQ(LoadSettingsFile(strPath, protection, loaded), SETTINGS_LOAD::REPAIRED);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("node, name, policy, ca, Options.timeout, Node[0].name, Node[1], Node[2].guid, "
                          "Node[2].ticket"),
              std::string::npos)
        << strOut;
    // The original stays where it was and a copy is kept beside it.
    EXPECT_EQ(ReadAll(strPath), strText);
    const auto names = FilesIn(dir.Path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(ReadAll(dir.Path() + "/" + names[1]), strText);

    EXPECT_FALSE(loaded.isMember("node"));
    EXPECT_FALSE(loaded.isMember("name"));
    EXPECT_FALSE(loaded.isMember("ca"));
    EXPECT_EQ(CaFileSetting(loaded), "");
    EXPECT_EQ(loaded["thread"].asInt(), 4);
    EXPECT_FALSE(loaded["Options"].isMember("timeout"));
    EXPECT_FALSE(loaded["Options"]["status"].asBool());
    ASSERT_EQ(loaded["Node"].size(), 3u);
    EXPECT_EQ(loaded["Node"][0]["guid"].asString(), "2-one");
    EXPECT_EQ(loaded["Node"][0]["ticket"].asString(), "t1");
    EXPECT_TRUE(loaded["Node"][0]["name"].isNull());
    EXPECT_TRUE(loaded["Node"][1].isObject());
    EXPECT_TRUE(loaded["Node"][2]["guid"].isNull());
    EXPECT_EQ(loaded["Node"][2]["id"].asString(), "d3");

    FakeDialog dialog;
    g_config = loaded;
    LoadConfig(&dialog);
    EXPECT_EQ(dialog.GetItemText(1012), "100");
    EXPECT_EQ(dialog.GetItemText(1018), "VAGENT");
    EXPECT_EQ(dialog.GetItemText(1036), "60");

    // A root that is not an object.
    WriteAll(strPath, "[1, 2]");
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadSettingsFile(strPath, protection, loaded), SETTINGS_LOAD::REPAIRED);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loaded.isObject());
    g_config = Json::Value();
}

// A settings file over the cap is refused before it is read: the file
// stays as it was, the line says why, and the memory of the process does not
// grow by the file's size. At the cap it is read.
TEST_F(SettingsFixture, AFileOverTheCapIsRefusedUnreadAndKept) {
    const off_t nSize = static_cast<off_t>(kSettingsFileMaxBytes) + 1;
    // A valid beginning, then holes: reading it would take the whole size in memory.
    WriteAll(strPath, "{\"node\": 3, \"Node\": [{\"guid\": \"2-keep-me\"}], \"x\": \"");
    ASSERT_EQ(truncate(strPath.c_str(), nSize), 0);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    testing::internal::CaptureStdout();
    Json::Value loaded;
    EXPECT_EQ(LoadSettingsFile(strPath, protection, loaded), SETTINGS_LOAD::BLOCKED);
    const std::string strOut = testing::internal::GetCapturedStdout();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB grown";
    EXPECT_NE(strOut.find("settings file " + strPath + " is larger than 32 MiB (" + std::to_string(nSize) +
                          " bytes): not read, and not overwritten"),
              std::string::npos)
        << strOut;
    EXPECT_EQ(loaded, Json::Value(Json::objectValue));
    struct stat st {};
    ASSERT_EQ(stat(strPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, nSize);
    EXPECT_EQ(FilesIn(dir.Path()).size(), 1u) << "nothing kept aside, nothing new";

    const std::string strAtCap = "{\"node\": 3}";
    WriteAll(strPath, strAtCap + std::string(kSettingsFileMaxBytes - strAtCap.size(), ' '));
    EXPECT_EQ(LoadSettingsFile(strPath, protection, loaded), SETTINGS_LOAD::LOADED);
    EXPECT_EQ(loaded["node"].asInt(), 3);
}
