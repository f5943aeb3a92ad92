#pragma once
#include "platform/IDialog.h"
#include "shell/CDialogHost.h"
#include "shell/LoadedModule.h"

// Lets the operator choose a test module in a file dialog that starts in the
// program folder, and loads the choice with setDllPath. A cancel changes
// nothing.
void BrowseModule(CDialogHost& host, LoadedModule& module, IDialog* hWnd);
