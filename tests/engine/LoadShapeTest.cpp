// The "load" member as the settings and the policy carry it: what is read,
// what is complained of and taken as absent, and how ranges expand.
#include "engine/LoadShape.h"
#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
Json::Value Parse(const std::string& strText) {
    Json::Value doc;
    EXPECT_TRUE(JsonUtil::String2Json(strText.c_str(), static_cast<uint32_t>(strText.size()), &doc))
        << strText;
    return doc;
}

std::vector<std::string> Range(const std::string& strPrefix, int nFirst, int nLast) {
    std::vector<std::string> out;
    for (int i = nFirst; i <= nLast; ++i)
        out.push_back(strPrefix + std::to_string(i));
    return out;
}
} // namespace

TEST(LoadShape, ReadsGoodValuesAndTakesEachWrongOneAsAbsent) {
    struct CASE {
        const char* pszLoad;
        double dInterval;
        double dRamp;
        int nRegistrations;
        std::vector<std::string> sources;
        // Words of the one complaint expected; null: none.
        const char* pszComplaint;
    } cases[] = {
        {"null", 0, 0, 1, {}, nullptr},
        {"{}", 0, 0, 1, {}, nullptr},
        {R"({"interval": 10, "ramp": 200, "registrations": 8, "sources": ["127.0.0.2", "127.0.0.8/29"]})", 10,
         200, 8,
         [] {
             std::vector<std::string> v{"127.0.0.2"};
             for (const std::string& s : Range("127.0.0.", 8, 15))
                 v.push_back(s);
             return v;
         }(),
         nullptr},
        {R"({"interval": 0.25, "ramp": 0.5})", 0.25, 0.5, 1, {}, nullptr},
        // Range edges.
        {R"({"interval": 0, "ramp": 0})", 0, 0, 1, {}, nullptr},
        {R"({"interval": 86400})", 86400, 0, 1, {}, nullptr},
        {R"({"interval": 86400.5})",
         0,
         0,
         1,
         {},
         "interval: 86400.5 is not a number of seconds from 0 to 86400"},
        {R"({"interval": -0.001})", 0, 0, 1, {}, "interval: -0.001 is not"},
        {R"({"ramp": -1})", 0, 0, 1, {}, "ramp: -1 is not a number of agents a second"},
        {R"({"registrations": 1})", 0, 0, 1, {}, nullptr},
        {R"({"registrations": 64})", 0, 0, 64, {}, nullptr},
        {R"({"registrations": 8.0})", 0, 0, 8, {}, nullptr},
        {R"({"registrations": 0})", 0, 0, 1, {}, "registrations: 0 is not a whole number from 1 to 64"},
        {R"({"registrations": 65})", 0, 0, 1, {}, "registrations: 65 is not"},
        {R"({"registrations": 2.5})", 0, 0, 1, {}, "registrations: 2.5 is not"},
        // Wrong types; the members beside a wrong one are still read.
        {R"("fast")", 0, 0, 1, {}, "\"fast\" is not an object; taken as absent"},
        {R"([10])", 0, 0, 1, {}, "[10] is not an object"},
        {R"({"interval": "10", "ramp": 5})", 0, 5, 1, {}, "interval: \"10\" is not a number"},
        {R"({"interval": true})", 0, 0, 1, {}, "interval: true is not a number"},
        {R"({"ramp": null})", 0, 0, 1, {}, "ramp: null is not"},
        {R"({"registrations": "8", "interval": 2})", 2, 0, 1, {}, "registrations: \"8\" is not"},
        {R"({"sources": "127.0.0.2"})", 0, 0, 1, {}, "sources: \"127.0.0.2\" is not a list of addresses"},
        {R"({"sources": [2130706434]})",
         0,
         0,
         1,
         {},
         "sources: entry 0, 2130706434, is not an address in quotes"},
        {R"({"intervall": 10})", 0, 0, 1, {}, "\"intervall\" is not a member of the load shape; ignored"},
        // Addresses and ranges.
        {R"({"sources": []})", 0, 0, 1, {}, nullptr},
        {R"({"sources": ["::1", "fd00::/126", "127.0.0.1/32"]})",
         0,
         0,
         1,
         {"::1", "fd00::", "fd00::1", "fd00::2", "fd00::3", "127.0.0.1"},
         nullptr},
        // An address inside a range given before is used once.
        {R"({"sources": ["127.0.0.8/30", "127.0.0.9"]})", 0, 0, 1, Range("127.0.0.", 8, 11), nullptr},
        {R"({"sources": ["127.0.0.2", "127.0.0.300"]})",
         0,
         0,
         1,
         {},
         "sources: entry 1, \"127.0.0.300\", is not an IPv4 or IPv6 address or range"},
        {R"({"sources": ["localhost"]})", 0, 0, 1, {}, "is not an IPv4 or IPv6 address"},
        {R"({"sources": ["127.0.0.8/33"]})", 0, 0, 1, {}, "has a prefix length above 32"},
        {R"({"sources": ["::/129"]})", 0, 0, 1, {}, "has a prefix length above 128"},
        {R"({"sources": ["127.0.0.8/"]})", 0, 0, 1, {}, "has no prefix length"},
        {R"({"sources": ["127.0.0.8/-1"]})", 0, 0, 1, {}, "has no prefix length"},
        {R"({"sources": ["127.0.0.9/29"]})", 0, 0, 1, {}, "has address bits set past its prefix length"},
        // 65,536 addresses are the most; more is too large, also in sum.
        {R"({"sources": ["10.0.0.0/15"]})", 0, 0, 1, {}, "sources: the list holds more than 65536 addresses"},
        {R"({"sources": ["fd00::/64"]})", 0, 0, 1, {}, "more than 65536 addresses"},
        {R"({"sources": ["::/0"]})", 0, 0, 1, {}, "more than 65536 addresses"},
        {R"({"sources": ["10.0.0.0/16", "127.0.0.2"]})", 0, 0, 1, {}, "more than 65536 addresses"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszLoad);
        std::vector<std::string> complaints;
        const LOAD_SHAPE shape = ReadLoadShape(Parse(c.pszLoad), complaints);
        EXPECT_EQ(shape.dInterval, c.dInterval);
        EXPECT_EQ(shape.dRamp, c.dRamp);
        EXPECT_EQ(shape.nRegistrations, c.nRegistrations);
        EXPECT_EQ(shape.sources, c.sources);
        if (!c.pszComplaint) {
            EXPECT_TRUE(complaints.empty()) << complaints.front();
            continue;
        }
        ASSERT_EQ(complaints.size(), 1u);
        EXPECT_NE(complaints[0].find(c.pszComplaint), std::string::npos) << complaints[0];
    }
}

TEST(LoadShape, ReadsTheBackoffAndTakesAWrongOneAsAbsent) {
    struct CASE {
        const char* pszLoad;
        BACKOFF_POLICY backoff;
        const char* pszComplaint;
    } cases[] = {
        {"{}", {1, 60}, nullptr},
        {R"({"backoff": {"min": 0.5, "max": 30}})", {0.5, 30}, nullptr},
        {R"({"backoff": {"min": 0, "max": 2}})", {0, 2}, nullptr},
        {R"({"backoff": {"min": 5, "max": 5}})", {5, 5}, nullptr},
        {R"({"backoff": 0})", {0, 0}, nullptr},
        {R"({"backoff": 0.0, "interval": 2})", {0, 0}, nullptr},
        {R"({"backoff": 1})", {1, 60}, "backoff: 1 is not 0 or {\"min\": S, \"max\": S}"},
        {R"({"backoff": {"min": 10, "max": 5}})", {1, 60}, "backoff: {\"max\":5,\"min\":10} is not 0 or"},
        {R"({"backoff": {"min": 0, "max": 0}})", {1, 60}, "0 < max"},
        {R"({"backoff": {"min": -1, "max": 5}})", {1, 60}, "0 <= min <= max"},
        {R"({"backoff": {"max": 5}})", {1, 60}, "backoff: {\"max\":5} is not"},
        {R"({"backoff": {"min": "1", "max": 5}})", {1, 60}, "is not 0 or"},
        {R"({"backoff": {"min": 1, "max": 5, "factor": 3}})", {1, 60}, "is not 0 or"},
        {R"({"backoff": {"min": 1, "max": 86401}})", {1, 60}, "max <= 86400 seconds; taken as absent"},
        {R"({"backoff": "off"})", {1, 60}, "backoff: \"off\" is not"},
        {R"({"backoff": null})", {1, 60}, "backoff: null is not"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszLoad);
        std::vector<std::string> complaints;
        const LOAD_SHAPE shape = ReadLoadShape(Parse(c.pszLoad), complaints);
        EXPECT_EQ(shape.backoff.dMin, c.backoff.dMin);
        EXPECT_EQ(shape.backoff.dMax, c.backoff.dMax);
        if (!c.pszComplaint) {
            EXPECT_TRUE(complaints.empty()) << complaints.front();
            continue;
        }
        ASSERT_EQ(complaints.size(), 1u);
        EXPECT_NE(complaints[0].find(c.pszComplaint), std::string::npos) << complaints[0];
    }
    LOAD_SHAPE shape;
    shape.backoff = {0.5, 30};
    EXPECT_EQ(DescribeLoadShape(shape), "flood, backoff 0.5-30 s");
    shape.backoff = {0, 0};
    EXPECT_EQ(DescribeLoadShape(shape), "flood, backoff 0");
}

TEST(LoadShape, ReadsResumeAndTakesAWrongOneAsAbsent) {
    struct CASE {
        const char* pszLoad;
        bool bResume;
        const char* pszComplaint;
    } cases[] = {
        {"{}", false, nullptr},
        {R"({"resume": true})", true, nullptr},
        {R"({"resume": false, "interval": 2})", false, nullptr},
        {R"({"resume": 1})", false, "resume: 1 is not true or false; taken as absent"},
        {R"({"resume": "true"})", false, "resume: \"true\" is not"},
        {R"({"resume": null})", false, "resume: null is not"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszLoad);
        std::vector<std::string> complaints;
        const LOAD_SHAPE shape = ReadLoadShape(Parse(c.pszLoad), complaints);
        EXPECT_EQ(shape.bResume, c.bResume);
        if (!c.pszComplaint) {
            EXPECT_TRUE(complaints.empty()) << complaints.front();
            continue;
        }
        ASSERT_EQ(complaints.size(), 1u);
        EXPECT_NE(complaints[0].find(c.pszComplaint), std::string::npos) << complaints[0];
    }
    LOAD_SHAPE shape;
    shape.dInterval = 10;
    shape.bResume = true;
    EXPECT_EQ(DescribeLoadShape(shape), "interval 10 s, resume");
}

TEST(LoadShape, ALargeRangeExpandsToEveryAddressInOrder) {
    std::vector<std::string> complaints;
    LOAD_SHAPE shape = ReadLoadShape(Parse(R"({"sources": ["10.1.0.0/16"]})"), complaints);
    EXPECT_TRUE(complaints.empty());
    ASSERT_EQ(shape.sources.size(), 65536u);
    EXPECT_EQ(shape.sources[0], "10.1.0.0");
    EXPECT_EQ(shape.sources[257], "10.1.1.1");
    EXPECT_EQ(shape.sources.back(), "10.1.255.255");
    shape = ReadLoadShape(Parse(R"({"sources": ["fd00::1:0/112"]})"), complaints);
    ASSERT_EQ(shape.sources.size(), 65536u);
    EXPECT_EQ(shape.sources[258], "fd00::1:102");
    EXPECT_EQ(shape.sources.back(), "fd00::1:ffff");
}

TEST(LoadShape, DescriptionNamesWhatDiffersFromTheFlood) {
    LOAD_SHAPE shape;
    EXPECT_EQ(DescribeLoadShape(shape), "flood");
    shape.dRamp = 50;
    EXPECT_EQ(DescribeLoadShape(shape), "flood, ramp 50/s");
    shape.dInterval = 10;
    shape.dRamp = 200;
    shape.nRegistrations = 8;
    shape.sources.assign(9, "127.0.0.2");
    EXPECT_EQ(DescribeLoadShape(shape), "interval 10 s, ramp 200/s, registrations 8, sources 9");
    shape = LOAD_SHAPE{};
    shape.dInterval = 0.5;
    EXPECT_EQ(DescribeLoadShape(shape), "interval 0.5 s");
}
