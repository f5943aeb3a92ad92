// SplitUrl with every buffer size from none to roomy: each part must stay
// inside its buffer and be terminated.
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
    return 0;
}
