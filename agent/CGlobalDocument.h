#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <json/json.h>

// One agent's GLOBAL document, kept as the few values that are the agent's
// own over the document the agents of a start share: the tree (about 7 KiB)
// is made only for a registration's body, which is rare, and goes with it.
//
// Build gives the tree the agent's own copy of the template would hold at
// that point: the start's values, those of its entry in "Node" as the
// settings held them and the identity of the last answer.
class CGlobalDocument {
public:
    // The template with what every agent of a start shares written in (the
    // process id, the fixed "System" members), and every member an agent
    // writes present, so that no agent's Build can fail on the template.
    // Throws (Json::LogicError) when a member the agents write sits under
    // one that is not an object.
    static std::shared_ptr<const Json::Value> MakeSource(const Json::Value& globalTemplate, int nPid);

    // The document Build starts from; null: an empty one.
    void SetSource(std::shared_ptr<const Json::Value> source) { m_source = std::move(source); }
    const std::shared_ptr<const Json::Value>& Source() const { return m_source; }
    // The agent's entry in "Node" as it was when the agent was made ("guid",
    // "id" and "ticket" as they stand, null when absent), its name and
    // domain, and when it was made.
    void SetNode(const Json::Value& entry, std::string strName, std::string strDomain,
                 std::chrono::system_clock::time_point started);
    // The identity of an answer: "Agent"."DeviceGuid", "DeviceId" and
    // "DeviceTicket" from here on ("User" keeps the entry's).
    void SetIdentity(const std::string& strGuid, const std::string& strId, const std::string& strTicket);

    // The document as the agent's copy of the template would now be, with
    // "status" "online", "vm" false, the host address in "System"."ip"
    // (empty: the template's) and the processor figure in
    // "System"."CPU"."rate" (negative: the template's). The agent's address
    // and figure, once set, are never empty or negative again, so the last
    // registration's need not be kept.
    void Build(Json::Value& out, const char* pszAddress, int nCpuRate) const;

private:
    std::shared_ptr<const Json::Value> m_source;
    bool m_bNode = false;
    bool m_bAnswered = false;
    std::chrono::system_clock::time_point m_started{};
    Json::Value m_guid;
    Json::Value m_id;
    Json::Value m_ticket;
    std::string m_strName;
    std::string m_strDomain;
    std::string m_strAnswerGuid;
    std::string m_strAnswerId;
    std::string m_strAnswerTicket;
};
