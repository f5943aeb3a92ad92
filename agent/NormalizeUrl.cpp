#include "agent/NormalizeUrl.h"

#include <strings.h>

std::string NormalizeUrl(const std::string& strUrl) {
    if (strUrl.size() > 4 && strncasecmp(strUrl.c_str(), "http", 4) != 0)
        return "http://" + strUrl;
    return strUrl;
}

bool IsSameUrl(const std::string& strUrl1, const std::string& strUrl2) {
    return NormalizeUrl(strUrl1) == NormalizeUrl(strUrl2);
}
