#include "mqtt/CServer2.h"

#include "common/CTesterMetrics.h"
#include "common/JsonUtil.h"
#include "common/MqttAddress.h"
#include "mqtt/ComputerName.h"
#include "mqtt/IAgent2.h"

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <strings.h>
#include <utility>

namespace {
constexpr int kKeepAliveSeconds = 10;

// MQTT 3.1.1's names of the CONNACK's refusals.
const char* ConnackText(int nCode) {
    switch (nCode) {
    case 1:
        return "unacceptable protocol version";
    case 2:
        return "identifier rejected";
    case 3:
        return "server unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorized";
    default:
        return "unknown return code";
    }
}
} // namespace

CServer2::CServer2()
    : m_appLog("quorve.log", false), m_sessionLock("CServer2"),
      m_pEventsGate(std::make_shared<CEventsGate>(static_cast<IMqttEvents*>(this))) {
    m_appLog.Log(nullptr);
    m_appLog.m_bConsole = false;
    m_appLog.Log("CServer2");
}

CServer2::~CServer2() {
    m_appLog.Log("CServer2::~CServer2");
    DetachSession();
}

void CServer2::DetachSession() {
    // Outside the state lock: an event under way holds the gate and takes
    // that lock.
    m_pEventsGate->Close();
    AbandonSession();
    m_pEventsGate = std::make_shared<CEventsGate>(static_cast<IMqttEvents*>(this));
}

void CServer2::Trace(const char* pszName, const char* pszValue) {
    if (!m_pTraceSink)
        return;
    char szLine[256];
    std::snprintf(szLine, sizeof(szLine), "%-20s %s", pszName, pszValue);
    m_pTraceSink->MqttTrace(szLine);
}

bool CServer2::HasRoomToSend(int32_t nFree) const {
    if (!IsConnected())
        return false;
    const std::shared_ptr<CMQTT> client = m_client.load();
    return client && client->HasRoom(nFree);
}

bool CServer2::WaitsForLoopRoom() const {
    if (!IsConnected())
        return false;
    const std::shared_ptr<CMQTT> client = m_client.load();
    return client && client->WaitsForLoopRoom();
}

void CServer2::SetMessageServer(const char* pszServer) {
    CLockGuard lock(m_sessionLock);
    const std::string strUrl = pszServer ? MqttUrlWithScheme(pszServer) : std::string();
    m_bServerChanged = false;
    if (strUrl != m_strServer) {
        m_strServer = strUrl;
        m_bServerChanged = true;
    }
}

bool CServer2::HasMessageServer() {
    CLockGuard lock(m_sessionLock);
    return !m_strServer.empty();
}

void CServer2::SetSourceAddress(std::string strAddress) {
    CLockGuard lock(m_sessionLock);
    m_strSourceAddress = std::move(strAddress);
}

void CServer2::SetLoop(CMqttLoop* pLoop) {
    CLockGuard lock(m_sessionLock);
    m_pLoop = pLoop;
}

void CServer2::SetResume(bool bResume) {
    CLockGuard lock(m_sessionLock);
    if (!bResume)
        m_pTlsSession.reset();
    else if (!m_pTlsSession)
        m_pTlsSession = std::make_shared<CTlsSessionSlot>();
}

void CServer2::SetState(SESSION_STATE state) {
    m_state.store(state, std::memory_order_release);
    m_stateChanged.notify_all();
}

void CServer2::ConnectToServer() {
    const SESSION_STATE state = SessionState();
    if (state == SESSION_STATE::kConnecting || state == SESSION_STATE::kDisconnecting) {
        Trace("PENDING", state == SESSION_STATE::kConnecting ? "connecting" : "disconnecting");
        return;
    }

    bool bServerChanged = false;
    std::string strServer;
    std::string strSource;
    std::shared_ptr<CTlsSessionSlot> pTlsSession;
    CMqttLoop* pLoop = nullptr;
    {
        CLockGuard lock(m_sessionLock);
        pLoop = m_pLoop;
        bServerChanged = m_bServerChanged;
        strServer = m_strServer;
        strSource = m_strSourceAddress;
        pTlsSession = m_pTlsSession;
    }
    // A connected session whose address did not change is left as it is;
    // one whose address changed says "offline" to the old server and ends
    // there before the new one opens.
    if (state == SESSION_STATE::kOnline) {
        if (!bServerChanged)
            return;
        DisconnectFromServer("ANOTHER_SERVER_CONNECTED");
    }
    if (strServer.empty()) {
        NoteConnectNotMade("no message server to connect to");
        return;
    }

    std::string strDeviceId;
    if (!GetValue("DeviceID", [&strDeviceId](std::string& strValue) { strDeviceId = strValue; }))
        return;

    std::shared_ptr<CMQTT> client;
    try {
        client = std::make_shared<CMQTT>(strServer.c_str(), strDeviceId.c_str(), GetPathRecord().m_strCaFile,
                                         m_pTraceSink, m_pEventsGate, m_pMetrics);
    } catch (const std::exception& e) {
        NoteConnectNotMade(std::string("the MQTT client could not be made: ") + e.what());
        return;
    }
    if (client->rc != CMQTT::kOk) {
        NoteConnectNotMade("the MQTT client could not be made: " + client->Failure());
        return;
    }
    if (client->bSSL)
        client->ResumeWith(std::move(pTlsSession));
    client->UseLoop(pLoop);

    // Before the state says connecting: the CONNACK's event subscribes to them.
    BuildTopics(strDeviceId.c_str());
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        const SESSION_STATE now = SessionState();
        if (now == SESSION_STATE::kConnecting || now == SESSION_STATE::kOnline ||
            now == SESSION_STATE::kDisconnecting)
            return;
        // An ended connection has let its client go already.
        const std::shared_ptr<CMQTT> previous = m_client.exchange(client);
        if (previous)
            previous->Release();
        m_bAnnounced = false;
        m_bCountedConnected = false;
        m_bDisconnectAsked = false;
        m_bOnlineAcked.store(false, std::memory_order_relaxed);
        m_nEndDeadline = 0;
        SetState(SESSION_STATE::kConnecting);
    }
    Connect(client, strSource);
}

bool CServer2::Connect(const std::shared_ptr<CMQTT>& client, const std::string& strSource) {
    client->connectCause = "VAGENT";
    client->disconnectCause.clear();

    Json::Value will(Json::objectValue);
    SetAgentKey(will);
    will["status"] = "offline";
    will["name"] = ComputerName();
    will["cause"] = "WILL";

    // MQTT 3.1.1, clean session off, no user name or password, the will at
    // QoS 2 not retained; the client never reconnects by itself.
    bool bAttempted = false;
    const int nResult = client->StartConnect("public/node/status", JsonUtil::Json2CompactString(will),
                                             kKeepAliveSeconds, strSource, bAttempted);
    if (nResult == CMQTT::kOk)
        return true;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_client.load() == client && SessionState() == SESSION_STATE::kConnecting) {
        // Refused or unreachable at once (a closed port on loopback) is the
        // server's failure; no free connect, or a CONNECT that cannot be
        // made, is the tester's.
        if (bAttempted && m_pMetrics)
            m_pMetrics->connectsFailed.fetch_add(1, std::memory_order_relaxed);
        LetGoLocked(SESSION_END::kConnectFailed,
                    bAttempted ? std::string("connect to ") + client->host + ":" +
                                     std::to_string(client->port) + ": " + client->Failure()
                               : std::string("connect not started: ") + client->Failure());
    }
    return false;
}

bool CServer2::Subscribe(CMQTT& client, int nEntry) {
    return client.SubscribeTopic(m_topics.Get(nEntry)) == CMQTT::kOk;
}

void CServer2::OnConnack(CMQTT& client, int nResult) {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Events act on the client they belong to. A CONNACK that comes
        // after the session started ending (or let the client go) neither
        // counts nor says "online": the end takes the connect down itself.
        if (m_client.load().get() != &client || SessionState() != SESSION_STATE::kConnecting)
            return;
        if (nResult != 0) {
            if (m_pMetrics)
                m_pMetrics->connectsFailed.fetch_add(1, std::memory_order_relaxed);
            LetGoLocked(SESSION_END::kConnectFailed, "connect refused: CONNACK " + std::to_string(nResult) +
                                                         " (" + ConnackText(nResult) + ")");
        } else {
            if (m_pMetrics) {
                m_pMetrics->latency[CTesterMetrics::LATENCY_CONNECT].RecordMicros(
                    CAckTimes::Now() - client.ConnectStartMicros());
                m_pMetrics->connectsOk.fetch_add(1, std::memory_order_relaxed);
                m_pMetrics->connectedAgents.fetch_add(1, std::memory_order_relaxed);
                m_bCountedConnected = true;
            }
            Subscribe(client, TOPIC_USER_IN);
            Subscribe(client, TOPIC_LIVE_IN);
            Subscribe(client, TOPIC_COMMAND_IN);
            Subscribe(client, TOPIC_SHARED_COMMAND_IN);
            // Queued before the state says online: no document of the
            // agent's overtakes it.
            m_bAnnounced = SendStatusOn(client, client.connectCause.c_str(), "online");
            SetState(SESSION_STATE::kOnline);
        }
    }
    OnSessionReady();
}

void CServer2::OnPuback(CMQTT& client) {
    if (m_observer)
        m_observer(m_observerContext, true, 0);
    if (!m_bOnlineAcked.load(std::memory_order_relaxed) && SessionState() == SESSION_STATE::kOnline) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_client.load().get() == &client && SessionState() == SESSION_STATE::kOnline && m_bAnnounced)
            m_bOnlineAcked.store(true, std::memory_order_relaxed);
    }
    if (SessionState() == SESSION_STATE::kDisconnecting) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_client.load().get() == &client && SessionState() == SESSION_STATE::kDisconnecting &&
            client.InFlight() == 0)
            RequestDisconnectLocked(client);
    }
    OnSessionReady();
}

void CServer2::OnEnded(CMQTT& client, int /*nResult*/, int32_t nLost) {
    if (m_observer) {
        for (int32_t i = 0; i < nLost; ++i)
            m_observer(m_observerContext, false, 0);
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_client.load().get() != &client)
            return;
        SESSION_END end = SESSION_END::kEnded;
        std::string strWhy;
        switch (SessionState()) {
        case SESSION_STATE::kConnecting:
            // Refused by closing, timed out, or a TLS handshake that failed.
            if (m_pMetrics)
                m_pMetrics->connectsFailed.fetch_add(1, std::memory_order_relaxed);
            end = SESSION_END::kConnectFailed;
            if (const long nVerify = client.TlsVerifyError(); nVerify != 0)
                strWhy = std::string("TLS: the broker's certificate is not trusted (") +
                         X509_verify_cert_error_string(nVerify) + ")";
            else
                strWhy = "connect ended before its CONNACK: " + client.Failure();
            break;
        case SESSION_STATE::kOnline:
            // Lost; the broker publishes the will. The session does not
            // connect again by itself: the agent's next turn registers.
            client.disconnectCause = "CServer2::OnConnLost";
            if (m_pMetrics && m_bCountedConnected)
                m_pMetrics->connectionsLost.fetch_add(1, std::memory_order_relaxed);
            end = SESSION_END::kLost;
            strWhy = "connection lost: " + client.Failure();
            break;
        default:
            // The end the session asked for: a connect it took down itself
            // has no outcome.
            break;
        }
        LetGoLocked(end, std::move(strWhy));
    }
    OnSessionReady();
}

void CServer2::EndSession(const char* pszCause) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    EndSessionLocked(pszCause);
}

void CServer2::EndSessionLocked(const char* pszCause) {
    const SESSION_STATE state = SessionState();
    if (state != SESSION_STATE::kConnecting && state != SESSION_STATE::kOnline)
        return;
    const std::shared_ptr<CMQTT> client = m_client.load();
    if (!client)
        return;
    client->disconnectCause = pszCause ? pszCause : "";
    client->BeginEnd();
    m_nEndDeadline = CAckTimes::Now() + kEndMicros;
    SetState(SESSION_STATE::kDisconnecting);
    // A DISCONNECT overtakes nothing, but a broker that closes the
    // connection before it acknowledged "offline" takes the session as
    // broken and publishes the will on top of it: the acknowledgements in
    // flight are awaited first (the PUBACK events ask for the DISCONNECT).
    if (state == SESSION_STATE::kOnline && m_bAnnounced)
        SendStatusOn(*client, "CServer2::DisconnectFromServer", "offline");
    if (client->InFlight() == 0)
        RequestDisconnectLocked(*client);
}

void CServer2::RequestDisconnectLocked(CMQTT& client) {
    if (m_bDisconnectAsked)
        return;
    m_bDisconnectAsked = true;
    // Refused: the connection cannot be written any more, and no event may
    // come to end it.
    if (client.RequestDisconnectPacket() != CMQTT::kOk)
        LetGoLocked();
}

void CServer2::LetGoLocked(SESSION_END end, std::string strWhy) {
    const std::shared_ptr<CMQTT> client = m_client.exchange(nullptr);
    if (!client)
        return;
    m_outcome.end = end;
    m_outcome.bOnline = m_bOnlineAcked.exchange(false, std::memory_order_relaxed);
    m_outcome.strWhy = std::move(strWhy);
    if (m_bCountedConnected) {
        m_bCountedConnected = false;
        if (m_pMetrics)
            m_pMetrics->connectedAgents.fetch_sub(1, std::memory_order_relaxed);
    }
    client->Release();
    m_nEndDeadline = 0;
    SetState(SESSION_STATE::kEnded);
}

void CServer2::NoteConnectNotMade(std::string strWhy) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_outcome.end = SESSION_END::kConnectFailed;
    m_outcome.bOnline = false;
    m_outcome.strWhy = std::move(strWhy);
}

CServer2::SESSION_OUTCOME CServer2::TakeSessionOutcome() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return std::exchange(m_outcome, SESSION_OUTCOME{});
}

uint64_t CServer2::DisconnectDeadline() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return SessionState() == SESSION_STATE::kDisconnecting ? m_nEndDeadline : 0;
}

void CServer2::AbandonSession() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    LetGoLocked();
}

void CServer2::DisconnectFromServer(const char* pszCause) {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    EndSessionLocked(pszCause);
    if (SessionState() != SESSION_STATE::kDisconnecting)
        return;
    const uint64_t nNow = CAckTimes::Now();
    const uint64_t nLeft = m_nEndDeadline > nNow ? m_nEndDeadline - nNow : 0;
    m_stateChanged.wait_for(lock, std::chrono::microseconds(nLeft),
                            [this] { return SessionState() != SESSION_STATE::kDisconnecting; });
    if (SessionState() == SESSION_STATE::kDisconnecting)
        LetGoLocked();
}
