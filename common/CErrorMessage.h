#pragma once
#include <cstdint>

// The shared error record handed to error and trace callbacks: a short
// narrow label, the error code and the system's text for it.
class CErrorMessage {
public:
    CErrorMessage() = default;
    CErrorMessage(const char* pszName, uint32_t dwError) { Set(pszName, dwError); }

    // Fills the record from an errno value (0 gives an empty text).
    void Set(const char* pszName, uint32_t dwError);

    char m_szName[256] = {};
    uint32_t m_dwError = 0;
    // UTF-8; 512 characters of the original wide text.
    char m_szMessage[512 * 3] = {};
};
