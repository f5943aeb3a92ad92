#include "bench/flood/CFloodLoop.h"

#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

bool CFloodLoop::Start(const FLOOD_SHARED& shared, int nFirstIndex, int nCount, std::string& strError) {
    m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (m_epoll.Get() < 0) {
        strError = std::string("epoll_create1: ") + std::strerror(errno);
        return false;
    }
    for (int i = 0; i < nCount; ++i) {
        auto connection = std::make_unique<CFloodConnection>(shared, nFirstIndex + i, m_counters);
        if (connection->Start()) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            event.data.ptr = connection.get();
            if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, connection->Socket(), &event) != 0) {
                strError = std::string("epoll_ctl: ") + std::strerror(errno);
                return false;
            }
        }
        m_connections.push_back(std::move(connection));
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CFloodLoop::Stop() {
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
}

std::vector<std::string> CFloodLoop::Errors() const {
    std::vector<std::string> errors;
    for (const auto& connection : m_connections)
        if (connection->Failed())
            errors.push_back(connection->Error());
    return errors;
}

void CFloodLoop::Run() {
    // Enough for a window's acknowledgements and, for TLS, several records.
    std::vector<uint8_t> scratch(256 * 1024);
    std::vector<epoll_event> events(256);
    auto lastTick = std::chrono::steady_clock::now();
    while (!m_bStop.load(std::memory_order_relaxed)) {
        // The timeout bounds how late a stop or a keep-alive is noticed.
        const int nReady = ::epoll_wait(m_epoll.Get(), events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < nReady; ++i)
            static_cast<CFloodConnection*>(events[static_cast<size_t>(i)].data.ptr)
                ->OnEvent(events[static_cast<size_t>(i)].events, scratch);
        const auto now = std::chrono::steady_clock::now();
        if (now - lastTick >= std::chrono::seconds(1)) {
            lastTick = now;
            for (auto& connection : m_connections)
                connection->Tick(now);
        }
    }
    for (auto& connection : m_connections)
        connection->Finish();
}
