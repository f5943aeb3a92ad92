#include "engine/ReportFolder.h"

#include "common/FileUtil.h"
#include "engine/ReportTime.h"

#include <cerrno>
#include <sys/stat.h>

namespace {
// Past this many runs started in one second something else is wrong.
constexpr int kMaxSuffix = 1000;
} // namespace

int CreateReportFolder(const std::string& strRoot, std::chrono::system_clock::time_point start,
                       std::string* pstrFolder) {
    const std::string strBase = strRoot + "/report-" + LocalStampText(start);
    *pstrFolder = strBase;
    if (!CreateDirectoryTree(strRoot)) {
        // "Exists" here means a file of that name.
        const int nError = errno;
        return nError == 0 || nError == EEXIST ? ENOTDIR : nError;
    }
    for (int nSuffix = 1; nSuffix <= kMaxSuffix; ++nSuffix) {
        const std::string strFolder = nSuffix == 1 ? strBase : strBase + "-" + std::to_string(nSuffix);
        // mkdir, not a look first: only the run that made the folder writes into it.
        if (mkdir(strFolder.c_str(), 0777) == 0) {
            *pstrFolder = strFolder;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}
