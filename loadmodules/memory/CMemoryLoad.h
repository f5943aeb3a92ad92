#pragma once
#include "loadmodules/CLoadModule.h"
#include "loadmodules/memory/CMappedBlock.h"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The memory-load module: one worker takes blocks of 128 MiB, one per pass,
// until Stop. The blocks stay with the module after Stop (the load is the
// memory held; a later Start adds to it) and are given back when the library
// is unloaded or the process ends.
class CMemoryLoad {
public:
    static constexpr size_t BLOCK_SIZE = 134217728;

    CMemoryLoad() = default;
    CMemoryLoad(const CMemoryLoad&) = delete;
    CMemoryLoad& operator=(const CMemoryLoad&) = delete;

    void SetMessage(ModuleMessageCallback pfnMessage) { m_module.SetMessage(pfnMessage); }
    bool Start();
    int32_t Stop() { return m_module.Stop(); }

private:
    void Work(CModuleRun& run);

    std::mutex m_blocksMutex;
    std::vector<std::unique_ptr<CMappedBlock>> m_blocks;
    // Declared last so it is destroyed first: its destructor joins the
    // workers while the blocks they add to still exist.
    CLoadModule m_module;
};
