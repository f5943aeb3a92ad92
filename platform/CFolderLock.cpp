/*
 * Takes an exclusive flock on a file in the given folder and keeps the descriptor in the object,
 * which is what keeps the lock. The lock alone decides who runs; the process id in the file only
 * serves the message. A failed attempt closes its descriptor and leaves a line of text instead.
 */
#include "platform/CFolderLock.h"

#include "platform/ErrorText.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
// Reads at most 31 bytes, so the zero-filled buffer stays terminated. "1234\n" gives 1234; an
// empty file or text without a positive number gives 0.
pid_t ReadHolder(int fd) {
    char szText[32] = {};
    const ssize_t n = pread(fd, szText, sizeof(szText) - 1, 0);
    if (n <= 0)
        return 0;
    char* pEnd = nullptr;
    const long nPid = std::strtol(szText, &pEnd, 10);
    return nPid > 0 && pEnd != szText ? static_cast<pid_t>(nPid) : 0;
}
} // namespace

CFolderLock::RESULT CFolderLock::Take(const std::string& strFolder, std::chrono::milliseconds retry) {
    const std::string strPath = strFolder + "/" + kFileName;
    if (mkdir(strFolder.c_str(), 0777) != 0 && errno != EEXIST) {
        m_strLine = "folder lock: " + strFolder + " cannot be made: " + ErrorText(errno);
        return RESULT::FAILED;
    }
    // Opening never changes the file: a copy that finds the lock held leaves it as it was.
    CUniqueFd fd(open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.Valid()) {
        m_strLine = "folder lock: " + strPath + " cannot be opened: " + ErrorText(errno);
        return RESULT::FAILED;
    }
    const auto deadline = std::chrono::steady_clock::now() + retry;
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            m_strLine = "folder lock: " + strPath + " cannot be locked: " + ErrorText(errno);
            return RESULT::FAILED;
        }
        // Tested after a failed try, so a retry of 0 still makes one attempt. With 120 ms the
        // tries fall at about 0, 50, 100 and 150 ms, and the last one gives up.
        if (std::chrono::steady_clock::now() >= deadline) {
            m_holder = ReadHolder(fd.Get());
            m_strLine =
                "Another tester runs in this folder: " + strFolder + " is held by " +
                (m_holder > 0 ? "process " + std::to_string(m_holder) : std::string("another process")) +
                " (" + strPath + "); this copy ends";
            return RESULT::HELD;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string strPid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd.Get(), 0) != 0 ||
        pwrite(fd.Get(), strPid.data(), strPid.size(), 0) != static_cast<ssize_t>(strPid.size())) {
        // The lock holds all the same; only a second copy's line misses the number.
    }
    // From here the lock lives as long as this object; the earlier returns close fd and hold
    // nothing.
    m_fd = std::move(fd);
    m_strLine.clear();
    return RESULT::TAKEN;
}
