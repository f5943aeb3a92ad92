#pragma once
#include <cstdint>
#include <memory>
#include <string>

// The whole content of one file, read at construction. Two zero bytes follow
// the content, so text can be parsed or printed in place. Data() is null when
// the file is missing, unreadable, empty or not fully read; Size() is then
// the size the system reported (0 when the file could not be opened).
class CFileContent {
public:
    // pszLabel names the calling operation and does not change the result.
    // A file larger than nMaxBytes is not read (Data() null, Size() its
    // size as far as it fits), whatever it grows to meanwhile.
    CFileContent(const char* pszLabel, const std::string& strPath, uint64_t nMaxBytes = UINT32_MAX - 2);
    CFileContent(const CFileContent&) = delete;
    CFileContent& operator=(const CFileContent&) = delete;

    const char* Data() const { return m_pData.get(); }
    uint32_t Size() const { return m_dwSize; }
    const std::string& Path() const { return m_strPath; }

private:
    struct FREE_DELETER {
        void operator()(char* p) const;
    };
    std::unique_ptr<char, FREE_DELETER> m_pData;
    uint32_t m_dwSize = 0;
    std::string m_strPath;
};
