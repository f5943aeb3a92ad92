#pragma once
#include "engine/Threshold.h"

#include <string>
#include <vector>

#include <json/value.h>

// The tester's command line. Without any of these options the tester does
// what it always did (settings, environment, policy); each option given
// rules this run only and never reaches the settings file. Qt's own options
// (-platform and the like) pass through to the application object.
struct RUN_OPTIONS {
    // Empty: not given.
    std::string strServer;
    // 0: not given.
    int nAgents = 0;
    int nThreads = 0;
    int nTimeout = 0;
    // The "load" members given, in the settings' form; an empty object when none.
    Json::Value load{Json::objectValue};
    bool bStart = false;
    // Seconds; 0: the run ends as it always did.
    double dDuration = 0;
    bool bThresholds = false;
    std::vector<THRESHOLD> thresholds;
    std::string strCa;
    bool bMetrics = false;
    std::string strMetrics;
    bool bHelp = false;
    bool bVersion = false;
    // argv indices of Qt's own options and their values, in their order.
    std::vector<int> qtArguments;

    // Whether any option of the tester's own was given.
    bool Any() const;
    // The options that replace settings members, in the settings' own form
    // ("server", "node", "thread", "Options"."timeout", "metrics", "ca",
    // "thresholds", "load"): the run-override layer.
    Json::Value Overrides() const;
};

struct RUN_OPTIONS_PARSE {
    RUN_OPTIONS options;
    // Empty when the line was understood; else one line saying what is wrong.
    std::string strError;
};

RUN_OPTIONS_PARSE ParseRunOptions(int argc, const char* const* argv);

// What --help prints: every option with one line each.
std::string RunOptionsHelp();
// The synopsis printed after a bad command line.
std::string RunOptionsUsage();

// "90", "90s", "10m", "1h" in seconds; false with the reason when the text is none of them.
bool ParseDuration(const std::string& strText, double& dSeconds, std::string& strWhy);
