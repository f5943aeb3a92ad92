#include "agent/CAgent.h"
#include "agent/NormalizeUrl.h"
#include "common/Globals.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sys/stat.h>

TEST(CAgent, IdentityPathAndInstanceCount) {
    TempDir dir;
    const int nBefore = g_nAgentInstances;
    testing::internal::CaptureStdout();
    {
        CAgent a(12, dir.Path());
        CAgent b(12345, dir.Path());
        EXPECT_EQ(g_nAgentInstances, nBefore + 2);
        EXPECT_EQ(a.GetPathRecord().m_strCaFile, dir.Path() + "/Data/0012.ca");
        EXPECT_EQ(b.GetPathRecord().m_strCaFile, dir.Path() + "/Data/12345.ca");
        EXPECT_EQ(b.GetIndex(), 12345u);
        EXPECT_TRUE(a.m_config.bServer);
        EXPECT_FALSE(a.m_bActive);
        EXPECT_FALSE(a.m_global.Source());
        EXPECT_EQ(a.m_tRegistered, 0u);
    }
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_nAgentInstances, nBefore);
    EXPECT_NE(strOut.find("\r      CAgent::CAgent 0x"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("\r     CAgent::~CAgent 0x"), std::string::npos) << strOut;
}

TEST(CAgent, ValuesByKeyIgnoringCase) {
    TempDir dir;
    testing::internal::CaptureStdout();
    CAgent agent(0, dir.Path());
    agent.m_strId = "dev-1";
    agent.m_strTicket = "tk-1";
    std::vector<std::string> seen;
    auto sink = [&](std::string& s) { seen.push_back(s); };
    EXPECT_TRUE(agent.GetValue("deviceid", sink));
    EXPECT_TRUE(agent.GetValue("DEVICETICKET", sink));
    EXPECT_TRUE(agent.GetValue("DeviceGuid", sink));
    EXPECT_EQ(seen, (std::vector<std::string>{"dev-1", "tk-1"}));
    EXPECT_THROW(agent.GetValue("DeviceID", nullptr), std::bad_function_call);
    EXPECT_TRUE(agent.GetValue("other", nullptr));

    agent.SetValue("DeviceId", "dev-2", sink);
    agent.SetValue("deviceticket", nullptr, sink);
    agent.SetValue("Name", "x", nullptr);
    EXPECT_EQ(agent.m_strId, "dev-2");
    EXPECT_EQ(agent.m_strTicket, "");
    EXPECT_EQ(seen.back(), "");
    EXPECT_THROW(agent.SetValue("DeviceID", "v", nullptr), std::bad_function_call);
    testing::internal::GetCapturedStdout();
}

TEST(RunLoopFigures, HealthAndConnectionTime) {
    const std::pair<int, int> health[] = {{0, 3},  {29, 3}, {30, 2}, {59, 2},
                                          {60, 1}, {89, 1}, {90, 0}, {99, 0}};
    for (auto [nCpu, nHealth] : health)
        EXPECT_EQ(HealthOf(nCpu), nHealth) << nCpu;

    struct CASE {
        uint32_t tNow, tRegistered;
        int nTimeout;
        bool bExpired;
    };
    const CASE cases[] = {
        {1000, 1000, 60, false},     {1060, 1000, 60, false}, {1061, 1000, 60, true},
        {1011, 1000, 10, true},      {999, 1000, 60, true}, // a clock set back reads as a long time
        {5, 0xFFFFFFF0u, 60, false},                        // across the 32-bit wrap
        {2000000, 1000, -1, false},                         // a negative time-out compares as a huge one
    };
    for (const CASE& c : cases)
        EXPECT_EQ(IsSessionExpired(c.tNow, c.tRegistered, c.nTimeout), c.bExpired)
            << c.tNow << " " << c.nTimeout;
}

TEST(RunLoopFigures, MemoryFiguresFromTheTotal) {
    Json::Value system;
    system["Memory"]["total"] = 65420.71;
    double dMaxRate = 0;
    for (int r : {0, 1, 16384, 32767}) {
        UpdateSystemFigures(system, 45, r);
        EXPECT_EQ(system["Memory"]["value"].asDouble(), r);
        EXPECT_TRUE(system["Memory"]["value"].isDouble());
        dMaxRate = std::max(dMaxRate, system["Memory"]["rate"].asDouble());
    }
    EXPECT_LE(dMaxRate, 50.09);
    EXPECT_GT(dMaxRate, 50.0);
    EXPECT_EQ(system["CPU"]["rate"].asInt(), 45);
    EXPECT_EQ(system["health"].asInt(), 2);

    system["Memory"]["total"] = 8000;
    UpdateSystemFigures(system, 10, 32767);
    EXPECT_EQ(system["Memory"]["value"].asDouble(), 32767 % 8000);
    EXPECT_DOUBLE_EQ(system["Memory"]["rate"].asDouble(), (32767 % 8000) * 100.0 / 8000);

    // Totals without an integer part to divide by leave the figures alone.
    for (const Json::Value& total : {Json::Value(0), Json::Value(0.5), Json::Value(-3), Json::Value("8000"),
                                     Json::Value(Json::nullValue)}) {
        Json::Value doc;
        doc["Memory"]["total"] = total;
        doc["Memory"]["value"] = 7;
        UpdateSystemFigures(doc, 95, 1234);
        EXPECT_EQ(doc["Memory"]["value"].asInt(), 7);
        EXPECT_FALSE(doc["Memory"].isMember("rate"));
        EXPECT_EQ(doc["health"].asInt(), 0);
    }
    Json::Value noMemory;
    UpdateSystemFigures(noMemory, 1, 1);
    EXPECT_FALSE(noMemory.isMember("Memory"));
}

TEST(NormalizeUrl, SchemeAddedOnlyWhereMissing) {
    const std::pair<const char*, const char*> cases[] = {{"server:3181", "http://server:3181"},
                                                         {"HTTPS://a", "HTTPS://a"},
                                                         {"http", "http"},
                                                         {"abcd", "abcd"},
                                                         {"abcde", "http://abcde"},
                                                         {"", ""}};
    for (auto [pszIn, pszOut] : cases)
        EXPECT_EQ(NormalizeUrl(pszIn), pszOut) << pszIn;
    EXPECT_TRUE(IsSameUrl("server:3181", "http://server:3181"));
    EXPECT_FALSE(IsSameUrl("server:3181", "https://server:3181"));
    EXPECT_FALSE(IsSameUrl("http://server:3181/", "http://server:3181"));
    EXPECT_FALSE(IsSameUrl("http://Server:3181", "http://server:3181"));
}
