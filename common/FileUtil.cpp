#include "common/FileUtil.h"

#include "common/TextConversion.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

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

bool FileHoldsBytes(const std::string& strPath, const void* pData, size_t cbData) {
    std::ifstream in(strPath, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) != cbData)
        return false;
    if (cbData == 0)
        return true;
    std::string strHeld(cbData, '\0');
    in.seekg(0);
    if (!in.read(strHeld.data(), static_cast<std::streamsize>(cbData)))
        return false;
    return std::memcmp(strHeld.data(), pData, cbData) == 0;
}
