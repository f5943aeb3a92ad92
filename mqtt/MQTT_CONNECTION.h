#pragma once
#include "mqtt/IMqttSocketOwner.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct mosquitto;

// One connection as its I/O loop drives it, by the library handle. Made by
// CMqttLoop::Attach; apart from the write link, only the loop thread touches
// it once it is attached.
struct MQTT_CONNECTION {
    enum class PHASE { kTcpConnecting, kHandshaking, kOpen, kClosed };

    mosquitto* pMosq = nullptr;
    // Keeps the handle's owner (and with it the handle) alive while the loop
    // drives the connection; the loop drops it when it lets the connection go.
    std::shared_ptr<IMqttSocketOwner> owner;
    int nFd = -1;
    PHASE phase = PHASE::kTcpConnecting;
    // Where the loop keeps it, and the slot's generation when it was last
    // registered: an event whose generation is gone is dropped.
    uint32_t nSlot = 0;
    uint32_t nGeneration = 0;
    uint32_t nInterest = 0;
    bool bAttached = false;
    // The session has begun its end ("offline", then the DISCONNECT): no
    // keep-alive PINGREQ goes out any more. Its PINGRESP would come in after
    // the DISCONNECT, when the socket is closed, and the reset that answers
    // it could reach the broker before the DISCONNECT was read: the broker
    // then took the connection as lost and published the will. The end has
    // its own bound, so the keep-alive's other duty, ending a connection that
    // went quiet, is not missed. Set by the session's thread.
    std::atomic<bool> bEnding{false};

    // The loop's lock-free list of connections with packets to write: one is
    // on it at most once, and holds a reference to itself while it is.
    std::atomic<bool> bWriteQueued{false};
    MQTT_CONNECTION* pNextWrite = nullptr;
    std::shared_ptr<MQTT_CONNECTION> queuedRef;
};
