// The backoff against the real peers: agents connected to a mosquitto
// through the stand-in, the broker stopped for a few seconds and started
// again on the same port. With the backoff each agent tries a handful of
// times and every one comes back; with "backoff": 0 they storm as the run
// loop alone would.
#include "agent/CAgent.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "engine/BackoffLine.h"
#include "engine/CAgentFactory.h"
#include "engine/MetricsText.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {
constexpr unsigned kAgents = 40;
constexpr unsigned kThreads = 4;

bool WaitUntil(const std::function<bool()>& fnDone, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class BackoffIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.Start(false));
        TEST_SERVER_OPTIONS options;
        options.bPlainHttp = true;
        options.servers = {{"{http}", broker.PlainUrl()}};
        options.strBrokerCaFile = "-";
        ASSERT_TRUE(server.Start(options));
        g_config = Json::Value();
        dialog.SetItemText(1018, "VAGENT");
        dialog.SetItemText(1020, "VGROUP");
        dialog.SetItemText(1012, std::to_string(kAgents));
        dialog.SetItemText(1014, std::to_string(kThreads));
        dialog.SetItemText(1006, server.HttpUrl());
    }

    // Starts the agents with the load member given and waits until each is online.
    void StartConnected(const char* pszLoad) {
        factory = std::make_unique<CAgentFactory>(dir.Path(), dir.Path() + "/key/ticket.key");
        factory->m_hWnd = &dialog;
        Json::Value load;
        ASSERT_TRUE(JsonUtil::String2Json(pszLoad, static_cast<uint32_t>(std::strlen(pszLoad)), &load));
        g_config["load"] = load;
        factory->CreateAgents(&dialog, server.HttpUrl(), kAgents);
        factory->StartAgent(&dialog, kThreads);
        ASSERT_TRUE(
            WaitUntil([&] { return Connected() == static_cast<int64_t>(kAgents); }, std::chrono::seconds(20)))
            << Connected();
    }
    void TearDown() override {
        if (factory && factory->m_bRunning) {
            factory->StopAgent();
            factory->ClearAgents();
        }
    }

    int64_t Connected() const { return factory->m_metrics.connectedAgents.load(); }
    // Registration requests each agent made (answered or not), in its order.
    std::vector<uint64_t> Attempts() const {
        std::vector<uint64_t> out;
        for (const auto& agent : factory->m_agents)
            out.push_back(agent->m_stat[0].m_dwCount.load() + 0);
        return out;
    }
    // The broker away for outage; what each agent tried meanwhile.
    std::vector<uint64_t> AttemptsOverOutage(std::chrono::milliseconds outage) {
        const std::vector<uint64_t> before = Attempts();
        broker.Stop();
        std::this_thread::sleep_for(outage);
        const std::vector<uint64_t> after = Attempts();
        EXPECT_TRUE(broker.Restart());
        std::vector<uint64_t> out;
        for (size_t i = 0; i < before.size(); ++i)
            out.push_back(after[i] - before[i]);
        return out;
    }

    TestBroker broker;
    TestServer server;
    TempDir dir;
    FakeDialog dialog;
    std::unique_ptr<CAgentFactory> factory;
};
} // namespace

TEST_F(BackoffIntegration, AnOutageCostsAHandfulOfAttemptsAndEveryAgentComesBack) {
    // The default start, a shorter top: every agent is back soon after the broker.
    StartConnected(R"({"backoff": {"min": 1, "max": 4}})");
    const uint64_t nRetriesBefore = factory->m_metrics.retries.load();
    const std::vector<uint64_t> attempts = AttemptsOverOutage(std::chrono::seconds(7));
    uint64_t nTotal = 0;
    for (uint64_t n : attempts)
        nTotal += n;
    const uint64_t nMost = *std::max_element(attempts.begin(), attempts.end());
    std::printf("registrations over the outage: %llu in all, %llu at most for one agent\n",
                static_cast<unsigned long long>(nTotal), static_cast<unsigned long long>(nMost));
    // At once after the loss, then after about 0.5, 1, 2, 2, 2 s: about six.
    EXPECT_GE(nTotal, kAgents) << "each agent registers again at once after losing its session";
    EXPECT_LE(nTotal, kAgents * 8) << nTotal;
    EXPECT_LE(nMost, 14u);
    EXPECT_GT(factory->m_metrics.agentsWaiting.load(), 0);
    EXPECT_GT(factory->m_metrics.retries.load(), nRetriesBefore);
    const CFailureNotes::NOTES notes = factory->m_metrics.failureNotes.Read();
    EXPECT_GT(notes[CFailureNotes::KIND_CONNECT].nCount, 0u);
    EXPECT_NE(BackoffLine(static_cast<int64_t>(kAgents) - Connected(), kAgents,
                          factory->m_metrics.agentsWaiting.load(), notes, {})
                  .find(" of " + std::to_string(kAgents) + " agents not connected, "),
              std::string::npos);

    // Back within the longest wait (4 s) and a connect.
    EXPECT_TRUE(
        WaitUntil([&] { return Connected() == static_cast<int64_t>(kAgents); }, std::chrono::seconds(10)))
        << Connected();
    EXPECT_TRUE(
        WaitUntil([&] { return factory->m_metrics.agentsWaiting.load() == 0; }, std::chrono::seconds(2)));
    const std::string strMetrics = RenderMetricsText(CollectMetricsFigures(*factory));
    EXPECT_NE(strMetrics.find("\nplinta_retries_total " + std::to_string(factory->m_metrics.retries.load())),
              std::string::npos);
    EXPECT_NE(strMetrics.find("\nplinta_agents_waiting 0\n"), std::string::npos);
    EXPECT_GT(factory->m_metrics.backoffWaitMicros.load(), 0u);

    // The run report has them too.
    std::string strSummary;
    factory->m_runReport.m_fnWriteFile = [&](const std::string& strPath, const std::string& strText) {
        if (strPath.ends_with("summary.json"))
            strSummary = strText;
        return true;
    };
    factory->StopAgent();
    factory->m_runReport.Finish();
    factory->m_runReport.Wait();
    Json::Value summary;
    ASSERT_TRUE(JsonUtil::String2Json(strSummary.c_str(), static_cast<uint32_t>(strSummary.size()), &summary))
        << strSummary;
    EXPECT_GE(summary["backoff"]["retries"].asUInt64(), factory->m_metrics.retries.load() - nRetriesBefore);
    EXPECT_GT(summary["backoff"]["waited_s"].asDouble(), 0.0);
}

TEST_F(BackoffIntegration, BackoffZeroRetriesAtOnce) {
    StartConnected(R"({"backoff": 0})");
    const std::vector<uint64_t> attempts = AttemptsOverOutage(std::chrono::seconds(2));
    uint64_t nTotal = 0;
    for (uint64_t n : attempts)
        nTotal += n;
    std::printf("registrations over the outage: %llu in all\n", static_cast<unsigned long long>(nTotal));
    // With the backoff an agent makes at most three attempts in 2 s (the
    // first at once, then waits drawn from up to 1 and 2 s); without it the
    // retries follow each other as fast as the tester goes, which even a
    // sanitizer's build keeps well above that.
    EXPECT_GE(nTotal, kAgents * 10) << nTotal;
    EXPECT_EQ(factory->m_metrics.agentsWaiting.load(), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return Connected() == static_cast<int64_t>(kAgents); }, std::chrono::seconds(10)))
        << Connected();
}
