#pragma once
#include <cstdint>
#include <memory>

// A named heap copy of a block of bytes. Two zero bytes always follow the
// data, so a text block can be read in place as a terminated narrow or UTF-16
// text. Records come only from CMemoryFactory::AllocatePtr, whose shared
// pointer frees the block and the record.
struct CMemory {
    static constexpr uint32_t kStateOwned = 1;
    static constexpr uint32_t kStateEmpty = 2;

    unsigned char* m_pData;
    uint32_t m_dwSize;
    uint32_t m_dwState;
    char m_szName[33];
};

class CMemoryFactory {
public:
    // A copy of dwSize bytes at pData, labelled with the name (cut to 32
    // bytes); an empty pointer for size 0 or when memory runs out.
    static std::shared_ptr<CMemory> AllocatePtr(const char* pszName, const void* pData, uint32_t dwSize);
};
