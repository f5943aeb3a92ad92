#pragma once
#include "platform/CUniqueFd.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The append-only record of the ids a registry hands out, beside its state
// file: one JSON line {"guid": ..., "id": ...} per new guid, on the disk
// (write and fdatasync) before the answer that carries the id goes out.
// Registrations that arrive while one flush runs wait for the next, which
// takes all of them: concurrent registrations share one fdatasync.
//
// The state file stays the readable whole; the registry folds the journal
// into it once a second. Rotate moves the journal aside (".old") before the
// registry takes its snapshot, and RemoveOld drops it once the snapshot is
// on the disk, so a crash at any step leaves every id in one of the three
// files. Thread-safe.
class CNodeRegistryJournal {
public:
    using LineCallback = std::function<void(const std::string& strGuid, const std::string& strId)>;

    explicit CNodeRegistryJournal(std::string strPath);
    CNodeRegistryJournal(const CNodeRegistryJournal&) = delete;
    CNodeRegistryJournal& operator=(const CNodeRegistryJournal&) = delete;

    // Calls fnLine for every complete line of the old and the current journal,
    // in the order written; a torn last line (a crash inside a write) is cut
    // off the file. Then opens the journal for appending. Returns whether
    // there were lines or a torn rest: the registry then writes its state.
    bool Open(const LineCallback& fnLine);
    bool IsOpen();

    // Queues a line; the number to wait for. Cheap: no disk access.
    uint64_t Queue(const std::string& strGuid, const std::string& strId);
    // Returns once the line numbered nSeq is on the disk; false when the
    // write or the flush failed (the lines stay queued for the next try).
    bool WaitDurable(uint64_t nSeq);

    // Before the registry's snapshot: the journal so far becomes the old one
    // (unless an old one is still there, then the current one is kept on).
    void Rotate();
    // After the snapshot reached the disk: the old journal is covered.
    void RemoveOld();

    // Writes and flushes done so far (each covering one or more lines).
    uint64_t SyncCount();

private:
    // Under m_mutex with m_bBusy set by the caller.
    bool OpenCurrent();

    std::string m_strPath;
    std::string m_strOldPath;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Only the thread that set m_bBusy touches m_fd and m_nSize.
    bool m_bBusy = false;
    CUniqueFd m_fd;
    uint64_t m_nSize = 0;
    bool m_bOld = false;
    std::string m_strPending;
    uint64_t m_nQueued = 0;
    uint64_t m_nDurable = 0;
    uint64_t m_nFailures = 0;
    uint64_t m_nFailedUpTo = 0;
    uint64_t m_nSyncs = 0;
    bool m_bFailureShown = false;
};
