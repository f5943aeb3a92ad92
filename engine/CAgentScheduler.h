#pragma once
#include "agent/AGENT_PLAN.h"
#include "agent/IAgentWaker.h"
#include "engine/CRegistrationQueue.h"
#include "engine/CTurnCount.h"
#include "engine/CWorkerQueue.h"
#include "engine/LoadShape.h"
#include "platform/Event.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class CLoadControl;

// Which thread runs which agent, and when. Each agent belongs to one
// worker (its index modulo the workers), and each worker is one of the MQTT
// engine's I/O loops: the loop that runs the agent's turns and timers also
// drives its connection, so a document falls due, is written and
// acknowledged on one thread. An agent is in its worker's queue only while
// it can act: a connected agent with room in its window and a document due,
// or one whose connection time is over. An agent that cannot act is parked;
// the session's word (CONNACK, the acknowledgement that opens its window,
// the end of the connection) or its time puts it back. Agents without a
// session go to the registration threads, which start them at the ramp's
// rate, register at most as many at once as there are such threads, and
// hand each agent back to its worker.
class CAgentScheduler : public IAgentWaker {
public:
    // fnRun runs one turn of an agent (the factory's RunOne).
    CAgentScheduler(CTurnCount& turns, CLoadControl& load, std::function<void(CAgent&)> fnRun);

    ~CAgentScheduler() override;
    CAgentScheduler(const CAgentScheduler&) = delete;
    CAgentScheduler& operator=(const CAgentScheduler&) = delete;

    // Before any registration thread runs; the workers run on the engine's
    // first nWorkers loops, which exist (CMqttEngine::EnsureLoops).
    // bFixedStep: every agent can always act (a test's step replaces the run
    // loop); there is then no registration thread.
    void Start(const std::vector<CAgent*>& agents, unsigned nWorkers, bool bFixedStep);
    // Every thread of the scheduler returns from its loop soon after, and
    // every loop lets go of its worker (WorkerEnded).
    void Stop();
    // Set once worker nIndex's loop has let go of it: none of its agents runs any more.
    Event& WorkerEnded(unsigned nIndex) { return m_queues[nIndex]->Ended(); }
    unsigned Workers() const { return m_nWorkers; }
    // Once no thread of the scheduler runs: the agents are no longer driven,
    // and wakes from their sessions are ignored.
    void Release();

    // The loop of a registration thread.
    void RunRegistrations();
    bool Stopping() const { return m_bStop.load(std::memory_order_relaxed); }
    // Called about once a second (the monitor): a shape changed by the
    // policy takes effect here for the agents that wait for their time and
    // for the ramp, without restarting anything.
    void Refresh();

    void Wake(CAgent& agent) override;

private:
    // After an agent was served: where it goes.
    // bOnLoop: on the agent's own loop (not a registration thread).
    void Route(CAgent& agent, const AGENT_PLAN& plan, bool bOnLoop);
    void Park(CAgent& agent, uint64_t nWakeMicros, bool bForRoom);
    CWorkerQueue& QueueOf(const CAgent& agent);
    // One agent taken from worker nIndex's queue, on its loop.
    void Serve(unsigned nIndex, CAgent& agent);
    // What a worker's loop last read of the load shape (its loop's only).
    struct WORKER_VIEW {
        uint64_t nGeneration = ~uint64_t{0};
        double dInterval = 0;
        BACKOFF_POLICY backoff;
    };

    CTurnCount& m_turns;
    CLoadControl& m_load;
    std::function<void(CAgent&)> m_fnRun;
    std::vector<std::unique_ptr<CWorkerQueue>> m_queues;
    std::vector<WORKER_VIEW> m_views;
    unsigned m_nWorkers = 0;
    CRegistrationQueue m_registrations;
    std::vector<CAgent*> m_agents;
    bool m_bFixedStep = false;
    uint64_t m_nGeneration = 0;
    LOAD_SHAPE m_shape;
    std::atomic<bool> m_bStop{false};
};
