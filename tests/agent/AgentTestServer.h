#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

// A registration endpoint inside the test: records every request and answers
// with whatever the test sets, so the odd answers a real server never gives
// can be tried.
class CAgentTestServer {
public:
    struct REQUEST {
        std::vector<std::pair<std::string, std::string>> headers; // Q-AGENT-* in wire order
        std::string strBody;
        // When the request arrived.
        std::chrono::steady_clock::time_point arrived;
    };

    CAgentTestServer() {
        m_server.Post("/api/v2/node", [this](const httplib::Request& req, httplib::Response& res) {
            REQUEST r;
            r.arrived = std::chrono::steady_clock::now();
            const int nInFlight = ++m_nInFlight;
            for (int nMax = m_nMaxInFlight;
                 nInFlight > nMax && !m_nMaxInFlight.compare_exchange_weak(nMax, nInFlight);) {
            }
            for (const auto& [name, value] : req.headers)
                if (name.rfind("Q-AGENT-", 0) == 0)
                    r.headers.emplace_back(name, value);
            r.strBody = req.body;
            if (const int nDelay = m_nDelayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(nDelay));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(std::move(r));
            res.status = m_nStatus;
            res.set_content(m_strAnswer, "application/json");
            --m_nInFlight;
        });
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~CAgentTestServer() {
        m_server.stop();
        m_thread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    void Answer(int nStatus, const std::string& strBody) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nStatus = nStatus;
        m_strAnswer = strBody;
    }
    // Each answer waits this long, so a registration stays in flight.
    void Delay(int nMs) { m_nDelayMs = nMs; }
    // The most requests that were being answered at one time.
    int MaxInFlight() const { return m_nMaxInFlight; }
    std::vector<REQUEST> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    httplib::Server m_server;
    int m_nPort = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::atomic<int> m_nDelayMs{0};
    std::atomic<int> m_nInFlight{0};
    std::atomic<int> m_nMaxInFlight{0};
    int m_nStatus = 200;
    std::string m_strAnswer = "{}";
    std::vector<REQUEST> m_requests;
};
