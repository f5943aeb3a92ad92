#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <json/json.h>

// What a status-200 registration answer gives one agent, read apart from the
// agent, so that an answer that cannot be read changes nothing of it.
struct REGISTRATION_ANSWER {
    // "id", "guid", "ticket" as text: a number or a boolean in the form the
    // JSON library's own text conversion gives; missing or null: empty.
    std::string strId;
    std::string strGuid;
    std::string strTicket;
    // "Profile"."Server"."ca" when it is a non-empty text; empty: the agent's
    // certificate file is deleted.
    std::string strCa;
    // "message" of the first element of "Settings"."Servers" whose "api" is
    // the agent's REST API address.
    bool bMessageServer = false;
    std::string strMessageServer;
    // The "api" texts of the walk's elements, when none matched (at most
    // kMaxNamedApis), for the line that says why the agent cannot connect.
    std::vector<std::string> namedApis;
    static constexpr size_t kMaxNamedApis = 4;
    // One text per element of that walk that could not be read.
    std::vector<std::string> walkErrors;
};

// Reads a status-200 answer for an agent whose REST API base URL is strUrl.
// False, with the reason in *pstrWhy, when it is no registration document (a
// root other than an object or nothing; an "id", "guid" or "ticket" that is
// an array or an object; a "Profile", "Profile"."Server" or "Settings" that
// is not an object) or when its device id cannot name the agent in MQTT:
// the id is the client id and a level of the agent's topics, so it must not
// be empty, hold "+", "#" or NUL, be other than UTF-8, or make a topic
// longer than MQTT allows. An empty body (a null answer) reads as an empty
// document, whose id is empty.
bool ReadRegistrationAnswer(const Json::Value& answer, const std::string& strUrl, REGISTRATION_ANSWER& out,
                            std::string* pstrWhy);

// The same from the bytes of an answer body, parsed as the REST client
// parses them (an empty body is a null answer; bytes that are not JSON are
// no answer).
bool ReadRegistrationAnswer(const char* pData, size_t cbData, const std::string& strUrl,
                            REGISTRATION_ANSWER& out, std::string* pstrWhy);

// Why a device id cannot be carried as MQTT client id and topic level, or
// null when it can.
const char* DeviceIdFault(const std::string& strId);
