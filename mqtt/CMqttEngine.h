#pragma once
#include "mqtt/CMqttLoop.h"
#include "mqtt/CTlsContexts.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// The MQTT engine of the process: the I/O loops that own the clients'
// connections (and, bound to them, the workers' agents), the shared TLS
// contexts, and the bound on connects in flight. Made on first use and kept
// until the process ends; a loop, once made, lives as long, so that no
// client can outlive the loop it was attached to.
class CMqttEngine {
public:
    // The loops made at the first use, for clients that no worker owns (the
    // workers ask for as many as they are: EnsureLoops).
    static constexpr int kLoops = 2;
    // The most loops there can be: the most workers a start may have.
    static constexpr size_t kMaxLoops = 256;
    // Documents the broker has not acknowledged yet, over all loops in use,
    // spread evenly over them. Bounded so that the broker's queue, and with
    // it the delay of every answer it owes (CONNACK, PUBACK, PINGRESP), stays
    // short however many agents there are: its throughput needs only enough
    // in flight to keep it busy. With a window per client alone the broker's
    // queue grows with the agents: with many thousands, answers took
    // seconds, keep-alives ran out and stops waited out their bound
    // (docs/performance.md).
    static constexpr int32_t kMaxDocumentsInFlight = 16384;
    // The broker's listen backlog is 100: more connects at once than that
    // are dropped by the kernel and retried a second later.
    static constexpr int kMaxConnectsInFlight = 64;

    static CMqttEngine& Instance();
    CMqttEngine(const CMqttEngine&) = delete;
    CMqttEngine& operator=(const CMqttEngine&) = delete;

    CTlsContexts& TlsContexts() { return m_tls; }
    // The loops in turn, for new clients that no worker owns.
    CMqttLoop& NextLoop();
    size_t LoopCount() const { return m_nLoops.load(std::memory_order_acquire); }
    CMqttLoop& Loop(size_t n) { return *m_loops[n]; }
    // At least nLoops loops (at most kMaxLoops), each running, the first
    // nLoops sharing the documents' bound among them; returns how many there
    // are, fewer when the system refused a thread (nError then says why).
    size_t EnsureLoops(size_t nLoops, int& nError);

    // Waits (at most 3 s) for a free connect; false when none came free.
    bool AcquireConnectSlot();
    void ReleaseConnectSlot();

private:
    CMqttEngine();
    ~CMqttEngine();

    CTlsContexts m_tls;
    // Filled in order and never shrunk: a reader that saw m_nLoops may use
    // as many without a lock.
    std::array<std::unique_ptr<CMqttLoop>, kMaxLoops> m_loops;
    std::atomic<size_t> m_nLoops{0};
    std::mutex m_loopsMutex;
    std::atomic<unsigned> m_nNext{0};
    std::mutex m_connectMutex;
    // Signalled when a connect slot comes free.
    std::condition_variable m_connectFree;
    int m_nConnects = 0;
};
