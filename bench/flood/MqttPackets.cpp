#include "bench/flood/MqttPackets.h"

namespace MqttPackets {
namespace {

// The remaining length: seven bits a byte, least significant first, at most
// four bytes (268,435,455).
void AppendLength(std::vector<uint8_t>& out, size_t nLength) {
    do {
        uint8_t nByte = nLength % 128;
        nLength /= 128;
        if (nLength > 0)
            nByte |= 0x80;
        out.push_back(nByte);
    } while (nLength > 0);
}

size_t LengthBytes(size_t nLength) {
    size_t n = 1;
    while (nLength >= 128) {
        nLength /= 128;
        ++n;
    }
    return n;
}

void AppendU16(std::vector<uint8_t>& out, uint16_t n) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n & 0xff));
}

void AppendString(std::vector<uint8_t>& out, const std::string& str) {
    AppendU16(out, static_cast<uint16_t>(str.size()));
    out.insert(out.end(), str.begin(), str.end());
}

} // namespace

std::vector<uint8_t> EncodeConnect(const std::string& strClientId, uint16_t nKeepAliveSeconds) {
    std::vector<uint8_t> body;
    AppendString(body, "MQTT");
    body.push_back(4);    // 3.1.1
    body.push_back(0x02); // clean session
    AppendU16(body, nKeepAliveSeconds);
    AppendString(body, strClientId);
    std::vector<uint8_t> out{0x10};
    AppendLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> EncodePublish(const std::string& strTopic, const std::string& strPayload,
                                   uint16_t nPacketId) {
    std::vector<uint8_t> out{0x32}; // PUBLISH, QoS 1
    AppendLength(out, 2 + strTopic.size() + 2 + strPayload.size());
    AppendString(out, strTopic);
    AppendU16(out, nPacketId);
    out.insert(out.end(), strPayload.begin(), strPayload.end());
    return out;
}

size_t PublishIdOffset(const std::string& strTopic, size_t nPayloadBytes) {
    return 1 + LengthBytes(2 + strTopic.size() + 2 + nPayloadBytes) + 2 + strTopic.size();
}

void PatchPacketId(uint8_t* pPacket, size_t nOffset, uint16_t nPacketId) {
    pPacket[nOffset] = static_cast<uint8_t>(nPacketId >> 8);
    pPacket[nOffset + 1] = static_cast<uint8_t>(nPacketId & 0xff);
}

std::vector<uint8_t> EncodePingReq() {
    return {0xc0, 0x00};
}
std::vector<uint8_t> EncodeDisconnect() {
    return {0xe0, 0x00};
}

} // namespace MqttPackets
