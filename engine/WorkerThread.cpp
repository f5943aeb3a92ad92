#include "engine/WorkerThread.h"

#include "agent/CAgent.h"
#include "common/Globals.h"
#include "engine/CAgentFactory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <unistd.h>

namespace {
// A connected agent whose client has no room for another document: its turn
// published nothing and the next would not either until the broker answers.
bool IsWaitingForTheBroker(CAgent& agent) {
    return agent.IsConnected() && !agent.HasRoomToSend();
}

// After a full round of such turns in a row a worker pauses: spinning over
// agents that all wait for acknowledgements only takes the processor from
// the loops that read them.
constexpr auto kWaitingPause = std::chrono::microseconds(100);

// While an agent registers, every worker pauses briefly after each turn.
// Registrations are one at a time in the whole process, and the registering
// worker waited for the processor at every step of its exchange with the
// server while the others spun over agents that could not publish or could
// not register: a 6,000-agent ramp registered 40 agents a second, 150-200
// with the pause. A worker still makes thousands of turns a second meanwhile,
// more than the broker takes documents.
constexpr auto kRegistrationPause = std::chrono::microseconds(100);
} // namespace

unsigned WorkerThread(WorkerSlot* pSlot) {
    CAgentFactory* pFactory = pSlot->pOwner;
    size_t nWaitingTurns = 0;
    pSlot->nThreadId = static_cast<uint32_t>(gettid());
    ++g_nRunningThreads;
    while (!pFactory->m_hStop.Wait(std::chrono::milliseconds(0))) {
        std::shared_ptr<CAgent> agent = pFactory->PopAgent(pFactory->m_agents);
        if (!agent) {
            pFactory->m_hStop.Wait(std::chrono::milliseconds(1));
            continue;
        }
        try {
            pFactory->RunOne(*agent);
        } catch (const std::exception& e) {
            // One agent's fault must not end the thread, or the agent would leave the queue for good.
            std::printf("%20s %s\n", "WorkerThread", e.what());
        }
        const bool bWaiting = IsWaitingForTheBroker(*agent);
        pFactory->PushAgent(pFactory->m_agents, agent);
        ++pFactory->m_nRunLoop;
        nWaitingTurns = bWaiting ? nWaitingTurns + 1 : 0;
        if (nWaitingTurns >=
            static_cast<size_t>(std::max(1, g_nAgentInstances.load(std::memory_order_relaxed)))) {
            nWaitingTurns = 0;
            std::this_thread::sleep_for(kWaitingPause);
        } else if (g_bRegistering.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(kRegistrationPause);
        }
    }
    --g_nRunningThreads;
    pSlot->hEnded.Set();
    return 0;
}
