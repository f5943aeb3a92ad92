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
    if (m_strStatePath.empty())
        return;
    m_pJournal = std::make_unique<CNodeRegistryJournal>(m_strStatePath + ".journal");
    // What a killed server left in the journal goes into the state file now,
    // and the journal starts afresh.
    if (m_pJournal->Open(
            [this](const std::string& strGuid, const std::string& strId) { Add(strGuid, strId); })) {
        m_bDirty = true;
        Flush();
    }
}

void CNodeRegistry::Add(const std::string& strGuid, const std::string& strId) {
    // The first id recorded for a guid is the one it was given.
    m_ids.try_emplace(strGuid, ENTRY{strId, 0});
    // Never hand out an id twice, whatever "next" said.
    char* pEnd = nullptr;
    const unsigned long long n = std::strtoull(strId.c_str(), &pEnd, 10);
    if (pEnd && pEnd != strId.c_str() && !*pEnd && n >= m_nNextId)
        m_nNextId = n + 1;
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
    if (state["next"].isUInt64())
        m_nNextId = std::max<uint64_t>(m_nNextId, state["next"].asUInt64());
    for (const auto& strGuid : state["nodes"].getMemberNames()) {
        const Json::Value& id = state["nodes"][strGuid];
        if (id.isString())
            Add(strGuid, id.asString());
    }
}

CNodeRegistry::~CNodeRegistry() {
    Flush();
}

void CNodeRegistry::Flush() {
    if (m_strStatePath.empty())
        return;
    std::lock_guard<std::mutex> save(m_saveMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bDirty)
            return;
    }
    // Every line of the journal set aside is in the snapshot taken after it.
    if (m_pJournal)
        m_pJournal->Rotate();
    Json::Value state(Json::objectValue);
    {
        // Registrations wait only for the copy, not for the disk.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDirty = false;
        state["next"] = static_cast<Json::UInt64>(m_nNextId);
        Json::Value& nodes = state["nodes"] = Json::Value(Json::objectValue);
        for (const auto& [strGuid, entry] : m_ids)
            nodes[strGuid] = entry.strId;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    const std::string strText = Json::writeString(builder, state);
    if (!WriteFileAtomic(m_strStatePath, strText.data(), strText.size())) {
        std::printf("state: cannot write %s\n", m_strStatePath.c_str());
        // Try again at the next flush.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDirty = true;
    } else if (m_pJournal) {
        m_pJournal->RemoveOld();
    }
}

bool CNodeRegistry::Register(const std::string& strGuid, NODE_IDENTITY& identity) {
    identity.strGuid = strGuid.empty() ? "2-" + RandomUuid() : strGuid;
    std::string strTicket = RandomUuid();
    std::erase(strTicket, '-');
    identity.strTicket = strTicket;
    uint64_t nSeq = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_ids.find(identity.strGuid);
        if (it == m_ids.end()) {
            ENTRY entry{std::to_string(m_nNextId++), 0};
            if (m_pJournal)
                entry.nSeq = m_pJournal->Queue(identity.strGuid, entry.strId);
            it = m_ids.emplace(identity.strGuid, std::move(entry)).first;
            m_bDirty = true;
        }
        identity.strId = it->second.strId;
        // A guid whose first answer failed to be recorded waits for its line too.
        nSeq = it->second.nSeq;
    }
    return nSeq == 0 || m_pJournal->WaitDurable(nSeq);
}

uint64_t CNodeRegistry::JournalSyncs() {
    return m_pJournal ? m_pJournal->SyncCount() : 0;
}

size_t CNodeRegistry::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids.size();
}
