#include "devserver/CNodeRegistry.h"

#include "common/AtomicFile.h"

#include <cstdio>
#include <fstream>

#include <json/json.h>
#include <uuid/uuid.h>

namespace {
std::string RandomUuid() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char szText[37];
    uuid_unparse_lower(uuid, szText);
    return szText;
}
} // namespace

CNodeRegistry::CNodeRegistry(std::string strStatePath) : m_strStatePath(std::move(strStatePath)) {
    Load();
}

void CNodeRegistry::Load() {
    if (m_strStatePath.empty())
        return;
    std::ifstream in(m_strStatePath);
    if (!in)
        return;
    Json::Value state;
    Json::CharReaderBuilder builder;
    std::string strError;
    if (!Json::parseFromStream(builder, in, &state, &strError) || !state.isObject() ||
        !state["nodes"].isObject()) {
        std::printf("state: %s is not usable, starting empty %s\n", m_strStatePath.c_str(), strError.c_str());
        return;
    }
    for (const auto& strGuid : state["nodes"].getMemberNames()) {
        const Json::Value& id = state["nodes"][strGuid];
        if (id.isString())
            m_ids[strGuid] = id.asString();
    }
    if (state["next"].isUInt64())
        m_nNextId = std::max<uint64_t>(m_nNextId, state["next"].asUInt64());
    // Never hand out an id twice, whatever "next" said.
    for (const auto& entry : m_ids) {
        char* pEnd = nullptr;
        const unsigned long long n = std::strtoull(entry.second.c_str(), &pEnd, 10);
        if (pEnd && !*pEnd && n >= m_nNextId)
            m_nNextId = n + 1;
    }
}

CNodeRegistry::~CNodeRegistry() {
    Flush();
}

void CNodeRegistry::Flush() {
    if (m_strStatePath.empty())
        return;
    std::lock_guard<std::mutex> save(m_saveMutex);
    std::map<std::string, std::string> ids;
    uint64_t nNextId = 0;
    {
        // Registrations wait only for the copy, not for the disk.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bDirty)
            return;
        m_bDirty = false;
        ids = m_ids;
        nNextId = m_nNextId;
    }
    Json::Value state(Json::objectValue);
    state["next"] = static_cast<Json::UInt64>(nNextId);
    state["nodes"] = Json::Value(Json::objectValue);
    for (const auto& [strGuid, strId] : ids)
        state["nodes"][strGuid] = strId;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    const std::string strText = Json::writeString(builder, state);
    if (!WriteFileAtomic(m_strStatePath, strText.data(), strText.size())) {
        std::printf("state: cannot write %s\n", m_strStatePath.c_str());
        // Try again at the next flush.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDirty = true;
    }
}

NODE_IDENTITY CNodeRegistry::Register(const std::string& strGuid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    NODE_IDENTITY identity;
    identity.strGuid = strGuid.empty() ? "2-" + RandomUuid() : strGuid;
    auto it = m_ids.find(identity.strGuid);
    if (it == m_ids.end()) {
        it = m_ids.emplace(identity.strGuid, std::to_string(m_nNextId++)).first;
        m_bDirty = true;
    }
    identity.strId = it->second;
    std::string strTicket = RandomUuid();
    std::erase(strTicket, '-');
    identity.strTicket = strTicket;
    return identity;
}

size_t CNodeRegistry::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids.size();
}
