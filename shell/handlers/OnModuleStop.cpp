#include "shell/handlers/ModuleHandlers.h"

#include "shell/ControlIds.h"

void OnModuleStop(CDialogHost& host, LoadedModule& module, IDialog* hWnd) {
    hWnd->EnableItem(IDC_MODULE_STOP, false);
    if (!module.module)
        return;
    if (!module.Stop) {
        ShowMessage(&host, "로드된 DLL에 Stop 함수가 정의되지 않은 DLL입니다.");
        return;
    }
    module.Stop();
    module.bStarted = false;
    hWnd->EnableItem(IDC_MODULE_START, true);
    hWnd->EnableItem(IDC_MODULE_STOP, false);
}
