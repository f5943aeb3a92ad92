#include "shell/CSignalBridge.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The one thing a signal handler may reach: the write end of the pipe.
std::atomic<int> g_hSignalPipe{-1};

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
    const int hPipe = g_hSignalPipe.load();
    if (hPipe >= 0) {
        const char cSignal = static_cast<char>(nSignal);
        [[maybe_unused]] const ssize_t nWritten = write(hPipe, &cSignal, 1);
    }
    errno = nSavedErrno;
}
} // namespace

CSignalBridge::CSignalBridge(std::function<void()> fnOnSignal) : m_fnOnSignal(std::move(fnOnSignal)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_hRead = fds[0];
    m_hWrite = fds[1];
    g_hSignalPipe = m_hWrite;
    m_pNotifier = std::make_unique<QSocketNotifier>(m_hRead, QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(),
                     [this] { OnReadable(); });

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    // Both blocked while the handler runs, so the second one finds the
    // default action in place.
    sigemptyset(&action.sa_mask);
    for (int nSignal : kSignals)
        sigaddset(&action.sa_mask, nSignal);
    action.sa_flags = SA_RESTART;
    m_bValid = true;
    for (int nSignal : kSignals)
        if (sigaction(nSignal, &action, nullptr) != 0)
            m_bValid = false;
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
