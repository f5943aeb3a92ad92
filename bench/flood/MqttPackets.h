#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// MQTT 3.1.1 packets the flood sends, encoded once; only the packet id of a
// PUBLISH changes per message, patched in place at PublishIdOffset().
namespace MqttPackets {

enum : uint8_t {
    TYPE_CONNACK = 2,
    TYPE_PUBACK = 4,
    TYPE_PINGRESP = 13,
};

// CONNECT: protocol level 4, clean session, no will, no user name or password.
std::vector<uint8_t> EncodeConnect(const std::string& strClientId, uint16_t nKeepAliveSeconds);
// PUBLISH at QoS 1, not retained, not a duplicate, with packet id nPacketId.
std::vector<uint8_t> EncodePublish(const std::string& strTopic, const std::string& strPayload,
                                   uint16_t nPacketId);
// Where the two bytes of the packet id sit in EncodePublish's result.
size_t PublishIdOffset(const std::string& strTopic, size_t nPayloadBytes);
void PatchPacketId(uint8_t* pPacket, size_t nOffset, uint16_t nPacketId);

std::vector<uint8_t> EncodePingReq();
std::vector<uint8_t> EncodeDisconnect();

} // namespace MqttPackets
