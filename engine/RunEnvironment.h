#pragma once
#include "engine/TesterIndex.h"

#include <string>

// What an unattended tester (a container, a service) is told by its
// environment rather than by its settings file. The server URL is read
// where it is used (DefaultServerUrl).
struct RUN_ENVIRONMENT {
    // PLINTA_SETTINGS: the settings template; empty: none.
    std::string strSettingsTemplate;
    TESTER_INDEX testerIndex;
};

// From the process's environment and host name.
RUN_ENVIRONMENT ReadRunEnvironment();
