#include "agent/GetResourceData.h"

#include "platform/ResourceSection.h"

std::shared_ptr<CMemory> GetResourceData(uint32_t nId) {
    const RESOURCE_VIEW section = OwnResourceSection();
    RESOURCE_VIEW view{nullptr, 0};
    if (!FindResourceInSection(section.pData, section.dwSize, RESOURCE_TYPE_RCDATA, nId, &view) ||
        view.dwSize == 0)
        return {};
    return CMemoryFactory::AllocatePtr("GetResourceData", view.pData, view.dwSize);
}
