#include "mqtt/CMqttLoop.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
// Event keys of the loop's own descriptors; connections' keys are a slot and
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
    for (auto& conn : m_slots) {
        if (!conn)
            continue;
        conn->bAttached = false;
        std::shared_ptr<IMqttSocketOwner> owner = std::move(conn->owner);
    }
    m_slots.clear();
    for (MQTT_CONNECTION* p = m_writeHead.exchange(nullptr); p;) {
        MQTT_CONNECTION* pNext = p->pNextWrite;
        std::shared_ptr<MQTT_CONNECTION> ref = std::move(p->queuedRef);
        p->bWriteQueued = false;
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

std::shared_ptr<MQTT_CONNECTION> CMqttLoop::MakeConnection(mosquitto* pMosq,
                                                           std::shared_ptr<IMqttSocketOwner> owner) {
    auto connection = std::make_shared<MQTT_CONNECTION>();
    connection->pMosq = pMosq;
    connection->owner = std::move(owner);
    return connection;
}

void CMqttLoop::Attach(std::shared_ptr<MQTT_CONNECTION> connection) {
    Post({true, std::move(connection)});
}

void CMqttLoop::Release(std::shared_ptr<MQTT_CONNECTION> connection) {
    Post({false, std::move(connection)});
}

void CMqttLoop::Post(COMMAND command) {
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_commands.push_back(std::move(command));
        m_bCommands = true;
    }
    if (m_bSleeping.exchange(false))
        Wake();
}

void CMqttLoop::QueueWrite(const std::shared_ptr<MQTT_CONNECTION>& connection) {
    MQTT_CONNECTION& conn = *connection;
    if (conn.bWriteQueued.exchange(true))
        return;
    conn.queuedRef = connection;
    MQTT_CONNECTION* pHead = m_writeHead.load(std::memory_order_relaxed);
    do {
        conn.pNextWrite = pHead;
    } while (!m_writeHead.compare_exchange_weak(pHead, &conn));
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
            if (nSlot < m_slots.size() && m_slots[nSlot] &&
                m_slots[nSlot]->nGeneration == static_cast<uint32_t>(nKey >> 32))
                OnEvents(*m_slots[nSlot], events[i].events);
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
            DoAttach(std::move(command.connection));
        else
            DoRelease(*command.connection);
    }
}

void CMqttLoop::TakeWrites() {
    MQTT_CONNECTION* p = m_writeHead.exchange(nullptr);
    while (p) {
        MQTT_CONNECTION* pNext = p->pNextWrite;
        const std::shared_ptr<MQTT_CONNECTION> conn = std::move(p->queuedRef);
        // Cleared before the write: a packet queued from now on queues the
        // connection again.
        p->bWriteQueued = false;
        if (conn->bAttached && conn->phase == MQTT_CONNECTION::PHASE::kOpen) {
            Flush(*conn);
            Settle(*conn, 0);
        }
        p = pNext;
    }
}

void CMqttLoop::Housekeeping() {
    // Index loop: a callback may not add or remove connections here, but
    // Settle keeps the vector as it is.
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (!m_slots[i] || m_slots[i]->nFd < 0)
            continue;
        MQTT_CONNECTION& conn = *m_slots[i];
        // Keep-alive: a PINGREQ when due, or the end of a connection (or of
        // a connect) that went quiet for longer than the keep-alive; neither
        // while the connection ends (MQTT_CONNECTION::bEnding).
        if (!conn.bEnding.load(std::memory_order_relaxed))
            mosquitto_loop_misc(conn.pMosq);
        if (conn.phase == MQTT_CONNECTION::PHASE::kOpen)
            Flush(conn);
        Settle(conn, 0);
    }
}

void CMqttLoop::DoAttach(std::shared_ptr<MQTT_CONNECTION> connection) {
    MQTT_CONNECTION& conn = *connection;
    const int fd = mosquitto_socket(conn.pMosq);
    conn.bAttached = true;
    conn.nFd = fd;
    conn.phase = MQTT_CONNECTION::PHASE::kTcpConnecting;
    if (m_freeSlots.empty()) {
        conn.nSlot = static_cast<uint32_t>(m_slots.size());
        m_slots.push_back(std::move(connection));
        m_generations.push_back(0);
    } else {
        conn.nSlot = m_freeSlots.back();
        m_freeSlots.pop_back();
        m_slots[conn.nSlot] = std::move(connection);
    }
    conn.nGeneration = m_generations[conn.nSlot];
    m_nClients.store(m_slots.size() - m_freeSlots.size(), std::memory_order_relaxed);
    if (fd < 0) {
        Fail(conn, MOSQ_ERR_NO_CONN);
        return;
    }
    epoll_event event{};
    // The first writable event means the TCP connect is done.
    event.events = EPOLLOUT;
    event.data.u64 = EventKey(conn);
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        conn.nFd = -1;
        Fail(conn, MOSQ_ERR_ERRNO);
        return;
    }
    conn.nInterest = EPOLLOUT;
}

void CMqttLoop::DoRelease(MQTT_CONNECTION& conn) {
    if (!conn.bAttached)
        return;
    // Still open means still ours: the library closes sockets on this
    // thread only, and Settle forgets a closed one (its number may belong to
    // another connection by now).
    if (conn.nFd >= 0 && mosquitto_socket(conn.pMosq) == conn.nFd)
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, conn.nFd, nullptr);
    conn.nFd = -1;
    conn.phase = MQTT_CONNECTION::PHASE::kClosed;
    conn.bAttached = false;
    // Last: this may be the last reference to the owner, whose handle (and
    // socket) then goes here.
    std::shared_ptr<IMqttSocketOwner> owner = std::move(conn.owner);
    const uint32_t nSlot = conn.nSlot;
    if (nSlot < m_slots.size() && m_slots[nSlot].get() == &conn) {
        ++m_generations[nSlot];
        m_freeSlots.push_back(nSlot);
        m_nClients.store(m_slots.size() - m_freeSlots.size(), std::memory_order_relaxed);
        m_slots[nSlot].reset();
    }
}

void CMqttLoop::Renew(MQTT_CONNECTION& conn) {
    conn.nGeneration = ++m_generations[conn.nSlot];
}

uint64_t CMqttLoop::EventKey(const MQTT_CONNECTION& conn) {
    return (static_cast<uint64_t>(conn.nGeneration) << 32) | conn.nSlot;
}

void CMqttLoop::OnEvents(MQTT_CONNECTION& conn, uint32_t nEvents) {
    if (conn.nFd < 0)
        return;
    mosquitto* pMosq = conn.pMosq;
    if (conn.phase == MQTT_CONNECTION::PHASE::kTcpConnecting) {
        conn.phase = SslOf(pMosq) ? MQTT_CONNECTION::PHASE::kHandshaking : MQTT_CONNECTION::PHASE::kOpen;
    }
    // The handshake advances only through the library's read, whichever way
    // the socket became ready.
    const bool bRead =
        (nEvents & (EPOLLIN | EPOLLERR | EPOLLHUP)) || conn.phase == MQTT_CONNECTION::PHASE::kHandshaking;
    if (bRead) {
        mosquitto_loop_read(pMosq, 1);
        SSL* pSsl = SslOf(pMosq);
        for (int i = 0; i < kMaxBufferedReads && pSsl && mosquitto_socket(pMosq) == conn.nFd &&
                        SSL_is_init_finished(pSsl) && SSL_has_pending(pSsl);
             ++i) {
            mosquitto_loop_read(pMosq, 1);
            pSsl = SslOf(pMosq);
        }
    }
    if (mosquitto_socket(pMosq) == conn.nFd) {
        if (conn.phase == MQTT_CONNECTION::PHASE::kHandshaking) {
            SSL* pSsl = SslOf(pMosq);
            if (pSsl && SSL_is_init_finished(pSsl))
                conn.phase = MQTT_CONNECTION::PHASE::kOpen;
        }
        if (conn.phase == MQTT_CONNECTION::PHASE::kOpen)
            Flush(conn);
    }
    Settle(conn, nEvents);
}

void CMqttLoop::Flush(MQTT_CONNECTION& conn) {
    // Callbacks queue packets (subscriptions, "online") that the library
    // does not write by itself.
    if (mosquitto_socket(conn.pMosq) == conn.nFd && mosquitto_want_write(conn.pMosq))
        mosquitto_loop_write(conn.pMosq, 1);
}

void CMqttLoop::Settle(MQTT_CONNECTION& conn, uint32_t nEvents) {
    if (conn.nFd < 0)
        return;
    mosquitto* pMosq = conn.pMosq;
    if (mosquitto_socket(pMosq) != conn.nFd) {
        // Closed by the library. The kernel takes it out of the set unless a
        // child process still holds the socket; the slot's new generation
        // makes its events stale until then. A failed TLS handshake closes
        // without the disconnect callback.
        Renew(conn);
        conn.nFd = -1;
        conn.nInterest = 0;
        conn.phase = MQTT_CONNECTION::PHASE::kClosed;
        conn.owner->OnSocketLost(MOSQ_ERR_TLS);
        return;
    }
    if ((nEvents & (EPOLLERR | EPOLLHUP)) != 0) {
        // An error the library took for "try again" (it does so for a reset
        // during the TLS handshake): the socket would signal for ever.
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, conn.nFd, nullptr);
        conn.nFd = -1;
        Fail(conn, MOSQ_ERR_CONN_LOST);
        return;
    }
    uint32_t nWant = EPOLLIN;
    switch (conn.phase) {
    case MQTT_CONNECTION::PHASE::kTcpConnecting:
        nWant = EPOLLOUT;
        break;
    case MQTT_CONNECTION::PHASE::kHandshaking: {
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
    if (nWant == conn.nInterest)
        return;
    epoll_event event{};
    event.events = nWant;
    event.data.u64 = EventKey(conn);
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, conn.nFd, &event) == 0)
        conn.nInterest = nWant;
}

void CMqttLoop::Fail(MQTT_CONNECTION& conn, int nResult) {
    conn.phase = MQTT_CONNECTION::PHASE::kClosed;
    conn.nInterest = 0;
    conn.owner->OnSocketLost(nResult);
}
