#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// Why a connection can no longer be used; the codec has then dropped its
// buffers and its owner closes the socket.
enum MQTT_CLIENT_ERROR : uint8_t {
    MQTT_CLIENT_OK = 0,
    // A packet claimed more than the codec takes (CMqttClientCodec::kMaxIncoming).
    MQTT_CLIENT_OVERSIZE,
    // Bytes that are no MQTT 3.1.1 packet: reserved flags set, a remaining
    // length in more than four bytes, a body that does not add up.
    MQTT_CLIENT_MALFORMED,
    // A packet a server must not send to this client now: a client's packet,
    // a second CONNACK, anything before the CONNACK, a SUBACK nobody asked for.
    MQTT_CLIENT_UNEXPECTED,
    // Nothing came from the broker for one and a half keep-alive intervals.
    MQTT_CLIENT_KEEPALIVE,
};

// What a connection's codec reports, from within OnBytes or OnTick. Views
// point into the codec's or the caller's read buffer and last only for the
// call. A handler may queue packets on the codec (subscribe on the CONNACK,
// publish on a PUBACK) but not destroy it.
class IMqttClientEvents {
public:
    virtual ~IMqttClientEvents() = default;

    // nReturnCode 0 is accepted; any other ends the connection.
    virtual void OnConnack(bool bSessionPresent, uint8_t nReturnCode) = 0;
    // One granted QoS per topic of the SUBSCRIBE, 0x80 for a refused one.
    virtual void OnSuback(uint16_t nPacketId, const uint8_t* pGranted, size_t nGranted) = 0;
    // A PUBLISH of ours was acknowledged; nSentMicros is what Publish was given.
    virtual void OnPuback(uint16_t nPacketId, uint64_t nSentMicros, bool bBounded) = 0;
    // A PUBLISH from the broker, already acknowledged when at QoS 1.
    virtual void OnMessage(std::string_view strTopic, std::string_view strPayload, uint8_t nQos) = 0;
    virtual void OnError(MQTT_CLIENT_ERROR nError) = 0;
    // A PUBACK for an id that is not in flight: counted by those who count.
    virtual void OnStrayPuback(uint16_t /*nPacketId*/) {}
    virtual void OnPingresp() {}
};
