#include "common/ServerUrl.h"

#include "common/UrlParts.h"

#include <algorithm>
#include <strings.h>

std::string ServerUrlRefusal(const std::string& strValue) {
    const URL_PARTS parts = SplitUrlParts(strValue);
    if (!parts.bScheme || (strcasecmp(parts.strScheme.c_str(), "http") != 0 &&
                           strcasecmp(parts.strScheme.c_str(), "https") != 0))
        return "it does not start with http:// or https://";
    const size_t nHostStart = std::min(parts.strScheme.size() + 3, strValue.size());
    if (strValue.substr(nHostStart, strValue.find('/', nHostStart) - nHostStart).find('@') !=
        std::string::npos)
        return "a user or password does not belong in it";
    if (!IsUrlHost(parts.strHost))
        return "its host is not one";
    if (!parts.bPortExact)
        return "its port is not a number from 1 to 65535";
    if (parts.strPath != "/")
        return "it has a path, query or fragment; the server's base URL has none";
    return {};
}

SERVER_URL ChooseServerUrl(const char* pszEnvironment, const char* pszBuiltIn) {
    SERVER_URL choice{pszBuiltIn ? pszBuiltIn : "", "built in", {}};
    if (!pszEnvironment || !*pszEnvironment)
        return choice;
    std::string strValue = pszEnvironment;
    choice.strRejected = ServerUrlRefusal(strValue);
    if (!choice.strRejected.empty())
        return choice;
    if (strValue.back() == '/')
        strValue.pop_back();
    choice.strUrl = std::move(strValue);
    choice.strOrigin = "PLINTA_SERVER_URL";
    return choice;
}

SERVER_URL ChooseServerUrl(const std::string& strCommandLine, const char* pszEnvironment,
                           const char* pszBuiltIn) {
    if (strCommandLine.empty() || !ServerUrlRefusal(strCommandLine).empty())
        return ChooseServerUrl(pszEnvironment, pszBuiltIn);
    std::string strValue = strCommandLine;
    if (strValue.back() == '/')
        strValue.pop_back();
    return SERVER_URL{std::move(strValue), "--server", {}};
}

std::string ServerUrlLine(const SERVER_URL& choice) {
    std::string strLine;
    if (!choice.strRejected.empty())
        strLine = "PLINTA_SERVER_URL is not used: " + choice.strRejected + ". ";
    return strLine + "Management server " + choice.strUrl + " (" + choice.strOrigin + ")";
}
