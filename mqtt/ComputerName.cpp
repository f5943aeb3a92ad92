#include "mqtt/ComputerName.h"

#include <unistd.h>

std::string ComputerName() {
    // The design's buffer holds 100 characters with the terminator.
    constexpr size_t kMaxChars = 99;
    char szName[256] = {};
    if (gethostname(szName, sizeof(szName) - 1) != 0)
        return std::string();
    std::string strName(szName);
    size_t nChars = 0;
    for (size_t i = 0; i < strName.size(); ++i) {
        if ((static_cast<unsigned char>(strName[i]) & 0xC0) != 0x80 && ++nChars > kMaxChars) {
            strName.resize(i);
            break;
        }
    }
    return strName;
}
