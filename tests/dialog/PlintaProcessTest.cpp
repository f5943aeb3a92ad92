// build/bin/plinta as a child in a program folder of its own: a signal ends
// it through the dialog's close (settings saved, exit code 0), also when no
// display exists at all; a display platform that cannot start ends it with a
// clear line and a non-zero code.
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/process/CSlowServer.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <utility>
#include <vector>

namespace {
std::string ReadFile(const std::string& strPath) {
    std::ifstream file(strPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The handlers of both signals are in place from the start; a signal closes
// the dialog and saves once the start-up check is over (the factory made).
bool CatchesSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.rfind("SigCgt:", 0) == 0) {
            const unsigned long long nMask = std::stoull(strLine.substr(7), nullptr, 16);
            const unsigned long long nWanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
            return (nMask & nWanted) == nWanted;
        }
    }
    return false;
}
bool PastStartUp(pid_t pid, const std::string& strLog) {
    return CatchesSignals(pid) && ReadFile(strLog).find("CAgentFactory::CAgentFactory") != std::string::npos;
}

// Sets or removes environment variables for the children started while it
// lives; the test's own values come back afterwards.
class CScopedEnvironment {
public:
    void Set(const char* pszName, const char* pszValue) {
        const char* pszOld = std::getenv(pszName);
        m_saved.emplace_back(pszName, pszOld ? std::optional<std::string>(pszOld) : std::nullopt);
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~CScopedEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A copy of the tester in a folder of its own, so its "Data" is the test's.
struct PROGRAM_FOLDER {
    TempDir folder;
    std::string strProgram = folder.Path() + "/plinta";
    std::string strSettings = folder.Path() + "/Data/PLINTA.json";
    std::string strLog = folder.Path() + "/console.txt";

    // bFirstRun: the program alone in its folder, as a new user starts it.
    explicit PROGRAM_FOLDER(bool bFirstRun = false) {
        std::filesystem::copy_file(std::string(PLINTA_BINARY_DIR) + "/bin/plinta", strProgram);
        if (bFirstRun)
            return;
        std::filesystem::create_directories(folder.Path() + "/Data");
        // Some keys only: the save writes them all.
        std::ofstream(strSettings) << R"({"name": "SIGNALLED", "policy": false, "node": 7})";
    }
    void Isolate(CScopedEnvironment& environment) const {
        // The ticket key and anything else per user stay inside the folder.
        environment.Set("HOME", folder.Path().c_str());
        environment.Set("XDG_CONFIG_HOME", (folder.Path() + "/config").c_str());
    }
    Json::Value Settings() const {
        const std::string strText = ReadFile(strSettings);
        Json::Value doc;
        JsonUtil::String2Json(strText.c_str(), static_cast<uint32_t>(strText.size()), &doc);
        return doc;
    }
};
} // namespace

TEST(PlintaProcessTest, SignalsCloseTheDialogAndSaveTheSettings) {
    struct CASE {
        const char* pszName;
        const char* pszPlatform; // null: none chosen
        bool bDisplayless;
        int nSignal;
    } cases[] = {
        {"offscreen, SIGTERM", "offscreen", false, SIGTERM},
        {"no display at all, SIGTERM", nullptr, true, SIGTERM},
        {"offscreen, SIGINT", "offscreen", false, SIGINT},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        PROGRAM_FOLDER program;
        CScopedEnvironment environment;
        program.Isolate(environment);
        environment.Set("QT_QPA_PLATFORM", c.pszPlatform);
        if (c.bDisplayless) {
            environment.Set("DISPLAY", nullptr);
            environment.Set("WAYLAND_DISPLAY", nullptr);
        }
        TestProcess process;
        ASSERT_TRUE(process.Start({program.strProgram}, program.strLog));
        ASSERT_TRUE(WaitUntil([&] { return PastStartUp(process.Pid(), program.strLog); }))
            << ReadFile(program.strLog);

        if (c.nSignal == SIGTERM) {
            EXPECT_EQ(process.Stop(std::chrono::seconds(20)), 0) << ReadFile(program.strLog);
        } else {
            kill(process.Pid(), c.nSignal);
            EXPECT_TRUE(WaitUntil([&] { return !process.Running(); })) << ReadFile(program.strLog);
        }

        const std::string strConsole = ReadFile(program.strLog);
        EXPECT_NE(strConsole.find("CAgentFactory::SaveConfig"), std::string::npos) << strConsole;
        EXPECT_EQ(strConsole.find("No display could be reached") != std::string::npos, c.bDisplayless)
            << strConsole;
        const Json::Value saved = program.Settings();
        EXPECT_EQ(saved["name"].asString(), "SIGNALLED");
        EXPECT_EQ(saved["node"].asInt(), 7);
        EXPECT_EQ(saved["thread"].asInt(), 4);
        EXPECT_FALSE(saved["policy"].asBool());
        EXPECT_TRUE(saved["Options"]["restapi"].asBool());
    }
}

// Started in an empty folder, closed by SIGTERM: every default of the
// settings holds and is what the first save writes.
TEST(PlintaProcessTest, FirstRunSavesTheDefaults) {
    PROGRAM_FOLDER program(true);
    CScopedEnvironment environment;
    program.Isolate(environment);
    environment.Set("QT_QPA_PLATFORM", "offscreen");
    // Polling is on by default: in a network namespace of its own, no server
    // that happens to run on this machine can answer the first run.
    std::vector<std::string> argv = {program.strProgram};
    if (RunProgram({"unshare", "--net", "--map-root-user", "true"}) == 0)
        argv.insert(argv.begin(), {"unshare", "--net", "--map-root-user"});
    TestProcess process;
    ASSERT_TRUE(process.Start(argv, program.strLog));
    ASSERT_TRUE(WaitUntil([&] { return PastStartUp(process.Pid(), program.strLog); }))
        << ReadFile(program.strLog);
    EXPECT_EQ(process.Stop(std::chrono::seconds(20)), 0) << ReadFile(program.strLog);

    Json::Value expected(Json::objectValue);
    expected["node"] = 100;
    expected["thread"] = 4;
    expected["name"] = "VAGENT";
    expected["domain"] = "VGROUP";
    expected["server"] = DefaultServerUrl();
    expected["policy"] = true;
    expected["Options"]["restapi"] = true;
    expected["Options"]["status"] = true;
    expected["Options"]["system"] = true;
    expected["Options"]["timeout"] = 60;
    EXPECT_EQ(program.Settings(), expected) << ReadFile(program.strSettings) << ReadFile(program.strLog);
}

// An unattended first start, as a container makes it: the server, the
// settings and the index come from the environment, the policy of that
// server starts the agents, and the identities they get stay in the file
// made from the template.
TEST(PlintaProcessTest, UnattendedStartTakesItsServerSettingsAndIndexFromTheEnvironment) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(false)) << broker.Folder();
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    // Only the plain listener is named to the tester: every policy read and
    // registration it makes went to the URL of its environment. The first
    // policy names no REST API: the dialog refuses the start, and with no
    // one to see it, says so on the console.
    options.strPolicyJson = R"({"url": "", "version": "", "VAgent": {"run": true}})";
    options.servers = {{"{http}", broker.PlainUrl()}};
    ASSERT_TRUE(server.Start(options));

    PROGRAM_FOLDER program(true);
    const std::string strTemplate = program.folder.Path() + "/template.json";
    std::ofstream(strTemplate) << R"({"node": 3, "thread": 1, "policy": true, "domain": "RACK",
                                      "Node": [{"guid": "2-from-the-template"}]})";
    CScopedEnvironment environment;
    program.Isolate(environment);
    environment.Set("QT_QPA_PLATFORM", "offscreen");
    environment.Set("PLINTA_SERVER_URL", (server.HttpUrl() + "/").c_str());
    environment.Set("PLINTA_SETTINGS", strTemplate.c_str());
    environment.Set("PLINTA_TESTER_INDEX", "5");
    TestProcess process;
    ASSERT_TRUE(process.Start({program.strProgram}, program.strLog));
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(program.strLog).find("dialog message RESTAPI") != std::string::npos;
    })) << ReadFile(program.strLog);
    // The design's text, then its English.
    EXPECT_NE(
        ReadFile(program.strLog).find("dialog message RESTAPI를 입력하세요. (enter the agents' REST API"),
        std::string::npos)
        << ReadFile(program.strLog);
    ASSERT_TRUE(
        server.SetPolicy(R"({"url": "", "version": "", "VAgent": {"run": true, "restapi": "{http}"}})"));
    ASSERT_TRUE(
        WaitUntil([&] { return server.Stats()["registration"].asInt() >= 3; }, std::chrono::seconds(60)))
        << ReadFile(program.strLog) << server.Log();
    // A policy read or two within the run, which the registrations must not count.
    const int nPolicyReads = server.Stats()["policy"].asInt();
    ASSERT_TRUE(WaitUntil([&] { return server.Stats()["policy"].asInt() >= nPolicyReads + 2; },
                          std::chrono::seconds(20)))
        << server.Log();
    EXPECT_EQ(process.Stop(std::chrono::seconds(20)), 0) << ReadFile(program.strLog);

    const std::string strConsole = ReadFile(program.strLog);
    // The run's figures agree with the server's and with each other: the
    // registrations it answered, apart from the policy reads it served, and
    // the documents sent made up of their kinds.
    std::string strSummary;
    for (const auto& entry : std::filesystem::directory_iterator(program.folder.Path() + "/Data"))
        if (entry.path().filename().string().rfind("report-", 0) == 0)
            strSummary = ReadFile(entry.path().string() + "/summary.json");
    Json::Value summary;
    ASSERT_TRUE(JsonUtil::String2Json(strSummary.c_str(), static_cast<uint32_t>(strSummary.size()), &summary))
        << strConsole;
    const Json::Value& registrations = summary["registrations"];
    EXPECT_EQ(registrations["total"].asInt(), server.Stats()["registration"].asInt()) << strSummary;
    EXPECT_EQ(registrations["total"].asInt(), registrations["ok"].asInt() + registrations["status"].asInt() +
                                                  registrations["no_answer"].asInt() +
                                                  registrations["unreadable"].asInt());
    EXPECT_GE(summary["policy_reads"].asInt(), 2) << strSummary;
    const Json::Value& documents = summary["documents"];
    EXPECT_GT(documents["system"].asInt(), 0) << strSummary;
    EXPECT_EQ(documents["status_copies"].asInt(), documents["status"].asInt()) << strSummary;
    EXPECT_EQ(documents["sent"].asInt(),
              documents["status"].asInt() + documents["status_copies"].asInt() + documents["system"].asInt())
        << strSummary;
    EXPECT_NE(strConsole.find("        policy reads " + summary["policy_reads"].asString() + "\n"),
              std::string::npos)
        << strConsole;
    EXPECT_NE(strConsole.find("Management server " + server.HttpUrl() + " (PLINTA_SERVER_URL)"),
              std::string::npos)
        << strConsole;
    EXPECT_NE(strConsole.find("created from the settings template " + strTemplate), std::string::npos)
        << strConsole;
    EXPECT_NE(strConsole.find("Tester index 5 (PLINTA_TESTER_INDEX)"), std::string::npos) << strConsole;
    const Json::Value saved = program.Settings();
    EXPECT_EQ(saved["domain"].asString(), "RACK");
    EXPECT_EQ(saved["thread"].asInt(), 1);
    ASSERT_EQ(saved["Node"].size(), 3u) << ReadFile(program.strSettings);
    for (const Json::Value& node : saved["Node"]) {
        EXPECT_EQ(node["domain"].asString(), "RACK-5");
        EXPECT_NE(node["guid"].asString(), "2-from-the-template");
        EXPECT_FALSE(node["id"].asString().empty()) << ReadFile(program.strSettings);
    }
}

TEST(PlintaProcessTest, DisplayThatCannotStartEndsWithAClearMessage) {
    PROGRAM_FOLDER program;
    CScopedEnvironment environment;
    program.Isolate(environment);
    // The operator chose a display platform, and there is no display.
    environment.Set("QT_QPA_PLATFORM", "xcb");
    environment.Set("DISPLAY", nullptr);
    environment.Set("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(RunProgram({program.strProgram}, program.strLog), 2);
    const std::string strConsole = ReadFile(program.strLog);
    EXPECT_NE(strConsole.find("The dialog cannot be created"), std::string::npos) << strConsole;
}

namespace {
// The identities of the settings' "Node" entries: guid and device id.
std::vector<std::pair<std::string, std::string>> Identities(const Json::Value& settings) {
    std::vector<std::pair<std::string, std::string>> identities;
    for (const Json::Value& node : settings["Node"])
        identities.emplace_back(node["guid"].asString(), node["id"].asString());
    return identities;
}

// SIGTERM, and the exit code if the process ended within 5 s (-1 else: it
// was then killed); the time it took in *pElapsed.
int StopWithinFiveSeconds(TestProcess& process, std::chrono::milliseconds* pElapsed) {
    const auto start = std::chrono::steady_clock::now();
    const int nCode = process.Stop(std::chrono::seconds(5));
    *pElapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return nCode;
}
} // namespace

// A server that trickles (one byte every 0.5 s of an announced 100,000)
// holds no stop: a SIGTERM during the start-up's policy read, the dialog's
// policy read or a registration in flight ends the tester within 5 s with
// exit code 0, and the identities that agents registered before stay saved.
TEST(PlintaProcessTest, SignalDuringASlowReadEndsAtOnceAndKeepsTheIdentities) {
    PROGRAM_FOLDER program(true);
    CScopedEnvironment environment;
    program.Isolate(environment);
    environment.Set("QT_QPA_PLATFORM", "offscreen");
    {
        TestBroker broker;
        ASSERT_TRUE(broker.Start(false)) << broker.Folder();
        TestServer server;
        TEST_SERVER_OPTIONS options;
        options.bPlainHttp = true;
        options.strPolicyJson = R"({"url": "", "version": "", "VAgent": {"run": true, "restapi": "{http}"}})";
        options.servers = {{"{http}", broker.PlainUrl()}};
        ASSERT_TRUE(server.Start(options));
        const std::string strTemplate = program.folder.Path() + "/template.json";
        std::ofstream(strTemplate) << R"({"node": 3, "thread": 1, "policy": true})";
        environment.Set("PLINTA_SERVER_URL", server.HttpUrl().c_str());
        environment.Set("PLINTA_SETTINGS", strTemplate.c_str());
        TestProcess process;
        ASSERT_TRUE(process.Start({program.strProgram}, program.strLog));
        ASSERT_TRUE(
            WaitUntil([&] { return server.Stats()["registration"].asInt() >= 3; }, std::chrono::seconds(60)))
            << ReadFile(program.strLog) << server.Log();
        ASSERT_EQ(process.Stop(std::chrono::seconds(20)), 0) << ReadFile(program.strLog);
    }
    const auto registered = Identities(program.Settings());
    ASSERT_EQ(registered.size(), 3u) << ReadFile(program.strSettings);
    for (const auto& [strGuid, strId] : registered)
        ASSERT_FALSE(strId.empty()) << ReadFile(program.strSettings);

    enum class READ { kStartUp, kPoll, kRegistration };
    const struct CASE {
        const char* pszName;
        READ read;
    } cases[] = {
        {"the start-up's policy read", READ::kStartUp},
        {"the dialog's policy read", READ::kPoll},
        {"a registration in flight", READ::kRegistration},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        CSlowServer slow;
        const std::string strRun = c.read == READ::kRegistration ? "true" : "false";
        slow.Route("/api/v1/plinta", c.read == READ::kStartUp
                                         ? CSlowServer::Trickle(100000)
                                         : CSlowServer::Json(R"({"VAgent": {"run": )" + strRun +
                                                             R"(, "restapi": ")" + slow.Url() + "\"}}"));
        slow.Route("/api/v2/node", CSlowServer::Trickle(100000));
        environment.Set("PLINTA_SERVER_URL", slow.Url().c_str());
        const std::string strLog =
            program.folder.Path() + "/" + std::to_string(static_cast<int>(c.read)) + ".txt";
        TestProcess process;
        ASSERT_TRUE(process.Start({program.strProgram}, strLog));
        if (c.read == READ::kStartUp) {
            ASSERT_TRUE(WaitUntil([&] { return slow.Requests("/api/v1/plinta") >= 1; }));
        } else if (c.read == READ::kPoll) {
            ASSERT_TRUE(WaitUntil([&] { return PastStartUp(process.Pid(), strLog); })) << ReadFile(strLog);
            slow.Route("/api/v1/plinta", CSlowServer::Trickle(100000));
            ASSERT_TRUE(WaitUntil([&] { return slow.Requests("/api/v1/plinta") >= 2; }));
        } else {
            ASSERT_TRUE(
                WaitUntil([&] { return slow.Requests("/api/v2/node") >= 1; }, std::chrono::seconds(30)))
                << ReadFile(strLog);
        }
        // Well into the read: the server has sent its head and some bytes.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::chrono::milliseconds elapsed{};
        EXPECT_EQ(StopWithinFiveSeconds(process, &elapsed), 0) << ReadFile(strLog);
        std::printf("SIGTERM during %s: exit after %lld ms\n", c.pszName,
                    static_cast<long long>(elapsed.count()));
        EXPECT_EQ(Identities(program.Settings()), registered) << ReadFile(program.strSettings);
        EXPECT_EQ(ReadFile(strLog).find("CAgentFactory::SaveConfig") != std::string::npos,
                  c.read != READ::kStartUp)
            << ReadFile(strLog);
    }
}

// Update offers that would never end: an endless body is cut at the size
// cap, a trickled one at the low-speed limit; each is refused with the line
// that names the bound, nothing of it is left, and the start-up goes on (the
// dialog's loop answers SIGTERM with exit code 0).
TEST(PlintaProcessTest, UpdateOffersThatNeverEndAreRefusedAndTheStartUpGoesOn) {
    const struct CASE {
        const char* pszName;
        CSlowServer::ROUTE route;
        const char* pszLine;
    } cases[] = {
        {"an endless body", CSlowServer::Endless(),
         "CheckPolicy: update not installed: the download is over its size cap of 268435456 bytes\n"},
        {"a trickled body", CSlowServer::Trickle(100000),
         "CheckPolicy: update not installed: the download was slower than 1024 bytes/s for 30 s\n"},
    };
    // Side by side: the trickled one takes the low-speed limit's 30 s.
    struct RUN {
        PROGRAM_FOLDER program;
        CSlowServer server;
        TestProcess process;
    };
    std::vector<std::unique_ptr<RUN>> runs;
    for (const CASE& c : cases) {
        auto pRun = std::make_unique<RUN>();
        pRun->server.Route("/update/plinta", c.route);
        pRun->server.Route("/api/v1/plinta",
                           CSlowServer::Json(R"({"version": "9.9.9.9", "url": ")" + pRun->server.Url() +
                                             R"(/update/plinta", "VAgent": {"run": false}})"));
        CScopedEnvironment environment;
        pRun->program.Isolate(environment);
        environment.Set("QT_QPA_PLATFORM", "offscreen");
        environment.Set("PLINTA_SERVER_URL", pRun->server.Url().c_str());
        ASSERT_TRUE(pRun->process.Start({pRun->program.strProgram}, pRun->program.strLog));
        runs.push_back(std::move(pRun));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].pszName);
        RUN& run = *runs[i];
        EXPECT_TRUE(WaitUntil([&] { return PastStartUp(run.process.Pid(), run.program.strLog); },
                              std::chrono::seconds(60)))
            << ReadFile(run.program.strLog);
        const std::string strConsole = ReadFile(run.program.strLog);
        EXPECT_NE(strConsole.find(cases[i].pszLine), std::string::npos) << strConsole;
        EXPECT_FALSE(std::filesystem::exists(run.program.folder.Path() + "/.plinta.download"));
        std::chrono::milliseconds elapsed{};
        EXPECT_EQ(StopWithinFiveSeconds(run.process, &elapsed), 0) << ReadFile(run.program.strLog);
        EXPECT_NE(ReadFile(run.program.strLog).find("CAgentFactory::SaveConfig"), std::string::npos);
    }
}

namespace {
// A tmpfs of 64 KiB mounted on a folder, filled to the last byte, unmounted
// when the object ends. Needs the right to mount (the tests run as root).
class CFullDisk {
public:
    explicit CFullDisk(std::string strFolder) : m_strFolder(std::move(strFolder)) {
        if (mount("tmpfs", m_strFolder.c_str(), "tmpfs", 0, "size=64k") != 0) {
            m_strReason = std::string("no tmpfs can be mounted here: ") + std::strerror(errno);
            return;
        }
        m_bMounted = true;
    }
    // Fills what is left with one file (no space for a byte more afterwards).
    void Fill() const {
        std::ofstream filler(m_strFolder + "/filler", std::ios::binary);
        const std::string strBlock(4096, 'f');
        while (filler.write(strBlock.data(), static_cast<std::streamsize>(strBlock.size())))
            filler.flush();
    }
    ~CFullDisk() {
        if (m_bMounted)
            umount2(m_strFolder.c_str(), MNT_DETACH);
    }
    CFullDisk(const CFullDisk&) = delete;
    CFullDisk& operator=(const CFullDisk&) = delete;
    const std::string& Reason() const { return m_strReason; }

private:
    std::string m_strFolder;
    std::string m_strReason;
    bool m_bMounted = false;
};

size_t Occurrences(const std::string& strText, const std::regex& pattern) {
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(strText.begin(), strText.end(), pattern), std::sregex_iterator()));
}
} // namespace

// TLS agents with a full "Data" folder: the server registers them, but no
// certificate file can be written, so none connects. Each kind of file says
// so once, the failures are counted in the run's summary, the settings file
// stays as it was, and no report folder is left behind.
TEST(PlintaProcessTest, AFullDataFolderIsSaidOnceAndLosesNothing) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(true)) << broker.Folder();
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    options.strPolicyJson = R"({"url": "", "version": "", "VAgent": {"run": true, "restapi": "{http}"}})";
    options.servers = {{"{http}", "ssl://localhost:" + std::to_string(broker.TlsPort())}};
    ASSERT_TRUE(server.Start(options));

    PROGRAM_FOLDER program(true);
    const std::string strData = program.folder.Path() + "/Data";
    std::filesystem::create_directories(strData);
    CFullDisk disk(strData);
    if (!disk.Reason().empty())
        GTEST_SKIP() << disk.Reason();
    const std::string strSettingsText =
        R"({"name": "FULL", "policy": true, "node": 3, "thread": 1, "server": ")" + server.HttpUrl() + "/\"}";
    std::ofstream(program.strSettings) << strSettingsText;
    disk.Fill();

    CScopedEnvironment environment;
    program.Isolate(environment);
    environment.Set("QT_QPA_PLATFORM", "offscreen");
    environment.Set("PLINTA_SERVER_URL", (server.HttpUrl() + "/").c_str());
    TestProcess process;
    ASSERT_TRUE(process.Start({program.strProgram}, program.strLog));
    ASSERT_TRUE(
        WaitUntil([&] { return server.Stats()["registration"].asInt() >= 6; }, std::chrono::seconds(60)))
        << ReadFile(program.strLog) << server.Log();
    EXPECT_EQ(process.Stop(std::chrono::seconds(20)), 0) << ReadFile(program.strLog);

    const std::string strConsole = ReadFile(program.strLog);
    const std::string strNoSpace = ": 28 No space left on device";
    EXPECT_EQ(Occurrences(strConsole,
                          std::regex(R"(write failed [^\n]*/Data/\d{4}\.ca: 28 No space left on device; )"
                                     R"(further failures of agents' certificate files are counted)")),
              1u)
        << strConsole;
    EXPECT_EQ(Occurrences(strConsole, std::regex("write failed [^\n]*/Data/GLOBAL" + strNoSpace)), 1u)
        << strConsole;
    EXPECT_EQ(Occurrences(strConsole, std::regex("settings not saved [^\n]*/Data/PLINTA.json" + strNoSpace)),
              1u)
        << strConsole;
    EXPECT_EQ(
        Occurrences(strConsole, std::regex("report not written [^\n]*/Data/report-[0-9-]+" + strNoSpace)), 1u)
        << strConsole;
    std::smatch writes;
    ASSERT_TRUE(std::regex_search(strConsole, writes, std::regex(R"(writes failed (\d+)\n)"))) << strConsole;
    EXPECT_GE(std::stoi(writes[1]), 3) << "a template and at least two certificate files";
    EXPECT_NE(strConsole.find("connects ok 0, failed 0"), std::string::npos) << strConsole;

    EXPECT_EQ(ReadFile(program.strSettings), strSettingsText);
    for (const auto& entry : std::filesystem::directory_iterator(strData))
        EXPECT_NE(entry.path().filename().string().rfind("report-", 0), 0u) << entry.path();
}

// Standard output to a file is written line by line: a tester killed as an
// OOM kill or a grace period ends it leaves every line it printed before.
TEST(PlintaProcessTest, LinesPrintedBeforeAKillAreInTheLog) {
    PROGRAM_FOLDER program;
    CScopedEnvironment environment;
    program.Isolate(environment);
    environment.Set("QT_QPA_PLATFORM", nullptr);
    environment.Set("DISPLAY", nullptr);
    environment.Set("WAYLAND_DISPLAY", nullptr);
    TestProcess process;
    ASSERT_TRUE(process.Start({program.strProgram}, program.strLog));
    // The factory's line is flushed by main itself; the dialog comes up
    // within moments after it.
    ASSERT_TRUE(WaitUntil([&] { return PastStartUp(process.Pid(), program.strLog); }))
        << ReadFile(program.strLog);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    process.Kill();
    const std::string strConsole = ReadFile(program.strLog);
    // The last line before the dialog's loop, printed without a flush of its own.
    EXPECT_NE(strConsole.find("No display could be reached: the dialog runs unseen (offscreen).\n"),
              std::string::npos)
        << strConsole;
    EXPECT_NE(strConsole.find("CAgentFactory::CAgentFactory\n"), std::string::npos) << strConsole;
}
