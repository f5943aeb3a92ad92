#include "shell/handlers/ModuleHandlers.h"

#include "shell/ControlIds.h"

void OnModuleStart(CDialogHost& host, LoadedModule& module, IDialog* hWnd) {
    hWnd->EnableItem(IDC_MODULE_START, false);
    hWnd->EnableItem(IDC_MODULE_STOP, true);
    if (module.module && module.Start) {
        if (module.Start()) {
            module.bStarted = true;
            return;
        }
    } else if (module.module) {
        ShowMessage(&host, "로드된 DLL에 Start 함수가 정의되지 않은 DLL입니다.");
    }
    hWnd->EnableItem(IDC_MODULE_START, true);
    hWnd->EnableItem(IDC_MODULE_STOP, false);
}
