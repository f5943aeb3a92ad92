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
// file the ids survive a restart (the file is replaced atomically on every
// new guid). Thread-safe.
class CNodeRegistry {
public:
    explicit CNodeRegistry(std::string strStatePath);
    // An empty guid gets a new "2-" guid.
    NODE_IDENTITY Register(const std::string& strGuid);
    size_t Count();

private:
    void Load();
    void Save();

    std::mutex m_mutex;
    std::string m_strStatePath;
    std::map<std::string, std::string> m_ids;
    uint64_t m_nNextId = 100001;
};
