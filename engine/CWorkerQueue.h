#pragma once
#include "mqtt/ILoopWork.h"
#include "platform/Event.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

class CAgent;
class CMqttLoop;

// One worker: its agents that can act and the times at which parked ones
// look again, run by the I/O loop it is bound to, the loop that also drives
// these agents' connections. On that loop (a turn, a CONNACK, a PUBACK, an
// end) an agent is queued and timed without a lock. From other threads (a
// registration thread that parks an agent, the monitor's new load shape)
// it is handed over under a lock and the loop is nudged.
class CWorkerQueue : public ILoopWork {
public:
    // Runs one agent taken from the queue (its schedule already moved to running).
    using SERVE = std::function<void(CAgent&)>;

    explicit CWorkerQueue(SERVE fnServe);
    ~CWorkerQueue() override;
    CWorkerQueue(const CWorkerQueue&) = delete;
    CWorkerQueue& operator=(const CWorkerQueue&) = delete;

    // Back to empty before a start, for loop; no loop runs it when this is
    // called. What is pushed from here on waits for Bind.
    void Start(CMqttLoop& loop);
    // The loop runs it from its next pass on, the agents pushed since Start
    // first, in the order they came.
    void Bind();
    // The loop lets go of it; Ended() is set once it has.
    void Stop();
    Event& Ended() { return m_ended; }
    // Any thread; a stopped queue drops them.
    // Appends an agent that can act.
    void Push(CAgent& agent);
    // The agent, parked at generation nGeneration, looks again at nMicros
    // (CAckTimes::Now) unless something woke it before.
    void AddTimer(CAgent& agent, uint64_t nGeneration, uint64_t nMicros);
    // Every parked agent with a time looks again now (the load shape changed).
    void WakeAllTimed();
    // On the loop: the agent, parked at generation nGeneration, waits for
    // room under the loop's bound of documents in flight; it looks again as
    // soon as there is some, in the order they came.
    void AddRoomWaiter(CAgent& agent, uint64_t nGeneration);

    // ILoopWork, on the loop.
    void OnBound() override;
    void OnUnbound() override;
    uint64_t RunDue(uint64_t nNow) override;
    bool HasHandOver() const override { return m_bHandOver.load(); }

private:
    struct TIMER {
        uint64_t nMicros;
        uint64_t nGeneration;
        CAgent* pAgent;
        bool operator>(const TIMER& other) const { return nMicros > other.nMicros; }
    };
    bool OnOwnLoop() const;
    void HandOver();
    void TakeHandOver();
    // Moves agents whose time came to the ready list.
    void FireTimers(uint64_t nNow);
    // Moves agents that waited for the loop's room to the ready list, as many as it has.
    void WakeRoomWaiters();
    // From parked (at nGeneration) to queued; false when it was woken since.
    static bool Unpark(CAgent& agent, uint64_t nGeneration);

    SERVE m_fnServe;
    CMqttLoop* m_pLoop = nullptr;
    std::atomic<bool> m_bStop{true};
    Event m_ended{true, true};

    // The loop's own.
    std::deque<CAgent*> m_ready;
    std::priority_queue<TIMER, std::vector<TIMER>, std::greater<TIMER>> m_timers;
    std::deque<TIMER> m_roomWaiters;

    // Handed over by other threads, under m_handOverMutex.
    std::mutex m_handOverMutex;
    std::vector<CAgent*> m_handedReady;
    std::vector<TIMER> m_handedTimers;
    bool m_bHandedWakeAll = false;
    std::atomic<bool> m_bHandOver{false};
};
