#include "engine/WorkerThread.h"

#include "agent/CAgent.h"
#include "common/Globals.h"
#include "engine/CAgentFactory.h"

#include <cstdio>
#include <exception>
#include <unistd.h>

unsigned WorkerThread(WorkerSlot* pSlot) {
    CAgentFactory* pFactory = pSlot->pOwner;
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
        pFactory->PushAgent(pFactory->m_agents, agent);
        ++pFactory->m_nRunLoop;
    }
    --g_nRunningThreads;
    pSlot->hEnded.Set();
    return 0;
}
