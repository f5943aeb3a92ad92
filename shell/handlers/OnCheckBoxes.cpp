#include "shell/handlers/DialogHandlers.h"

#include "common/Globals.h"
#include "shell/ControlIds.h"

void OnCheckRestApi(IDialog* hWnd) {
    g_bRestApi = hWnd->IsItemChecked(IDC_CHECK_RESTAPI);
}

void OnCheckStatus(IDialog* hWnd) {
    g_bStatus = hWnd->IsItemChecked(IDC_CHECK_STATUS);
}

void OnCheckSystem(IDialog* hWnd) {
    g_bSystem = hWnd->IsItemChecked(IDC_CHECK_SYSTEM);
}

void OnCheckPolicy(IDialog* hWnd) {
    const bool bChecked = hWnd->IsItemChecked(IDC_CHECK_POLICY);
    g_bPolicy = bChecked;
    // While the server steers, its address owns the field.
    hWnd->EnableItem(IDC_RESTAPI, !bChecked);
}
