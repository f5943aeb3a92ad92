#include "mqtt/CSessionLink.h"

#include "mqtt/CMQTT.h"
#include "mqtt/CServer2.h"

#include <memory>

namespace {
// Depth of library callbacks on this thread. Thread-confined: it describes
// the current call stack, nothing shared.
thread_local int t_nCallbackDepth = 0;

class CCallbackScope {
public:
    CCallbackScope() { ++t_nCallbackDepth; }
    ~CCallbackScope() { --t_nCallbackDepth; }
    CCallbackScope(const CCallbackScope&) = delete;
    CCallbackScope& operator=(const CCallbackScope&) = delete;
};
} // namespace

bool CSessionLink::InCallback() {
    return t_nCallbackDepth > 0;
}

void CSessionLink::Detach() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_pSession = nullptr;
}

void CSessionLink::ConnectSucceeded(void* pContext, MQTTAsync_successData* pResponse) {
    static_cast<CSessionLink*>(pContext)->OnConnect(pResponse);
}
void CSessionLink::ConnectFailed(void* pContext, MQTTAsync_failureData* pResponse) {
    static_cast<CSessionLink*>(pContext)->OnConnectFailure(pResponse);
}
void CSessionLink::ConnectionLost(void* pContext, char* pszCause) {
    static_cast<CSessionLink*>(pContext)->OnConnLost(pszCause);
}
int CSessionLink::MessageArrived(void* pContext, char* pszTopic, int nTopicLen, MQTTAsync_message* pMessage) {
    return static_cast<CSessionLink*>(pContext)->OnMessageArrived(pszTopic, nTopicLen, pMessage);
}
void CSessionLink::DisconnectSucceeded(void* pContext, MQTTAsync_successData* pResponse) {
    static_cast<CSessionLink*>(pContext)->OnDisconnect(pResponse);
}
void CSessionLink::DisconnectFailed(void* pContext, MQTTAsync_failureData* pResponse) {
    static_cast<CSessionLink*>(pContext)->OnDisconnectFailure(pResponse);
}
int CSessionLink::SslError(const char* pszText, size_t nLength, void* pContext) {
    return static_cast<CSessionLink*>(pContext)->OnSslError(pszText, nLength);
}
void CSessionLink::PublishSucceeded(void* pContext, MQTTAsync_successData* pResponse) {
    auto* pRecord = static_cast<PUBLISH_RECORD*>(pContext);
    pRecord->pLink->OnPublish(pRecord, pResponse);
}
void CSessionLink::PublishFailed(void* pContext, MQTTAsync_failureData* pResponse) {
    auto* pRecord = static_cast<PUBLISH_RECORD*>(pContext);
    pRecord->pLink->OnPublishFailure(pRecord, pResponse);
}
// Subscription results are not looked at.
void CSessionLink::SubscribeSucceeded(void*, MQTTAsync_successData*) {}
void CSessionLink::SubscribeFailed(void*, MQTTAsync_failureData*) {}

void CSessionLink::OnConnect(MQTTAsync_successData* pResponse) {
    CCallbackScope scope;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        m_pSession->OnConnect(m_client, pResponse);
}

void CSessionLink::OnConnectFailure(MQTTAsync_failureData* pResponse) {
    CCallbackScope scope;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        m_pSession->OnConnectFailure(m_client, pResponse);
}

void CSessionLink::OnConnLost(char* pszCause) {
    CCallbackScope scope;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        m_pSession->OnConnLost(m_client, pszCause);
}

int CSessionLink::OnMessageArrived(char* pszTopic, int nTopicLen, MQTTAsync_message* pMessage) {
    CCallbackScope scope;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        return m_pSession->OnMessageArrived(pszTopic, nTopicLen, pMessage);
    // Nobody to tell: acknowledge and discard, as the session would.
    MQTTAsync_freeMessage(&pMessage);
    MQTTAsync_free(pszTopic);
    return 1;
}

void CSessionLink::OnDisconnect(MQTTAsync_successData* pResponse) {
    CCallbackScope scope;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        m_pSession->OnDisconnect(m_client, pResponse);
}

void CSessionLink::OnDisconnectFailure(MQTTAsync_failureData* pResponse) {
    CCallbackScope scope;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        m_pSession->OnDisconnectFailure(m_client, pResponse);
}

int CSessionLink::OnSslError(const char* pszText, size_t nLength) {
    CCallbackScope scope;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        return m_pSession->OnSslError(pszText, nLength);
    return static_cast<int>(nLength);
}

void CSessionLink::OnPublish(PUBLISH_RECORD* pRecord, MQTTAsync_successData* pResponse) {
    CCallbackScope scope;
    m_client.nInFlight.fetch_sub(1, std::memory_order_relaxed);
    // The record is this callback's alone; it goes when the callback ends.
    const std::unique_ptr<PUBLISH_RECORD> record(pRecord);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        m_pSession->OnPublish(record.get(), pResponse);
}

void CSessionLink::OnPublishFailure(PUBLISH_RECORD* pRecord, MQTTAsync_failureData* pResponse) {
    CCallbackScope scope;
    m_client.nInFlight.fetch_sub(1, std::memory_order_relaxed);
    const std::unique_ptr<PUBLISH_RECORD> record(pRecord);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pSession)
        m_pSession->OnPublishFailure(record.get(), pResponse);
}
