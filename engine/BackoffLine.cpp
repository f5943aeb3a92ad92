#include "engine/BackoffLine.h"

#include <cinttypes>
#include <cstdio>

namespace {
constexpr const char* kKindNames[CFailureNotes::KIND_COUNT] = {"registrations failed", "connects failed",
                                                               "sessions lost before online"};
// Of a reason, enough to recognise it; a line stays a line.
constexpr size_t kShownReasonChars = 160;
} // namespace

std::string BackoffLine(int64_t nWaiting, const CFailureNotes::NOTES& now,
                        const CFailureNotes::NOTES& before) {
    if (nWaiting <= 0)
        return {};
    char szHead[96];
    std::snprintf(szHead, sizeof(szHead), "%20s %" PRId64 " agent%s waiting", "backoff", nWaiting,
                  nWaiting == 1 ? "" : "s");
    std::string strLine = szHead;
    for (size_t i = 0; i < now.size(); ++i) {
        if (now[i].nCount == 0)
            continue;
        const uint64_t nSince =
            now[i].nCount >= before[i].nCount ? now[i].nCount - before[i].nCount : now[i].nCount;
        std::string strWhy = now[i].strLast;
        if (strWhy.size() > kShownReasonChars)
            strWhy = strWhy.substr(0, kShownReasonChars) + "...";
        char szCount[64];
        std::snprintf(szCount, sizeof(szCount),
                      "; %s: %" PRIu64 " since the last line, last: ", kKindNames[i], nSince);
        strLine += szCount;
        strLine += strWhy.empty() ? "-" : strWhy;
    }
    return strLine + "\n";
}
