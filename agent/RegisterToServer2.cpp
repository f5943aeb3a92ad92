#include "agent/CAgentHelper3.h"

#include "agent/CreateUuidString.h"
#include "agent/NormalizeUrl.h"
#include "agent/SetDataToFile.h"
#include "common/FileUtil.h"
#include "common/TextConversion.h"
#include "module/CHttpClient.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <unistd.h>

namespace {
// A member of nested objects, or null when any step is missing or not an object.
const Json::Value& Find(const Json::Value& doc, std::initializer_list<const char*> path) {
    const Json::Value* p = &doc;
    for (const char* pszName : path) {
        if (!p->isObject() || !p->isMember(pszName))
            return Json::Value::nullSingleton();
        p = &(*p)[pszName];
    }
    return *p;
}

std::string TextOf(const Json::Value& doc, const char* pszName) {
    return Find(doc, {pszName}).asString();
}

bool IsTextOrAbsent(const Json::Value& v) {
    return v.isNull() || v.isString();
}
bool IsObjectOrAbsent(const Json::Value& v) {
    return v.isNull() || v.isObject();
}

// A status-200 answer the steps can read: an object (or nothing at all) whose
// identity members are texts and whose "Profile", "Profile"."Server" and
// "Settings" are objects where present.
bool IsRegistrationAnswer(const Json::Value& answer) {
    if (answer.isNull())
        return true;
    if (!answer.isObject())
        return false;
    return IsTextOrAbsent(Find(answer, {"id"})) && IsTextOrAbsent(Find(answer, {"guid"})) &&
           IsTextOrAbsent(Find(answer, {"ticket"})) && IsObjectOrAbsent(Find(answer, {"Profile"})) &&
           IsObjectOrAbsent(Find(answer, {"Profile", "Server"})) &&
           IsObjectOrAbsent(Find(answer, {"Settings"}));
}
} // namespace

bool CAgentHelper3::BuildGlobal(Json::Value& out) {
    char szAddress[100] = {};
    GetIpAddress(szAddress, sizeof(szAddress) * 2);
    if (szAddress[0])
        m_global["System"]["ip"] = szAddress;
    m_global["status"] = "online";
    m_global["vm"] = false;
    out = m_global;
    out["command"] = "GLOBAL";
    out["count"] = 0;
    out["health"] = 3;
    return true;
}

void CAgentHelper3::ApplyProfile(Json::Value& answer) {
    Json::Value& agent = m_global["Agent"];
    agent["DeviceGuid"] = TextOf(answer, "guid");
    agent["DeviceId"] = TextOf(answer, "id");
    agent["DeviceTicket"] = TextOf(answer, "ticket");

    const Json::Value& ca = Find(answer, {"Profile", "Server", "ca"});
    if (ca.isString() && !ca.asString().empty()) {
        const std::string strCa = ca.asString();
        // Every registration brings the certificate again, nearly always the
        // same, and a flush to disk here would hold up the serial registration
        // of every other agent. Unchanged bytes stay in place; new ones are not
        // flushed, since a file lost to a power cut is written again by the
        // registration that precedes every connect.
        if (!FileHoldsBytes(m_path.m_strCaFile, strCa.data(), strCa.size()))
            SetDataToFile(m_path.m_strCaFile, strCa.data(), static_cast<int>(strCa.size()),
                          FileFlush::Cached);
    } else {
        unlink(m_path.m_strCaFile.c_str());
    }

    const Json::Value& servers = Find(answer, {"Settings", "Servers"});
    if (!servers.isArray() && !servers.isObject())
        return;
    for (const Json::Value& server : servers) {
        try {
            if (!server.isObject())
                continue;
            const Json::Value& api = Find(server, {"api"});
            if (!api.isString() || !IsSameUrl(api.asString(), m_strUrl))
                continue;
            const Json::Value& message = Find(server, {"message"});
            if (!message.isString() && !message.isNull())
                throw std::invalid_argument("\"message\" is not a string");
            SetMessageServer(message.asString().c_str());
            break;
        } catch (const std::exception& e) {
            std::printf("%20s %s\n", "CAgentHelper3::ApplyProfile", e.what());
        }
    }
}

bool CAgentHelper3::RegisterToServer2() {
    if (m_strUrl.empty() || !m_config.bServer) {
        std::printf("%20s %s\n", "RESTAPI", m_strUrl.c_str());
        std::printf("%20s %s\n", "m_config.bServer", m_config.bServer ? "true" : "false");
        return false;
    }
    CRegisteringGuard registering;
    if (!registering.Owned())
        return false;

    std::string strGuid = m_strGuid;
    std::string strId = m_strId;
    std::string strTicket = m_strTicket;
    CutUtf8Chars(strGuid, 38);
    CutUtf8Chars(strId, 38);
    CutUtf8Chars(strTicket, 38);
    char szTicket2[40] = {};
    CreateUuidString(szTicket2, 78);

    Json::Value body;
    BuildGlobal(body);
    CHttpClient client(m_strUrl.c_str(), nullptr);
    client.SetHeader("Q-AGENT-GUID", "%s", strGuid.c_str());
    client.SetHeader("Q-AGENT-TICKET", "%s", strTicket.c_str());
    client.SetHeader("Q-AGENT-ID", "%s", strId.c_str());
    client.SetHeader("Q-AGENT-TICKET2", "%s", szTicket2);
    body["guid"] = strGuid;
    body["ticket"] = strTicket;
    body["status"] = "online";
    body["vm"] = false;
    body["cause"] = "VAGENT";

    bool bSuccess = false;
    auto onAnswer = [&](const char*, const char*, uint32_t dwStatus, Json::Value& answer) {
        m_stat[1].AddCount();
        if (dwStatus != 200)
            return;
        if (!IsRegistrationAnswer(answer)) {
            std::printf("%20s %s\n", "RegisterToServer2", "answer 200 is not a registration document");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_identityLock);
            m_strId = TextOf(answer, "id");
            m_strGuid = TextOf(answer, "guid");
            m_strTicket = TextOf(answer, "ticket");
        }
        ApplyProfile(answer);
        bSuccess = true;
    };
    if (client.Request("/api/v2/node", "POST", body, onAnswer))
        m_stat[0].AddCount();
    if (bSuccess)
        ConnectToServer();
    return bSuccess;
}
