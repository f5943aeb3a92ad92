#include "engine/WorkerThread.h"

#include "common/Globals.h"
#include "engine/CAgentFactory.h"

#include <unistd.h>

unsigned WorkerThread(WorkerSlot* pSlot) {
    CAgentFactory* pFactory = pSlot->pOwner;
    pFactory->m_hThreadsGo.Wait();
    pSlot->nThreadId = static_cast<uint32_t>(gettid());
    ++g_nRunningThreads;
    // Sleeps only while none of its agents can act.
    pFactory->m_scheduler.RunWorker(pSlot->nIndex);
    --g_nRunningThreads;
    pSlot->hEnded.Set();
    return 0;
}
