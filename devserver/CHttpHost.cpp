/*
 * Moves each connection between one loop thread and a pool of workers, with a single owner at any
 * time. The loop accepts it and keeps it in m_idle until it is readable, then queues it in m_work;
 * a worker serves its requests and passes it back through m_returned, knocking on an eventfd.
 * Dropping the owning pointer at any point closes the connection and lowers the open count. Listen
 * must succeed before Start, and Stop joins all threads before it clears what they shared.
 */
#include "devserver/CHttpHost.h"

#include "platform/ErrorText.h"
#include "platform/ListenSocket.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace {
// Events are told apart by key alone, so this must never equal a connection's key; those count up
// from 0.
constexpr uint64_t kWakeKey = CAcceptor::kFirstOwnKeyAfter - 1;
// Registrations of a starting fleet arrive in bursts.
constexpr int kBacklog = 128;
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
    if (!m_acceptor.Open(std::move(m_listen), strError))
        return false;
    m_wake = CUniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake.Valid() || !m_acceptor.Watch(m_wake.Get(), kWakeKey, EPOLLIN, true)) {
        strError = ErrorText(errno);
        return false;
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
    // The first call does the work and later ones return at once, so the destructor may follow an
    // explicit Stop().
    if (m_bStopping.exchange(true))
        return;
    m_acceptor.Stop();
    { std::lock_guard<std::mutex> lock(m_workMutex); }
    // The mutex was taken once after the flag was set: a worker that had just found the flag unset
    // is by now really waiting and gets this notification, instead of sleeping through it.
    m_workReady.notify_all();
    if (m_loop.joinable())
        m_loop.join();
    for (auto& worker : m_workers)
        worker.join();
    m_workers.clear();
    // Only after the joins, as m_idle has no lock and a worker may still have been adding to
    // m_returned.
    m_idle.clear();
    m_work.clear();
    m_returned.clear();
    m_listen.Reset();
    m_acceptor.CloseListener();
}

// Keys rise with time, so the first entry has been idle the longest. Idle since 5.0 s with a
// timeout of 1 s gives a wake at 6.0 s.
std::chrono::steady_clock::time_point CHttpHost::NextWake() const {
    if (m_idle.empty())
        return std::chrono::steady_clock::time_point::max();
    return m_idle.begin()->second->IdleSince() + m_limits.idleTimeout;
}

void CHttpHost::Loop() {
    CAcceptor::HANDLERS handlers;
    handlers.onAccepted = [this](CUniqueFd fd) { Accepted(std::move(fd)); };
    handlers.onEvent = [this](uint64_t nKey, uint32_t) {
        if (nKey == kWakeKey)
            TakeReturned();
        else
            Dispatch(nKey);
    };
    handlers.nextWake = [this] { return NextWake(); };
    handlers.onTurn = [this](std::chrono::steady_clock::time_point now) {
        while (!m_idle.empty() && m_idle.begin()->second->IdleSince() + m_limits.idleTimeout <= now)
            m_idle.erase(m_idle.begin());
    };
    m_acceptor.Run(handlers);
}

void CHttpHost::Accepted(CUniqueFd fd) {
    // Only this method adds connections, so workers can lower the count meanwhile but not push it
    // over the limit.
    if (m_nOpen >= m_limits.nMaxConnections) {
        // Room from the connection idle the longest; with none idle, every
        // open one is at work or waits for a worker, and the new one is
        // turned away.
        if (m_idle.empty())
            return;
        m_idle.erase(m_idle.begin());
    }
    // The library writes an answer's head and body apart: with Nagle on,
    // the body waits for the client's delayed ACK, about 40 ms per request,
    // which serial registrations pay one after another.
    const int nOn = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    auto pStream = std::make_unique<CHostStream>(std::move(fd), m_pTls, m_acceptor.StopFd(), m_limits);
    Watch(std::make_unique<CConnection>(std::move(pStream), m_nOpen), true);
}

void CHttpHost::Watch(ConnectionPtr conn, bool bNew) {
    const uint64_t nKey = m_nNextKey++;
    conn->SetIdleSince(std::chrono::steady_clock::now());
    // One shot: once readable, the connection is a worker's alone until it
    // comes back with a new key.
    if (!m_acceptor.Watch(conn->Stream().Fd(), nKey, EPOLLIN | EPOLLONESHOT, bNew))
        return;
    // Adding it after the watch is armed loses no event, since this same thread dispatches them.
    // If arming failed, the connection was closed on return.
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
        if (!stream.Drain() || !m_acceptor.Watch(stream.Fd(), nKey, EPOLLIN | EPOLLONESHOT, false))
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
    // Resets the eventfd before the list is taken. A worker that adds one after the swap knocks
    // again; the other way round, its knock could be swallowed and the connection left unwatched.
    // Several knocks may merge into one read, which the swap covers by taking the whole list.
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

// Each return drops conn and so closes it here on the worker; only leaving the loop hands it back.
void CHttpHost::Serve(ConnectionPtr conn) {
    CHostStream& stream = conn->Stream();
    do {
        stream.BeginRequest();
        if (!stream.Handshake())
            return;
        bool bClientCloses = false;
        const bool bGoesOn = m_routes.ServeOne(stream, m_bStopping, bClientCloses);
        // Comes before the Ended() test, which is true for a refused stream too and would close it
        // with the client's bytes unread.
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
    // The knock follows the push, so the loop finds the connection when it wakes.
    const uint64_t nOne = 1;
    [[maybe_unused]] const ssize_t n = write(m_wake.Get(), &nOne, sizeof(nOne));
}
