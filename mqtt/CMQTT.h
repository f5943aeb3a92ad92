#pragma once
#include "mqtt/CAckTimes.h"
#include "mqtt/CEventsGate.h"
#include "mqtt/IMqttSocketOwner.h"
#include "mqtt/MQTT_CONNECTION.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct mosquitto;
struct mosquitto_message;
class CMqttLoop;
class CTesterMetrics;
class IAgent2;

// The result of CMQTT::ParseServerAddress.
struct ServerAddress {
    int32_t port = -1;
    std::string host;
    bool ssl = false;
};

// One MQTT client of one agent: the library's client handle and the options
// it was given (address, TLS, will), the calls that start things (connect,
// publish, subscribe, disconnect), its window of messages awaiting their
// acknowledgement and the timing of those acknowledgements. What happens to
// the connection it reports through its events gate (IMqttEvents); it keeps
// no session state of its own.
//
// Threads: the agent's worker (or the dialog thread at a stop) makes the
// calls that start things; the loop that drives the connection does all of
// its socket work and runs all of its callbacks (see CMqttLoop). Publishing
// and disconnecting from another thread only queue a packet in the library
// (threaded mode) and wake the loop.
//
// Lifetime: the session owns the client through a shared pointer, and its
// loop holds another while it drives the connection. Callbacks only run
// inside the loop's library calls, so they never meet a client that is being
// destroyed; the handle is destroyed with the last reference.
class CMQTT final : public IMqttSocketOwner, public std::enable_shared_from_this<CMQTT> {
public:
    // The address is the server address as the session keeps it
    // ("tcp://host:port" or "ssl://host:port"); pszClientId the agent's
    // device id; strCaFile the agent's CA file (used for a TLS address when
    // it holds a certificate; otherwise the system's trust store verifies the
    // broker); pTraceSink may be null (no diagnostic lines, and none is
    // built); pEvents is where the callbacks go (null: nowhere); pMetrics
    // (null: nothing measured) where this client's documents are counted and
    // timed. The outcome of the handle's creation is in rc and handle. A
    // port beyond the 32-bit range throws std::out_of_range.
    CMQTT(const char* pszAddress, const char* pszClientId, const std::string& strCaFile, IAgent2* pTraceSink,
          std::shared_ptr<CEventsGate> pEvents = nullptr, CTesterMetrics* pMetrics = nullptr);
    ~CMQTT() override;
    CMQTT(const CMQTT&) = delete;
    CMQTT& operator=(const CMQTT&) = delete;
    CMQTT(CMQTT&&) = delete;
    CMQTT& operator=(CMQTT&&) = delete;

    // The project's broker-address parser (ParseMqttAddress: "tcp://" or
    // "ssl://" optional in any letter case, a host or a bracketed IPv6
    // address, ':' and decimal digits) with the port the session needs;
    // port -1 when it does not match.
    static ServerAddress ParseServerAddress(const std::string& strAddress);

    // Registers the library callbacks; the result goes to rc as well.
    int SetCallbacks();
    // Sets the will and starts the connect: the socket is opened here and
    // the handle is handed to a loop, which does the rest. The result goes
    // to rc (0 started). strSource: the local address to bind the socket to
    // (empty: any). bAttempted tells whether the library tried to connect
    // at all (a refusal then is the server's; otherwise it is the tester's).
    int StartConnect(const std::string& strWillTopic, const std::string& strWillPayload, int nKeepAlive,
                     const std::string& strSource, bool& bAttempted);
    // QoS 1, not retained; the length is at most INT32_MAX. Returns the
    // library's result; on success the loop is woken to write it. A bounded
    // message is refused while the client's window is full; the status
    // documents are not bounded, so an "offline" always goes out. bOffline
    // times its acknowledgement as the "offline" of a disconnect instead of
    // as a document. nDueMicros (CAckTimes::Now's clock, 0: now) is where
    // the acknowledgement is timed from: a paced document is timed from when
    // it was due.
    int PublishMessage(const char* pszTopic, const void* pData, int nLength, bool bBounded = true,
                       bool bOffline = false, uint64_t nDueMicros = 0);
    // Whether a bounded message would be taken now: the connection can be
    // written, and there is room in the client's window and in its loop's.
    bool HasRoom() const;
    // Messages handed to the library whose acknowledgement has not come back.
    int32_t InFlight() const { return m_nInFlight.load(std::memory_order_relaxed); }
    int SubscribeTopic(const char* pszTopic);
    // The session's end has begun: no keep-alive traffic from now on.
    void BeginEnd();
    // The DISCONNECT packet, written by the loop; the library refuses it
    // when there is no connection. Its end comes through OnEnded.
    int RequestDisconnectPacket();
    // Lets the client go from its loop (once; later calls do nothing). Its
    // socket closes with the handle, when the last reference goes. Nothing
    // is measured and no diagnostic line is written after this; callbacks
    // already under way still report.
    void Release();
    bool Released() const { return m_bReleased.load(); }

    // When the connect started (CAckTimes::Now).
    uint64_t ConnectStartMicros() const { return m_nConnectStartMicros; }
    // The X509_V_ERR_* for which the handshake refused the broker's
    // certificate; 0 when it did not.
    long TlsVerifyError() const { return m_nTlsVerifyError.load(); }
    CMqttLoop* Loop() const { return m_pLoop; }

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
    // The session's causes: the "online" of the connect, and the end.
    std::string connectCause;
    std::string disconnectCause;
    std::string willTopic;
    std::string willPayload;

private:
    // The library's entry points; the context is the client.
    static void Connected(mosquitto* pMosq, void* pContext, int nResult);
    static void Disconnected(mosquitto* pMosq, void* pContext, int nResult);
    static void Published(mosquitto* pMosq, void* pContext, int nMid);
    static void MessageArrived(mosquitto* pMosq, void* pContext, const mosquitto_message* pMessage);

    mosquitto* Create(const char* pszAddress, const char* pszClientId);
    void TraceCreation(const ServerAddress& parsed);
    void Trace(const char* pszName, const std::string& strValue);
    void OnConnack(int nResult);
    // The connection ended: the library's disconnect callback, or the loop
    // finding the socket gone. Reported once.
    void OnEnd(int nResult);
    void OnPuback(int nMid);
    void OnSocketLost(int nResult) override;
    void ReleaseConnectSlot();
    void Acknowledged();
    int32_t TakeAllInFlight();

    // Where diagnostic lines go; cut at the release (the session may go
    // before the loop lets go of this client).
    IAgent2* m_pTraceSink;
    const std::shared_ptr<CEventsGate> m_pEvents;
    // Where the figures go (null: nowhere). The publishing side uses this
    // copy; the callbacks use m_pMeasured, which the release cuts (the
    // factory that owns the metrics may go before the loop lets go).
    CTesterMetrics* const m_pMetrics;
    // Made only when measured; each client has its own.
    std::unique_ptr<CAckTimes> m_pAckTimes;
    uint64_t m_nConnectStartMicros = 0;
    std::atomic<long> m_nTlsVerifyError{0};

    // Guards m_pMeasured, and the hand-over to the loop against the release.
    std::mutex m_mutex;
    CTesterMetrics* m_pMeasured;
    CMqttLoop* m_pLoop = nullptr;
    std::shared_ptr<MQTT_CONNECTION> m_pConnection;
    std::atomic<bool> m_bReleased{false};

    // Nothing more can be written on the connection (it ended, or the loop
    // gave up on its socket).
    std::atomic<bool> m_bClosed{false};
    std::atomic<bool> m_bHoldsConnectSlot{false};
    std::atomic<int32_t> m_nInFlight{0};
    // Loop thread only: the end has been reported.
    bool m_bEndReported = false;
};
