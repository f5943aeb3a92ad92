#pragma once
#include "devserver/CNodeRegistryJournal.h"

#include <cstdint>
#include <map>
#include <memory>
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
// file the ids survive a restart, also a kill: a new id is in the journal
// beside the state file (CNodeRegistryJournal, "<state>.journal") before
// Register returns it, and Flush folds the journal into the state file,
// replaced atomically when new guids came in (the server calls it once a
// second and at its stop, and the destructor does too). Rewriting the whole
// file for every new guid made the first registrations of a large population
// quadratic and bounded by the disk. Thread-safe.
class CNodeRegistry {
public:
    explicit CNodeRegistry(std::string strStatePath);
    ~CNodeRegistry();
    CNodeRegistry(const CNodeRegistry&) = delete;
    CNodeRegistry& operator=(const CNodeRegistry&) = delete;
    // An empty guid gets a new "2-" guid. False when its id could not be
    // put on the disk: the id must not go out then.
    bool Register(const std::string& strGuid, NODE_IDENTITY& identity);
    size_t Count();
    // Writes the state file when ids were added since the last write.
    void Flush();
    // The journal's writes so far (each one fdatasync); 0 without a state file.
    uint64_t JournalSyncs();

private:
    struct ENTRY {
        std::string strId;
        // The journal line to wait for; 0 when it came from the disk.
        uint64_t nSeq = 0;
    };

    void Load();
    void Add(const std::string& strGuid, const std::string& strId);

    // Taken before m_mutex: one writer at a time, so an older snapshot never
    // lands on disk after a newer one.
    std::mutex m_saveMutex;
    std::mutex m_mutex;
    bool m_bDirty = false;
    std::string m_strStatePath;
    std::unique_ptr<CNodeRegistryJournal> m_pJournal;
    std::map<std::string, ENTRY> m_ids;
    uint64_t m_nNextId = 100001;
};
