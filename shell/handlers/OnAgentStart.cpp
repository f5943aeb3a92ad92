#include "shell/handlers/DialogHandlers.h"

#include "engine/CAgentFactory.h"
#include "platform/DialogItems.h"
#include "shell/ControlIds.h"

#include <string>

namespace {
constexpr size_t kMaxFieldChars = 99;
constexpr int kFieldsLockedWhileRunning[] = {IDC_RESTAPI, IDC_USER_NAME, IDC_USER_DOMAIN, IDC_NODE,
                                             IDC_THREAD};

// The first reason to refuse the start, or null.
const char* RefusalText(int32_t nNode, int32_t nThread, const std::string& strUrl, const std::string& strName,
                        const std::string& strDomain) {
    if (nNode == 0)
        return "Node 개수를 입력하세요.";
    // The edits take digits only when typed, but a pasted text can carry a sign.
    if (nNode < 0)
        return "Node 개수는 1 이상이어야 합니다.";
    if (nThread == 0)
        return "Thread 개수를 입력하세요.";
    if (nThread < 0)
        return "Thread 개수는 1 이상이어야 합니다.";
    if (strUrl.empty())
        return "RESTAPI를 입력하세요.";
    if (strName.empty())
        return "User Name을 입력하세요.";
    if (strDomain.empty())
        return "User Domain을 입력하세요.";
    return nullptr;
}
} // namespace

void OnAgentStart(CAgentFactory& factory, IDialog* hWnd) {
    // A start posted by the policy can arrive after the operator's own: the
    // agents of a run must never be built again under running workers.
    if (factory.m_bRunning)
        return;
    hWnd->EnableItem(IDC_AGENT_START, false);

    const int32_t nNode = GetDlgItemSigned(hWnd, IDC_NODE, nullptr);
    const int32_t nThread = GetDlgItemSigned(hWnd, IDC_THREAD, nullptr);
    const std::string strUrl = GetDlgItemTextCut(hWnd, IDC_RESTAPI, kMaxFieldChars);
    const std::string strName = GetDlgItemTextCut(hWnd, IDC_USER_NAME, kMaxFieldChars);
    const std::string strDomain = GetDlgItemTextCut(hWnd, IDC_USER_DOMAIN, kMaxFieldChars);
    if (const char* pszRefusal = RefusalText(nNode, nThread, strUrl, strName, strDomain)) {
        ShowMessage(&factory, "%s", pszRefusal);
        hWnd->EnableItem(IDC_AGENT_START, true);
        return;
    }

    factory.CreateAgents(hWnd, strUrl, static_cast<unsigned>(nNode));
    factory.StartAgent(hWnd, static_cast<unsigned>(nThread));

    hWnd->EnableItem(IDC_AGENT_START, false);
    hWnd->EnableItem(IDC_AGENT_STOP, true);
    for (int nId : kFieldsLockedWhileRunning)
        hWnd->EnableItem(nId, false);
    ShowMessage(&factory, "Virtual Agent started.");
}
