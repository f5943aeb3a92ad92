#pragma once
#include "platform/CAcceptor.h"
#include "platform/CUniqueFd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

// The tester's metrics over HTTP: GET /metrics answers with the text that
// the render function makes (Prometheus text exposition 0.0.4), anything
// else with 404. It listens from construction on a thread of its own and is
// stopped and joined by the destructor. It has no authentication: keep it on
// loopback or a trusted network.
//
// What a client can cost the tester is bounded: one request per connection,
// answered with "Connection: close"; the whole exchange within kDeadline of
// the accept; a request head of at most kMaxHeadBytes (431 beyond); at most
// kMaxConnections open, the oldest closed to make room for a new one. The
// destructor closes what is open and waits for no client.
class CMetricsServer {
public:
    using Render = std::function<std::string()>;

    static constexpr auto kDeadline = std::chrono::seconds(2);
    static constexpr size_t kMaxHeadBytes = 8192;
    static constexpr size_t kMaxConnections = 16;

    // strAddress is "host:port" ("[v6 address]:port" for IPv6); port 0 takes
    // a free port. One console line says where it listens, or why it cannot
    // (the tester goes on without it); a port that another program (another
    // tester) listens on is one it cannot use.
    CMetricsServer(const std::string& strAddress, Render render);
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    bool Listening() const { return m_nPort > 0; }
    // The port it listens on, 0 when it does not.
    int Port() const { return m_nPort; }

    // Splits "host:port" (the host in brackets for IPv6); false when the
    // text is not of that form or the port is not 0..65535.
    static bool SplitAddress(const std::string& strAddress, std::string& strHost, int& nPort);

private:
    struct CONNECTION {
        CUniqueFd fd;
        std::chrono::steady_clock::time_point deadline;
        std::string strHead;
        std::string strAnswer;
        size_t nSent = 0;
        // The answer is out and the write side shut: read to the client's
        // end, so that closing with its unread bytes does not reset the
        // connection before it has read the answer.
        bool bDraining = false;
    };

    void Run();
    void Accepted(CUniqueFd fd);
    void OnEvents(uint64_t nKey, uint32_t nEvents);
    bool ReadHead(CONNECTION& conn);
    void Answer(CONNECTION& conn);
    bool Write(CONNECTION& conn, uint64_t nKey);
    bool Drain(CONNECTION& conn);
    void Watch(int fd, uint64_t nKey, uint32_t nEvents, bool bAdd);

    Render m_render;
    CAcceptor m_acceptor;
    // By accept order, which is also the order of their deadlines.
    std::map<uint64_t, CONNECTION> m_connections;
    uint64_t m_nNextKey = 0;
    std::thread m_thread;
    int m_nPort = 0;
};
