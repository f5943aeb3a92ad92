#pragma once
#include "bench/flood/CFloodTls.h"
#include "bench/flood/CMqttStreamReader.h"
#include "bench/flood/FloodTypes.h"
#include "platform/CUniqueFd.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the connections of one loop share: settings, TLS context and the
// pre-encoded packets.
struct FLOOD_SHARED {
    const FLOOD_SETTINGS* pSettings = nullptr;
    const CFloodTls* pTls = nullptr;
    std::vector<uint8_t> publish;
    size_t nIdOffset = 0;
    sockaddr_storage address{};
    socklen_t nAddressLength = 0;
};

// One MQTT connection that keeps a window of QoS 1 PUBLISH packets in flight
// and counts their acknowledgements. Non-blocking, driven by an edge-triggered
// epoll loop: every event reads and writes until the socket would block. A
// connection that fails stays failed; the flood measures, it does not recover.
class CFloodConnection {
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
    // Keep-alive: a PINGREQ when nothing was written for half the interval.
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
    void OnPacket(uint8_t nType, const uint8_t* pBody, size_t nBody);
    void Refill();
    bool Flush();
    // nDone: bytes moved; IO_BLOCKED: would block; IO_FAILED: m_strError says why.
    IO RawRead(uint8_t* pData, size_t nData, size_t& nDone);
    IO RawWrite(const uint8_t* pData, size_t nData, size_t& nDone);
    uint16_t NextPacketId();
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
    CMqttStreamReader m_reader;
    std::vector<uint8_t> m_out;
    size_t m_nOutSent = 0;
    // Packet ids in flight, one bit each, so that an acknowledgement is
    // counted once and only for a message this connection sent.
    std::array<uint64_t, 1024> m_inFlight{};
    int m_nInFlight = 0;
    uint16_t m_nLastId = 0;
    bool m_bFinishing = false;
    std::chrono::steady_clock::time_point m_lastWrite;
};
