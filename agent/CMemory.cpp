#include "agent/CMemory.h"

#include "common/TextConversion.h"

#include <cstdlib>
#include <cstring>

namespace {
void FreeMemory(CMemory* pMemory) {
    if (!pMemory)
        return;
    if (pMemory->m_dwState == CMemory::kStateOwned)
        std::free(pMemory->m_pData);
    std::free(pMemory);
}
} // namespace

std::shared_ptr<CMemory> CMemoryFactory::AllocatePtr(const char* pszName, const void* pData,
                                                     uint32_t dwSize) {
    auto* pMemory = static_cast<CMemory*>(std::malloc(sizeof(CMemory)));
    if (!pMemory)
        return {};
    pMemory->m_pData = nullptr;
    pMemory->m_dwSize = 0;
    pMemory->m_dwState = CMemory::kStateEmpty;
    CopyUtf8(pMemory->m_szName, sizeof(pMemory->m_szName), pszName ? pszName : "");

    // size + 2 must still fit the 32-bit size; a null source has nothing to copy.
    if (dwSize != 0 && dwSize <= UINT32_MAX - 2 && pData) {
        auto* pBlock = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(dwSize) + 2));
        if (pBlock) {
            std::memcpy(pBlock, pData, dwSize);
            pBlock[dwSize] = 0;
            pBlock[dwSize + 1] = 0;
            pMemory->m_pData = pBlock;
            pMemory->m_dwSize = dwSize;
            pMemory->m_dwState = CMemory::kStateOwned;
        }
    }
    if (pMemory->m_dwState != CMemory::kStateOwned) {
        FreeMemory(pMemory);
        return {};
    }
    try {
        return std::shared_ptr<CMemory>(pMemory, FreeMemory);
    } catch (...) {
        // The shared pointer frees the record itself when its control block cannot be made.
        return {};
    }
}
