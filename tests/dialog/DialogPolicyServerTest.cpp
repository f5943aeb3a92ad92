// The timer's policy polling against the stand-in server: the server starts
// and stops the agents and sets their load shape, every answer counts, an unreachable server clears
// the policy box and is asked again every third tick.
#include "tests/dialog/DialogFlowTest.h"

#include "common/Globals.h"
#include "shell/CheckPolicy.h"
#include "tests/fixtures/pki/TestPki.h"
#include "tests/fixtures/server/TestServer.h"

namespace {
PolicyCheck CheckAgainst(const POLICY_SERVER& server) {
    return [server](IDialog* hWnd, Json::Value& policy, const std::atomic<bool>& bAbort) {
        POLICY_SERVER abortable = server;
        abortable.pAbort = &bAbort;
        return CheckPolicy(hWnd, policy, abortable);
    };
}
} // namespace

TEST_F(DialogFlowTest, ServerPolicyStartsAndStopsTheAgents) {
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.strPolicyJson =
        R"({"VAgent": {"run": true, "restapi": "{https}/agents", "load": {"interval": 5, "ramp": 100}}})";
    ASSERT_TRUE(server.Start(options));
    MakeFactory(CheckAgainst({server.HttpsUrl(), server.CaFile(), ""}));
    Init();
    FillValidFields();

    // The first tick polls; the answer's address goes into 1006 and the
    // start is posted, to run when the loop delivers it.
    Tick();
    EXPECT_EQ(Text(1006), server.HttpsUrl() + "/agents");
    EXPECT_EQ(Text(1032), "1");
    EXPECT_TRUE(m_pDialog->IsItemChecked(1039));
    // The policy's load shape is in force before the start it posts runs.
    EXPECT_EQ(m_pFactory->m_load.Text(), "interval 5 s, ramp 100/s (policy)");
    DeliverPosted();
    ASSERT_TRUE(m_pFactory->m_bRunning);
    EXPECT_EQ(g_nAgentInstances.load(), 3);
    EXPECT_FALSE(Enabled(1004));

    ASSERT_TRUE(server.SetPolicy(R"({"VAgent": {"restapi": "{https}/agents"}})"));
    Tick();
    Tick();
    DeliverPosted();
    EXPECT_TRUE(m_pFactory->m_bRunning);
    Tick();
    DeliverPosted();
    EXPECT_FALSE(m_pFactory->m_bRunning);
    EXPECT_EQ(g_nAgentInstances.load(), 0);
    EXPECT_EQ(Text(1032), "2");
    // That answer carried no shape: the settings' (none: the flood) is back.
    EXPECT_EQ(m_pFactory->m_load.Text(), "flood");
    EXPECT_EQ(Text(1007), "Virtual Agent is stopped.");
    // The policy's stop is the stop button's: the run's report is written.
    EXPECT_EQ(WrittenReports().size(), 1u);
}

TEST_F(DialogFlowTest, EveryPollAnswerCountsAlsoWithoutAgents) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    MakeFactory(CheckAgainst({server.HttpsUrl(), server.CaFile(), ""}));
    Init();
    for (int i = 0; i < 7; ++i)
        Tick();
    EXPECT_EQ(Text(1032), "3");
    EXPECT_TRUE(m_pDialog->TakePostedCommands().empty());
    EXPECT_FALSE(m_pFactory->m_bRunning);
    EXPECT_TRUE(m_pDialog->IsItemChecked(1039));
}

TEST_F(DialogFlowTest, UnreachableServerClearsTheBoxAndIsAskedEveryThirdTick) {
    const std::string strCa = TestPki().strCaFile;
    const int nPort = FreeLoopbackPort();
    MakeFactory(CheckAgainst({"https://localhost:" + std::to_string(nPort), strCa, ""}));
    Init();
    const std::string strRestApi = Text(1006);

    Tick();
    EXPECT_FALSE(m_pDialog->IsItemChecked(1039));
    EXPECT_TRUE(g_bPolicy);
    EXPECT_EQ(Text(1006), strRestApi);
    EXPECT_EQ(Text(1007), "");
    m_pDialog->CheckItem(1039, true);
    Tick();
    Tick();
    EXPECT_TRUE(m_pDialog->IsItemChecked(1039));
    Tick();
    EXPECT_FALSE(m_pDialog->IsItemChecked(1039));
    EXPECT_EQ(g_nRestApiCount.load(), 0);
}
