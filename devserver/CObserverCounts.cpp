#include "devserver/CObserverCounts.h"

#include <exception>
#include <memory>

#include <json/reader.h>

namespace {

constexpr std::string_view kStatusTopic = "public/node/status";
constexpr std::string_view kSystemTopic = "public/node/system";
constexpr std::string_view kUserPrefix = "public/node/user/";
constexpr std::string_view kOutputSuffix = "/o";

// One reader per callback thread: building one per message would cost more
// than the parse of a small document.
Json::CharReader& ThreadReader() {
    thread_local const std::unique_ptr<Json::CharReader> t_pReader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        // "{...} trailing bytes" is not a document an agent sends.
        builder["failIfExtra"] = true;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *t_pReader;
}

std::string_view TextMember(const Json::Value& doc, std::string_view strName, bool& bPresent) {
    const Json::Value* pValue = doc.find(strName.data(), strName.data() + strName.size());
    const char* pBegin = nullptr;
    const char* pEnd = nullptr;
    bPresent = pValue && pValue->isString() && pValue->getString(&pBegin, &pEnd);
    if (!bPresent || !pBegin)
        return {};
    return {pBegin, static_cast<size_t>(pEnd - pBegin)};
}

// "public/node/user/<id>/o" with a non-empty id of one level.
bool IsUserOutput(std::string_view strTopic) {
    if (strTopic.size() <= kUserPrefix.size() + kOutputSuffix.size() || !strTopic.starts_with(kUserPrefix) ||
        !strTopic.ends_with(kOutputSuffix))
        return false;
    const std::string_view strId =
        strTopic.substr(kUserPrefix.size(), strTopic.size() - kUserPrefix.size() - kOutputSuffix.size());
    return strId.find('/') == std::string_view::npos;
}

OBSERVED_KIND StatusKind(const Json::Value& doc) {
    bool bPresent = false;
    if (TextMember(doc, "cause", bPresent) == "WILL")
        return OBSERVED_WILL;
    const std::string_view strStatus = TextMember(doc, "status", bPresent);
    if (strStatus == "online")
        return OBSERVED_ONLINE;
    if (strStatus == "offline")
        return OBSERVED_OFFLINE;
    return OBSERVED_OTHER;
}

Json::Value FiguresJson(const OBSERVED_FIGURES& figures) {
    Json::Value doc(Json::objectValue);
    doc["messages"] = static_cast<Json::UInt64>(figures.nMessages);
    for (int nKind = 0; nKind < OBSERVED_KIND_COUNT; ++nKind)
        doc[ObservedKindName(nKind)] = static_cast<Json::UInt64>(figures.counts[nKind]);
    doc["agents"] = static_cast<Json::UInt64>(figures.nAgents);
    return doc;
}

} // namespace

const char* ObservedKindName(int nKind) {
    static constexpr const char* kNames[OBSERVED_KIND_COUNT] = {"online",     "offline", "will", "system",
                                                                "userOutput", "invalid", "other"};
    return nKind >= 0 && nKind < OBSERVED_KIND_COUNT ? kNames[nKind] : "";
}

OBSERVED_KIND CObserverCounts::Count(std::string_view strTopic, const char* pPayload, size_t nLength) {
    m_nMessages.fetch_add(1, std::memory_order_relaxed);
    OBSERVED_KIND kind = OBSERVED_INVALID;
    Json::Value doc;
    bool bParsed = false;
    try {
        // The reader throws past its nesting limit; such bytes are garbage.
        bParsed = pPayload && ThreadReader().parse(pPayload, pPayload + nLength, &doc, nullptr);
    } catch (const std::exception&) {
        bParsed = false;
    }
    if (bParsed && doc.isObject()) {
        bool bId = false;
        bool bTicket = false;
        const std::string_view strId = TextMember(doc, "id", bId);
        TextMember(doc, "ticket", bTicket);
        if (bId && bTicket) {
            if (!strId.empty())
                SeeAgent(strId);
            if (strTopic == kStatusTopic)
                kind = StatusKind(doc);
            else if (strTopic == kSystemTopic)
                kind = OBSERVED_SYSTEM;
            else if (IsUserOutput(strTopic))
                kind = OBSERVED_USER_OUTPUT;
            else
                kind = OBSERVED_OTHER;
        }
    }
    m_nCounts[kind].fetch_add(1, std::memory_order_relaxed);
    return kind;
}

void CObserverCounts::SeeAgent(std::string_view strId) {
    std::lock_guard<std::mutex> lock(m_agentMutex);
    auto it = m_agents.find(strId);
    if (it == m_agents.end()) {
        m_agents.emplace(std::string(strId), m_nSecond);
        ++m_nActive;
    } else if (it->second != m_nSecond) {
        it->second = m_nSecond;
        ++m_nActive;
    }
}

bool CObserverCounts::Tick() {
    uint64_t nActive = 0;
    {
        std::lock_guard<std::mutex> lock(m_agentMutex);
        nActive = m_nActive;
        m_nActive = 0;
        ++m_nSecond;
    }
    const OBSERVED_FIGURES now = Totals();
    std::lock_guard<std::mutex> lock(m_tickMutex);
    OBSERVED_FIGURES second;
    for (int nKind = 0; nKind < OBSERVED_KIND_COUNT; ++nKind)
        second.counts[nKind] = now.counts[nKind] - m_atLastTick.counts[nKind];
    second.nMessages = now.nMessages - m_atLastTick.nMessages;
    second.nAgents = nActive;
    m_lastSecond = second;
    m_atLastTick = now;
    return second.nMessages != 0;
}

OBSERVED_FIGURES CObserverCounts::Totals() const {
    OBSERVED_FIGURES figures;
    // Kinds are counted after the message count: read them first so that a
    // message in flight never shows in a kind without showing in "messages".
    for (int nKind = 0; nKind < OBSERVED_KIND_COUNT; ++nKind)
        figures.counts[nKind] = m_nCounts[nKind].load(std::memory_order_relaxed);
    figures.nMessages = m_nMessages.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_agentMutex);
    figures.nAgents = m_agents.size();
    return figures;
}

OBSERVED_FIGURES CObserverCounts::LastSecond() const {
    std::lock_guard<std::mutex> lock(m_tickMutex);
    return m_lastSecond;
}

uint64_t CObserverCounts::SilentAgents(uint64_t nSeconds) const {
    std::lock_guard<std::mutex> lock(m_agentMutex);
    uint64_t nSilent = 0;
    for (const auto& [strId, nLastSecond] : m_agents) {
        // m_nSecond is the running second; the closed ones are before it.
        if (m_nSecond - nLastSecond > nSeconds)
            ++nSilent;
    }
    return nSilent;
}

Json::Value CObserverCounts::Snapshot() const {
    Json::Value doc(Json::objectValue);
    doc["total"] = FiguresJson(Totals());
    doc["lastSecond"] = FiguresJson(LastSecond());
    doc["silent30s"] = static_cast<Json::UInt64>(SilentAgents(30));
    return doc;
}

std::string CObserverCounts::Line() const {
    const OBSERVED_FIGURES total = Totals();
    const OBSERVED_FIGURES second = LastSecond();
    std::string strLine;
    for (int nKind : {OBSERVED_SYSTEM, OBSERVED_ONLINE, OBSERVED_OFFLINE, OBSERVED_WILL, OBSERVED_USER_OUTPUT,
                      OBSERVED_INVALID, OBSERVED_OTHER}) {
        if (total.counts[nKind] == 0)
            continue;
        strLine += (strLine.empty() ? "" : ", ") + std::string(ObservedKindName(nKind)) + " " +
                   std::to_string(total.counts[nKind]) + " (+" + std::to_string(second.counts[nKind]) + "/s)";
    }
    strLine += (strLine.empty() ? "" : ", ") + std::string("agents ") + std::to_string(total.nAgents) + " (" +
               std::to_string(second.nAgents) + " active)";
    return strLine;
}
