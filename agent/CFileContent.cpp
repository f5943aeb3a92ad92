#include "agent/CFileContent.h"

#include "common/FileUtil.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

void CFileContent::FREE_DELETER::operator()(char* p) const {
    std::free(p);
}

CFileContent::CFileContent(const char* /*pszLabel*/, const std::string& strPath, uint64_t nMaxBytes)
    : m_strPath(strPath) {
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    const uint64_t nSize = GetFileSize64(fd);
    m_dwSize = static_cast<uint32_t>(nSize);
    // A file whose size does not fit the 32-bit size (with the two zero
    // bytes) is refused rather than read in part.
    if (nSize == 0 || nSize > UINT32_MAX - 2 || nSize > nMaxBytes) {
        close(fd);
        return;
    }
    char* pBlock = static_cast<char*>(std::malloc(static_cast<size_t>(nSize) + 2));
    size_t nRead = 0;
    while (pBlock && nRead < nSize) {
        const ssize_t n = read(fd, pBlock + nRead, static_cast<size_t>(nSize) - nRead);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        nRead += static_cast<size_t>(n);
    }
    close(fd);
    if (!pBlock || nRead != nSize) {
        std::free(pBlock);
        return;
    }
    pBlock[nSize] = '\0';
    pBlock[nSize + 1] = '\0';
    m_pData.reset(pBlock);
}
