#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// The tester's metrics over HTTP: GET /metrics answers with the text that
// the render function makes (Prometheus text exposition 0.0.4), anything
// else with 404. It listens from construction on a thread of its own and is
// stopped and joined by the destructor. It has no authentication: keep it on
// loopback or a trusted network.
class CMetricsServer {
public:
    using Render = std::function<std::string()>;

    // strAddress is "host:port" ("[v6 address]:port" for IPv6); port 0 takes
    // a free port. One console line says where it listens, or why it cannot
    // (the tester goes on without it).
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
    Render m_render;
    std::unique_ptr<httplib::Server> m_pServer;
    std::thread m_thread;
    std::atomic<bool> m_bEnded{false};
    int m_nPort = 0;
};
