#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How the server gives its canned response.
enum class RAW_ANSWER {
    WHOLE,      // all at once, keeping the connection
    SILENT,     // never: it reads and keeps quiet
    THEN_CLOSE, // all at once, then the connection is closed
    ONE_BYTE_A_SECOND,
};

// A loopback HTTP/1.1 server of a few lines for the client's edge cases: it
// records every request exactly as it came over the wire and answers each
// with the same canned response, in the way chosen.
class RawHttpServer {
public:
    explicit RawHttpServer(std::string strResponse, bool bSilent = false);
    RawHttpServer(std::string strResponse, RAW_ANSWER answer);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int Port() const { return m_nPort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    std::vector<std::string> Requests();
    int Connections() const { return m_nConnections; }

    // Splits a recorded request into its header lines (request line first) and body.
    static std::vector<std::string> HeaderLines(const std::string& strRequest);
    static std::string Body(const std::string& strRequest);

private:
    void Serve();

    std::string m_strResponse;
    RAW_ANSWER m_answer;
    int m_nListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
