#pragma once
#include "common/CAppLog.h"
#include "common/CLock.h"
#include "mqtt/AGENT_PATH.h"
#include "mqtt/CEventsGate.h"
#include "mqtt/CMQTT.h"
#include "mqtt/CTopicTable.h"
#include "mqtt/IMqttEvents.h"
#include "mqtt/SERVER_STAT.h"

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class CTesterMetrics;
class IAgent2;

// The MQTT session of one virtual agent: the message-server address it was
// told to use, its current MQTT client, the connect with the last will, the
// subscriptions and the "online"/"offline" status, the lost connection, the
// end, and everything the agent publishes.
//
// The session's life is one state value (SESSION_STATE) under m_stateMutex:
// every change of it, and the connect and connection figures that go with
// it, happen under that lock, whether the agent's worker asks for them or a
// client's event brings them. Readers (IsConnected, the document path) look
// at it without the lock.
//
// Threads: the agent's worker runs the operations; the loop that drives the
// client runs the events (IMqttEvents, through the session's events gate);
// the dialog thread may end sessions after the workers have ended. Every
// operation takes its own reference to m_client (an atomic shared pointer)
// and works on it; only code holding m_stateMutex changes it.
//
// A derived class supplies the four operations below (the engine's
// CAgentHelper3). Its GetValue is called from the loops too (the "online"
// status), and so is OnSessionReady: a class that overrides either calls
// DetachSession at the start of its own destructor (the factory's stop
// disconnects first as well).
class CServer2 : public SERVER_STAT, private IMqttEvents {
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
    static_assert(TOPIC_COUNT == CTopicTable::kCount);
    // One connection's life as the session sees it.
    enum class SESSION_STATE {
        kIdle,          // no client, or one made and not yet connecting
        kConnecting,    // connect started, no CONNACK yet
        kOnline,        // CONNACK came; documents may go
        kDisconnecting, // the session is being ended ("offline" sent, DISCONNECT asked for)
        kEnded          // the connection is over (ended, refused, lost or failed)
    };
    // How a connection ended, as the agent's backoff sees it.
    enum class SESSION_END {
        kNone,          // nothing ended since the outcome was last taken
        kConnectFailed, // the connect did not succeed: not started, refused, or ended before its CONNACK
        kLost,          // the connection broke after its CONNACK
        kEnded          // the end the agent asked for, or its client let go
    };
    struct SESSION_OUTCOME {
        SESSION_END end = SESSION_END::kNone;
        // The broker acknowledged the connection's "online".
        bool bOnline = false;
        // Why it failed or broke (empty for kEnded).
        std::string strWhy;
    };
    // Told the outcome of every message: (m_observerContext, success, tag).
    using Observer = std::function<void(uintptr_t, bool, int32_t)>;
    // How long an end may take: the acknowledgements in flight, then the
    // DISCONNECT.
    static constexpr uint64_t kEndMicros = 3'000'000;

    CServer2();
    ~CServer2() override;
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
    // A message server is set: ConnectToServer has somewhere to go.
    bool HasMessageServer();
    // Opens a session to the message server unless one is open to it or a
    // connect or an end is under way; leaves the old server first
    // (DisconnectFromServer) when the address changed.
    void ConnectToServer();
    // The one state value (no lock taken).
    SESSION_STATE SessionState() const { return m_state.load(std::memory_order_acquire); }
    // kOnline.
    bool IsConnected() const { return SessionState() == SESSION_STATE::kOnline; }
    // kConnecting: a connect was started and has neither completed nor failed yet.
    bool IsConnectPending() const { return SessionState() == SESSION_STATE::kConnecting; }
    // Online, and its loop's bound and the client's window have room for a
    // document, nFree places in the window (or none in flight: CMQTT::HasRoom).
    bool HasRoomToSend(int32_t nFree = 1) const;
    // Online, and only its loop's bound keeps it from sending (CMQTT::WaitsForLoopRoom).
    bool WaitsForLoopRoom() const;
    // Ends the session without waiting (kDisconnecting): "offline" when it
    // had announced "online"; once every acknowledgement in flight is back,
    // the DISCONNECT. The end's event then brings kEnded and lets the client
    // go, and OnSessionReady tells of it. A connect still under way ends with
    // the DISCONNECT at once and never says "online". When there is nothing
    // to disconnect (the connection cannot be written any more) the session
    // is kEnded on return, without OnSessionReady. Nothing happens unless
    // the state is kConnecting or kOnline.
    void EndSession(const char* pszCause);
    // How the last connection that ended did so, once: until another ends
    // (or a ConnectToServer fails before it starts one) the next call gives kNone.
    SESSION_OUTCOME TakeSessionOutcome();
    // While kDisconnecting: when (CAckTimes::Now) the end must be over
    // (EndSession's start + kEndMicros); 0 in any other state.
    uint64_t DisconnectDeadline() const;
    // Lets the client go as it is (the broker then sees the connection
    // close without a DISCONNECT: the will). kEnded when there was a
    // client; a connect under way has no outcome, a connection that was up
    // leaves the connected count and is no lost connection.
    void AbandonSession();
    // The local address the MQTT socket is bound to (empty: the system's choice).
    void SetSourceAddress(std::string strAddress);
    // The loop that drives the next connects (its agent's worker's; null:
    // the engine's next). Any thread.
    void SetLoop(CMqttLoop* pLoop);
    // Whether the next connects keep the TLS session and offer it again
    // (off: a full handshake each time, and a kept session goes). Any thread.
    void SetResume(bool bResume);
    // EndSession, then a wait (on a condition the events signal) for the end,
    // bounded by the end's deadline; past it the client is let go
    // (AbandonSession). Blocks its caller; the stop and a change of server
    // use it.
    void DisconnectFromServer(const char* pszCause);
    // Closes the events gate (waiting for an event under way, OnSessionReady
    // included: do not call it holding a lock that OnSessionReady takes) and
    // lets the current client go without sending anything. The destructor
    // does it; the session may connect again afterwards.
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
    // Makes a document's text into strText, whose buffer is used again.
    using TextWriter = void (*)(void* pContext, std::string& strText);
    // Send of the text fnWrite makes, called only once the document can go
    // (the session online with room in its window).
    uint64_t SendText(int nChannel, TextWriter fnWrite, void* pContext, uint64_t nDueMicros);
    // Two messages while online: the status document on
    // "public/node/status" and its copy with "command" "STATUS" on the user
    // output topic.
    void SendStatus(const char* pszCause, const char* pszStatus);
    void BuildTopics(const char* pszDeviceId);
    // QoS 1, not retained, only while online. The length when the library
    // took the message, else 0.
    uint32_t Publish(const char* pszTopic, const char* pData, uint32_t nLength);
    uint32_t PublishChannel(int nChannel, const char* pData, uint32_t nLength);

    // The current MQTT client (may be empty).
    std::shared_ptr<CMQTT> Client() const { return m_client.load(); }
    std::string_view Topic(int nEntry) const { return m_topics.Get(nEntry); }

    // The delivery observer: set before the first connect, left alone while
    // a session runs. No part of the tester installs one.
    uintptr_t m_observerContext = 0;
    Observer m_observer;
    // Where the session's connects, acknowledgements and their times are
    // counted (null: nothing is measured). Set before the first connect; a
    // client takes it when it is made. It must outlive the session's clients
    // until they are released (the factory's does).
    CTesterMetrics* m_pMetrics = nullptr;
    // Where the clients' diagnostic lines go (null: none, and none is
    // built). No part of the tester sets one; tests do, before a connect.
    IAgent2* m_pTraceSink = nullptr;

protected:
    // The session may let its agent act again: the CONNACK (accepted or
    // refused), every acknowledgement, the end of the connection (kEnded).
    // SessionState() already tells the new state. Runs on the I/O loop that
    // drives the client, under no lock of the session's (only the events
    // gate, which DetachSession alone waits for), so it must be short.
    virtual void OnSessionReady() {}

    CAppLog m_appLog;
    // The address and the source address.
    CLock m_sessionLock;
    bool m_bServerChanged = true;
    std::string m_strServer;
    CTopicTable m_topics;
    std::string m_strSourceAddress;
    CMqttLoop* m_pLoop = nullptr;

private:
    // The client's events, on its loop.
    void OnConnack(CMQTT& client, int nResult) override;
    void OnEnded(CMQTT& client, int nResult, int32_t nLost) override;
    void OnPuback(CMQTT& client) override;

    bool Connect(const std::shared_ptr<CMQTT>& client, const std::string& strSource);
    bool Subscribe(CMQTT& client, int nEntry);
    // Under m_stateMutex.
    void SetState(SESSION_STATE state);
    void EndSessionLocked(const char* pszCause);
    void RequestDisconnectLocked(CMQTT& client);
    // The client leaves the session (released), the state becomes kEnded,
    // and a connection that was up leaves the connected count; when there
    // was a client, end and strWhy are the outcome the agent is told.
    void LetGoLocked(SESSION_END end = SESSION_END::kEnded, std::string strWhy = {});
    // A ConnectToServer that made no client: the agent backs off as after a
    // failed connect.
    void NoteConnectNotMade(std::string strWhy);
    void Trace(const char* pszName, const char* pszValue);
    // Send's channel publishing on the client it already holds (one load of
    // m_client per document).
    uint32_t PublishChannelOn(CMQTT& client, int nChannel, const char* pData, uint32_t nLength,
                              uint64_t nDueMicros = 0);
    // No state check: the callers know when a message may go.
    uint32_t PublishOn(CMQTT& client, const char* pszTopic, const char* pData, uint32_t nLength,
                       bool bBounded = true, bool bOffline = false, uint64_t nDueMicros = 0);
    // Whether the status document itself went out.
    bool SendStatusOn(CMQTT& client, const char* pszCause, const char* pszStatus);

    std::atomic<std::shared_ptr<CMQTT>> m_client;
    // The agent's TLS session between its connections (null: not resuming).
    // Under m_sessionLock; the client in flight holds its own reference.
    std::shared_ptr<CTlsSessionSlot> m_pTlsSession;
    // The way from the clients' callbacks to this session; replaced after a
    // DetachSession closed it.
    std::shared_ptr<CEventsGate> m_pEventsGate;

    mutable std::mutex m_stateMutex;
    // Signalled at every change of the state (DisconnectFromServer waits on it).
    std::condition_variable m_stateChanged;
    // Written under m_stateMutex only.
    std::atomic<SESSION_STATE> m_state{SESSION_STATE::kIdle};
    // The current connection's record, under m_stateMutex: it said "online";
    // it reached kOnline with its figures counted (connects ok, connected);
    // its DISCONNECT was asked for; the end's deadline (CAckTimes::Now).
    bool m_bAnnounced = false;
    bool m_bCountedConnected = false;
    bool m_bDisconnectAsked = false;
    uint64_t m_nEndDeadline = 0;
    // The broker acknowledged the current connection's "online" (the first
    // PUBACK after it went out: the broker acknowledges in order). Written
    // under m_stateMutex, read without it on every PUBACK.
    std::atomic<bool> m_bOnlineAcked{false};
    // Under m_stateMutex.
    SESSION_OUTCOME m_outcome;
};
