#pragma once
// CMqttObserver: the stand-in's view of what the agents publish. Subscribes
// to "public/node/#" with QoS 1 on the broker and counts every message
// (CObserverCounts). The broker may come up after the stand-in and may go
// away: the observer tries to connect once a second until it is stopped.
//
// One thread of its own owns the client: it connects, polls the socket,
// keeps the connection alive and runs every callback, so nothing else ever
// touches the client while it lives. Other threads read only atomics and the
// counts.
//
// Nothing is lost across a dropped connection: the session is a persistent
// one (clean session off) under a client id that is new for every process,
// so the broker queues the QoS 1 messages meanwhile and no stale session of
// an earlier run can be picked up. Stop unsubscribes before it disconnects,
// so the session left at the broker queues nothing.

#include "devserver/CObserverCounts.h"
#include "platform/Event.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <json/value.h>

struct mosquitto;
struct mosquitto_message;

class CMqttObserver {
public:
    // strUrl: "tcp://host:port" or "ssl://host:port". strCaFile: the CA that
    // the broker's certificate chains to (ssl only; empty: the system's).
    // pSharedCounts: where to count, shared with the observers of the other
    // brokers of one fleet (it must outlive this); null: counts of its own.
    CMqttObserver(std::string strUrl, std::string strCaFile, CObserverCounts* pSharedCounts = nullptr);
    ~CMqttObserver();
    CMqttObserver(const CMqttObserver&) = delete;
    CMqttObserver& operator=(const CMqttObserver&) = delete;

    // Creates the client and starts trying to connect; false with the reason
    // when the address or the CA file cannot be used. The broker need not be up.
    bool Start(std::string& strError);
    // Ends the subscription and the connection, joins the thread, destroys the client.
    void Stop();

    // Subscribed and receiving.
    bool IsSubscribed() const { return m_nState.load() == STATE_SUBSCRIBED; }
    CObserverCounts& Counts() { return m_counts; }
    const CObserverCounts& Counts() const { return m_counts; }
    const std::string& Url() const { return m_strUrl; }
    uint64_t Connects() const { return m_nConnects.load(); }
    // {"url", "connected", "subscribed", "connects", "total": {...}, "lastSecond": {...}}
    // ("connected" and "subscribed" both mean subscribed and receiving).
    Json::Value Snapshot() const;

    // The library's C entry points: each casts its context and forwards.
    static void Connected(mosquitto* pClient, void* pContext, int nResult);
    static void Disconnected(mosquitto* pClient, void* pContext, int nResult);
    static void Subscribed(mosquitto* pClient, void* pContext, int nMid, int nCount, const int* pGranted);
    static void Unsubscribed(mosquitto* pClient, void* pContext, int nMid);
    static void MessageArrived(mosquitto* pClient, void* pContext, const mosquitto_message* pMessage);
    static void Logged(mosquitto* pClient, void* pContext, int nLevel, const char* pszText);

private:
    enum STATE { STATE_IDLE, STATE_CONNECTING, STATE_CONNECTED, STATE_SUBSCRIBING, STATE_SUBSCRIBED };
    using CLOCK = std::chrono::steady_clock;

    struct CLIENT_DELETER {
        void operator()(mosquitto* pClient) const;
    };

    void LoopThread();
    void Connect();
    void Subscribe();
    // One wait for the socket (at most nTimeoutMs), then whatever it allows.
    void Service(int nTimeoutMs);
    // The connection is gone, or never came: one line, then retry.
    void ConnectionEnded(int nResult);
    // At stop: unsubscribe, disconnect, each within the bound.
    void EndSession();
    std::string FailureText(int nResult) const;

    void OnConnect(int nResult);
    void OnDisconnect(int nResult);
    void OnSubscribe(int nMid, int nCount, const int* pGranted);
    void OnUnsubscribe(int nMid);
    void OnMessage(const mosquitto_message* pMessage);
    void OnLog(int nLevel, const char* pszText);
    // A state change line, at most once per outage for repeated failures.
    void Report(const std::string& strText);

    std::string m_strUrl;
    std::string m_strCaFile;
    std::string m_strClientId;
    std::string m_strHost;
    int m_nPort = 0;
    bool m_bTls = false;
    std::unique_ptr<mosquitto, CLIENT_DELETER> m_pClient;
    std::atomic<int> m_nState{STATE_IDLE};
    std::atomic<uint64_t> m_nConnects{0};
    Event m_hStop;
    std::thread m_thread;
    std::unique_ptr<CObserverCounts> m_pOwnCounts;
    CObserverCounts& m_counts;

    // The loop thread's own, like everything the callbacks touch below.
    bool m_bFailureReported = false;
    bool m_bStopping = false;
    bool m_bUnsubscribed = false;
    bool m_bOutOnly = false;
    int m_nSubscribeMid = 0;
    int m_nUnsubscribeMid = 0;
    // The library's last error line (its TLS failures say more than a code).
    std::string m_strLastError;
    CLOCK::time_point m_nextAttempt{};
    CLOCK::time_point m_connectStarted{};
    CLOCK::time_point m_nextSubscribe{};
};
