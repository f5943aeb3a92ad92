#include "shell/handlers/DialogHandlers.h"

#include "engine/CAgentFactory.h"

void OnClose(CAgentFactory& factory, IDialog* hWnd) {
    // Agents still running are stopped first, so their identities reach the
    // settings file and no worker outlives the factory's members.
    if (factory.m_bRunning) {
        factory.StopAgent();
        factory.ClearAgents();
    }
    factory.SaveConfig(hWnd);
    // Written while the dialog goes away; the factory waits for it before it ends.
    factory.FinishRunReport();
}
