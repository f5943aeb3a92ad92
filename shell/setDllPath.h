#pragma once
#include "platform/IDialog.h"
#include "shell/CDialogHost.h"
#include "shell/LoadedModule.h"

#include <string>

// Replaces the loaded test module by the library at strPath and sets the
// module buttons for it; messages go to the host's message line.
void setDllPath(CDialogHost& host, LoadedModule& module, IDialog* hWnd, const std::string& strPath);
