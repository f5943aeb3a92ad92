#include "mqtt/CMqttEngine.h"

#include <mosquitto.h>

#include <chrono>
#include <thread>

CMqttEngine& CMqttEngine::Instance() {
    static CMqttEngine engine;
    return engine;
}

CMqttEngine::CMqttEngine() {
    // Not thread-safe (it sets up the TLS library's indexes): here, once,
    // before any loop runs.
    mosquitto_lib_init();
    m_creator = std::make_unique<CClientCreator>();
    for (int i = 0; i < kLoops; ++i)
        m_loops.push_back(std::make_unique<CMqttLoop>());
}

CMqttEngine::~CMqttEngine() {
    m_loops.clear();
    m_creator.reset();
    mosquitto_lib_cleanup();
}

CMqttLoop& CMqttEngine::NextLoop() {
    return *m_loops[m_nNext.fetch_add(1, std::memory_order_relaxed) % m_loops.size()];
}

bool CMqttEngine::AcquireConnectSlot() {
    constexpr auto kStep = std::chrono::milliseconds(2);
    for (int i = 0; i < 1500; ++i) {
        int n = m_nConnects.load();
        while (n < kMaxConnectsInFlight) {
            if (m_nConnects.compare_exchange_weak(n, n + 1))
                return true;
        }
        std::this_thread::sleep_for(kStep);
    }
    return false;
}

void CMqttEngine::ReleaseConnectSlot() {
    m_nConnects.fetch_sub(1);
}
