#include "engine/CRunOverrides.h"

namespace {
const Json::Value* Find(const Json::Value& doc, const std::vector<std::string>& path) {
    const Json::Value* pNode = &doc;
    for (const std::string& strName : path) {
        if (!pNode->isObject())
            return nullptr;
        pNode = pNode->find(strName.data(), strName.data() + strName.size());
        if (!pNode)
            return nullptr;
    }
    return pNode;
}
} // namespace

CRunOverrides::CRunOverrides(Json::Value overrides) : m_overrides(std::move(overrides)) {
    if (!m_overrides.isObject())
        m_overrides = Json::Value(Json::objectValue);
    if (m_overrides.isMember("load")) {
        if (m_overrides["load"].isObject())
            m_load = m_overrides["load"];
        m_overrides.removeMember("load");
    }
}

void CRunOverrides::Apply(Json::Value& config) {
    if (!config.isObject())
        config = Json::Value(Json::objectValue);
    m_original.clear();
    for (const std::string& strName : m_overrides.getMemberNames()) {
        const Json::Value& value = m_overrides[strName];
        std::vector<PATH> paths;
        if (strName == "Options" && value.isObject()) {
            for (const std::string& strMember : value.getMemberNames())
                paths.push_back({strName, strMember});
        } else {
            paths.push_back({strName});
        }
        for (const PATH& path : paths) {
            const Json::Value* pOld = Find(config, path);
            m_original.emplace_back(path, pOld ? std::optional<Json::Value>(*pOld) : std::nullopt);
            Json::Value* pNode = &config;
            for (size_t i = 0; i + 1 < path.size(); ++i) {
                pNode = &(*pNode)[path[i]];
                if (!pNode->isObject())
                    *pNode = Json::Value(Json::objectValue);
            }
            (*pNode)[path.back()] = *Find(m_overrides, path);
        }
    }
}

Json::Value CRunOverrides::Stored(const Json::Value& config) const {
    Json::Value stored = config;
    for (const auto& [path, original] : m_original) {
        Json::Value* pParent = &stored;
        for (size_t i = 0; pParent && i + 1 < path.size(); ++i)
            pParent = pParent->isObject() && pParent->isMember(path[i]) ? &(*pParent)[path[i]] : nullptr;
        if (!pParent || !pParent->isObject())
            continue;
        if (original)
            (*pParent)[path.back()] = *original;
        else
            pParent->removeMember(path.back());
    }
    return stored;
}

Json::Value MergeLoad(const Json::Value& base, const Json::Value& over) {
    Json::Value merged = base.isObject() ? base : Json::Value(Json::objectValue);
    if (over.isObject())
        for (const std::string& strName : over.getMemberNames())
            merged[strName] = over[strName];
    return merged;
}
