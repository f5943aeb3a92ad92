// build/bin/plinta headless with "metrics" set, its agents started by the
// stand-in's policy and publishing to a real mosquitto, scraped by a real
// Prometheus once a second: the query API sees the SYSTEM counter grow.
//
// The tester asks the build's default URL (https://localhost:<port>) and
// trusts the system's store, as in the field. The test therefore runs in a
// network and mount namespace of its own: the stand-in takes that port on
// the namespace's loopback, and the development CA joins the system bundle
// there only.
#include "common/Globals.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/pki/TestPki.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <json/json.h>

namespace {
constexpr const char* kInNamespace = "PLINTA_METRICS_SCRAPE_IN_NAMESPACE";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string ReadFile(const std::string& strPath) {
    std::ifstream file(strPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool HasProgram(const char* pszName) {
    return RunProgram({"/bin/sh", "-c", std::string("command -v ") + pszName}, "/dev/null") == 0;
}

// The value of a one-series instant query, -1 while there is none.
double Query(int nPort, const std::string& strQuery) {
    httplib::Client client("127.0.0.1", nPort);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    const auto result = client.Get("/api/v1/query", httplib::Params{{"query", strQuery}}, httplib::Headers{});
    if (!result || result->status != 200)
        return -1;
    Json::Value answer;
    Json::CharReaderBuilder builder;
    std::istringstream in(result->body);
    std::string strError;
    if (!Json::parseFromStream(builder, in, &answer, &strError))
        return -1;
    const Json::Value& series = answer["data"]["result"];
    if (!series.isArray() || series.size() != 1 || !series[0]["value"].isArray())
        return -1;
    return std::stod(series[0]["value"][1].asString());
}

int DefaultServerPort() {
    const std::string strUrl = DefaultServerUrl();
    const size_t nColon = strUrl.rfind(':');
    return nColon == std::string::npos ? 443 : std::atoi(strUrl.c_str() + nColon + 1);
}
} // namespace

TEST(MetricsScrape, PrometheusSeesTheSystemCounterGrow) {
    if (!HasProgram("prometheus"))
        GTEST_SKIP() << "the prometheus server is not installed (Debian package prometheus)";
    if (!std::getenv(kInNamespace)) {
        if (RunProgram({"unshare", "--net", "--mount", "true"}, "/dev/null") != 0)
            GTEST_SKIP() << "network and mount namespaces are not available here (unshare fails: not root?)";
        char szSelf[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1), 0);
        TempDir log;
        const std::string strLog = log.Path() + "/namespace.log";
        const int nExit =
            RunProgram({"unshare", "--net", "--mount", "/usr/bin/env", std::string(kInNamespace) + "=1",
                        szSelf, "--gtest_filter=MetricsScrape.*"},
                       strLog);
        EXPECT_EQ(nExit, 0) << ReadFile(strLog);
        return;
    }

    // Inside: loopback up, the development CA trusted, nothing else changed.
    ASSERT_EQ(RunProgram({"ip", "link", "set", "lo", "up"}), 0);
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    TempDir work;
    const std::string strBundle = work.Path() + "/ca-certificates.crt";
    std::ofstream(strBundle) << ReadFile(kSystemBundle) << ReadFile(pki.strCaFile);
    ASSERT_EQ(RunProgram({"mount", "--bind", strBundle, kSystemBundle}), 0);

    TestBroker broker;
    ASSERT_TRUE(broker.Start(false)) << broker.Folder();
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.nTlsPort = DefaultServerPort();
    options.strPolicyJson = R"({"url": "", "version": "", "VAgent": {"run": true, "restapi": "{https}"}})";
    options.servers = {{"{https}", broker.PlainUrl()}};
    ASSERT_TRUE(server.Start(options));

    // The tester in a program folder of its own.
    const std::string strApp = work.Path() + "/app";
    std::filesystem::create_directories(strApp + "/Data");
    std::filesystem::copy_file(std::string(PLINTA_BINARY_DIR) + "/bin/plinta", strApp + "/plinta");
    const int nMetricsPort = FreeLoopbackPort();
    std::ofstream(strApp + "/Data/PLINTA.json")
        << R"({"node": 5, "thread": 2, "policy": true, "server": ")" << DefaultServerUrl()
        << R"(", "metrics": "127.0.0.1:)" << nMetricsPort << R"("})";
    setenv("HOME", strApp.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (strApp + "/config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TestProcess tester;
    const std::string strTesterLog = work.Path() + "/tester.log";
    ASSERT_TRUE(tester.Start({strApp + "/plinta"}, strTesterLog));
    ASSERT_TRUE(WaitForPort(nMetricsPort)) << ReadFile(strTesterLog);

    // Prometheus as an operator would run it, scraping every second.
    const int nPrometheusPort = FreeLoopbackPort();
    const std::string strConfig = work.Path() + "/prometheus.yml";
    std::ofstream(strConfig) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                             << "scrape_configs:\n  - job_name: plinta\n    static_configs:\n"
                             << "      - targets: ['127.0.0.1:" << nMetricsPort << "']\n";
    TestProcess prometheus;
    const std::string strPrometheusLog = work.Path() + "/prometheus.log";
    ASSERT_TRUE(prometheus.Start({"prometheus", "--config.file=" + strConfig,
                                  "--storage.tsdb.path=" + work.Path() + "/tsdb",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(nPrometheusPort)},
                                 strPrometheusLog));

    // A failing condition, not a speed target: the agents register, connect
    // and publish well within it on a loaded machine.
    constexpr auto kBound = std::chrono::seconds(120);
    double fFirst = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            fFirst = Query(nPrometheusPort, "plinta_documents_sent_total{kind=\"system\"}");
            return fFirst > 0;
        },
        kBound))
        << "last value " << fFirst << "\n--- tester\n"
        << ReadFile(strTesterLog) << "\n--- prometheus\n"
        << ReadFile(strPrometheusLog);
    double fLater = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
            fLater = Query(nPrometheusPort, "plinta_documents_sent_total{kind=\"system\"}");
            return fLater > fFirst;
        },
        kBound))
        << fFirst << " then " << fLater;
    // The series the agents measure reached it too.
    EXPECT_GT(Query(nPrometheusPort, "plinta_connected_agents"), 0);
    EXPECT_GT(Query(nPrometheusPort, "plinta_publish_ack_duration_seconds_count"), 0);
    EXPECT_GT(Query(nPrometheusPort, "sum(plinta_registration_outcomes_total{outcome=\"ok\"})"), 0);

    EXPECT_EQ(tester.Stop(std::chrono::seconds(30)), 0) << ReadFile(strTesterLog);
    prometheus.Stop();
}
