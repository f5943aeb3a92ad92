#include "agent/CAgent.h"
#include "agent/JsonFile.h"
#include "common/Globals.h"
#include "engine/CAgentFactory.h"
#include "engine/CMetricsServer.h"
#include "engine/MetricsText.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {
// The samples of an exposition text by series (name with its labels), and
// the declared type of each metric; false when a line is not of the format.
struct EXPOSITION {
    std::map<std::string, std::string> samples;
    std::vector<std::string> order;
    std::map<std::string, std::string> types;
};

bool Parse(const std::string& strText, EXPOSITION& out) {
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(strLine.substr(7));
            std::string strName, strType;
            words >> strName >> strType;
            out.types[strName] = strType;
            continue;
        }
        if (strLine.rfind("# HELP ", 0) == 0)
            continue;
        const size_t nSpace = strLine.rfind(' ');
        if (nSpace == std::string::npos || nSpace == 0)
            return false;
        const std::string strSeries = strLine.substr(0, nSpace);
        out.samples[strSeries] = strLine.substr(nSpace + 1);
        out.order.push_back(strSeries);
    }
    return true;
}

double Number(const EXPOSITION& e, const std::string& strSeries) {
    const auto it = e.samples.find(strSeries);
    return it == e.samples.end() ? -1.0 : std::stod(it->second);
}

METRICS_FIGURES PopulatedFigures(CTesterMetrics& metrics) {
    // Samples at both ends of the shown bounds and beyond them.
    for (uint64_t nMicros : {0ull, 50ull, 100ull, 1'000'000ull, 200'000'000ull})
        metrics.latency[CTesterMetrics::LATENCY_REGISTRATION].RecordMicros(nMicros);
    for (int i = 0; i < 1000; ++i)
        metrics.latency[CTesterMetrics::LATENCY_PUBLISH].RecordMicros(static_cast<uint64_t>(i) * 37);
    metrics.latency[CTesterMetrics::LATENCY_CONNECT].RecordMicros(4000);
    metrics.registrations[CTesterMetrics::REGISTRATION_OK] = 11;
    metrics.registrations[CTesterMetrics::REGISTRATION_STATUS] = 2;
    metrics.registrations[CTesterMetrics::REGISTRATION_NO_ANSWER] = 3;
    metrics.registrations[CTesterMetrics::REGISTRATION_UNREADABLE] = 4;
    metrics.connectsOk = 9;
    metrics.connectsFailed = 1;
    metrics.connectionsLost = 5;
    metrics.documentsAcknowledged.Add(1000);
    metrics.documentsStatusCopies.Add(25);
    metrics.documentsFailed.Add(6);
    metrics.documentsAbandoned.Add(9);
    metrics.documentsInFlight.Add(3);
    metrics.documentsLate.Add(7);
    metrics.documentsSkipped.Add(8);
    metrics.loadIntervalSeconds = 2.5;
    metrics.loadRamp = 0.1;
    metrics.connectedAgents = 4;
    METRICS_FIGURES figures;
    figures.tester = metrics.Snapshot();
    figures.policyReads = 7;
    figures.statusDocuments = 30;
    figures.systemDocuments = 1000;
    figures.turns = 123456789012ull;
    figures.agents = 10;
    figures.runningThreads = 5;
    figures.residentBytes = 1 << 20;
    figures.openFiles = 12;
    figures.maxFiles = 1024;
    return figures;
}

std::string Scrape(int nPort, const std::string& strPath, int* pStatus = nullptr,
                   std::string* pContentType = nullptr) {
    httplib::Client client("127.0.0.1", nPort);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    const auto result = client.Get(strPath.c_str());
    if (!result)
        return {};
    if (pStatus)
        *pStatus = result->status;
    if (pContentType)
        *pContentType = result->get_header_value("Content-Type");
    return result->body;
}

template <typename Fn> std::string Printed(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}
} // namespace

TEST(MetricsText, PromtoolAcceptsThePopulatedText) {
    if (RunProgram({"/bin/sh", "-c", "command -v promtool"}, "/dev/null") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    CTesterMetrics metrics;
    const std::string strText = RenderMetricsText(PopulatedFigures(metrics));
    TempDir dir;
    const std::string strPath = dir.Path() + "/metrics.txt";
    std::ofstream(strPath) << strText;
    const std::string strLog = dir.Path() + "/promtool.log";
    // promtool also fails on what its linter finds (names, units, help).
    const int nExit = RunProgram({"/bin/sh", "-c", "promtool check metrics < '" + strPath + "'"}, strLog);
    std::ifstream log(strLog);
    std::stringstream said;
    said << log.rdbuf();
    EXPECT_EQ(nExit, 0) << said.str() << "\n" << strText;
}

TEST(MetricsText, SeriesCarryTheFiguresAndHistogramsAreCumulative) {
    CTesterMetrics metrics;
    const std::string strText = RenderMetricsText(PopulatedFigures(metrics));
    EXPOSITION e;
    ASSERT_TRUE(Parse(strText, e)) << strText;

    const struct {
        const char* pszSeries;
        double fValue;
    } values[] = {
        // The requests of every outcome, without the policy reads.
        {"plinta_registrations_total", 20},
        {"plinta_policy_reads_total", 7},
        {"plinta_documents_sent_total{kind=\"status\"}", 30},
        {"plinta_documents_sent_total{kind=\"status_copies\"}", 25},
        {"plinta_documents_sent_total{kind=\"system\"}", 1000},
        {"plinta_turns_total", 123456789012.0},
        {"plinta_agents", 10},
        {"plinta_running_threads", 5},
        {"plinta_connected_agents", 4},
        {"plinta_registration_outcomes_total{outcome=\"ok\"}", 11},
        {"plinta_registration_outcomes_total{outcome=\"status\"}", 2},
        {"plinta_registration_outcomes_total{outcome=\"no_answer\"}", 3},
        {"plinta_registration_outcomes_total{outcome=\"unreadable\"}", 4},
        {"plinta_connects_total{outcome=\"ok\"}", 9},
        {"plinta_connects_total{outcome=\"failed\"}", 1},
        {"plinta_connections_lost_total", 5},
        {"plinta_documents_acknowledged_total", 1000},
        {"plinta_documents_failed_total", 6},
        {"plinta_documents_abandoned_total", 9},
        {"plinta_documents_in_flight", 3},
        {"plinta_documents_late_total", 7},
        {"plinta_documents_skipped_total", 8},
        {"plinta_load_interval_seconds", 2.5},
        {"plinta_load_ramp", 0.1},
        {"process_resident_memory_bytes", 1 << 20},
        {"process_open_fds", 12},
        {"process_max_fds", 1024},
        // 0, 50 µs below 64 µs; 100 µs below 112 µs (the run report's bucket
        // bounds, four per doubling); 1 s below 1.048576 s; 200 s only in +Inf.
        {"plinta_registration_duration_seconds_bucket{le=\"0.000064\"}", 2},
        {"plinta_registration_duration_seconds_bucket{le=\"0.000096\"}", 2},
        {"plinta_registration_duration_seconds_bucket{le=\"0.000112\"}", 3},
        {"plinta_registration_duration_seconds_bucket{le=\"0.000128\"}", 3},
        {"plinta_registration_duration_seconds_bucket{le=\"0.917504\"}", 3},
        {"plinta_registration_duration_seconds_bucket{le=\"1.048576\"}", 4},
        {"plinta_registration_duration_seconds_bucket{le=\"134.217728\"}", 4},
        {"plinta_registration_duration_seconds_bucket{le=\"+Inf\"}", 5},
        {"plinta_registration_duration_seconds_count", 5},
        {"plinta_connect_duration_seconds_bucket{le=\"0.002048\"}", 0},
        {"plinta_connect_duration_seconds_bucket{le=\"0.004096\"}", 1},
        {"plinta_offline_ack_duration_seconds_count", 0},
        {"plinta_publish_ack_duration_seconds_count", 1000},
    };
    for (const auto& v : values)
        EXPECT_EQ(Number(e, v.pszSeries), v.fValue) << v.pszSeries;
    EXPECT_NEAR(Number(e, "plinta_registration_duration_seconds_sum"), 201.00015, 1e-6);
    EXPECT_EQ(e.types["plinta_turns_total"], "counter");
    EXPECT_EQ(e.types["plinta_connected_agents"], "gauge");
    EXPECT_EQ(e.types["plinta_documents_in_flight"], "gauge");
    EXPECT_EQ(e.types["plinta_documents_late_total"], "counter");
    EXPECT_EQ(e.types["plinta_load_interval_seconds"], "gauge");

    // Each histogram: bounds rising, counts never falling, +Inf last and
    // equal to _count, then _sum and _count.
    for (const char* pszName :
         {"plinta_registration_duration_seconds", "plinta_connect_duration_seconds",
          "plinta_publish_ack_duration_seconds", "plinta_offline_ack_duration_seconds"}) {
        SCOPED_TRACE(pszName);
        EXPECT_EQ(e.types[pszName], "histogram");
        const std::string strBucket = std::string(pszName) + "_bucket{le=\"";
        double fLastBound = 0;
        double fLastCount = 0;
        int nBuckets = 0;
        std::string strLast;
        for (const std::string& strSeries : e.order) {
            if (strSeries.rfind(strBucket, 0) != 0)
                continue;
            const std::string strLe =
                strSeries.substr(strBucket.size(), strSeries.size() - strBucket.size() - 2);
            const double fCount = Number(e, strSeries);
            EXPECT_GE(fCount, fLastCount) << strSeries;
            if (strLe != "+Inf") {
                EXPECT_TRUE(strLast.empty()) << "a bound after +Inf: " << strSeries;
                EXPECT_GT(std::stod(strLe), fLastBound) << strSeries;
                fLastBound = std::stod(strLe);
            } else {
                strLast = strLe;
            }
            fLastCount = fCount;
            ++nBuckets;
        }
        EXPECT_EQ(strLast, "+Inf");
        // Four bounds per doubling of microseconds from 64 µs to 2^27 µs, and +Inf.
        EXPECT_EQ(nBuckets, 86);
        EXPECT_DOUBLE_EQ(fLastBound, 134.217728);
        EXPECT_EQ(fLastCount, Number(e, std::string(pszName) + "_count"));
        const auto itInf = std::find(e.order.begin(), e.order.end(), strBucket + "+Inf\"}");
        ASSERT_NE(itInf, e.order.end());
        ASSERT_LE(itInf + 2, e.order.end() - 1);
        EXPECT_EQ(*(itInf + 1), std::string(pszName) + "_sum");
        EXPECT_EQ(*(itInf + 2), std::string(pszName) + "_count");
    }
}

TEST(MetricsServer, ServesTheTextAtMetricsAndNothingElse) {
    int nRenders = 0;
    std::unique_ptr<CMetricsServer> server;
    const std::string strOut = Printed([&] {
        server = std::make_unique<CMetricsServer>("127.0.0.1:0", [&nRenders] {
            ++nRenders;
            return std::string("plinta_agents 3\n");
        });
    });
    ASSERT_TRUE(server->Listening()) << strOut;
    EXPECT_EQ(strOut, "metrics: http://127.0.0.1:" + std::to_string(server->Port()) + "/metrics\n");
    int nStatus = 0;
    std::string strType;
    EXPECT_EQ(Scrape(server->Port(), "/metrics", &nStatus, &strType), "plinta_agents 3\n");
    EXPECT_EQ(nStatus, 200);
    EXPECT_EQ(strType, "text/plain; version=0.0.4; charset=utf-8");
    for (const char* pszPath : {"/", "/metrics/x", "/stats"}) {
        nStatus = 0;
        Scrape(server->Port(), pszPath, &nStatus);
        EXPECT_EQ(nStatus, 404) << pszPath;
    }
    EXPECT_EQ(nRenders, 1);

    // A scraper that asks to keep its connection is told it closes: a
    // connection held open between scrapes would hold a thread, shutting a
    // second scraper out, and the tester's exit back.
    httplib::Client kept("127.0.0.1", server->Port());
    kept.set_keep_alive(true);
    const auto first = kept.Get("/metrics");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_header_value("Connection"), "close");
    httplib::Client other("127.0.0.1", server->Port());
    const auto second = other.Get("/metrics");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "plinta_agents 3\n");
    server.reset();
}

TEST(MetricsServer, AnAddressItCannotUseIsOneLineAndNoServer) {
    // A port that is taken.
    int nTakenPort = 0;
    const int fd = ListenOnLoopback(1, &nTakenPort);
    ASSERT_GE(fd, 0);
    const std::string strTaken = "127.0.0.1:" + std::to_string(nTakenPort);

    for (const std::string& strAddress :
         {strTaken, std::string("127.0.0.1"), std::string("127.0.0.1:"), std::string(":9464"),
          std::string("127.0.0.1:65536"), std::string("127.0.0.1:94a"), std::string("::1:9464"),
          std::string("[]:9464"), std::string("host.invalid:9464"), std::string("192.0.2.1:9464")}) {
        std::unique_ptr<CMetricsServer> server;
        const std::string strOut = Printed(
            [&] { server = std::make_unique<CMetricsServer>(strAddress, [] { return std::string(); }); });
        EXPECT_FALSE(server->Listening()) << strAddress;
        EXPECT_EQ(server->Port(), 0) << strAddress;
        EXPECT_EQ(strOut.rfind("metrics: cannot listen on ", 0), 0u) << strAddress << ": " << strOut;
        EXPECT_EQ(std::count(strOut.begin(), strOut.end(), '\n'), 1) << strOut;
    }
    close(fd);

    std::string strHost;
    int nPort = -1;
    ASSERT_TRUE(CMetricsServer::SplitAddress("[::1]:9464", strHost, nPort));
    EXPECT_EQ(strHost, "::1");
    EXPECT_EQ(nPort, 9464);
}

namespace {
struct FactoryMetrics : ::testing::Test {
    TempDir dir;
    FakeDialog dialog;
    void SetUp() override {
        g_config = Json::Value();
        mkdir((dir.Path() + "/Data").c_str(), 0755);
        dialog.SetItemText(1018, "VAGENT");
        dialog.SetItemText(1020, "VGROUP");
    }
    void WriteSettings(const std::string& strText) {
        std::ofstream(dir.Path() + "/Data/PLINTA.json") << strText;
    }
    std::unique_ptr<CAgentFactory> MakeFactory(std::string* pOut = nullptr) {
        std::unique_ptr<CAgentFactory> factory;
        const std::string strOut = Printed(
            [&] { factory = std::make_unique<CAgentFactory>(dir.Path(), dir.Path() + "/ticket.key"); });
        if (pOut)
            *pOut = strOut;
        return factory;
    }
    Json::Value Saved(CAgentFactory& factory) {
        Printed([&] { factory.SaveConfig(&dialog); });
        Json::Value saved;
        JsonUtil::File2Json(factory.m_strConfigPath, saved);
        return saved;
    }
};
} // namespace

// The endpoint answers as soon as the settings are read, before any agent,
// between starts, and with the turns of every start added up.
TEST_F(FactoryMetrics, TheSettingsKeyStartsTheEndpointForTheFactorysLife) {
    WriteSettings(R"({"metrics": "127.0.0.1:0", "node": 3, "load": {"interval": 0.5, "ramp": 40}})");
    std::string strOut;
    auto factory = MakeFactory(&strOut);
    ASSERT_NE(factory->MetricsServer(), nullptr);
    ASSERT_TRUE(factory->MetricsServer()->Listening()) << strOut;
    const int nPort = factory->MetricsServer()->Port();
    EXPECT_NE(strOut.find("metrics: http://127.0.0.1:" + std::to_string(nPort) + "/metrics\n"),
              std::string::npos);

    EXPOSITION before;
    ASSERT_TRUE(Parse(Scrape(nPort, "/metrics"), before));
    EXPECT_EQ(Number(before, "plinta_turns_total"), 0);
    EXPECT_EQ(Number(before, "plinta_connected_agents"), 0);
    EXPECT_GT(Number(before, "process_resident_memory_bytes"), 0);
    EXPECT_GT(Number(before, "process_open_fds"), 0);
    // The settings' shape, before any start.
    EXPECT_EQ(Number(before, "plinta_load_interval_seconds"), 0.5);
    EXPECT_EQ(Number(before, "plinta_load_ramp"), 40);

    factory->m_hWnd = &dialog;
    Printed([&] { factory->CreateAgents(&dialog, "u", 3); });
    std::atomic<int> nTurns{0};
    factory->m_fnRunLoop = [&nTurns](CAgent&) {
        ++nTurns;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    factory->m_fnDisconnect = [](CAgent&) {};
    uint64_t nFirst = 0;
    Printed([&] {
        factory->StartAgent(&dialog, 2);
        WaitUntil([&] { return nTurns > 50; });
        factory->StopAgent();
        nFirst = factory->m_nRunLoop.load();
        factory->StartAgent(&dialog, 2);
        WaitUntil([&] { return factory->m_nRunLoop.load() > 50; });
        factory->StopAgent();
    });
    // A start counts its own turns from 0; the series adds them up.
    const uint64_t nSecond = factory->m_nRunLoop.load();
    EXPECT_GT(nFirst, 0u);
    EXPECT_EQ(factory->TurnsTotal(), nFirst + nSecond);
    EXPOSITION after;
    ASSERT_TRUE(Parse(Scrape(nPort, "/metrics"), after));
    EXPECT_EQ(Number(after, "plinta_turns_total"), static_cast<double>(nFirst + nSecond));
    EXPECT_EQ(Number(after, "plinta_agents"), g_nAgentInstances.load());
    for (auto& agent : factory->m_agents)
        EXPECT_EQ(agent->m_pMetrics, &factory->m_metrics);

    // Saved as it was.
    EXPECT_EQ(Saved(*factory)["metrics"], "127.0.0.1:0");
    Printed([&] { factory->ClearAgents(); });
    Printed([&] { factory.reset(); });
    // Gone with the factory.
    int nStatus = 0;
    Scrape(nPort, "/metrics", &nStatus);
    EXPECT_EQ(nStatus, 0);
}

TEST_F(FactoryMetrics, TheDialogsCountersAreReadWithAllTheirBits) {
    auto factory = MakeFactory();
    g_nPolicyReadCount = INT64_C(2147483648);
    g_nStatusCount = INT64_C(4294967296);
    g_nSystemCount = INT64_C(5000000123);
    const METRICS_FIGURES figures = CollectMetricsFigures(*factory);
    g_nPolicyReadCount = 0;
    g_nStatusCount = 0;
    g_nSystemCount = 0;
    EXPECT_EQ(figures.policyReads, UINT64_C(2147483648));
    EXPECT_EQ(figures.statusDocuments, UINT64_C(4294967296));
    EXPECT_EQ(figures.systemDocuments, UINT64_C(5000000123));
    EXPECT_NE(RenderMetricsText(figures).find("\nplinta_documents_sent_total{kind=\"system\"} 5000000123\n"),
              std::string::npos);
}

TEST_F(FactoryMetrics, AbsentNullEmptyOrAnotherTypeIsOff) {
    const struct {
        const char* pszSettings;
        bool bKept;
        Json::Value saved;
    } cases[] = {
        {R"({"node": 3})", false, Json::Value()},
        {R"({"metrics": null})", true, Json::Value()},
        {R"({"metrics": ""})", true, Json::Value("")},
        // Another type is repaired as every key is: dropped, the file kept aside.
        {R"({"metrics": 9464})", false, Json::Value()},
        {R"({"metrics": {"address": "127.0.0.1:9464"}})", false, Json::Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszSettings);
        g_config = Json::Value();
        WriteSettings(c.pszSettings);
        std::string strOut;
        auto factory = MakeFactory(&strOut);
        EXPECT_EQ(factory->MetricsServer(), nullptr);
        EXPECT_EQ(strOut.find("metrics:"), std::string::npos) << strOut;
        const Json::Value saved = Saved(*factory);
        EXPECT_EQ(saved.isMember("metrics"), c.bKept);
        if (c.bKept) {
            EXPECT_EQ(saved["metrics"], c.saved);
        }
        Printed([&] { factory.reset(); });
    }
}

TEST_F(FactoryMetrics, AnEndpointThatCannotListenLeavesTheTesterWorking) {
    WriteSettings(R"({"metrics": "not an address"})");
    std::string strOut;
    auto factory = MakeFactory(&strOut);
    ASSERT_NE(factory->MetricsServer(), nullptr);
    EXPECT_FALSE(factory->MetricsServer()->Listening());
    EXPECT_NE(strOut.find("metrics: cannot listen on \"not an address\": not host:port\n"), std::string::npos)
        << strOut;
    EXPECT_EQ(Saved(*factory)["metrics"], "not an address");
    Printed([&] { factory.reset(); });
}
