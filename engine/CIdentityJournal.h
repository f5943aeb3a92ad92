#pragma once
#include "agent/IIdentitySink.h"
#include "engine/Settings.h"
#include "platform/CUniqueFd.h"
#include "platform/TicketProtection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <json/json.h>

// The identities that registrations give during a run, on disk within a
// second or so instead of at the stop only, so that a killed tester comes
// back with the devices the server already knows.
//
// The file beside the settings (Data/PLINTA.journal) takes one compact JSON
// line per changed identity, {"index", "id", "guid", "ticket"} with the
// ticket protected as in the settings. A writer thread gathers what comes
// in for a short while and appends it with one write and one fdatasync, so
// thousands of registrations make a few dozen writes, and the settings file
// itself is never written from any thread but the dialog's. The next start
// folds the journal into the settings' "Node" (Fold), saves them and removes
// the journal (Remove); a stop that saved the settings removes it too.
//
// A line cut short by a crash is the last one and is ignored with a console
// line; what comes after it later starts on a line of its own. A write that
// fails (a full disk) is taken back (ftruncate), said once on the console
// with the file and the error, counted, and tried again with the next batch.
// Once the file holds far more lines than agents it is replaced, atomically,
// by one line per agent.
class CIdentityJournal : public IIdentitySink {
public:
    // An index beyond this is no agent of one process (the kernel's default
    // limit of open files per process is 1,048,576): such a line is damage.
    static constexpr uint32_t kMaxIndex = 1u << 20;

    struct FOLD_RESULT {
        // The file was there and could be read.
        bool bRead = false;
        // Agents whose identity the journal gave.
        size_t nFolded = 0;
    };

    CIdentityJournal(std::string strPath, const CTicketProtection& protection);
    ~CIdentityJournal() override;
    CIdentityJournal(const CIdentityJournal&) = delete;
    CIdentityJournal& operator=(const CIdentityJournal&) = delete;

    void IdentityIssued(uint32_t nNodeIndex, const std::string& strId, const std::string& strGuid,
                        const std::string& strTicket) override;

    // Puts the journal's identities into doc's "Node" (entry i for index i,
    // added where the array is shorter; the last line of an index wins).
    // Tickets are opened; one that cannot be opened reads as empty and is
    // kept in *pUnopened as stored, as LoadSettingsFile does. Call before Start.
    FOLD_RESULT Fold(Json::Value& doc, UNOPENED_TICKETS* pUnopened);
    // Starts the writer thread (nothing when it runs).
    void Start();
    // Writes what is pending and ends the writer thread; the thread's
    // absence does not matter (what came in is written here). A disk that
    // refuses is tried once: the stop does not wait for it.
    void Stop();
    // Deletes the file, once the settings hold everything in it; call with
    // no registration running.
    bool Remove();

    const std::string& Path() const { return m_strPath; }
    // Batches on disk, and writes that failed (each counted).
    uint64_t BatchesWritten() const { return m_nBatches.load(); }
    uint64_t WriteFailures() const { return m_nFailures.load(); }

    // How long the writer gathers identities after the first of a batch.
    std::chrono::milliseconds m_gather{500};
    // Lines beyond which the file is rewritten with one line per agent
    // (also when more than twice as many lines as agents).
    size_t m_nCompactAbove = 4096;

private:
    struct RECORD {
        std::string strId;
        std::string strGuid;
        std::string strTicket;
    };
    using BATCH = std::map<uint32_t, RECORD>;

    void Run();
    bool WriteBatch(const BATCH& batch);
    bool OpenForAppend();
    void Compact();
    void Failed(const char* pszWhat, int nError);

    const std::string m_strPath;
    const CTicketProtection& m_protection;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    BATCH m_pending;
    bool m_bStop = false;
    std::thread m_thread;

    // The file's state: the writer thread's, or that of Fold, Stop and
    // Remove when no writer runs; under m_fileMutex all the same.
    std::mutex m_fileMutex;
    CUniqueFd m_fd;
    uint64_t m_nGoodSize = 0;
    size_t m_nLines = 0;
    // A write was cut short and could not be taken back: the next starts a line.
    bool m_bNeedNewline = false;
    bool m_bFailing = false;
    bool m_bTicketFailed = false;
    bool m_bCompactFailed = false;
    // The last line of each index in the file, for the rewrite.
    std::map<uint32_t, std::string> m_latest;

    std::atomic<uint64_t> m_nBatches{0};
    std::atomic<uint64_t> m_nFailures{0};
};
