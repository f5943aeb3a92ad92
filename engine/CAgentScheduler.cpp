#include "engine/CAgentScheduler.h"

#include "agent/CAgent.h"
#include "engine/CLoadControl.h"
#include "mqtt/CAckTimes.h"

#include <cstdio>
#include <exception>

CAgentScheduler::CAgentScheduler(CTurnCount& turns, CLoadControl& load, std::function<void(CAgent&)> fnRun)
    : m_turns(turns), m_load(load), m_fnRun(std::move(fnRun)) {}

void CAgentScheduler::Start(const std::vector<CAgent*>& agents, unsigned nWorkers, bool bFixedStep) {
    m_bStop = false;
    m_bFixedStep = bFixedStep;
    m_agents = agents;
    const unsigned nQueues = nWorkers > 0 ? nWorkers : 1;
    while (m_queues.size() < nQueues)
        m_queues.push_back(std::make_unique<CWorkerQueue>());
    for (auto& queue : m_queues)
        queue->Reset();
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
        agent.m_nSchedule.store(CAgent::kScheduleQueued, std::memory_order_relaxed);
        agent.m_pWaker.store(this, std::memory_order_release);
    }
    // Each agent has its address now; the list can be large, and only the
    // interval and the ramp are looked at again.
    m_shape.sources = {};
    if (bFixedStep) {
        for (CAgent* pAgent : agents)
            QueueOf(*pAgent).Push(*pAgent);
        return;
    }
    m_registrations.Start(agents, shape.dRamp);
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

void CAgentScheduler::Park(CAgent& agent, uint64_t nWakeMicros) {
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
    if (nWakeMicros != 0)
        QueueOf(agent).AddTimer(agent, nGeneration, nWakeMicros);
}

void CAgentScheduler::Route(CAgent& agent, const AGENT_PLAN& plan) {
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
        Park(agent, plan.nWakeMicros);
        break;
    }
}

namespace {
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

void CAgentScheduler::RunWorker(unsigned nIndex) {
    CWorkerQueue& queue = *m_queues[nIndex % m_queues.size()];
    uint64_t nGeneration = m_load.Generation();
    double dInterval = m_load.Interval();
    BACKOFF_POLICY backoff = m_load.Backoff();
    while (!Stopping()) {
        CAgent* pAgent = queue.Take();
        if (!pAgent)
            break;
        CAgent& agent = *pAgent;
        if (m_bFixedStep) {
            RunTurn(m_fnRun, agent, m_turns);
            agent.m_nSchedule.store(CAgent::kScheduleQueued, std::memory_order_release);
            queue.Push(agent);
            continue;
        }
        if (const uint64_t nNow = m_load.Generation(); nNow != nGeneration) {
            nGeneration = nNow;
            dInterval = m_load.Interval();
            backoff = m_load.Backoff();
        }
        AGENT_PLAN plan = agent.Plan(CAckTimes::Now(), dInterval, backoff);
        if (plan.next == AGENT_PLAN::NEXT::kTurn) {
            RunTurn(m_fnRun, agent, m_turns);
            agent.SettleTurn(dInterval);
            plan = agent.Plan(CAckTimes::Now(), dInterval, backoff);
        }
        Route(agent, plan);
    }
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
        Route(*pAgent, pAgent->Plan(CAckTimes::Now(), m_load.Interval(), m_load.Backoff()));
    }
}
