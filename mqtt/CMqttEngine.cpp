#include "mqtt/CMqttEngine.h"

#include <chrono>
#include <thread>

CMqttEngine& CMqttEngine::Instance() {
    static CMqttEngine engine;
    return engine;
}

CMqttEngine::CMqttEngine() {
    for (int i = 0; i < kLoops; ++i)
        m_loops.push_back(std::make_unique<CMqttLoop>());
}

CMqttEngine::~CMqttEngine() {
    m_loops.clear();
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
