#include "devserver/CMqttObserver.h"

#include "common/MqttAddress.h"

#include <mosquitto.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr const char* kFilter = "public/node/#";
constexpr int kKeepAlive = 10;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr auto kDisconnectWait = std::chrono::milliseconds(2000);
// How long one wait for the socket lasts: also how soon a stop is seen.
constexpr int kPollMs = 100;
// A refused subscription comes back with this bit set in its granted QoS.
constexpr int kSubscriptionRefused = 0x80;

} // namespace

void CMqttObserver::CLIENT_DELETER::operator()(mosquitto* pClient) const {
    mosquitto_destroy(pClient);
}

CMqttObserver::CMqttObserver(std::string strUrl, std::string strCaFile, CObserverCounts* pSharedCounts)
    : m_strUrl(std::move(strUrl)), m_strCaFile(std::move(strCaFile)),
      m_pOwnCounts(pSharedCounts ? nullptr : std::make_unique<CObserverCounts>()),
      m_counts(pSharedCounts ? *pSharedCounts : *m_pOwnCounts) {
    const auto nNow = std::chrono::steady_clock::now().time_since_epoch().count();
    m_strClientId = "plinta-devserver-" + std::to_string(getpid()) + "-" + std::to_string(nNow % 1000000007);
}

CMqttObserver::~CMqttObserver() {
    Stop();
}

bool CMqttObserver::Start(std::string& strError) {
    MQTT_ADDRESS address;
    // The scheme says TLS or not; without a port the protocol's own.
    const bool bRead = ParseMqttAddress(m_strUrl, address) && address.scheme != MQTT_SCHEME::NONE;
    m_bTls = bRead && address.scheme == MQTT_SCHEME::SSL;
    const uint64_t nPort = address.bPort ? address.nPort : (m_bTls ? 8883 : 1883);
    if (!bRead || nPort < 1 || nPort > 65535) {
        strError = "observer address " + m_strUrl + " is not tcp://host:port or ssl://host:port";
        return false;
    }
    m_strHost = address.strHost;
    m_nPort = static_cast<int>(nPort);
    if (m_bTls && !m_strCaFile.empty() && access(m_strCaFile.c_str(), R_OK) != 0) {
        strError = "cannot read the observer's CA file " + m_strCaFile;
        return false;
    }
    m_pClient.reset(mosquitto_new(m_strClientId.c_str(), false, this));
    if (!m_pClient) {
        strError = "cannot observe " + m_strUrl + ": the MQTT client cannot be created";
        return false;
    }
    mosquitto* pClient = m_pClient.get();
    int rc = mosquitto_int_option(pClient, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (rc == MOSQ_ERR_SUCCESS && m_bTls) {
        // Without a CA file of our own: the system's, with the same peer and
        // host-name checks.
        rc = m_strCaFile.empty()
                 ? mosquitto_int_option(pClient, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                 : mosquitto_tls_set(pClient, m_strCaFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        strError = "cannot observe " + m_strUrl + ": " + mosquitto_strerror(rc);
        m_pClient.reset();
        return false;
    }
    mosquitto_connect_callback_set(pClient, &CMqttObserver::Connected);
    mosquitto_disconnect_callback_set(pClient, &CMqttObserver::Disconnected);
    mosquitto_subscribe_callback_set(pClient, &CMqttObserver::Subscribed);
    mosquitto_unsubscribe_callback_set(pClient, &CMqttObserver::Unsubscribed);
    mosquitto_message_callback_set(pClient, &CMqttObserver::MessageArrived);
    mosquitto_log_callback_set(pClient, &CMqttObserver::Logged);
    m_bFailureReported = false;
    m_bStopping = false;
    m_bOutOnly = false;
    m_nextAttempt = CLOCK::time_point{};
    m_hStop.Reset();
    m_thread = std::thread([this] { LoopThread(); });
    return true;
}

void CMqttObserver::Stop() {
    m_hStop.Set();
    if (m_thread.joinable())
        m_thread.join();
    // The thread has ended: no callback can run any more.
    m_pClient.reset();
    m_nState = STATE_IDLE;
}

Json::Value CMqttObserver::Snapshot() const {
    Json::Value doc = m_counts.Snapshot();
    doc["url"] = m_strUrl;
    doc["connected"] = IsSubscribed();
    doc["subscribed"] = IsSubscribed();
    doc["connects"] = static_cast<Json::UInt64>(m_nConnects.load());
    return doc;
}

void CMqttObserver::LoopThread() {
    // Named, so that a benchmark can find this thread and raise it above the
    // broker it shares a core with (the counts must keep up with the broker).
    pthread_setname_np(pthread_self(), "observer");
    while (!m_hStop.IsSet()) {
        const auto now = CLOCK::now();
        const int nState = m_nState.load();
        // A failed TLS handshake closes the socket without a callback.
        if (nState != STATE_IDLE && mosquitto_socket(m_pClient.get()) < 0) {
            ConnectionEnded(MOSQ_ERR_NO_CONN);
            continue;
        }
        if (nState == STATE_IDLE) {
            if (now >= m_nextAttempt)
                Connect();
            if (m_nState.load() == STATE_IDLE) {
                m_hStop.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(m_nextAttempt - now));
                continue;
            }
        } else if (nState == STATE_CONNECTING && now - m_connectStarted > kConnectTimeout) {
            m_strLastError = "no answer from the broker within 5 s";
            ConnectionEnded(MOSQ_ERR_NO_CONN);
            continue;
        } else if (nState == STATE_CONNECTED && now >= m_nextSubscribe) {
            Subscribe();
        }
        Service(kPollMs);
    }
    EndSession();
}

void CMqttObserver::Connect() {
    m_strLastError.clear();
    m_connectStarted = CLOCK::now();
    m_nextAttempt = m_connectStarted + kRetryInterval;
    m_nState = STATE_CONNECTING;
    // Closes what is left of an earlier connection first.
    const int rc = mosquitto_connect_async(m_pClient.get(), m_strHost.c_str(), m_nPort, kKeepAlive);
    if (rc != MOSQ_ERR_SUCCESS)
        ConnectionEnded(rc);
}

void CMqttObserver::Subscribe() {
    int nExpected = STATE_CONNECTED;
    if (!m_nState.compare_exchange_strong(nExpected, STATE_SUBSCRIBING))
        return;
    m_nextSubscribe = CLOCK::now() + kRetryInterval;
    const int rc = mosquitto_subscribe(m_pClient.get(), &m_nSubscribeMid, kFilter, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        nExpected = STATE_SUBSCRIBING;
        m_nState.compare_exchange_strong(nExpected, STATE_CONNECTED);
    }
}

void CMqttObserver::Service(int nTimeoutMs) {
    mosquitto* pClient = m_pClient.get();
    const int nSocket = mosquitto_socket(pClient);
    if (nSocket < 0)
        return;
    // During a TLS handshake the library can ask to write while it waits to
    // read; a socket that only reported writable then waits for input a
    // moment instead of spinning.
    const bool bWantWrite = mosquitto_want_write(pClient) && !m_bOutOnly;
    pollfd pfd{nSocket, static_cast<short>(POLLIN | (bWantWrite ? POLLOUT : 0)), 0};
    const int nReady = poll(&pfd, 1, m_bOutOnly ? 10 : nTimeoutMs);
    m_bOutOnly = false;
    if (nReady > 0) {
        // Reading also advances a TLS handshake; with nothing to read it costs a failed read.
        int rc = mosquitto_loop_read(pClient, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(pClient) >= 0 && (pfd.revents & POLLOUT))
            rc = mosquitto_loop_write(pClient, 1);
        if (rc != MOSQ_ERR_SUCCESS && m_strLastError.empty())
            m_strLastError = mosquitto_strerror(rc);
        m_bOutOnly = pfd.revents == POLLOUT && m_nState.load() == STATE_CONNECTING;
    }
    if (mosquitto_socket(pClient) >= 0)
        mosquitto_loop_misc(pClient);
}

void CMqttObserver::ConnectionEnded(int nResult) {
    const int nState = m_nState.exchange(STATE_IDLE);
    if (nState == STATE_IDLE || m_bStopping)
        return;
    if (nState == STATE_CONNECTING) {
        Report("observer: cannot connect to " + m_strUrl + ": " + FailureText(nResult) +
               "; retrying every second");
        return;
    }
    m_bFailureReported = false;
    Report("observer: connection to " + m_strUrl + " lost; retrying every second");
}

void CMqttObserver::EndSession() {
    m_bStopping = true;
    mosquitto* pClient = m_pClient.get();
    if (!pClient || mosquitto_socket(pClient) < 0 || m_nState.load() == STATE_CONNECTING)
        return;
    const auto deadline = CLOCK::now() + kDisconnectWait;
    // Without its subscription the session left at the broker queues nothing.
    m_bUnsubscribed = false;
    if (mosquitto_unsubscribe(pClient, &m_nUnsubscribeMid, kFilter) == MOSQ_ERR_SUCCESS) {
        while (!m_bUnsubscribed && mosquitto_socket(pClient) >= 0 && CLOCK::now() < deadline)
            Service(kPollMs);
    }
    if (mosquitto_socket(pClient) < 0 || mosquitto_disconnect(pClient) != MOSQ_ERR_SUCCESS)
        return;
    while (mosquitto_socket(pClient) >= 0 && CLOCK::now() < deadline)
        Service(kPollMs);
}

std::string CMqttObserver::FailureText(int nResult) const {
    if (!m_strLastError.empty())
        return m_strLastError;
    return nResult == MOSQ_ERR_NO_CONN ? "the connection closed" : mosquitto_strerror(nResult);
}

void CMqttObserver::OnConnect(int nResult) {
    if (nResult != 0) {
        // Refused by the broker; it closes the connection next.
        m_strLastError = mosquitto_connack_string(nResult);
        ConnectionEnded(nResult);
        return;
    }
    ++m_nConnects;
    m_nState = STATE_CONNECTED;
    // A resumed session still has the subscription; making it again is
    // harmless and covers a broker that restarted without its sessions.
    Subscribe();
}

void CMqttObserver::OnDisconnect(int nResult) {
    ConnectionEnded(nResult);
}

void CMqttObserver::OnSubscribe(int nMid, int nCount, const int* pGranted) {
    if (nMid != m_nSubscribeMid)
        return;
    int nExpected = STATE_SUBSCRIBING;
    if (nCount < 1 || !pGranted || (pGranted[0] & kSubscriptionRefused)) {
        m_nState.compare_exchange_strong(nExpected, STATE_CONNECTED);
        Report("observer: subscription to " + std::string(kFilter) + " refused; retrying every second");
        return;
    }
    if (!m_nState.compare_exchange_strong(nExpected, STATE_SUBSCRIBED))
        return;
    m_bFailureReported = false;
    std::printf("observer: subscribed to %s on %s\n", kFilter, m_strUrl.c_str());
    std::fflush(stdout);
}

void CMqttObserver::OnUnsubscribe(int nMid) {
    if (nMid == m_nUnsubscribeMid)
        m_bUnsubscribed = true;
}

void CMqttObserver::OnMessage(const mosquitto_message* pMessage) {
    if (!pMessage)
        return;
    m_counts.Count(pMessage->topic ? std::string_view(pMessage->topic) : std::string_view(),
                   static_cast<const char*>(pMessage->payload),
                   pMessage->payloadlen > 0 ? static_cast<size_t>(pMessage->payloadlen) : 0);
}

void CMqttObserver::OnLog(int nLevel, const char* pszText) {
    // The first error of an attempt is the cause; later ones repeat it.
    if ((nLevel & MOSQ_LOG_ERR) && pszText && m_strLastError.empty())
        m_strLastError = pszText;
}

void CMqttObserver::Report(const std::string& strText) {
    if (m_bFailureReported)
        return;
    m_bFailureReported = true;
    std::printf("%s\n", strText.c_str());
    std::fflush(stdout);
}

void CMqttObserver::Connected(mosquitto*, void* pContext, int nResult) {
    static_cast<CMqttObserver*>(pContext)->OnConnect(nResult);
}

void CMqttObserver::Disconnected(mosquitto*, void* pContext, int nResult) {
    static_cast<CMqttObserver*>(pContext)->OnDisconnect(nResult);
}

void CMqttObserver::Subscribed(mosquitto*, void* pContext, int nMid, int nCount, const int* pGranted) {
    static_cast<CMqttObserver*>(pContext)->OnSubscribe(nMid, nCount, pGranted);
}

void CMqttObserver::Unsubscribed(mosquitto*, void* pContext, int nMid) {
    static_cast<CMqttObserver*>(pContext)->OnUnsubscribe(nMid);
}

void CMqttObserver::MessageArrived(mosquitto*, void* pContext, const mosquitto_message* pMessage) {
    static_cast<CMqttObserver*>(pContext)->OnMessage(pMessage);
}

void CMqttObserver::Logged(mosquitto*, void* pContext, int nLevel, const char* pszText) {
    static_cast<CMqttObserver*>(pContext)->OnLog(nLevel, pszText);
}
