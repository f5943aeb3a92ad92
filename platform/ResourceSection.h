#pragma once
#include <cstddef>
#include <cstdint>

// The resource table that cmake/PlintaResources.cmake compiles into the
// section "plinta_res" of a program or module.
constexpr uint32_t RESOURCE_TYPE_RCDATA = 10;
constexpr uint32_t RESOURCE_TYPE_VERSION = 16;
constexpr uint32_t RESOURCE_ID_VERSION = 1;

struct RESOURCE_VIEW {
    const unsigned char* pData;
    uint32_t dwSize;
};

// Looks an entry up in a section image; every offset is checked against the
// image, so a damaged or foreign section yields false, never a read past it.
bool FindResourceInSection(const unsigned char* pSection, size_t cbSection, uint32_t dwType, uint32_t dwId,
                           RESOURCE_VIEW* pView);

// The section of the calling program or module itself (empty when it has none).
RESOURCE_VIEW OwnResourceSection();
