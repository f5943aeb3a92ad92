#pragma once
#include "mqtt/IMqttClientEvents.h"
#include "mqtt/MQTT_CONNECT_OPTIONS.h"
#include "mqtt/MqttWire.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// One MQTT 3.1.1 client connection without I/O: the owner feeds it what the
// socket read and the time, and writes what it queued. No socket, thread or
// lock: the loop that owns the connection drives it.
//
// Everything queued between two writes accumulates in one buffer, so that a
// pass of the loop leaves in one send (TCP) or SSL_write (TLS, Output(16384)
// at a time). Incoming packets are bounded: a claim beyond kMaxIncoming ends
// the connection before any of it is held. Buffers are let go once drained
// when they grew beyond the keep size, so that an idle connection holds
// little more than this object.
//
// Times are microseconds of one monotonic clock of the caller's choice.
class CMqttClientCodec {
public:
    static constexpr size_t kMaxIncoming = 1024 * 1024;
    // The client's window of unacknowledged documents, and the room beyond it
    // for messages that must not be refused (status documents).
    static constexpr uint16_t kDefaultWindow = 10;
    static constexpr uint16_t kDefaultReserve = 10;
    // Buffers up to this size stay once drained (a PUBACK's, a window's
    // entries); larger ones go back to the allocator.
    static constexpr uint32_t kDefaultKeepBytes = 256;

    enum STATE : uint8_t {
        STATE_IDLE,
        // CONNECT queued, no CONNACK yet.
        STATE_CONNECTING,
        STATE_CONNECTED,
        // DISCONNECT queued: nothing more is sent after it.
        STATE_DISCONNECTING,
        // Refused, failed (Error() says why) or reset: only Reset() and Connect() go on.
        STATE_CLOSED,
    };
    enum PUBLISH_RESULT : uint8_t {
        PUBLISH_QUEUED,
        PUBLISH_WINDOW_FULL,
        PUBLISH_NOT_CONNECTED,
        // An empty or over-long topic, one that is no MQTT string (not
        // UTF-8), a payload beyond one packet, QoS 2.
        PUBLISH_INVALID,
    };

    explicit CMqttClientCodec(IMqttClientEvents& events, uint16_t nWindow = kDefaultWindow,
                              uint16_t nReserve = kDefaultReserve, uint32_t nKeepBytes = kDefaultKeepBytes);
    CMqttClientCodec(const CMqttClientCodec&) = delete;
    CMqttClientCodec& operator=(const CMqttClientCodec&) = delete;

    // Queues CONNECT; false unless idle or closed (a closed codec starts over).
    bool Connect(const MQTT_CONNECT_OPTIONS& options, uint64_t nNowMicros);
    // Queues one SUBSCRIBE for all topics; its packet id, 0 when not connecting
    // or connected (or the packet would be too large).
    uint16_t Subscribe(const MqttWire::SUBSCRIPTION* pTopics, size_t nTopics);
    // Queues a PUBLISH. QoS 1 takes a place in the window: a bounded message
    // is refused once kWindow are in flight, any other once the reserve is
    // used up too. nSentMicros comes back with the PUBACK (the caller's
    // measure: when the message was due). pPacketId gets the id at QoS 1.
    PUBLISH_RESULT Publish(std::string_view strTopic, std::string_view strPayload, uint8_t nQos,
                           bool bBounded, uint64_t nSentMicros, uint16_t* pPacketId = nullptr);
    // Queues DISCONNECT; false when there is no connection to end.
    bool Disconnect();
    // Forgets the connection (its socket is gone): buffers and window emptied.
    void Reset();

    // What the socket read, cut anywhere. False once the connection is
    // closed (refused, or an error reported through OnError).
    bool OnBytes(const uint8_t* pData, size_t nData, uint64_t nNowMicros);
    // Keep-alive: queues PINGREQ when nothing was written for the keep-alive
    // interval; reports MQTT_CLIENT_KEEPALIVE and returns false when nothing
    // came for one and a half. Call at least once a second.
    bool OnTick(uint64_t nNowMicros);

    bool HasOutput() const { return m_nOutSent < m_out.size(); }
    // Up to nMax of the bytes to write, oldest first; stays valid until the
    // next call that queues or consumes. Until Consume, a retried SSL_write
    // gets the same bytes again and maybe more, never fewer (OpenSSL's rule;
    // the buffer may move: SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
    std::span<const uint8_t> Output(size_t nMax = SIZE_MAX) const;
    // nBytes of Output() were written at nNowMicros.
    void Consume(size_t nBytes, uint64_t nNowMicros);

    STATE State() const { return m_nState; }
    MQTT_CLIENT_ERROR Error() const { return m_nError; }
    // QoS 1 messages awaiting their PUBACK.
    int InFlight() const { return m_nInFlight; }
    bool HasRoom(bool bBounded) const;
    // Bytes held by the buffers (capacity), for the memory figures.
    size_t BufferBytes() const;

private:
    enum KIND : uint8_t { KIND_FREE, KIND_BOUNDED, KIND_RESERVE, KIND_SUBSCRIBE };
    struct PENDING {
        uint64_t nSentMicros = 0;
        // m_nIdSteps when its id was chosen.
        uint32_t nStep = 0;
        uint16_t nPacketId = 0;
        KIND nKind = KIND_FREE;
    };

    bool Sending() const { return m_nState == STATE_CONNECTING || m_nState == STATE_CONNECTED; }
    bool Receiving() const { return Sending() || m_nState == STATE_DISCONNECTING; }
    uint16_t NextPacketId();
    void AddPending(uint16_t nPacketId, KIND nKind, uint64_t nSentMicros);
    // The entry of nPacketId among the kinds wanted, or null.
    PENDING* FindPending(uint16_t nPacketId, bool bPublish);
    void FreePending(PENDING& pending);
    bool CompleteHeld(const uint8_t* pData, size_t nData, size_t& nUsed);
    bool Dispatch(uint8_t nFirst, const uint8_t* pBody, size_t nBody);
    bool OnPublishPacket(uint8_t nFlags, const uint8_t* pBody, size_t nBody);
    bool Fail(MQTT_CLIENT_ERROR nError);
    void ReleaseIn();
    void ReleaseOut();

    IMqttClientEvents& m_events;
    std::vector<uint8_t> m_out;
    // A packet split across reads, kept until whole.
    std::vector<uint8_t> m_in;
    // Packets awaiting their acknowledgement, in the order sent; acknowledged
    // ones stay as KIND_FREE until those before them are gone too.
    std::vector<PENDING> m_pending;
    size_t m_nOutSent = 0;
    uint64_t m_nLastSentMicros = 0;
    uint64_t m_nLastHeardMicros = 0;
    // Ids stepped through so far: an id can only be in use again once the
    // oldest entry in flight is 65,535 steps behind.
    uint32_t m_nIdSteps = 0;
    uint32_t m_nKeepBytes;
    uint16_t m_nWindow;
    uint16_t m_nReserve;
    uint16_t m_nKeepAliveSeconds = 0;
    uint16_t m_nLastId = 0;
    uint32_t m_nPendingHead = 0;
    uint16_t m_nInFlight = 0;
    STATE m_nState = STATE_IDLE;
    MQTT_CLIENT_ERROR m_nError = MQTT_CLIENT_OK;
};
