#include "devserver/CObserverCounts.h"

#include <string>

#include <json/json.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

namespace {

constexpr std::string_view kStatusTopic = "public/node/status";
constexpr std::string_view kSystemTopic = "public/node/system";
constexpr std::string_view kUserPrefix = "public/node/user/";
constexpr std::string_view kOutputSuffix = "/o";

// The top-level text members the counts look at, read in one pass over the
// payload without building a tree: at tens of thousands of documents a
// second the observer shares a core with the broker, and building a tree of
// every document took so much of that core that the observer fell behind
// the broker (docs/performance.md).
class CTopMembers : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CTopMembers> {
public:
    enum MEMBER { ID, TICKET, CAUSE, STATUS, MEMBER_COUNT, OTHER = MEMBER_COUNT };

    bool bObject = false;
    bool bPresent[MEMBER_COUNT] = {};
    std::string_view values[MEMBER_COUNT];

    bool StartObject() {
        if (m_nDepth == 0)
            bObject = true;
        return Enter();
    }
    bool EndObject(rapidjson::SizeType) { return Leave(); }
    bool StartArray() { return Enter(); }
    bool EndArray(rapidjson::SizeType) { return Leave(); }
    bool Key(const char* psz, rapidjson::SizeType nLength, bool) {
        m_key = OTHER;
        if (m_nDepth != 1)
            return true;
        const std::string_view strKey(psz, nLength);
        static constexpr std::string_view kNames[MEMBER_COUNT] = {"id", "ticket", "cause", "status"};
        for (int n = 0; n < MEMBER_COUNT; ++n) {
            if (strKey == kNames[n])
                m_key = static_cast<MEMBER>(n);
        }
        return true;
    }
    bool String(const char* psz, rapidjson::SizeType nLength, bool) {
        // A later duplicate wins, as it does in a tree.
        if (m_nDepth == 1 && m_key != OTHER) {
            bPresent[m_key] = true;
            values[m_key] = std::string_view(psz, nLength);
        }
        m_key = OTHER;
        return true;
    }
    // Any other value of a member we look for: it is not text.
    bool Default() {
        if (m_nDepth == 1 && m_key != OTHER)
            bPresent[m_key] = false;
        m_key = OTHER;
        return true;
    }

private:
    // An object or array opens: as the value of a member we look for, it is
    // not text.
    bool Enter() {
        Default();
        ++m_nDepth;
        return true;
    }
    bool Leave() {
        --m_nDepth;
        return true;
    }

    int m_nDepth = 0;
    MEMBER m_key = OTHER;
};

// "public/node/user/<id>/o" with a non-empty id of one level.
bool IsUserOutput(std::string_view strTopic) {
    if (strTopic.size() <= kUserPrefix.size() + kOutputSuffix.size() || !strTopic.starts_with(kUserPrefix) ||
        !strTopic.ends_with(kOutputSuffix))
        return false;
    const std::string_view strId =
        strTopic.substr(kUserPrefix.size(), strTopic.size() - kUserPrefix.size() - kOutputSuffix.size());
    return strId.find('/') == std::string_view::npos;
}

OBSERVED_KIND StatusKind(const CTopMembers& doc) {
    if (doc.bPresent[CTopMembers::CAUSE] && doc.values[CTopMembers::CAUSE] == "WILL")
        return OBSERVED_WILL;
    if (!doc.bPresent[CTopMembers::STATUS])
        return OBSERVED_OTHER;
    const std::string_view strStatus = doc.values[CTopMembers::STATUS];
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
    CTopMembers doc;
    bool bParsed = false;
    if (pPayload) {
        // In place: the strings are views into a copy of the payload.
        thread_local std::string t_strCopy;
        t_strCopy.assign(pPayload, nLength);
        rapidjson::Reader reader;
        rapidjson::InsituStringStream stream(t_strCopy.data());
        // Iterative: a payload nested deeper than any stack is refused, not
        // followed. Comments are allowed and trailing bytes are not, as with the JSON
        // library's reader; so is a NUL after the document, which ends the
        // text for both.
        bParsed = !reader
                       .Parse<rapidjson::kParseInsituFlag | rapidjson::kParseCommentsFlag |
                              rapidjson::kParseIterativeFlag>(stream, doc)
                       .IsError();
    }
    if (bParsed && doc.bObject) {
        const bool bId = doc.bPresent[CTopMembers::ID];
        const bool bTicket = doc.bPresent[CTopMembers::TICKET];
        const std::string_view strId = doc.values[CTopMembers::ID];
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
