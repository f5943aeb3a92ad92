// The message server's address from a registration answer ("ssl://host:port").
#include "mqtt/CMQTT.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const ServerAddress address =
        CMQTT::ParseServerAddress(std::string(reinterpret_cast<const char*>(pData), cbData));
    if (address.host.size() > cbData)
        std::abort();
    return 0;
}
