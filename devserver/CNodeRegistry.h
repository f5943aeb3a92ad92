#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The identity a registration answer hands out.
struct NODE_IDENTITY {
    std::string strId;
    std::string strGuid;
    std::string strTicket;
};

// Device ids by guid: the same guid always gets the same id, a new guid the
// next free one; every registration gets a fresh random ticket. With a state
// file the ids survive a restart: Flush replaces the file atomically when new
// guids came in (the server calls it once a second and at its stop, and the
// destructor does too). Rewriting the whole file for every new guid made the
// first registrations of a large population quadratic and bounded by the disk. Thread-safe.
class CNodeRegistry {
public:
    explicit CNodeRegistry(std::string strStatePath);
    ~CNodeRegistry();
    CNodeRegistry(const CNodeRegistry&) = delete;
    CNodeRegistry& operator=(const CNodeRegistry&) = delete;
    // An empty guid gets a new "2-" guid.
    NODE_IDENTITY Register(const std::string& strGuid);
    size_t Count();
    // Writes the state file when ids were added since the last write.
    void Flush();

private:
    void Load();

    // Taken before m_mutex: one writer at a time, so an older snapshot never
    // lands on disk after a newer one.
    std::mutex m_saveMutex;
    std::mutex m_mutex;
    bool m_bDirty = false;
    std::string m_strStatePath;
    std::map<std::string, std::string> m_ids;
    uint64_t m_nNextId = 100001;
};
