#pragma once
#include "platform/TicketProtection.h"

#include <string>

enum class SETTINGS_TEMPLATE {
    NONE,     // no template named
    EXISTING, // the settings file is there: the template is not used
    CREATED,  // the settings file was made from the template
    UNUSABLE, // the template could not be read or the file not written: started without it
};

struct SETTINGS_FROM_TEMPLATE {
    SETTINGS_TEMPLATE eResult = SETTINGS_TEMPLATE::NONE;
    // The console line that says so; empty for NONE.
    std::string strLine;
    // The settings file could not be written (UNUSABLE): a write failure to count.
    bool bWriteFailed = false;
};

// An unattended tester's first start: when the settings file is absent (or
// empty, which reads the same), it is made from the template strTemplate,
// so that every tester of a fleet starts from one document. Later starts
// find the file and keep it, with the identities added since. The
// template's "Node" identities are left out: testers copying one template
// would otherwise all announce the same agents. A template larger than a
// settings file may be (kSettingsFileMaxBytes) is not read.
SETTINGS_FROM_TEMPLATE CreateSettingsFromTemplate(const std::string& strTemplate,
                                                  const std::string& strSettingsPath,
                                                  const CTicketProtection& protection);
