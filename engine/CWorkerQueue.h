#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <vector>

class CAgent;

// One worker's agents that can act, and the times at which parked ones
// look again. Only its worker takes from it; the I/O loops (an
// acknowledgement, a CONNACK, an end) and the registration threads put
// agents in. The worker sleeps only when nothing is ready and no time has
// come, and wakes when either changes.
class CWorkerQueue {
public:
    // Appends an agent that can act; wakes the worker when it sleeps.
    void Push(CAgent& agent);
    // The agent, parked at generation nGeneration, looks again at nMicros
    // (CAckTimes::Now) unless something woke it before.
    void AddTimer(CAgent& agent, uint64_t nGeneration, uint64_t nMicros);
    // The next agent that can act (its schedule already moved to running);
    // null once Stop was called. Sleeps meanwhile.
    CAgent* Take();
    void Stop();
    // Every parked agent with a time looks again now (the load shape changed).
    void WakeAllTimed();
    // Back to empty before a start; no worker runs.
    void Reset();

private:
    struct TIMER {
        uint64_t nMicros;
        uint64_t nGeneration;
        CAgent* pAgent;
        bool operator>(const TIMER& other) const { return nMicros > other.nMicros; }
    };
    // Under m_mutex: moves agents whose time came to the ready list.
    void FireTimers(uint64_t nNow);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<CAgent*> m_ready;
    std::priority_queue<TIMER, std::vector<TIMER>, std::greater<TIMER>> m_timers;
    bool m_bSleeping = false;
    bool m_bStop = false;
};
