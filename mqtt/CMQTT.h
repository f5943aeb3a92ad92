#pragma once
#include "mqtt/CSessionLink.h"

#include <MQTTAsync.h>

#include <atomic>
#include <cstdint>
#include <string>

class CServer2;
class IAgent2;

// The result of CMQTT::ParseServerAddress. Only ssl decides anything; host and
// port are for diagnostic lines.
struct ServerAddress {
    int32_t port = -1;
    std::string host;
    bool ssl = false;
};

// One asynchronous MQTT client of one agent, with every record the library
// keeps reading after a call has returned: the option records and the texts
// they point at live here, so they stay valid while the object lives.
//
// The session (CServer2) owns it through a shared pointer, fills in the
// per-connection values, registers the callbacks and makes the library calls
// on handle. The flags and rc are atomics: the library's threads clear the
// flags while the agent's worker reads and sets them.
//
// Lifetime of the library handle: the handle is destroyed by DestroyHandle,
// never from inside one of its own callbacks; the session calls it before it
// lets a client go (disconnect, replacement, failed set-up, its own end), and
// the destructor destroys a handle that is still there. Since destroying a
// handle waits for a callback in progress and stops all later ones, the link
// below (the callbacks' context) outlives every callback.
class CMQTT {
public:
    // The address is the library's server URI as given; pszClientId the
    // agent's device id; strCaFile the agent's CA file (used for a TLS address
    // when the file exists); pLogSource may be null (no diagnostic lines);
    // pSession is where the callbacks go (null: nowhere). The outcome of the
    // library's create is in rc and handle. A port beyond the 32-bit range
    // throws std::out_of_range.
    CMQTT(const char* pszAddress, const char* pszClientId, const std::string& strCaFile, IAgent2* pLogSource,
          CServer2* pSession = nullptr);
    ~CMQTT();
    CMQTT(const CMQTT&) = delete;
    CMQTT& operator=(const CMQTT&) = delete;
    CMQTT(CMQTT&&) = delete;
    CMQTT& operator=(CMQTT&&) = delete;

    // A connect or a disconnect is under way.
    bool IsPending();
    void DumpSslOptions(const MQTTAsync_SSLOptions& options);
    // Full match of "(?:(tcp|ssl)://)?([^:]+):(\d+)", case-sensitive.
    static ServerAddress ParseServerAddress(const std::string& strAddress);

    // Destroys the library handle (once; later calls do nothing). Must not be
    // called on a thread inside one of the library's callbacks.
    void DestroyHandle();
    // The callbacks' context for this client.
    CSessionLink* Link() { return &m_link; }

    std::atomic<bool> bDisconnecting{false};
    std::atomic<bool> bReserved{false};
    std::atomic<bool> bConnecting{false};
    std::atomic<int32_t> rc{0};
    std::atomic<MQTTAsync> handle{nullptr};
    bool bSSL = false;
    std::string address;
    std::string clientId;
    std::string caFile;
    std::string connectCause;
    std::string disconnectCause;
    MQTTAsync_connectOptions connectOptions;
    MQTTAsync_SSLOptions sslOptions;
    MQTTAsync_willOptions willOptions;
    MQTTAsync_disconnectOptions disconnectOptions;
    std::string willTopic;
    std::string willPayload;
    IAgent2* logSource = nullptr;

    // Whether the connection is up, as the callbacks last reported it. Code
    // that runs inside a callback reads this in place of the library's
    // inquiry (see CSessionLink::InCallback).
    std::atomic<bool> bConnected{false};
    // Messages handed to the library whose completion has not come back yet.
    std::atomic<int32_t> nInFlight{0};

private:
    void Trace(const char* pszName, const std::string& strValue);

    CSessionLink m_link;
};
