#pragma once
#include <string>
#include <vector>

#include <json/value.h>

// One pass-or-fail condition on a run's figures, "NAME OP VALUE" as the
// operator writes it: "publish_p99<250ms", "connects_failed == 0",
// "system_rate >= 95%". Checked once, when the run's summary is made.
struct THRESHOLD {
    enum class OP { LESS, LESS_EQUAL, GREATER, GREATER_EQUAL, EQUAL };
    // The text as given, spaces trimmed at its ends.
    std::string strExpr;
    std::string strName;
    OP op = OP::LESS;
    // In the unit written ("ms", "s", "%" or none for a count); the measured
    // figure is converted to it, so the two compare and print alike.
    double dValue = 0;
    std::string strUnit;
};

// Empty when strText is a threshold (then in out), else why not, in words
// that name the part that is wrong.
std::string ParseThreshold(const std::string& strText, THRESHOLD& out);

// The run's figure that a threshold names, in its unit; false when the
// summary lacks it (a latency without samples, a rate without a target, a
// member this build does not count).
bool MeasureThreshold(const THRESHOLD& threshold, const Json::Value& summary, double& dMeasured);

// summary.json's "thresholds": one {"expr", "measured", "held"} each;
// "measured" is null and "held" false for a figure the run lacks, since a
// condition that cannot be checked has not been met.
Json::Value EvaluateThresholds(const std::vector<THRESHOLD>& thresholds, const Json::Value& summary);

// False when any entry of an evaluated list did not hold.
bool ThresholdsHeld(const Json::Value& results);

// The console's lines for an evaluated list, each ending in a line feed;
// empty for an empty list.
std::string ThresholdLines(const Json::Value& results, const std::vector<THRESHOLD>& thresholds);

// The settings' "thresholds" member: the ones that parse; why each of the
// others is not used goes to complaints.
std::vector<THRESHOLD> ReadThresholds(const Json::Value& list, std::vector<std::string>& complaints);
