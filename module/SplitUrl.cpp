#include "module/SplitUrl.h"

#include "common/TextConversion.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <strings.h>

namespace {
void CopyPart(char* pszDest, size_t cbDest, const std::string& strPart) {
    if (pszDest && cbDest > 0)
        CopyUtf8(pszDest, cbDest, strPart);
}

// Decimal with leading white space and a sign, up to the first other character.
int ReadPort(const std::string& strText) {
    errno = 0;
    const long n = std::strtol(strText.c_str(), nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}
} // namespace

void SplitUrl(const char* pszUrl, char* pszScheme, size_t cbScheme, char* pszUser, size_t cbUser,
              char* pszPassword, size_t cbPassword, char* pszHost, size_t cbHost, int* pnPort, char* pszPath,
              size_t cbPath) {
    const std::string strUrl = pszUrl ? pszUrl : "";
    const size_t nLength = strUrl.size();

    std::string strScheme = "http";
    size_t nHostStart = 0;
    const size_t nColon = strUrl.find(':');
    // A ":/" inside a path is no scheme separator: the scheme never holds a "/".
    if (nColon != std::string::npos && nColon + 1 < nLength && strUrl[nColon + 1] == '/' &&
        strUrl.find('/') > nColon) {
        strScheme = strUrl.substr(0, nColon);
        nHostStart = std::min(nColon + 3, nLength);
    }
    CutUtf8Chars(strScheme, 9);

    std::string strUser, strPassword;
    // Only an "@" before the path separates credentials; one in the path is part of the path.
    const size_t nAt = strUrl.find('@', nHostStart);
    if (nAt != std::string::npos && nAt < strUrl.find('/', nHostStart)) {
        const size_t nUserEnd = strUrl.find(':', nHostStart);
        if (nUserEnd < nAt) {
            strUser = strUrl.substr(nHostStart, nUserEnd - nHostStart);
            strPassword = strUrl.substr(nUserEnd + 1, nAt - nUserEnd - 1);
        }
        nHostStart = nAt + 1;
    }

    size_t nHostEnd = strUrl.find('/', nHostStart);
    if (nHostEnd == std::string::npos)
        nHostEnd = nLength;

    std::string strHost = strUrl.substr(nHostStart, nHostEnd - nHostStart);
    int nPort = 0;
    const size_t nPortColon = strUrl.find(':', nHostStart);
    if (nPortColon < nHostEnd) {
        nPort = ReadPort(strUrl.substr(nPortColon + 1, nHostEnd - nPortColon - 1));
        if (nPort != 0)
            strHost = strUrl.substr(nHostStart, nPortColon - nHostStart);
    }
    if (nPort == 0) {
        if (strcasecmp(strScheme.c_str(), "https") == 0)
            nPort = 443;
        else if (strcasecmp(strScheme.c_str(), "ftp") == 0)
            nPort = 21;
        else
            nPort = 80;
    }
    const std::string strPath = nHostEnd < nLength ? strUrl.substr(nHostEnd) : "/";

    CopyPart(pszScheme, cbScheme, strScheme);
    CopyPart(pszUser, cbUser, strUser);
    CopyPart(pszPassword, cbPassword, strPassword);
    CopyPart(pszHost, cbHost, strHost);
    if (pnPort)
        *pnPort = nPort;
    CopyPart(pszPath, cbPath, strPath);
}
