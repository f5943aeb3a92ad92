/*
 * Replaces a file by writing a temporary sibling and renaming it over the target. The path form
 * splits the path, opens the folder and hands its descriptor to the descriptor form, which does
 * the writing; CFolder calls that second form with its own descriptor. Failures come back as false
 * with errno set. Those that go through FailCreate also reach the callback, while a failed write,
 * flush or close does not.
 */
#include "common/AtomicFile.h"

#include "common/CFolder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool FailCreate(const CreateErrorCallback& fnCreateError, const char* pszStep, int nError) {
    // The callback runs before errno is set, so nothing it does can change the code the caller
    // reads.
    if (fnCreateError)
        fnCreateError(pszStep, nError);
    errno = nError;
    return false;
}

bool IsLinkAt(int fdFolder, const std::string& strName) {
    struct stat st {};
    return fstatat(fdFolder, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

bool WriteAll(int fd, const void* pData, size_t cbData) {
    const auto* p = static_cast<const char*>(pData);
    while (cbData > 0) {
        // The count comes back signed, so one request is capped at SSIZE_MAX and the loop writes
        // the rest.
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

bool WriteFileAtomic(const std::string& strPath, const void* pData, size_t cbData,
                     const CreateErrorCallback& fnCreateError, FileFlush flush) {
    if (strPath.empty())
        return FailCreate(fnCreateError, "open", ENOENT);
    const size_t nSlash = strPath.rfind('/');
    // "a" gives ".", "x/y/a" gives "x/y", and "/a" gives "/" instead of an empty folder name.
    const std::string strFolder =
        nSlash == std::string::npos ? "." : strPath.substr(0, nSlash == 0 ? 1 : nSlash);
    const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    if (strName.empty())
        return FailCreate(fnCreateError, "open", EISDIR);
    const CFolder folder(strFolder);
    if (!folder.IsOpen())
        return FailCreate(fnCreateError, "open", folder.Error());
    return WriteFileAtomicAt(folder.Fd(), strName, strPath, pData, cbData, fnCreateError, flush);
}

bool WriteFileAtomicAt(int fdFolder, const std::string& strName, const std::string& strShownPath,
                       const void* pData, size_t cbData, const CreateErrorCallback& fnCreateError,
                       FileFlush flush) {
    if (!pData && cbData > 0)
        return FailCreate(fnCreateError, "open", EINVAL);
    if (strName.empty() || strName == "." || strName == "..")
        return FailCreate(fnCreateError, "open", EISDIR);
    if (strName.find('/') != std::string::npos)
        return FailCreate(fnCreateError, "open", EINVAL);
    const std::string strTemp = "." + strName + ".tmp";

    // A leftover of an interrupted write is replaced; O_EXCL with O_NOFOLLOW
    // never writes through a link planted under the temporary name.
    unlinkat(fdFolder, strTemp.c_str(), 0);
    const int fd =
        openat(fdFolder, strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return FailCreate(fnCreateError, "open", errno);

    // The data is flushed before the rename, so the new name cannot reach the disk ahead of its
    // contents.
    bool bWritten = WriteAll(fd, pData, cbData) && (flush == FileFlush::Cached || fsync(fd) == 0);
    // Saved here because close and unlinkat below may overwrite errno.
    int nError = bWritten ? 0 : errno;
    // close can report a late write error; it counts only if nothing failed before, so the first
    // error is kept.
    if (close(fd) != 0 && bWritten) {
        bWritten = false;
        nError = errno;
    }
    if (!bWritten) {
        unlinkat(fdFolder, strTemp.c_str(), 0);
        errno = nError;
        return false;
    }
    // Must be asked before the rename, after which the name is the new file.
    const bool bLink = IsLinkAt(fdFolder, strName);
    if (renameat(fdFolder, strTemp.c_str(), fdFolder, strName.c_str()) != 0) {
        nError = errno;
        unlinkat(fdFolder, strTemp.c_str(), 0);
        return FailCreate(fnCreateError, "rename", nError);
    }
    if (bLink) {
        std::printf("%s was a symbolic link: replaced by the file itself, what it led to is untouched\n",
                    strShownPath.c_str());
        std::fflush(stdout);
    }
    // The rename itself reaches the disk with the folder.
    if (flush == FileFlush::ToDisk)
        fsync(fdFolder);
    // Clears what earlier steps may have left, such as ENOENT from unlinking a leftover that was
    // not there.
    errno = 0;
    return true;
}
