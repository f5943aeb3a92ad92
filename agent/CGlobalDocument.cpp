#include "agent/CGlobalDocument.h"

#include "agent/LocalTimeText.h"

namespace {
const Json::Value& MemberOrNull(const Json::Value& node, const char* pszName) {
    if (!node.isObject() || !node.isMember(pszName))
        return Json::Value::nullSingleton();
    return node[pszName];
}
} // namespace

std::shared_ptr<const Json::Value> CGlobalDocument::MakeSource(const Json::Value& globalTemplate, int nPid) {
    auto source = std::make_shared<Json::Value>(globalTemplate.isObject() ? globalTemplate
                                                                          : Json::Value(Json::objectValue));
    Json::Value& global = *source;
    // The agent's own members, null until its Build writes them: present
    // here so that a template that cannot take them fails once, at the start.
    for (const char* pszName : {"DeviceGuid", "DeviceId", "DeviceTicket", "start"})
        global["Agent"][pszName] = Json::Value();
    for (const char* pszName : {"ComputerName", "DomainName"})
        global["System"][pszName] = Json::Value();
    for (const char* pszName : {"deptName", "name", "id", "ticket"})
        global["User"][pszName] = Json::Value();
    global["Agent"]["PID"] = nPid;
    global["System"]["VM"] = false;
    global["System"]["PCSystemType"] = 10;
    global["vm"] = false;
    return source;
}

void CGlobalDocument::SetNode(const Json::Value& entry, std::string strName, std::string strDomain,
                              std::chrono::system_clock::time_point started) {
    m_bNode = true;
    m_guid = MemberOrNull(entry, "guid");
    m_id = MemberOrNull(entry, "id");
    m_ticket = MemberOrNull(entry, "ticket");
    m_strName = std::move(strName);
    m_strDomain = std::move(strDomain);
    m_started = started;
}

void CGlobalDocument::SetIdentity(const std::string& strGuid, const std::string& strId,
                                  const std::string& strTicket) {
    m_bAnswered = true;
    m_strAnswerGuid = strGuid;
    m_strAnswerId = strId;
    m_strAnswerTicket = strTicket;
}

void CGlobalDocument::Build(Json::Value& out, const char* pszAddress, int nCpuRate) const {
    out = m_source ? *m_source : Json::Value();
    if (m_bNode) {
        Json::Value& agent = out["Agent"];
        agent["DeviceGuid"] = m_guid;
        agent["DeviceId"] = m_id;
        agent["DeviceTicket"] = m_ticket;
        agent["start"] = LocalTimeText(m_started);
        Json::Value& system = out["System"];
        system["ComputerName"] = m_strName;
        system["DomainName"] = m_strDomain;
        Json::Value& user = out["User"];
        user["deptName"] = m_strDomain;
        user["name"] = m_strName;
        user["id"] = m_id;
        user["ticket"] = m_ticket;
    }
    if (m_bAnswered) {
        Json::Value& agent = out["Agent"];
        agent["DeviceGuid"] = m_strAnswerGuid;
        agent["DeviceId"] = m_strAnswerId;
        agent["DeviceTicket"] = m_strAnswerTicket;
    }
    if (pszAddress && pszAddress[0])
        out["System"]["ip"] = pszAddress;
    if (nCpuRate >= 0)
        out["System"]["CPU"]["rate"] = nCpuRate;
    out["status"] = "online";
    out["vm"] = false;
}
