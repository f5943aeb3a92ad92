#include "mqtt/CMQTT.h"

#include "common/CTesterMetrics.h"
#include "common/MqttAddress.h"
#include "mqtt/CMqttEngine.h"
#include "mqtt/CTlsContexts.h"
#include "mqtt/IAgent2.h"

#include <mosquitto.h>

#include "platform/ErrorText.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>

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

// Once for each address: every agent given it would say the same at every
// registration.
void ReportSourceFailure(const std::string& strSource, int nError) {
    static std::mutex s_mutex;
    static std::set<std::string> s_reported;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_reported.insert(strSource).second)
        return;
    std::printf("%20s %s can not be bound: %d %s\n", "source address", strSource.c_str(), nError,
                ErrorText(nError).c_str());
    std::fflush(stdout);
}
} // namespace

CMQTT::CMQTT(const char* pszAddress, const char* pszClientId, const std::string& strCaFile,
             IAgent2* pTraceSink, std::shared_ptr<CEventsGate> pEvents, CTesterMetrics* pMetrics)
    : handle(Create(pszAddress, pszClientId)), address(pszAddress ? pszAddress : ""),
      clientId(pszClientId ? pszClientId : ""), m_pTraceSink(pTraceSink), m_pEvents(std::move(pEvents)),
      m_pMetrics(pMetrics), m_pAckTimes(m_pMetrics ? std::make_unique<CAckTimes>() : nullptr),
      m_pMeasured(pMetrics) {
    const ServerAddress parsed = ParseServerAddress(address);
    bSSL = parsed.ssl;
    host = parsed.host;
    port = parsed.port;
    caFile = strCaFile;
    if (!handle)
        rc = MOSQ_ERR_INVAL;
    if (handle && parsed.port < 0)
        rc = MOSQ_ERR_INVAL;
    if (handle && rc == MOSQ_ERR_SUCCESS) {
        mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Publishing and disconnecting come from other threads than the loop:
        // the library then only queues packets, under its own per-client locks.
        mosquitto_threaded_set(handle, true);
        // Small documents: without it every one waits for the last one's ACK.
        mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
        // Room beyond the window for the status documents.
        mosquitto_int_option(handle, MOSQ_OPT_SEND_MAXIMUM, kMaxInFlight + 10);
        if (bSSL) {
            const CTlsContexts::CONTEXT_FOR_CA tls = CMqttEngine::Instance().TlsContexts().ForCaFile(caFile);
            bVerifyWithCaFile = tls.bWithCa;
            if (!tls.pCtx) {
                // The connect fails where it would otherwise go on unseen
                // with another trust than the server's CA.
                std::printf("%20s %s: %s\n", "CMQTT::CMQTT", address.c_str(), tls.strError.c_str());
                rc = MOSQ_ERR_TLS;
            } else {
                // The context is complete as it is: with the library's
                // defaults on, it would load a CA into it at every connect.
                mosquitto_int_option(handle, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
                rc = mosquitto_void_option(handle, MOSQ_OPT_SSL_CTX, tls.pCtx);
            }
        }
    }
    // Nobody listens as a rule: none of the lines' texts is built then.
    if (m_pTraceSink)
        TraceCreation(parsed);
}

void CMQTT::TraceCreation(const ServerAddress& parsed) {
    if (!bVerifyWithCaFile)
        Trace("INIT", "Non SSL MQTT");
    Trace("mosquitto_new", address);
    Trace("handle", PointerText(handle));
    Trace("rc", std::to_string(rc.load()));
    if (!handle)
        Trace("error", "mosquitto_new()");
    Trace("cause", connectCause);
    Trace("address", address);
    Trace("ssl", bSSL ? "1" : "0");
    Trace("host", parsed.host);
    Trace("port", std::to_string(parsed.port));
    Trace("ca", caFile);
    Trace("id", clientId);
}

mosquitto* CMQTT::Create(const char* pszAddress, const char* pszClientId) {
    // An address whose port cannot be an int throws here, before there is a
    // handle that the unfinished object could not destroy.
    ParseServerAddress(pszAddress ? pszAddress : "");
    // The broker keeps the session of this identifier across connections
    // (clean session off).
    return CMqttEngine::Instance().Creator().Create(pszClientId ? pszClientId : "", false, this);
}

CMQTT::~CMQTT() {
    if (m_pTraceSink)
        Trace("~CMQTT", PointerText(this));
    ReleaseConnectSlot();
    // Documents a connection took with it without an end callback leave the
    // loop's count with the client.
    TakeAllInFlight();
    if (handle)
        mosquitto_destroy(handle);
}

int CMQTT::SetCallbacks() {
    if (!handle)
        return rc = MOSQ_ERR_INVAL;
    mosquitto_connect_callback_set(handle, &CMQTT::Connected);
    mosquitto_disconnect_callback_set(handle, &CMQTT::Disconnected);
    mosquitto_publish_callback_set(handle, &CMQTT::Published);
    mosquitto_message_callback_set(handle, &CMQTT::MessageArrived);
    return rc = MOSQ_ERR_SUCCESS;
}

void CMQTT::Connected(mosquitto*, void* pContext, int nResult) {
    static_cast<CMQTT*>(pContext)->OnConnack(nResult);
}
void CMQTT::Disconnected(mosquitto*, void* pContext, int nResult) {
    static_cast<CMQTT*>(pContext)->OnEnd(nResult);
}
void CMQTT::Published(mosquitto*, void* pContext, int nMid) {
    static_cast<CMQTT*>(pContext)->OnPuback(nMid);
}
// Inbound messages on the agent's topics are acknowledged by the library and
// dropped.
void CMQTT::MessageArrived(mosquitto*, void*, const mosquitto_message*) {}

int CMQTT::StartConnect(const std::string& strWillTopic, const std::string& strWillPayload, int nKeepAlive,
                        const std::string& strSource, bool& bAttempted) {
    bAttempted = false;
    if (!handle || port < 0 || m_pLoop)
        return rc = MOSQ_ERR_INVAL;
    willTopic = strWillTopic;
    willPayload = strWillPayload;
    int nResult = mosquitto_will_set(handle, willTopic.c_str(), static_cast<int>(willPayload.size()),
                                     willPayload.data(), 2, false);
    if (nResult != MOSQ_ERR_SUCCESS)
        return rc = nResult;
    CMqttEngine& engine = CMqttEngine::Instance();
    if (!engine.AcquireConnectSlot())
        return rc = MOSQ_ERR_NO_CONN;
    m_bHoldsConnectSlot = true;
    m_nConnectStartMicros = CAckTimes::Now();
    bAttempted = true;
    // Resolves the host and opens the socket here; the TCP connect, the TLS
    // handshake and the CONNECT packet go on in the loop.
    m_nTlsVerifyError = 0;
    CTlsContexts::TakeThreadVerifyError();
    nResult = mosquitto_connect_bind_async(handle, host.c_str(), port, nKeepAlive,
                                           strSource.empty() ? nullptr : strSource.c_str());
    if (nResult != MOSQ_ERR_SUCCESS) {
        // A handshake over at once (loopback) was refused here, on this thread.
        m_nTlsVerifyError = CTlsContexts::TakeThreadVerifyError();
        if (!strSource.empty())
            ReportSourceFailure(strSource, errno);
        ReleaseConnectSlot();
        // Refused or unreachable at once (a closed port on loopback): no
        // callback will tell of it.
        return rc = nResult;
    }
    // The library opens its socket without close-on-exec: a program started
    // meanwhile (a broker in the tests, the launcher) would hold the
    // connection open after the tester closed it.
    const int fd = mosquitto_socket(handle);
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // Before the loop has the connection, whose handshake may refuse the broker.
    if (auto* pSsl = static_cast<SSL*>(mosquitto_ssl_get(handle)))
        SSL_set_ex_data(pSsl, CTlsContexts::VerifyErrorIndex(), &m_nTlsVerifyError);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bReleased.load()) {
        ReleaseConnectSlot();
        return rc = MOSQ_ERR_NO_CONN;
    }
    // Both in place before the loop has the connection: its callbacks (the
    // CONNACK's subscriptions) write through them.
    m_pLoop = &engine.NextLoop();
    m_pConnection = CMqttLoop::MakeConnection(handle, shared_from_this());
    m_pLoop->Attach(m_pConnection);
    return rc = MOSQ_ERR_SUCCESS;
}

int CMQTT::PublishMessage(const char* pszTopic, const void* pData, int nLength, bool bBounded, bool bOffline,
                          uint64_t nDueMicros) {
    if (!handle || !m_pLoop || m_bClosed.load(std::memory_order_relaxed))
        return rc = MOSQ_ERR_NO_CONN;
    if (bBounded &&
        (m_nInFlight.load(std::memory_order_relaxed) >= kMaxInFlight || !m_pLoop->HasDocumentRoom()))
        return rc = MOSQ_ERR_NOMEM;
    m_nInFlight.fetch_add(1, std::memory_order_relaxed);
    m_pLoop->AddDocumentsInFlight(1);
    const uint64_t nSentMicros = m_pAckTimes ? (nDueMicros != 0 ? nDueMicros : CAckTimes::Now()) : 0;
    int nMid = 0;
    const int nResult = mosquitto_publish(handle, &nMid, pszTopic, nLength, pData, 1, false);
    if (nResult != MOSQ_ERR_SUCCESS) {
        m_nInFlight.fetch_sub(1, std::memory_order_relaxed);
        m_pLoop->AddDocumentsInFlight(-1);
        return rc = nResult;
    }
    if (m_pMetrics)
        m_pMetrics->documentsPublished.Add();
    if (m_pAckTimes) {
        CAckTimes::SAMPLE sample;
        if (m_pAckTimes->Sent(nMid, bOffline ? 1 : 0, nSentMicros, sample))
            m_pMetrics
                ->latency[sample.nKind != 0 ? CTesterMetrics::LATENCY_OFFLINE
                                            : CTesterMetrics::LATENCY_PUBLISH]
                .RecordMicros(sample.nMicros);
    }
    m_pLoop->QueueWrite(m_pConnection);
    return rc = MOSQ_ERR_SUCCESS;
}

bool CMQTT::HasRoom() const {
    return !m_bClosed.load(std::memory_order_relaxed) &&
           m_nInFlight.load(std::memory_order_relaxed) < kMaxInFlight && m_pLoop &&
           m_pLoop->HasDocumentRoom();
}

void CMQTT::Acknowledged() {
    m_nInFlight.fetch_sub(1, std::memory_order_relaxed);
    if (m_pLoop)
        m_pLoop->AddDocumentsInFlight(-1);
}

int32_t CMQTT::TakeAllInFlight() {
    const int32_t n = m_nInFlight.exchange(0);
    if (n != 0 && m_pLoop)
        m_pLoop->AddDocumentsInFlight(-n);
    return n;
}

int CMQTT::SubscribeTopic(const char* pszTopic) {
    if (!handle || !m_pLoop)
        return rc = MOSQ_ERR_NO_CONN;
    const int nResult = mosquitto_subscribe(handle, nullptr, pszTopic, 1);
    if (nResult == MOSQ_ERR_SUCCESS)
        m_pLoop->QueueWrite(m_pConnection);
    return rc = nResult;
}

void CMQTT::BeginEnd() {
    if (m_pConnection)
        m_pConnection->bEnding.store(true, std::memory_order_relaxed);
}

int CMQTT::RequestDisconnectPacket() {
    if (!handle || !m_pLoop || m_bClosed.load())
        return rc = MOSQ_ERR_NO_CONN;
    const int nResult = mosquitto_disconnect(handle);
    if (nResult == MOSQ_ERR_SUCCESS)
        m_pLoop->QueueWrite(m_pConnection);
    return rc = nResult;
}

void CMQTT::Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bReleased.exchange(true))
        return;
    m_pTraceSink = nullptr;
    m_pMeasured = nullptr;
    if (m_pLoop)
        m_pLoop->Release(m_pConnection);
}

void CMQTT::OnConnack(int nResult) {
    ReleaseConnectSlot();
    if (m_pEvents)
        m_pEvents->Pass([&](IMqttEvents& events) { events.OnConnack(*this, nResult); });
}

void CMQTT::OnEnd(int nResult) {
    if (m_bEndReported)
        return;
    m_bEndReported = true;
    m_bClosed = true;
    ReleaseConnectSlot();
    // The library never reports the messages a broken connection took with it.
    const int32_t nLost = TakeAllInFlight();
    if (m_pEvents)
        m_pEvents->Pass([&](IMqttEvents& events) { events.OnEnded(*this, nResult, nLost); });
}

void CMQTT::OnSocketLost(int nResult) {
    m_bClosed = true;
    OnEnd(nResult);
}

void CMQTT::OnPuback(int nMid) {
    Acknowledged();
    if (m_pMetrics) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pMeasured) {
            m_pMeasured->documentsAcknowledged.Add();
            if (m_pAckTimes) {
                CAckTimes::SAMPLE sample;
                if (m_pAckTimes->Acknowledged(nMid, CAckTimes::Now(), sample))
                    m_pMeasured
                        ->latency[sample.nKind != 0 ? CTesterMetrics::LATENCY_OFFLINE
                                                    : CTesterMetrics::LATENCY_PUBLISH]
                        .RecordMicros(sample.nMicros);
            }
        }
    }
    if (m_pEvents)
        m_pEvents->Pass([&](IMqttEvents& events) { events.OnPuback(*this); });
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
