#pragma once
#include "bench/flood/CFloodTls.h"
#include "bench/flood/FloodTypes.h"
#include "mqtt/CMqttClientCodec.h"
#include "platform/CUniqueFd.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the connections of one loop share: settings, TLS context and the
// broker's address.
struct FLOOD_SHARED {
    const FLOOD_SETTINGS* pSettings = nullptr;
    const CFloodTls* pTls = nullptr;
    sockaddr_storage address{};
    socklen_t nAddressLength = 0;
};

// One MQTT connection that keeps a window of QoS 1 PUBLISH packets in flight
// and counts their acknowledgements; the packets are the tester's own
// codec's. Non-blocking, driven by an edge-triggered epoll loop: every event
// reads and writes until the socket would block. A connection that fails
// stays failed; the flood measures, it does not recover.
class CFloodConnection : private IMqttClientEvents {
public:
    CFloodConnection(const FLOOD_SHARED& shared, int nIndex, FLOOD_COUNTERS& counters);
    CFloodConnection(const CFloodConnection&) = delete;
    CFloodConnection& operator=(const CFloodConnection&) = delete;

    // Starts the TCP connect; the socket is then Socket() for the loop.
    bool Start();
    int Socket() const { return m_socket.Get(); }
    bool Failed() const { return m_nState == STATE_FAILED; }
    const std::string& Error() const { return m_strError; }

    // The scratch buffer is the loop's, shared by its connections.
    void OnEvent(uint32_t nEvents, std::vector<uint8_t>& scratch);
    // Keep-alive: a PINGREQ when nothing was written for the interval.
    void Tick(std::chrono::steady_clock::time_point now);
    // Stops publishing and says DISCONNECT as far as the socket takes it.
    void Finish();

private:
    enum STATE {
        STATE_IDLE,
        STATE_CONNECTING,
        STATE_HANDSHAKE,
        STATE_WAIT_CONNACK,
        STATE_RUNNING,
        STATE_FAILED
    };
    enum IO { IO_DONE, IO_BLOCKED, IO_FAILED };

    bool Handshake();
    void SendConnect();
    bool ReadAll(std::vector<uint8_t>& scratch, size_t& nTotal);
    // IMqttClientEvents
    void OnConnack(bool bSessionPresent, uint8_t nReturnCode) override;
    void OnSuback(uint16_t nPacketId, const uint8_t* pGranted, size_t nGranted) override;
    void OnPuback(uint16_t nPacketId, uint64_t nSentMicros, bool bBounded) override;
    void OnMessage(std::string_view strTopic, std::string_view strPayload, uint8_t nQos) override;
    void OnError(MQTT_CLIENT_ERROR nError) override;
    void OnStrayPuback(uint16_t nPacketId) override;

    // True when it queued anything.
    bool Refill();
    bool Flush();
    // nDone: bytes moved; IO_BLOCKED: would block; IO_FAILED: m_strError says why.
    IO RawRead(uint8_t* pData, size_t nData, size_t& nDone);
    IO RawWrite(const uint8_t* pData, size_t nData, size_t& nDone);
    void Fail(const std::string& strWhy);

    struct SSL_FREE {
        void operator()(SSL* p) const { SSL_free(p); }
    };

    const FLOOD_SHARED& m_shared;
    const int m_nIndex;
    FLOOD_COUNTERS& m_counters;
    CUniqueFd m_socket;
    std::unique_ptr<SSL, SSL_FREE> m_ssl;
    STATE m_nState = STATE_IDLE;
    std::string m_strError;
    CMqttClientCodec m_codec;
    bool m_bFinishing = false;
};
