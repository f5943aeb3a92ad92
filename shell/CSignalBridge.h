#pragma once
#include <atomic>
#include <functional>
#include <memory>

class QSocketNotifier;

// SIGINT and SIGTERM as a close of the dialog. The signal handler only
// writes a byte into a pipe; the GUI thread reads it from its event loop and
// calls the given action there, where closing is safe. A second signal, the
// same or the other, takes the default action, so an operator can still end
// a stuck close.
class CSignalBridge {
public:
    explicit CSignalBridge(std::function<void()> fnOnSignal);
    ~CSignalBridge();
    CSignalBridge(const CSignalBridge&) = delete;
    CSignalBridge& operator=(const CSignalBridge&) = delete;

    // False when the pipe or the handlers could not be set up.
    bool IsValid() const { return m_bValid; }

    // Before the dialog (and its loop) exists: the same handlers, which then
    // only set the flag below. The start-up's reads watch it and end at
    // once; a bridge made later finds it set and closes as soon as the loop
    // runs. A second signal still takes the default action.
    static void CatchEarly();
    // Set by the first SIGINT or SIGTERM, for the rest of the process.
    static const std::atomic<bool>& Signalled();

private:
    void OnReadable();

    int m_hRead = -1;
    int m_hWrite = -1;
    bool m_bValid = false;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    std::function<void()> m_fnOnSignal;
};
