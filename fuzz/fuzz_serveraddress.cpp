// The message server's address from a registration answer ("ssl://host:port").
// A port beyond the int range throws std::out_of_range by contract: the
// session's connect catches it and keeps no client.
#include "mqtt/CMQTT.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    try {
        const ServerAddress address =
            CMQTT::ParseServerAddress(std::string(reinterpret_cast<const char*>(pData), cbData));
        if (address.host.size() > cbData || (address.port < 0 && !address.host.empty()))
            std::abort();
    } catch (const std::out_of_range&) {
    }
    return 0;
}
