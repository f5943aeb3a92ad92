#pragma once
#include "loadmodules/CModuleRun.h"
#include "loadmodules/ModuleContract.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// What a test module exports; everything else in a module stays hidden.
#define PLINTA_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// The module-wide state every test module shares: the message callback and
// the current run. Start and Stop come from the tester's dialog thread; the
// callback may be replaced at any time and is read afresh for every message.
class CLoadModule {
public:
    CLoadModule() = default;
    // Switches the messages off, stops a run that is still going and joins
    // every worker, late ones included, before the module's memory goes.
    ~CLoadModule();
    CLoadModule(const CLoadModule&) = delete;
    CLoadModule& operator=(const CLoadModule&) = delete;

    void SetMessage(ModuleMessageCallback pfnMessage) { m_pfnMessage.store(pfnMessage); }

    // A constant text, or a printf-style format and its arguments.
    template <typename... ARGS> void Message(const char* szFormat, ARGS... args) const {
        if (ModuleMessageCallback pfnMessage = m_pfnMessage.load())
            pfnMessage(szFormat, args...);
    }

    // "Start", then a new run whose workers fnStartWorkers starts. False when
    // fnStartWorkers reports that no load could be started; the run is then
    // ended again. A second Start while a run goes on starts nothing more.
    bool Start(const std::function<bool(CModuleRun& run)>& fnStartWorkers);
    // "Stop", then the stop signal and a wait of at most MODULE_STOP_WAIT_MS
    // for the run's workers. 1 when a run was ended, 0 when there was none.
    int32_t Stop();

private:
    void JoinEndedRuns();

    std::atomic<ModuleMessageCallback> m_pfnMessage{nullptr};
    std::mutex m_mutex;
    std::unique_ptr<CModuleRun> m_pRun;
    // Runs whose workers had not ended within Stop's wait; already signalled.
    std::vector<std::unique_ptr<CModuleRun>> m_lateRuns;
};
