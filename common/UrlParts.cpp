#include "common/UrlParts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {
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

bool IsPlainPort(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return false;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 65535;
}

int DefaultPort(const std::string& strScheme) {
    if (strcasecmp(strScheme.c_str(), "https") == 0)
        return 443;
    if (strcasecmp(strScheme.c_str(), "ftp") == 0)
        return 21;
    return 80;
}
} // namespace

URL_PARTS SplitUrlParts(std::string_view url) {
    URL_PARTS parts;
    const std::string strUrl(url);
    const size_t nLength = strUrl.size();

    parts.strScheme = "http";
    size_t nHostStart = 0;
    const size_t nColon = strUrl.find(':');
    // A ":/" inside a path is no scheme separator: the scheme never holds a "/".
    if (nColon != std::string::npos && nColon + 1 < nLength && strUrl[nColon + 1] == '/' &&
        strUrl.find('/') > nColon) {
        parts.strScheme = strUrl.substr(0, nColon);
        parts.bScheme = true;
        nHostStart = std::min(nColon + 3, nLength);
    }

    // Only an "@" before the path separates credentials; one in the path is part of the path.
    const size_t nAt = strUrl.find('@', nHostStart);
    if (nAt != std::string::npos && nAt < strUrl.find('/', nHostStart)) {
        const size_t nUserEnd = strUrl.find(':', nHostStart);
        if (nUserEnd < nAt) {
            parts.strUser = strUrl.substr(nHostStart, nUserEnd - nHostStart);
            parts.strPassword = strUrl.substr(nUserEnd + 1, nAt - nUserEnd - 1);
        }
        nHostStart = nAt + 1;
    }

    size_t nHostEnd = strUrl.find('/', nHostStart);
    if (nHostEnd == std::string::npos)
        nHostEnd = nLength;

    parts.strHost = strUrl.substr(nHostStart, nHostEnd - nHostStart);
    // The colons of an IPv6 address are not the port's.
    size_t nPortSearch = nHostStart;
    if (nHostStart < nHostEnd && strUrl[nHostStart] == '[') {
        const size_t nClose = strUrl.find(']', nHostStart);
        if (nClose < nHostEnd)
            nPortSearch = nClose + 1;
    }
    const size_t nPortColon = strUrl.find(':', nPortSearch);
    parts.bPortExact = nPortColon >= nHostEnd;
    if (nPortColon < nHostEnd) {
        const std::string strPort = strUrl.substr(nPortColon + 1, nHostEnd - nPortColon - 1);
        parts.nPort = ReadPort(strPort);
        if (parts.nPort != 0) {
            parts.strHost = strUrl.substr(nHostStart, nPortColon - nHostStart);
            parts.bPortExact = IsPlainPort(strPort);
        }
    }
    if (parts.nPort == 0)
        parts.nPort = DefaultPort(parts.strScheme);
    parts.strPath = nHostEnd < nLength ? strUrl.substr(nHostEnd) : "/";
    return parts;
}

bool IsUrlHost(std::string_view host) {
    if (host.empty())
        return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        const std::string_view inside = host.substr(1, host.size() - 2);
        return inside.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    }
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || std::strchr(":/?#[]@\\\"<>^`{|}%", c))
            return false;
    }
    return true;
}
