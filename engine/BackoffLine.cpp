#include "engine/BackoffLine.h"

#include <cinttypes>
#include <cstdio>

namespace {
constexpr const char* kKindNames[CFailureNotes::KIND_COUNT] = {"registrations failed", "connects failed",
                                                               "sessions lost before online"};
// Of a reason, enough to recognise it; a line stays a line.
constexpr size_t kShownReasonChars = 160;
} // namespace

std::string BackoffLine(int64_t nNotConnected, uint64_t nAgents, int64_t nWaiting,
                        const CFailureNotes::NOTES& now, const CFailureNotes::NOTES& before) {
    std::string strKinds;
    bool bNewFailures = false;
    for (size_t i = 0; i < now.size(); ++i) {
        if (now[i].nCount == 0)
            continue;
        const uint64_t nSince =
            now[i].nCount >= before[i].nCount ? now[i].nCount - before[i].nCount : now[i].nCount;
        bNewFailures = bNewFailures || nSince > 0;
        std::string strWhy = now[i].strLast;
        if (strWhy.size() > kShownReasonChars)
            strWhy = strWhy.substr(0, kShownReasonChars) + "...";
        char szCount[64];
        std::snprintf(szCount, sizeof(szCount),
                      "; %s: %" PRIu64 " since the last line, last: ", kKindNames[i], nSince);
        strKinds += szCount;
        strKinds += strWhy.empty() ? "-" : strWhy;
    }
    if (nWaiting <= 0 && !bNewFailures)
        return {};
    if (nNotConnected < 0)
        nNotConnected = 0;
    char szHead[160];
    std::snprintf(szHead, sizeof(szHead),
                  "%20s %" PRId64 " of %" PRIu64 " agents not connected, %" PRId64 " waiting", "backoff",
                  nNotConnected, nAgents, nWaiting > 0 ? nWaiting : 0);
    return szHead + strKinds + "\n";
}
