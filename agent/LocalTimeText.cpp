#include "agent/LocalTimeText.h"

#include <cstdio>
#include <ctime>

std::string LocalTimeText(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    const int nMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000);
    struct tm tmLocal {};
    localtime_r(&t, &tmLocal);
    char szText[64] = {};
    if (nMs != 0)
        std::snprintf(szText, sizeof(szText), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmLocal.tm_year + 1900,
                      tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
                      nMs);
    else
        std::snprintf(szText, sizeof(szText), "%04d-%02d-%02d %02d:%02d:%02d", tmLocal.tm_year + 1900,
                      tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
    return szText;
}
