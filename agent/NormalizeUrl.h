#pragma once
#include <string>

// A URL longer than four characters that does not begin with "http" (any
// case) gets "http://" in front; any other is returned as it is.
std::string NormalizeUrl(const std::string& strUrl);
// Equal after NormalizeUrl, byte for byte (case and a trailing "/" count).
bool IsSameUrl(const std::string& strUrl1, const std::string& strUrl2);
