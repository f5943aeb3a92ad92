#pragma once
#include "devserver/CDevServerConfig.h"
#include "devserver/CNodeRegistry.h"

#include <string>

#include <json/value.h>

// What the stand-in reads from a registration request: the four identity
// headers (with whether each was present) and the body text.
struct REGISTRATION_REQUEST {
    bool bGuid = false, bTicket = false, bId = false, bTicket2 = false;
    std::string strGuid, strTicket, strId, strTicket2;
    std::string strBody;
};

// The agent's side of the contract: the four headers at most 38 characters
// each, a non-empty TICKET2 (an empty GUID, TICKET or ID header reads as
// absent: the HTTP library drops empty headers), and a JSON object body of the GLOBAL document whose
// "guid" and "ticket" repeat the headers, with "command" "GLOBAL", "status"
// "online", "vm" a boolean and "cause" "VAGENT". False with the reason.
bool CheckRegistration(const REGISTRATION_REQUEST& request, std::string& strError);

// The 200 answer: identity, the broker's CA text and the server pairs.
Json::Value BuildRegistrationAnswer(const NODE_IDENTITY& identity, const std::string& strCaText,
                                    const std::vector<SERVER_PAIR>& servers);
