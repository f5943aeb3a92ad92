#include "engine/CLoadControl.h"

#include "engine/CRunOverrides.h"

#include <cstdio>

namespace {
// Each complaint says where the member was read, so the same mistake in the
// settings and in the policy is said for each.
std::vector<std::string> Read(const Json::Value& load, const char* pszOrigin, LOAD_SHAPE& shape) {
    std::vector<std::string> complaints;
    shape = ReadLoadShape(load, complaints);
    for (std::string& strComplaint : complaints)
        strComplaint += std::string(" (") + pszOrigin + ")";
    return complaints;
}
} // namespace

void CLoadControl::SetFromSettings(const Json::Value& config) {
    const Json::Value& load =
        config.isObject() && config.isMember("load") ? config["load"] : Json::Value::nullSingleton();
    LOAD_SHAPE shape;
    Json::Value over;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        over = m_override;
    }
    const std::vector<std::string> complaints =
        Read(over.empty() ? load : MergeLoad(load, over), "settings", shape);
    std::lock_guard<std::mutex> lock(m_mutex);
    Complain(complaints);
    m_settings = std::move(shape);
    Publish();
}

void CLoadControl::SetFromPolicy(const Json::Value* pLoad) {
    const Json::Value& load = pLoad ? *pLoad : Json::Value::nullSingleton();
    Json::Value over;
    {
        // The policy is read every third second and mostly says the same:
        // a range of sources is not expanded again each time.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bPolicyRead && load == m_lastPolicy)
            return;
        over = m_override;
    }
    LOAD_SHAPE shape;
    // A member that is no object at all says nothing of a shape: the
    // settings' shape stays in force, as when the policy carries none.
    const std::vector<std::string> complaints =
        Read(load.isObject() && !over.empty() ? MergeLoad(load, over) : load, "policy", shape);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastPolicy = load;
    m_bPolicyRead = true;
    Complain(complaints);
    m_bPolicy = load.isObject();
    m_policy = m_bPolicy ? std::move(shape) : LOAD_SHAPE{};
    Publish();
}

void CLoadControl::SetOverride(const Json::Value& load) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_override = load.isObject() ? load : Json::Value(Json::objectValue);
}

LOAD_SHAPE CLoadControl::Current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

double CLoadControl::Interval() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current.dInterval;
}

std::string CLoadControl::Origin() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_brief.bPolicy ? "policy" : "settings";
}

LOAD_BRIEF CLoadControl::Brief() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_brief;
}

std::string CLoadControl::Text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_brief.bPolicy ? m_brief.strDescription + " (policy)" : m_brief.strDescription;
}

void CLoadControl::SetMetrics(CTesterMetrics* pMetrics) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pMetrics = pMetrics;
    Publish();
}

void CLoadControl::Complain(const std::vector<std::string>& complaints) {
    bool bPrinted = false;
    for (const std::string& strComplaint : complaints) {
        if (!m_complained.insert(strComplaint).second)
            continue;
        std::printf("%20s %s\n", "load", strComplaint.c_str());
        bPrinted = true;
    }
    if (bPrinted)
        std::fflush(stdout);
}

void CLoadControl::Publish() {
    LOAD_SHAPE& shape = m_bPolicy ? m_policy : m_settings;
    m_brief.strDescription = DescribeLoadShape(shape);
    m_brief.dInterval = shape.dInterval;
    m_brief.dRamp = shape.dRamp;
    m_brief.nRegistrations = shape.nRegistrations;
    m_brief.nSources = shape.sources.size();
    m_brief.bPolicy = m_bPolicy;
    if (m_pMetrics) {
        m_pMetrics->loadIntervalSeconds.store(shape.dInterval, std::memory_order_relaxed);
        m_pMetrics->loadRamp.store(shape.dRamp, std::memory_order_relaxed);
    }
    if (shape == m_current)
        return;
    m_current = shape;
    m_nGeneration.fetch_add(1, std::memory_order_release);
}
