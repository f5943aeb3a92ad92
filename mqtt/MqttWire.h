#pragma once
#include "mqtt/MQTT_CONNECT_OPTIONS.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// MQTT 3.1.1 packets as bytes: encoders append one packet to a buffer (so that
// a pass's packets share one), and the fixed header is read without trusting
// its length. Lengths larger than the protocol allows are the caller's to
// refuse before encoding.
namespace MqttWire {

enum TYPE : uint8_t {
    TYPE_CONNECT = 1,
    TYPE_CONNACK = 2,
    TYPE_PUBLISH = 3,
    TYPE_PUBACK = 4,
    TYPE_PUBREC = 5,
    TYPE_PUBREL = 6,
    TYPE_PUBCOMP = 7,
    TYPE_SUBSCRIBE = 8,
    TYPE_SUBACK = 9,
    TYPE_UNSUBSCRIBE = 10,
    TYPE_UNSUBACK = 11,
    TYPE_PINGREQ = 12,
    TYPE_PINGRESP = 13,
    TYPE_DISCONNECT = 14,
};

// The largest remaining length four bytes can carry.
constexpr size_t kMaxRemaining = 268435455;

struct SUBSCRIPTION {
    std::string_view strTopic;
    uint8_t nQos = 1;
};

// Whether the text may be an MQTT string (client identifier, topic): well-formed
// UTF-8 without U+0000 and without surrogates. A broker closes the connection
// of a client that sends any other.
bool IsMqttString(std::string_view strText);

// Bytes the remaining length nLength takes in a fixed header (1 to 4).
size_t LengthBytes(size_t nLength);

void AppendConnect(std::vector<uint8_t>& out, const MQTT_CONNECT_OPTIONS& options);
// nPacketId is left out at QoS 0.
void AppendPublish(std::vector<uint8_t>& out, std::string_view strTopic, std::string_view strPayload,
                   uint8_t nQos, uint16_t nPacketId, bool bRetain = false);
void AppendSubscribe(std::vector<uint8_t>& out, uint16_t nPacketId, const SUBSCRIPTION* pTopics,
                     size_t nTopics);
void AppendPuback(std::vector<uint8_t>& out, uint16_t nPacketId);
void AppendPingReq(std::vector<uint8_t>& out);
void AppendDisconnect(std::vector<uint8_t>& out);

enum HEADER { HEADER_OK, HEADER_SHORT, HEADER_MALFORMED };
// The fixed header at p (n bytes available): HEADER_SHORT while its length
// bytes are incomplete, HEADER_MALFORMED when the length runs past four bytes.
HEADER ReadFixedHeader(const uint8_t* p, size_t n, size_t& nHeaderBytes, size_t& nRemaining);

inline uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

} // namespace MqttWire
