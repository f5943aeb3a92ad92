#include "shell/CDialogHost.h"

#include "common/TextConversion.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
// Set once the dialog initialises, as the original window procedure kept it.
std::atomic<CDialogHost*> g_pDialogHost{nullptr};
} // namespace

void CDialogHost::RegisterHandler(uint32_t uKey, DialogHandler handler) {
    m_handlers[uKey] = std::move(handler);
}

void CDialogHost::Dispatch(uint32_t uKey, IDialog* hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam) {
    auto it = m_handlers.find(uKey);
    if (it != m_handlers.end() && it->second)
        it->second(hWnd, uMsg, wParam, lParam);
}

bool CDialogHost::DialogProc(IDialog* hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam) {
    if (uMsg == WM_INITDIALOG)
        g_pDialogHost = reinterpret_cast<CDialogHost*>(lParam);
    CDialogHost* pHost = g_pDialogHost;
    switch (uMsg) {
    case WM_INITDIALOG:
        if (pHost)
            pHost->Dispatch(WM_INITDIALOG, hWnd, uMsg, wParam, lParam);
        return false;
    case WM_COMMAND:
        if (pHost)
            pHost->Dispatch(static_cast<uint32_t>(wParam & 0xFFFF), hWnd, uMsg, wParam, lParam);
        return false;
    case WM_TIMER:
        if (pHost)
            pHost->Dispatch(WM_TIMER, hWnd, uMsg, wParam, lParam);
        return false;
    case WM_CLOSE:
        if (pHost)
            pHost->Dispatch(WM_CLOSE, hWnd, uMsg, wParam, lParam);
        if (hWnd)
            hWnd->DestroyWindow();
        return true;
    case WM_DESTROY:
        if (hWnd)
            hWnd->PostQuit(0);
        return true;
    default:
        return false;
    }
}

void ShowMessage(CDialogHost* pHost, const char* pszFormat, ...) {
    if (!pHost || !pHost->m_hWnd || !pszFormat)
        return;
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    const int nLength = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string text;
    if (nLength > 0) {
        text.resize(static_cast<size_t>(nLength) + 1);
        std::vsnprintf(text.data(), text.size(), pszFormat, args);
        text.resize(static_cast<size_t>(nLength));
    }
    va_end(args);
    CutUtf8Chars(text, 4095);
    pHost->m_hWnd->SetItemText(1007, text);
}
