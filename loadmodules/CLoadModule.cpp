#include "loadmodules/CLoadModule.h"
#include <algorithm>
#include <chrono>
#include <new>

CLoadModule::~CLoadModule() {
    // The host may be tearing itself down around its callback.
    m_pfnMessage.store(nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pRun.reset();
    m_lateRuns.clear();
}

bool CLoadModule::Start(const std::function<bool(CModuleRun& run)>& fnStartWorkers) {
    Message("Start");
    std::lock_guard<std::mutex> lock(m_mutex);
    JoinEndedRuns();
    if (m_pRun)
        return true;
    std::unique_ptr<CModuleRun> pRun;
    try {
        pRun = std::make_unique<CModuleRun>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    const bool bStarted = fnStartWorkers(*pRun);
    pRun->StartsDone();
    if (!bStarted)
        return false; // pRun's destructor stops and joins whatever did start
    m_pRun = std::move(pRun);
    return true;
}

int32_t CLoadModule::Stop() {
    Message("Stop");
    std::lock_guard<std::mutex> lock(m_mutex);
    JoinEndedRuns();
    if (!m_pRun)
        return 0;
    m_pRun->SignalStop();
    // A worker still busy after the wait keeps its run (and so its stop
    // signal) until it has ended; it is joined by a later Start or Stop.
    if (!m_pRun->WaitForWorkers(std::chrono::milliseconds(MODULE_STOP_WAIT_MS))) {
        try {
            m_lateRuns.push_back(std::move(m_pRun));
        } catch (const std::bad_alloc&) {
            // No room to keep it: joined here, which ends once the workers see the signal.
        }
    }
    m_pRun.reset();
    return 1;
}

void CLoadModule::JoinEndedRuns() {
    std::erase_if(m_lateRuns, [](const std::unique_ptr<CModuleRun>& pRun) {
        return pRun->WaitForWorkers(std::chrono::milliseconds(0));
    });
}
