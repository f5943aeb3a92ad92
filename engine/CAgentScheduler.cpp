#include "engine/CAgentScheduler.h"

#include "agent/CAgent.h"
#include "engine/CLoadControl.h"
#include "mqtt/CAckTimes.h"
#include "mqtt/CMqttEngine.h"

#include <cstdio>
#include <exception>

CAgentScheduler::CAgentScheduler(CTurnCount& turns, CLoadControl& load, std::function<void(CAgent&)> fnRun)
    : m_turns(turns), m_load(load), m_fnRun(std::move(fnRun)) {}

CAgentScheduler::~CAgentScheduler() {
    // The loops outlive the scheduler: each lets go of its worker first.
    Stop();
    for (auto& queue : m_queues)
        queue->Ended().Wait();
}

void CAgentScheduler::Start(const std::vector<CAgent*>& agents, unsigned nWorkers, bool bFixedStep) {
    m_bStop = false;
    m_bFixedStep = bFixedStep;
    m_agents = agents;
    const unsigned nQueues = nWorkers > 0 ? nWorkers : 1;
    CMqttEngine& engine = CMqttEngine::Instance();
    while (m_queues.size() < nQueues) {
        const unsigned nIndex = static_cast<unsigned>(m_queues.size());
        m_queues.push_back(
            std::make_unique<CWorkerQueue>([this, nIndex](CAgent& agent) { Serve(nIndex, agent); }));
    }
    m_views.assign(m_queues.size(), WORKER_VIEW{});
    m_nWorkers = nQueues;
    m_nGeneration = m_load.Generation();
    m_shape = m_load.Current();
    const LOAD_SHAPE& shape = m_shape;
    for (size_t i = 0; i < agents.size(); ++i) {
        CAgent& agent = *agents[i];
        agent.m_nWorker = static_cast<uint32_t>(i % nQueues);
        agent.m_nDueMicros = 0;
        agent.m_bDueWaiting = false;
        agent.m_nSendDueMicros = 0;
        // Each agent's first registration of a run goes at its turn of the
        // ramp, whatever ended the run before.
        agent.ClearBackoff(CAckTimes::Now());
        agent.TakeSessionOutcome();
        // Agents are spread over the source addresses by their index.
        agent.SetSourceAddress(shape.sources.empty() ? std::string()
                                                     : shape.sources[agent.m_nIndex % shape.sources.size()]);
        agent.SetResume(shape.bResume);
        agent.SetLoop(&engine.Loop(agent.m_nWorker % engine.LoopCount()));
        agent.m_nSchedule.store(CAgent::kScheduleQueued, std::memory_order_relaxed);
        agent.m_pWaker.store(this, std::memory_order_release);
    }
    // Each agent has its address now; the list can be large, and only the
    // interval and the ramp are looked at again.
    m_shape.sources = {};
    for (unsigned i = 0; i < nQueues; ++i)
        m_queues[i]->Start(engine.Loop(i % engine.LoopCount()));
    if (bFixedStep) {
        // All of them before any loop runs one: each worker takes its agents
        // in their order from its first pass.
        for (CAgent* pAgent : agents)
            QueueOf(*pAgent).Push(*pAgent);
    } else {
        m_registrations.Start(agents, shape.dRamp);
    }
    for (unsigned i = 0; i < nQueues; ++i)
        m_queues[i]->Bind();
}

CWorkerQueue& CAgentScheduler::QueueOf(const CAgent& agent) {
    return *m_queues[agent.m_nWorker];
}

void CAgentScheduler::Stop() {
    m_bStop = true;
    for (auto& queue : m_queues)
        queue->Stop();
    m_registrations.Stop();
}

void CAgentScheduler::Release() {
    const uint64_t nNow = CAckTimes::Now();
    for (CAgent* pAgent : m_agents) {
        pAgent->m_pWaker.store(nullptr, std::memory_order_release);
        pAgent->SetLoop(nullptr);
        pAgent->m_nSchedule.store(CAgent::kScheduleStopped, std::memory_order_release);
        // A wait that the stop cut short counts as far as it went.
        pAgent->ClearBackoff(nNow);
    }
    m_agents.clear();
}

void CAgentScheduler::Wake(CAgent& agent) {
    uint32_t nState = agent.m_nSchedule.load(std::memory_order_acquire);
    for (;;) {
        if (nState == CAgent::kScheduleParked) {
            if (agent.m_nSchedule.compare_exchange_weak(nState, CAgent::kScheduleQueued,
                                                        std::memory_order_acq_rel)) {
                QueueOf(agent).Push(agent);
                return;
            }
        } else if (nState == CAgent::kScheduleRunning) {
            // Its thread parks it only if nothing spoke meanwhile.
            if (agent.m_nSchedule.compare_exchange_weak(nState, CAgent::kScheduleWoken,
                                                        std::memory_order_acq_rel))
                return;
        } else {
            return;
        }
    }
}

void CAgentScheduler::Park(CAgent& agent, uint64_t nWakeMicros, bool bForRoom) {
    const uint64_t nGeneration = agent.m_nParkGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t nState = CAgent::kScheduleRunning;
    if (!agent.m_nSchedule.compare_exchange_strong(nState, CAgent::kScheduleParked,
                                                   std::memory_order_acq_rel)) {
        // Its session spoke while it was being served: it looks again at once.
        agent.m_nSchedule.store(CAgent::kScheduleQueued, std::memory_order_release);
        QueueOf(agent).Push(agent);
        return;
    }
    // From here another thread may wake it; a timer of this generation is
    // then stale and dropped.
    CWorkerQueue& queue = QueueOf(agent);
    if (nWakeMicros != 0)
        queue.AddTimer(agent, nGeneration, nWakeMicros);
    // Its own window has room and the loop's has none: no acknowledgement of
    // its own would wake it.
    if (bForRoom)
        queue.AddRoomWaiter(agent, nGeneration);
}

void CAgentScheduler::Route(CAgent& agent, const AGENT_PLAN& plan, bool bOnLoop) {
    switch (plan.next) {
    case AGENT_PLAN::NEXT::kRegister:
        agent.m_nSchedule.store(CAgent::kScheduleQueued, std::memory_order_release);
        m_registrations.Push(agent);
        break;
    case AGENT_PLAN::NEXT::kTurn:
        agent.m_nSchedule.store(CAgent::kScheduleQueued, std::memory_order_release);
        QueueOf(agent).Push(agent);
        break;
    case AGENT_PLAN::NEXT::kWait:
        Park(agent, plan.nWakeMicros, bOnLoop && agent.WaitsForLoopRoom());
        break;
    }
}

namespace {
// Turns of one agent in one pass of its loop at most: a window's worth.
constexpr int kTurnsInARow = 10;

// One turn, counted; one agent's fault must not end the thread, or the
// agent would leave the queue for good.
void RunTurn(const std::function<void(CAgent&)>& fnRun, CAgent& agent, CTurnCount& turns) {
    try {
        fnRun(agent);
    } catch (const std::exception& e) {
        std::printf("%20s %s\n", "WorkerThread", e.what());
    }
    turns.Add();
}
} // namespace

void CAgentScheduler::Serve(unsigned nIndex, CAgent& agent) {
    CWorkerQueue& queue = *m_queues[nIndex];
    if (m_bFixedStep) {
        RunTurn(m_fnRun, agent, m_turns);
        agent.m_nSchedule.store(CAgent::kScheduleQueued, std::memory_order_release);
        queue.Push(agent);
        return;
    }
    WORKER_VIEW& view = m_views[nIndex];
    if (const uint64_t nNow = m_load.Generation(); nNow != view.nGeneration) {
        view.nGeneration = nNow;
        view.dInterval = m_load.Interval();
        view.backoff = m_load.Backoff();
    }
    AGENT_PLAN plan = agent.Plan(CAckTimes::Now(), view.dInterval, view.backoff);
    // A connection's turns in a row while it may send, so that what they
    // queue leaves in one write; a registration never runs here (it waits
    // for the server: the registration threads take it).
    for (int nTurns = 0; plan.next == AGENT_PLAN::NEXT::kTurn && agent.IsConnected() && nTurns < kTurnsInARow;
         ++nTurns) {
        RunTurn(m_fnRun, agent, m_turns);
        agent.SettleTurn(view.dInterval);
        plan = agent.Plan(CAckTimes::Now(), view.dInterval, view.backoff);
    }
    // Its session changed under it (another thread ended it): it looks again soon.
    if (plan.next == AGENT_PLAN::NEXT::kTurn && !agent.IsConnected())
        plan = {AGENT_PLAN::NEXT::kWait, CAckTimes::Now() + 1000};
    Route(agent, plan, true);
}

void CAgentScheduler::Refresh() {
    const uint64_t nGeneration = m_load.Generation();
    if (nGeneration == m_nGeneration || m_bFixedStep)
        return;
    m_nGeneration = nGeneration;
    const LOAD_SHAPE next = m_load.Current();
    // Agents that wait for their time look at the new interval now, not at
    // the end of the old one.
    if (next.dInterval != m_shape.dInterval) {
        for (auto& queue : m_queues)
            queue->WakeAllTimed();
    }
    if (next.dRamp != m_shape.dRamp)
        m_registrations.SetRamp(next.dRamp);
    if (next.bResume != m_shape.bResume) {
        for (CAgent* pAgent : m_agents)
            pAgent->SetResume(next.bResume);
    }
    m_shape = next;
    m_shape.sources = {};
}

void CAgentScheduler::RunRegistrations() {
    while (!Stopping()) {
        CAgent* pAgent = m_registrations.Take();
        if (!pAgent)
            break;
        RunTurn(m_fnRun, *pAgent, m_turns);
        // A failed registration parks the agent on its worker's timers:
        // this thread goes on with the next one.
        Route(*pAgent, pAgent->Plan(CAckTimes::Now(), m_load.Interval(), m_load.Backoff()), false);
    }
}
