#include "mqtt/CMqttLoop.h"

#include "mqtt/CMQTT.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
// Event keys of the loop's own descriptors; clients' keys are a slot and
// its generation, never these.
constexpr uint64_t kEventFdKey = ~uint64_t{0};
constexpr uint64_t kTimerFdKey = ~uint64_t{0} - 1;

// The library reads at most this many more TLS records that OpenSSL already
// holds (read-ahead) after a read, since the socket will not signal them.
constexpr int kMaxBufferedReads = 64;

SSL* SslOf(mosquitto* pMosq) {
    return static_cast<SSL*>(mosquitto_ssl_get(pMosq));
}
} // namespace

CMqttLoop::CMqttLoop() {
    m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    m_nEventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_nTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m_nEpoll < 0 || m_nEventFd < 0 || m_nTimerFd < 0)
        return;
    const itimerspec second{{1, 0}, {1, 0}};
    timerfd_settime(m_nTimerFd, 0, &second, nullptr);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kEventFdKey;
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nEventFd, &event);
    event.data.u64 = kTimerFdKey;
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nTimerFd, &event);
    m_thread = std::thread([this] { Run(); });
}

CMqttLoop::~CMqttLoop() {
    if (m_thread.joinable()) {
        m_bStop = true;
        Wake();
        m_thread.join();
    }
    // What is still attached goes now, on this thread, after the loop ended.
    for (auto& client : m_clients) {
        if (client)
            client->m_bAttached = false;
    }
    m_clients.clear();
    for (CMQTT* p = m_writeHead.exchange(nullptr); p;) {
        CMQTT* pNext = p->m_pNextWrite;
        std::shared_ptr<CMQTT> ref = std::move(p->m_queuedRef);
        p->m_bWriteQueued = false;
        p = pNext;
    }
    for (int fd : {m_nEpoll, m_nEventFd, m_nTimerFd}) {
        if (fd >= 0)
            close(fd);
    }
}

void CMqttLoop::Wake() {
    const uint64_t one = 1;
    // A full counter already means "wake up".
    if (write(m_nEventFd, &one, sizeof(one)) < 0) {
    }
}

void CMqttLoop::Attach(std::shared_ptr<CMQTT> client) {
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_commands.push_back({true, std::move(client)});
        m_bCommands = true;
    }
    if (m_bSleeping.exchange(false))
        Wake();
}

void CMqttLoop::Release(std::shared_ptr<CMQTT> client) {
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_commands.push_back({false, std::move(client)});
        m_bCommands = true;
    }
    if (m_bSleeping.exchange(false))
        Wake();
}

void CMqttLoop::QueueWrite(CMQTT& client) {
    if (client.m_bWriteQueued.exchange(true))
        return;
    client.m_queuedRef = client.shared_from_this();
    CMQTT* pHead = m_writeHead.load(std::memory_order_relaxed);
    do {
        client.m_pNextWrite = pHead;
    } while (!m_writeHead.compare_exchange_weak(pHead, &client));
    // The first on an empty list wakes a sleeping loop; a loop that is awake
    // looks at the list before it sleeps.
    if (pHead == nullptr && m_bSleeping.exchange(false))
        Wake();
}

void CMqttLoop::Run() {
    std::array<epoll_event, 256> events{};
    while (!m_bStop.load()) {
        m_bSleeping = true;
        int nTimeout = -1;
        if (m_writeHead.load() != nullptr || m_bCommands.load() || m_bStop.load()) {
            m_bSleeping = false;
            nTimeout = 0;
        }
        const int n = epoll_wait(m_nEpoll, events.data(), static_cast<int>(events.size()), nTimeout);
        m_bSleeping = false;
        bool bHousekeeping = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t nKey = events[i].data.u64;
            if (nKey == kEventFdKey || nKey == kTimerFdKey) {
                uint64_t nCount = 0;
                if (read(nKey == kEventFdKey ? m_nEventFd : m_nTimerFd, &nCount, sizeof(nCount)) < 0) {
                }
                bHousekeeping = bHousekeeping || nKey == kTimerFdKey;
                continue;
            }
            const uint32_t nSlot = static_cast<uint32_t>(nKey);
            if (nSlot < m_clients.size() && m_clients[nSlot] &&
                m_generations[nSlot] == static_cast<uint32_t>(nKey >> 32))
                OnEvents(*m_clients[nSlot], events[i].events);
        }
        TakeCommands();
        TakeWrites();
        if (bHousekeeping)
            Housekeeping();
    }
}

void CMqttLoop::TakeCommands() {
    if (!m_bCommands.load())
        return;
    std::vector<COMMAND> commands;
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        commands.swap(m_commands);
        m_bCommands = false;
    }
    for (COMMAND& command : commands) {
        if (command.bAttach)
            DoAttach(std::move(command.client));
        else
            DoRelease(*command.client);
    }
}

void CMqttLoop::TakeWrites() {
    CMQTT* p = m_writeHead.exchange(nullptr);
    while (p) {
        CMQTT* pNext = p->m_pNextWrite;
        const std::shared_ptr<CMQTT> client = std::move(p->m_queuedRef);
        // Cleared before the write: a packet queued from now on queues the
        // client again.
        p->m_bWriteQueued = false;
        if (client->m_bAttached && client->m_phase == CMQTT::PHASE::kOpen) {
            Flush(*client);
            Settle(*client, 0);
        }
        p = pNext;
    }
}

void CMqttLoop::Housekeeping() {
    // Index loop: a callback may not add or remove clients here, but Settle
    // keeps the vector as it is.
    for (size_t i = 0; i < m_clients.size(); ++i) {
        if (!m_clients[i] || m_clients[i]->m_nFd < 0)
            continue;
        CMQTT& client = *m_clients[i];
        // Keep-alive: a PINGREQ when due, or the end of a connection (or of
        // a connect) that went quiet for longer than the keep-alive.
        mosquitto_loop_misc(client.handle);
        if (client.m_phase == CMQTT::PHASE::kOpen)
            Flush(client);
        Settle(client, 0);
    }
}

void CMqttLoop::DoAttach(std::shared_ptr<CMQTT> client) {
    const int fd = mosquitto_socket(client->handle);
    client->m_bAttached = true;
    client->m_nFd = fd;
    client->m_phase = CMQTT::PHASE::kTcpConnecting;
    if (m_freeSlots.empty()) {
        client->m_nSlot = static_cast<uint32_t>(m_clients.size());
        m_clients.push_back(client);
        m_generations.push_back(0);
    } else {
        client->m_nSlot = m_freeSlots.back();
        m_freeSlots.pop_back();
        m_clients[client->m_nSlot] = client;
    }
    m_nClients.store(m_clients.size() - m_freeSlots.size(), std::memory_order_relaxed);
    if (fd < 0) {
        Fail(*client, MOSQ_ERR_NO_CONN);
        return;
    }
    epoll_event event{};
    // The first writable event means the TCP connect is done.
    event.events = EPOLLOUT;
    event.data.u64 = EventKey(*client);
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        client->m_nFd = -1;
        Fail(*client, MOSQ_ERR_ERRNO);
        return;
    }
    client->m_nInterest = EPOLLOUT;
}

void CMqttLoop::DoRelease(CMQTT& client) {
    if (!client.m_bAttached)
        return;
    // Still open means still ours: the library closes sockets on this
    // thread only, and Settle forgets a closed one (its number may belong to
    // another client by now).
    if (client.m_nFd >= 0 && mosquitto_socket(client.handle) == client.m_nFd)
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, client.m_nFd, nullptr);
    client.m_nFd = -1;
    client.m_phase = CMQTT::PHASE::kClosed;
    client.m_bAttached = false;
    const uint32_t nSlot = client.m_nSlot;
    if (nSlot < m_clients.size() && m_clients[nSlot].get() == &client) {
        ++m_generations[nSlot];
        m_freeSlots.push_back(nSlot);
        m_nClients.store(m_clients.size() - m_freeSlots.size(), std::memory_order_relaxed);
        // Last: this may be the last reference.
        m_clients[nSlot].reset();
    }
}

uint64_t CMqttLoop::EventKey(const CMQTT& client) const {
    return (static_cast<uint64_t>(m_generations[client.m_nSlot]) << 32) | client.m_nSlot;
}

void CMqttLoop::OnEvents(CMQTT& client, uint32_t nEvents) {
    if (client.m_nFd < 0)
        return;
    mosquitto* pMosq = client.handle;
    if (client.m_phase == CMQTT::PHASE::kTcpConnecting) {
        client.m_phase = SslOf(pMosq) ? CMQTT::PHASE::kHandshaking : CMQTT::PHASE::kOpen;
    }
    // The handshake advances only through the library's read, whichever way
    // the socket became ready.
    const bool bRead =
        (nEvents & (EPOLLIN | EPOLLERR | EPOLLHUP)) || client.m_phase == CMQTT::PHASE::kHandshaking;
    if (bRead) {
        mosquitto_loop_read(pMosq, 1);
        SSL* pSsl = SslOf(pMosq);
        for (int i = 0; i < kMaxBufferedReads && pSsl && mosquitto_socket(pMosq) == client.m_nFd &&
                        SSL_is_init_finished(pSsl) && SSL_has_pending(pSsl);
             ++i) {
            mosquitto_loop_read(pMosq, 1);
            pSsl = SslOf(pMosq);
        }
    }
    if (mosquitto_socket(pMosq) == client.m_nFd) {
        if (client.m_phase == CMQTT::PHASE::kHandshaking) {
            SSL* pSsl = SslOf(pMosq);
            if (pSsl && SSL_is_init_finished(pSsl))
                client.m_phase = CMQTT::PHASE::kOpen;
        }
        if (client.m_phase == CMQTT::PHASE::kOpen)
            Flush(client);
    }
    Settle(client, nEvents);
}

void CMqttLoop::Flush(CMQTT& client) {
    // Callbacks queue packets (subscriptions, "online") that the library
    // does not write by itself.
    if (mosquitto_socket(client.handle) == client.m_nFd && mosquitto_want_write(client.handle))
        mosquitto_loop_write(client.handle, 1);
}

void CMqttLoop::Settle(CMQTT& client, uint32_t nEvents) {
    if (client.m_nFd < 0)
        return;
    mosquitto* pMosq = client.handle;
    if (mosquitto_socket(pMosq) != client.m_nFd) {
        // Closed by the library. The kernel takes it out of the set unless a
        // child process still holds the socket; the slot's new generation
        // makes its events stale until then. A failed TLS handshake closes
        // without the disconnect callback.
        ++m_generations[client.m_nSlot];
        client.m_bDead = true;
        client.m_nFd = -1;
        client.m_nInterest = 0;
        client.m_phase = CMQTT::PHASE::kClosed;
        if (!client.m_bEndReported)
            client.Link()->OnEnded(MOSQ_ERR_TLS);
        return;
    }
    if ((nEvents & (EPOLLERR | EPOLLHUP)) != 0) {
        // An error the library took for "try again" (it does so for a reset
        // during the TLS handshake): the socket would signal for ever.
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, client.m_nFd, nullptr);
        client.m_nFd = -1;
        Fail(client, MOSQ_ERR_CONN_LOST);
        return;
    }
    uint32_t nWant = EPOLLIN;
    switch (client.m_phase) {
    case CMQTT::PHASE::kTcpConnecting:
        nWant = EPOLLOUT;
        break;
    case CMQTT::PHASE::kHandshaking: {
        SSL* pSsl = SslOf(pMosq);
        if (pSsl && SSL_want_write(pSsl))
            nWant |= EPOLLOUT;
        break;
    }
    default:
        if (mosquitto_want_write(pMosq))
            nWant |= EPOLLOUT;
        break;
    }
    if (nWant == client.m_nInterest)
        return;
    epoll_event event{};
    event.events = nWant;
    event.data.u64 = EventKey(client);
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, client.m_nFd, &event) == 0)
        client.m_nInterest = nWant;
}

void CMqttLoop::Fail(CMQTT& client, int nResult) {
    client.m_bDead = true;
    client.m_phase = CMQTT::PHASE::kClosed;
    client.m_nInterest = 0;
    if (!client.m_bEndReported)
        client.Link()->OnEnded(nResult);
}
