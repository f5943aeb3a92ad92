#include "common/FileUtil.h"

#include "common/AtomicFile.h"

#include "common/TextConversion.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

bool GetModuleDirectory(char* pszBuffer, size_t cbBuffer) {
    if (!pszBuffer || cbBuffer == 0)
        return false;
    pszBuffer[0] = '\0';
    const std::string strFolder = GetModuleDirectory();
    if (strFolder.empty())
        return false;
    CopyUtf8(pszBuffer, cbBuffer, strFolder);
    return true;
}

std::string GetModuleDirectory() {
    char szPath[4096];
    const ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(szPath))
        return {};
    std::string strPath(szPath, static_cast<size_t>(n));
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return {};
    // A program in the root folder keeps "/" rather than an empty folder.
    strPath.resize(nSlash == 0 ? 1 : nSlash);
    return strPath;
}

bool DirectoryExists(const std::string& strPath) {
    // stat follows symbolic links, which stand in for shortcut files; a
    // dangling link is no folder.
    struct stat st;
    return !strPath.empty() && stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectoryTree(const std::string& strPath) {
    if (DirectoryExists(strPath))
        return true;
    if (strPath.empty())
        return false;
    for (size_t nSlash = strPath.find('/', 1); nSlash != std::string::npos;
         nSlash = strPath.find('/', nSlash + 1))
        mkdir(strPath.substr(0, nSlash).c_str(), 0777);
    if (mkdir(strPath.c_str(), 0777) == 0)
        return true;
    // "Already exists" may also be a file of that name, which is no folder.
    return DirectoryExists(strPath);
}

bool DeleteFileForce(const std::string& strPath) {
    // unlink needs write access to the folder only, never to the file, so a
    // read-only file goes without a chmod; a chmod here would act on whatever
    // the name leads to by then (another link to the file, or a link swapped
    // in), as root on files that are not ours.
    return unlink(strPath.c_str()) == 0;
}

uint64_t GetFileSize64(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

namespace {
// Reads exactly cbData bytes; false on a short read or an error.
bool ReadAll(int fd, char* pData, size_t cbData) {
    while (cbData > 0) {
        const ssize_t n = read(fd, pData, cbData);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pData += n;
        cbData -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool FileHoldsBytes(const std::string& strPath, const void* pData, size_t cbData) {
    const int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool bHolds = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == cbData;
    if (bHolds && cbData > 0) {
        std::string strHeld(cbData, '\0');
        bHolds = ReadAll(fd, strHeld.data(), cbData) && std::memcmp(strHeld.data(), pData, cbData) == 0;
    }
    close(fd);
    return bHolds;
}

bool CopyToNewFile(const std::string& strFrom, const std::string& strTo, unsigned nMode) {
    const int fdIn = open(strFrom.c_str(), O_RDONLY | O_CLOEXEC);
    if (fdIn < 0)
        return false;
    const int fdOut = open(strTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fdOut < 0) {
        const int nError = errno;
        close(fdIn);
        errno = nError;
        return false;
    }
    std::vector<char> buffer(65536);
    bool bOk = true;
    for (;;) {
        const ssize_t n = read(fdIn, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            bOk = n == 0;
            break;
        }
        if (!WriteAll(fdOut, buffer.data(), static_cast<size_t>(n))) {
            bOk = false;
            break;
        }
    }
    // On the descriptor: a name can be swapped for another file, this cannot.
    bOk = bOk && fchmod(fdOut, static_cast<mode_t>(nMode)) == 0 && fsync(fdOut) == 0;
    int nError = bOk ? 0 : errno;
    if (close(fdOut) != 0 && bOk) {
        bOk = false;
        nError = errno;
    }
    close(fdIn);
    if (!bOk) {
        unlink(strTo.c_str());
        errno = nError;
    }
    return bOk;
}
