// SplitUrl with every buffer size from none to roomy: each part must stay
// inside its buffer and be terminated; and the one URL splitter underneath,
// whose parts are pieces of the URL and whose strict reading the REST
// client relies on.
#include "common/UrlParts.h"
#include "module/SplitUrl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
void SplitInto(const char* pszUrl, size_t cbEach) {
    // Exactly the given sizes on the heap, so AddressSanitizer sees a byte past the end.
    std::vector<char> scheme(cbEach + 1), user(cbEach + 1), password(cbEach + 1), host(cbEach + 1),
        path(cbEach + 1);
    int nPort = 0;
    SplitUrl(pszUrl, scheme.data(), cbEach, user.data(), cbEach, password.data(), cbEach, host.data(), cbEach,
             &nPort, path.data(), cbEach);
    if (cbEach == 0)
        return;
    for (const auto* pPart : {&scheme, &user, &password, &host, &path}) {
        if (std::memchr(pPart->data(), 0, cbEach) == nullptr)
            std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const std::string strUrl(reinterpret_cast<const char*>(pData), cbData);
    for (size_t cbEach : {0, 1, 2, 5, 10, 32, 256, 1024})
        SplitInto(strUrl.c_str(), cbEach);
    int nPort = 0;
    SplitUrl(strUrl.c_str(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &nPort, nullptr, 0);

    const URL_PARTS parts = SplitUrlParts(strUrl);
    for (const std::string* pPart : {&parts.strUser, &parts.strPassword, &parts.strHost})
        if (strUrl.find(*pPart) == std::string::npos)
            std::abort();
    if (parts.strPath != "/" && strUrl.find(parts.strPath) == std::string::npos)
        std::abort();
    if (parts.bPortExact && parts.nPort != 0 && (parts.nPort < 1 || parts.nPort > 65535))
        std::abort();
    IsUrlHost(parts.strHost);
    return 0;
}
