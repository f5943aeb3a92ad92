#include "shell/CSignalBridge.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The two things a signal handler may reach: the write end of the pipe and
// the flag of a signal that came.
std::atomic<int> g_hSignalPipe{-1};
std::atomic<bool> g_bSignalled{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int kSignals[] = {SIGINT, SIGTERM};

void OnSignal(int nSignal) {
    const int nSavedErrno = errno;
    // Either signal after the first ends the process, also when it is the
    // other one (SA_RESETHAND would only reset the signal that came).
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int nOther : kSignals)
        sigaction(nOther, &fallback, nullptr);
    g_bSignalled = true;
    const int hPipe = g_hSignalPipe.load();
    if (hPipe >= 0) {
        const char cSignal = static_cast<char>(nSignal);
        [[maybe_unused]] const ssize_t nWritten = write(hPipe, &cSignal, 1);
    }
    errno = nSavedErrno;
}
bool InstallHandlers() {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    // Both blocked while the handler runs, so the second one finds the
    // default action in place.
    sigemptyset(&action.sa_mask);
    for (int nSignal : kSignals)
        sigaddset(&action.sa_mask, nSignal);
    action.sa_flags = SA_RESTART;
    bool bInstalled = true;
    for (int nSignal : kSignals)
        if (sigaction(nSignal, &action, nullptr) != 0)
            bInstalled = false;
    return bInstalled;
}

// Both signals held back while the handlers and the pipe change hands, so
// that none falls between the look at the flag and the handlers' change.
class CSignalsHeld {
public:
    CSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int nSignal : kSignals)
            sigaddset(&held, nSignal);
        pthread_sigmask(SIG_BLOCK, &held, &m_before);
    }
    ~CSignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    CSignalsHeld(const CSignalsHeld&) = delete;
    CSignalsHeld& operator=(const CSignalsHeld&) = delete;

private:
    sigset_t m_before;
};
} // namespace

void CSignalBridge::CatchEarly() {
    const CSignalsHeld held;
    if (!g_bSignalled)
        InstallHandlers();
}

const std::atomic<bool>& CSignalBridge::Signalled() {
    return g_bSignalled;
}

CSignalBridge::CSignalBridge(std::function<void()> fnOnSignal) : m_fnOnSignal(std::move(fnOnSignal)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_hRead = fds[0];
    m_hWrite = fds[1];
    m_pNotifier = std::make_unique<QSocketNotifier>(m_hRead, QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(),
                     [this] { OnReadable(); });

    const CSignalsHeld held;
    g_hSignalPipe = m_hWrite;
    if (g_bSignalled) {
        // The first signal came before the loop: the default action is in
        // place for the next, and the close waits in the pipe.
        const char cSignal = 0;
        m_bValid = write(m_hWrite, &cSignal, 1) == 1;
        return;
    }
    m_bValid = InstallHandlers();
}

CSignalBridge::~CSignalBridge() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int nSignal : kSignals)
        sigaction(nSignal, &action, nullptr);
    g_hSignalPipe = -1;
    m_pNotifier.reset();
    if (m_hRead >= 0)
        close(m_hRead);
    if (m_hWrite >= 0)
        close(m_hWrite);
}

void CSignalBridge::OnReadable() {
    char buffer[16];
    bool bSignalled = false;
    while (read(m_hRead, buffer, sizeof buffer) > 0)
        bSignalled = true;
    if (bSignalled && m_fnOnSignal)
        m_fnOnSignal();
}
