#include "loadmodules/memory/CMemoryLoad.h"
#include "loadmodules/memory/MemoryRoom.h"
#include "platform/ErrorText.h"
#include <chrono>
#include <new>
#include <unistd.h>

namespace {

constexpr uint64_t MIB = 1024 * 1024;

// Linux commits a page only when it is first written: each page of the block
// is written so the memory is really taken. That takes a while on a busy
// machine, so a Stop meanwhile drops the block unfinished. nullptr when the
// allocation failed or the run was stopped.
std::unique_ptr<CMappedBlock> TakeBlock(size_t cbBlock, const CModuleRun& run) {
    constexpr size_t CHECK_EVERY = 1024 * 1024;
    try {
        auto pBlock = std::make_unique<CMappedBlock>(cbBlock);
        if (!pBlock->Data())
            return nullptr;
        std::byte* pData = pBlock->Data();
        const long nPage = sysconf(_SC_PAGESIZE);
        const size_t cbPage = nPage > 0 ? size_t(nPage) : 4096;
        for (size_t i = 0; i < cbBlock; i += cbPage) {
            if (i % CHECK_EVERY == 0 && run.StopRequested())
                return nullptr;
            pData[i] = std::byte{0x5a};
        }
        return pBlock;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

bool CMemoryLoad::Start() {
    return m_module.Start([this](CModuleRun& run) {
        int nError = 0;
        if (run.StartWorker(
                "Memory.so load", [this](CModuleRun& r) { Work(r); }, &nError))
            return true;
        m_module.Message("작업 스레드를 시작하지 못했습니다. Could not start the worker thread - %d %s",
                         nError, ErrorText(nError).c_str());
        return false;
    });
}

void CMemoryLoad::Work(CModuleRun& run) {
    while (!run.StopRequested()) {
        // The kernel answers overuse by killing the largest process, which
        // would be the tester; the reserve keeps it from getting there.
        const MEMORY_ROOM room = ReadMemoryRoom();
        if (!room.bKnown) {
            m_module.Message("메모리 상태를 읽지 못해 더 할당하지 않습니다. "
                             "Could not read the available memory: no more blocks until Stop.");
            run.WaitForStop();
            return;
        }
        if (!MayTakeBlock(room, BLOCK_SIZE)) {
            const unsigned long long qwAvailableMiB = room.qwAvailable / MIB;
            const unsigned long long qwReserveMiB = SafetyReserve(room.qwTotal) / MIB;
            m_module.Message(
                "사용 가능한 메모리(%lluMB)가 안전 예비량(%lluMB)에 가까워 더 할당하지 않습니다. "
                "Available memory (%llu MB) is near the safety reserve (%llu MB): no more blocks "
                "until Stop.",
                qwAvailableMiB, qwReserveMiB, qwAvailableMiB, qwReserveMiB);
            run.WaitForStop();
            return;
        }
        std::unique_ptr<CMappedBlock> pBlock = TakeBlock(BLOCK_SIZE, run);
        if (!pBlock && run.StopRequested())
            return;
        bool bHeld = false;
        if (pBlock) {
            try {
                std::lock_guard<std::mutex> lock(m_blocksMutex);
                m_blocks.push_back(std::move(pBlock));
                bHeld = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!bHeld) {
            m_module.Message(
                "128MB를 할당하지 못했습니다. Could not allocate 128 MB: no more blocks until Stop.");
            run.WaitForStop();
            return;
        }
        m_module.Message("128MB를 할당했습니다.");
        run.WaitForStop(std::chrono::milliseconds(1));
    }
}
