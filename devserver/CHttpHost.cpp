#include "devserver/CHttpHost.h"

#include "platform/WaitMillis.h"

#include "platform/ErrorText.h"
#include "platform/ListenSocket.h"

#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace {
constexpr uint64_t kListenKey = ~uint64_t{0};
constexpr uint64_t kStopKey = ~uint64_t{0} - 1;
constexpr uint64_t kWakeKey = ~uint64_t{0} - 2;
// Registrations of a starting fleet arrive in bursts.
constexpr int kBacklog = 128;
// Out of descriptors: try again this much later instead of at every turn.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
} // namespace

CHttpHost::CHttpHost(CRoutedServer& routes, SSL_CTX* pTls, HTTP_LIMITS limits)
    : m_routes(routes), m_pTls(pTls), m_limits(limits) {}

CHttpHost::~CHttpHost() {
    Stop();
}

bool CHttpHost::Listen(const std::string& strHost, int nPort, std::string& strError) {
    m_listen = ListenTcp(strHost, nPort, kBacklog, m_nPort, strError);
    return m_listen.Valid();
}

bool CHttpHost::Start(std::string& strError) {
    if (!m_listen.Valid()) {
        strError = "not listening";
        return false;
    }
    m_epoll = CUniqueFd(epoll_create1(EPOLL_CLOEXEC));
    m_stop = CUniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_wake = CUniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_epoll.Valid() || !m_stop.Valid() || !m_wake.Valid()) {
        strError = ErrorText(errno);
        return false;
    }
    for (const auto& [fd, nKey] : {std::pair{m_listen.Get(), kListenKey}, std::pair{m_stop.Get(), kStopKey},
                                   std::pair{m_wake.Get(), kWakeKey}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = nKey;
        epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event);
    }
    m_loop = std::thread([this] {
        pthread_setname_np(pthread_self(), "http-loop");
        Loop();
    });
    for (size_t i = 0; i < m_limits.nWorkers; ++i)
        m_workers.emplace_back([this] {
            pthread_setname_np(pthread_self(), "http-worker");
            Work();
        });
    return true;
}

void CHttpHost::Stop() {
    if (m_bStopping.exchange(true))
        return;
    if (m_stop.Valid()) {
        const uint64_t nOne = 1;
        [[maybe_unused]] const ssize_t n = write(m_stop.Get(), &nOne, sizeof(nOne));
    }
    { std::lock_guard<std::mutex> lock(m_workMutex); }
    m_workReady.notify_all();
    if (m_loop.joinable())
        m_loop.join();
    for (auto& worker : m_workers)
        worker.join();
    m_workers.clear();
    m_idle.clear();
    m_work.clear();
    m_returned.clear();
    m_listen.Reset();
}

int CHttpHost::NextWakeMs() const {
    auto next = std::chrono::steady_clock::time_point::max();
    if (!m_idle.empty())
        next = m_idle.begin()->second->IdleSince() + m_limits.idleTimeout;
    if (m_bAcceptPaused && m_acceptPausedUntil < next)
        next = m_acceptPausedUntil;
    return WaitMillisUntil(next);
}

void CHttpHost::Loop() {
    std::array<epoll_event, 64> events;
    for (;;) {
        const int nReady =
            epoll_wait(m_epoll.Get(), events.data(), static_cast<int>(events.size()), NextWakeMs());
        for (int i = 0; i < nReady; ++i) {
            const uint64_t nKey = events[i].data.u64;
            if (nKey == kStopKey)
                return;
            if (nKey == kListenKey)
                Accept();
            else if (nKey == kWakeKey)
                TakeReturned();
            else
                Dispatch(nKey);
        }
        const auto now = std::chrono::steady_clock::now();
        while (!m_idle.empty() && m_idle.begin()->second->IdleSince() + m_limits.idleTimeout <= now)
            m_idle.erase(m_idle.begin());
        if (m_bAcceptPaused && m_acceptPausedUntil <= now) {
            m_bAcceptPaused = false;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = kListenKey;
            epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listen.Get(), &event);
        }
    }
}

void CHttpHost::Accept() {
    for (;;) {
        CUniqueFd fd(accept4(m_listen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, m_listen.Get(), nullptr);
                m_bAcceptPaused = true;
                m_acceptPausedUntil = std::chrono::steady_clock::now() + kAcceptPause;
            }
            return;
        }
        if (m_nOpen >= m_limits.nMaxConnections) {
            // Room from the connection idle the longest; with none idle,
            // every open one is at work or waits for a worker, and the new
            // one is turned away.
            if (m_idle.empty())
                continue;
            m_idle.erase(m_idle.begin());
        }
        // The library writes an answer's head and body apart: with Nagle
        // on, the body waits for the client's delayed ACK, about 40 ms per
        // request, which serial registrations pay one after another.
        const int nOn = 1;
        setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
        auto pStream = std::make_unique<CHostStream>(std::move(fd), m_pTls, m_stop.Get(), m_limits);
        Watch(std::make_unique<CConnection>(std::move(pStream), m_nOpen), true);
    }
}

void CHttpHost::Watch(ConnectionPtr conn, bool bNew) {
    const uint64_t nKey = m_nNextKey++;
    conn->SetIdleSince(std::chrono::steady_clock::now());
    // One shot: once readable, the connection is a worker's alone until it
    // comes back with a new key.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = nKey;
    if (epoll_ctl(m_epoll.Get(), bNew ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, conn->Stream().Fd(), &event) != 0)
        return;
    m_idle.emplace(nKey, std::move(conn));
}

void CHttpHost::Dispatch(uint64_t nKey) {
    const auto it = m_idle.find(nKey);
    // Closed earlier in this batch to make room.
    if (it == m_idle.end())
        return;
    CHostStream& stream = it->second->Stream();
    if (stream.Refused()) {
        // Read to the client's end here, within the idle time; no worker
        // waits for it.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = nKey;
        if (!stream.Drain() || epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, stream.Fd(), &event) != 0)
            m_idle.erase(it);
        return;
    }
    ConnectionPtr conn = std::move(it->second);
    m_idle.erase(it);
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        m_work.push_back(std::move(conn));
    }
    m_workReady.notify_one();
}

void CHttpHost::TakeReturned() {
    uint64_t nCount = 0;
    [[maybe_unused]] const ssize_t n = read(m_wake.Get(), &nCount, sizeof(nCount));
    std::vector<ConnectionPtr> returned;
    {
        std::lock_guard<std::mutex> lock(m_returnMutex);
        returned.swap(m_returned);
    }
    for (auto& conn : returned)
        Watch(std::move(conn), false);
}

void CHttpHost::Work() {
    for (;;) {
        ConnectionPtr conn;
        {
            std::unique_lock<std::mutex> lock(m_workMutex);
            m_workReady.wait(lock, [this] { return m_bStopping || !m_work.empty(); });
            if (m_bStopping)
                return;
            conn = std::move(m_work.front());
            m_work.pop_front();
        }
        Serve(std::move(conn));
    }
}

void CHttpHost::Serve(ConnectionPtr conn) {
    CHostStream& stream = conn->Stream();
    do {
        stream.BeginRequest();
        if (!stream.Handshake())
            return;
        bool bClientCloses = false;
        const bool bGoesOn = m_routes.ServeOne(stream, m_bStopping, bClientCloses);
        if (stream.Refused() && !m_bStopping) {
            stream.BeginDrain();
            break;
        }
        if (!bGoesOn || bClientCloses || stream.Ended() || m_bStopping)
            return;
    } while (stream.HasBuffered());
    {
        std::lock_guard<std::mutex> lock(m_returnMutex);
        m_returned.push_back(std::move(conn));
    }
    const uint64_t nOne = 1;
    [[maybe_unused]] const ssize_t n = write(m_wake.Get(), &nOne, sizeof(nOne));
}
