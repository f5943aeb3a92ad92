#include "engine/CWorkerQueue.h"

#include "agent/CAgent.h"
#include "common/Globals.h"
#include "mqtt/CAckTimes.h"
#include "mqtt/CMqttLoop.h"

#include <algorithm>
#include <utility>

namespace {
// From queued to running: the taker owns the agent from here.
void Claim(CAgent& agent) {
    agent.m_nSchedule.store(CAgent::kScheduleRunning, std::memory_order_release);
}
} // namespace

CWorkerQueue::CWorkerQueue(SERVE fnServe) : m_fnServe(std::move(fnServe)) {}

CWorkerQueue::~CWorkerQueue() {
    // A loop outlives every queue: it must not run one that is gone.
    if (m_pLoop && !m_ended.IsSet()) {
        Stop();
        m_ended.Wait();
    }
}

void CWorkerQueue::Start(CMqttLoop& loop) {
    m_ready.clear();
    m_timers = {};
    m_roomWaiters.clear();
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        m_handedReady.clear();
        m_handedTimers.clear();
        m_bHandedWakeAll = false;
        m_bHandOver = false;
    }
    m_pLoop = &loop;
    m_ended.Reset();
    m_bStop = false;
}

void CWorkerQueue::Bind() {
    if (m_pLoop && !m_bStop)
        m_pLoop->BindWork(this);
}

void CWorkerQueue::Stop() {
    if (m_bStop.exchange(true) || !m_pLoop)
        return;
    m_pLoop->UnbindWork(this);
}

void CWorkerQueue::OnBound() {
    ++g_nRunningThreads;
}

void CWorkerQueue::OnUnbound() {
    --g_nRunningThreads;
    m_ended.Set();
}

bool CWorkerQueue::OnOwnLoop() const {
    return m_pLoop && m_pLoop->OnLoopThread();
}

void CWorkerQueue::HandOver() {
    m_bHandOver = true;
    if (m_pLoop)
        m_pLoop->Nudge();
}

void CWorkerQueue::Push(CAgent& agent) {
    if (OnOwnLoop()) {
        m_ready.push_back(&agent);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        m_handedReady.push_back(&agent);
    }
    HandOver();
}

void CWorkerQueue::AddTimer(CAgent& agent, uint64_t nGeneration, uint64_t nMicros) {
    if (OnOwnLoop()) {
        m_timers.push({nMicros, nGeneration, &agent});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        m_handedTimers.push_back({nMicros, nGeneration, &agent});
    }
    HandOver();
}

void CWorkerQueue::WakeAllTimed() {
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        m_bHandedWakeAll = true;
    }
    HandOver();
}

void CWorkerQueue::TakeHandOver() {
    if (!m_bHandOver.load())
        return;
    std::vector<CAgent*> ready;
    std::vector<TIMER> timers;
    bool bWakeAll = false;
    {
        std::lock_guard<std::mutex> lock(m_handOverMutex);
        ready.swap(m_handedReady);
        timers.swap(m_handedTimers);
        bWakeAll = std::exchange(m_bHandedWakeAll, false);
        m_bHandOver = false;
    }
    m_ready.insert(m_ready.end(), ready.begin(), ready.end());
    for (const TIMER& timer : timers)
        m_timers.push(timer);
    if (bWakeAll) {
        std::vector<TIMER> all;
        all.reserve(m_timers.size());
        while (!m_timers.empty()) {
            all.push_back(m_timers.top());
            m_timers.pop();
        }
        for (TIMER& timer : all) {
            timer.nMicros = 0;
            m_timers.push(timer);
        }
    }
}

bool CWorkerQueue::Unpark(CAgent& agent, uint64_t nGeneration) {
    uint32_t nState = agent.m_nSchedule.load(std::memory_order_acquire);
    // Stale when the agent was woken (and maybe parked again) since.
    if (nState != CAgent::kScheduleParked ||
        agent.m_nParkGeneration.load(std::memory_order_relaxed) != nGeneration)
        return false;
    return agent.m_nSchedule.compare_exchange_strong(nState, CAgent::kScheduleQueued,
                                                     std::memory_order_acq_rel);
}

void CWorkerQueue::FireTimers(uint64_t nNow) {
    while (!m_timers.empty() && m_timers.top().nMicros <= nNow) {
        const TIMER timer = m_timers.top();
        m_timers.pop();
        if (Unpark(*timer.pAgent, timer.nGeneration))
            m_ready.push_back(timer.pAgent);
    }
}

void CWorkerQueue::AddRoomWaiter(CAgent& agent, uint64_t nGeneration) {
    m_roomWaiters.push_back({0, nGeneration, &agent});
}

void CWorkerQueue::WakeRoomWaiters() {
    if (m_roomWaiters.empty() || !m_pLoop)
        return;
    int32_t nRoom = m_pLoop->DocumentBound() - m_pLoop->DocumentsInFlight();
    while (nRoom > 0 && !m_roomWaiters.empty()) {
        const TIMER waiter = m_roomWaiters.front();
        m_roomWaiters.pop_front();
        if (Unpark(*waiter.pAgent, waiter.nGeneration)) {
            m_ready.push_back(waiter.pAgent);
            --nRoom;
        }
    }
}

uint64_t CWorkerQueue::RunDue(uint64_t nNow) {
    TakeHandOver();
    FireTimers(nNow);
    WakeRoomWaiters();
    // Those that were ready when the pass began: one that goes again joins
    // the next pass, after the loop has read and written.
    for (size_t n = m_ready.size(); n > 0 && !m_ready.empty() && !m_bStop.load(std::memory_order_relaxed);
         --n) {
        CAgent* pAgent = m_ready.front();
        m_ready.pop_front();
        Claim(*pAgent);
        m_fnServe(*pAgent);
    }
    if (!m_ready.empty())
        return nNow;
    return m_timers.empty() ? 0 : std::max<uint64_t>(1, m_timers.top().nMicros);
}
