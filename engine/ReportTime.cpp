#include "engine/ReportTime.h"

#include <ctime>

namespace {
std::string Format(std::chrono::system_clock::time_point when, bool bUtc, const char* pszFormat) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    struct tm parts {};
    if (bUtc)
        gmtime_r(&t, &parts);
    else
        localtime_r(&t, &parts);
    char szText[40] = {};
    std::strftime(szText, sizeof(szText), pszFormat, &parts);
    return szText;
}
} // namespace

std::string IsoUtcText(std::chrono::system_clock::time_point when) {
    return Format(when, true, "%Y-%m-%dT%H:%M:%SZ");
}

std::string LocalStampText(std::chrono::system_clock::time_point when) {
    return Format(when, false, "%Y%m%d-%H%M%S");
}
