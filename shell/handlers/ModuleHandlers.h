#pragma once
#include "platform/IDialog.h"
#include "shell/CDialogHost.h"
#include "shell/LoadedModule.h"

// The module group's start (1001) and stop (1003) buttons.
void OnModuleStart(CDialogHost& host, LoadedModule& module, IDialog* hWnd);
void OnModuleStop(CDialogHost& host, LoadedModule& module, IDialog* hWnd);
