#include "agent/RegistrationAnswer.h"

#include "agent/NormalizeUrl.h"
#include "common/JsonUtil.h"

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <stdexcept>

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

// A value the library's text conversion takes: nothing, text, a number or a boolean.
bool IsTextLike(const Json::Value& v) {
    return !v.isArray() && !v.isObject();
}
bool IsObjectOrAbsent(const Json::Value& v) {
    return v.isNull() || v.isObject();
}

bool Fail(std::string* pstrWhy, const std::string& strWhy) {
    if (pstrWhy)
        *pstrWhy = strWhy;
    return false;
}

// Well-formed UTF-8: no stray or overlong sequence, no surrogate, nothing beyond U+10FFFF.
bool IsUtf8(const std::string& strText) {
    const auto* p = reinterpret_cast<const unsigned char*>(strText.data());
    const auto* pEnd = p + strText.size();
    while (p < pEnd) {
        const unsigned char c = *p;
        size_t nMore = 0;
        uint32_t nCode = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            nMore = 1;
            nCode = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nMore = 2;
            nCode = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nMore = 3;
            nCode = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(pEnd - p) <= nMore)
            return false;
        for (size_t i = 1; i <= nMore; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            nCode = (nCode << 6) | (p[i] & 0x3F);
        }
        const uint32_t nMin = nMore == 1 ? 0x80 : nMore == 2 ? 0x800 : 0x10000;
        if (nCode < nMin || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF))
            return false;
        p += nMore + 1;
    }
    return true;
}
} // namespace

const char* DeviceIdFault(const std::string& strId) {
    // The longest topic the id goes into; MQTT strings hold at most 65535 bytes.
    constexpr size_t kLongestTopicFrame = sizeof("public/node/liveresponse//o") - 1;
    if (strId.empty())
        return "is empty";
    if (strId.find('\0') != std::string::npos)
        return "holds a NUL";
    if (strId.find_first_of("+#") != std::string::npos)
        return "holds an MQTT wildcard (\"+\" or \"#\")";
    if (!IsUtf8(strId))
        return "is not UTF-8";
    if (strId.size() > 65535 - kLongestTopicFrame)
        return "is too long for an MQTT topic";
    return nullptr;
}

bool ReadRegistrationAnswer(const Json::Value& answer, const std::string& strUrl, REGISTRATION_ANSWER& out,
                            std::string* pstrWhy) {
    out = REGISTRATION_ANSWER();
    if (!answer.isNull() && !answer.isObject())
        return Fail(pstrWhy, "answer 200 is not a registration document");
    const Json::Value& id = Find(answer, {"id"});
    const Json::Value& guid = Find(answer, {"guid"});
    const Json::Value& ticket = Find(answer, {"ticket"});
    if (!IsTextLike(id) || !IsTextLike(guid) || !IsTextLike(ticket) ||
        !IsObjectOrAbsent(Find(answer, {"Profile"})) ||
        !IsObjectOrAbsent(Find(answer, {"Profile", "Server"})) ||
        !IsObjectOrAbsent(Find(answer, {"Settings"})))
        return Fail(pstrWhy, "answer 200 is not a registration document");
    out.strId = id.asString();
    out.strGuid = guid.asString();
    out.strTicket = ticket.asString();
    if (const char* pszFault = DeviceIdFault(out.strId))
        return Fail(pstrWhy, std::string("answer 200: its device id ") + pszFault +
                                 ", so MQTT cannot carry it; registration failed");

    const Json::Value& ca = Find(answer, {"Profile", "Server", "ca"});
    if (ca.isString())
        out.strCa = ca.asString();

    const Json::Value& servers = Find(answer, {"Settings", "Servers"});
    if (!servers.isArray() && !servers.isObject())
        return true;
    for (const Json::Value& server : servers) {
        try {
            if (!server.isObject())
                continue;
            const Json::Value& api = Find(server, {"api"});
            if (!api.isString())
                continue;
            if (!IsSameUrl(api.asString(), strUrl)) {
                if (out.namedApis.size() < REGISTRATION_ANSWER::kMaxNamedApis)
                    out.namedApis.push_back(api.asString());
                continue;
            }
            const Json::Value& message = Find(server, {"message"});
            if (!message.isString() && !message.isNull())
                throw std::invalid_argument("\"message\" is not a string");
            out.strMessageServer = message.asString();
            out.bMessageServer = true;
            out.namedApis.clear();
            break;
        } catch (const std::exception& e) {
            out.walkErrors.emplace_back(e.what());
        }
    }
    return true;
}

bool ReadRegistrationAnswer(const char* pData, size_t cbData, const std::string& strUrl,
                            REGISTRATION_ANSWER& out, std::string* pstrWhy) {
    out = REGISTRATION_ANSWER();
    Json::Value answer;
    if (cbData > 0) {
        if (!pData || cbData > std::numeric_limits<uint32_t>::max() ||
            !JsonUtil::String2Json(pData, static_cast<uint32_t>(cbData), &answer))
            return Fail(pstrWhy, "answer 200 is not JSON");
    }
    return ReadRegistrationAnswer(answer, strUrl, out, pstrWhy);
}
