#include "platform/ResourceSection.h"

#include <cstring>

// The linker defines these for a section whose name is a C identifier; weak,
// so a binary without resources links and sees null.
extern "C" {
extern const unsigned char __start_plinta_res[] __attribute__((weak, visibility("hidden")));
extern const unsigned char __stop_plinta_res[] __attribute__((weak, visibility("hidden")));
}

namespace {
uint32_t ReadU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
} // namespace

bool FindResourceInSection(const unsigned char* pSection, size_t cbSection, uint32_t dwType, uint32_t dwId,
                           RESOURCE_VIEW* pView) {
    constexpr size_t kHeader = 16;
    constexpr size_t kEntry = 16;
    if (!pSection || cbSection < kHeader || std::memcmp(pSection, "PRES", 4) != 0 ||
        ReadU32(pSection + 4) != 1)
        return false;
    const uint64_t nCount = ReadU32(pSection + 8);
    if (nCount > (cbSection - kHeader) / kEntry)
        return false;
    for (uint64_t i = 0; i < nCount; ++i) {
        const unsigned char* pEntry = pSection + kHeader + i * kEntry;
        if (ReadU32(pEntry) != dwType || ReadU32(pEntry + 4) != dwId)
            continue;
        const uint64_t nOffset = ReadU32(pEntry + 8);
        const uint64_t nSize = ReadU32(pEntry + 12);
        if (nOffset > cbSection || nSize > cbSection - nOffset)
            return false;
        if (pView) {
            pView->pData = pSection + nOffset;
            pView->dwSize = static_cast<uint32_t>(nSize);
        }
        return true;
    }
    return false;
}

RESOURCE_VIEW OwnResourceSection() {
    const unsigned char* pBegin = __start_plinta_res;
    const unsigned char* pEnd = __stop_plinta_res;
    if (!pBegin || !pEnd || pEnd <= pBegin)
        return {nullptr, 0};
    return {pBegin, static_cast<uint32_t>(pEnd - pBegin)};
}
