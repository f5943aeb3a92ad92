#include "loadmodules/CModuleRun.h"
#include <cerrno>
#include <pthread.h>
#include <system_error>

CModuleRun::~CModuleRun() {
    SignalStop();
    StartsDone();
    for (std::thread& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

bool CModuleRun::StartWorker(const std::string& strName, Worker fnWorker, int* pnError) {
    m_nPending.fetch_add(1, std::memory_order_acq_rel);
    try {
        m_threads.reserve(m_threads.size() + 1);
        m_threads.emplace_back([this, fnWorker = std::move(fnWorker)] {
            // An exception leaving a thread would end the host; the worker just ends.
            try {
                fnWorker(*this);
            } catch (...) {
            }
            WorkerEnded();
        });
        // Named before Start returns, so whoever lists the threads sees the name.
        pthread_setname_np(m_threads.back().native_handle(), strName.substr(0, 15).c_str());
    } catch (const std::system_error& e) {
        WorkerEnded();
        *pnError = e.code().value();
        return false;
    } catch (const std::bad_alloc&) {
        WorkerEnded();
        *pnError = ENOMEM;
        return false;
    }
    return true;
}

void CModuleRun::StartsDone() {
    if (m_bStartsDone)
        return;
    m_bStartsDone = true;
    WorkerEnded();
}

void CModuleRun::SignalStop() {
    m_bStop.store(true, std::memory_order_release);
    m_hStop.Set();
}

void CModuleRun::WorkerEnded() {
    if (m_nPending.fetch_sub(1, std::memory_order_acq_rel) == 1)
        m_hWorkersEnded.Set();
}
