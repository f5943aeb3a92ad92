#include "shell/RegisterDialogHandlers.h"

#include "engine/CAgentFactory.h"
#include "shell/ControlIds.h"
#include "shell/handlers/DialogHandlers.h"
#include "shell/handlers/ModuleHandlers.h"

void RegisterDialogHandlers(CAgentFactory& factory, CPolicyPoll& poll, LoadedModule& module,
                            ModuleBrowse fnBrowse) {
    CAgentFactory* pFactory = &factory;
    CPolicyPoll* pPoll = &poll;
    LoadedModule* pModule = &module;
    factory.RegisterHandler(
        WM_INITDIALOG, [pPoll](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) { OnInitDialog(*pPoll, hWnd); });
    factory.RegisterHandler(WM_TIMER, [pPoll, pFactory](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) {
        OnTimer(*pPoll, pFactory->m_load, hWnd);
    });
    factory.RegisterHandler(IDC_CHECK_RESTAPI,
                            [](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) { OnCheckRestApi(hWnd); });
    factory.RegisterHandler(IDC_CHECK_STATUS,
                            [](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) { OnCheckStatus(hWnd); });
    factory.RegisterHandler(IDC_CHECK_SYSTEM,
                            [](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) { OnCheckSystem(hWnd); });
    factory.RegisterHandler(IDC_CHECK_POLICY,
                            [](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) { OnCheckPolicy(hWnd); });
    factory.RegisterHandler(IDC_MODULE_BROWSE,
                            [fnBrowse = std::move(fnBrowse)](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) {
                                if (fnBrowse)
                                    fnBrowse(hWnd);
                            });
    factory.RegisterHandler(IDC_MODULE_START,
                            [pFactory, pModule](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) {
                                OnModuleStart(*pFactory, *pModule, hWnd);
                            });
    factory.RegisterHandler(IDC_MODULE_STOP,
                            [pFactory, pModule](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) {
                                OnModuleStop(*pFactory, *pModule, hWnd);
                            });
    factory.RegisterHandler(IDC_AGENT_START, [pFactory](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) {
        OnAgentStart(*pFactory, hWnd);
    });
    factory.RegisterHandler(IDC_AGENT_STOP, [pFactory](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) {
        OnAgentStop(*pFactory, hWnd);
    });
    factory.RegisterHandler(
        WM_CLOSE, [pFactory](IDialog* hWnd, uint32_t, uintptr_t, intptr_t) { OnClose(*pFactory, hWnd); });
}
