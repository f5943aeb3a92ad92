#include "mqtt/CMqttLoop.h"

#include "mqtt/CAckTimes.h"
#include "platform/ErrorText.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace {
// Event keys of the loop's own descriptors; connections' keys are a slot and
// its generation, never these.
constexpr uint64_t kEventFdKey = ~uint64_t{0};
constexpr uint64_t kTimerFdKey = ~uint64_t{0} - 1;

// Reads of one readable TCP socket in one pass: the rest waits for the next
// pass (the socket still signals), so one busy connection does not hold the
// others back.
constexpr int kMaxReadsPerPass = 8;

// How long a connection whose DISCONNECT is out waits for the broker to close.
constexpr uint64_t kClosingMicros = 2'000'000;

// A fault of the TLS protocol itself (a fatal alert, a bad record), not a
// connection that went away: a session it happened on is not offered again.
bool IsTlsFault(int nError) {
    return nError == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) != SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

std::string TlsFailure(SSL* pSsl, int nResult, const char* pszWhat) {
    const int nError = SSL_get_error(pSsl, nResult);
    const long nVerify = SSL_get_verify_result(pSsl);
    std::string strWhy = std::string("TLS ") + pszWhat + " failed: ";
    const unsigned long nQueued = ERR_peek_last_error();
    if (nVerify != X509_V_OK) {
        strWhy += std::string("certificate verify failed (") + X509_verify_cert_error_string(nVerify) + ")";
    } else if (nQueued != 0) {
        char szText[256];
        ERR_error_string_n(nQueued, szText, sizeof(szText));
        strWhy += szText;
    } else if (nError == SSL_ERROR_SYSCALL && errno != 0) {
        strWhy += ErrorText(errno);
    } else if (nError == SSL_ERROR_ZERO_RETURN || nError == SSL_ERROR_SYSCALL) {
        strWhy += "the broker closed the connection";
    } else {
        strWhy += "error " + std::to_string(nError);
    }
    ERR_clear_error();
    return strWhy;
}
} // namespace

MQTT_CONNECTION::~MQTT_CONNECTION() {
    CloseSocket();
}

void MQTT_CONNECTION::CloseSocket() {
    if (pSsl) {
        SSL_free(pSsl);
        pSsl = nullptr;
    }
    if (nFd >= 0) {
        close(nFd);
        nFd = -1;
    }
}

CMqttLoop::CMqttLoop() : m_readBuffer(kReadBytes) {
    m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    m_nEventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_nTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m_nEpoll < 0 || m_nEventFd < 0 || m_nTimerFd < 0) {
        m_nStartError = errno;
        return;
    }
    const itimerspec second{{1, 0}, {1, 0}};
    timerfd_settime(m_nTimerFd, 0, &second, nullptr);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kEventFdKey;
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nEventFd, &event);
    event.data.u64 = kTimerFdKey;
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nTimerFd, &event);
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        // The system refused the thread: the descriptors go with the record.
        m_nStartError = e.code().value();
        return;
    }
    m_loopThreadId = m_thread.get_id();
}

CMqttLoop::~CMqttLoop() {
    if (m_thread.joinable()) {
        m_bStop = true;
        Wake();
        m_thread.join();
    }
    for (const WORK& work : m_works)
        work.pWork->OnUnbound();
    m_works.clear();
    // What is still attached goes now, on this thread, after the loop ended.
    for (auto& conn : m_slots) {
        if (!conn)
            continue;
        conn->bAttached = false;
        conn->CloseSocket();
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

std::shared_ptr<MQTT_CONNECTION> CMqttLoop::MakeConnection(int nFd, SSL* pSsl,
                                                           std::shared_ptr<IMqttSocketOwner> owner) {
    auto connection = std::make_shared<MQTT_CONNECTION>();
    connection->nFd = nFd;
    connection->pSsl = pSsl;
    connection->owner = std::move(owner);
    return connection;
}

void CMqttLoop::Attach(std::shared_ptr<MQTT_CONNECTION> connection) {
    Post({COMMAND::kAttach, std::move(connection)});
}

void CMqttLoop::Release(std::shared_ptr<MQTT_CONNECTION> connection) {
    Post({COMMAND::kRelease, std::move(connection)});
}

void CMqttLoop::BindWork(ILoopWork* pWork) {
    Post({COMMAND::kBind, nullptr, pWork});
}

void CMqttLoop::UnbindWork(ILoopWork* pWork) {
    Post({COMMAND::kUnbind, nullptr, pWork});
}

void CMqttLoop::Nudge() {
    if (m_bSleeping.exchange(false))
        Wake();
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
        // After m_bSleeping is set: a hand-over from now on nudges the loop.
        int nTimeout = -1;
        bool bHandOver = false;
        if (!m_works.empty()) {
            const uint64_t nNow = CAckTimes::Now();
            for (const WORK& work : m_works) {
                const int nWork = TimeoutMillis(work.nDue, nNow);
                if (nWork >= 0 && (nTimeout < 0 || nWork < nTimeout))
                    nTimeout = nWork;
                bHandOver = bHandOver || work.pWork->HasHandOver();
            }
        }
        if (m_writeHead.load() != nullptr || m_bCommands.load() || m_bStop.load() || bHandOver)
            nTimeout = 0;
        if (nTimeout == 0)
            m_bSleeping = false;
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
        if (bHousekeeping)
            Housekeeping();
        for (WORK& work : m_works)
            work.nDue = work.pWork->RunDue(CAckTimes::Now());
        // Last: whatever this pass queued (answers to what was read, the
        // turns' documents, pings) leaves in one write per connection.
        TakeWrites();
        QuickAcks();
        ++m_nPass;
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
        switch (command.nKind) {
        case COMMAND::kAttach:
            DoAttach(std::move(command.connection));
            break;
        case COMMAND::kRelease:
            DoRelease(*command.connection);
            break;
        case COMMAND::kBind:
        case COMMAND::kUnbind:
            DoBind(command.pWork, command.nKind == COMMAND::kBind);
            break;
        }
    }
}

void CMqttLoop::DoBind(ILoopWork* pWork, bool bBind) {
    const auto it = std::find_if(m_works.begin(), m_works.end(),
                                 [pWork](const WORK& work) { return work.pWork == pWork; });
    if (bBind) {
        if (it != m_works.end() || !pWork)
            return;
        pWork->OnBound();
        // Its first pass comes at once.
        m_works.push_back({pWork, 1});
        return;
    }
    if (it == m_works.end())
        return;
    m_works.erase(it);
    pWork->OnUnbound();
}

int CMqttLoop::TimeoutMillis(uint64_t nDue, uint64_t nNow) {
    if (nDue == 0)
        return -1;
    if (nDue <= nNow)
        return 0;
    // Rounded up: a pass that came a little early would only sleep again.
    // The second's timer wakes the loop anyway.
    const uint64_t nMillis = (nDue - nNow + 999) / 1000;
    return static_cast<int>(std::min<uint64_t>(nMillis, 1000));
}

void CMqttLoop::TakeWrites() {
    MQTT_CONNECTION* p = m_writeHead.exchange(nullptr);
    while (p) {
        MQTT_CONNECTION* pNext = p->pNextWrite;
        const std::shared_ptr<MQTT_CONNECTION> conn = std::move(p->queuedRef);
        // Cleared before the write: a packet queued from now on queues the
        // connection again.
        p->bWriteQueued = false;
        if (conn->bAttached && conn->phase == MQTT_CONNECTION::PHASE::kOpen && Flush(*conn))
            Settle(*conn);
        p = pNext;
    }
}

void CMqttLoop::QuickAcks() {
    for (const uint64_t nKey : m_readThisPass) {
        const uint32_t nSlot = static_cast<uint32_t>(nKey);
        if (nSlot >= m_slots.size() || !m_slots[nSlot] ||
            m_slots[nSlot]->nGeneration != static_cast<uint32_t>(nKey >> 32))
            continue;
        MQTT_CONNECTION& conn = *m_slots[nSlot];
        // The broker leaves Nagle on: its next acknowledgements wait for our
        // ACK of the last, which the kernel delays (up to 40 ms) when no
        // data of ours carries it, as when an agent refills its window a few
        // documents at a time. Quick mode lapses by itself, so it is asked
        // for each time, and only while more answers are owed.
        if (conn.nFd >= 0 && conn.nWritePass != m_nPass && conn.phase == MQTT_CONNECTION::PHASE::kOpen &&
            conn.owner->AwaitsAnswers()) {
            int nOne = 1;
            setsockopt(conn.nFd, IPPROTO_TCP, TCP_QUICKACK, &nOne, sizeof(nOne));
        }
    }
    m_readThisPass.clear();
}

void CMqttLoop::Housekeeping() {
    const uint64_t nNow = CAckTimes::Now();
    // Index loop: nothing here adds or removes slots (releases are commands).
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (!m_slots[i] || m_slots[i]->nFd < 0)
            continue;
        MQTT_CONNECTION& conn = *m_slots[i];
        if (conn.phase == MQTT_CONNECTION::PHASE::kClosing) {
            // The DISCONNECT is out: the broker has it, closed or not.
            if (nNow - conn.nClosingSince > kClosingMicros)
                Close(conn, true, {});
            continue;
        }
        // Keep-alive (a PINGREQ when due, none while the connection ends:
        // MQTT_CONNECTION::bEnding), a connection gone quiet, a connect
        // unanswered for too long.
        if (!conn.owner->OnTick(nNow, conn.bEnding.load(std::memory_order_relaxed))) {
            Close(conn, false, {});
            continue;
        }
        if (conn.phase == MQTT_CONNECTION::PHASE::kOpen && conn.owner->HasOutput())
            QueueWrite(m_slots[i]);
    }
}

void CMqttLoop::DoAttach(std::shared_ptr<MQTT_CONNECTION> connection) {
    MQTT_CONNECTION& conn = *connection;
    conn.bAttached = true;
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
    epoll_event event{};
    // The first writable event means the TCP connect is done.
    event.events = EPOLLOUT;
    event.data.u64 = EventKey(conn);
    if (conn.nFd < 0 || epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, conn.nFd, &event) != 0) {
        const int nError = errno;
        Close(conn, false, "the I/O loop cannot watch the socket: " + ErrorText(nError));
        return;
    }
    conn.nInterest = EPOLLOUT;
}

void CMqttLoop::DoRelease(MQTT_CONNECTION& conn) {
    if (!conn.bAttached)
        return;
    if (conn.nFd >= 0)
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, conn.nFd, nullptr);
    conn.CloseSocket();
    conn.phase = MQTT_CONNECTION::PHASE::kClosed;
    conn.bAttached = false;
    // Last: this may be the last reference to the owner, which then goes here.
    std::shared_ptr<IMqttSocketOwner> owner = std::move(conn.owner);
    const uint32_t nSlot = conn.nSlot;
    if (nSlot < m_slots.size() && m_slots[nSlot].get() == &conn) {
        ++m_generations[nSlot];
        m_freeSlots.push_back(nSlot);
        m_slots[nSlot].reset();
    }
}

uint64_t CMqttLoop::EventKey(const MQTT_CONNECTION& conn) {
    return (static_cast<uint64_t>(conn.nGeneration) << 32) | conn.nSlot;
}

void CMqttLoop::OnEvents(MQTT_CONNECTION& conn, uint32_t nEvents) {
    if (conn.nFd < 0)
        return;
    using PHASE = MQTT_CONNECTION::PHASE;
    if (conn.phase == PHASE::kTcpConnecting) {
        int nError = 0;
        socklen_t nLength = sizeof(nError);
        if (getsockopt(conn.nFd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)
            nError = errno;
        if (nError != 0) {
            Close(conn, false, ErrorText(nError));
            return;
        }
        conn.phase = conn.pSsl ? PHASE::kHandshaking : PHASE::kOpen;
        if (conn.phase == PHASE::kOpen)
            QueueWrite(m_slots[conn.nSlot]);
    }
    if (conn.phase == PHASE::kHandshaking) {
        if (!Handshake(conn))
            return;
    } else if (conn.phase == PHASE::kClosing) {
        if (ReadClosing(conn))
            Settle(conn);
        return;
    } else if (conn.phase == PHASE::kOpen) {
        if ((nEvents & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && !Read(conn))
            return;
        if ((nEvents & EPOLLOUT) != 0 || conn.owner->HasOutput())
            QueueWrite(m_slots[conn.nSlot]);
    }
    Settle(conn);
}

bool CMqttLoop::Handshake(MQTT_CONNECTION& conn) {
    ERR_clear_error();
    const int nResult = SSL_connect(conn.pSsl);
    if (nResult == 1) {
        conn.phase = MQTT_CONNECTION::PHASE::kOpen;
        conn.owner->OnHandshake(SSL_session_reused(conn.pSsl) == 1);
        // The CONNECT has waited for this.
        QueueWrite(m_slots[conn.nSlot]);
        return true;
    }
    const int nError = SSL_get_error(conn.pSsl, nResult);
    if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE)
        return true;
    Close(conn, false, TlsFailure(conn.pSsl, nResult, "handshake"));
    return false;
}

bool CMqttLoop::Read(MQTT_CONNECTION& conn) {
    uint8_t* pBuffer = m_readBuffer.data();
    if (conn.nReadPass != m_nPass) {
        conn.nReadPass = m_nPass;
        m_readThisPass.push_back(EventKey(conn));
    }
    if (conn.pSsl) {
        // Until OpenSSL wants the socket again: the records it already holds
        // (read-ahead) would not make the socket signal.
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(conn.pSsl, pBuffer, static_cast<int>(m_readBuffer.size()));
            if (n > 0) {
                if (!conn.owner->OnBytes(pBuffer, static_cast<size_t>(n), CAckTimes::Now())) {
                    Close(conn, false, {});
                    return false;
                }
                continue;
            }
            const int nError = SSL_get_error(conn.pSsl, n);
            if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE)
                return true;
            if (IsTlsFault(nError))
                conn.owner->OnTlsFault();
            Close(conn, false, TlsFailure(conn.pSsl, n, "read"));
            return false;
        }
    }
    for (int i = 0; i < kMaxReadsPerPass; ++i) {
        const ssize_t n = recv(conn.nFd, pBuffer, m_readBuffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            if (!conn.owner->OnBytes(pBuffer, static_cast<size_t>(n), CAckTimes::Now())) {
                Close(conn, false, {});
                return false;
            }
            if (static_cast<size_t>(n) < m_readBuffer.size())
                return true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        Close(conn, false, n == 0 ? std::string("the broker closed the connection") : ErrorText(errno));
        return false;
    }
    return true;
}

bool CMqttLoop::ReadClosing(MQTT_CONNECTION& conn) {
    // Raw bytes, TLS or not: nothing of them matters any more.
    for (int i = 0; i < kMaxReadsPerPass; ++i) {
        const ssize_t n = recv(conn.nFd, m_readBuffer.data(), m_readBuffer.size(), MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        Close(conn, true, {});
        return false;
    }
    return true;
}

bool CMqttLoop::Flush(MQTT_CONNECTION& conn) {
    // One reference captured: the function keeps it in place, no allocation a write.
    struct WRITING {
        CMqttLoop& loop;
        MQTT_CONNECTION& conn;
        bool bFull = false;
        std::string strFailure;
    } w{*this, conn, false, {}};
    IMqttSocketOwner::WRITE fnWrite;
    if (conn.pSsl) {
        fnWrite = [&w](std::span<const uint8_t> bytes) -> long {
            const int nOffer = static_cast<int>(std::min(bytes.size(), kTlsRecordBytes));
            ERR_clear_error();
            w.loop.m_nWrites.fetch_add(1, std::memory_order_relaxed);
            const int n = SSL_write(w.conn.pSsl, bytes.data(), nOffer);
            if (n > 0)
                return n;
            const int nError = SSL_get_error(w.conn.pSsl, n);
            if (nError == SSL_ERROR_WANT_WRITE || nError == SSL_ERROR_WANT_READ) {
                w.bFull = true;
                return 0;
            }
            if (IsTlsFault(nError))
                w.conn.owner->OnTlsFault();
            w.strFailure = TlsFailure(w.conn.pSsl, n, "write");
            return -1;
        };
    } else {
        fnWrite = [&w](std::span<const uint8_t> bytes) -> long {
            w.loop.m_nWrites.fetch_add(1, std::memory_order_relaxed);
            const ssize_t n = send(w.conn.nFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                w.bFull = static_cast<size_t>(n) < bytes.size();
                return n;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                w.bFull = true;
                return 0;
            }
            w.strFailure = ErrorText(errno);
            return -1;
        };
    }
    conn.nWritePass = m_nPass;
    if (!conn.owner->WriteOutput(fnWrite, CAckTimes::Now())) {
        Close(conn, false, w.strFailure);
        return false;
    }
    // Everything up to the DISCONNECT is out: the sending side shuts, and the
    // broker's close is awaited (MQTT_CONNECTION::PHASE::kClosing).
    if (!w.bFull && conn.owner->Disconnecting() && !conn.owner->HasOutput()) {
        if (conn.pSsl)
            SSL_shutdown(conn.pSsl);
        shutdown(conn.nFd, SHUT_WR);
        conn.phase = MQTT_CONNECTION::PHASE::kClosing;
        conn.nClosingSince = CAckTimes::Now();
    }
    // Level-triggered: writable is asked for only while the socket is full.
    conn.bWriteBlocked = w.bFull;
    return true;
}

void CMqttLoop::Settle(MQTT_CONNECTION& conn) {
    if (conn.nFd < 0)
        return;
    using PHASE = MQTT_CONNECTION::PHASE;
    uint32_t nWant = EPOLLIN;
    switch (conn.phase) {
    case PHASE::kTcpConnecting:
        nWant = EPOLLOUT;
        break;
    case PHASE::kHandshaking:
        if (SSL_want_write(conn.pSsl))
            nWant |= EPOLLOUT;
        break;
    case PHASE::kOpen:
        if (conn.bWriteBlocked)
            nWant |= EPOLLOUT;
        break;
    default:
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

void CMqttLoop::Close(MQTT_CONNECTION& conn, bool bClean, const std::string& strWhy) {
    if (conn.nFd >= 0)
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, conn.nFd, nullptr);
    conn.CloseSocket();
    conn.phase = MQTT_CONNECTION::PHASE::kClosed;
    conn.nInterest = 0;
    // Events already fetched for this slot are stale from now on.
    conn.nGeneration = ++m_generations[conn.nSlot];
    if (conn.bReported || !conn.owner)
        return;
    conn.bReported = true;
    conn.owner->OnSocketClosed(bClean, strWhy);
}
