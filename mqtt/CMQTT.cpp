#include "mqtt/CMQTT.h"

#include "common/CTesterMetrics.h"
#include "common/MqttAddress.h"
#include "mqtt/CAckTimes.h"
#include "mqtt/CMqttEngine.h"
#include "mqtt/IAgent2.h"

#include "platform/ErrorText.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::string PointerText(const void* p) {
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%p", p);
    return szText;
}

// Messages of one client awaiting their acknowledgement. A document that
// finds the window full is refused (not counted as sent): the agents then
// go at the broker's pace instead of queueing ahead of it. Ten per client
// keeps thousands in flight at a few hundred agents, more than the broker
// needs to run at its limit, and the backlog small enough for a stop to
// see every "offline" acknowledged within its 3 s.
constexpr int kMaxInFlight = 10;
// Status documents are never refused: room for as many as a loop's bound.
constexpr uint16_t kStatusReserve = 8192;

constexpr uint64_t kMicrosPerSecond = 1'000'000;

// Once for each text and address: every agent given it would say the same
// at every connect.
void SayOnce(const std::string& strKey, const std::string& strLine) {
    static std::mutex s_mutex;
    static std::set<std::string> s_said;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_said.insert(strKey).second)
        return;
    std::printf("%s\n", strLine.c_str());
    std::fflush(stdout);
}

void ReportSourceFailure(const std::string& strSource, int nError) {
    char szLine[512];
    std::snprintf(szLine, sizeof(szLine), "%20s %s can not be bound: %d %s", "source address",
                  strSource.c_str(), nError, ErrorText(nError).c_str());
    SayOnce("source " + strSource, szLine);
}

const char* CodecErrorText(MQTT_CLIENT_ERROR nError) {
    switch (nError) {
    case MQTT_CLIENT_OVERSIZE:
        return "the broker sent a packet of more than 1048576 bytes";
    case MQTT_CLIENT_MALFORMED:
        return "the broker sent a malformed packet";
    case MQTT_CLIENT_UNEXPECTED:
        return "the broker sent a packet out of turn";
    case MQTT_CLIENT_KEEPALIVE:
        return "time-out: nothing came from the broker for one and a half keep-alive intervals";
    default:
        return "";
    }
}

struct ADDRINFO_FREE {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
using ADDRINFO = std::unique_ptr<addrinfo, ADDRINFO_FREE>;
} // namespace

CMQTT::CMQTT(const char* pszAddress, const char* pszClientId, const std::string& strCaFile,
             IAgent2* pTraceSink, std::shared_ptr<CEventsGate> pEvents, CTesterMetrics* pMetrics)
    : address(pszAddress ? pszAddress : ""), clientId(pszClientId ? pszClientId : ""),
      m_pTraceSink(pTraceSink), m_pEvents(std::move(pEvents)), m_pMetrics(pMetrics), m_pMeasured(pMetrics),
      m_codec(*this, kMaxInFlight, kStatusReserve) {
    const ServerAddress parsed = ParseServerAddress(address);
    bSSL = parsed.ssl;
    host = parsed.host;
    port = parsed.port;
    caFile = strCaFile;
    if (parsed.port < 0) {
        rc = kInvalid;
        m_strFailure = "no port in the address " + address.substr(0, 64);
    } else if (clientId.empty()) {
        // The broker keeps the session of the identifier (clean session off).
        rc = kInvalid;
        m_strFailure = "no client identifier";
    } else if (!MqttWire::IsMqttString(clientId)) {
        rc = kInvalid;
        m_strFailure = "the client identifier is not UTF-8";
    } else if (bSSL) {
        const CTlsContexts::CONTEXT_FOR_CA tls = CMqttEngine::Instance().TlsContexts().ForCaFile(caFile);
        bVerifyWithCaFile = tls.bWithCa;
        if (!tls.pCtx) {
            // The connect fails where it would otherwise go on unseen
            // with another trust than the server's CA.
            std::printf("%20s %s: %s\n", "CMQTT::CMQTT", address.c_str(), tls.strError.c_str());
            rc = kInvalid;
            m_strFailure = tls.strError;
        } else {
            // Its own reference: the contexts let go of one when many CAs come.
            SSL_CTX_up_ref(tls.pCtx);
            m_pTlsContext = tls.pCtx;
        }
    }
    // Nobody listens as a rule: none of the lines' texts is built then.
    if (m_pTraceSink)
        TraceCreation(parsed);
}

void CMQTT::TraceCreation(const ServerAddress& parsed) {
    if (!bVerifyWithCaFile)
        Trace("INIT", "Non SSL MQTT");
    Trace("client", address);
    Trace("handle", PointerText(this));
    Trace("rc", std::to_string(rc.load()));
    if (rc != kOk)
        Trace("error", m_strFailure);
    Trace("cause", connectCause);
    Trace("address", address);
    Trace("ssl", bSSL ? "1" : "0");
    Trace("host", parsed.host);
    Trace("port", std::to_string(parsed.port));
    Trace("ca", caFile);
    Trace("id", clientId);
}

CMQTT::~CMQTT() {
    if (m_pTraceSink)
        Trace("~CMQTT", PointerText(this));
    ReleaseConnectSlot();
    // Documents a connection took with it without an end leave the loop's
    // count with the client.
    TakeAllInFlight();
    if (m_pTlsContext)
        SSL_CTX_free(m_pTlsContext);
}

int CMQTT::OpenSocket(const std::string& strSource, int& nFd) {
    nFd = -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pFound = nullptr;
    const std::string strPort = std::to_string(port);
    if (const int nError = getaddrinfo(host.c_str(), strPort.c_str(), &hints, &pFound); nError != 0) {
        m_strFailure = gai_strerror(nError);
        return kConnectFailed;
    }
    const ADDRINFO found(pFound);
    int nLastError = 0;
    for (const addrinfo* pAddress = found.get(); pAddress; pAddress = pAddress->ai_next) {
        const int fd = socket(pAddress->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            nLastError = errno;
            continue;
        }
        if (!strSource.empty()) {
            addrinfo sourceHints{};
            sourceHints.ai_family = pAddress->ai_family;
            sourceHints.ai_socktype = SOCK_STREAM;
            sourceHints.ai_flags = AI_PASSIVE;
            addrinfo* pSource = nullptr;
            const int nError = getaddrinfo(strSource.c_str(), nullptr, &sourceHints, &pSource);
            const ADDRINFO source(pSource);
            if (nError != 0 || bind(fd, source->ai_addr, source->ai_addrlen) != 0) {
                nLastError = nError != 0 ? EADDRNOTAVAIL : errno;
                ReportSourceFailure(strSource, nLastError);
                close(fd);
                continue;
            }
        }
        // Small documents: without it every one waits for the last one's ACK.
        const int nOne = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
        if (connect(fd, pAddress->ai_addr, pAddress->ai_addrlen) == 0 || errno == EINPROGRESS) {
            nFd = fd;
            return kOk;
        }
        nLastError = errno;
        close(fd);
    }
    m_strFailure = ErrorText(nLastError);
    return kConnectFailed;
}

int CMQTT::StartConnect(const std::string& strWillTopic, const std::string& strWillPayload, int nKeepAlive,
                        const std::string& strSource, bool& bAttempted) {
    bAttempted = false;
    if (rc != kOk || port < 0 || m_pLoop)
        return rc = kInvalid;
    willTopic = strWillTopic;
    willPayload = strWillPayload;
    MQTT_CONNECT_OPTIONS options;
    options.strClientId = clientId;
    options.nKeepAliveSeconds = static_cast<uint16_t>(nKeepAlive);
    options.bCleanSession = false;
    options.strWillTopic = willTopic;
    options.strWillPayload = willPayload;
    options.nWillQos = 2;
    options.bWillRetain = false;
    CMqttEngine& engine = CMqttEngine::Instance();
    if (!engine.AcquireConnectSlot()) {
        m_strFailure = "no free connect slot";
        return rc = kNoSlot;
    }
    m_bHoldsConnectSlot = true;
    m_nConnectStartMicros = CAckTimes::Now();
    // A connect unanswered for the keep-alive ends, as the broker would
    // end a client silent for that long.
    m_nConnectBoundMicros = static_cast<uint64_t>(nKeepAlive > 0 ? nKeepAlive : 10) * kMicrosPerSecond;
    {
        std::lock_guard<std::mutex> lock(m_codecMutex);
        if (!m_codec.Connect(options, m_nConnectStartMicros)) {
            ReleaseConnectSlot();
            m_strFailure = "the CONNECT cannot be made (a field too long or not UTF-8)";
            return rc = kInvalid;
        }
    }
    bAttempted = true;
    int fd = -1;
    if (const int nResult = OpenSocket(strSource, fd); nResult != kOk) {
        ReleaseConnectSlot();
        // Refused or unreachable at once (a closed port on loopback).
        return rc = nResult;
    }
    SSL* pSsl = nullptr;
    if (m_pTlsContext) {
        pSsl = SSL_new(m_pTlsContext);
        // The codec's buffer may move between a retried SSL_write and the
        // first (it only grows at its end).
        if (pSsl) {
            SSL_set_mode(pSsl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            // Where the verification says why it refused the broker.
            SSL_set_ex_data(pSsl, CTlsContexts::VerifyErrorIndex(), &m_nTlsVerifyError);
            if (m_pSessionSlot)
                m_pOfferedSession = m_pSessionSlot->Offer(pSsl, address, caFile);
        }
        // The server name is what the context's verification checks the
        // certificate against.
        if (!pSsl || SSL_set_fd(pSsl, fd) != 1 || SSL_set_tlsext_host_name(pSsl, host.c_str()) != 1) {
            if (pSsl)
                SSL_free(pSsl);
            close(fd);
            ReleaseConnectSlot();
            m_strFailure = "no TLS session can be made";
            return rc = kInvalid;
        }
        SSL_set_connect_state(pSsl);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bReleased.load()) {
        if (pSsl)
            SSL_free(pSsl);
        close(fd);
        ReleaseConnectSlot();
        return rc = kNoConnection;
    }
    // Both in place before the loop has the connection: its events (the
    // CONNACK's subscriptions) write through them.
    m_pLoop = m_pChosenLoop ? m_pChosenLoop : &engine.NextLoop();
    m_pConnection = CMqttLoop::MakeConnection(fd, pSsl, shared_from_this());
    m_pLoop->Attach(m_pConnection);
    return rc = kOk;
}

int CMQTT::PublishMessage(const char* pszTopic, const void* pData, int nLength, bool bBounded, bool bOffline,
                          uint64_t nDueMicros) {
    if (!m_pLoop || m_bClosed.load(std::memory_order_relaxed) || !pszTopic || nLength < 0)
        return rc = kNoConnection;
    if (bBounded &&
        (m_nInFlight.load(std::memory_order_relaxed) >= kMaxInFlight || !m_pLoop->HasDocumentRoom()))
        return rc = kWindowFull;
    // Counted sent, and later acknowledged, failed or abandoned, in steps the
    // release cannot come between: each document ends in exactly one.
    std::unique_lock<std::mutex> measuredLock(m_mutex);
    m_nInFlight.fetch_add(1, std::memory_order_relaxed);
    m_pLoop->AddDocumentsInFlight(1);
    const uint64_t nSentMicros = m_pMetrics ? (nDueMicros != 0 ? nDueMicros : CAckTimes::Now()) : 0;
    CMqttClientCodec::PUBLISH_RESULT nResult;
    {
        std::lock_guard<std::mutex> lock(m_codecMutex);
        uint16_t nPacketId = 0;
        nResult = m_codec.Publish(pszTopic, std::string_view(static_cast<const char*>(pData), nLength), 1,
                                  bBounded, nSentMicros, &nPacketId);
        if (nResult == CMqttClientCodec::PUBLISH_QUEUED && bOffline)
            m_nOfflineId.store(nPacketId, std::memory_order_relaxed);
    }
    if (nResult != CMqttClientCodec::PUBLISH_QUEUED) {
        m_nInFlight.fetch_sub(1, std::memory_order_relaxed);
        m_pLoop->AddDocumentsInFlight(-1);
        return rc = nResult == CMqttClientCodec::PUBLISH_WINDOW_FULL ? kWindowFull
                    : nResult == CMqttClientCodec::PUBLISH_INVALID   ? kInvalid
                                                                     : kNoConnection;
    }
    if (m_pMeasured) {
        m_pMeasured->documentsPublished.Add();
        m_pMeasured->documentsInFlight.Add(1);
    }
    measuredLock.unlock();
    m_pLoop->QueueWrite(m_pConnection);
    return rc = kOk;
}

bool CMQTT::HasRoom(int32_t nFree) const {
    const int32_t nInFlight = m_nInFlight.load(std::memory_order_relaxed);
    return !m_bClosed.load(std::memory_order_relaxed) && nInFlight < kMaxInFlight &&
           (nInFlight == 0 || kMaxInFlight - nInFlight >= nFree) && m_pLoop && m_pLoop->HasDocumentRoom();
}

bool CMQTT::WaitsForLoopRoom() const {
    return !m_bClosed.load(std::memory_order_relaxed) &&
           m_nInFlight.load(std::memory_order_relaxed) < kMaxInFlight && m_pLoop &&
           !m_pLoop->HasDocumentRoom();
}

int32_t CMQTT::TakeAllInFlight() {
    const int32_t n = m_nInFlight.exchange(0);
    if (n != 0 && m_pLoop)
        m_pLoop->AddDocumentsInFlight(-n);
    return n;
}

int CMQTT::SubscribeTopic(const char* pszTopic) {
    if (!m_pLoop || !pszTopic)
        return rc = kNoConnection;
    const MqttWire::SUBSCRIPTION subscription{pszTopic, 1};
    uint16_t nPacketId = 0;
    {
        std::lock_guard<std::mutex> lock(m_codecMutex);
        nPacketId = m_codec.Subscribe(&subscription, 1);
    }
    if (nPacketId == 0)
        return rc = kNoConnection;
    m_pLoop->QueueWrite(m_pConnection);
    return rc = kOk;
}

void CMQTT::BeginEnd() {
    if (m_pConnection)
        m_pConnection->bEnding.store(true, std::memory_order_relaxed);
}

int CMQTT::RequestDisconnectPacket() {
    if (!m_pLoop || m_bClosed.load())
        return rc = kNoConnection;
    bool bQueued = false;
    {
        std::lock_guard<std::mutex> lock(m_codecMutex);
        bQueued = m_codec.Disconnect();
    }
    if (!bQueued)
        return rc = kNoConnection;
    m_pLoop->QueueWrite(m_pConnection);
    return rc = kOk;
}

void CMQTT::Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bReleased.exchange(true))
        return;
    m_pTraceSink = nullptr;
    // What is unacknowledged now stays so in the figures: no acknowledgement
    // is counted from here on.
    if (const int32_t nOpen = m_nInFlight.load(std::memory_order_relaxed); m_pMeasured && nOpen > 0) {
        m_pMeasured->documentsAbandoned.Add(static_cast<uint64_t>(nOpen));
        m_pMeasured->documentsInFlight.Add(-nOpen);
    }
    m_pMeasured = nullptr;
    if (m_pLoop)
        m_pLoop->Release(m_pConnection);
}

bool CMQTT::OnBytes(const uint8_t* pData, size_t nData, uint64_t nNow) {
    bool bOpen = false;
    {
        std::lock_guard<std::mutex> lock(m_codecMutex);
        bOpen = m_codec.OnBytes(pData, nData, nNow);
    }
    PassEvents();
    return bOpen;
}

bool CMQTT::HasOutput() {
    std::lock_guard<std::mutex> lock(m_codecMutex);
    return m_codec.HasOutput();
}

bool CMQTT::WriteOutput(const WRITE& fnWrite, uint64_t nNow) {
    std::lock_guard<std::mutex> lock(m_codecMutex);
    while (m_codec.HasOutput()) {
        const long n = fnWrite(m_codec.Output());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        const size_t nOffered = m_codec.Output().size();
        m_codec.Consume(static_cast<size_t>(n), nNow);
        // The socket took less than it was offered: it is full (TLS offers
        // a record at a time and goes on).
        if (static_cast<size_t>(n) < nOffered && !bSSL)
            break;
    }
    return true;
}

bool CMQTT::OnTick(uint64_t nNow, bool bEnding) {
    bool bOpen = true;
    {
        std::lock_guard<std::mutex> lock(m_codecMutex);
        if (!m_bConnacked && nNow - m_nConnectStartMicros > m_nConnectBoundMicros) {
            m_strFailure = "time-out: no CONNACK within " +
                           std::to_string(m_nConnectBoundMicros / kMicrosPerSecond) + " s";
            return false;
        }
        // No keep-alive once the end has begun (MQTT_CONNECTION::bEnding).
        if (!bEnding)
            bOpen = m_codec.OnTick(nNow);
    }
    PassEvents();
    return bOpen;
}

bool CMQTT::Disconnecting() {
    std::lock_guard<std::mutex> lock(m_codecMutex);
    return m_codec.State() == CMqttClientCodec::STATE_DISCONNECTING;
}

void CMQTT::OnHandshake(bool bResumed) {
    m_bHandshook = true;
    // The broker would not take it (its cache dropped it, or it restarted
    // with other keys): the full handshake's session replaces it, and until
    // it comes none is offered.
    if (!bResumed && m_pOfferedSession && m_pSessionSlot)
        m_pSessionSlot->Failed(m_pOfferedSession);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pMeasured) {
        m_pMeasured->tlsHandshakes.fetch_add(1, std::memory_order_relaxed);
        if (bResumed)
            m_pMeasured->tlsResumed.fetch_add(1, std::memory_order_relaxed);
    }
}

void CMQTT::OnTlsFault() {
    if (m_pSessionSlot)
        m_pSessionSlot->Drop();
}

void CMQTT::OnSocketClosed(bool bClean, const std::string& strWhy) {
    if (!m_bHandshook && m_pOfferedSession && m_pSessionSlot)
        m_pSessionSlot->Failed(m_pOfferedSession);
    if (m_strFailure.empty())
        m_strFailure = strWhy;
    OnEnd(bClean);
}

void CMQTT::OnConnack(bool, uint8_t nReturnCode) {
    m_bConnacked = true;
    m_events.push_back({EVENT::kConnack, nReturnCode, 0, 0});
}

void CMQTT::OnSuback(uint16_t, const uint8_t*, size_t) {}

void CMQTT::OnPuback(uint16_t nPacketId, uint64_t nSentMicros, bool) {
    m_events.push_back({EVENT::kPuback, 0, nPacketId, nSentMicros});
}

// Inbound messages on the agent's topics are acknowledged by the codec and dropped.
void CMQTT::OnMessage(std::string_view, std::string_view, uint8_t) {}

void CMQTT::OnError(MQTT_CLIENT_ERROR nError) {
    m_events.push_back({EVENT::kError, static_cast<uint8_t>(nError), 0, 0});
}

void CMQTT::PassEvents() {
    if (m_events.empty())
        return;
    std::vector<EVENT> events;
    events.swap(m_events);
    for (const EVENT& event : events) {
        switch (event.nKind) {
        case EVENT::kConnack:
            ReleaseConnectSlot();
            if (m_pEvents)
                m_pEvents->Pass([&](IMqttEvents& sink) { sink.OnConnack(*this, event.nCode); });
            break;
        case EVENT::kPuback:
            Acknowledged(event.nPacketId, event.nSentMicros);
            break;
        case EVENT::kError: {
            const auto nError = static_cast<MQTT_CLIENT_ERROR>(event.nCode);
            m_strFailure = CodecErrorText(nError);
            // Said once per broker: the claim is the broker's, the same for
            // every agent it serves.
            if (nError == MQTT_CLIENT_OVERSIZE) {
                char szLine[512];
                std::snprintf(szLine, sizeof(szLine), "%20s %s: %s; connection closed", "CMQTT",
                              address.c_str(), m_strFailure.c_str());
                SayOnce("oversize " + address, szLine);
            }
            break;
        }
        }
    }
    // Kept for the next pass unless it grew.
    if (m_events.empty() && events.capacity() <= 16) {
        events.clear();
        m_events.swap(events);
    }
}

void CMQTT::Acknowledged(uint16_t nPacketId, uint64_t nSentMicros) {
    if (m_pLoop)
        m_pLoop->AddDocumentsInFlight(-1);
    uint32_t nOffline = nPacketId;
    const bool bOffline = m_nOfflineId.compare_exchange_strong(nOffline, 0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nInFlight.fetch_sub(1, std::memory_order_relaxed);
        if (m_pMeasured) {
            m_pMeasured->documentsAcknowledged.Add();
            m_pMeasured->documentsInFlight.Add(-1);
            const uint64_t nNow = CAckTimes::Now();
            m_pMeasured->latency[bOffline ? CTesterMetrics::LATENCY_OFFLINE : CTesterMetrics::LATENCY_PUBLISH]
                .RecordMicros(nNow > nSentMicros ? nNow - nSentMicros : 0);
        }
    }
    if (m_pEvents)
        m_pEvents->Pass([&](IMqttEvents& events) { events.OnPuback(*this); });
}

void CMQTT::OnEnd(bool bClean) {
    if (m_bEndReported)
        return;
    m_bEndReported = true;
    m_bClosed = true;
    ReleaseConnectSlot();
    // A broken connection takes its unacknowledged messages with it.
    int32_t nLost = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        nLost = TakeAllInFlight();
        if (m_pMeasured && nLost > 0) {
            m_pMeasured->documentsFailed.Add(static_cast<uint64_t>(nLost));
            m_pMeasured->documentsInFlight.Add(-nLost);
        }
    }
    if (m_pEvents)
        m_pEvents->Pass([&](IMqttEvents& events) { events.OnEnded(*this, bClean ? 0 : 1, nLost); });
}

void CMQTT::ReleaseConnectSlot() {
    if (m_bHoldsConnectSlot.exchange(false))
        CMqttEngine::Instance().ReleaseConnectSlot();
}

ServerAddress CMQTT::ParseServerAddress(const std::string& strAddress) {
    ServerAddress result;
    MQTT_ADDRESS parsed;
    // A session connects to a port it was given: an address without one does not match.
    if (!ParseMqttAddress(strAddress, parsed) || !parsed.bPort)
        return result;
    // Out of range for an int: the caller gets std::out_of_range, as a
    // standard text-to-int conversion gives it.
    if (parsed.nPort > static_cast<uint64_t>(INT32_MAX))
        throw std::out_of_range("the port of " + strAddress.substr(0, 64) + " is out of range");
    result.port = static_cast<int32_t>(parsed.nPort);
    result.host = std::move(parsed.strHost);
    result.ssl = parsed.scheme == MQTT_SCHEME::SSL;
    return result;
}

void CMQTT::Trace(const char* pszName, const std::string& strValue) {
    if (!m_pTraceSink)
        return;
    char szLine[1024];
    std::snprintf(szLine, sizeof(szLine), "%-20s %s", pszName, strValue.c_str());
    m_pTraceSink->MqttTrace(szLine);
}
