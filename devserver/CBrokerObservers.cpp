#include "devserver/CBrokerObservers.h"

CBrokerObservers::~CBrokerObservers() {
    Stop();
}

bool CBrokerObservers::Start(const std::vector<std::string>& urls, const std::string& strCaFile,
                             std::string& strError) {
    for (const std::string& strUrl : urls) {
        m_observers.push_back(std::make_unique<CMqttObserver>(strUrl, strCaFile, &m_counts));
        if (!m_observers.back()->Start(strError))
            return false;
    }
    return true;
}

void CBrokerObservers::Stop() {
    for (auto& pObserver : m_observers)
        pObserver->Stop();
}

bool CBrokerObservers::IsSubscribed() const {
    for (const auto& pObserver : m_observers)
        if (!pObserver->IsSubscribed())
            return false;
    return !m_observers.empty();
}

Json::Value CBrokerObservers::Snapshot() const {
    Json::Value doc = m_counts.Snapshot();
    Json::Value urls(Json::arrayValue);
    Json::UInt64 nConnects = 0;
    for (const auto& pObserver : m_observers) {
        urls.append(pObserver->Url());
        nConnects += pObserver->Connects();
    }
    doc["url"] = m_observers.empty() ? std::string() : m_observers.front()->Url();
    doc["urls"] = urls;
    // Read once: the two members must not disagree when a broker drops
    // between two readings.
    const bool bSubscribed = IsSubscribed();
    doc["connected"] = bSubscribed;
    doc["subscribed"] = bSubscribed;
    doc["connects"] = nConnects;
    return doc;
}
