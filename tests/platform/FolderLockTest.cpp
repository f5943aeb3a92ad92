#include "platform/CFolderLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// A child that takes the lock, says so through a pipe, and holds it for nHoldMs.
pid_t HoldInChild(const std::string& strFolder, int nHoldMs) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        CFolderLock lock;
        const char cTaken = lock.Take(strFolder, std::chrono::milliseconds(0)) == CFolderLock::RESULT::TAKEN;
        if (write(fds[1], &cTaken, 1) != 1)
            _exit(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(nHoldMs));
        _exit(0);
    }
    close(fds[1]);
    char cTaken = 0;
    const bool bTaken = pid > 0 && read(fds[0], &cTaken, 1) == 1 && cTaken == 1;
    close(fds[0]);
    return bTaken ? pid : -1;
}

int Reap(pid_t pid) {
    int nStatus = 0;
    return waitpid(pid, &nStatus, 0) == pid && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}
} // namespace

// While another process holds the folder, a copy that does not wait is told
// who; one that waits gets the lock once the holder is gone (an update's new
// program starting while the old ends); a missing folder is made.
TEST(FolderLockTest, OneHolderAtATimeAndTheNextWaitsBriefly) {
    char szTemplate[] = "/tmp/plinta-folderlock-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string strFolder = std::string(szTemplate) + "/Data";

    const pid_t holder = HoldInChild(strFolder, 60000);
    ASSERT_GT(holder, 0);
    {
        CFolderLock lock;
        EXPECT_EQ(lock.Take(strFolder, std::chrono::milliseconds(200)), CFolderLock::RESULT::HELD);
        EXPECT_EQ(lock.Holder(), holder);
        EXPECT_NE(lock.Line().find(strFolder + " is held by process " + std::to_string(holder)),
                  std::string::npos)
            << lock.Line();
    }
    kill(holder, SIGKILL);
    Reap(holder);

    const pid_t leaving = HoldInChild(strFolder, 500);
    ASSERT_GT(leaving, 0);
    CFolderLock lock;
    EXPECT_EQ(lock.Take(strFolder, std::chrono::seconds(3)), CFolderLock::RESULT::TAKEN) << lock.Line();
    EXPECT_EQ(Reap(leaving), 0);
    // The file names this process for the next copy.
    CFolderLock next;
    EXPECT_EQ(next.Take(strFolder, std::chrono::milliseconds(0)), CFolderLock::RESULT::HELD);
    EXPECT_EQ(next.Holder(), getpid());
    std::filesystem::remove_all(szTemplate);
}
