#pragma once
// CObserverCounts: what the broker observer saw on "public/node/#", by kind,
// in total and for the last whole second, plus the distinct agents (device
// ids) seen.
//
// Count runs on the MQTT library's callback thread for every message, at
// tens of thousands a second, so it only touches atomics and, for the id, one
// hash lookup under a short lock; nothing is printed there. Tick (once a
// second, the stats thread) closes a second; Snapshot and Line may run on any
// thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <json/value.h>

// What one message was. A document counts under exactly one kind; ONLINE,
// OFFLINE and WILL are status documents on "public/node/status" (a will is the
// one with "cause" "WILL", so OFFLINE holds only requested disconnects).
enum OBSERVED_KIND {
    OBSERVED_ONLINE,
    OBSERVED_OFFLINE,
    OBSERVED_WILL,
    OBSERVED_SYSTEM,      // "public/node/system"
    OBSERVED_USER_OUTPUT, // "public/node/user/<id>/o"
    OBSERVED_INVALID,     // not a JSON object, or "id"/"ticket" missing or not text
    OBSERVED_OTHER,       // a valid document of any other kind or topic
    OBSERVED_KIND_COUNT
};

// The JSON member name of a kind ("online", "userOutput", ...).
const char* ObservedKindName(int nKind);

// The figures of one moment: totals, or the counts of one second.
struct OBSERVED_FIGURES {
    std::array<uint64_t, OBSERVED_KIND_COUNT> counts{};
    uint64_t nMessages = 0;
    // Totals: distinct non-empty ids ever seen. One second: distinct ids seen in it.
    uint64_t nAgents = 0;
};

class CObserverCounts {
public:
    CObserverCounts() = default;
    CObserverCounts(const CObserverCounts&) = delete;
    CObserverCounts& operator=(const CObserverCounts&) = delete;

    // Classifies and counts one message; returns its kind.
    OBSERVED_KIND Count(std::string_view strTopic, const char* pPayload, size_t nLength);
    // Closes the running second. True when messages arrived in it.
    bool Tick();

    OBSERVED_FIGURES Totals() const;
    OBSERVED_FIGURES LastSecond() const;
    // Agents that sent nothing in the last nSeconds closed seconds: with a
    // short connection time, the ones that stopped coming back.
    uint64_t SilentAgents(uint64_t nSeconds) const;
    // {"total": {...}, "lastSecond": {...}, "silent30s": n}, the first two
    // each with "messages", the kinds and "agents".
    Json::Value Snapshot() const;
    // "system 5200 (+1000/s), online 10 (+0/s), ..., agents 1000 (990 active)".
    std::string Line() const;

private:
    void SeeAgent(std::string_view strId);

    // Text keys looked up by string_view without building a std::string.
    struct ID_HASH {
        using is_transparent = void;
        size_t operator()(std::string_view str) const { return std::hash<std::string_view>{}(str); }
    };

    std::array<std::atomic<uint64_t>, OBSERVED_KIND_COUNT> m_nCounts{};
    std::atomic<uint64_t> m_nMessages{0};

    // Guards the id map, the second number and the active count.
    mutable std::mutex m_agentMutex;
    // id -> the last second (Tick number) it was seen in.
    std::unordered_map<std::string, uint64_t, ID_HASH, std::equal_to<>> m_agents;
    uint64_t m_nSecond = 0;
    uint64_t m_nActive = 0;

    // Written by Tick only.
    mutable std::mutex m_tickMutex;
    OBSERVED_FIGURES m_lastSecond;
    OBSERVED_FIGURES m_atLastTick;
};
