#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

// Counts of what the stand-in saw, by kind ("policy", "registration",
// "rejected", "update", "not found", "control"). Request handlers add to it;
// so may an observer of the broker (for example one that subscribes to
// "public/node/#" and adds "mqtt status", "mqtt system"). Thread-safe.
class CDevServerStats {
public:
    void Add(const std::string& strKind, uint64_t nCount = 1);
    uint64_t Get(const std::string& strKind) const;
    // {"kind": count, ...}, kinds in name order.
    Json::Value Snapshot() const;
    // "policy 3, registration 50, ..." when something changed since the last
    // call, else empty.
    std::string ChangedLine();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, uint64_t> m_counts;
    uint64_t m_nChanges = 0;
    uint64_t m_nChangesShown = 0;
};
