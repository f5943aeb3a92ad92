// build/bin/plinta started by one command against the stand-in and a real
// mosquitto: the run starts at once, ends by itself, writes its report with
// the thresholds and ends the process with the code they call for; a bad
// command line ends it at once with exit code 2 and one line saying why.
#include "agent/JsonFile.h"
#include "common/JsonUtil.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/process/CSlowServer.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {
Json::Value ReadJson(const std::string& strPath) {
    const std::string strText = ReadFileText(strPath);
    Json::Value doc;
    JsonUtil::String2Json(strText.c_str(), static_cast<uint32_t>(strText.size()), &doc);
    return doc;
}

// A copy of the tester in a folder of its own, so its "Data" is the test's;
// the ticket key and anything else per user stay in it too.
struct PROGRAM {
    TempDir folder;
    std::string strProgram = folder.Path() + "/plinta";
    std::string strData = folder.Path() + "/Data";
    std::string strLog = folder.Path() + "/console.txt";

    PROGRAM() {
        std::filesystem::copy_file(std::string(PLINTA_BINARY_DIR) + "/bin/plinta", strProgram);
        setenv("HOME", folder.Path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder.Path() + "/config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("PLINTA_SERVER_URL");
        unsetenv("PLINTA_SETTINGS");
    }
    int Run(std::vector<std::string> args, const std::string& strLogPath = {}) const {
        args.insert(args.begin(), strProgram);
        return RunProgram(args, strLogPath.empty() ? strLog : strLogPath);
    }
    // The one report folder's summary.
    Json::Value Summary() const {
        for (const auto& entry : std::filesystem::directory_iterator(strData))
            if (entry.path().filename().string().rfind("report-", 0) == 0)
                return ReadJson(entry.path().string() + "/summary.json");
        return {};
    }
};
} // namespace

TEST(CommandLineProcessTest, BadLineEndsWithCodeTwoAndSaysWhy) {
    PROGRAM program;
    EXPECT_EQ(program.Run({"--agents", "5", "--agnets", "5"}), 2);
    const std::string strConsole = ReadFileText(program.strLog);
    EXPECT_EQ(strConsole.rfind("plinta: not an option of the tester: --agnets 5\nusage: plinta", 0), 0u)
        << strConsole;
    // Nothing was done: no server asked, no settings file made.
    EXPECT_FALSE(PathExists(program.strData)) << strConsole;

    // The version block of the program itself.
    const std::string strVersionLog = program.folder.Path() + "/version.txt";
    EXPECT_EQ(program.Run({"--version"}, strVersionLog), 0);
    EXPECT_TRUE(std::regex_match(ReadFileText(strVersionLog), std::regex("plinta [0-9]+(\\.[0-9]+)+\n")))
        << ReadFileText(strVersionLog);
}

TEST(CommandLineProcessTest, OneCommandRunsToItsEndAndThresholdsDecideTheExitCode) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(false)) << broker.Folder();
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    // The stand-in's own policy does not run the agents: --start does.
    options.servers = {{"{http}", broker.PlainUrl()}};
    ASSERT_TRUE(server.Start(options));

    struct CASE {
        const char* pszName;
        std::vector<std::string> thresholds;
        int nExit;
    } cases[] = {
        {"no threshold", {}, 0},
        {"one that cannot hold", {"publish_p99 < 0ms", "connects_failed == 0"}, 99},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        PROGRAM program;
        std::vector<std::string> args = {
            "--server", server.HttpUrl(), "--agents", "5", "--start", "--duration", "6s", "--interval", "1"};
        for (const std::string& strThreshold : c.thresholds)
            args.insert(args.end(), {"--threshold", strThreshold});
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(program.Run(args), c.nExit) << ReadFileText(program.strLog);
        const double dSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string strConsole = ReadFileText(program.strLog);
        EXPECT_GE(dSeconds, 6.0) << strConsole;
        EXPECT_NE(strConsole.find("Management server " + server.HttpUrl() + " (--server)"), std::string::npos)
            << strConsole;
        EXPECT_NE(strConsole.find("live 5 s: connected 5 of 5"), std::string::npos) << strConsole;

        const Json::Value summary = program.Summary();
        EXPECT_EQ(summary["agents"].asUInt64(), 5u) << strConsole;
        EXPECT_EQ(summary["connects"]["ok"].asUInt64(), 5u) << strConsole;
        EXPECT_EQ(summary["load"]["interval_s"].asDouble(), 1.0);
        EXPECT_EQ(summary["thresholds"].size(), c.thresholds.size()) << strConsole;
        if (c.nExit == 99) {
            EXPECT_EQ(summary["thresholds"][0]["expr"].asString(), "publish_p99 < 0ms");
            EXPECT_GT(summary["thresholds"][0]["measured"].asDouble(), 0.0);
            EXPECT_FALSE(summary["thresholds"][0]["held"].asBool());
            EXPECT_EQ(summary["thresholds"][1]["measured"].asDouble(), 0.0);
            EXPECT_TRUE(summary["thresholds"][1]["held"].asBool());
            EXPECT_NE(strConsole.find("threshold publish_p99 < 0ms:"), std::string::npos) << strConsole;
        }

        // The identities are saved; the options are not.
        const Json::Value settings = ReadJson(program.strData + "/PLINTA.json");
        ASSERT_EQ(settings["Node"].size(), 5u) << ReadFileText(program.strData + "/PLINTA.json");
        EXPECT_FALSE(settings["Node"][4]["id"].asString().empty());
        EXPECT_FALSE(settings.isMember("server"));
        EXPECT_FALSE(settings.isMember("node"));
        EXPECT_FALSE(settings.isMember("thresholds"));
        EXPECT_FALSE(settings.isMember("load"));
    }
}

namespace {
size_t Occurrences(const std::string& strText, const std::string& strPart) {
    size_t n = 0;
    for (size_t at = strText.find(strPart); at != std::string::npos; at = strText.find(strPart, at + 1))
        ++n;
    return n;
}
} // namespace

// A broker that stops answering mid-run (SIGSTOP): the documents it never
// acknowledged are in flight at the stop, which waits its 3 s for them and
// lets the sessions go; the summary's documents still add up.
TEST(CommandLineProcessTest, DocumentsABrokerNeverAcknowledgedAreInFlightAtTheStop) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(false)) << broker.Folder();
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    options.servers = {{"{http}", broker.PlainUrl()}};
    ASSERT_TRUE(server.Start(options));

    PROGRAM program;
    std::atomic<bool> bFrozen{false};
    std::atomic<bool> bDone{false};
    std::thread freezer([&] {
        // Once the agents have published for two seconds (the monitor's
        // second line).
        while (!bDone && Occurrences(ReadFileText(program.strLog), "/total") < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (bDone)
            return;
        broker.Freeze();
        bFrozen = true;
    });
    const int nExit = program.Run(
        {"--server", server.HttpUrl(), "--agents", "5", "--start", "--duration", "5s", "--interval", "0.2"});
    bDone = true;
    freezer.join();
    broker.Thaw();
    const std::string strConsole = ReadFileText(program.strLog);
    EXPECT_EQ(nExit, 0) << strConsole;
    ASSERT_TRUE(bFrozen) << strConsole;

    const Json::Value summary = program.Summary();
    const Json::Value& documents = summary["documents"];
    ASSERT_TRUE(documents.isMember("in_flight")) << strConsole;
    const uint64_t nSent = documents["sent"].asUInt64();
    const uint64_t nAcknowledged = documents["acknowledged"].asUInt64();
    const uint64_t nFailed = documents["failed"].asUInt64();
    const uint64_t nInFlight = documents["in_flight"].asUInt64();
    EXPECT_EQ(nSent, nAcknowledged + nFailed + nInFlight) << strConsole;
    // At least each session's "offline" and its copy, never acknowledged.
    EXPECT_GE(nInFlight, 10u) << strConsole;
    EXPECT_GT(nAcknowledged, 0u) << strConsole;
    EXPECT_NE(strConsole.find("acknowledged " + std::to_string(nAcknowledged) + ", failed " +
                              std::to_string(nFailed) + ", in flight " + std::to_string(nInFlight) + ";"),
              std::string::npos)
        << strConsole;
}

// A stand-in whose CA no trust store holds: the agents register over HTTPS
// only when "ca" (the command line's or the settings') names that CA; with
// none, or one that cannot be read, verification fails and no agent
// registers, and nothing falls back to the system store or to no check.
TEST(CommandLineProcessTest, HttpsTrustsTheCaFileOfTheRunAndNothingElse) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start(false)) << broker.Folder();
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.servers = {{"{https}", broker.PlainUrl()}};
    ASSERT_TRUE(server.Start(options));

    enum class WHERE { NONE, COMMAND_LINE, SETTINGS };
    struct CASE {
        const char* pszName;
        WHERE eWhere;
        bool bReadable;
        unsigned nRegistered;
    } cases[] = {
        {"--ca", WHERE::COMMAND_LINE, true, 3},
        {"\"ca\" in the settings", WHERE::SETTINGS, true, 3},
        {"no CA of the run", WHERE::NONE, true, 0},
        {"a CA file that is not there", WHERE::COMMAND_LINE, false, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        PROGRAM program;
        const std::string strCa = c.bReadable ? server.CaFile() : program.folder.Path() + "/missing.pem";
        std::vector<std::string> args = {"--server",
                                         server.HttpsUrl(),
                                         "--agents",
                                         "3",
                                         "--start",
                                         "--duration",
                                         "4s",
                                         "--interval",
                                         "1",
                                         "--threshold",
                                         "registrations_failed == 0"};
        if (c.eWhere == WHERE::COMMAND_LINE)
            args.insert(args.end(), {"--ca", strCa});
        if (c.eWhere == WHERE::SETTINGS) {
            std::filesystem::create_directories(program.strData);
            Json::Value settings;
            settings["ca"] = strCa;
            JsonUtil::Json2File(settings, program.strData + "/PLINTA.json");
        }
        EXPECT_EQ(program.Run(args), c.nRegistered > 0 ? 0 : 99) << ReadFileText(program.strLog);
        const std::string strConsole = ReadFileText(program.strLog);

        const Json::Value summary = program.Summary();
        EXPECT_EQ(summary["registrations"]["ok"].asUInt64(), c.nRegistered) << strConsole;
        EXPECT_EQ(summary["connects"]["ok"].asUInt64(), c.nRegistered) << strConsole;
        if (c.nRegistered == 0) {
            EXPECT_GT(summary["registrations"]["no_answer"].asUInt64(), 0u) << strConsole;
        }
        // The start-up policy read trusts the same file.
        EXPECT_EQ(std::regex_search(strConsole, std::regex("/api/v1/plinta +GET 200")), c.nRegistered > 0)
            << strConsole;
        if (c.eWhere != WHERE::NONE) {
            EXPECT_NE(
                strConsole.find("ca " + strCa +
                                (c.bReadable ? ": HTTPS to the server (REST API, policy, update) trusts "
                                               "this file, not the system store"
                                             : " cannot be used: No such file or directory; every HTTPS "
                                               "request to the server fails verification")),
                std::string::npos)
                << strConsole;
        }
        // The settings keep their own "ca"; the command line's is not saved.
        const Json::Value settings = ReadJson(program.strData + "/PLINTA.json");
        EXPECT_EQ(settings.isMember("ca"), c.eWhere == WHERE::SETTINGS);
    }
}

// A policy that cannot start the agents says so once, whatever the number
// of reads: a status, a certificate no trust store holds, a document
// without "run": true and "restapi".
TEST(CommandLineProcessTest, APolicyThatStartsNothingSaysWhyOnce) {
    CSlowServer answersNotFound;
    TestServer tlsOnly;
    ASSERT_TRUE(tlsOnly.Start());
    TestServer plain;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    ASSERT_TRUE(plain.Start(options));
    const struct {
        const char* pszName;
        std::string strServer;
        std::string strLine;
    } cases[] = {
        {"404", answersNotFound.Url(),
         "policy GET " + answersNotFound.Url() + "/api/v1/plinta answered 404: "},
        {"untrusted certificate", tlsOnly.HttpsUrl(),
         "policy GET " + tlsOnly.HttpsUrl() + "/api/v1/plinta: its certificate is not trusted ("},
        {"not running", plain.HttpUrl(),
         "policy: the agents start when the policy at " + plain.HttpUrl() +
             "/api/v1/plinta says \"run\": true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        PROGRAM program;
        // Reads at the start and at the ticks 0, 3 and 6 of the dialog.
        EXPECT_EQ(program.Run({"--server", c.strServer, "--duration", "8s"}), 1);
        const std::string strConsole = ReadFileText(program.strLog);
        EXPECT_EQ(Occurrences(strConsole, c.strLine), 1u) << strConsole;
    }
    EXPECT_GE(answersNotFound.Requests("/api/v1/plinta"), 3);
    // The verification's own reason, not only that it failed.
    PROGRAM program;
    EXPECT_EQ(program.Run({"--server", tlsOnly.HttpsUrl(), "--duration", "1s"}), 1);
    EXPECT_TRUE(std::regex_search(ReadFileText(program.strLog),
                                  std::regex("certificate is not trusted \\([a-z][^)]+\\): give the CA")))
        << ReadFileText(program.strLog);
}

// A registration answer that names no message server for the agents' REST
// API leaves them nowhere to connect: a failed registration, said once,
// not an "ok".
TEST(CommandLineProcessTest, ARegistrationWithoutAMessageServerFailsAndSaysWhy) {
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    options.servers = {{"http://elsewhere.invalid:1", "tcp://127.0.0.1:1"}};
    ASSERT_TRUE(server.Start(options));
    PROGRAM program;
    EXPECT_EQ(program.Run({"--server", server.HttpUrl(), "--agents", "3", "--start", "--duration", "5s"}), 0);
    const std::string strConsole = ReadFileText(program.strLog);
    EXPECT_EQ(Occurrences(strConsole, "registration POST " + server.HttpUrl() +
                                          "/api/v2/node: no message server for REST API " + server.HttpUrl() +
                                          ": the answer names http://elsewhere.invalid:1"),
              1u)
        << strConsole;
    const Json::Value summary = program.Summary();
    EXPECT_EQ(summary["registrations"]["ok"].asUInt64(), 0u) << strConsole;
    EXPECT_GE(summary["registrations"]["unreadable"].asUInt64(), 3u) << strConsole;
}
