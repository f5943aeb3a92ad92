#include "mqtt/CMqttEngine.h"

#include <chrono>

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
    std::unique_lock<std::mutex> lock(m_connectMutex);
    if (!m_connectFree.wait_for(lock, std::chrono::seconds(3),
                                [this] { return m_nConnects < kMaxConnectsInFlight; }))
        return false;
    ++m_nConnects;
    return true;
}

void CMqttEngine::ReleaseConnectSlot() {
    {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        --m_nConnects;
    }
    m_connectFree.notify_one();
}
