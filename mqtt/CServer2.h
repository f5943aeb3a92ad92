#pragma once
#include "common/CAppLog.h"
#include "common/CLock.h"
#include "mqtt/AGENT_PATH.h"
#include "mqtt/CMQTT.h"
#include "mqtt/SERVER_STAT.h"

#include <json/json.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CTesterMetrics;

// The MQTT session of one virtual agent: the message-server address it was
// told to use, its current MQTT client, the connect with the last will, the
// subscriptions and the "online"/"offline" status, the lost connection, the
// tear-down, and everything the agent publishes.
//
// Threads: the agent's worker runs the operations; the loop that owns the
// client runs the callbacks (through CSessionLink); the dialog thread may
// disconnect after the workers have ended. Every operation takes its own
// reference to m_client (an atomic shared pointer) and works on it.
//
// A derived class supplies the four operations below (the engine's
// CAgentHelper3). Its GetValue is called from the loops too (OnConnect sends
// the status), so a derived class is either disconnected before it is
// destroyed (the factory's stop does so) or calls DetachSession at the start
// of its own destructor.
class CServer2 : public SERVER_STAT {
public:
    // The topic table, in this order; BuildTopics fills it from the device id.
    enum TOPIC_ENTRY {
        TOPIC_USER_IN,            // "public/node/user/<id>/i", subscribed
        TOPIC_USER_OUT,           // "public/node/user/<id>/o", channel 1
        TOPIC_LIVE_IN,            // "public/node/liveresponse/<id>/i", subscribed
        TOPIC_LIVE_OUT,           // "public/node/liveresponse/<id>/o", channel 2
        TOPIC_COMMAND_IN,         // "public/node/command/<id>/i", subscribed
        TOPIC_COMMAND_OUT,        // "public/node/command/<id>/o", not used
        TOPIC_STATUS,             // "public/node/status": status documents and the will
        TOPIC_SYSTEM,             // "public/node/system", channel 4
        TOPIC_PROC,               // "public/node/proc", channel 5
        TOPIC_SHARED_COMMAND_IN,  // "public/node/command/i", subscribed
        TOPIC_SHARED_COMMAND_OUT, // "public/node/command/o", channel 3
        TOPIC_COUNT
    };
    // One connection's life as the session sees it.
    enum class SESSION_STATE {
        kIdle,          // no client, or one made and not yet connecting
        kConnecting,    // connect started, no CONNACK yet
        kOnline,        // CONNACK came; documents may go
        kDisconnecting, // the session is being ended ("offline" sent, DISCONNECT asked for)
        kEnded          // the connection is over (ended, refused, lost or failed)
    };
    // Told the outcome of every message: (m_observerContext, success, tag).
    using Observer = std::function<void(uintptr_t, bool, int32_t)>;

    CServer2();
    virtual ~CServer2();
    CServer2(const CServer2&) = delete;
    CServer2& operator=(const CServer2&) = delete;

    // For "DeviceID" and "DeviceTicket" (any case) calls fn once with the
    // agent's device id or ticket (possibly empty) and returns true; false
    // makes ConnectToServer give up.
    virtual bool GetValue(const char* pszKey, const std::function<void(std::string&)>& fn) = 0;
    // Not called by the session.
    virtual void SetValue(const char* pszKey, const char* pszValue,
                          const std::function<void(std::string&)>& fn) = 0;
    // Not called by anything; derived classes give it an empty body.
    virtual void Reserved3() = 0;
    // The agent's path record; the session reads m_strCaFile.
    virtual const AGENT_PATH& GetPathRecord() = 0;

    // The message-server address of the registration answer (may be null).
    // Without "tcp://" or "ssl://" (any case) in front, "tcp://" is put there.
    void SetMessageServer(const char* pszServer);
    // Opens a session to the message server unless one is open to it or a
    // connect/disconnect is pending; leaves the old server first when the
    // address changed.
    void ConnectToServer();
    bool IsConnected();
    SESSION_STATE SessionState() const;
    // Ends the session without waiting: "offline" when it had announced
    // "online", then the DISCONNECT once that is acknowledged; the rest
    // happens in the callbacks, and OnSessionReady tells when it is over.
    void EndSession(const char* pszCause);
    // While disconnecting: when (CAckTimes::Now) the end must be over; past
    // it, AbandonSession lets the client go as it is.
    uint64_t DisconnectDeadline() const;
    void AbandonSession();
    // The local address the MQTT socket is bound to (empty: the system's choice).
    void SetSourceAddress(std::string strAddress);
    // A connect was started and has neither completed nor failed yet.
    bool IsConnectPending() const;
    // The client would take another document now (connected, window not full).
    bool HasRoomToSend() const;
    // Takes the client out of the session first (a connect still pending
    // then never announces "online"), then: "offline" when it had announced
    // "online", a wait for the acknowledgements in flight, the disconnect,
    // a wait for it, all within 3 s; then the client is let go.
    void DisconnectFromServer(const char* pszCause);
    // Cuts the callbacks off this session and lets the current client go
    // without sending anything. The destructor does it.
    void DetachSession();

    // Stamps "id" and "ticket" on the document.
    void SetAgentKey(Json::Value& doc);
    // The same, skipped when the document already carries the agent's
    // current identity (the SYSTEM document, sent every turn).
    void SetAgentKeyIfChanged(Json::Value& doc);
    // Channel 1 user output, 2 live-response output, 3 shared command output,
    // 4 system, 5 proc; others publish nothing. The document is stamped in
    // every case. Result: payload bytes the library accepted, else 0.
    uint64_t Send(int nChannel, Json::Value& doc);
    // The same for a document that was due at nDueMicros (CAckTimes::Now's
    // clock): its acknowledgement is timed from then, not from the hand-over.
    uint64_t Send(int nChannel, Json::Value& doc, uint64_t nDueMicros);
    uint64_t Send(const char* pszTopic, Json::Value& doc);
    // Two messages while connected: the status document on
    // "public/node/status" and its copy with "command" "STATUS" on the user
    // output topic.
    void SendStatus(const char* pszCause, const char* pszStatus);
    void BuildTopics(const char* pszDeviceId);
    // QoS 1, not retained. The length when the library took the message, else 0.
    uint32_t Publish(const char* pszTopic, const char* pData, uint32_t nLength);
    uint32_t PublishChannel(int nChannel, const char* pData, uint32_t nLength);

    // The current MQTT client (may be empty).
    std::shared_ptr<CMQTT> Client() const { return m_client.load(); }
    const std::string& Topic(int nEntry) const { return m_topics[nEntry]; }

    // The delivery observer: set before the first connect, left alone while
    // a session runs. No part of the tester installs one.
    uintptr_t m_observerContext = 0;
    Observer m_observer;
    // Where the session's connects, acknowledgements and their times are
    // counted (null: nothing is measured). Set before the first connect; a
    // client takes it when it is made. It must outlive the session's clients
    // until they are released (the factory's does).
    CTesterMetrics* m_pMetrics = nullptr;

protected:
    // The session may let its agent act again: the CONNACK (or a refusal),
    // an acknowledgement that opened the window, the end of the connection.
    // Runs on the I/O loop that owns the client, so it must be short.
    virtual void OnSessionReady() {}

    CAppLog m_appLog;
    CLock m_sessionLock;
    std::atomic<std::shared_ptr<CMQTT>> m_client;
    bool m_bServerChanged = true;
    std::string m_strServer;
    std::array<std::string, TOPIC_COUNT> m_topics;
    std::string m_strSourceAddress;

private:
    friend class CSessionLink;

    bool Connect();
    void RequestDisconnect(CMQTT& client, const char* pszCause);
    bool Subscribe(CMQTT& client, int nEntry);
    // Send's channel publishing on the client it already holds (one load of
    // m_client per document).
    uint32_t PublishChannelOn(CMQTT& client, int nChannel, const char* pData, uint32_t nLength,
                              uint64_t nDueMicros = 0);
    uint32_t PublishOn(CMQTT& client, const char* pszTopic, const char* pData, uint32_t nLength,
                       bool bBounded = true, bool bOffline = false, uint64_t nDueMicros = 0);
    void SendStatusOn(CMQTT& client, const char* pszCause, const char* pszStatus);

    // Callbacks, reached through the client's CSessionLink on its loop.
    void OnConnect(CMQTT& client);
    void OnConnectFailure(CMQTT& client);
    void OnConnLost(CMQTT& client);
    void OnDisconnect(CMQTT& client);
    void OnPublish(CMQTT& client);
    void OnPublishFailure(CMQTT& client);
};
