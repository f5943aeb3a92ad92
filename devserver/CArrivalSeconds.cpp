#include "devserver/CArrivalSeconds.h"

void CArrivalSeconds::Add() {
    std::lock_guard<std::mutex> lock(m_mutex);
    AddLocked(std::chrono::steady_clock::now());
}

void CArrivalSeconds::AddAt(std::chrono::steady_clock::time_point when) {
    std::lock_guard<std::mutex> lock(m_mutex);
    AddLocked(when);
}

void CArrivalSeconds::AddLocked(std::chrono::steady_clock::time_point when) {
    if (!m_bAny) {
        m_bAny = true;
        m_first = when;
        m_firstWall = std::chrono::system_clock::now();
    }
    const auto elapsed = when > m_first ? when - m_first : std::chrono::steady_clock::duration::zero();
    const auto nSecond =
        static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    if (nSecond >= m_nMaxSeconds) {
        ++m_nBeyond;
        return;
    }
    if (nSecond >= m_perSecond.size())
        m_perSecond.resize(nSecond + 1, 0);
    ++m_perSecond[nSecond];
}

Json::Value CArrivalSeconds::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value doc(Json::objectValue);
    if (m_bAny)
        doc["first_epoch_s"] = std::chrono::duration<double>(m_firstWall.time_since_epoch()).count();
    Json::Value& perSecond = doc["per_second"] = Json::Value(Json::arrayValue);
    for (uint64_t n : m_perSecond)
        perSecond.append(Json::UInt64(n));
    doc["beyond"] = Json::UInt64(m_nBeyond);
    return doc;
}
