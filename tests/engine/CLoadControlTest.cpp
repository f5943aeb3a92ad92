// The shape in force: the settings' member, replaced by the policy's while
// the policy carries one; the generation that tells the workers of a change;
// the gauges; complaints said once.
#include "engine/CLoadControl.h"
#include "common/CTesterMetrics.h"
#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {
Json::Value Parse(const std::string& strText) {
    Json::Value doc;
    EXPECT_TRUE(JsonUtil::String2Json(strText.c_str(), static_cast<uint32_t>(strText.size()), &doc))
        << strText;
    return doc;
}

size_t Occurrences(const std::string& strText, const std::string& strWords) {
    size_t n = 0;
    for (size_t at = strText.find(strWords); at != std::string::npos; at = strText.find(strWords, at + 1))
        ++n;
    return n;
}
} // namespace

TEST(LoadControl, ThePolicyOverridesTheSettingsAndTheSettingsComeBack) {
    CTesterMetrics metrics;
    CLoadControl control;
    control.SetMetrics(&metrics);
    EXPECT_EQ(control.Text(), "flood");
    EXPECT_EQ(control.Origin(), "settings");

    const Json::Value settings = Parse(R"({"node": 3, "load": {"interval": 10, "ramp": 200}})");
    control.SetFromSettings(settings);
    EXPECT_EQ(control.Current().dInterval, 10);
    EXPECT_EQ(control.Text(), "interval 10 s, ramp 200/s");
    EXPECT_EQ(metrics.loadIntervalSeconds.load(), 10);
    EXPECT_EQ(metrics.loadRamp.load(), 200);

    // The policy's member replaces the settings' whole, not member by member.
    const Json::Value policy = Parse(R"({"interval": 2, "sources": ["127.0.0.8/31"]})");
    control.SetFromPolicy(&policy);
    EXPECT_EQ(control.Current().dInterval, 2);
    EXPECT_EQ(control.Current().dRamp, 0);
    EXPECT_EQ(control.Origin(), "policy");
    EXPECT_EQ(control.Text(), "interval 2 s, sources 2 (policy)");
    const LOAD_BRIEF brief = control.Brief();
    EXPECT_EQ(brief.strDescription, "interval 2 s, sources 2");
    EXPECT_EQ(brief.nSources, 2u);
    EXPECT_TRUE(brief.bPolicy);
    EXPECT_EQ(metrics.loadIntervalSeconds.load(), 2);
    EXPECT_EQ(metrics.loadRamp.load(), 0);

    // A start reads the settings again; the policy's shape stays in force.
    control.SetFromSettings(settings);
    EXPECT_EQ(control.Current().dInterval, 2);

    // Null, and a member that is not an object, are as no member at all.
    const Json::Value null;
    const Json::Value text("slow");
    for (const Json::Value* pLoad : {static_cast<const Json::Value*>(nullptr), &null, &text}) {
        control.SetFromPolicy(&policy);
        ASSERT_EQ(control.Origin(), "policy");
        control.SetFromPolicy(pLoad);
        EXPECT_EQ(control.Origin(), "settings");
        EXPECT_EQ(control.Current().dInterval, 10);
        EXPECT_EQ(control.Current().dRamp, 200);
        EXPECT_EQ(metrics.loadIntervalSeconds.load(), 10);
    }

    // Settings without the member: the default shape, the flood.
    control.SetFromSettings(Parse(R"({"node": 3})"));
    EXPECT_EQ(control.Current(), LOAD_SHAPE{});
    EXPECT_EQ(metrics.loadIntervalSeconds.load(), 0);
}

TEST(LoadControl, TheGenerationMovesOnlyWhenTheShapeInForceChanges) {
    CLoadControl control;
    const Json::Value settings = Parse(R"({"load": {"interval": 10}})");
    const Json::Value same = Parse(R"({"interval": 10})");
    const Json::Value other = Parse(R"({"interval": 5})");

    uint64_t nGeneration = control.Generation();
    control.SetFromSettings(Json::Value());
    EXPECT_EQ(control.Generation(), nGeneration) << "the default shape was already in force";
    control.SetFromSettings(settings);
    EXPECT_GT(control.Generation(), nGeneration);
    nGeneration = control.Generation();

    control.SetFromSettings(settings);
    control.SetFromPolicy(nullptr);
    // The policy names the same shape: it is in force, but nothing changed.
    control.SetFromPolicy(&same);
    control.SetFromPolicy(&same);
    EXPECT_EQ(control.Generation(), nGeneration);
    EXPECT_EQ(control.Origin(), "policy");

    control.SetFromPolicy(&other);
    EXPECT_GT(control.Generation(), nGeneration);
    nGeneration = control.Generation();
    control.SetFromPolicy(&other);
    // The settings change beneath the policy's shape: not in force, no move.
    control.SetFromSettings(Parse(R"({"load": {"interval": 30}})"));
    EXPECT_EQ(control.Generation(), nGeneration);

    control.SetFromPolicy(nullptr);
    EXPECT_GT(control.Generation(), nGeneration);
    EXPECT_EQ(control.Current().dInterval, 30);
}

TEST(LoadControl, AComplaintIsPrintedOnceOverRepeatedReads) {
    CLoadControl control;
    const Json::Value settings = Parse(R"({"load": {"interval": "ten", "ramp": 20}})");
    const Json::Value wrong = Parse(R"({"registrations": 99})");
    const Json::Value good = Parse(R"({"registrations": 4})");

    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i)
        control.SetFromSettings(settings);
    // Polls every third second: the wrong value, a good one in between, and
    // the wrong one again.
    for (const Json::Value* pLoad : {&wrong, &wrong, &good, &wrong, &wrong})
        control.SetFromPolicy(pLoad);
    const std::string strOut = testing::internal::GetCapturedStdout();

    EXPECT_EQ(Occurrences(strOut, "load interval: \"ten\" is not a number of seconds"), 1u) << strOut;
    EXPECT_EQ(Occurrences(strOut, "taken as absent (settings)"), 1u) << strOut;
    EXPECT_EQ(
        Occurrences(strOut, "registrations: 99 is not a whole number from 1 to 64; taken as absent (policy)"),
        1u)
        << strOut;
    EXPECT_EQ(Occurrences(strOut, "\n"), 2u) << strOut;
    // The wrong member is left at its default; the good ones are in force.
    EXPECT_EQ(control.Current().nRegistrations, 1);
    EXPECT_EQ(control.Origin(), "policy");
    control.SetFromPolicy(nullptr);
    EXPECT_EQ(control.Current().dRamp, 20);
    EXPECT_EQ(control.Current().dInterval, 0);
}

TEST(LoadControl, TheBackoffComesFromTheSettingsOrThePolicyAndAWrongOneIsSaidOnce) {
    CLoadControl control;
    testing::internal::CaptureStdout();
    control.SetFromSettings(Parse(R"({"load": {"backoff": {"min": 2, "max": 20}}})"));
    EXPECT_EQ(control.Backoff(), (BACKOFF_POLICY{2, 20}));
    const Json::Value off = Parse(R"({"backoff": 0})");
    control.SetFromPolicy(&off);
    EXPECT_TRUE(control.Backoff().Off());
    const Json::Value wrong = Parse(R"({"backoff": {"min": 9, "max": 3}})");
    for (int i = 0; i < 3; ++i) {
        control.SetFromPolicy(&wrong);
        control.SetFromPolicy(&off);
    }
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(strOut, "load backoff: {\"max\":3,\"min\":9} is not 0 or"), 1u) << strOut;
    EXPECT_EQ(Occurrences(strOut, "\n"), 1u) << strOut;
    // The policy's wrong member is the default, not the settings' value.
    control.SetFromPolicy(&wrong);
    EXPECT_EQ(control.Backoff(), BACKOFF_POLICY{});
    control.SetFromPolicy(nullptr);
    EXPECT_EQ(control.Backoff(), (BACKOFF_POLICY{2, 20}));
}
