#include "agent/FailureLines.h"

#include "common/CCauseLines.h"

namespace {
bool StartsWith(const std::string& strText, const char* pszPrefix) {
    return strText.rfind(pszPrefix, 0) == 0;
}
bool Holds(const std::string& strText, const char* pszPart) {
    return strText.find(pszPart) != std::string::npos;
}
} // namespace

std::string RegistrationFailureLine(const std::string& strUrl, const std::string& strFailure,
                                    std::string* pstrCause) {
    const std::string strHead = "registration POST " + strUrl + "/api/v2/node: ";
    // A status is its own cause; a library's words vary in their figures.
    *pstrCause = StartsWith(strFailure, "status ") ? strFailure : CauseKey(strFailure);
    const char* pszDo = "";
    if (strFailure == "status 404")
        pszDo =
            ": the server registers no agents there: check the REST API (--server, the policy's \"restapi\")";
    else if (StartsWith(strFailure, "status 5"))
        pszDo = ": the server failed: see its log";
    else if (StartsWith(strFailure, "status "))
        pszDo = ": the server refused the registration: see its log";
    else if (Holds(strFailure, "certificate not trusted"))
        pszDo = ": give the CA that signed the REST API's certificate with --ca";
    else if (StartsWith(strFailure, "no answer"))
        pszDo = ": check that the REST API server runs at that address";
    else if (StartsWith(strFailure, "unreadable answer") || StartsWith(strFailure, "answer 200"))
        pszDo = ": the server's answer is no registration document";
    else if (StartsWith(strFailure, "no message server"))
        pszDo = ": the agents' REST API must be one the server names in \"Settings\".\"Servers\"";
    return strHead + strFailure + pszDo;
}

std::string ConnectFailureLine(const std::string& strWhy, std::string* pstrCause) {
    *pstrCause = strWhy;
    const char* pszDo = "";
    if (Holds(strWhy, "CONNACK 1"))
        pszDo = ": the broker wants another MQTT version (the agents speak 3.1.1)";
    else if (Holds(strWhy, "CONNACK 2"))
        pszDo = ": the broker does not take the device id as client id";
    else if (Holds(strWhy, "CONNACK 3"))
        pszDo = ": the broker cannot take sessions now";
    else if (Holds(strWhy, "CONNACK 4") || Holds(strWhy, "CONNACK 5"))
        pszDo = ": the broker must let the agents in without a user name (its access rules)";
    else if (Holds(strWhy, "certificate") || Holds(strWhy, "TLS"))
        pszDo = ": the broker's certificate must verify against the registration's CA "
                "(\"Profile\".\"Server\".\"ca\")";
    else if (Holds(strWhy, "refused") || Holds(strWhy, "unreachable"))
        pszDo = ": check that the broker the registration names runs";
    else if (Holds(strWhy, "timed out") || Holds(strWhy, "Keepalive") || Holds(strWhy, "keepalive"))
        pszDo = ": the broker did not answer in time";
    return "connect: " + strWhy + pszDo;
}
