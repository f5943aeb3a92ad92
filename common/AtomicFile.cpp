#include "common/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool FailCreate(const CreateErrorCallback& fnCreateError, const char* pszStep, int nError) {
    if (fnCreateError)
        fnCreateError(pszStep, nError);
    errno = nError;
    return false;
}

std::string ResolveTarget(const std::string& strPath) {
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return strPath;
    char* pszReal = realpath(strPath.c_str(), nullptr);
    if (!pszReal)
        return strPath;
    std::string strReal(pszReal);
    std::free(pszReal);
    return strReal;
}

bool WriteAll(int fd, const void* pData, size_t cbData) {
    const auto* p = static_cast<const char*>(pData);
    while (cbData > 0) {
        const ssize_t n = write(fd, p, cbData > SSIZE_MAX ? SSIZE_MAX : cbData);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        cbData -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool WriteFileAtomic(const std::string& strPath, const void* pData, size_t cbData,
                     const CreateErrorCallback& fnCreateError, FileFlush flush) {
    if (strPath.empty() || (!pData && cbData > 0))
        return FailCreate(fnCreateError, "open", strPath.empty() ? ENOENT : EINVAL);
    const std::string strTarget = ResolveTarget(strPath);
    const size_t nSlash = strTarget.rfind('/');
    const std::string strFolder =
        nSlash == std::string::npos ? "." : strTarget.substr(0, nSlash == 0 ? 1 : nSlash);
    const std::string strName = nSlash == std::string::npos ? strTarget : strTarget.substr(nSlash + 1);
    if (strName.empty())
        return FailCreate(fnCreateError, "open", EISDIR);
    const std::string strTemp =
        (nSlash == std::string::npos ? std::string() : strTarget.substr(0, nSlash + 1)) + "." + strName +
        ".tmp";

    // A leftover of an interrupted write is replaced; O_EXCL with O_NOFOLLOW
    // never writes through a link planted under the temporary name.
    unlink(strTemp.c_str());
    const int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return FailCreate(fnCreateError, "open", errno);

    bool bWritten = WriteAll(fd, pData, cbData) && (flush == FileFlush::Cached || fsync(fd) == 0);
    int nError = bWritten ? 0 : errno;
    if (close(fd) != 0 && bWritten) {
        bWritten = false;
        nError = errno;
    }
    if (!bWritten) {
        unlink(strTemp.c_str());
        errno = nError;
        return false;
    }
    if (rename(strTemp.c_str(), strTarget.c_str()) != 0) {
        nError = errno;
        unlink(strTemp.c_str());
        return FailCreate(fnCreateError, "rename", nError);
    }
    errno = 0;
    if (flush == FileFlush::Cached)
        return true;
    // The rename itself reaches the disk with the folder.
    const int fdFolder = open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder >= 0) {
        fsync(fdFolder);
        close(fdFolder);
    }
    errno = 0;
    return true;
}
