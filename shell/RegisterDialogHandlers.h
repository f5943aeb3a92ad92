#pragma once
#include "shell/CDialogHost.h"
#include "shell/CPolicyPoll.h"
#include "shell/LoadedModule.h"

#include <functional>

class CAgentFactory;

// Chooses a module file and hands it to setDllPath; the Qt file dialog in
// the tester, a fixed answer in tests.
using ModuleBrowse = std::function<void(IDialog* hWnd)>;

// Registers every handler of the dialog in the factory, in the order of its
// table: initialisation, timer, the four check boxes, the module buttons,
// the agents' buttons and the close. The handlers keep references to what
// they are given; it must outlive the dialog.
void RegisterDialogHandlers(CAgentFactory& factory, CPolicyPoll& poll, LoadedModule& module,
                            ModuleBrowse fnBrowse);
