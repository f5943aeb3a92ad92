#include "loadmodules/memory/CMemoryLoad.h"

namespace {
// Module-wide: one instance per loaded library.
CMemoryLoad g_memoryLoad;
} // namespace

PLINTA_MODULE_EXPORT void SetMessage(ModuleMessageCallback pfnMessage) {
    g_memoryLoad.SetMessage(pfnMessage);
}

PLINTA_MODULE_EXPORT bool Start() {
    return g_memoryLoad.Start();
}

PLINTA_MODULE_EXPORT int32_t Stop() {
    return g_memoryLoad.Stop();
}
