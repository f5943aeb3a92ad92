// Initial states, field checks, start/stop/close, check boxes, the timer's
// counters and connection time, the cadence of the policy polling and the
// load shape each read hands over.
#include "tests/dialog/DialogFlowTest.h"

#include "common/Globals.h"
#include "engine/Settings.h"
#include "shell/CDialogHost.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {
const std::string kPolicyUrl = std::string(DefaultServerUrl()) + "/api/v1/plinta";
} // namespace

// The address field takes the first source that has one: the policy's restapi, then the settings'
// server, then the default. The policy counts only if the settings do not turn it off and its
// restapi is not empty, and only then is the field locked, as in the second row.
TEST_F(DialogFlowTest, InitialisationAppliesSettingsAndPolicy) {
    struct CASE {
        const char* pszSettings; // null: no file
        const char* pszPolicyRestApi;
        std::string strRestApi;
        bool bRestApiEnabled;
    } cases[] = {
        {nullptr, nullptr, DefaultServerUrl(), true},
        {nullptr, "http://127.0.0.1:7000", "http://127.0.0.1:7000", false},
        {R"({"policy": false, "server": "http://own:1"})", "http://127.0.0.1:7000", "http://own:1", true},
        {R"({"policy": true, "server": "http://own:1"})", "", "http://own:1", true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszSettings ? c.pszSettings : "(no settings file)");
        // Each row starts from nothing. The old factory still points to the old dialog through
        // m_hWnd, so it goes before the dialog is replaced.
        TearDown();
        m_pDialog = std::make_unique<FakeDialog>();
        std::remove(SettingsPath().c_str());
        if (c.pszSettings)
            WriteSettings(c.pszSettings);
        m_policy = Json::Value();
        // A null pointer leaves restapi out of the policy; the last row's empty string puts it in
        // with nothing in it, which must not blank the field.
        if (c.pszPolicyRestApi)
            m_policy["VAgent"]["restapi"] = c.pszPolicyRestApi;
        MakeFactory();
        Init();

        EXPECT_EQ(Text(1006), c.strRestApi);
        EXPECT_EQ(Enabled(1006), c.bRestApiEnabled);
        EXPECT_EQ(Text(1038), kPolicyUrl);
        EXPECT_EQ((std::map<unsigned, unsigned>{{1, 1000}}), m_pDialog->Timers());
        for (int nId : {1001, 1003, 1005, 1038})
            EXPECT_FALSE(Enabled(nId)) << nId;
        for (int nId : {1002, 1004, 1012, 1014, 1018, 1020, 1036})
            EXPECT_TRUE(Enabled(nId)) << nId;
        EXPECT_EQ(Text(1007), "");
    }
    // Without a file every key has its default.
    TearDown();
    m_pDialog = std::make_unique<FakeDialog>();
    std::remove(SettingsPath().c_str());
    MakeFactory();
    Init();
    EXPECT_EQ(Text(1012), "100");
    EXPECT_EQ(Text(1014), "4");
    EXPECT_EQ(Text(1018), "VAGENT");
    EXPECT_EQ(Text(1020), "VGROUP");
    EXPECT_EQ(Text(1036), "60");
    for (int nId : {1023, 1026, 1028, 1039})
        EXPECT_TRUE(m_pDialog->IsItemChecked(nId)) << nId;
}

// The order is node, thread, URL, name, domain, and the first bad field gives the message, so the
// all-empty first row complains of the node count alone. "0" and "abc" count as missing, while a
// negative count such as -3 is told the minimum of 1.
TEST_F(DialogFlowTest, StartRefusesMissingFieldsInOrder) {
    struct CASE {
        const char* pszNode;
        const char* pszThread;
        const char* pszUrl;
        const char* pszName;
        const char* pszDomain;
        std::string strMessage;
    } cases[] = {
        {"", "", "", "", "", "Node 개수를 입력하세요."},
        {"0", "2", "http://a", "n", "d", "Node 개수를 입력하세요."},
        {"abc", "2", "http://a", "n", "d", "Node 개수를 입력하세요."},
        {"-3", "2", "http://a", "n", "d", "Node 개수는 1 이상이어야 합니다."},
        {"3", "", "", "", "", "Thread 개수를 입력하세요."},
        {"3", "-1", "http://a", "n", "d", "Thread 개수는 1 이상이어야 합니다."},
        {"3", "2", "", "", "", "RESTAPI를 입력하세요."},
        {"3", "2", "http://a", "", "", "User Name을 입력하세요."},
        {"3", "2", "http://a", "n", "", "User Domain을 입력하세요."},
    };
    Init();
    // All rows share one dialog, so each sets all five fields; one left over could change which
    // check fails first.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.strMessage + " node=" + c.pszNode);
        m_pDialog->SetItemText(1012, c.pszNode);
        m_pDialog->SetItemText(1014, c.pszThread);
        m_pDialog->SetItemText(1006, c.pszUrl);
        m_pDialog->SetItemText(1018, c.pszName);
        m_pDialog->SetItemText(1020, c.pszDomain);
        Command(1004);
        EXPECT_EQ(Text(1007), c.strMessage);
        EXPECT_TRUE(Enabled(1004));
        EXPECT_FALSE(Enabled(1005));
        EXPECT_TRUE(Enabled(1012));
        EXPECT_FALSE(m_pFactory->m_bRunning);
        EXPECT_EQ(g_nAgentInstances.load(), 0);
        EXPECT_FALSE(g_config.isMember("Node"));
    }
}

// One run from start to stop, 3 agents on 2 threads. The fields that shape the run are locked
// while it lasts; the connection time and the four check boxes stay usable.
TEST_F(DialogFlowTest, StartAndStopSwitchTheControlsAndKeepIdentities) {
    Init();
    FillValidFields();
    Command(1004);
    ASSERT_TRUE(m_pFactory->m_bRunning);
    EXPECT_EQ(Text(1007), "Virtual Agent started.");
    EXPECT_FALSE(Enabled(1004));
    EXPECT_TRUE(Enabled(1005));
    for (int nId : {1006, 1012, 1014, 1018, 1020})
        EXPECT_FALSE(Enabled(nId)) << nId;
    for (int nId : {1036, 1023, 1026, 1028, 1039})
        EXPECT_TRUE(Enabled(nId)) << nId;
    EXPECT_EQ(g_nAgentInstances.load(), 3);
    // Two workers and the monitor.
    EXPECT_TRUE(WaitUntil([] { return g_nRunningThreads == 3; }));

    // A start posted by the policy that arrives after the operator's own
    // changes nothing.
    Command(1004);
    EXPECT_EQ(g_nAgentInstances.load(), 3);

    Command(1005);
    EXPECT_FALSE(m_pFactory->m_bRunning);
    EXPECT_EQ(Text(1007), "Virtual Agent is stopped.");
    EXPECT_TRUE(Enabled(1004));
    EXPECT_FALSE(Enabled(1005));
    for (int nId : {1006, 1012, 1014, 1018, 1020})
        EXPECT_TRUE(Enabled(nId)) << nId;
    // No waiting here, unlike after the start: the threads and agents must be gone by the time the
    // stop command returns.
    EXPECT_EQ(g_nRunningThreads.load(), 0);
    EXPECT_EQ(g_nAgentInstances.load(), 0);

    const Json::Value saved = SavedSettings();
    // "Node", the array of identities, and "node", the count typed into the dialog, are different
    // keys. A name ends in the agent's index from 0 in four digits, so the third is VAGENT(0002).
    ASSERT_TRUE(saved["Node"].isArray());
    ASSERT_EQ(saved["Node"].size(), 3u);
    EXPECT_EQ(saved["Node"][2]["name"].asString(), "VAGENT(0002)");
    EXPECT_EQ(saved["Node"][0]["guid"].asString().rfind("2-", 0), 0u);
    EXPECT_EQ(saved["node"].asInt(), 3);
    EXPECT_EQ(saved["thread"].asInt(), 2);
    EXPECT_EQ(saved["server"].asString(), "http://127.0.0.1:9");
    EXPECT_EQ(WrittenReports().size(), 1u);
}

// No stop command is sent: WM_CLOSE alone must end the threads and save the identities before
// DialogProc returns. The report may be finished later, which is why WrittenReports waits for it.
TEST_F(DialogFlowTest, CloseWhileRunningStopsTheAgentsAndSavesThem) {
    Init();
    FillValidFields();
    Command(1004);
    ASSERT_TRUE(m_pFactory->m_bRunning);
    CDialogHost::DialogProc(m_pDialog.get(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(m_pDialog->Destroyed());
    EXPECT_FALSE(m_pFactory->m_bRunning);
    EXPECT_EQ(g_nRunningThreads.load(), 0);
    const Json::Value saved = SavedSettings();
    ASSERT_EQ(saved["Node"].size(), 3u);
    for (const Json::Value& node : saved["Node"]) {
        EXPECT_EQ(node["guid"].asString().rfind("2-", 0), 0u);
        // Written back from the agents: strings, empty for an agent that never registered.
        EXPECT_TRUE(node["id"].isString());
    }
    EXPECT_EQ(WrittenReports().size(), 1u);
}

// The name is changed without a start, so SOMEONE in the file shows that closing saves what the
// fields hold. With no run there are no identities, and "Node" is left out, not written empty.
TEST_F(DialogFlowTest, CloseWithoutAgentsWritesEveryKeyButNode) {
    Init();
    m_pDialog->SetItemText(1018, "SOMEONE");
    CDialogHost::DialogProc(m_pDialog.get(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(m_pDialog->Destroyed());
    const Json::Value saved = SavedSettings();
    for (const char* pszKey : {"Options", "domain", "name", "node", "policy", "server", "thread"})
        EXPECT_TRUE(saved.isMember(pszKey)) << pszKey;
    EXPECT_FALSE(saved.isMember("Node"));
    EXPECT_EQ(saved["name"].asString(), "SOMEONE");
    // No run, no report.
    EXPECT_TRUE(WrittenReports().empty());
}

TEST_F(DialogFlowTest, CheckBoxesSetTheirFlags) {
    Init();
    struct CASE {
        int nId;
        std::atomic<bool>* pFlag;
    } cases[] = {{1023, &g_bRestApi}, {1026, &g_bStatus}, {1028, &g_bSystem}, {1039, &g_bPolicy}};
    for (const CASE& c : cases) {
        for (bool bChecked : {false, true}) {
            SCOPED_TRACE(std::to_string(c.nId) + (bChecked ? " checked" : " unchecked"));
            m_pDialog->CheckItem(c.nId, bChecked);
            // CheckItem changes only the box; the flag follows when the command arrives and the
            // box is read.
            Command(c.nId);
            EXPECT_EQ(c.pFlag->load(), bChecked);
            if (c.nId == 1039) {
                EXPECT_EQ(Enabled(1006), !bChecked);
            }
        }
    }
}

TEST_F(DialogFlowTest, TimerShowsCountersAndTakesConnectionTimesFromTen) {
    Init();
    g_bPolicy = false;
    g_nRestApiCount = 7;
    g_nStatusCount = 0;
    g_nSystemCount = 12345;
    Tick();
    EXPECT_EQ(Text(1032), "7");
    EXPECT_EQ(Text(1033), "0");
    EXPECT_EQ(Text(1034), "12345");
    EXPECT_EQ(Text(1029), "0");
    EXPECT_EQ(Text(1031), "0");
    // Past 2^31 and 2^32 the counts go on as they are, never negative.
    g_nRestApiCount = INT64_C(2147483648);
    // Cut to 32 bits this count would show as 705032827, the one before it as -2147483648.
    g_nSystemCount = INT64_C(5000000123);
    Tick();
    EXPECT_EQ(Text(1032), "2147483648");
    EXPECT_EQ(Text(1034), "5000000123");
    g_nRestApiCount = 0;
    g_nSystemCount = 0;

    // Values from 10 up are taken; anything lower or unreadable keeps the time in force. So "9"
    // leaves 60, "10" gives 10, the spaces around 20 are ignored, and 4294967295, which is -1 as a
    // signed 32-bit number, leaves 60.
    struct CASE {
        const char* pszTyped;
        int nTimeout;
    } cases[] = {
        {"5", 60}, {"9", 60}, {"10", 10}, {"15", 15}, {" 20 ", 20}, {"abc", 60}, {"", 60}, {"4294967295", 60},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszTyped);
        g_nTimeout = 60;
        m_pDialog->SetItemText(1036, c.pszTyped);
        Tick();
        EXPECT_EQ(g_nTimeout.load(), c.nTimeout);
    }
}

// Counting flagged ticks from 0, the polls fall on 0, 3 and 6. The check always fails here, and
// each failure clears box 1039, so a poll shows in the dialog too.
TEST_F(DialogFlowTest, PollingRunsEveryThirdTickWhileTheFlagIsSet) {
    int nCalls = 0;
    MakeFactory([&nCalls](IDialog*, Json::Value&, const std::atomic<bool>&) {
        ++nCalls;
        return false;
    });
    Init();
    ASSERT_TRUE(g_bPolicy);
    // The first tick polls; the failure clears the box but not the flag.
    Tick();
    EXPECT_EQ(nCalls, 1);
    EXPECT_FALSE(m_pDialog->IsItemChecked(1039));
    EXPECT_TRUE(g_bPolicy);
    m_pDialog->CheckItem(1039, true);
    Tick();
    Tick();
    EXPECT_EQ(nCalls, 1);
    EXPECT_TRUE(m_pDialog->IsItemChecked(1039));
    Tick();
    EXPECT_EQ(nCalls, 2);
    EXPECT_FALSE(m_pDialog->IsItemChecked(1039));

    // Ticks without the flag are not counted: the next poll comes after two
    // more ticks with it.
    m_pDialog->CheckItem(1039, false);
    Command(1039);
    // Had these five counted as ticks 4 to 8, the next poll would fall on 9, the first tick after
    // the flag returns. Uncounted, that tick is 4 and the poll comes on 6, the third.
    for (int i = 0; i < 5; ++i)
        Tick();
    EXPECT_EQ(nCalls, 2);
    m_pDialog->CheckItem(1039, true);
    Command(1039);
    Tick();
    Tick();
    EXPECT_EQ(nCalls, 2);
    Tick();
    EXPECT_EQ(nCalls, 3);
}

TEST_F(DialogFlowTest, PolicyAnswersPostStartAndStop) {
    // The check copies this at each read, so changing it decides what the next poll brings. An
    // order from the policy is only posted; nothing starts or stops until the test sends the
    // command itself.
    Json::Value answer;
    MakeFactory([&answer](IDialog*, Json::Value& policy, const std::atomic<bool>&) {
        policy = answer;
        return true;
    });
    Init();
    FillValidFields();
    answer["VAgent"]["run"] = true;
    answer["VAgent"]["restapi"] = "http://127.0.0.1:9/from-policy";
    Tick();
    EXPECT_EQ(Text(1006), "http://127.0.0.1:9/from-policy");
    EXPECT_EQ(m_pDialog->TakePostedCommands(), std::vector<int>{1004});
    Command(1004);
    ASSERT_TRUE(m_pFactory->m_bRunning);
    // Running: a run answer posts nothing more.
    Tick();
    Tick();
    Tick();
    EXPECT_TRUE(m_pDialog->TakePostedCommands().empty());

    // A "run" that is not a boolean orders nothing: the agents keep running
    // (and stopped ones would stay stopped).
    for (const Json::Value& run :
         {Json::Value("false"), Json::Value(0), Json::Value(1), Json::Value(Json::objectValue)}) {
        answer["VAgent"]["run"] = run;
        Tick();
        Tick();
        Tick();
        EXPECT_TRUE(m_pDialog->TakePostedCommands().empty()) << run;
        EXPECT_TRUE(m_pFactory->m_bRunning);
    }
    EXPECT_EQ(Text(1006), "http://127.0.0.1:9/from-policy");

    // An answer of another shape than the contract's counts as "no run".
    answer = Json::Value(Json::arrayValue);
    Tick();
    Tick();
    Tick();
    // An answer that names no address empties the field, yet the box stays checked below, because
    // the read itself succeeded.
    EXPECT_EQ(Text(1006), "");
    EXPECT_EQ(m_pDialog->TakePostedCommands(), std::vector<int>{1005});
    Command(1005);
    EXPECT_FALSE(m_pFactory->m_bRunning);
    EXPECT_TRUE(m_pDialog->IsItemChecked(1039));

    // Back to a null value first, since an array cannot be indexed by a member name. The agents
    // are stopped now, and the string "true" must not start them.
    answer = Json::Value();
    answer["VAgent"]["run"] = "true";
    Tick();
    Tick();
    Tick();
    EXPECT_TRUE(m_pDialog->TakePostedCommands().empty());
}

TEST_F(DialogFlowTest, EachPolicyReadHandsItsLoadShapeToTheFactory) {
    WriteSettings(R"({"load": {"interval": 30}})");
    Json::Value answer;
    bool bAnswers = true;
    MakeFactory([&](IDialog*, Json::Value& policy, const std::atomic<bool>&) {
        if (bAnswers)
            policy = answer;
        return bAnswers;
    });
    Init();
    const CLoadControl& load = m_pFactory->m_load;
    EXPECT_EQ(load.Current().dInterval, 30);

    answer["VAgent"]["load"]["interval"] = 2;
    Tick();
    EXPECT_EQ(load.Current().dInterval, 2);
    EXPECT_EQ(load.Origin(), "policy");
    // Reads that say the same change nothing the workers would look at.
    const uint64_t nGeneration = load.Generation();
    // With the tick above as 0 these are 1 to 6, so the policy is read twice, on 3 and 6, and
    // neither read may raise the generation.
    for (int i = 0; i < 6; ++i)
        Tick();
    EXPECT_EQ(load.Generation(), nGeneration);

    // A read that fails says nothing of the shape: the policy's stays.
    bAnswers = false;
    answer = Json::Value();
    // Ticks 7 to 9, with the failing read on 9. The cleared box proves that it took place, so the
    // kept interval is not just a poll that never came.
    for (int i = 0; i < 3; ++i)
        Tick();
    EXPECT_FALSE(m_pDialog->IsItemChecked(1039));
    EXPECT_EQ(load.Current().dInterval, 2);

    // An answer without the member gives the settings' shape back.
    bAnswers = true;
    for (int i = 0; i < 3; ++i)
        Tick();
    EXPECT_EQ(load.Origin(), "settings");
    EXPECT_EQ(load.Current().dInterval, 30);
    EXPECT_GT(load.Generation(), nGeneration);
}

// The tester's poll reads on a thread of its own: a read that takes its time
// holds no tick, starts no second read, and its answer is taken by a later
// tick; a read still running at the end is aborted, not waited out.
TEST_F(DialogFlowTest, ASlowPolicyReadNeverHoldsTheTimer) {
    // The check uses these locals by reference from the poll's thread, so that thread must have
    // ended before they go out of scope; resetting m_pPoll in the body sees to it.
    std::mutex mutex;
    std::condition_variable released;
    bool bRelease = false;
    std::atomic<int> nCalls{0};
    MakeFactory(
        [&](IDialog*, Json::Value& policy, const std::atomic<bool>& bAbort) {
            ++nCalls;
            std::unique_lock<std::mutex> lock(mutex);
            // Nothing notifies the condition variable: the 10 ms timeout is what lets the loop
            // notice a release or an abort.
            while (!bRelease && !bAbort)
                released.wait_for(lock, std::chrono::milliseconds(10));
            if (!bRelease)
                return false;
            // One release serves one read, so the second read blocks again and is still running at
            // the end.
            bRelease = false;
            policy["VAgent"]["restapi"] = "http://127.0.0.1:9/slow";
            return true;
        },
        true);
    Init();
    const std::string strBefore = Text(1006);
    const auto start = std::chrono::steady_clock::now();
    // Of these ticks 0 to 3, both 0 and 3 are due for a poll. On 3 the first read is still
    // blocked, so no other may start and nCalls stays 1.
    for (int i = 0; i < 4; ++i)
        Tick();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(WaitUntil([&] { return nCalls == 1; }));
    EXPECT_EQ(Text(1006), strBefore);
    EXPECT_TRUE(m_pDialog->IsItemChecked(1039));

    {
        std::lock_guard<std::mutex> lock(mutex);
        bRelease = true;
    }
    EXPECT_TRUE(WaitUntil([&] {
        Tick();
        return Text(1006) == "http://127.0.0.1:9/slow";
    }));
    EXPECT_EQ(nCalls, 1);
    EXPECT_TRUE(m_pDialog->IsItemChecked(1039));

    // Ticks until a second read is under way; bRelease is false again, so only the abort can end
    // it.
    ASSERT_TRUE(WaitUntil([&] {
        Tick();
        return nCalls == 2;
    }));
    m_pFactory.reset();
    const auto end = std::chrono::steady_clock::now();
    m_pPoll.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - end, std::chrono::seconds(1));
}
