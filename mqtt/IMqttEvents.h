#pragma once
#include <cstdint>

class CMQTT;

// What an MQTT client reports to whoever owns its session. Every call runs on
// the I/O loop that owns the client, outside the client's locks, and names the
// client it is about: a session may have let that client go meanwhile.
class IMqttEvents {
public:
    virtual ~IMqttEvents() = default;
    // The CONNACK: nResult 0 accepted, otherwise the broker's refusal.
    virtual void OnConnack(CMQTT& client, int nResult) = 0;
    // The connection is over: a requested DISCONNECT, a lost connection, a
    // refusal by closing, or a connect that never became a session; nResult
    // 0 after a DISCONNECT, otherwise CMQTT::Failure says why. nLost
    // messages were never acknowledged and never will be.
    virtual void OnEnded(CMQTT& client, int nResult, int32_t nLost) = 0;
    // One message acknowledged (its PUBACK).
    virtual void OnPuback(CMQTT& client) = 0;
};
