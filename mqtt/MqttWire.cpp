/*
 * Encodes MQTT 3.1.1 packets by appending bytes to a caller's vector, and checks two kinds of
 * input: the fixed header and string text. The encoders of variable size work in two passes: they
 * add up the body, write the sum as the remaining length, then append exactly those fields, so a
 * field added to one pass must be added to the other. Nothing here keeps state between calls, and
 * the encoders report no errors.
 */
#include "mqtt/MqttWire.h"

#include <algorithm>

namespace MqttWire {
namespace {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 gives 300 % 128 =
// 44 with the bit, 0xAC, then 2. Zero still takes one byte, hence the do loop.
void AppendLength(std::vector<uint8_t>& out, size_t nLength) {
    do {
        uint8_t nByte = nLength % 128;
        nLength /= 128;
        if (nLength > 0)
            nByte |= 0x80;
        out.push_back(nByte);
    } while (nLength > 0);
}

// Room for nMore bytes with the vector's own doubling: an exact reserve per
// packet would copy the whole buffer at every packet of a pass.
void Grow(std::vector<uint8_t>& out, size_t nMore) {
    // From a capacity of 0 doubling gives nothing, so the exact need is the lower bound; at size
    // 100 of 128, 40 more bytes grow it to 256.
    if (out.capacity() - out.size() < nMore)
        out.reserve(std::max(out.size() + nMore, out.capacity() * 2));
}

void AppendU16(std::vector<uint8_t>& out, uint16_t n) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n & 0xff));
}

void AppendBytes(std::vector<uint8_t>& out, std::string_view str) {
    // Bytes of the vector's own type: one memmove, not a converting loop.
    const auto* p = reinterpret_cast<const uint8_t*>(str.data());
    out.insert(out.end(), p, p + str.size());
}

// The prefix holds 16 bits, so a text must not exceed 65535 bytes.
void AppendString(std::vector<uint8_t>& out, std::string_view str) {
    AppendU16(out, static_cast<uint16_t>(str.size()));
    AppendBytes(out, str);
}

} // namespace

// Must agree with AppendLength: 127 takes one byte, 128 two, 16384 three.
size_t LengthBytes(size_t nLength) {
    size_t n = 1;
    while (nLength >= 128) {
        nLength /= 128;
        ++n;
    }
    return n;
}

void AppendConnect(std::vector<uint8_t>& out, const MQTT_CONNECT_OPTIONS& options) {
    const bool bWill = !options.strWillTopic.empty();
    // Protocol name with its prefix, level, flags, keep-alive, then the prefixed client
    // identifier: "abc" and nothing else makes 12 + 3 = 15.
    size_t nBody = 2 + 4 + 1 + 1 + 2 + 2 + options.strClientId.size();
    uint8_t nFlags = options.bCleanSession ? 0x02 : 0x00;
    if (bWill) {
        nBody += 2 + options.strWillTopic.size() + 2 + options.strWillPayload.size();
        // A retained will at QoS 1 adds 0x04 | 0x08 | 0x20 = 0x2C.
        nFlags |=
            static_cast<uint8_t>(0x04 | (options.nWillQos & 0x03) << 3 | (options.bWillRetain ? 0x20 : 0));
    }
    if (options.bUser) {
        nBody += 2 + options.strUser.size();
        nFlags |= 0x80;
    }
    if (options.bPassword) {
        nBody += 2 + options.strPassword.size();
        nFlags |= 0x40;
    }
    Grow(out, 1 + LengthBytes(nBody) + nBody);
    out.push_back(TYPE_CONNECT << 4);
    AppendLength(out, nBody);
    AppendString(out, "MQTT");
    out.push_back(4); // 3.1.1
    out.push_back(nFlags);
    AppendU16(out, options.nKeepAliveSeconds);
    AppendString(out, options.strClientId);
    // The broker finds these fields by the flags and this order alone, so each condition must
    // match the one that set the flag.
    if (bWill) {
        AppendString(out, options.strWillTopic);
        AppendString(out, options.strWillPayload);
    }
    if (options.bUser)
        AppendString(out, options.strUser);
    if (options.bPassword)
        AppendString(out, options.strPassword);
}

void AppendPublish(std::vector<uint8_t>& out, std::string_view strTopic, std::string_view strPayload,
                   uint8_t nQos, uint16_t nPacketId, bool bRetain) {
    // The payload has no prefix: the receiver takes what is left of the body. Topic "a/b" with
    // payload "hi" makes 9 at QoS 1 and 7 at QoS 0.
    const size_t nBody = 2 + strTopic.size() + (nQos > 0 ? 2 : 0) + strPayload.size();
    Grow(out, 1 + LengthBytes(nBody) + nBody);
    out.push_back(static_cast<uint8_t>(TYPE_PUBLISH << 4 | (nQos & 0x03) << 1 | (bRetain ? 1 : 0)));
    AppendLength(out, nBody);
    AppendString(out, strTopic);
    if (nQos > 0)
        AppendU16(out, nPacketId);
    AppendBytes(out, strPayload);
}

void AppendSubscribe(std::vector<uint8_t>& out, uint16_t nPacketId, const SUBSCRIPTION* pTopics,
                     size_t nTopics) {
    size_t nBody = 2;
    for (size_t i = 0; i < nTopics; ++i)
        nBody += 2 + pTopics[i].strTopic.size() + 1;
    Grow(out, 1 + LengthBytes(nBody) + nBody);
    // Bits 3..0 of SUBSCRIBE are fixed at 0010.
    out.push_back(TYPE_SUBSCRIBE << 4 | 0x02);
    AppendLength(out, nBody);
    AppendU16(out, nPacketId);
    for (size_t i = 0; i < nTopics; ++i) {
        AppendString(out, pTopics[i].strTopic);
        out.push_back(pTopics[i].nQos);
    }
}

void AppendPuback(std::vector<uint8_t>& out, uint16_t nPacketId) {
    out.push_back(TYPE_PUBACK << 4);
    out.push_back(2);
    AppendU16(out, nPacketId);
}

void AppendPingReq(std::vector<uint8_t>& out) {
    out.push_back(TYPE_PINGREQ << 4);
    out.push_back(0);
}

void AppendDisconnect(std::vector<uint8_t>& out) {
    out.push_back(TYPE_DISCONNECT << 4);
    out.push_back(0);
}

// Both outputs count only on HEADER_OK, which does not mean that the body has arrived. The bytes
// 30 AC 02 give 44 + (2 << 7) = 300 and three header bytes.
HEADER ReadFixedHeader(const uint8_t* p, size_t n, size_t& nHeaderBytes, size_t& nRemaining) {
    nRemaining = 0;
    for (size_t i = 1; i <= 4; ++i) {
        if (i >= n)
            return HEADER_SHORT;
        nRemaining |= static_cast<size_t>(p[i] & 0x7f) << (7 * (i - 1));
        if ((p[i] & 0x80) == 0) {
            nHeaderBytes = i + 1;
            return HEADER_OK;
        }
    }
    return HEADER_MALFORMED;
}

bool IsMqttString(std::string_view strText) {
    const auto* p = reinterpret_cast<const uint8_t*>(strText.data());
    const uint8_t* const pEnd = p + strText.size();
    while (p < pEnd) {
        const uint8_t c = *p++;
        if (c < 0x80) {
            if (c == 0)
                return false;
            continue;
        }
        size_t nMore = 0;
        uint32_t nCode = 0;
        if ((c & 0xe0) == 0xc0) {
            nMore = 1;
            nCode = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            nMore = 2;
            nCode = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            nMore = 3;
            nCode = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(pEnd - p) < nMore)
            return false;
        for (size_t i = 0; i < nMore; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            nCode = nCode << 6 | (p[i] & 0x3f);
        }
        p += nMore;
        // Overlong forms, surrogates, beyond U+10FFFF.
        constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the 0x80 that two bytes must reach, so a zero is refused in
        // this form too; ED A0 80 gives U+D800, a surrogate.
        if (nCode < kSmallest[nMore] || (nCode >= 0xd800 && nCode <= 0xdfff) || nCode > 0x10ffff)
            return false;
    }
    return true;
}

} // namespace MqttWire
