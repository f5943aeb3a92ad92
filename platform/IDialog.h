#pragma once
#include <string>

// The operator dialog as the engine and the shell's handlers see it: the
// stand-in of the window handle and the few window calls they make. Texts are
// UTF-8; the Qt form converts at its own boundary.
//
// Every operation but QueueItemText belongs to the GUI thread.
class IDialog {
public:
    virtual ~IDialog() = default;

    virtual std::string GetItemText(int nId) const = 0;
    virtual void SetItemText(int nId, const std::string& strText) = 0;
    virtual void EnableItem(int nId, bool bEnable) = 0;
    virtual bool IsItemEnabled(int nId) const = 0;
    virtual void CheckItem(int nId, bool bChecked) = 0;
    virtual bool IsItemChecked(int nId) const = 0;
    virtual void SetTitle(const std::string& strTitle) = 0;
    // Starts (or restarts) a periodic timer whose ticks reach the host as timer messages.
    virtual void StartTimer(unsigned nTimerId, unsigned nPeriodMs) = 0;
    // Queues a command as if the control had been clicked; it runs when the loop delivers it.
    virtual void PostCommand(int nId) = 0;

    // Destroys the window; the host then receives WM_DESTROY.
    virtual void DestroyWindow() = 0;
    // Ends the message loop with the exit code, once the current message is handled.
    virtual void PostQuit(int nExitCode) = 0;

    // Any thread: the text change is carried to the GUI thread later; the
    // caller never waits for it.
    virtual void QueueItemText(int nId, const std::string& strText) = 0;
};
