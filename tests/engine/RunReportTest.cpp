// The run report through the factory: the agents take a test step that
// records into the factory's metrics as the network code would, and the stop
// runs as the dialog runs it (StopAgent, ClearAgents, SaveConfig, then the
// report).
#include "agent/CAgent.h"
#include "common/AtomicFile.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "engine/CAgentFactory.h"
#include "engine/CRunReport.h"
#include "platform/Event.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {
constexpr char kHeader[] =
    "elapsed_s,timestamp,agents,running_threads,connected_agents,turns,registrations,registrations_ok,"
    "registrations_status,registrations_no_answer,registrations_unreadable,connects_ok,connects_failed,"
    "connections_lost,status_documents,system_documents,documents_acknowledged,documents_failed,"
    "registration_p50_s,registration_p99_s,connect_p50_s,connect_p99_s,publish_p50_s,publish_p99_s,"
    "offline_p50_s,offline_p99_s,rss_bytes,open_files,documents_published,documents_late,documents_skipped,"
    "load_interval_s,policy_reads,retries,agents_waiting";

std::vector<std::string> Split(const std::string& strText, char cSeparator) {
    std::vector<std::string> parts;
    std::string strPart;
    std::istringstream in(strText);
    while (std::getline(in, strPart, cSeparator))
        parts.push_back(strPart);
    if (!strText.empty() && strText.back() == cSeparator && cSeparator == ',')
        parts.emplace_back();
    return parts;
}

std::vector<std::string> ReportFolders(const std::string& strData) {
    std::vector<std::string> folders;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(strData.c_str()), &closedir);
    if (!dir)
        return folders;
    while (const dirent* pEntry = readdir(dir.get())) {
        const std::string strName = pEntry->d_name;
        if (strName.rfind("report-", 0) == 0)
            folders.push_back(strData + "/" + strName);
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

Json::Value ParseFile(const std::string& strPath) {
    const std::string strText = ReadFileText(strPath);
    Json::Value doc;
    EXPECT_TRUE(JsonUtil::String2Json(strText.c_str(), static_cast<uint32_t>(strText.size()), &doc))
        << strPath;
    return doc;
}

// Each turn of an agent: one registration answered with 200 in
// nRegistrationMicros and one policy read (both in the dialog's RESTAPI
// counter, as the agents and the policy poll count them), one connect, one
// status document with its copy, one SYSTEM document sent and acknowledged,
// the status document let go unacknowledged and its copy still awaited, one
// more document late and two skipped; the agent counts as connected
// until its disconnect, which acknowledges its "offline" in 5 ms.
struct STEP {
    CTesterMetrics* pMetrics = nullptr;
    uint64_t nRegistrationMicros = 20000;

    void operator()(CAgent&) const {
        ++g_nRestApiCount;
        ++g_nRestApiCount;
        ++g_nPolicyReadCount;
        pMetrics->registrations[CTesterMetrics::REGISTRATION_OK]++;
        pMetrics->latency[CTesterMetrics::LATENCY_REGISTRATION].RecordMicros(nRegistrationMicros);
        pMetrics->connectsOk++;
        ++g_nStatusCount;
        pMetrics->documentsPublished.Add(2);
        pMetrics->documentsStatusCopies.Add();
        ++g_nSystemCount;
        pMetrics->documentsPublished.Add();
        pMetrics->documentsAcknowledged.Add();
        pMetrics->documentsAbandoned.Add();
        pMetrics->documentsInFlight.Add(1);
        pMetrics->documentsLate.Add();
        pMetrics->documentsSkipped.Add(2);
        pMetrics->connectedAgents = 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

struct RunReportTest : ::testing::Test {
    TempDir dir;
    FakeDialog dialog;
    std::unique_ptr<CAgentFactory> factory;

    void SetUp() override {
        g_config = Json::Value();
        dialog.SetItemText(1018, "VAGENT");
        dialog.SetItemText(1020, "VGROUP");
        dialog.SetItemText(1012, "3");
        dialog.SetItemText(1014, "2");
        factory = std::make_unique<CAgentFactory>(dir.Path(), dir.Path() + "/ticket.key");
        CTesterMetrics* pMetrics = &factory->m_metrics;
        factory->m_fnDisconnect = [pMetrics](CAgent&) {
            pMetrics->latency[CTesterMetrics::LATENCY_OFFLINE].RecordMicros(5000);
            pMetrics->connectedAgents--;
        };
    }
    void TearDown() override { g_config = Json::Value(); }
    std::string Data() const { return dir.Path() + "/Data"; }

    // A run of about the given time, then the stop as the dialog's handler
    // makes it; returns the console output of the stop.
    std::string Run(std::chrono::milliseconds duration, STEP step) {
        step.pMetrics = &factory->m_metrics;
        factory->m_fnRunLoop = step;
        factory->CreateAgents(&dialog, "u", 3);
        factory->StartAgent(&dialog, 2);
        std::this_thread::sleep_for(duration);
        testing::internal::CaptureStdout();
        factory->StopAgent();
        factory->ClearAgents();
        factory->SaveConfig(&dialog);
        factory->FinishRunReport();
        factory->WaitRunReport();
        return testing::internal::GetCapturedStdout();
    }
};
} // namespace

TEST_F(RunReportTest, AStopWritesTheSeriesAndTheSummaryOfThatRunAlone) {
    // A first run with one slow registration that the second must not show.
    const std::string strFirst = Run(std::chrono::milliseconds(1300), STEP{nullptr, 900000});
    ASSERT_GT(factory->m_nRunLoop.load(), 0u);
    ASSERT_EQ(ReportFolders(Data()).size(), 1u) << strFirst;
    // The second run is paced by the policy's shape.
    Json::Value load;
    load["interval"] = 0.5;
    load["registrations"] = 4;
    factory->m_load.SetFromPolicy(&load);
    const std::string strOut = Run(std::chrono::milliseconds(2300), STEP{});
    const uint64_t nTurns = factory->m_nRunLoop.load();

    const std::vector<std::string> folders = ReportFolders(Data());
    ASSERT_EQ(folders.size(), 2u) << strOut;
    const std::string& strFolder = folders.back();
    EXPECT_TRUE(std::regex_search(strFolder, std::regex(R"(/Data/report-\d{8}-\d{6}(-\d+)?$)"))) << strFolder;
    EXPECT_NE(strOut.find("      report written " + strFolder + "\n"), std::string::npos) << strOut;
    // The settings were saved before, with the agents' identities.
    EXPECT_EQ(ParseFile(Data() + "/PLINTA.json")["Node"].size(), 3u);

    // The series: the contract's header, one row per second from 1, counters
    // of this run only and never falling.
    const std::vector<std::string> lines = Split(ReadFileText(strFolder + "/series.csv"), '\n');
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHeader);
    const size_t nColumns = Split(kHeader, ',').size();
    std::vector<uint64_t> previous(nColumns, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = Split(lines[i], ',');
        ASSERT_EQ(fields.size(), nColumns) << lines[i];
        EXPECT_EQ(fields[0], std::to_string(i)) << lines[i];
        EXPECT_TRUE(std::regex_match(fields[1], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
            << lines[i];
        for (size_t c : {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 28, 29, 30}) {
            const uint64_t n = std::stoull(fields[c]);
            EXPECT_GE(n, previous[c]) << lines[0] << "\n" << lines[i];
            EXPECT_LE(n, c == 30 ? 2 * nTurns : c == 28 ? 3 * nTurns : nTurns) << c << ": " << lines[i];
            previous[c] = n;
        }
        EXPECT_EQ(fields[31], "0.5") << lines[i]; // load_interval_s
        EXPECT_GT(std::stoull(fields[26]), 0u);   // rss_bytes
        EXPECT_GT(std::stoull(fields[27]), 0u);   // open_files
    }
    const std::vector<std::string> first = Split(lines[1], ',');
    const std::vector<std::string> last = Split(lines.back(), ',');
    EXPECT_EQ(first[4], "3");              // connected_agents while running
    EXPECT_EQ(first[2], "3");              // agents
    EXPECT_EQ(first[3], "3");              // two workers and the monitor
    EXPECT_EQ(first[24], "");              // no "offline" during the first second
    EXPECT_EQ(std::stod(last[24]), 0.005); // the stop's row has the disconnects
    EXPECT_EQ(last[4], "0");               // and the agents gone
    EXPECT_EQ(std::stoull(last[5]), nTurns);
    EXPECT_EQ(std::stoull(last[6]), nTurns);      // registrations, without the policy reads
    EXPECT_EQ(std::stoull(last[32]), nTurns);     // policy_reads
    EXPECT_EQ(std::stoull(last[15]), nTurns);     // system_documents of this run alone
    EXPECT_EQ(std::stoull(last[29]), nTurns);     // documents_late of this run alone
    EXPECT_EQ(std::stoull(last[30]), 2 * nTurns); // documents_skipped
    const double dP50 = std::stod(first[18]);
    EXPECT_GE(dP50, 0.020);
    EXPECT_LE(dP50, 0.025);

    const Json::Value summary = ParseFile(strFolder + "/summary.json");
    for (const char* pszMember : {"start", "end", "duration_s", "agents", "threads", "registrations",
                                  "connects", "documents", "latency_seconds", "failures", "memory", "load"})
        EXPECT_TRUE(summary.isMember(pszMember)) << pszMember;
    EXPECT_GE(summary["duration_s"].asDouble(), 2.3);
    EXPECT_EQ(summary["agents"].asUInt(), 3u);
    EXPECT_EQ(summary["threads"].asUInt(), 2u);
    // Registrations apart from the policy reads, and the documents by kind
    // adding up to those sent.
    EXPECT_EQ(summary["registrations"]["total"].asUInt64(), nTurns);
    EXPECT_EQ(summary["registrations"]["ok"].asUInt64(), nTurns);
    EXPECT_EQ(summary["registrations"]["status"].asUInt64(), 0u);
    EXPECT_EQ(summary["policy_reads"].asUInt64(), nTurns);
    EXPECT_EQ(summary["connects"]["ok"].asUInt64(), nTurns);
    EXPECT_EQ(summary["connects"]["connected_at_end"].asInt(), 3);
    EXPECT_EQ(summary["connects"]["max_connected"].asInt(), 3);
    EXPECT_EQ(summary["documents"]["sent"].asUInt64(), 3 * nTurns);
    EXPECT_EQ(summary["documents"]["status"].asUInt64(), nTurns);
    EXPECT_EQ(summary["documents"]["status_copies"].asUInt64(), nTurns);
    EXPECT_EQ(summary["documents"]["system"].asUInt64(), nTurns);
    EXPECT_EQ(summary["documents"]["acknowledged"].asUInt64(), nTurns);
    // Both the abandoned and the still awaited are in flight.
    EXPECT_EQ(summary["documents"]["in_flight"].asUInt64(), 2 * nTurns);
    EXPECT_EQ(summary["documents"]["failed"].asUInt64(), 0u);
    EXPECT_NEAR(summary["documents"]["sent_per_second"].asDouble(),
                static_cast<double>(3 * nTurns) / summary["duration_s"].asDouble(), 1.0);
    EXPECT_NEAR(summary["documents"]["system_per_second"].asDouble(),
                static_cast<double>(nTurns) / summary["duration_s"].asDouble(), 1.0);
    // Three agents connected at the stop, one document each half second.
    EXPECT_EQ(summary["documents"]["target_per_second"].asDouble(), 6.0);
    EXPECT_EQ(summary["documents"]["late"].asUInt64(), nTurns);
    EXPECT_EQ(summary["documents"]["skipped"].asUInt64(), 2 * nTurns);
    Json::Value shape;
    shape["description"] = "interval 0.5 s, registrations 4";
    shape["interval_s"] = 0.5;
    shape["ramp_per_s"] = 0.0;
    shape["registrations"] = 4;
    shape["sources"] = 0;
    shape["origin"] = "policy";
    EXPECT_EQ(summary["load"], shape);
    // The first run flooded: no target.
    const Json::Value flood = ParseFile(folders.front() + "/summary.json");
    EXPECT_EQ(flood["load"]["description"], "flood");
    EXPECT_EQ(flood["load"]["origin"], "settings");
    EXPECT_TRUE(flood["documents"]["target_per_second"].isNull());
    EXPECT_TRUE(flood["documents"].isMember("target_per_second"));
    const Json::Value& registration = summary["latency_seconds"]["registration"];
    EXPECT_EQ(registration["count"].asUInt64(), nTurns);
    for (const char* pszFigure : {"p50", "p90", "p99", "max"}) {
        EXPECT_GE(registration[pszFigure].asDouble(), 0.020) << pszFigure;
        // The first run's 900 ms sample is not this run's maximum.
        EXPECT_LE(registration[pszFigure].asDouble(), 0.025) << pszFigure;
    }
    // The run's own buckets, [upper bound in seconds, count]: every 20 ms
    // sample in the bucket ending at 20.48 ms, none of the first run's.
    ASSERT_EQ(registration["buckets"].size(), 1u);
    EXPECT_EQ(registration["buckets"][0][0].asDouble(), 0.02048);
    EXPECT_EQ(registration["buckets"][0][1].asUInt64(), nTurns);
    EXPECT_NEAR(registration["sum"].asDouble(), 0.02 * static_cast<double>(nTurns), 1e-9);
    EXPECT_EQ(summary["latency_seconds"]["publish"]["buckets"], Json::Value(Json::arrayValue));
    EXPECT_EQ(summary["latency_seconds"]["offline_ack"]["count"].asUInt(), 3u);
    EXPECT_EQ(summary["latency_seconds"]["publish"]["count"].asUInt(), 0u);
    EXPECT_EQ(summary["failures"]["connect_failed"].asUInt(), 0u);
    EXPECT_GT(summary["memory"]["rss_bytes_max"].asUInt64(), 0u);

    // The console's summary.
    const std::string strTurns = std::to_string(nTurns);
    for (const std::string& strLine :
         {std::string("                 run "), "       registrations " + strTurns + ": ok " + strTurns,
          std::string("            connects ok ") + strTurns + ", failed 0, lost 0; 3 connected at the stop",
          "        policy reads " + strTurns + "\n",
          "           documents sent " + std::to_string(3 * nTurns) + " (status " + strTurns +
              ", status copies " + strTurns + ", system " + strTurns + "), acknowledged " + strTurns +
              ", failed 0, in flight " + std::to_string(2 * nTurns) + ";",
          std::string("                load interval 0.5 s, registrations 4 (policy); SYSTEM "),
          "/sec of 6.0/sec targeted; late " + strTurns + ", skipped " + std::to_string(2 * nTurns) + "\n",
          std::string(" latency p50/p99/max registration "), std::string(", offline 5.0/5.0/5.0 ms\n")})
        EXPECT_NE(strOut.find(strLine), std::string::npos) << strLine << "\n" << strOut;
}

TEST_F(RunReportTest, ARunStoppedWithinItsFirstSecondHasItsSummaryAndNoRows) {
    const std::string strOut = Run(std::chrono::milliseconds(0), STEP{});
    const std::vector<std::string> folders = ReportFolders(Data());
    ASSERT_EQ(folders.size(), 1u) << strOut;
    EXPECT_EQ(ReadFileText(folders[0] + "/series.csv"), std::string(kHeader) + "\n");
    const Json::Value summary = ParseFile(folders[0] + "/summary.json");
    EXPECT_LT(summary["duration_s"].asDouble(), 1.0);
    EXPECT_EQ(summary["registrations"]["ok"].asUInt64(), factory->m_nRunLoop.load());
    EXPECT_NE(strOut.find("                 run "), std::string::npos) << strOut;
}

TEST_F(RunReportTest, CountersPastThirtyTwoBitsCountTheRunFromWhereTheyStood) {
    g_nPolicyReadCount = INT64_C(2147483647);
    g_nSystemCount = INT64_C(4294967295);
    const std::string strOut = Run(std::chrono::milliseconds(1200), STEP{});
    const uint64_t nTurns = factory->m_nRunLoop.load();
    g_nPolicyReadCount = 0;
    g_nSystemCount = 0;
    ASSERT_GT(nTurns, 0u);
    const std::vector<std::string> folders = ReportFolders(Data());
    ASSERT_EQ(folders.size(), 1u) << strOut;
    const Json::Value summary = ParseFile(folders[0] + "/summary.json");
    EXPECT_EQ(summary["policy_reads"].asUInt64(), nTurns);
    EXPECT_EQ(summary["documents"]["system"].asUInt64(), nTurns);
    const std::vector<std::string> lines = Split(ReadFileText(folders[0] + "/series.csv"), '\n');
    ASSERT_GE(lines.size(), 2u);
    const std::vector<std::string> last = Split(lines.back(), ',');
    EXPECT_EQ(std::stoull(last[6]), nTurns);  // registrations
    EXPECT_EQ(std::stoull(last[15]), nTurns); // system_documents
}

TEST_F(RunReportTest, AReportThatCannotBeWrittenIsOneLineAndTheSettingsAreSaved) {
    struct CASE {
        const char* pszName;
        std::function<void(CAgentFactory&, const std::string& strDir)> fnBreak;
        const char* pszWhy;
    };
    const CASE cases[] = {
        // Tests may run as root, whom no mode bits stop: a file in the way.
        {"folder under a file",
         [](CAgentFactory& f, const std::string& strDir) {
             std::ofstream(strDir + "/blocker") << "x";
             f.m_runReport.m_strRoot = strDir + "/blocker/Data";
         },
         ": 20 Not a directory\n"},
        {"disk full",
         [](CAgentFactory& f, const std::string&) {
             f.m_runReport.m_fnWriteFile = [](const std::string&, const std::string&) {
                 errno = ENOSPC;
                 return false;
             };
         },
         ": 28 No space left on device\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        TempDir caseDir;
        g_config = Json::Value();
        factory = std::make_unique<CAgentFactory>(caseDir.Path(), caseDir.Path() + "/ticket.key");
        c.fnBreak(*factory, caseDir.Path());
        const std::string strOut = Run(std::chrono::milliseconds(0), STEP{});
        const std::regex line(std::string(R"(\n  report not written [^\n]*/report-\d{8}-\d{6})") + c.pszWhy);
        EXPECT_TRUE(std::regex_search(strOut, line)) << strOut;
        EXPECT_EQ(strOut.find("report written"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("       registrations "), std::string::npos) << strOut;
        EXPECT_EQ(ParseFile(caseDir.Path() + "/Data/PLINTA.json")["Node"].size(), 3u);
        // The folder the report claimed went with its files, and the failure counts.
        size_t nReportFolders = 0;
        for (const auto& entry : std::filesystem::directory_iterator(caseDir.Path() + "/Data"))
            nReportFolders += entry.path().filename().string().rfind("report-", 0) == 0 ? 1 : 0;
        EXPECT_EQ(nReportFolders, 0u);
        EXPECT_EQ(factory->m_metrics.writeFailures.Total(), 1u);
        testing::internal::CaptureStdout();
        factory.reset();
        EXPECT_NE(testing::internal::GetCapturedStdout().find("CAgentFactory::~CAgentFactory"),
                  std::string::npos);
    }
}

TEST_F(RunReportTest, TheStopDoesNotWaitForTheReport) {
    Event hRelease{true, false};
    std::atomic<int> nWritten{0};
    factory->m_runReport.m_fnWriteFile = [&](const std::string& strPath, const std::string& strText) {
        hRelease.Wait();
        ++nWritten;
        return WriteFileAtomic(strPath, strText.data(), strText.size());
    };
    factory->m_fnRunLoop = STEP{&factory->m_metrics};
    factory->CreateAgents(&dialog, "u", 3);
    factory->StartAgent(&dialog, 2);
    testing::internal::CaptureStdout();
    factory->StopAgent();
    factory->ClearAgents();
    factory->SaveConfig(&dialog);
    factory->FinishRunReport();
    // Back here while the writer is held: nothing written, the settings are.
    EXPECT_EQ(nWritten.load(), 0);
    EXPECT_EQ(ParseFile(Data() + "/PLINTA.json")["Node"].size(), 3u);
    // A next run starts meanwhile too.
    factory->CreateAgents(&dialog, "u", 3);
    factory->StartAgent(&dialog, 2);
    hRelease.Set();
    factory->WaitRunReport();
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nWritten.load(), 2);
    const std::vector<std::string> folders = ReportFolders(Data());
    ASSERT_EQ(folders.size(), 1u) << strOut;
    EXPECT_TRUE(PathExists(folders[0] + "/summary.json"));
    factory->StopAgent();
    factory->ClearAgents();
}

TEST(RunReportMemory, ALongRunKeepsItsLatestRowsAndSaysHowManyWentBefore) {
    TempDir dir;
    CTesterMetrics metrics;
    CTurnCount nTurns;
    CRunReport report([&] { return ReadRunFigures(metrics, nTurns); });
    report.m_strRoot = dir.Path();
    report.m_nMaxRows = 1;
    report.Start(1, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < 7; ++i)
        nTurns.Add();
    report.StopBegun();
    report.Stop();
    testing::internal::CaptureStdout();
    report.Finish();
    report.Wait();
    const std::string strOut = testing::internal::GetCapturedStdout();
    const std::vector<std::string> folders = ReportFolders(dir.Path());
    ASSERT_EQ(folders.size(), 1u) << strOut;
    const std::vector<std::string> lines = Split(ReadFileText(folders[0] + "/series.csv"), '\n');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 2), "2,");
    EXPECT_EQ(Split(lines[1], ',')[5], "7");
    EXPECT_EQ(ParseFile(folders[0] + "/summary.json")["series_rows_dropped"].asUInt(), 1u);
}
