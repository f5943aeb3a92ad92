#include "agent/CreateUuidString.h"

#include <algorithm>
#include <cstring>
#include <uuid/uuid.h>

char* CreateUuidString(char* pszBuffer, size_t cbCapacity) {
    if (!pszBuffer || cbCapacity / 2 == 0)
        return pszBuffer;
    std::memset(pszBuffer, 0, cbCapacity / 2);
    const size_t nMaxChars = cbCapacity / 2 - 1;
    uuid_t uuid;
    uuid_generate_random(uuid);
    char szText[37] = {};
    uuid_unparse_lower(uuid, szText);
    const size_t nCopy = std::min(std::strlen(szText), nMaxChars);
    std::memcpy(pszBuffer, szText, nCopy);
    pszBuffer[nCopy] = '\0';
    return pszBuffer;
}
