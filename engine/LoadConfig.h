#pragma once
#include "platform/IDialog.h"

// Applies the settings document to the dialog and to the process-wide
// flags; called once, when the dialog initialises.
void LoadConfig(IDialog* hWnd);
