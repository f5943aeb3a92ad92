#pragma once
#include <httplib.h>

// The HTTP library's routes and request handling, without its listener:
// CHttpHost owns the connections and hands each request's stream here.
class CRoutedServer : public httplib::Server {
public:
    // Reads one request from the stream, routes it and writes the answer
    // ("Connection: close" when bLast). False when the connection cannot go
    // on; bClientCloses when the client asked to close it.
    bool ServeOne(httplib::Stream& stream, bool bLast, bool& bClientCloses) {
        return process_request(stream, bLast, bClientCloses, nullptr);
    }
};
