#pragma once
#include "bench/flood/CFloodConnection.h"
#include "bench/flood/FloodTypes.h"
#include "platform/CUniqueFd.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// One epoll thread that owns a share of the flood's connections: it alone
// touches them and its counters' writers, until Stop() has joined it.
class CFloodLoop {
public:
    CFloodLoop() = default;
    ~CFloodLoop() { Stop(); }
    CFloodLoop(const CFloodLoop&) = delete;
    CFloodLoop& operator=(const CFloodLoop&) = delete;

    // Opens nCount connections numbered from nFirstIndex and starts the
    // thread. False with strError set when the loop could not be set up; a
    // connection that fails to start only counts as a failure.
    bool Start(const FLOOD_SHARED& shared, int nFirstIndex, int nCount, std::string& strError);
    // Says DISCONNECT on every connection, then ends and joins the thread.
    void Stop();

    const FLOOD_COUNTERS& Counters() const { return m_counters; }
    // Why connections failed; only once Stop() has returned.
    std::vector<std::string> Errors() const;

private:
    void Run();

    FLOOD_COUNTERS m_counters;
    CUniqueFd m_epoll;
    std::vector<std::unique_ptr<CFloodConnection>> m_connections;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};
