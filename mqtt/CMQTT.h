#pragma once
#include "mqtt/CAckTimes.h"
#include "mqtt/CEventsGate.h"
#include "mqtt/CMqttClientCodec.h"
#include "mqtt/CTlsSessionSlot.h"
#include "mqtt/IMqttClientEvents.h"
#include "mqtt/IMqttSocketOwner.h"
#include "mqtt/MQTT_CONNECTION.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CMqttLoop;
class CTesterMetrics;
class IAgent2;

// The result of CMQTT::ParseServerAddress.
struct ServerAddress {
    int32_t port = -1;
    std::string host;
    bool ssl = false;
};

// One MQTT client of one agent: the MQTT 3.1.1 codec of its connection
// (CMqttClientCodec) and the options it was given (address, TLS, will), the
// calls that start things (connect, publish, subscribe, disconnect), its
// window of messages awaiting their acknowledgement and the timing of those
// acknowledgements. What happens to the connection it reports through its
// events gate (IMqttEvents); it keeps no session state of its own.
//
// Threads: the agent's worker (or the dialog thread at a stop) makes the
// calls that start things; they queue packets in the codec under the
// client's own lock and put the connection on its loop's write list. The
// loop that drives the connection (see CMqttLoop) feeds the codec what the
// socket read and writes what it queued; the events the codec reports are
// passed on by the loop after it let go of that lock, so that a session's
// handler may publish at once.
//
// Lifetime: the session owns the client through a shared pointer, and its
// loop holds another while it drives the connection. Events only run inside
// the loop's calls, so they never meet a client that is being destroyed.
class CMQTT final : public IMqttSocketOwner,
                    private IMqttClientEvents,
                    public std::enable_shared_from_this<CMQTT> {
public:
    // Results of the calls that start things (rc).
    enum RESULT : int {
        kOk = 0,
        // No port in the address, no identifier, a TLS context that cannot be had.
        kInvalid,
        // No connection to write on (not connected, or it ended).
        kNoConnection,
        // The window (the client's or its loop's) has no room for a document.
        kWindowFull,
        // No connect slot came free in time.
        kNoSlot,
        // The socket could not be opened or connected (Failure says why).
        kConnectFailed,
    };

    // The address is the server address as the session keeps it
    // ("tcp://host:port" or "ssl://host:port"); pszClientId the agent's
    // device id; strCaFile the agent's CA file (used for a TLS address when
    // it holds a certificate; otherwise the system's trust store verifies the
    // broker); pTraceSink may be null (no diagnostic lines, and none is
    // built); pEvents is where the events go (null: nowhere); pMetrics
    // (null: nothing measured) where this client's documents are counted and
    // timed. The outcome is in rc. A port beyond the 32-bit range throws
    // std::out_of_range.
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

    // Queues the CONNECT (the will at QoS 2, not retained; clean session
    // off) and starts the connect: the host is resolved and the socket
    // opened here, and the connection is handed to a loop, which does the
    // rest. The result goes to rc (kOk started). strSource: the local
    // address to bind the socket to (empty: any). bAttempted tells whether
    // a connect was tried at all (a failure then is the server's; otherwise
    // it is the tester's).
    int StartConnect(const std::string& strWillTopic, const std::string& strWillPayload, int nKeepAlive,
                     const std::string& strSource, bool& bAttempted);
    // QoS 1, not retained. kOk when queued; the loop is then woken to write
    // it. A bounded message is refused while the client's window is full;
    // the status documents are not bounded, so an "offline" always goes
    // out. bOffline times its acknowledgement as the "offline" of a
    // disconnect instead of as a document. nDueMicros (CAckTimes::Now's
    // clock, 0: now) is where the acknowledgement is timed from: a paced
    // document is timed from when it was due.
    int PublishMessage(const char* pszTopic, const void* pData, int nLength, bool bBounded = true,
                       bool bOffline = false, uint64_t nDueMicros = 0);
    // Whether a bounded message would be taken now: the connection can be
    // written, and there is room in its loop's bound and nFree places in the
    // client's window (or the window is empty).
    bool HasRoom(int32_t nFree = 1) const;
    // The client's own window has room, its loop's bound has none: it may
    // send again when any client of the loop is acknowledged.
    bool WaitsForLoopRoom() const;
    // Messages queued whose acknowledgement has not come back.
    int32_t InFlight() const { return m_nInFlight.load(std::memory_order_relaxed); }
    int SubscribeTopic(const char* pszTopic);
    // The session's end has begun: no keep-alive traffic from now on.
    void BeginEnd();
    // Queues the DISCONNECT; refused when there is no connection. Its end
    // comes through OnEnded once the broker has it.
    int RequestDisconnectPacket();
    // Lets the client go from its loop (once; later calls do nothing), which
    // closes its socket. Nothing is measured and no diagnostic line is
    // written after this; events already under way still report.
    void Release();
    bool Released() const { return m_bReleased.load(); }

    // Why the connect could not start or the connection ended (empty: a
    // clean end, or nothing known).
    const std::string& Failure() const { return m_strFailure; }
    // When the connect started (CAckTimes::Now).
    uint64_t ConnectStartMicros() const { return m_nConnectStartMicros; }
    // The X509_V_ERR_* for which the handshake refused the broker's
    // certificate; 0 when it did not.
    long TlsVerifyError() const { return m_nTlsVerifyError.load(); }
    CMqttLoop* Loop() const { return m_pLoop; }
    // Before StartConnect: the agent's TLS session is offered at the
    // handshake and the broker's next one kept there (null: a full handshake,
    // nothing kept).
    void ResumeWith(std::shared_ptr<CTlsSessionSlot> pSlot) { m_pSessionSlot = std::move(pSlot); }
    // Before StartConnect: the loop that drives the connection (its agent's
    // worker's), null for the engine's next.
    void UseLoop(CMqttLoop* pLoop) { m_pChosenLoop = pLoop; }

    std::atomic<int32_t> rc{0};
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
    // What the codec reported during a read or a tick, passed on once its
    // lock is free.
    struct EVENT {
        enum KIND : uint8_t { kConnack, kPuback, kError } nKind;
        uint8_t nCode;
        uint16_t nPacketId;
        uint64_t nSentMicros;
    };

    // IMqttSocketOwner: the loop's side.
    bool OnBytes(const uint8_t* pData, size_t nData, uint64_t nNow) override;
    bool HasOutput() override;
    bool WriteOutput(const WRITE& fnWrite, uint64_t nNow) override;
    bool OnTick(uint64_t nNow, bool bEnding) override;
    bool Disconnecting() override;
    void OnSocketClosed(bool bClean, const std::string& strWhy) override;
    void OnHandshake(bool bResumed) override;
    void OnTlsFault() override;
    bool AwaitsAnswers() const override { return m_nInFlight.load(std::memory_order_relaxed) > 0; }

    // IMqttClientEvents: the codec's side, under m_codecMutex.
    void OnConnack(bool bSessionPresent, uint8_t nReturnCode) override;
    void OnSuback(uint16_t nPacketId, const uint8_t* pGranted, size_t nGranted) override;
    void OnPuback(uint16_t nPacketId, uint64_t nSentMicros, bool bBounded) override;
    void OnMessage(std::string_view strTopic, std::string_view strPayload, uint8_t nQos) override;
    void OnError(MQTT_CLIENT_ERROR nError) override;

    void TraceCreation(const ServerAddress& parsed);
    void Trace(const char* pszName, const std::string& strValue);
    // Opens the socket and starts its connect; kOk, or a failure with m_strFailure.
    int OpenSocket(const std::string& strSource, int& nFd);
    void PassEvents();
    void Acknowledged(uint16_t nPacketId, uint64_t nSentMicros);
    // The connection ended. Reported once.
    void OnEnd(bool bClean);
    void ReleaseConnectSlot();
    int32_t TakeAllInFlight();

    // Where diagnostic lines go; cut at the release (the session may go
    // before the loop lets go of this client).
    IAgent2* m_pTraceSink;
    const std::shared_ptr<CEventsGate> m_pEvents;
    // Where the figures go (null: nowhere). This copy only says whether a
    // publish is timed; every count goes through m_pMeasured, which the
    // release cuts (the factory that owns the metrics may go before the
    // loop lets go).
    CTesterMetrics* const m_pMetrics;
    uint64_t m_nConnectStartMicros = 0;
    uint64_t m_nConnectBoundMicros = 0;
    // The TLS context (a reference of this client's own), null over TCP.
    SSL_CTX* m_pTlsContext = nullptr;
    // Set by the context's verification on the loop (CTlsContexts::VerifyErrorIndex).
    std::atomic<long> m_nTlsVerifyError{0};
    std::shared_ptr<CTlsSessionSlot> m_pSessionSlot;
    CMqttLoop* m_pChosenLoop = nullptr;
    // The session offered at this connection's handshake (null: none), and
    // whether the handshake finished (loop thread after the hand-over).
    SSL_SESSION* m_pOfferedSession = nullptr;
    bool m_bHandshook = false;

    // Guards m_pMeasured, the window count's steps that are counted
    // (m_nInFlight: publish, PUBACK, end, release), and the hand-over to the
    // loop against the release.
    std::mutex m_mutex;
    CTesterMetrics* m_pMeasured;
    CMqttLoop* m_pLoop = nullptr;
    std::shared_ptr<MQTT_CONNECTION> m_pConnection;
    std::atomic<bool> m_bReleased{false};

    // The codec, shared by the threads that queue packets and the loop.
    std::mutex m_codecMutex;
    CMqttClientCodec m_codec;
    // Loop thread only (filled under m_codecMutex, passed on without it).
    std::vector<EVENT> m_events;
    // The packet id of the "offline" in flight (0: none).
    std::atomic<uint32_t> m_nOfflineId{0};

    // Nothing more can be written on the connection (it ended).
    std::atomic<bool> m_bClosed{false};
    std::atomic<bool> m_bHoldsConnectSlot{false};
    std::atomic<int32_t> m_nInFlight{0};
    // Loop thread only: the CONNACK came; the end has been reported.
    bool m_bConnacked = false;
    bool m_bEndReported = false;
    // The worker's before the hand-over to the loop, the loop's after it.
    std::string m_strFailure;
};
