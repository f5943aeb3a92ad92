#include "engine/ReportFolder.h"

#include "common/FileUtil.h"
#include "engine/ReportTime.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Past this many runs started in one second something else is wrong.
constexpr int kMaxSuffix = 1000;
} // namespace

int CreateReportFolder(const std::string& strRoot, std::chrono::system_clock::time_point start,
                       std::string* pstrFolder, CFolder* pFolder) {
    const std::string strBase = "report-" + LocalStampText(start);
    *pstrFolder = strRoot + "/" + strBase;
    if (!CreateDirectoryTree(strRoot)) {
        // "Exists" here means a file of that name.
        const int nError = errno;
        return nError == 0 || nError == EEXIST ? ENOTDIR : nError;
    }
    const CFolder root(strRoot);
    if (!root.IsOpen())
        return root.Error();
    for (int nSuffix = 1; nSuffix <= kMaxSuffix; ++nSuffix) {
        const std::string strName = nSuffix == 1 ? strBase : strBase + "-" + std::to_string(nSuffix);
        // Made, not looked for first: only the run that made the folder writes into it.
        const int nError = root.MakeFolder(strName, pFolder);
        if (nError == 0) {
            *pstrFolder = pFolder->Path();
            return 0;
        }
        if (nError != EEXIST) {
            *pstrFolder = strRoot + "/" + strName;
            return nError;
        }
    }
    return EEXIST;
}

void RemoveReportFolder(const CFolder& folder, const std::vector<std::string>& written) {
    if (!folder.IsOpen())
        return;
    for (const std::string& strName : written)
        unlinkat(folder.Fd(), strName.c_str(), 0);
    // Only an empty folder goes.
    rmdir(folder.Path().c_str());
}
