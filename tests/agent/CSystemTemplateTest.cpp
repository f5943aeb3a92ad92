// The SYSTEM document's text made from its pieces against the tree's way
// (UpdateSystemFigures, the agent key, the compact writer), byte for byte.
#include "agent/CSystemTemplate.h"
#include "agent/CAgent.h"
#include "common/JsonUtil.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

Json::Value Parse(const std::string& strText) {
    Json::Value doc;
    EXPECT_TRUE(JsonUtil::String2Json(strText.data(), static_cast<uint32_t>(strText.size()), &doc))
        << strText;
    return doc;
}

Json::Value EmbeddedSystem() {
    return Parse(ReadFileText(std::string(PLINTA_SOURCE_DIR) + "/agent/resources/1029.json"));
}

std::string LibraryCompact(const Json::Value& doc) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, doc);
}

void Stamp(Json::Value& doc, const std::string& strId, const std::string& strTicket) {
    doc["id"] = strId;
    doc["ticket"] = strTicket;
}

// The documents a template meets: the embedded one, and every kind of total.
std::vector<std::pair<std::string, Json::Value>> Documents() {
    std::vector<std::pair<std::string, Json::Value>> docs;
    const Json::Value system = EmbeddedSystem();
    docs.emplace_back("embedded", system);
    const std::pair<const char*, Json::Value> totals[] = {
        {"total 1", Json::Value(1)},
        {"total 1.0", Json::Value(1.0)},
        {"total 7", Json::Value(7)},
        {"total 0.5", Json::Value(0.5)},
        {"total 0", Json::Value(0)},
        {"total -3", Json::Value(-3)},
        {"total text", Json::Value("8000")},
        {"total true", Json::Value(true)},
        {"total null", Json::Value(Json::nullValue)},
        {"total fractional", Json::Value(12345.75)},
        {"total 65420.71", Json::Value(65420.71)},
        {"total 32767", Json::Value(32767)},
        {"total 32767.5", Json::Value(32767.5)},
        {"total 32768", Json::Value(32768)},
        {"total 1e300", Json::Value(1e300)},
        {"total max uint64", Json::Value(std::numeric_limits<Json::UInt64>::max())},
        {"total infinite", Json::Value(std::numeric_limits<double>::infinity())},
    };
    for (const auto& [pszName, total] : totals) {
        Json::Value doc = system;
        doc["Memory"]["total"] = total;
        docs.emplace_back(pszName, doc);
    }
    Json::Value noTotal = system;
    noTotal["Memory"].removeMember("total");
    docs.emplace_back("total missing", noTotal);
    Json::Value noMemory = system;
    noMemory.removeMember("Memory");
    docs.emplace_back("no Memory", noMemory);
    Json::Value memoryNumber = system;
    memoryNumber["Memory"] = 16384;
    docs.emplace_back("Memory a number", memoryNumber);
    Json::Value bare = system;
    bare.removeMember("CPU");
    bare.removeMember("health");
    docs.emplace_back("no CPU, no health", bare);
    docs.emplace_back("null", Json::Value());
    // Text only the library's own writer escapes.
    Json::Value escaped = system;
    escaped["Memory"]["unit"] = "M\"B\\\n\xc3\xa9";
    escaped["n\tame"] = "x";
    docs.emplace_back("escaped text", escaped);
    return docs;
}

} // namespace

TEST(CSystemTemplate, TextIsTheTreesForRandomFigures) {
    std::mt19937 random(20240305);
    std::uniform_int_distribution<int> cpu(0, 99);
    std::uniform_int_distribution<int> draw(0, 32767);
    const std::pair<const char*, const char*> identities[] = {
        {"100042", "0b7f8d52-4a8e-4f7e-9d3a-6f1e2c3b4a5d"}, {"", ""}, {"a\"b", "c\\d\x01"}};
    for (const auto& [strName, source] : Documents()) {
        for (const auto& [pszId, pszTicket] : identities) {
            Json::Value doc = source;
            Stamp(doc, pszId, pszTicket);
            CSystemTemplate text;
            ASSERT_TRUE(text.Build(doc)) << strName;
            std::string strFast;
            for (int n = 0; n < 3000; ++n) {
                // Edges first, then random draws; figures outside the draws' ranges too.
                const int nCpu = n < 4 ? std::array{0, 99, -7, INT_MAX}[n] : cpu(random);
                const int nRandom = n < 4 ? std::array{0, 32767, 1, 16384}[n] : draw(random);
                Json::Value tree = doc;
                UpdateSystemFigures(tree, nCpu, nRandom);
                const std::string strTree = JsonUtil::Json2CompactString(tree);
                text.Render(nCpu, nRandom, strFast);
                ASSERT_EQ(strFast, strTree) << strName << " cpu " << nCpu << " r " << nRandom;
                if (n % 100 == 0) {
                    ASSERT_EQ(strFast, LibraryCompact(tree)) << strName;
                }
            }
        }
    }
}

TEST(CSystemTemplate, DocumentsItCannotStandForGoTheTreesWay) {
    Json::Value cpuNumber = EmbeddedSystem();
    cpuNumber["CPU"] = 12;
    Json::Value marked = EmbeddedSystem();
    marked["note"] = "~plinta-figure-3~";
    Json::Value array(Json::arrayValue);
    array.append(1);
    CSystemTemplate text;
    for (const Json::Value* pDoc : {&cpuNumber, &marked, &array})
        EXPECT_FALSE(text.Build(*pDoc)) << JsonUtil::Json2CompactString(*pDoc);
    EXPECT_FALSE(text.Built());
}

TEST(CSystemTemplate, WriteFollowsTheIdentityAndFallsBackToTheTree) {
    TempDir dir;
    testing::internal::CaptureStdout();
    CAgent agent(3, dir.Path());
    agent.SetValue("DeviceID", "dev-1", [](std::string&) {});
    agent.SetValue("DeviceTicket", "tk-1", [](std::string&) {});
    agent.m_system = EmbeddedSystem();
    // The tree's way on a copy, as the run loop sent before.
    Json::Value tree = agent.m_system;
    auto expect = [&](int nCpu, int nRandom) {
        UpdateSystemFigures(tree, nCpu, nRandom);
        agent.SetAgentKeyIfChanged(tree);
        return JsonUtil::Json2CompactString(tree);
    };
    std::string strText;
    agent.m_systemText.Write(agent, agent.m_system, 45, 1234, strText);
    EXPECT_TRUE(agent.m_systemText.Built());
    EXPECT_EQ(strText, expect(45, 1234));
    EXPECT_EQ(agent.m_system["id"].asString(), "dev-1");
    EXPECT_EQ(agent.m_system["ticket"].asString(), "tk-1");

    // A registration that brings a new ticket: the next document carries it.
    agent.SetValue("DeviceTicket", "tk-2", [](std::string&) {});
    agent.m_systemText.Write(agent, agent.m_system, 91, 32767, strText);
    EXPECT_EQ(strText, expect(91, 32767));
    EXPECT_NE(strText.find("\"ticket\":\"tk-2\""), std::string::npos) << strText;
    EXPECT_EQ(agent.m_system["ticket"].asString(), "tk-2");

    // A document replaced while the agent runs, into one the pieces cannot
    // stand for: the tree's way, figures in the document as before.
    agent.m_system["note"] = "~plinta-figure-0~";
    tree = agent.m_system;
    agent.m_systemText.Reset();
    agent.m_systemText.Write(agent, agent.m_system, 12, 700, strText);
    EXPECT_FALSE(agent.m_systemText.Built());
    EXPECT_EQ(strText, expect(12, 700));
    EXPECT_EQ(agent.m_system["CPU"]["rate"].asInt(), 12);
    testing::internal::GetCapturedStdout();
}

TEST(CSystemTemplate, SharedSourceWritesTheTreesTextWithoutATreeOfItsOwn) {
    TempDir dir;
    testing::internal::CaptureStdout();
    Json::Value marked = EmbeddedSystem();
    marked["note"] = "~plinta-figure-1~";
    for (const Json::Value& source : {EmbeddedSystem(), marked}) {
        const bool bBuilds = !source.isMember("note");
        CAgent agent(4, dir.Path());
        agent.SetValue("DeviceID", "dev-4", [](std::string&) {});
        agent.SetValue("DeviceTicket", "tk-4", [](std::string&) {});
        agent.m_systemText.SetSource(std::make_shared<const Json::Value>(source));
        Json::Value tree = source;
        std::string strText;
        for (const auto& [pszTicket, nCpu, nRandom] :
             {std::tuple{"tk-4", 45, 1234}, std::tuple{"tk-5", 91, 32767}, std::tuple{"tk-5", 3, 7}}) {
            agent.SetValue("DeviceTicket", pszTicket, [](std::string&) {});
            agent.m_systemText.Write(agent, agent.m_system, nCpu, nRandom, strText);
            tree["id"] = "dev-4";
            tree["ticket"] = pszTicket;
            UpdateSystemFigures(tree, nCpu, nRandom);
            agent.SetAgentKeyIfChanged(tree);
            EXPECT_EQ(strText, JsonUtil::Json2CompactString(tree)) << bBuilds;
            EXPECT_EQ(agent.m_systemText.Built(), bBuilds);
            // Only the tree's way keeps a document of the agent's own.
            EXPECT_EQ(agent.m_system.isNull(), bBuilds);
        }
        EXPECT_TRUE(source["id"].isNull()) << "the shared document is left as it was";
    }
    testing::internal::GetCapturedStdout();
}
