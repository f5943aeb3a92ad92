// The message server's address from a registration answer ("ssl://host:port"),
// through the one broker-address parser and the session's reading of it. A
// port beyond the int range throws std::out_of_range by contract: the
// session's connect catches it and keeps no client.
#include "common/MqttAddress.h"
#include "mqtt/CMQTT.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const std::string strText(reinterpret_cast<const char*>(pData), cbData);
    MQTT_ADDRESS parsed;
    const bool bParsed = ParseMqttAddress(strText, parsed);
    if (parsed.strHost.size() > cbData || (!bParsed && (!parsed.strHost.empty() || parsed.bPort)) ||
        parsed.nPort > MQTT_ADDRESS::kPortOverflow)
        std::abort();
    const std::string strUrl = MqttUrlWithScheme(strText);
    if (strUrl.size() < cbData || strUrl.compare(strUrl.size() - cbData, cbData, strText) != 0)
        std::abort();
    try {
        const ServerAddress address = CMQTT::ParseServerAddress(strText);
        if (address.host.size() > cbData || (address.port < 0 && !address.host.empty()) ||
            (address.port >= 0 && (!bParsed || address.host != parsed.strHost)))
            std::abort();
    } catch (const std::out_of_range&) {
        if (!bParsed || parsed.nPort <= static_cast<uint64_t>(INT32_MAX))
            std::abort();
    }
    return 0;
}
