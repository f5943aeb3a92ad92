/*
 * Runs an epoll loop that accepts connections and passes the events of other descriptors to the
 * owner's handlers. Open must succeed before Run. Each turn asks for the next wake time, waits,
 * dispatches by key, calls onTurn and then ends a pause that is over. The handlers and the pause
 * fields belong to Run's thread; Stop only writes to the eventfd.
 */
#include "platform/CAcceptor.h"

#include "platform/ErrorText.h"
#include "platform/WaitMillis.h"

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr uint64_t kListenKey = ~uint64_t{0};
constexpr uint64_t kStopKey = ~uint64_t{0} - 1;
} // namespace

bool CAcceptor::Open(CUniqueFd listen, std::string& strError) {
    m_listen = std::move(listen);
    CUniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    CUniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll.Valid() || !stop.Valid()) {
        strError = ErrorText(errno);
        return false;
    }
    m_epoll = std::move(epoll);
    m_stop = std::move(stop);
    if (!Watch(m_listen.Get(), kListenKey, EPOLLIN, true) || !Watch(m_stop.Get(), kStopKey, EPOLLIN, true)) {
        strError = ErrorText(errno);
        // Opened() goes by the epoll alone, so a half-made loop must not keep it.
        m_epoll.Reset();
        return false;
    }
    return true;
}

bool CAcceptor::Watch(int fd, uint64_t nKey, uint32_t nEvents, bool bAdd) const {
    epoll_event event{};
    event.events = nEvents;
    event.data.u64 = nKey;
    return epoll_ctl(m_epoll.Get(), bAdd ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0;
}

void CAcceptor::Run(const HANDLERS& handlers) {
    std::array<epoll_event, 64> events;
    for (;;) {
        auto next = handlers.nextWake ? handlers.nextWake() : std::chrono::steady_clock::time_point::max();
        // A paused listener raises no event, so the wait itself must end when the pause does.
        if (m_bPaused && m_pausedUntil < next)
            next = m_pausedUntil;
        // An interrupted wait returns -1: no event is handled, but the rest of the turn still
        // runs.
        const int nReady =
            epoll_wait(m_epoll.Get(), events.data(), static_cast<int>(events.size()), WaitMillisUntil(next));
        for (int i = 0; i < nReady; ++i) {
            const uint64_t nKey = events[i].data.u64;
            // The remaining events of this batch are dropped, and onTurn is not called again.
            if (nKey == kStopKey)
                return;
            if (nKey == kListenKey)
                Accept(handlers);
            else if (handlers.onEvent)
                handlers.onEvent(nKey, events[i].events);
        }
        const auto now = std::chrono::steady_clock::now();
        if (handlers.onTurn)
            handlers.onTurn(now);
        if (m_bPaused && m_pausedUntil <= now) {
            m_bPaused = false;
            Watch(m_listen.Get(), kListenKey, EPOLLIN, true);
        }
    }
}

void CAcceptor::Accept(const HANDLERS& handlers) {
    // Goes on until accept4 fails, normally with EAGAIN once the queue is empty. The listening
    // socket must itself be non-blocking, or the last call would hold up the loop; SOCK_NONBLOCK
    // covers only the accepted socket.
    for (;;) {
        CUniqueFd fd(accept4(m_listen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, m_listen.Get(), nullptr);
                m_bPaused = true;
                m_pausedUntil = std::chrono::steady_clock::now() + kAcceptPause;
            }
            return;
        }
        if (handlers.onAccepted)
            handlers.onAccepted(std::move(fd));
    }
}

void CAcceptor::Stop() {
    if (!m_stop.Valid())
        return;
    const uint64_t nOne = 1;
    // An eventfd write of 8 bytes cannot fail short; it stays readable.
    [[maybe_unused]] const ssize_t n = write(m_stop.Get(), &nOne, sizeof(nOne));
}
