#include "platform/OpenFileLimit.h"

#include <cstdio>
#include <sys/resource.h>

namespace {
uint64_t LimitValue(rlim_t nValue) {
    return nValue == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(nValue);
}
} // namespace

uint64_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return LimitValue(limit.rlim_cur);
}

uint64_t OpenFileLimit() {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? LimitValue(limit.rlim_cur) : 0;
}

std::string OpenFileLimitWarning(uint64_t nLimit, uint64_t nAgents, unsigned nPerAgent) {
    // Saturating: a count near the top of the range must not wrap into "fits".
    const uint64_t nDescriptors =
        nPerAgent != 0 && nAgents > UINT64_MAX / nPerAgent ? UINT64_MAX : nAgents * nPerAgent;
    const uint64_t nNeeded =
        nDescriptors > UINT64_MAX - kOpenFileReserve ? UINT64_MAX : nDescriptors + kOpenFileReserve;
    if (nLimit >= nNeeded)
        return {};
    char szLine[256];
    std::snprintf(szLine, sizeof(szLine),
                  "open files: the limit of %llu cannot hold %llu agents (about %llu needed); raise the hard "
                  "limit (ulimit -Hn) and start again",
                  static_cast<unsigned long long>(nLimit), static_cast<unsigned long long>(nAgents),
                  static_cast<unsigned long long>(nNeeded));
    return szLine;
}
