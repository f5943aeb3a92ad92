// The registration body from the agent's own values over the shared GLOBAL
// document against the way of a tree per agent, byte for byte.
#include "agent/CGlobalDocument.h"
#include "agent/LocalTimeText.h"
#include "common/JsonUtil.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

Json::Value Parse(const std::string& strText) {
    Json::Value doc;
    EXPECT_TRUE(JsonUtil::String2Json(strText.data(), static_cast<uint32_t>(strText.size()), &doc))
        << strText;
    return doc;
}

// The text the REST client sends.
std::string Sent(const Json::Value& doc) {
    std::string strText;
    JsonUtil::Json2String(doc, [&](std::string& s) { strText = s; });
    return strText;
}

const Json::Value& MemberOrNull(const Json::Value& node, const char* pszName) {
    if (!node.isObject() || !node.isMember(pszName))
        return Json::Value::nullSingleton();
    return node[pszName];
}

// An agent's own tree, made, refreshed and answered into as it was before
// the document was shared.
struct TREE_AGENT {
    Json::Value global;
    // The factory wrote each agent's values into the template, then copied it.
    void Create(Json::Value& tmpl, const Json::Value& node, int nPid,
                std::chrono::system_clock::time_point started) {
        if (!tmpl.isObject())
            tmpl = Json::Value(Json::objectValue);
        tmpl["Agent"]["DeviceGuid"] = MemberOrNull(node, "guid");
        tmpl["Agent"]["DeviceId"] = MemberOrNull(node, "id");
        tmpl["Agent"]["DeviceTicket"] = MemberOrNull(node, "ticket");
        tmpl["Agent"]["PID"] = nPid;
        tmpl["Agent"]["start"] = LocalTimeText(started);
        tmpl["System"]["ComputerName"] = MemberOrNull(node, "name");
        tmpl["System"]["DomainName"] = MemberOrNull(node, "domain");
        tmpl["System"]["VM"] = false;
        tmpl["System"]["PCSystemType"] = 10;
        tmpl["User"]["deptName"] = MemberOrNull(node, "domain");
        tmpl["User"]["name"] = MemberOrNull(node, "name");
        tmpl["User"]["id"] = MemberOrNull(node, "id");
        tmpl["User"]["ticket"] = MemberOrNull(node, "ticket");
        tmpl["vm"] = false;
        global = tmpl;
    }
    void Build(Json::Value& out, const char* pszAddress, int nCpuRate) {
        if (pszAddress[0])
            global["System"]["ip"] = pszAddress;
        if (nCpuRate >= 0)
            global["System"]["CPU"]["rate"] = nCpuRate;
        global["status"] = "online";
        global["vm"] = false;
        out = global;
    }
    void Answer(const std::string& strGuid, const std::string& strId, const std::string& strTicket) {
        global["Agent"]["DeviceGuid"] = strGuid;
        global["Agent"]["DeviceId"] = strId;
        global["Agent"]["DeviceTicket"] = strTicket;
    }
};

// The entries "Node" may hold for an agent: new, registered, and with the
// identity in forms a hand-edited file may give it.
std::vector<Json::Value> Nodes() {
    return {
        Parse(R"j({"guid": "2-5b0c3c8e-0d0c-4d1e-9a8f-1f2e3d4c5b6a", "id": null, "ticket": null,
                  "name": "VAGENT(0000)", "domain": "VGROUP"})j"),
        Parse(
            R"j({"guid": "2-77", "id": "dev-1", "ticket": "tk-1", "name": "VAGENT(0001)", "domain": "VGROUP"})j"),
        Parse(R"j({"id": 12345, "ticket": true, "name": "\u00e9l\u00e8ve(0002)", "domain": ""})j"),
        Parse(R"j({"guid": "", "id": "", "name": "VAGENT(0003)", "domain": "VGROUP"})j"),
    };
}

} // namespace

TEST(CGlobalDocument, BodyIsTheTreeWayByteForByteThroughAnswersAndFigures) {
    const Json::Value embedded =
        Parse(ReadFileText(std::string(PLINTA_SOURCE_DIR) + "/agent/resources/1026.json"));
    const std::pair<const char*, Json::Value> templates[] = {
        {"embedded", embedded},
        {"null", Json::Value()},
        {"not an object", Json::Value("text")},
        {"no System", Parse(R"({"Agent": {"version": "1"}, "User": null})")},
    };
    const int nPid = 4242;
    // Milliseconds 0 are left out of "start", others are not.
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1709629212));
    const std::chrono::system_clock::time_point starts[] = {t0, t0 + std::chrono::milliseconds(408)};
    for (const auto& [pszTemplate, tmpl] : templates) {
        SCOPED_TRACE(pszTemplate);
        Json::Value treeTemplate = tmpl;
        const auto source = CGlobalDocument::MakeSource(tmpl, nPid);
        const std::vector<Json::Value> nodes = Nodes();
        for (size_t i = 0; i < nodes.size(); ++i) {
            SCOPED_TRACE(Sent(nodes[i]));
            const auto started = starts[i % 2];
            TREE_AGENT tree;
            tree.Create(treeTemplate, nodes[i], nPid, started);
            CGlobalDocument doc;
            doc.SetSource(source);
            doc.SetNode(nodes[i], MemberOrNull(nodes[i], "name").asString(),
                        MemberOrNull(nodes[i], "domain").asString(), started);
            // Registrations as the agent makes them: before its first pass,
            // after passes, after answers; an address never goes back to empty.
            const struct {
                const char* pszAddress;
                int nCpu;
                const char* pszAnswer; // guid|id|ticket after the build, or null
            } steps[] = {
                {"", -1, nullptr},        {"10.1.2.3", 42, "2-new|dev-9|tk-9"},
                {"10.1.2.3", 0, nullptr}, {"fe80::1", 99, "|dev-10|"},
                {"fe80::1", 7, nullptr},
            };
            for (const auto& step : steps) {
                Json::Value oldBody;
                Json::Value newBody;
                tree.Build(oldBody, step.pszAddress, step.nCpu);
                doc.Build(newBody, step.pszAddress, step.nCpu);
                EXPECT_EQ(Sent(newBody), Sent(oldBody)) << step.pszAddress << " " << step.nCpu;
                if (step.pszAnswer) {
                    const std::string strAnswer = step.pszAnswer;
                    const size_t a = strAnswer.find('|');
                    const size_t b = strAnswer.find('|', a + 1);
                    const std::string strGuid = strAnswer.substr(0, a);
                    const std::string strId = strAnswer.substr(a + 1, b - a - 1);
                    const std::string strTicket = strAnswer.substr(b + 1);
                    tree.Answer(strGuid, strId, strTicket);
                    doc.SetIdentity(strGuid, strId, strTicket);
                }
            }
        }
    }
}

// A bare agent (no start made it) builds over nothing, as an empty tree did.
TEST(CGlobalDocument, WithoutSourceOrEntryOnlyTheRegistrationMembersAreWritten) {
    CGlobalDocument doc;
    Json::Value out;
    doc.Build(out, "", -1);
    EXPECT_EQ(out, Parse(R"({"status": "online", "vm": false})"));
    doc.SetIdentity("g", "i", "t");
    doc.Build(out, "1.2.3.4", 5);
    EXPECT_EQ(out, Parse(R"({"Agent": {"DeviceGuid": "g", "DeviceId": "i", "DeviceTicket": "t"},
                             "System": {"CPU": {"rate": 5}, "ip": "1.2.3.4"}, "status": "online", "vm": false})"));
}

// A template whose members cannot take the agents' values fails once, at
// the start, and never in a registration.
TEST(CGlobalDocument, TemplateThatCannotTakeTheValuesFailsAtTheSource) {
    for (const char* pszTemplate : {R"({"Agent": 1})", R"({"System": "x"})", R"({"User": [1]})"}) {
        SCOPED_TRACE(pszTemplate);
        EXPECT_THROW(CGlobalDocument::MakeSource(Parse(pszTemplate), 1), Json::LogicError);
    }
}
