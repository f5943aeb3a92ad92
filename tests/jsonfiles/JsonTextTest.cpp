#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <string>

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
