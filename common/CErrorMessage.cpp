/*
 * Fills a fixed-size error record from a label and a code, cutting texts that are too long.
 */
#include "common/CErrorMessage.h"

#include "platform/ErrorText.h"

#include <cstdio>

void CErrorMessage::Set(const char* pszName, uint32_t dwError) {
    std::snprintf(m_szName, sizeof(m_szName), "%s", pszName ? pszName : "");
    m_dwError = dwError;
    m_szMessage[0] = '\0';
    if (dwError != 0)
        std::snprintf(m_szMessage, sizeof(m_szMessage), "%s", ErrorText(static_cast<int>(dwError)).c_str());
}
