#include "mqtt/CMqttEngine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

CMqttEngine& CMqttEngine::Instance() {
    static CMqttEngine engine;
    return engine;
}

CMqttEngine::CMqttEngine() {
    int nError = 0;
    EnsureLoops(kLoops, nError);
}

CMqttEngine::~CMqttEngine() {
    for (auto& loop : m_loops)
        loop.reset();
}

CMqttLoop& CMqttEngine::NextLoop() {
    const size_t nLoops = std::max<size_t>(1, LoopCount());
    return *m_loops[m_nNext.fetch_add(1, std::memory_order_relaxed) % nLoops];
}

size_t CMqttEngine::EnsureLoops(size_t nLoops, int& nError) {
    nError = 0;
    nLoops = std::clamp<size_t>(nLoops, 1, kMaxLoops);
    std::lock_guard<std::mutex> lock(m_loopsMutex);
    size_t nMade = m_nLoops.load(std::memory_order_relaxed);
    while (nMade < nLoops) {
        auto loop = std::make_unique<CMqttLoop>();
        if (!loop->Running()) {
            nError = loop->StartError() != 0 ? loop->StartError() : EAGAIN;
            break;
        }
        m_loops[nMade++] = std::move(loop);
        m_nLoops.store(nMade, std::memory_order_release);
    }
    const size_t nInUse = std::min(nLoops, nMade);
    const int32_t nBound = std::max<int32_t>(256, kMaxDocumentsInFlight / static_cast<int32_t>(nInUse));
    for (size_t i = 0; i < nMade; ++i)
        m_loops[i]->SetDocumentBound(nBound);
    return nInUse;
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
