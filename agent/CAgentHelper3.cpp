#include "agent/CAgentHelper3.h"

#include "common/FileUtil.h"
#include "common/Globals.h"
#include "common/TextConversion.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

CAgentHelper3::CAgentHelper3(int nIndex, const std::string& strAppDir) {
    char szPath[1024] = {};
    const std::string strDir = strAppDir.empty() ? GetModuleDirectory() : strAppDir;
    std::snprintf(szPath, sizeof(szPath), "%s/Data/%04d.ca", strDir.c_str(), nIndex);
    m_path.m_strCaFile = szPath;
}

CAgentHelper3::~CAgentHelper3() {
    // The library may still be calling GetValue on a session that was never
    // disconnected; cut it off before the members go.
    DetachSession();
}

bool CAgentHelper3::GetValue(const char* pszKey, const std::function<void(std::string&)>& fn) {
    if (!pszKey)
        return true;
    if (strcasecmp(pszKey, "DeviceID") == 0) {
        std::lock_guard<std::mutex> lock(m_identityLock);
        fn(m_strId);
    } else if (strcasecmp(pszKey, "DeviceTicket") == 0) {
        std::lock_guard<std::mutex> lock(m_identityLock);
        fn(m_strTicket);
    }
    return true;
}

void CAgentHelper3::SetValue(const char* pszKey, const char* pszValue,
                             const std::function<void(std::string&)>& fn) {
    if (!pszKey)
        return;
    std::string strValue = pszValue ? pszValue : "";
    if (strcasecmp(pszKey, "DeviceID") == 0) {
        {
            std::lock_guard<std::mutex> lock(m_identityLock);
            m_strId = strValue;
        }
        fn(strValue);
    } else if (strcasecmp(pszKey, "DeviceTicket") == 0) {
        {
            std::lock_guard<std::mutex> lock(m_identityLock);
            m_strTicket = strValue;
        }
        fn(m_strTicket);
    }
}

char* CAgentHelper3::GetIpAddress(char* pszBuffer, size_t cbCapacity) {
    if (!pszBuffer || cbCapacity / 2 == 0)
        return pszBuffer;
    std::lock_guard<std::mutex> lock(m_ipAddressLock);
    const size_t nMax = cbCapacity / 2 - 1;
    const size_t nCopy = std::min(std::strlen(m_szIpAddress), nMax);
    std::memcpy(pszBuffer, m_szIpAddress, nCopy);
    pszBuffer[nCopy] = '\0';
    return pszBuffer;
}

CRegisteringGuard::CRegisteringGuard() {
    // The flag is the first registration's; further ones take a count up
    // to the limit.
    if (!g_bRegistering.exchange(true)) {
        m_bOwned = true;
        m_bFlag = true;
        return;
    }
    int nCount = g_nRegistrations.load();
    while (nCount + 1 < g_nRegistrationLimit.load()) {
        if (g_nRegistrations.compare_exchange_weak(nCount, nCount + 1)) {
            m_bOwned = true;
            return;
        }
    }
}

CRegisteringGuard::~CRegisteringGuard() {
    if (!m_bOwned)
        return;
    if (m_bFlag)
        g_bRegistering.store(false);
    else
        g_nRegistrations.fetch_sub(1);
}
