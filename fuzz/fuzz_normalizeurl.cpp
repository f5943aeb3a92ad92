// NormalizeUrl and IsSameUrl on two URLs cut from one input at its first NUL.
#include "agent/NormalizeUrl.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const std::string strInput(reinterpret_cast<const char*>(pData), cbData);
    const size_t nCut = strInput.find('\0');
    const std::string strUrl1 = strInput.substr(0, nCut);
    const std::string strUrl2 = nCut == std::string::npos ? strUrl1 : strInput.substr(nCut + 1);

    const std::string strNormal = NormalizeUrl(strUrl1);
    // Normalising twice changes nothing more, and a URL is the same as itself.
    if (NormalizeUrl(strNormal) != strNormal || !IsSameUrl(strUrl1, strUrl1) ||
        IsSameUrl(strUrl1, strUrl2) != IsSameUrl(strUrl2, strUrl1))
        std::abort();
    return 0;
}
