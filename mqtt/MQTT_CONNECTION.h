#pragma once
#include "mqtt/IMqttSocketOwner.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>

// One connection as its I/O loop drives it: the socket, its TLS session
// (null over TCP) and the owner that makes sense of the bytes. Made by
// CMqttLoop::MakeConnection with a socket whose connect has started; apart
// from the write link, only the loop thread touches it once it is attached.
// The socket and the TLS session go with the record (or with the loop's
// release, whichever comes first).
struct MQTT_CONNECTION {
    enum class PHASE {
        kTcpConnecting,
        kHandshaking,
        kOpen,
        // The DISCONNECT is out and the sending side shut: the broker's close
        // is awaited, so that nothing it still sends meets a closed socket
        // (the reset would overtake the DISCONNECT: the broker then takes the
        // connection as lost and publishes the will).
        kClosing,
        kClosed
    };

    MQTT_CONNECTION() = default;
    ~MQTT_CONNECTION();
    MQTT_CONNECTION(const MQTT_CONNECTION&) = delete;
    MQTT_CONNECTION& operator=(const MQTT_CONNECTION&) = delete;
    // Frees the TLS session and closes the socket (once).
    void CloseSocket();

    // Keeps the owner alive while the loop drives the connection; the loop
    // drops it when it lets the connection go.
    std::shared_ptr<IMqttSocketOwner> owner;
    int nFd = -1;
    SSL* pSsl = nullptr;
    PHASE phase = PHASE::kTcpConnecting;
    // When kClosing began (CAckTimes::Now).
    uint64_t nClosingSince = 0;
    // Where the loop keeps it, and the slot's generation when it was last
    // registered: an event whose generation is gone is dropped.
    uint32_t nSlot = 0;
    uint32_t nGeneration = 0;
    uint32_t nInterest = 0;
    bool bAttached = false;
    // The last write found the socket full: writable is awaited.
    bool bWriteBlocked = false;
    // The loop's pass in which it was last read and last written.
    uint32_t nReadPass = 0;
    uint32_t nWritePass = 0;
    // The socket's failure was reported to the owner already.
    bool bReported = false;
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
