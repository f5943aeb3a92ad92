#pragma once
// CMqttObserver: the stand-in's view of what the agents publish. Subscribes
// to "public/node/#" with QoS 1 on the broker and counts every message
// (CObserverCounts). The broker may come up after the stand-in and may go
// away: the observer tries to connect once a second until it is stopped.
//
// Nothing is lost across a dropped connection: the session is an MQTT 5 one
// that the broker keeps for a while (kSessionExpiry) and resumes with the
// QoS 1 messages it queued meanwhile; the first connect starts it clean so a
// stale session of an earlier run is never picked up, and Stop ends it.

#include "devserver/CObserverCounts.h"
#include "platform/Event.h"

#include <MQTTAsync.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <json/value.h>

class CMqttObserver {
public:
    // strUrl: "tcp://host:port" or "ssl://host:port". strCaFile: the CA that
    // the broker's certificate chains to (ssl only; empty: the system's).
    CMqttObserver(std::string strUrl, std::string strCaFile);
    ~CMqttObserver();
    CMqttObserver(const CMqttObserver&) = delete;
    CMqttObserver& operator=(const CMqttObserver&) = delete;

    // Creates the client and starts trying to connect; false with the reason
    // when the address or the CA file cannot be used. The broker need not be up.
    bool Start(std::string& strError);
    // Ends the session at the broker, destroys the client, joins the thread.
    void Stop();

    // Subscribed and receiving.
    bool IsSubscribed() const { return m_nState.load() == STATE_SUBSCRIBED; }
    CObserverCounts& Counts() { return m_counts; }
    // {"url", "connected", "connects", "total": {...}, "lastSecond": {...}}.
    Json::Value Snapshot() const;

    // The library's C entry points: each casts its context and forwards.
    static void ConnectSucceeded(void* pContext, MQTTAsync_successData5* pResponse);
    static void ConnectFailed(void* pContext, MQTTAsync_failureData5* pResponse);
    static void SubscribeSucceeded(void* pContext, MQTTAsync_successData5* pResponse);
    static void SubscribeFailed(void* pContext, MQTTAsync_failureData5* pResponse);
    static void DisconnectSucceeded(void* pContext, MQTTAsync_successData5* pResponse);
    static void DisconnectFailed(void* pContext, MQTTAsync_failureData5* pResponse);
    static void ConnectionLost(void* pContext, char* pszCause);
    static int MessageArrived(void* pContext, char* pszTopic, int nTopicLen, MQTTAsync_message* pMessage);

private:
    enum STATE { STATE_IDLE, STATE_CONNECTING, STATE_CONNECTED, STATE_SUBSCRIBING, STATE_SUBSCRIBED };

    struct HANDLE_DELETER {
        void operator()(void* hClient) const;
    };

    void RetryThread();
    void Connect();
    void Subscribe();
    void OnConnect(MQTTAsync_successData5* pResponse);
    void OnConnectFailure(MQTTAsync_failureData5* pResponse);
    void OnSubscribe(MQTTAsync_successData5* pResponse);
    void OnSubscribeFailure(MQTTAsync_failureData5* pResponse);
    void OnDisconnect();
    void OnConnLost(char* pszCause);
    int OnMessageArrived(char* pszTopic, int nTopicLen, MQTTAsync_message* pMessage);
    // A state change line, at most once per outage for repeated failures.
    void Report(const std::string& strText);

    std::string m_strUrl;
    std::string m_strCaFile;
    std::string m_strClientId;
    std::unique_ptr<void, HANDLE_DELETER> m_hClient;
    std::atomic<int> m_nState{STATE_IDLE};
    std::atomic<uint64_t> m_nConnects{0};
    // After the first successful connect the broker holds our session: later
    // connects resume it.
    std::atomic<bool> m_bSessionStarted{false};
    // The failure line was printed; cleared by the next success.
    std::atomic<bool> m_bFailureReported{false};
    Event m_hStop;
    Event m_hDisconnected;
    std::thread m_retryThread;
    CObserverCounts m_counts;
};
