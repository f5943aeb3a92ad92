#include "agent/SetDataToFile.h"

#include "common/AtomicFile.h"

#include <cerrno>

bool SetDataToFile(const std::string& strPath, const void* pData, int nSize, FileFlush flush) {
    if (nSize < 0) {
        errno = EINVAL;
        return false;
    }
    return WriteFileAtomic(strPath, pData, static_cast<size_t>(nSize), {}, flush);
}
