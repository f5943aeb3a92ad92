#pragma once
#include "mqtt/CMqttLoop.h"
#include "mqtt/CTlsContexts.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// The MQTT engine of the process: the I/O loops that own the clients'
// connections, the shared TLS contexts, and the bound on connects in flight.
// Made on first use and kept until the process ends.
class CMqttEngine {
public:
    // The number of loops (see docs/platform.md for the measurement behind
    // it); a build may set another to compare.
#ifdef PLINTA_MQTT_LOOPS
    static constexpr int kLoops = PLINTA_MQTT_LOOPS;
#else
    static constexpr int kLoops = 2;
#endif
    // The broker's listen backlog is 100: more connects at once than that
    // are dropped by the kernel and retried a second later.
    static constexpr int kMaxConnectsInFlight = 64;

    static CMqttEngine& Instance();
    CMqttEngine(const CMqttEngine&) = delete;
    CMqttEngine& operator=(const CMqttEngine&) = delete;

    CTlsContexts& TlsContexts() {
        return m_tls;
    }
    // The loops in turn, for new clients.
    CMqttLoop& NextLoop();
    size_t LoopCount() const {
        return m_loops.size();
    }
    CMqttLoop& Loop(size_t n) {
        return *m_loops[n];
    }

    // Waits (at most 3 s) for a free connect; false when none came free.
    bool AcquireConnectSlot();
    void ReleaseConnectSlot();

private:
    CMqttEngine();
    ~CMqttEngine();

    CTlsContexts m_tls;
    std::vector<std::unique_ptr<CMqttLoop>> m_loops;
    std::atomic<unsigned> m_nNext{0};
    std::mutex m_connectMutex;
    // Signalled when a connect slot comes free.
    std::condition_variable m_connectFree;
    int m_nConnects = 0;
};
