#include "agent/CFilePath.h"

#include "agent/GetResourceData.h"
#include "common/AtomicFile.h"
#include "common/CErrorMessage.h"
#include "common/FileUtil.h"

#include <cerrno>

namespace {
constexpr const char* kName = "CFilePath::SetResourceToFile";

// Empty when the program folder is unknown: the current folder is never a fallback.
std::string ProgramRelative(const std::string& strPath) {
    if (!strPath.empty() && strPath.front() == '/')
        return strPath;
    const std::string strFolder = GetModuleDirectory();
    return strFolder.empty() ? std::string() : strFolder + "/" + strPath;
}
} // namespace

bool CFilePath::SetResourceToFile(uint32_t nId, const std::string& strPath) {
    const std::shared_ptr<CMemory> pResource = GetResourceData(nId);
    if (!pResource || !pResource->m_pData)
        return false;
    const std::string strFile = ProgramRelative(strPath);
    const bool bResult = WriteFileAtomic(
        strFile, pResource->m_pData, pResource->m_dwSize, [&](const char* pszStep, int nError) {
            const CErrorMessage error(pszStep, static_cast<uint32_t>(nError));
            Log2("%-20s ERROR", error.m_szName);
            Log2("%s", strFile.c_str());
            Log2("%d:%s", static_cast<int>(error.m_dwError), error.m_szMessage);
        });
    if (!bResult) {
        const int nError = errno;
        Log2("%-20s FAILURE", kName);
        Log2("%s", strFile.c_str());
        // The caller says why, with the write's own code.
        errno = nError;
    }
    return bResult;
}
