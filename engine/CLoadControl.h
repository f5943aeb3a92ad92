#pragma once
#include "common/CTesterMetrics.h"
#include "engine/LoadShape.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <json/json.h>

// What the console, the metrics and the run report say of the shape in
// force: a few figures, cheap to copy once a second.
struct LOAD_BRIEF {
    std::string strDescription = "flood";
    double dInterval = 0;
    double dRamp = 0;
    int nRegistrations = 1;
    size_t nSources = 0;
    bool bPolicy = false;
};

// The load shape in force: the settings file's "load" member, replaced by
// the policy's while the policy carries one. The workers look at
// Generation() (one atomic load) on each turn and read Current() again only
// when it moved. Complaints about a member are printed on the console once
// each, however often the same document is read again.
class CLoadControl {
public:
    // The settings document (its top-level "load"); at the factory's
    // construction and at every start of the agents.
    void SetFromSettings(const Json::Value& config);
    // The policy's "VAgent"."load"; null when the policy carries none (the
    // settings' shape is then in force again). Any thread.
    void SetFromPolicy(const Json::Value* pLoad);
    // Members of the command line that win over both sources for this run;
    // before SetFromSettings.
    void SetOverride(const Json::Value& load);
    LOAD_SHAPE Current() const;
    // The interval in force, without a copy of the whole shape: the source
    // addresses a shape carries run to tens of thousands of texts, too many
    // to copy on every turn or registration.
    double Interval() const;
    // Moves whenever the shape in force changes.
    uint64_t Generation() const { return m_nGeneration.load(std::memory_order_acquire); }
    // Where the shape in force came from: "settings" or "policy".
    std::string Origin() const;
    LOAD_BRIEF Brief() const;
    // The console's text: the description, "(policy)" after it when the
    // policy's shape is in force.
    std::string Text() const;
    // The gauges of the shape in force go there from now on (null: nowhere).
    void SetMetrics(CTesterMetrics* pMetrics);

private:
    // Under m_mutex: prints each text not printed before.
    void Complain(const std::vector<std::string>& complaints);
    // Under m_mutex: takes the shape in force from the two sources.
    void Publish();

    mutable std::mutex m_mutex;
    LOAD_SHAPE m_settings;
    LOAD_SHAPE m_policy;
    bool m_bPolicy = false;
    // The policy's member as last read (null: none), once one was read.
    Json::Value m_lastPolicy;
    bool m_bPolicyRead = false;
    Json::Value m_override{Json::objectValue};
    LOAD_SHAPE m_current;
    LOAD_BRIEF m_brief;
    CTesterMetrics* m_pMetrics = nullptr;
    std::set<std::string> m_complained;
    std::atomic<uint64_t> m_nGeneration{0};
};
