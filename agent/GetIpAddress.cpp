#include "agent/GetIpAddress.h"

#include "agent/CAddressWatch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {
void CopyCut(const char* pszText, char* pszBuffer, size_t cbCapacity) {
    if (cbCapacity / 2 == 0)
        return;
    const size_t nMaxChars = cbCapacity / 2 - 1;
    const size_t nCopy = std::min(std::strlen(pszText), nMaxChars);
    std::memcpy(pszBuffer, pszText, nCopy);
    pszBuffer[nCopy] = '\0';
}

// The fallback of a host without a readable interface list: its own name, resolved.
void HostNameAddress(char* pszBuffer, size_t cbCapacity) {
    char szHost[256] = {};
    if (gethostname(szHost, sizeof(szHost) - 1) != 0)
        return;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* pResult = nullptr;
    if (getaddrinfo(szHost, nullptr, &hints, &pResult) != 0 || !pResult)
        return;
    char szText[INET_ADDRSTRLEN] = {};
    const auto* pAddr = reinterpret_cast<const sockaddr_in*>(pResult->ai_addr);
    if (pAddr && inet_ntop(AF_INET, &pAddr->sin_addr, szText, sizeof(szText)))
        CopyCut(szText, pszBuffer, cbCapacity);
    freeaddrinfo(pResult);
}

// A thread's own copy of the last lookup: the hot path shares no lock and
// no cache line that anyone writes, and a change costs one lookup per thread.
struct CACHED_ADDRESS {
    uint64_t nGeneration = CAddressWatch::kNotWatching;
    bool bFound = false;
    char szText[INET_ADDRSTRLEN] = {};
};
thread_local CACHED_ADDRESS t_cached;
} // namespace

bool PickIpAddress(const ifaddrs* pList, char* pszBuffer, size_t cbCapacity) {
    if (!pszBuffer || cbCapacity / 2 == 0)
        return false;
    for (const ifaddrs* p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* pAddr = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        if (pAddr->sin_addr.s_addr == htonl(INADDR_ANY))
            continue;
        char szText[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &pAddr->sin_addr, szText, sizeof(szText)))
            continue;
        CopyCut(szText, pszBuffer, cbCapacity);
        return true;
    }
    return false;
}

char* GetIpAddress(char* pszBuffer, size_t cbCapacity) {
    if (!pszBuffer || cbCapacity / 2 == 0)
        return pszBuffer;
    CAddressWatch& watch = CAddressWatch::Instance();
    // Read before the lookup: a change during it moves the generation on
    // again, and the next call looks once more.
    const uint64_t nGeneration = watch.Generation();
    if (nGeneration == CAddressWatch::kNotWatching || t_cached.nGeneration != nGeneration) {
        watch.CountLookup();
        ifaddrs* pList = nullptr;
        if (getifaddrs(&pList) != 0) {
            // Not kept: the name's address changes without a notification.
            t_cached.nGeneration = CAddressWatch::kNotWatching;
            HostNameAddress(pszBuffer, cbCapacity);
            return pszBuffer;
        }
        t_cached.bFound = PickIpAddress(pList, t_cached.szText, sizeof(t_cached.szText) * 2);
        freeifaddrs(pList);
        t_cached.nGeneration = nGeneration;
    }
    if (t_cached.bFound)
        CopyCut(t_cached.szText, pszBuffer, cbCapacity);
    return pszBuffer;
}
