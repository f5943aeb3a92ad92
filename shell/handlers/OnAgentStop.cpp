#include "shell/handlers/DialogHandlers.h"

#include "engine/CAgentFactory.h"
#include "shell/ControlIds.h"

namespace {
constexpr int kFieldsLockedWhileRunning[] = {IDC_RESTAPI, IDC_USER_NAME, IDC_USER_DOMAIN, IDC_NODE,
                                             IDC_THREAD};
} // namespace

void OnAgentStop(CAgentFactory& factory, IDialog* hWnd) {
    hWnd->EnableItem(IDC_AGENT_STOP, false);
    factory.StopAgent();
    factory.ClearAgents();
    factory.SaveConfig(hWnd);
    // The report only once the identities are safe, and without waiting for it.
    factory.FinishRunReport();

    hWnd->EnableItem(IDC_AGENT_START, true);
    hWnd->EnableItem(IDC_AGENT_STOP, false);
    for (int nId : kFieldsLockedWhileRunning)
        hWnd->EnableItem(nId, true);
    ShowMessage(&factory, "Virtual Agent is stopped.");
}
