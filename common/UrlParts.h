#pragma once
#include <string>
#include <string_view>

// The parts of a URL: the one reading of a URL that the downloader (through
// SplitUrl) and the REST client share. Positions count from 0.
//
// 1. Scheme: the text before the first ':' when a '/' follows that ':' and
//    no '/' comes before it; the host part then starts three characters
//    after the ':' ("://" skipped). Otherwise "http", and the host part
//    starts at 0.
// 2. Credentials: an '@' after the start of the host part and before its
//    first '/' ends them; they count only as "user:password" (a ':' before
//    the '@'), and the host part starts after the '@' either way.
// 3. The host part ends at its first '/', or at the end of the URL.
// 4. Port: the first ':' in the host part (after the closing ']' of an IPv6
//    address in brackets) and the decimal number after it (blanks and a sign
//    allowed in front, read up to the first other character). Without such a
//    ':', or when the number reads as 0, the host is the whole host part and
//    the port is the scheme's default: 443 for "https", 21 for "ftp", 80
//    otherwise (letter case aside).
// 5. Path: the rest from the end of the host part, "/" when nothing is left.
struct URL_PARTS {
    std::string strScheme;
    // The URL names its scheme (rule 1 found one).
    bool bScheme = false;
    std::string strUser;
    std::string strPassword;
    // An IPv6 address keeps its brackets, as a URL writes it.
    std::string strHost;
    int nPort = 0;
    // Whether the host part is exactly "host" or "host:port" with the port
    // written as plain digits from 1 to 65535: what a strict reader takes.
    // The lenient rules above also read "h:0", "h: 80", "h:99x" or "h:-5".
    bool bPortExact = false;
    std::string strPath;
};

URL_PARTS SplitUrlParts(std::string_view url);

// Whether the host holds only what a URL's host may (a name, an IPv4
// address, or an IPv6 address in brackets): no blanks, controls or
// delimiters, and not empty.
bool IsUrlHost(std::string_view host);
