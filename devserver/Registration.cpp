#include "devserver/Registration.h"

#include "common/JsonUtil.h"

namespace {
constexpr size_t kMaxHeader = 38;

bool IsText(const Json::Value& doc, const char* pszKey, const char* pszExpected = nullptr) {
    const Json::Value& value = doc[pszKey];
    return value.isString() && (!pszExpected || value.asString() == pszExpected);
}
} // namespace

bool CheckRegistration(const REGISTRATION_REQUEST& request, std::string& strError) {
    // The HTTP library drops a header whose value is empty, so only TICKET2,
    // which is never empty, must be seen; the others read as "" when absent.
    if (!request.bTicket2 || request.strTicket2.empty()) {
        strError = "missing header Q-AGENT-TICKET2";
        return false;
    }
    const struct {
        const char* pszName;
        const std::string& strValue;
    } headers[] = {{"Q-AGENT-GUID", request.strGuid},
                   {"Q-AGENT-TICKET", request.strTicket},
                   {"Q-AGENT-ID", request.strId},
                   {"Q-AGENT-TICKET2", request.strTicket2}};
    for (const auto& header : headers) {
        if (header.strValue.size() > kMaxHeader) {
            strError = std::string("header ") + header.pszName + " is longer than 38 characters";
            return false;
        }
    }
    Json::Value body;
    if (!JsonUtil::String2Json(request.strBody.data(), static_cast<uint32_t>(request.strBody.size()),
                               &body) ||
        !body.isObject()) {
        strError = "body is not a JSON object";
        return false;
    }
    if (!IsText(body, "guid") || body["guid"].asString() != request.strGuid) {
        strError = "body \"guid\" differs from Q-AGENT-GUID";
        return false;
    }
    if (!IsText(body, "ticket") || body["ticket"].asString() != request.strTicket) {
        strError = "body \"ticket\" differs from Q-AGENT-TICKET";
        return false;
    }
    if (!IsText(body, "command", "GLOBAL") || !IsText(body, "status", "online") || !body["vm"].isBool() ||
        !IsText(body, "cause", "VAGENT")) {
        strError =
            "body needs \"command\" \"GLOBAL\", \"status\" \"online\", \"vm\" boolean, \"cause\" \"VAGENT\"";
        return false;
    }
    return true;
}

Json::Value BuildRegistrationAnswer(const NODE_IDENTITY& identity, const std::string& strCaText,
                                    const std::vector<SERVER_PAIR>& servers) {
    Json::Value answer(Json::objectValue);
    answer["id"] = identity.strId;
    answer["guid"] = identity.strGuid;
    answer["ticket"] = identity.strTicket;
    answer["Profile"]["Server"]["ca"] = strCaText;
    Json::Value& list = answer["Settings"]["Servers"] = Json::Value(Json::arrayValue);
    for (const auto& pair : servers) {
        Json::Value entry(Json::objectValue);
        entry["api"] = pair.strApi;
        entry["message"] = pair.strMessage;
        list.append(entry);
    }
    return answer;
}
