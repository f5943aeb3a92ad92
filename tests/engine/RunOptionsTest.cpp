// The command line as a table: what each line sets, and the lines that are
// refused with the reason; the thresholds it and the settings carry; the
// layer that keeps the options out of the settings file.
#include "engine/RunOptions.h"
#include "engine/CRunOverrides.h"
#include "engine/LiveLine.h"
#include "engine/Threshold.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <json/json.h>

namespace {
RUN_OPTIONS_PARSE Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "plinta");
    return ParseRunOptions(static_cast<int>(args.size()), args.data());
}

Json::Value JsonOf(const char* pszText) {
    Json::Value doc;
    Json::Reader().parse(pszText, doc);
    return doc;
}
} // namespace

TEST(RunOptionsTest, LinesGiveTheirValues) {
    struct CASE {
        std::vector<const char*> args;
        const char* pszOverrides; // RUN_OPTIONS::Overrides
        bool bStart;
        double dDuration;
    } cases[] = {
        {{}, "{}", false, 0},
        {{"--server", "http://127.0.0.1:8080/", "--agents", "5", "--threads", "2", "--timeout", "30"},
         R"({"server": "http://127.0.0.1:8080", "node": 5, "thread": 2, "Options": {"timeout": 30}})",
         false,
         0},
        {{"--start", "--duration", "90"}, "{}", true, 90},
        {{"--duration", "90s"}, "{}", false, 90},
        {{"--duration=10m"}, "{}", false, 600},
        {{"--duration", "1h"}, "{}", false, 3600},
        {{"--interval", "2.5", "--ramp", "100", "--registrations", "8"},
         R"({"load": {"interval": 2.5, "ramp": 100.0, "registrations": 8}})",
         false,
         0},
        {{"--flood"}, R"({"load": {"interval": 0}})", false, 0},
        {{"--source", "127.0.0.2", "--source", "127.0.1.0/30"},
         R"({"load": {"sources": ["127.0.0.2", "127.0.1.0/30"]}})",
         false,
         0},
        {{"--backoff", "1:30"}, R"({"load": {"backoff": {"min": 1.0, "max": 30.0}}})", false, 0},
        {{"--no-backoff"}, R"({"load": {"backoff": 0}})", false, 0},
        {{"--resume", "--interval", "5"}, R"({"load": {"interval": 5.0, "resume": true}})", false, 0},
        {{"--metrics", "127.0.0.1:9100", "--ca", "/etc/ca.pem"},
         R"({"metrics": "127.0.0.1:9100", "ca": "/etc/ca.pem"})",
         false,
         0},
        {{"--threshold", " publish_p99<250ms ", "--threshold", "connects_failed == 0"},
         R"({"thresholds": ["publish_p99<250ms", "connects_failed == 0"]})",
         false,
         0},
        // Qt's own options are left to Qt, in any of their spellings.
        {{"-platform", "offscreen", "--agents", "3", "--style=fusion", "-reverse"},
         R"({"node": 3})",
         false,
         0},
    };
    for (const CASE& c : cases) {
        const RUN_OPTIONS_PARSE parse = Parse(c.args);
        SCOPED_TRACE(c.pszOverrides);
        ASSERT_EQ(parse.strError, "");
        EXPECT_EQ(parse.options.Overrides(), JsonOf(c.pszOverrides));
        EXPECT_EQ(parse.options.bStart, c.bStart);
        EXPECT_DOUBLE_EQ(parse.options.dDuration, c.dDuration);
        EXPECT_EQ(parse.options.Any(), !c.args.empty());
    }
    const RUN_OPTIONS_PARSE qt = Parse({"-platform", "offscreen", "--style=fusion", "-reverse"});
    EXPECT_EQ(qt.options.qtArguments, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(qt.options.Any());
    EXPECT_TRUE(Parse({"--help"}).options.bHelp);
    EXPECT_TRUE(Parse({"--version"}).options.bVersion);
}

TEST(RunOptionsTest, BadLinesSayWhat) {
    struct CASE {
        std::vector<const char*> args;
        const char* pszError; // a part of the one line
    } cases[] = {
        {{"--interval", "1", "--flood"}, "--interval excludes --flood"},
        {{"--backoff", "1:2", "--no-backoff"}, "--backoff excludes --no-backoff"},
        {{"--agnets", "5"}, "not an option of the tester: --agnets 5"},
        {{"extra"}, "not an option of the tester: extra"},
        {{"--agents", "0"}, "--agents 0"},
        {{"--agents", "-3"}, "--agents"},
        {{"--threads", "two"}, "--threads two"},
        {{"--interval", "0"}, "--flood for no pacing"},
        {{"--interval", "1e3"}, "--interval 1e3"},
        {{"--registrations", "65"}, "from 1 to 64"},
        {{"--backoff", "5"}, "--backoff 5: not MIN:MAX"},
        {{"--backoff", "5:1"}, "--backoff 5:1"},
        {{"--duration", "0"}, "--duration 0"},
        {{"--duration", "10d"}, "--duration 10d"},
        {{"--duration", "m"}, "--duration m"},
        {{"--server", "ftp://example"}, "http:// or https://"},
        {{"--server", "http://127.0.0.1:8080/api"}, "path"},
        {{"--source", "127.0.0.1/40"}, "prefix length above 32"},
        {{"--threshold", "publish_p99<250"}, "ms or s"},
        {{"--agents"}, "--agents"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszError);
        const RUN_OPTIONS_PARSE parse = Parse(c.args);
        EXPECT_NE(parse.strError.find(c.pszError), std::string::npos) << parse.strError;
        EXPECT_EQ(parse.strError.find('\n'), std::string::npos) << parse.strError;
    }
}

TEST(RunOptionsTest, HelpListsEveryOptionOnOneLine) {
    const std::string strHelp = RunOptionsHelp();
    for (const char* pszOption :
         {"--server URL ", "--agents N ", "--threads T ", "--timeout S ", "--interval S ", "--flood ",
          "--ramp R ", "--registrations K ", "--source ADDR ", "--backoff MIN:MAX ", "--no-backoff ",
          "--resume ", "--start ", "--duration D ", "--threshold EXPR ", "--ca FILE ", "--metrics ADDR ",
          "--help ", "--version "}) {
        const size_t nAt = strHelp.find(std::string("\n  ") + pszOption);
        ASSERT_NE(nAt, std::string::npos) << pszOption << " in\n" << strHelp;
        const std::string strLine = strHelp.substr(nAt + 1, strHelp.find('\n', nAt + 1) - nAt - 1);
        // Its description on the same line.
        EXPECT_GT(strLine.size(), std::string(pszOption).size() + 10) << strLine;
    }
}

TEST(ThresholdTest, ParsesNamesOperatorsValuesAndUnits) {
    struct CASE {
        const char* pszText;
        const char* pszName; // null: refused, pszUnit then a part of the reason
        THRESHOLD::OP op;
        double dValue;
        const char* pszUnit;
    } cases[] = {
        {"publish_p99<250ms", "publish_p99", THRESHOLD::OP::LESS, 250, "ms"},
        {"  connect_p50 <= 1.5 s ", "connect_p50", THRESHOLD::OP::LESS_EQUAL, 1.5, "s"},
        {"offline_max>0ms", "offline_max", THRESHOLD::OP::GREATER, 0, "ms"},
        {"registration_p90 >= 2s", "registration_p90", THRESHOLD::OP::GREATER_EQUAL, 2, "s"},
        {"connects_failed == 0", "connects_failed", THRESHOLD::OP::EQUAL, 0, ""},
        {"documents_late<10", "documents_late", THRESHOLD::OP::LESS, 10, ""},
        {"retries <= 100", "retries", THRESHOLD::OP::LESS_EQUAL, 100, ""},
        {"system_rate>=95%", "system_rate", THRESHOLD::OP::GREATER_EQUAL, 95, "%"},
        {"publish_p95<250ms", nullptr, THRESHOLD::OP::LESS, 0, "is not a figure"},
        {"connects<1", nullptr, THRESHOLD::OP::LESS, 0, "is not a figure"},
        {"<1", nullptr, THRESHOLD::OP::LESS, 0, "does not start with a name"},
        {"connects_failed = 0", nullptr, THRESHOLD::OP::LESS, 0, "no operator"},
        {"connects_failed != 0", nullptr, THRESHOLD::OP::LESS, 0, "no operator"},
        {"connects_failed <", nullptr, THRESHOLD::OP::LESS, 0, "no number"},
        {"connects_failed < inf", nullptr, THRESHOLD::OP::LESS, 0, "no number"},
        {"connects_failed < 1ms", nullptr, THRESHOLD::OP::LESS, 0, "takes no unit"},
        {"connects_failed < 1.5", nullptr, THRESHOLD::OP::LESS, 0, "whole number"},
        {"publish_p99 < 250", nullptr, THRESHOLD::OP::LESS, 0, "ms or s"},
        {"publish_p99 < 250us", nullptr, THRESHOLD::OP::LESS, 0, "ms or s"},
        {"system_rate > 95", nullptr, THRESHOLD::OP::LESS, 0, "in %"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszText);
        THRESHOLD threshold;
        const std::string strWhy = ParseThreshold(c.pszText, threshold);
        if (!c.pszName) {
            EXPECT_NE(strWhy.find(c.pszUnit), std::string::npos) << strWhy;
            continue;
        }
        ASSERT_EQ(strWhy, "");
        EXPECT_EQ(threshold.strName, c.pszName);
        EXPECT_EQ(threshold.op, c.op);
        EXPECT_DOUBLE_EQ(threshold.dValue, c.dValue);
        EXPECT_EQ(threshold.strUnit, c.pszUnit);
    }
}

TEST(ThresholdTest, EvaluatesAgainstTheSummary) {
    const Json::Value summary = JsonOf(R"({
        "registrations": {"status": 2, "no_answer": 1, "unreadable": 0},
        "connects": {"failed": 0, "lost": 3},
        "backoff": {"retries": 4, "waited_s": 1.5},
        "documents": {"failed": 0, "late": 0, "skipped": 0, "system_per_second": 9.5, "target_per_second": 10},
        "latency_seconds": {"publish": {"count": 10, "p99": 0.25, "max": 0.3},
                            "offline_ack": {"count": 0, "p99": 0, "max": 0}}})");
    struct CASE {
        const char* pszText;
        bool bMeasured;
        double dMeasured;
        bool bHeld;
    } cases[] = {
        {"publish_p99<250ms", true, 250, false},
        {"publish_p99<=250ms", true, 250, true},
        {"publish_max<0.5s", true, 0.3, true},
        {"registrations_failed==3", true, 3, true},
        {"connects_lost>3", true, 3, false},
        {"system_rate>=95%", true, 95, true},
        // No samples: not measured, not held.
        {"offline_p99<1s", false, 0, false},
        {"retries<=4", true, 4, true},
    };
    std::vector<THRESHOLD> thresholds;
    for (const CASE& c : cases) {
        THRESHOLD threshold;
        ASSERT_EQ(ParseThreshold(c.pszText, threshold), "");
        thresholds.push_back(threshold);
    }
    const Json::Value results = EvaluateThresholds(thresholds, summary);
    ASSERT_EQ(results.size(), std::size(cases));
    for (Json::ArrayIndex i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(cases[i].pszText);
        EXPECT_EQ(results[i]["expr"].asString(), cases[i].pszText);
        EXPECT_EQ(results[i]["measured"].isNull(), !cases[i].bMeasured);
        if (cases[i].bMeasured) {
            EXPECT_NEAR(results[i]["measured"].asDouble(), cases[i].dMeasured, 1e-9);
        }
        EXPECT_EQ(results[i]["held"].asBool(), cases[i].bHeld);
    }
    EXPECT_FALSE(ThresholdsHeld(results));
    EXPECT_NE(ThresholdLines(results, thresholds).find("publish_p99 < 250ms: 250 ms, FAILED"),
              std::string::npos)
        << ThresholdLines(results, thresholds);

    // The settings' list: what parses is checked, the rest said.
    std::vector<std::string> complaints;
    const std::vector<THRESHOLD> read =
        ReadThresholds(JsonOf(R"(["connects_failed==0", "nonsense", 5])"), complaints);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].strName, "connects_failed");
    EXPECT_EQ(complaints.size(), 2u);
}

// The options rule the run; the file gets back what it said of the same
// members, and nothing where it said nothing.
TEST(RunOverridesTest, TheSettingsFileKeepsItsOwnValues) {
    CRunOverrides overrides(JsonOf(R"({"server": "http://127.0.0.1:1", "node": 5, "Options": {"timeout": 30},
                                       "load": {"interval": 1}})"));
    Json::Value config = JsonOf(R"({"server": "https://mine:3181", "thread": 2, "Options": {"status": false},
                                    "Node": [{"guid": "2-a"}]})");
    const Json::Value original = config;
    overrides.Apply(config);
    EXPECT_EQ(config["server"].asString(), "http://127.0.0.1:1");
    EXPECT_EQ(config["node"].asInt(), 5);
    EXPECT_EQ(config["Options"]["timeout"].asInt(), 30);
    EXPECT_FALSE(config["Options"]["status"].asBool());
    EXPECT_FALSE(config.isMember("load"));
    EXPECT_EQ(overrides.LoadOverride(), JsonOf(R"({"interval": 1})"));
    // The run changes the identities and the dialog's fields.
    config["Node"][0]["id"] = "100001";
    config["thread"] = 3;
    Json::Value expected = original;
    expected["Node"][0]["id"] = "100001";
    expected["thread"] = 3;
    EXPECT_EQ(overrides.Stored(config), expected);

    EXPECT_EQ(MergeLoad(JsonOf(R"({"interval": 10, "ramp": 5})"), JsonOf(R"({"interval": 0})")),
              JsonOf(R"({"interval": 0, "ramp": 5})"));
}

TEST(LiveLineTest, SaysConnectedRatesAndFailures) {
    RUN_READING start;
    RUN_READING previous = start;
    RUN_READING now = start;
    now.steady = previous.steady + std::chrono::seconds(5);
    now.metrics.connectedAgents = 40;
    now.metrics.registrations[CTesterMetrics::REGISTRATION_OK] = 50;
    now.metrics.registrations[CTesterMetrics::REGISTRATION_STATUS] = 2;
    now.metrics.connectsFailed = 7;
    now.nSystemDocuments = 100;
    now.load.dInterval = 2;
    const std::string strLine = LiveLineText(50, start, previous, now);
    for (const char* pszPart :
         {"5 s:", "connected 40 of 50", "registrations 10.4/s", "SYSTEM 20.0/s of 25.0/s", "publish p99 -",
          "registrations 2 (status 2", "connects 7"})
        EXPECT_NE(strLine.find(pszPart), std::string::npos) << pszPart << " in " << strLine;
    EXPECT_EQ(strLine.find('\n'), std::string::npos);
}
