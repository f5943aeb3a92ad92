#pragma once
#include "platform/CUniqueFd.h"

#include <chrono>
#include <string>
#include <sys/types.h>

// One tester per program folder: an exclusive lock (flock) on ".plinta.lock"
// in its "Data" folder, held for as long as the object lives (the process's
// life), with the holder's process id written into the file for the next
// copy to name. The descriptor is closed on exec, so a program the tester
// starts (an update) does not inherit the lock; the lock goes with the
// process however it ends, kill -9 included.
class CFolderLock {
public:
    enum class RESULT {
        TAKEN,
        // Another process holds it: Line() names the folder and the holder.
        HELD,
        // No lock can be had here (the folder cannot be made, a file system
        // without locks): Line() says why.
        FAILED,
    };

    CFolderLock() = default;
    CFolderLock(const CFolderLock&) = delete;
    CFolderLock& operator=(const CFolderLock&) = delete;

    // Makes strFolder when it is missing, then takes the lock; while another
    // holds it, tries again for up to retry (an update's new program starts
    // while the old one is still on its way out).
    RESULT Take(const std::string& strFolder, std::chrono::milliseconds retry);
    // The console line of a result other than TAKEN.
    const std::string& Line() const { return m_strLine; }
    // The holder named in the file when HELD; 0 when it could not be read.
    pid_t Holder() const { return m_holder; }

    static constexpr const char* kFileName = ".plinta.lock";

private:
    CUniqueFd m_fd;
    std::string m_strLine;
    pid_t m_holder = 0;
};
