#include "engine/CRegistrationQueue.h"

#include "agent/CAgent.h"
#include "mqtt/CAckTimes.h"

#include <chrono>

void CRegistrationQueue::Start(std::vector<CAgent*> agents, double dRamp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ready.clear();
    m_unstarted = std::move(agents);
    m_nNext = 0;
    m_dRamp = dRamp > 0 ? dRamp : 0;
    m_nBaseMicros = CAckTimes::Now();
    m_nBase = 0;
    m_bStop = false;
}

void CRegistrationQueue::SetRamp(double dRamp) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const double dNew = dRamp > 0 ? dRamp : 0;
        if (dNew == m_dRamp)
            return;
        m_dRamp = dNew;
        m_nBaseMicros = CAckTimes::Now();
        m_nBase = m_nNext;
    }
    m_wake.notify_all();
}

uint64_t CRegistrationQueue::NextStartMicros() const {
    if (m_dRamp <= 0)
        return 0;
    return m_nBaseMicros + static_cast<uint64_t>(static_cast<double>(m_nNext - m_nBase) * 1e6 / m_dRamp);
}

void CRegistrationQueue::Push(CAgent& agent) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready.push_back(&agent);
    }
    m_wake.notify_one();
}

CAgent* CRegistrationQueue::Take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_bStop)
            return nullptr;
        CAgent* pAgent = nullptr;
        uint64_t nStart = 0;
        // An agent's first start comes before the others' new attempts: the
        // ramp's spacing is what the operator asked for.
        if (m_nNext < m_unstarted.size()) {
            nStart = NextStartMicros();
            if (nStart <= CAckTimes::Now())
                pAgent = m_unstarted[m_nNext++];
        }
        if (!pAgent && !m_ready.empty()) {
            pAgent = m_ready.front();
            m_ready.pop_front();
        }
        if (pAgent) {
            pAgent->m_nSchedule.store(CAgent::kScheduleRunning, std::memory_order_release);
            return pAgent;
        }
        if (m_nNext < m_unstarted.size()) {
            const uint64_t nNow = CAckTimes::Now();
            m_wake.wait_for(lock, std::chrono::microseconds(nStart > nNow ? nStart - nNow : 0));
        } else {
            m_wake.wait(lock);
        }
    }
}

void CRegistrationQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
}
