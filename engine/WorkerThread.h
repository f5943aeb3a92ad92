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

// Takes the next agent from the owner's list, runs one iteration of it,
// gives it back at the end of the list; until the owner's stop event is set.
unsigned WorkerThread(WorkerSlot* pSlot);
