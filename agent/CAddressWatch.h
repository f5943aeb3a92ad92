#pragma once
// CAddressWatch: tells cheaply whether the host's addresses may have changed
// since a moment before. A thread of its own reads the kernel's routing
// notifications (IPv4 address and link changes) and moves a generation
// counter on for each; a reader compares the counter with the one it saw at
// its last lookup, which is one atomic load. A notification that the kernel
// could not deliver (a full socket buffer) counts as a change too.

#include <atomic>
#include <cstdint>
#include <thread>

class CAddressWatch {
public:
    // Generation() when nothing is watched: every lookup must be a fresh one.
    static constexpr uint64_t kNotWatching = 0;

    CAddressWatch();
    ~CAddressWatch();
    CAddressWatch(const CAddressWatch&) = delete;
    CAddressWatch& operator=(const CAddressWatch&) = delete;

    // The process's watch, started on first use and stopped at exit.
    static CAddressWatch& Instance();

    // Moves on after every change the kernel reports; never kNotWatching while watching.
    uint64_t Generation() const { return m_nGeneration.load(std::memory_order_acquire); }

    // Fresh lookups made by the cache behind it, for tests and benchmarks.
    void CountLookup() { m_nLookups.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Lookups() const { return m_nLookups.load(std::memory_order_relaxed); }

private:
    void WatchThread();

    int m_nNetlink = -1;
    int m_nWake = -1;
    std::atomic<uint64_t> m_nGeneration{kNotWatching};
    std::atomic<uint64_t> m_nLookups{0};
    std::thread m_thread;
};
