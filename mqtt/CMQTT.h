#pragma once
#include "mqtt/CAckTimes.h"
#include "mqtt/CSessionLink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct mosquitto;
class CMqttLoop;
class CTesterMetrics;
class CServer2;
class IAgent2;

// The result of CMQTT::ParseServerAddress.
struct ServerAddress {
    int32_t port = -1;
    std::string host;
    bool ssl = false;
};

// One MQTT client of one agent: the library's client handle, the will texts
// it was given, the pending flags by which the session refuses a second
// operation while one is under way, the result of the last library call, and
// the session's own record of the connection.
//
// Threads: the agent's worker (or the dialog thread at a stop) makes the
// calls that start things (connect, publish, disconnect); the loop that owns
// the client does all of its socket work and runs all of its callbacks (see
// CMqttLoop). Publishing and disconnecting from another thread only queue a
// packet in the library (threaded mode) and wake the loop.
//
// Lifetime: the session owns the client through a shared pointer, and its
// loop holds another while the client is attached. Callbacks only run inside
// the loop's library calls, so they never meet a client that is being
// destroyed; the handle is destroyed with the last reference.
class CMQTT : public std::enable_shared_from_this<CMQTT> {
public:
    // The address is the server address as the session keeps it
    // ("tcp://host:port" or "ssl://host:port"); pszClientId the agent's
    // device id; strCaFile the agent's CA file (used for a TLS address when
    // it holds a certificate; otherwise the system's trust store verifies the
    // broker); pLogSource may be null (no diagnostic lines); pSession is
    // where the callbacks go (null: nowhere), and its metrics (if any) are
    // where this client's figures go. The outcome of the handle's
    // creation is in rc and handle. A port beyond the 32-bit range throws
    // std::out_of_range.
    CMQTT(const char* pszAddress, const char* pszClientId, const std::string& strCaFile, IAgent2* pLogSource,
          CServer2* pSession = nullptr);
    ~CMQTT();
    CMQTT(const CMQTT&) = delete;
    CMQTT& operator=(const CMQTT&) = delete;
    CMQTT(CMQTT&&) = delete;
    CMQTT& operator=(CMQTT&&) = delete;

    // A connect or a disconnect is under way.
    bool IsPending();
    // "(tcp|ssl)://" (optional, case-sensitive), a host without ':', ':' and
    // decimal digits, matched as a whole; port -1 when it does not match. It
    // looks at each character once, so an address of any length is safe.
    static ServerAddress ParseServerAddress(const std::string& strAddress);

    // Registers the library callbacks; the result goes to rc as well.
    int SetCallbacks();
    // Sets the will and the connection options and starts the connect: the
    // socket is opened here and the client is handed to its loop, which does
    // the rest. The result goes to rc (0 started).
    // strSource: the local address to bind the socket to (empty: any).
    int StartConnect(const std::string& strWillTopic, const std::string& strWillPayload, int nKeepAlive,
                     const std::string& strSource = {});
    // QoS 1, not retained; the length is at most INT32_MAX. Returns the
    // library's result; on success the loop is woken to write it. A bounded
    // message is refused while the client's window is full; the status
    // documents are not bounded, so an "offline" always goes out. bOffline
    // times its acknowledgement as the "offline" of a disconnect instead of
    // as a document.
    // nDueMicros (CAckTimes::Now's clock, 0: now) is where the acknowledgement
    // is timed from: a paced document is timed from when it was due.
    int PublishMessage(const char* pszTopic, const void* pData, int nLength, bool bBounded = true,
                       bool bOffline = false, uint64_t nDueMicros = 0);
    // Whether a bounded message would be taken now: connected, nothing
    // pending, room in the client's window and in its loop's.
    bool HasRoom() const;
    // One document acknowledged; all of them settled (lost with the
    // connection, or the client going): each keeps the loop's count of
    // documents in flight with the client's. TakeAllInFlight returns how many.
    void Acknowledged();
    int32_t TakeAllInFlight();
    int SubscribeTopic(const char* pszTopic);
    // The DISCONNECT packet, written by the loop; the library answers at once
    // when there is no connection.
    int RequestDisconnectPacket();
    // Lets the client go from its loop (once; later calls do nothing). Its
    // socket closes with the handle, when the last reference goes. No
    // diagnostic line is written and nothing is measured after this.
    void Release();
    bool Released() const { return m_bReleased.load(); }

    // The callbacks' context for this client.
    CSessionLink* Link() { return &m_link; }
    CMqttLoop* Loop() const { return m_pLoop; }

    std::atomic<bool> bDisconnecting{false};
    std::atomic<bool> bReserved{false};
    std::atomic<bool> bConnecting{false};
    std::atomic<int32_t> rc{0};
    // Created by the constructor (null when that failed); destroyed with the
    // object.
    mosquitto* const handle;
    bool bSSL = false;
    // A TLS client verifies the broker with the agent's CA file (true) or
    // with the system's trust store (false).
    bool bVerifyWithCaFile = false;
    std::string address;
    std::string clientId;
    std::string caFile;
    std::string host;
    int32_t port = -1;
    std::string connectCause;
    std::string disconnectCause;
    std::string willTopic;
    std::string willPayload;
    IAgent2* logSource = nullptr;

    // Whether the connection is up, as the callbacks last reported it.
    std::atomic<bool> bConnected{false};
    // The session announced "online" on this client.
    std::atomic<bool> bAnnounced{false};
    // Set last when the end of the connection has been handled (the
    // session's callback included): what the callback wrote is visible to a
    // thread that sees it.
    std::atomic<bool> bEnded{false};
    // Messages handed to the library whose acknowledgement has not come back.
    std::atomic<int32_t> nInFlight{0};

private:
    friend class CMqttLoop;
    friend class CSessionLink;

    mosquitto* Create(const char* pszAddress, const char* pszClientId);
    void Trace(const char* pszName, const std::string& strValue);
    void ReleaseConnectSlot();
    // The acknowledgement of message nMid came (loop thread, under the link's lock).
    void TimeAcknowledgement(CTesterMetrics& metrics, int nMid);

    // Where the figures go (null: nowhere). The publishing side uses this
    // copy; the callbacks use the link's, which a release cuts.
    CTesterMetrics* const m_pMetrics;
    // Made only when measured; each client has its own.
    std::unique_ptr<CAckTimes> m_pAckTimes;
    // When the connect started (CAckTimes::Now), written before the client
    // goes to its loop.
    uint64_t m_nConnectStartMicros = 0;
    CSessionLink m_link;
    CMqttLoop* m_pLoop = nullptr;
    std::atomic<bool> m_bReleased{false};
    // The loop gave up on the connection (the library closed the socket, or
    // left it open after an error): nothing more can be written on it.
    std::atomic<bool> m_bDead{false};
    std::atomic<bool> m_bHoldsConnectSlot{false};

    // The loop's bookkeeping, touched by the loop thread only (and by the
    // creating thread before the client is attached).
    enum class PHASE { kIdle, kTcpConnecting, kHandshaking, kOpen, kClosed };
    PHASE m_phase = PHASE::kIdle;
    int m_nFd = -1;
    uint32_t m_nInterest = 0;
    uint32_t m_nSlot = 0;
    bool m_bAttached = false;
    bool m_bEndReported = false;

    // The loop's queue of clients with packets to write: a client is on it
    // at most once, and holds a reference to itself while it is.
    std::atomic<bool> m_bWriteQueued{false};
    CMQTT* m_pNextWrite = nullptr;
    std::shared_ptr<CMQTT> m_queuedRef;
};
