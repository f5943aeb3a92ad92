#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The address of an MQTT broker, the one reading of it that the tester's
// sessions, the stand-in's observer and the stand-in's settings share:
//
//   [scheme] host [":" port]
//   scheme  "tcp://" or "ssl://", in any letter case
//   host    one or more characters other than ':' (a name or an IPv4
//           address), or an IPv6 address in brackets ("[::1]"; the host is
//           then the text inside them)
//   port    one or more decimal digits, leading zeros allowed
//
// The whole text must match. Each character is looked at once, so an
// address of any length from a server is safe.

enum class MQTT_SCHEME { NONE, TCP, SSL };

struct MQTT_ADDRESS {
    MQTT_SCHEME scheme = MQTT_SCHEME::NONE;
    std::string strHost;
    // Whether the text names a port; without one nPort is 0.
    bool bPort = false;
    // The port as written, or kPortOverflow when it is larger than that.
    uint64_t nPort = 0;

    static constexpr uint64_t kPortOverflow = UINT64_C(1) << 32;
};

// The scheme the text begins with; *pnLength (when given) receives the
// length of "tcp://" or "ssl://", 0 for none.
MQTT_SCHEME ReadMqttScheme(std::string_view text, size_t* pnLength = nullptr);

// False when the text does not match (out is then left with no host and no port).
bool ParseMqttAddress(std::string_view text, MQTT_ADDRESS& out);

// The session's form of a message server: the text as it is when it begins
// with a scheme, or when it is shorter than one and the beginning of one
// ("", "ss": only as many characters are compared as the text has);
// otherwise "tcp://" in front of it.
std::string MqttUrlWithScheme(std::string_view text);
