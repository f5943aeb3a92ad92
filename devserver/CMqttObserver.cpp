#include "devserver/CMqttObserver.h"

#include <MQTTProperties.h>

#include <chrono>
#include <cstdio>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr const char* kFilter = "public/node/#";
// Long enough to ride out a broker restart or a stalled stand-in, short
// enough that a stand-in that crashed leaves no queue behind for long.
constexpr int kSessionExpiry = 300;
constexpr int kKeepAlive = 10;
constexpr int kConnectTimeout = 5;
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr auto kDisconnectWait = std::chrono::milliseconds(2000);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const MQTTAsync_createOptions kCreateOptions = MQTTAsync_createOptions_initializer5;
const MQTTAsync_connectOptions kConnectOptions = MQTTAsync_connectOptions_initializer5;
const MQTTAsync_SSLOptions kSslOptions = MQTTAsync_SSLOptions_initializer;
const MQTTAsync_responseOptions kResponseOptions = MQTTAsync_responseOptions_initializer;
const MQTTAsync_disconnectOptions kDisconnectOptions = MQTTAsync_disconnectOptions_initializer5;
#pragma GCC diagnostic pop

bool HasScheme(const std::string& strUrl, const char* pszScheme) {
    return strncasecmp(strUrl.c_str(), pszScheme, 6) == 0;
}

std::string FailureText(const MQTTAsync_failureData5* pResponse) {
    if (!pResponse)
        return "no reason given";
    std::string strText = pResponse->message ? pResponse->message : "";
    if (strText.empty()) {
        const char* pszText = MQTTAsync_strerror(pResponse->code);
        strText = pszText ? pszText : "error " + std::to_string(pResponse->code);
    }
    if (pResponse->reasonCode != MQTTREASONCODE_SUCCESS) {
        const char* pszReason = MQTTReasonCode_toString(pResponse->reasonCode);
        strText += std::string(" (") + (pszReason ? pszReason : "reason code") + ")";
    }
    return strText;
}

// The session-expiry property: nSeconds after a connection ends the broker
// drops the session.
bool SetSessionExpiry(MQTTProperties& properties, int nSeconds) {
    MQTTProperty property{};
    property.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
    property.value.integer4 = static_cast<unsigned int>(nSeconds);
    return MQTTProperties_add(&properties, &property) == 0;
}

} // namespace

void CMqttObserver::HANDLE_DELETER::operator()(void* hClient) const {
    MQTTAsync hDestroy = hClient;
    MQTTAsync_destroy(&hDestroy);
}

CMqttObserver::CMqttObserver(std::string strUrl, std::string strCaFile)
    : m_strUrl(std::move(strUrl)), m_strCaFile(std::move(strCaFile)) {
    const auto nNow = std::chrono::steady_clock::now().time_since_epoch().count();
    m_strClientId = "plinta-devserver-" + std::to_string(getpid()) + "-" + std::to_string(nNow % 1000000007);
}

CMqttObserver::~CMqttObserver() {
    Stop();
}

bool CMqttObserver::Start(std::string& strError) {
    if (!HasScheme(m_strUrl, "tcp://") && !HasScheme(m_strUrl, "ssl://")) {
        strError = "observer address " + m_strUrl + " is not tcp://host:port or ssl://host:port";
        return false;
    }
    if (HasScheme(m_strUrl, "ssl://") && !m_strCaFile.empty() && access(m_strCaFile.c_str(), R_OK) != 0) {
        strError = "cannot read the observer's CA file " + m_strCaFile;
        return false;
    }
    MQTTAsync hClient = nullptr;
    MQTTAsync_createOptions createOptions = kCreateOptions;
    int rc = MQTTAsync_createWithOptions(&hClient, m_strUrl.c_str(), m_strClientId.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &createOptions);
    if (rc != MQTTASYNC_SUCCESS) {
        strError = "cannot observe " + m_strUrl + ": " + MQTTAsync_strerror(rc);
        return false;
    }
    m_hClient.reset(hClient);
    rc = MQTTAsync_setCallbacks(hClient, this, &CMqttObserver::ConnectionLost, &CMqttObserver::MessageArrived,
                                nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        strError = "cannot observe " + m_strUrl + ": " + MQTTAsync_strerror(rc);
        m_hClient.reset();
        return false;
    }
    m_retryThread = std::thread([this] { RetryThread(); });
    return true;
}

void CMqttObserver::Stop() {
    m_hStop.Set();
    if (m_retryThread.joinable())
        m_retryThread.join();
    if (!m_hClient)
        return;
    if (MQTTAsync_isConnected(m_hClient.get())) {
        // End the session at the broker now rather than leave it queueing
        // for kSessionExpiry.
        MQTTAsync_disconnectOptions options = kDisconnectOptions;
        options.onSuccess5 = &CMqttObserver::DisconnectSucceeded;
        options.onFailure5 = &CMqttObserver::DisconnectFailed;
        options.context = this;
        SetSessionExpiry(options.properties, 0);
        if (MQTTAsync_disconnect(m_hClient.get(), &options) == MQTTASYNC_SUCCESS)
            m_hDisconnected.Wait(kDisconnectWait);
        MQTTProperties_free(&options.properties);
    }
    // Waits for a callback in progress; none runs after it.
    m_hClient.reset();
    m_nState = STATE_IDLE;
}

Json::Value CMqttObserver::Snapshot() const {
    Json::Value doc = m_counts.Snapshot();
    doc["url"] = m_strUrl;
    doc["connected"] = IsSubscribed();
    doc["connects"] = static_cast<Json::UInt64>(m_nConnects.load());
    return doc;
}

void CMqttObserver::RetryThread() {
    do {
        const int nState = m_nState.load();
        if (nState == STATE_IDLE)
            Connect();
        else if (nState == STATE_CONNECTED)
            Subscribe();
    } while (!m_hStop.Wait(kRetryInterval));
}

void CMqttObserver::Connect() {
    int nExpected = STATE_IDLE;
    if (!m_nState.compare_exchange_strong(nExpected, STATE_CONNECTING))
        return;
    MQTTAsync_connectOptions options = kConnectOptions;
    options.keepAliveInterval = kKeepAlive;
    options.connectTimeout = kConnectTimeout;
    options.cleanstart = m_bSessionStarted.load() ? 0 : 1;
    options.automaticReconnect = 0; // RetryThread does it, also for the first connect
    options.onSuccess5 = &CMqttObserver::ConnectSucceeded;
    options.onFailure5 = &CMqttObserver::ConnectFailed;
    options.context = this;
    MQTTProperties properties = MQTTProperties_initializer;
    SetSessionExpiry(properties, kSessionExpiry);
    options.connectProperties = &properties;
    MQTTAsync_SSLOptions sslOptions = kSslOptions;
    if (HasScheme(m_strUrl, "ssl://")) {
        sslOptions.trustStore = m_strCaFile.empty() ? nullptr : m_strCaFile.c_str();
        sslOptions.enableServerCertAuth = 1;
        sslOptions.verify = 1;
        options.ssl = &sslOptions;
    }
    // The library copies the options and properties during the call.
    const int rc = MQTTAsync_connect(m_hClient.get(), &options);
    MQTTProperties_free(&properties);
    if (rc != MQTTASYNC_SUCCESS) {
        m_nState = STATE_IDLE;
        Report("observer: cannot connect to " + m_strUrl + ": " + MQTTAsync_strerror(rc) +
               "; retrying every second");
    }
}

void CMqttObserver::Subscribe() {
    int nExpected = STATE_CONNECTED;
    if (!m_nState.compare_exchange_strong(nExpected, STATE_SUBSCRIBING))
        return;
    MQTTAsync_responseOptions options = kResponseOptions;
    options.onSuccess5 = &CMqttObserver::SubscribeSucceeded;
    options.onFailure5 = &CMqttObserver::SubscribeFailed;
    options.context = this;
    const int rc = MQTTAsync_subscribe(m_hClient.get(), kFilter, 1, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        nExpected = STATE_SUBSCRIBING;
        m_nState.compare_exchange_strong(nExpected, STATE_CONNECTED);
    }
}

void CMqttObserver::OnConnect(MQTTAsync_successData5*) {
    m_bSessionStarted = true;
    ++m_nConnects;
    m_nState = STATE_CONNECTED;
    // A resumed session still has the subscription; making it again is
    // harmless and covers a broker that restarted without its sessions.
    Subscribe();
}

void CMqttObserver::OnConnectFailure(MQTTAsync_failureData5* pResponse) {
    m_nState = STATE_IDLE;
    Report("observer: cannot connect to " + m_strUrl + ": " + FailureText(pResponse) +
           "; retrying every second");
}

void CMqttObserver::OnSubscribe(MQTTAsync_successData5* pResponse) {
    // A refused subscription comes back as a reason code of 0x80 or more.
    if (pResponse && pResponse->reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR) {
        OnSubscribeFailure(nullptr);
        return;
    }
    int nExpected = STATE_SUBSCRIBING;
    if (!m_nState.compare_exchange_strong(nExpected, STATE_SUBSCRIBED))
        return;
    m_bFailureReported = false;
    std::printf("observer: subscribed to %s on %s\n", kFilter, m_strUrl.c_str());
    std::fflush(stdout);
}

void CMqttObserver::OnSubscribeFailure(MQTTAsync_failureData5* pResponse) {
    int nExpected = STATE_SUBSCRIBING;
    m_nState.compare_exchange_strong(nExpected, STATE_CONNECTED);
    Report("observer: subscription to " + std::string(kFilter) + " refused: " + FailureText(pResponse) +
           "; retrying every second");
}

void CMqttObserver::OnDisconnect() {
    m_hDisconnected.Set();
}

void CMqttObserver::OnConnLost(char* pszCause) {
    m_nState = STATE_IDLE;
    m_bFailureReported = false;
    Report("observer: connection to " + m_strUrl + " lost" +
           (pszCause && *pszCause ? std::string(" (") + pszCause + ")" : std::string()) +
           "; retrying every second");
}

int CMqttObserver::OnMessageArrived(char* pszTopic, int nTopicLen, MQTTAsync_message* pMessage) {
    // A zero length means the topic is a terminated text.
    const std::string_view strTopic =
        pszTopic ? (nTopicLen > 0 ? std::string_view(pszTopic, static_cast<size_t>(nTopicLen))
                                  : std::string_view(pszTopic))
                 : std::string_view();
    if (pMessage)
        m_counts.Count(strTopic, static_cast<const char*>(pMessage->payload),
                       pMessage->payloadlen > 0 ? static_cast<size_t>(pMessage->payloadlen) : 0);
    MQTTAsync_freeMessage(&pMessage);
    MQTTAsync_free(pszTopic);
    return 1;
}

void CMqttObserver::Report(const std::string& strText) {
    if (m_bFailureReported.exchange(true))
        return;
    std::printf("%s\n", strText.c_str());
    std::fflush(stdout);
}

void CMqttObserver::ConnectSucceeded(void* pContext, MQTTAsync_successData5* pResponse) {
    static_cast<CMqttObserver*>(pContext)->OnConnect(pResponse);
}

void CMqttObserver::ConnectFailed(void* pContext, MQTTAsync_failureData5* pResponse) {
    static_cast<CMqttObserver*>(pContext)->OnConnectFailure(pResponse);
}

void CMqttObserver::SubscribeSucceeded(void* pContext, MQTTAsync_successData5* pResponse) {
    static_cast<CMqttObserver*>(pContext)->OnSubscribe(pResponse);
}

void CMqttObserver::SubscribeFailed(void* pContext, MQTTAsync_failureData5* pResponse) {
    static_cast<CMqttObserver*>(pContext)->OnSubscribeFailure(pResponse);
}

void CMqttObserver::DisconnectSucceeded(void* pContext, MQTTAsync_successData5*) {
    static_cast<CMqttObserver*>(pContext)->OnDisconnect();
}

void CMqttObserver::DisconnectFailed(void* pContext, MQTTAsync_failureData5*) {
    static_cast<CMqttObserver*>(pContext)->OnDisconnect();
}

void CMqttObserver::ConnectionLost(void* pContext, char* pszCause) {
    static_cast<CMqttObserver*>(pContext)->OnConnLost(pszCause);
}

int CMqttObserver::MessageArrived(void* pContext, char* pszTopic, int nTopicLen,
                                  MQTTAsync_message* pMessage) {
    return static_cast<CMqttObserver*>(pContext)->OnMessageArrived(pszTopic, nTopicLen, pMessage);
}
