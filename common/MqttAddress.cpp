#include "common/MqttAddress.h"

#include <algorithm>
#include <strings.h>

namespace {
constexpr std::string_view kTcp = "tcp://";
constexpr std::string_view kSsl = "ssl://";

// Case-insensitive comparison of the first n characters of text with prefix.
bool BeginsWith(std::string_view text, std::string_view prefix, size_t n) {
    return text.size() >= n && prefix.size() >= n && strncasecmp(text.data(), prefix.data(), n) == 0;
}

bool ReadPort(std::string_view digits, uint64_t& nPort) {
    if (digits.empty())
        return false;
    nPort = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        // Saturates: every later digit keeps it at the overflow mark.
        if (nPort < MQTT_ADDRESS::kPortOverflow)
            nPort = nPort * 10 + static_cast<uint64_t>(c - '0');
    }
    if (nPort > MQTT_ADDRESS::kPortOverflow)
        nPort = MQTT_ADDRESS::kPortOverflow;
    return true;
}
} // namespace

MQTT_SCHEME ReadMqttScheme(std::string_view text, size_t* pnLength) {
    MQTT_SCHEME scheme = MQTT_SCHEME::NONE;
    if (BeginsWith(text, kTcp, kTcp.size()))
        scheme = MQTT_SCHEME::TCP;
    else if (BeginsWith(text, kSsl, kSsl.size()))
        scheme = MQTT_SCHEME::SSL;
    if (pnLength)
        *pnLength = scheme == MQTT_SCHEME::NONE ? 0 : kTcp.size();
    return scheme;
}

bool ParseMqttAddress(std::string_view text, MQTT_ADDRESS& out) {
    out = MQTT_ADDRESS{};
    size_t nScheme = 0;
    const MQTT_SCHEME scheme = ReadMqttScheme(text, &nScheme);
    text.remove_prefix(nScheme);

    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const size_t nClose = text.find(']');
        if (nClose == std::string_view::npos)
            return false;
        host = text.substr(1, nClose - 1);
        if (host.find('[') != std::string_view::npos)
            return false;
        rest = text.substr(nClose + 1);
    } else {
        const size_t nColon = text.find(':');
        host = text.substr(0, nColon);
        rest = nColon == std::string_view::npos ? std::string_view() : text.substr(nColon);
    }
    if (host.empty())
        return false;
    bool bPort = false;
    uint64_t nPort = 0;
    if (!rest.empty()) {
        // Only ':' and the port may follow the host.
        if (rest.front() != ':' || !ReadPort(rest.substr(1), nPort))
            return false;
        bPort = true;
    }
    out.scheme = scheme;
    out.strHost = std::string(host);
    out.bPort = bPort;
    out.nPort = nPort;
    return true;
}

std::string MqttUrlWithScheme(std::string_view text) {
    const size_t n = std::min(text.size(), kTcp.size());
    if (BeginsWith(text, kTcp, n) || BeginsWith(text, kSsl, n))
        return std::string(text);
    return std::string(kTcp) + std::string(text);
}
