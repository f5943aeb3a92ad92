#include "mqtt/CSessionLink.h"

#include "common/CTesterMetrics.h"
#include "mqtt/CMQTT.h"
#include "mqtt/CServer2.h"

#include <mosquitto.h>

void CSessionLink::Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pSession = nullptr;
}

void CSessionLink::Connected(mosquitto*, void* pContext, int nResult) {
    static_cast<CSessionLink*>(pContext)->OnConnect(nResult);
}
void CSessionLink::Disconnected(mosquitto*, void* pContext, int nResult) {
    static_cast<CSessionLink*>(pContext)->OnEnded(nResult);
}
void CSessionLink::Published(mosquitto*, void* pContext, int nMid) {
    static_cast<CSessionLink*>(pContext)->OnPublish(nMid);
}
// Inbound messages on the agent's topics are acknowledged by the library and
// dropped.
void CSessionLink::MessageArrived(mosquitto*, void*, const mosquitto_message*) {}

void CSessionLink::ConnectStarted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bConnectCounted = false;
}

void CSessionLink::StopMeasuring() {
    std::lock_guard<std::mutex> lock(m_mutex);
    LeaveConnected();
    m_pMetrics = nullptr;
}

void CSessionLink::CountConnect(bool bOk) {
    if (!m_pMetrics || m_bConnectCounted)
        return;
    m_bConnectCounted = true;
    if (!bOk) {
        m_pMetrics->connectsFailed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_pMetrics->latency[CTesterMetrics::LATENCY_CONNECT].RecordMicros(CAckTimes::Now() -
                                                                      m_client.m_nConnectStartMicros);
    m_pMetrics->connectsOk.fetch_add(1, std::memory_order_relaxed);
    m_pMetrics->connectedAgents.fetch_add(1, std::memory_order_relaxed);
    m_bCountedConnected = true;
}

void CSessionLink::LeaveConnected() {
    if (!m_pMetrics || !m_bCountedConnected)
        return;
    m_bCountedConnected = false;
    m_pMetrics->connectedAgents.fetch_sub(1, std::memory_order_relaxed);
}

void CSessionLink::OnConnect(int nResult) {
    m_client.ReleaseConnectSlot();
    std::lock_guard<std::mutex> lock(m_mutex);
    CountConnect(nResult == 0);
    if (nResult == 0) {
        m_client.bConnected = true;
        if (m_pSession) {
            m_pSession->OnConnect(m_client);
            m_pSession->OnSessionReady();
        } else {
            m_client.bConnecting = false;
        }
        return;
    }
    if (m_pSession) {
        m_pSession->OnConnectFailure(m_client);
        m_pSession->OnSessionReady();
    } else {
        m_client.bConnecting = false;
    }
}

void CSessionLink::OnEnded(int) {
    m_client.m_bEndReported = true;
    m_client.ReleaseConnectSlot();
    const bool bWasConnected = m_client.bConnected.exchange(false);
    // The library never reports the messages a broken connection took with it.
    const int32_t nLost = m_client.TakeAllInFlight();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pMetrics) {
        if (nLost > 0)
            m_pMetrics->documentsFailed.Add(static_cast<uint64_t>(nLost));
        // Still connecting: refused, timed out, or a TLS handshake that
        // failed. A connect the tester took down itself (a stop) is no
        // failure of the server's.
        if (m_client.bDisconnecting.load())
            m_bConnectCounted = true;
        else
            CountConnect(false);
        if (m_bCountedConnected && !m_client.bDisconnecting.load())
            m_pMetrics->connectionsLost.fetch_add(1, std::memory_order_relaxed);
        LeaveConnected();
    }
    if (m_pSession) {
        for (int32_t i = 0; i < nLost; ++i)
            m_pSession->OnPublishFailure(m_client);
    }
    if (m_client.bDisconnecting.load()) {
        m_client.bConnecting = false;
        if (m_pSession)
            m_pSession->OnDisconnect(m_client);
        else
            m_client.bDisconnecting = false;
    } else if (bWasConnected) {
        if (m_pSession)
            m_pSession->OnConnLost(m_client);
    } else if (m_client.bConnecting.load()) {
        if (m_pSession)
            m_pSession->OnConnectFailure(m_client);
        else
            m_client.bConnecting = false;
    }
    m_client.bEnded = true;
    if (m_pSession)
        m_pSession->OnSessionReady();
}

void CSessionLink::OnPublish(int nMid) {
    m_client.Acknowledged();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pMetrics) {
        m_pMetrics->documentsAcknowledged.Add();
        m_client.TimeAcknowledgement(*m_pMetrics, nMid);
    }
    if (m_pSession) {
        m_pSession->OnPublish(m_client);
        m_pSession->OnSessionReady();
    }
}
