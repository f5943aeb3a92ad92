#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// The plain-text file log. Lines are written only when the log was created
// with its debug flag; a call with a null format deletes the file whatever
// the flag. The file is deleted once it grows past 1 MiB, and a line equal to
// the one before is not written again.
class CAppLog {
public:
    static constexpr uint64_t kMaxFileSize = 1048576;
    static constexpr size_t kLineBuffer = 4096;
    static constexpr uint32_t kHashSeed = 12657;
    static constexpr const char* kMarkerFolder = "/@Log2D";

    // The file in the common log folder (LogFolder(kMarkerFolder)).
    CAppLog(const std::string& strFileName, bool bDebug);
    // The file in a folder of the caller's choice.
    CAppLog(const std::string& strFolder, const std::string& strFileName, bool bDebug);
    CAppLog(const CAppLog&) = delete;
    CAppLog& operator=(const CAppLog&) = delete;

    // A line with the prefix "MM/DD hh:mm:ss.mmm pid:tid ". True when the
    // line was written, or, with a null format, when the file was deleted.
    bool Log(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    bool Log(std::nullptr_t) { return DeleteLog(); }
    // As Log, without the prefix.
    bool Log2(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    bool Log2(std::nullptr_t) { return DeleteLog(); }

    // Deletes the file when it is larger than 1 MiB.
    void CheckFileSize();

    const std::string& Path() const { return m_strPath; }
    bool Enabled() const { return m_bEnabled; }

    // "/var/log/Quorve" when the marker folder exists, else "/var/lib/Quorve/Log".
    static std::string LogFolder(const char* pszMarkerFolder);

    // Every line is also written to standard output; owners switch it directly.
    std::atomic<bool> m_bConsole{true};

private:
    bool Write(bool bPrefix, const char* pszFormat, va_list args) __attribute__((format(printf, 3, 0)));
    bool DeleteLog();

    const bool m_bEnabled;
    const bool m_bCheckDuplicate = true;
    std::atomic<uint32_t> m_dwLastHash{0};
    std::string m_strPath;
    const bool m_bDebug;
};
