#include "mqtt/CServer2.h"

#include "common/JsonUtil.h"
#include "common/MqttAddress.h"
#include "mqtt/ComputerName.h"
#include "mqtt/IAgent2.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <strings.h>
#include <thread>

namespace {
// DisconnectFromServer waits at most this long in all; it looks often so
// that an agent is not held up longer than the broker takes to answer.
constexpr auto kPendingWait = std::chrono::milliseconds(3000);
constexpr auto kPendingStep = std::chrono::milliseconds(2);
// A stop runs a hundred and more of these waits at once on the tester's
// processor; looking every 2 ms for the whole wait, they took it from the
// I/O loops that read the very acknowledgements they waited for. A wait
// that lasts looks less and less often.
constexpr auto kPendingStepMax = std::chrono::milliseconds(32);

void SleepStep(std::chrono::milliseconds& step) {
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, kPendingStepMax);
}
constexpr int kKeepAliveSeconds = 10;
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
    client->Release();
}

bool CServer2::IsConnected() {
    const std::shared_ptr<CMQTT> client = m_client.load();
    return client && client->bConnected.load();
}

bool CServer2::IsConnectPending() const {
    const std::shared_ptr<CMQTT> client = m_client.load();
    return client && client->bConnecting.load();
}

bool CServer2::HasRoomToSend() const {
    const std::shared_ptr<CMQTT> client = m_client.load();
    return client && client->HasRoom();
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
    if (client->rc != MOSQ_ERR_SUCCESS)
        return;
    if (client->SetCallbacks() != MOSQ_ERR_SUCCESS)
        return;
    // The client replaced here is idle (not connected, nothing pending); its
    // loop lets it go, and its socket closes with its handle.
    const std::shared_ptr<CMQTT> previous = m_client.exchange(client);
    if (previous)
        previous->Release();

    BuildTopics(strDeviceId.c_str());
    Connect();
}

bool CServer2::Connect() {
    const std::shared_ptr<CMQTT> client = m_client.load();
    if (!client || !client->handle)
        return false;

    client->connectCause = "VAGENT";
    client->disconnectCause.clear();

    Json::Value will(Json::objectValue);
    SetAgentKey(will);
    will["status"] = "offline";
    will["name"] = ComputerName();
    will["cause"] = "WILL";

    client->bConnecting = true;
    // MQTT 3.1.1, clean session off, no user name or password, the will at
    // QoS 2 not retained, and the library never reconnects by itself (it
    // only does so from its own loop, which the tester does not run).
    if (client->StartConnect("public/node/status", JsonUtil::Json2CompactString(will), kKeepAliveSeconds) !=
        MOSQ_ERR_SUCCESS) {
        client->bConnecting = false;
        return false;
    }
    return true;
}

bool CServer2::Subscribe(CMQTT& client, int nEntry) {
    return client.SubscribeTopic(m_topics[nEntry].c_str()) == MOSQ_ERR_SUCCESS;
}

void CServer2::OnConnect(CMQTT& client) {
    CLockGuard lock(m_sessionLock);
    client.bConnected = true;
    // Callbacks act on the client they belong to; one that is no longer the
    // session's (taken out by a disconnect meanwhile) only settles its flag
    // and never announces itself.
    if (m_client.load().get() != &client) {
        client.bConnecting = false;
        return;
    }
    Subscribe(client, TOPIC_USER_IN);
    Subscribe(client, TOPIC_LIVE_IN);
    Subscribe(client, TOPIC_COMMAND_IN);
    Subscribe(client, TOPIC_SHARED_COMMAND_IN);
    // Cleared before the status goes out: a pending client refuses to publish.
    client.bConnecting = false;
    client.bAnnounced = true;
    SendStatusOn(client, client.connectCause.c_str(), "online");
}

void CServer2::OnConnectFailure(CMQTT& client) {
    CLockGuard lock(m_sessionLock);
    client.bConnected = false;
    client.bConnecting = false;
}

void CServer2::OnConnLost(CMQTT& client) {
    client.bConnected = false;
    RequestDisconnect(client, "CServer2::OnConnLost");
}

void CServer2::OnDisconnect(CMQTT& client) {
    client.bConnected = false;
    client.bDisconnecting = false;
}

void CServer2::DisconnectFromServer(const char* pszCause) {
    std::shared_ptr<CMQTT> client;
    {
        // Under the lock that OnConnect holds: a connect that completes from
        // now on finds the client gone and never says "online"; one that
        // completed before has set bAnnounced.
        CLockGuard lock(m_sessionLock);
        client = m_client.exchange(nullptr);
    }
    if (!client)
        return;
    const auto deadline = std::chrono::steady_clock::now() + kPendingWait;
    auto step = kPendingStep;
    if (client->bConnected.load() && client->bAnnounced.load()) {
        SendStatusOn(*client, "CServer2::DisconnectFromServer", "offline");
        // A DISCONNECT overtakes nothing, but a broker that closes the
        // connection before it acknowledged "offline" takes the session as
        // broken and publishes the will on top of it: the acknowledgements
        // are awaited first (within the same 3 s).
        while (client->nInFlight.load() > 0 && client->bConnected.load() &&
               std::chrono::steady_clock::now() < deadline)
            SleepStep(step);
    }
    RequestDisconnect(*client, pszCause);
    step = kPendingStep;
    while (client->IsPending() && std::chrono::steady_clock::now() < deadline)
        SleepStep(step);
    client->Release();
}

void CServer2::RequestDisconnect(CMQTT& client, const char* pszCause) {
    if (!client.handle)
        return;
    // Claimed in one step, so that the worker and a callback never ask twice.
    bool bExpected = false;
    if (!client.bDisconnecting.compare_exchange_strong(bExpected, true))
        return;
    client.disconnectCause = pszCause ? pszCause : "";
    if (client.RequestDisconnectPacket() != MOSQ_ERR_SUCCESS)
        client.bDisconnecting = false;
}
