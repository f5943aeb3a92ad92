#pragma once
// CBrokerObservers: the stand-in's view of every broker that its
// registration answers send agents to. A fleet spreads its agents over
// several brokers, and what they publish is only whole when all of them are
// watched: one CMqttObserver per broker, all counting into one
// CObserverCounts, so the figures read as those of one broker.
#include "devserver/CMqttObserver.h"
#include "devserver/CObserverCounts.h"

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

class CBrokerObservers {
public:
    CBrokerObservers() = default;
    ~CBrokerObservers();
    CBrokerObservers(const CBrokerObservers&) = delete;
    CBrokerObservers& operator=(const CBrokerObservers&) = delete;

    // One observer for each address (see CMqttObserver::Start); false with
    // the reason of the first that cannot start.
    bool Start(const std::vector<std::string>& urls, const std::string& strCaFile, std::string& strError);
    void Stop();
    // Every broker subscribed and receiving.
    bool IsSubscribed() const;
    CObserverCounts& Counts() { return m_counts; }
    const CObserverCounts& Counts() const { return m_counts; }
    // As CMqttObserver::Snapshot, for all of them: "url" the first address,
    // "urls" all, "connected"/"subscribed" true when every one is, "connects"
    // their sum.
    Json::Value Snapshot() const;

private:
    // Before the observers, which count into it until they stop.
    CObserverCounts m_counts;
    std::vector<std::unique_ptr<CMqttObserver>> m_observers;
};
