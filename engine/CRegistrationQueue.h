#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class CAgent;

// The agents that register next, for the registration threads. Agents that
// have never registered in this run start at the ramp's rate, evenly
// spaced from the start of the run; agents whose session ended register
// again as soon as a thread is free, in the order they came.
class CRegistrationQueue {
public:
    // The run's agents in their start order; dRamp agents a second (0: all at once).
    void Start(std::vector<CAgent*> agents, double dRamp);
    // A new rate from now on: the next agent starts at once, the others
    // evenly spaced after it.
    void SetRamp(double dRamp);
    void Push(CAgent& agent);
    // The next agent to register (its schedule moved to running); null once
    // Stop was called.
    CAgent* Take();
    void Stop();

private:
    // Under m_mutex: when the next unstarted agent starts (CAckTimes::Now).
    uint64_t NextStartMicros() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<CAgent*> m_ready;
    std::vector<CAgent*> m_unstarted;
    size_t m_nNext = 0;
    double m_dRamp = 0;
    // The ramp counts from here: agent m_nBase + k starts k / m_dRamp after it.
    uint64_t m_nBaseMicros = 0;
    size_t m_nBase = 0;
    bool m_bStop = false;
};
