#pragma once
#include "platform/Event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class CAgentFactory;

// One worker thread's record, kept in the factory's m_workers; the thread
// receives a pointer to it, so the vector is not resized while workers run.
struct WorkerSlot {
    uint32_t nIndex = 0;
    std::thread hThread;
    // The kernel's id of the thread, written by the thread as it begins.
    std::atomic<uint32_t> nThreadId{0};
    CAgentFactory* pOwner = nullptr;
    // Signalled as the thread ends, so its join can be bounded.
    Event hEnded;
};

// Runs the agents of its slot that can act, one turn each in the order they
// became able to, until the owner's scheduler stops (CAgentScheduler).
unsigned WorkerThread(WorkerSlot* pSlot);
