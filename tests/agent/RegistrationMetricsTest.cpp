#include "agent/CAgent.h"
#include "common/CTesterMetrics.h"
#include "common/Globals.h"
#include "tests/agent/AgentTestServer.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/module/RawHttpServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

// Every registration request made counts once, under the outcome that fits
// the answer; a time is taken only where an answer came.
TEST(RegistrationMetrics, EachRequestCountsOneOutcomeAndTimesOnlyAnswers) {
    const int nClosedPort = FreeLoopbackPort();
    const struct {
        const char* pszName;
        int nStatus; // -1: nothing listens; -2: a 200 cut off in its body
        const char* pszAnswer;
        CTesterMetrics::REGISTRATION_OUTCOME outcome;
        bool bTimed;
    } cases[] = {
        {"200 taken", 200, R"({"id": "dev-1", "guid": "2-g", "ticket": "tk"})",
         CTesterMetrics::REGISTRATION_OK, true},
        {"500", 500, R"({"error": "busy"})", CTesterMetrics::REGISTRATION_STATUS, true},
        {"404 without a body", 404, "", CTesterMetrics::REGISTRATION_STATUS, true},
        {"200 not JSON", 200, "<html>garbage</html>", CTesterMetrics::REGISTRATION_UNREADABLE, true},
        {"200 without an id", 200, "{}", CTesterMetrics::REGISTRATION_UNREADABLE, true},
        {"200 with a wildcard id", 200, R"({"id": "dev/#"})", CTesterMetrics::REGISTRATION_UNREADABLE, true},
        {"nothing listening", -1, "", CTesterMetrics::REGISTRATION_NO_ANSWER, false},
        {"200 cut off", -2, "", CTesterMetrics::REGISTRATION_NO_ANSWER, false},
    };
    CAgentTestServer server;
    RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n{\"id\":", RAW_ANSWER::THEN_CLOSE);
    for (const auto& c : cases) {
        TempDir dir;
        mkdir((dir.Path() + "/Data").c_str(), 0755);
        CTesterMetrics metrics;
        auto agent = std::make_unique<CAgent>(1, dir.Path());
        agent->m_pMetrics = &metrics;
        if (c.nStatus == -1) {
            agent->m_strUrl = "http://127.0.0.1:" + std::to_string(nClosedPort);
        } else if (c.nStatus == -2) {
            agent->m_strUrl = cut.Url();
        } else {
            agent->m_strUrl = server.Url();
            server.Answer(c.nStatus, c.pszAnswer);
        }
        testing::internal::CaptureStdout();
        const bool bRegistered = agent->RegisterToServer2();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(bRegistered, c.outcome == CTesterMetrics::REGISTRATION_OK) << c.pszName;

        const CTesterMetrics::SNAPSHOT snapshot = metrics.Snapshot();
        for (int i = 0; i < CTesterMetrics::REGISTRATION_OUTCOME_COUNT; ++i)
            EXPECT_EQ(snapshot.registrations[static_cast<size_t>(i)], i == c.outcome ? 1u : 0u)
                << c.pszName << ", outcome " << i;
        const auto& latency = snapshot.latency[CTesterMetrics::LATENCY_REGISTRATION];
        EXPECT_EQ(latency.count, c.bTimed ? 1u : 0u) << c.pszName;
        // Nothing else is measured by a registration.
        EXPECT_EQ(snapshot.connectsOk + snapshot.connectsFailed, 0u) << c.pszName;
    }
}

// A registration refused before any request (another agent holds the turn)
// counts nothing.
TEST(RegistrationMetrics, NoRequestNoOutcome) {
    TempDir dir;
    mkdir((dir.Path() + "/Data").c_str(), 0755);
    CAgentTestServer server;
    CTesterMetrics metrics;
    CAgent agent(1, dir.Path());
    agent.m_pMetrics = &metrics;
    agent.m_strUrl = server.Url();
    g_bRegistering = true;
    EXPECT_FALSE(agent.RegisterToServer2());
    g_bRegistering = false;
    EXPECT_TRUE(server.Requests().empty());
    const CTesterMetrics::SNAPSHOT snapshot = metrics.Snapshot();
    for (uint64_t n : snapshot.registrations)
        EXPECT_EQ(n, 0u);
}
