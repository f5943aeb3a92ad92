#pragma once
#include "agent/CMemory.h"

#include <cstdint>
#include <memory>

// A copy of raw-data resource nId of the calling program or module, or an
// empty pointer when it does not carry one (or it is empty).
std::shared_ptr<CMemory> GetResourceData(uint32_t nId);
