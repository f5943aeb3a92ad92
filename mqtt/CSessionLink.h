#pragma once
#include <mutex>

struct mosquitto;
struct mosquitto_message;
class CMQTT;
class CServer2;
class CTesterMetrics;

// What the library's callbacks of one MQTT client reach. Every CMQTT carries
// one and hands its address to the library as the callback context. All
// callbacks run on the loop that owns the client, inside its library calls,
// while the loop holds a reference to the client, so the context outlives
// every callback.
//
// The session may go away while the loop runs a callback. Its destructor
// calls Detach, which waits for a callback in progress under the link's lock
// and then cuts the link; later callbacks only settle the client's flags.
//
// The callbacks also measure the client for the tester's metrics, under the
// same lock: StopMeasuring (at the client's release) cuts that the same way,
// since the factory that owns the metrics may go before the loop lets go of
// a released client.
//
// The static functions are the C entry points given to the library: each
// casts its context and calls one member here.
class CSessionLink {
public:
    CSessionLink(CServer2* pSession, CMQTT& client, CTesterMetrics* pMetrics = nullptr)
        : m_pSession(pSession), m_client(client), m_pMetrics(pMetrics) {}
    CSessionLink(const CSessionLink&) = delete;
    CSessionLink& operator=(const CSessionLink&) = delete;

    // After this returns no callback enters the session.
    void Detach();
    // The connect of the client was started: its CONNACK or its end is
    // counted as its outcome (the first of the two).
    void ConnectStarted();
    // After this returns nothing more is measured; a connection still up
    // leaves the connected count.
    void StopMeasuring();

    static void Connected(mosquitto* pMosq, void* pContext, int nResult);
    static void Disconnected(mosquitto* pMosq, void* pContext, int nResult);
    static void Published(mosquitto* pMosq, void* pContext, int nMid);
    static void MessageArrived(mosquitto* pMosq, void* pContext, const mosquitto_message* pMessage);

    // The CONNACK: nResult 0 is a session, anything else a refusal.
    void OnConnect(int nResult);
    // The connection ended: a requested disconnect, a lost connection, or a
    // connect that never became a session (the library's disconnect
    // callback, or the loop when the library closed the socket silently).
    void OnEnded(int nResult);
    void OnPublish(int nMid);

private:
    // Under m_mutex.
    void CountConnect(bool bOk);
    void LeaveConnected();

    std::mutex m_mutex;
    CServer2* m_pSession;
    CMQTT& m_client;
    // Under m_mutex.
    CTesterMetrics* m_pMetrics;
    bool m_bConnectCounted = true;
    bool m_bCountedConnected = false;
};
