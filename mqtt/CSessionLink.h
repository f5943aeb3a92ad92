#pragma once
#include <MQTTAsync.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

class CMQTT;
class CServer2;
class CSessionLink;

// The completion record of one published message: the context of its two
// completion callbacks, owned by whichever of them runs (or freed at once
// when the library refuses the message).
struct PUBLISH_RECORD {
    int32_t tag = 0;
    CSessionLink* pLink = nullptr;
};

// What the library's callbacks of one MQTT client reach. Every CMQTT carries
// one and hands its address to the library as the callback context, so the
// context lives exactly as long as the library handle may call: a CMQTT is
// released only after its handle has been destroyed, and destroying a handle
// waits for the callback the library is running.
//
// The session may still go away while the library runs a callback. Its
// destructor calls Detach, which waits for a callback in progress under the
// link's lock and then cuts the link; later callbacks only release what the
// library handed them (messages, completion records).
//
// The static functions are the C entry points given to the library: each
// casts its context and calls one member here.
class CSessionLink {
public:
    CSessionLink(CServer2* pSession, CMQTT& client) : m_pSession(pSession), m_client(client) {}
    CSessionLink(const CSessionLink&) = delete;
    CSessionLink& operator=(const CSessionLink&) = delete;

    // After this returns no callback enters the session.
    void Detach();

    // True on a thread that is inside one of the library's callbacks. The
    // library holds its own lock there, and its state inquiries would take it
    // a second time (an error-checking mutex: the second take fails and the
    // release then frees the library's own hold), so callers answer such
    // questions from what the callbacks told them instead.
    static bool InCallback();

    static void ConnectSucceeded(void* pContext, MQTTAsync_successData* pResponse);
    static void ConnectFailed(void* pContext, MQTTAsync_failureData* pResponse);
    static void ConnectionLost(void* pContext, char* pszCause);
    static int MessageArrived(void* pContext, char* pszTopic, int nTopicLen, MQTTAsync_message* pMessage);
    static void DisconnectSucceeded(void* pContext, MQTTAsync_successData* pResponse);
    static void DisconnectFailed(void* pContext, MQTTAsync_failureData* pResponse);
    static int SslError(const char* pszText, size_t nLength, void* pContext);
    static void PublishSucceeded(void* pContext, MQTTAsync_successData* pResponse);
    static void PublishFailed(void* pContext, MQTTAsync_failureData* pResponse);
    static void SubscribeSucceeded(void* pContext, MQTTAsync_successData* pResponse);
    static void SubscribeFailed(void* pContext, MQTTAsync_failureData* pResponse);

    void OnConnect(MQTTAsync_successData* pResponse);
    void OnConnectFailure(MQTTAsync_failureData* pResponse);
    void OnConnLost(char* pszCause);
    int OnMessageArrived(char* pszTopic, int nTopicLen, MQTTAsync_message* pMessage);
    void OnDisconnect(MQTTAsync_successData* pResponse);
    void OnDisconnectFailure(MQTTAsync_failureData* pResponse);
    int OnSslError(const char* pszText, size_t nLength);
    void OnPublish(PUBLISH_RECORD* pRecord, MQTTAsync_successData* pResponse);
    void OnPublishFailure(PUBLISH_RECORD* pRecord, MQTTAsync_failureData* pResponse);

private:
    // Recursive: a library call made from inside a callback may, in principle,
    // complete at once on the same thread.
    std::recursive_mutex m_mutex;
    CServer2* m_pSession;
    CMQTT& m_client;
};
