#pragma once

// What an I/O loop tells the owner of a connection it drives: the one thing
// the library does not report itself. Called on the loop thread only.
class IMqttSocketOwner {
public:
    virtual ~IMqttSocketOwner() = default;
    // The loop found the socket closed by the library without its disconnect
    // callback (a failed TLS handshake does that), or gave up on a socket
    // that kept signalling an error the library took for "try again".
    // Nothing more can be written on the connection. It may come after the
    // library's own disconnect callback; the owner tells the two apart.
    virtual void OnSocketLost(int nResult) = 0;
};
