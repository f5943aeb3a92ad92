#pragma once
#include "platform/IDialog.h"

#include <cstdint>
#include <functional>
#include <map>

// Window message numbers that key the handler map beside the control ids.
constexpr uint32_t WM_DESTROY = 2;
constexpr uint32_t WM_CLOSE = 16;
constexpr uint32_t WM_INITDIALOG = 272;
constexpr uint32_t WM_COMMAND = 273;
constexpr uint32_t WM_TIMER = 275;

// A handler receives the dialog, the message number and the two message
// parameters, as the dialog procedure got them.
using DialogHandler = std::function<void(IDialog* hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)>;

// Holds the dialog and dispatches its messages to handlers registered by
// message number or control id; the agent factory is one.
class CDialogHost {
public:
    CDialogHost() = default;
    virtual ~CDialogHost() = default;
    CDialogHost(const CDialogHost&) = delete;
    CDialogHost& operator=(const CDialogHost&) = delete;

    void RegisterHandler(uint32_t uKey, DialogHandler handler);

    // The dialog procedure. For WM_INITDIALOG lParam carries the host (a
    // CDialogHost*); every later message goes to the host stored then.
    // True when the message was handled in full (WM_CLOSE, WM_DESTROY).
    static bool DialogProc(IDialog* hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

    IDialog* m_hWnd = nullptr;
    std::map<uint32_t, DialogHandler> m_handlers;

private:
    void Dispatch(uint32_t uKey, IDialog* hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);
};

// Formats printf-style into the dialog's message line (control 1007); the
// text is cut to 4095 characters without splitting one.
void ShowMessage(CDialogHost* pHost, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
