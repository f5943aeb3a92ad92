#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

Json::Value Sample() {
    Json::Value v;
    // Inserted out of order: the text lists members by name.
    v["name"] = "\xED\x95\x9C\xF0\x9F\x98\x80\x01";
    v["b"] = 1;
    v["a"]["z"] = Json::Value();
    v["a"]["y"].append(1);
    v["a"]["y"].append(2.5);
    v["a"]["y"].append("x");
    v["d"] = 0.1;
    v["e"] = 7127.0;
    v["f"] = -3;
    v["g"] = true;
    v["h"] = Json::Value(Json::objectValue);
    v["i"] = Json::Value(Json::arrayValue);
    return v;
}

std::string Styled(const Json::Value& v) {
    std::string strText = "(not called)";
    JsonUtil::Json2String(v, [&](std::string& s) { strText = s; });
    return strText;
}

TEST(JsonText, StyledFormByteForByte) {
    EXPECT_EQ(Styled(Sample()), "{\n"
                                " \"a\" : \n"
                                " {\n"
                                "  \"y\" : \n"
                                "  [\n"
                                "   1,\n"
                                "   2.5,\n"
                                "   \"x\"\n"
                                "  ],\n"
                                "  \"z\" : null\n"
                                " },\n"
                                " \"b\" : 1,\n"
                                " \"d\" : 0.10000000000000001,\n"
                                " \"e\" : 7127.0,\n"
                                " \"f\" : -3,\n"
                                " \"g\" : true,\n"
                                " \"h\" : {},\n"
                                " \"i\" : [],\n"
                                " \"name\" : \"\\ud55c\\ud83d\\ude00\\u0001\"\n"
                                "}");
    EXPECT_EQ(Styled(Json::Value()), "null");
    JsonUtil::Json2String(Sample(), nullptr); // an empty callback is allowed
}

TEST(JsonText, CompactFormByteForByte) {
    EXPECT_EQ(
        JsonUtil::Json2CompactString(Sample()),
        "{\"a\":{\"y\":[1,2.5,\"x\"],\"z\":null},\"b\":1,\"d\":0.10000000000000001,\"e\":7127.0,\"f\":-3,"
        "\"g\":true,\"h\":{},\"i\":[],\"name\":\"\\ud55c\\ud83d\\ude00\\u0001\"}");
    EXPECT_EQ(JsonUtil::Json2CompactString(Json::Value()), "null");
}

// The compact form is written without the library's writer where it can be;
// whatever the document holds, the bytes are the library's own.
TEST(JsonText, CompactFormIsTheLibrarysForEveryKindOfValue) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    auto library = [&](const Json::Value& v) { return Json::writeString(builder, v); };

    std::vector<Json::Value> docs;
    docs.push_back(Sample());
    Json::Value plain;
    plain["command"] = "SYSTEM";
    plain["CPU"]["rate"] = 45;
    plain["Memory"]["rate"] = 12.345678901234567;
    plain["Memory"]["total"] = Json::UInt64(18446744073709551615ull);
    plain["min"] = Json::Int64(-9223372036854775807ll - 1);
    plain["zero"] = -0.0;
    plain["big"] = 1e300;
    plain["tiny"] = 5e-324;
    plain["nan"] = std::numeric_limits<double>::quiet_NaN();
    plain["inf"] = -std::numeric_limits<double>::infinity();
    plain["list"].append(Json::Value(Json::arrayValue));
    plain["list"].append(Json::Value(Json::objectValue));
    plain["list"].append(false);
    docs.push_back(plain);
    Json::Value escapes;
    escapes["q"] = "say \"hi\" \\ /";
    escapes["ctl"] = "tab\there\nnew\x7F";
    escapes[std::string("k\0ey", 4)] = std::string("v\0al", 4);
    escapes["\xC3\xA9t\xC3\xA9"] = "\xFF broken \xC3";
    docs.push_back(escapes);
    Json::Value commented;
    Json::CharReaderBuilder reader;
    reader["collectComments"] = true;
    std::string strErrors;
    const std::string strCommented = "// head\n{\"a\": 1, // after a\n \"b\": [2 /* in */]}";
    std::istringstream in(strCommented);
    ASSERT_TRUE(Json::parseFromStream(reader, in, &commented, &strErrors)) << strErrors;
    docs.push_back(commented);
    docs.push_back(Json::Value("only text"));
    docs.push_back(Json::Value(3));

    std::string strReused = "left over from the last document";
    for (const Json::Value& doc : docs) {
        const std::string strExpected = library(doc);
        EXPECT_EQ(JsonUtil::Json2CompactString(doc), strExpected);
        JsonUtil::Json2CompactString(doc, strReused);
        EXPECT_EQ(strReused, strExpected);
    }
}

TEST(JsonText, ReaderUsesTheLibraryDefaults) {
    struct CASE {
        std::string strText;
        size_t nLength;
        bool bParsed;
    };
    constexpr size_t kAll = std::string::npos;
    const CASE cases[] = {
        {"{\"a\":1}", kAll, true},
        {"// comment\n{\"a\":1 /* inline */}", kAll, true},
        {"{\"a\":1} and more", kAll, true}, // content after the root value is ignored
        {"{\"a\":1}", 5, false},            // only the given length counts
        {"{\"a\":", kAll, false},
        {"", kAll, false},
        // Deeper than the library's stack limit: it throws, the reader says false.
        {std::string(1001, '[') + std::string(1001, ']'), kAll, false},
        {"{\"a\":" + std::string(100000, '['), kAll, false},
    };
    for (const auto& c : cases) {
        Json::Value out;
        const size_t nLength = c.nLength == kAll ? c.strText.size() : c.nLength;
        EXPECT_EQ(JsonUtil::String2Json(c.strText.c_str(), static_cast<uint32_t>(nLength), &out), c.bParsed)
            << c.strText.substr(0, 40);
        if (c.bParsed) {
            EXPECT_EQ(out["a"].asInt(), 1) << c.strText;
        }
    }
    // Escapes come back as UTF-8.
    Json::Value out;
    const std::string strText = Styled(Sample());
    ASSERT_TRUE(JsonUtil::String2Json(strText.c_str(), static_cast<uint32_t>(strText.size()), &out));
    EXPECT_EQ(out, Sample());
    EXPECT_FALSE(JsonUtil::String2Json(nullptr, 3, &out));
}

} // namespace
