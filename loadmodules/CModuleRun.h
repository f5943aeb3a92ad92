#pragma once
#include "platform/Event.h"
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// One period of load, from Start to Stop: the manual-reset stop event and the
// workers started for it. Each run has its own event, and the event lives as
// long as the run, so a worker that outlives Stop's bounded wait still sees
// the signal and ends; the run is destroyed (and its workers joined) only
// after that.
class CModuleRun {
public:
    using Worker = std::function<void(CModuleRun& run)>;

    CModuleRun() = default;
    // Signals the stop and joins every worker: the workers end once they see it.
    ~CModuleRun();
    CModuleRun(const CModuleRun&) = delete;
    CModuleRun& operator=(const CModuleRun&) = delete;

    // Starts one worker thread named strName (shown by top and ps; at most 15
    // bytes). False, with the errno value in *pnError, when the system refuses
    // the thread; the run stays as it was.
    bool StartWorker(const std::string& strName, Worker fnWorker, int* pnError);
    // Called once after the last StartWorker, so the count of running workers
    // cannot reach zero while workers are still being started.
    void StartsDone();

    void SignalStop();
    // The busy loops' test: no lock, no wait.
    bool StopRequested() const noexcept { return m_bStop.load(std::memory_order_acquire); }
    // True when the stop was signalled within the time-out.
    bool WaitForStop(std::chrono::milliseconds timeout) { return m_hStop.Wait(timeout); }
    void WaitForStop() { m_hStop.Wait(); }
    // True when every worker has ended within the time-out.
    bool WaitForWorkers(std::chrono::milliseconds timeout) { return m_hWorkersEnded.Wait(timeout); }

private:
    void WorkerEnded();

    std::atomic<bool> m_bStop{false};
    Event m_hStop{true, false};
    // Workers still running, plus one until StartsDone.
    std::atomic<int> m_nPending{1};
    bool m_bStartsDone = false;
    Event m_hWorkersEnded{true, false};
    std::vector<std::thread> m_threads;
};
