#include "engine/CWorkerQueue.h"

#include "agent/CAgent.h"
#include "mqtt/CAckTimes.h"

#include <chrono>

namespace {
// From queued to running: the taker owns the agent from here.
void Claim(CAgent& agent) {
    agent.m_nSchedule.store(CAgent::kScheduleRunning, std::memory_order_release);
}
} // namespace

void CWorkerQueue::Push(CAgent& agent) {
    bool bNotify = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready.push_back(&agent);
        bNotify = m_bSleeping;
    }
    if (bNotify)
        m_wake.notify_one();
}

void CWorkerQueue::AddTimer(CAgent& agent, uint64_t nGeneration, uint64_t nMicros) {
    bool bNotify = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A sleeping worker sleeps until its earliest time: an earlier one wakes it.
        bNotify = m_bSleeping && (m_timers.empty() || nMicros < m_timers.top().nMicros);
        m_timers.push({nMicros, nGeneration, &agent});
    }
    if (bNotify)
        m_wake.notify_one();
}

void CWorkerQueue::FireTimers(uint64_t nNow) {
    while (!m_timers.empty() && m_timers.top().nMicros <= nNow) {
        const TIMER timer = m_timers.top();
        m_timers.pop();
        CAgent& agent = *timer.pAgent;
        uint32_t nState = agent.m_nSchedule.load(std::memory_order_acquire);
        // Stale when the agent was woken (and maybe parked again) since.
        if (nState != CAgent::kScheduleParked ||
            agent.m_nParkGeneration.load(std::memory_order_relaxed) != timer.nGeneration)
            continue;
        if (agent.m_nSchedule.compare_exchange_strong(nState, CAgent::kScheduleQueued,
                                                      std::memory_order_acq_rel))
            m_ready.push_back(&agent);
    }
}

CAgent* CWorkerQueue::Take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_bStop)
            return nullptr;
        FireTimers(CAckTimes::Now());
        if (!m_ready.empty()) {
            CAgent* pAgent = m_ready.front();
            m_ready.pop_front();
            Claim(*pAgent);
            return pAgent;
        }
        m_bSleeping = true;
        if (m_timers.empty()) {
            m_wake.wait(lock);
        } else {
            const uint64_t nNow = CAckTimes::Now();
            const uint64_t nNext = m_timers.top().nMicros;
            if (nNext > nNow)
                m_wake.wait_for(lock, std::chrono::microseconds(nNext - nNow));
        }
        m_bSleeping = false;
    }
}

void CWorkerQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
}

void CWorkerQueue::WakeAllTimed() {
    bool bNotify = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<TIMER> timers;
        while (!m_timers.empty()) {
            TIMER timer = m_timers.top();
            m_timers.pop();
            timer.nMicros = 0;
            timers.push_back(timer);
        }
        for (const TIMER& timer : timers)
            m_timers.push(timer);
        bNotify = m_bSleeping;
    }
    if (bNotify)
        m_wake.notify_one();
}

void CWorkerQueue::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ready.clear();
    m_timers = {};
    m_bSleeping = false;
    m_bStop = false;
}
