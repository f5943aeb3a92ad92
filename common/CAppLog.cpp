/*
 * Appends formatted lines to a text file that is opened and closed again for each line. Log and
 * Log2 differ only in the prefix and meet in Write, which checks the size, builds the line in a
 * stack buffer, shows it on the console and appends it unless it repeats the last one. Because no
 * descriptor is kept, the next line simply makes the file anew after a deletion.
 */
#include "common/CAppLog.h"

#include "common/FileUtil.h"
#include "common/TextConversion.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

CAppLog::CAppLog(const std::string& strFileName, bool bDebug)
    : CAppLog(LogFolder(kMarkerFolder), strFileName, bDebug) {}

CAppLog::CAppLog(const std::string& strFolder, const std::string& strFileName, bool bDebug)
    : m_bEnabled(bDebug), m_strPath(strFolder + "/" + strFileName), m_bDebug(bDebug) {}

std::string CAppLog::LogFolder(const char* pszMarkerFolder) {
    if (pszMarkerFolder && DirectoryExists(pszMarkerFolder))
        return "/var/log/Quorve";
    return "/var/lib/Quorve/Log";
}

bool CAppLog::DeleteLog() {
    return DeleteFileForce(m_strPath);
}

bool CAppLog::Log(const char* pszFormat, ...) {
    // Reached by a null pointer held in a variable; a literal nullptr picks the overload in the
    // class.
    if (!pszFormat)
        return DeleteLog();
    va_list args;
    va_start(args, pszFormat);
    const bool bResult = Write(true, pszFormat, args);
    va_end(args);
    return bResult;
}

bool CAppLog::Log2(const char* pszFormat, ...) {
    if (!pszFormat)
        return DeleteLog();
    va_list args;
    va_start(args, pszFormat);
    const bool bResult = Write(false, pszFormat, args);
    va_end(args);
    return bResult;
}

void CAppLog::CheckFileSize() {
    const int fd = open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const uint64_t nSize = GetFileSize64(fd);
    close(fd);
    // A file of exactly 1048576 bytes stays; one byte more and it is deleted.
    if (nSize > kMaxFileSize)
        DeleteLog();
}

bool CAppLog::Write(bool bPrefix, const char* pszFormat, va_list args) {
    if (!m_bEnabled)
        return false;
    // Checked before the append, so the file may stand above the limit until the next line comes.
    CheckFileSize();

    char szLine[kLineBuffer];
    size_t nLength = 0;
    if (bPrefix) {
        // Seconds and milliseconds are taken from one reading, so they cannot disagree at the turn
        // of a second.
        const auto now = std::chrono::system_clock::now();
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        const auto nMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm tmLocal{};
        localtime_r(&t, &tmLocal);
        const int n = std::snprintf(szLine, sizeof(szLine), "%02d/%02d %02d:%02d:%02d.%03d %06d:%06d ",
                                    tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min,
                                    tmLocal.tm_sec, static_cast<int>(nMs), static_cast<int>(getpid()),
                                    static_cast<int>(gettid()));
        nLength = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The text is cut so that it and the line feed fit the buffer, and never
    // inside a UTF-8 sequence.
    constexpr size_t kMaxText = kLineBuffer - 2;
    // The result is the length the whole text would need, not what fitted: a 33-byte prefix and
    // 5000 bytes of text give 5033, which the check below cuts to at most 4094.
    const int n = std::vsnprintf(szLine + nLength, sizeof(szLine) - nLength, pszFormat, args);
    if (n > 0)
        nLength += static_cast<size_t>(n);
    if (nLength > kMaxText)
        nLength = Utf8PrefixLength(std::string_view(szLine, kLineBuffer - 1), kMaxText);

    // The line feed may overwrite the terminating null; from here on only nLength marks the end.
    szLine[nLength++] = '\n';
    if (m_bConsole.load()) {
        std::fwrite(szLine, 1, nLength, stdout);
        std::fflush(stdout);
    }

    if (m_bCheckDuplicate) {
        const uint32_t dwHash = XXH32(szLine, nLength, kHashSeed);
        // Compare and store are one atomic step. The hash includes the prefix, so lines from Log
        // match only within the same millisecond and thread, those from Log2 on their text alone.
        if (m_dwLastHash.exchange(dwHash) == dwHash)
            return false;
    }

    const int fd = open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // One write of an O_APPEND file: lines of other threads or processes never interleave within it.
    [[maybe_unused]] const ssize_t nWritten = write(fd, szLine, nLength);
    close(fd);
    return true;
}
