#pragma once
#include "platform/CUniqueFd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The accepting half of a server's event loop: a listening socket and the
// loop's epoll and stop eventfd. Run() waits on the epoll, takes every
// pending connection (non-blocking, close-on-exec) until the queue is empty
// and gives each to the owner; everything else the owner watches on the same
// epoll (under keys below kFirstOwnKeyAfter) comes back to it as events.
//
// Out of descriptors (EMFILE, ENFILE, or the kernel's memory), the listener
// leaves the epoll for kAcceptPause: the refused connections stay queued and
// a level-triggered listener would otherwise wake the loop at every turn.
//
// Stop() may be called from any thread, before Run() too: Run() returns at
// its next wait, and the stop eventfd stays readable for every other wait
// that watches StopFd().
class CAcceptor {
public:
    static constexpr auto kAcceptPause = std::chrono::milliseconds(100);
    // The acceptor's own epoll keys are this and above.
    static constexpr uint64_t kFirstOwnKeyAfter = ~uint64_t{0} - 1;

    struct HANDLERS {
        std::function<void(CUniqueFd fd)> onAccepted;
        // One of the owner's descriptors is ready (its key and events).
        std::function<void(uint64_t nKey, uint32_t nEvents)> onEvent;
        // Before each wait: when the owner next needs a turn; unset or
        // time_point::max(): not before an event.
        std::function<std::chrono::steady_clock::time_point()> nextWake;
        // After each wait, with the time it ended.
        std::function<void(std::chrono::steady_clock::time_point now)> onTurn;
    };

    CAcceptor() = default;
    CAcceptor(const CAcceptor&) = delete;
    CAcceptor& operator=(const CAcceptor&) = delete;

    // Takes the listening socket and makes the epoll and the eventfd; false
    // with the system's reason.
    bool Open(CUniqueFd listen, std::string& strError);
    bool Opened() const { return m_epoll.Valid(); }

    int Epoll() const { return m_epoll.Get(); }
    int StopFd() const { return m_stop.Get(); }
    // Adds (bAdd) or changes the owner's watch of fd on the epoll.
    bool Watch(int fd, uint64_t nKey, uint32_t nEvents, bool bAdd) const;

    // The loop, on the calling thread, until Stop().
    void Run(const HANDLERS& handlers);
    void Stop();
    // Closes the listening socket (after Run() has returned).
    void CloseListener() { m_listen.Reset(); }

private:
    void Accept(const HANDLERS& handlers);

    CUniqueFd m_listen;
    CUniqueFd m_epoll;
    CUniqueFd m_stop;
    bool m_bPaused = false;
    std::chrono::steady_clock::time_point m_pausedUntil{};
};
