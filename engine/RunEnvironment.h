#pragma once
#include "engine/TesterIndex.h"

#include <string>

#include <json/value.h>

// What an unattended tester (a container, a service) is told by its
// environment rather than by its settings file. The server URL is read
// where it is used (DefaultServerUrl).
struct RUN_ENVIRONMENT {
    // PLINTA_SETTINGS: the settings template; empty: none.
    std::string strSettingsTemplate;
    TESTER_INDEX testerIndex;
    // The command line's options for this run in the settings' form
    // (RUN_OPTIONS::Overrides); in force over the settings, never saved.
    Json::Value commandLine{Json::objectValue};
};

// From the process's environment and host name.
RUN_ENVIRONMENT ReadRunEnvironment();
