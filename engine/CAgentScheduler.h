#pragma once
#include "agent/AGENT_PLAN.h"
#include "agent/IAgentWaker.h"
#include "engine/CRegistrationQueue.h"
#include "engine/CTurnCount.h"
#include "engine/CWorkerQueue.h"
#include "engine/LoadShape.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class CLoadControl;

// Which thread runs which agent, and when. Each agent belongs to one
// worker (its index modulo the workers) and is in that worker's queue only
// while it can act: a connected agent with room in its window and a
// document due, or one whose connection time is over. An agent that cannot
// act is parked; the session's word (CONNACK, the acknowledgement that
// opens its window, the end of the connection) or its time puts it back.
// Agents without a session go to the registration threads, which start
// them at the ramp's rate and register at most as many at once as there
// are such threads.
class CAgentScheduler : public IAgentWaker {
public:
    // fnRun runs one turn of an agent (the factory's RunOne).
    CAgentScheduler(CTurnCount& turns, CLoadControl& load, std::function<void(CAgent&)> fnRun);

    // Before any thread runs. bFixedStep: every agent can always act (a
    // test's step replaces the run loop); there is then no registration thread.
    void Start(const std::vector<CAgent*>& agents, unsigned nWorkers, bool bFixedStep);
    // Every thread of the scheduler returns from its loop soon after.
    void Stop();
    // Once no thread of the scheduler runs: the agents are no longer driven,
    // and wakes from their sessions are ignored.
    void Release();

    // The loop of worker nIndex, and of a registration thread.
    void RunWorker(unsigned nIndex);
    void RunRegistrations();
    bool Stopping() const { return m_bStop.load(std::memory_order_relaxed); }
    // Called about once a second (the monitor): a shape changed by the
    // policy takes effect here for the agents that wait for their time and
    // for the ramp, without restarting anything.
    void Refresh();

    void Wake(CAgent& agent) override;

private:
    // After an agent was served: where it goes.
    void Route(CAgent& agent, const AGENT_PLAN& plan);
    void Park(CAgent& agent, uint64_t nWakeMicros);
    CWorkerQueue& QueueOf(const CAgent& agent);

    CTurnCount& m_turns;
    CLoadControl& m_load;
    std::function<void(CAgent&)> m_fnRun;
    std::vector<std::unique_ptr<CWorkerQueue>> m_queues;
    CRegistrationQueue m_registrations;
    std::vector<CAgent*> m_agents;
    bool m_bFixedStep = false;
    uint64_t m_nGeneration = 0;
    LOAD_SHAPE m_shape;
    std::atomic<bool> m_bStop{false};
};
