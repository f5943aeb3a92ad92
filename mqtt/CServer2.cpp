#include "mqtt/CServer2.h"

#include "common/JsonUtil.h"
#include "mqtt/ComputerName.h"
#include "mqtt/IAgent2.h"
#include "mqtt/PahoDefaults.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <strings.h>
#include <thread>

namespace {
// DisconnectFromServer waits at most this long for a pending connect or
// disconnect; it looks often so that an agent is not held up longer than the
// disconnect itself takes.
constexpr auto kPendingWait = std::chrono::milliseconds(3000);
constexpr auto kPendingStep = std::chrono::milliseconds(5);
} // namespace

CServer2::CServer2() : m_appLog("quorve.log", false), m_sessionLock("CServer2") {
    m_appLog.Log(nullptr);
    m_appLog.m_bConsole = false;
    m_appLog.Log("CServer2");
}

CServer2::~CServer2() {
    m_appLog.Log("CServer2::~CServer2");
    DetachSession();
}

void CServer2::DetachSession() {
    std::shared_ptr<CMQTT> client = m_client.exchange(nullptr);
    if (!client)
        return;
    client->Link()->Detach();
    client->DestroyHandle();
}

bool CServer2::IsConnected() {
    const std::shared_ptr<CMQTT> client = m_client.load();
    return client && IsConnected(*client);
}

bool CServer2::IsConnected(CMQTT& client) {
    MQTTAsync h = client.handle.load();
    if (!h)
        return false;
    if (CSessionLink::InCallback())
        return client.bConnected.load();
    return MQTTAsync_isConnected(h) != 0;
}

void CServer2::SetMessageServer(const char* pszServer) {
    CLockGuard lock(m_sessionLock);
    std::string strUrl;
    if (pszServer) {
        const size_t nPrefix = std::min<size_t>(std::strlen(pszServer), 6);
        if (strncasecmp(pszServer, "tcp://", nPrefix) == 0 || strncasecmp(pszServer, "ssl://", nPrefix) == 0)
            strUrl = pszServer;
        else
            strUrl = std::string("tcp://") + pszServer;
    }
    m_bServerChanged = false;
    if (strUrl != m_strServer) {
        m_strServer = strUrl;
        m_bServerChanged = true;
    }
}

void CServer2::ConnectToServer() {
    const std::shared_ptr<CMQTT> current = m_client.load();
    if (current && current->IsPending())
        return;
    bool bConnected = IsConnected();

    bool bServerChanged = false;
    std::string strServer;
    {
        CLockGuard lock(m_sessionLock);
        bServerChanged = m_bServerChanged;
        strServer = m_strServer;
    }
    if (bServerChanged && bConnected) {
        DisconnectFromServer("ANOTHER_SERVER_CONNECTED");
        bConnected = false;
    }
    if (bConnected || strServer.empty())
        return;

    std::string strDeviceId;
    if (!GetValue("DeviceID", [&strDeviceId](std::string& strValue) { strDeviceId = strValue; }))
        return;

    std::shared_ptr<CMQTT> client;
    try {
        client = std::make_shared<CMQTT>(strServer.c_str(), strDeviceId.c_str(), GetPathRecord().m_strCaFile,
                                         dynamic_cast<IAgent2*>(this), this);
    } catch (const std::exception&) {
        return;
    }
    if (client->rc != MQTTASYNC_SUCCESS)
        return;
    client->rc = MQTTAsync_setCallbacks(client->handle.load(), client->Link(), &CSessionLink::ConnectionLost,
                                        &CSessionLink::MessageArrived, nullptr);
    if (client->rc != MQTTASYNC_SUCCESS) {
        // No callback was ever registered on it: its handle can go at once.
        client->DestroyHandle();
        return;
    }
    const std::shared_ptr<CMQTT> previous = m_client.exchange(client);
    // The client replaced here is idle (not connected, nothing pending); its
    // handle would otherwise stay open with its socket and its memory. This
    // runs on the agent's worker, never inside a callback, and the destroy
    // waits for a callback of that client that may be running.
    if (previous)
        previous->DestroyHandle();

    BuildTopics(strDeviceId.c_str());
    Connect();
}

bool CServer2::Connect() {
    const std::shared_ptr<CMQTT> client = m_client.load();
    if (!client)
        return false;
    MQTTAsync h = client->handle.load();
    if (!h)
        return false;

    MQTTAsync_connectOptions& options = client->connectOptions;
    options.keepAliveInterval = 10;
    // The broker keeps the session of this identifier across connections.
    options.cleansession = 0;
    options.onSuccess = &CSessionLink::ConnectSucceeded;
    options.onFailure = &CSessionLink::ConnectFailed;
    options.context = client->Link();
    options.automaticReconnect = 0;
    // With the library's default version it falls back to MQTT 3.1 by itself
    // when a connection breaks at the wrong moment, and that hidden second
    // connect succeeds without any callback: a session the agent does not
    // know about. A fixed 3.1.1 has no fallback.
    options.MQTTVersion = MQTTVERSION_3_1_1;

    client->connectCause = "VAGENT";
    client->disconnectCause.clear();

    Json::Value will(Json::objectValue);
    SetAgentKey(will);
    will["status"] = "offline";
    will["name"] = ComputerName();
    will["cause"] = "WILL";
    client->willTopic = "public/node/status";
    client->willPayload = JsonUtil::Json2CompactString(will);
    client->willOptions.topicName = client->willTopic.c_str();
    client->willOptions.message = client->willPayload.c_str();
    client->willOptions.qos = 2;
    options.will = &client->willOptions;

    client->bConnecting = true;
    if (client->bSSL) {
        client->sslOptions.ssl_error_cb = &CSessionLink::SslError;
        client->sslOptions.ssl_error_context = client->Link();
        options.ssl = &client->sslOptions;
        client->DumpSslOptions(client->sslOptions);
    }
    client->rc = MQTTAsync_connect(h, &options);
    if (client->rc != MQTTASYNC_SUCCESS)
        client->bConnecting = false;
    return client->rc == MQTTASYNC_SUCCESS;
}

bool CServer2::Subscribe(int nEntry) {
    const std::shared_ptr<CMQTT> client = m_client.load();
    if (!client)
        return false;
    MQTTAsync h = client->handle.load();
    if (!h)
        return false;
    MQTTAsync_responseOptions options = kResponseOptions;
    options.onSuccess = &CSessionLink::SubscribeSucceeded;
    options.onFailure = &CSessionLink::SubscribeFailed;
    client->rc = MQTTAsync_subscribe(h, m_topics[nEntry].c_str(), 1, &options);
    return client->rc == MQTTASYNC_SUCCESS;
}

void CServer2::OnConnect(CMQTT& client, MQTTAsync_successData*) {
    CLockGuard lock(m_sessionLock);
    client.bConnected = true;
    // Callbacks act on the client they belong to; one that is no longer the
    // session's (cut off by a disconnect meanwhile) only settles its flag.
    if (m_client.load().get() != &client) {
        client.bConnecting = false;
        return;
    }
    Subscribe(TOPIC_USER_IN);
    Subscribe(TOPIC_LIVE_IN);
    Subscribe(TOPIC_COMMAND_IN);
    Subscribe(TOPIC_SHARED_COMMAND_IN);
    // Cleared before the status goes out: a pending client refuses to publish.
    client.bConnecting = false;
    SendStatus(client.connectCause.c_str(), "online");
}

void CServer2::OnConnectFailure(CMQTT& client, MQTTAsync_failureData*) {
    CLockGuard lock(m_sessionLock);
    client.bConnected = false;
    client.bConnecting = false;
}

void CServer2::OnConnLost(CMQTT& client, char*) {
    client.bConnected = false;
    RequestDisconnect(client, "CServer2::OnConnLost");
}

int CServer2::OnMessageArrived(char* pszTopic, int, MQTTAsync_message* pMessage) {
    MQTTAsync_freeMessage(&pMessage);
    MQTTAsync_free(pszTopic);
    return 1;
}

void CServer2::OnDisconnect(CMQTT& client, MQTTAsync_successData*) {
    client.bConnected = false;
    if (client.handle.load())
        client.bDisconnecting = false;
}

void CServer2::OnDisconnectFailure(CMQTT& client, MQTTAsync_failureData*) {
    client.bDisconnecting = false;
}

int CServer2::OnSslError(const char*, size_t nLength) {
    return static_cast<int>(nLength);
}

void CServer2::DisconnectFromServer(const char* pszCause) {
    std::shared_ptr<CMQTT> client = m_client.load();
    if (!client)
        return;
    const auto deadline = std::chrono::steady_clock::now() + kPendingWait;
    if (IsConnected(*client)) {
        SendStatus("CServer2::DisconnectFromServer", "offline");
        // The disconnect does not wait for messages in flight: it closes the
        // socket at once. A broker that cannot acknowledge the "offline"
        // status takes the session as broken and publishes the will on top of
        // it, so the acknowledgements are awaited first (within the same 3 s).
        while (client->nInFlight.load() > 0 && IsConnected(*client) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPendingStep);
    }
    RequestDisconnect(*client, pszCause);
    if (client->handle.load()) {
        while (client->IsPending() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPendingStep);
        client->DestroyHandle();
    }
    // Only the client this call took down; another thread may have put a
    // newer one in place meanwhile.
    m_client.compare_exchange_strong(client, nullptr);
}

void CServer2::RequestDisconnect(CMQTT& client, const char* pszCause) {
    MQTTAsync h = client.handle.load();
    if (!h)
        return;
    // Claimed in one step, so that the worker and a callback never fill the
    // records below at the same time.
    bool bExpected = false;
    if (!client.bDisconnecting.compare_exchange_strong(bExpected, true))
        return;
    client.disconnectCause = pszCause ? pszCause : "";
    client.disconnectOptions = kDisconnectOptions;
    client.disconnectOptions.onSuccess = &CSessionLink::DisconnectSucceeded;
    client.disconnectOptions.onFailure = &CSessionLink::DisconnectFailed;
    client.disconnectOptions.context = client.Link();
    client.rc = MQTTAsync_disconnect(h, &client.disconnectOptions);
    if (client.rc != MQTTASYNC_SUCCESS)
        client.bDisconnecting = false;
}
