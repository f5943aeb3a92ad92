#pragma once
#include "engine/LoadShape.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <json/json.h>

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
    LOAD_SHAPE Current() const;
    // Moves whenever the shape in force changes.
    uint64_t Generation() const { return m_nGeneration.load(std::memory_order_acquire); }
    // Where the shape in force came from: "settings" or "policy".
    std::string Origin() const;

private:
    void Complain(const std::vector<std::string>& complaints);
    void Publish();

    mutable std::mutex m_mutex;
    LOAD_SHAPE m_settings;
    LOAD_SHAPE m_policy;
    bool m_bPolicy = false;
    LOAD_SHAPE m_current;
    std::set<std::string> m_complained;
    std::atomic<uint64_t> m_nGeneration{0};
};
