#pragma once
#include <cstdint>
#include <string>

// What a client's CONNECT says: MQTT 3.1.1, the will (when it has a topic),
// and the user name and password only when bUser/bPassword are set, since an
// empty name is a name.
struct MQTT_CONNECT_OPTIONS {
    std::string strClientId;
    uint16_t nKeepAliveSeconds = 10;
    bool bCleanSession = false;
    std::string strWillTopic;
    std::string strWillPayload;
    uint8_t nWillQos = 0;
    bool bWillRetain = false;
    bool bUser = false;
    std::string strUser;
    bool bPassword = false;
    std::string strPassword;
};
