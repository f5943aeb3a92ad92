#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// What an I/O loop asks of the owner of a connection it drives: the MQTT side
// of the socket (the owner's codec). The loop moves the bytes and the owner
// makes sense of them. Called on the loop thread only; times are
// CAckTimes::Now's microseconds.
class IMqttSocketOwner {
public:
    // Writes what the owner holds for the socket; returns what it took (0:
    // nothing now, less than offered: the socket is full), or -1 when the
    // socket failed.
    using WRITE = std::function<long(std::span<const uint8_t>)>;

    virtual ~IMqttSocketOwner() = default;
    // Bytes from the socket, cut anywhere. False: the connection is over
    // (the owner knows why); the loop closes the socket and reports it lost.
    virtual bool OnBytes(const uint8_t* pData, size_t nData, uint64_t nNow) = 0;
    // Whether anything waits to be written.
    virtual bool HasOutput() = 0;
    // Everything that waits, through fnWrite; false when the socket failed.
    virtual bool WriteOutput(const WRITE& fnWrite, uint64_t nNow) = 0;
    // Once a second: keep-alive (none once bEnding) and the connect's time
    // bound. False: the connection is over.
    virtual bool OnTick(uint64_t nNow, bool bEnding) = 0;
    // The DISCONNECT was queued: once it is written nothing follows.
    virtual bool Disconnecting() = 0;
    // The socket is closed: after a DISCONNECT (bClean), or lost, refused,
    // failed (strWhy; the owner's own reason, when it has one, comes first).
    // Called once per connection.
    virtual void OnSocketClosed(bool bClean, const std::string& strWhy) = 0;
    // The TLS handshake finished; bResumed: with the session offered.
    virtual void OnHandshake(bool bResumed) { (void)bResumed; }
    // The open connection fails with a fault of the TLS protocol (not a
    // connection that went away); OnSocketClosed follows.
    virtual void OnTlsFault() {}
    // The broker still owes answers to what was sent (acknowledgements).
    virtual bool AwaitsAnswers() const { return false; }
};
