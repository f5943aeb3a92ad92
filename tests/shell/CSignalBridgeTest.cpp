// The signal bridge in a child process whose close never ends, as a stop
// that hangs would: the first signal starts the close, any second one
// (the same or the other) ends the process.
#include "shell/CSignalBridge.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
[[noreturn]] void RunHangingClose(int hReport) {
    int argc = 1;
    char szName[] = "bridge";
    char* argv[] = {szName, nullptr};
    QCoreApplication app(argc, argv);
    CSignalBridge bridge([hReport] {
        const char cClosing = 'c';
        [[maybe_unused]] const ssize_t n = write(hReport, &cClosing, 1);
        for (;;)
            pause();
    });
    const char cReady = bridge.IsValid() ? 'r' : 'x';
    [[maybe_unused]] const ssize_t n = write(hReport, &cReady, 1);
    app.exec();
    _exit(0);
}

// The next byte the child reports, or 0 when none comes in time.
char NextReport(int hReport) {
    pollfd fd{hReport, POLLIN, 0};
    char c = 0;
    if (poll(&fd, 1, 10000) == 1 && read(hReport, &c, 1) == 1)
        return c;
    return 0;
}

// The signal that ended the child, 0 when it still ran after 10 s (it is
// then killed).
int EndingSignal(pid_t pid) {
    int nStatus = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &nStatus, WNOHANG) == pid)
            return WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &nStatus, 0);
    return 0;
}
} // namespace

TEST(CSignalBridge, ASecondSignalEndsACloseThatHangs) {
    const struct {
        int nFirst;
        int nSecond;
    } cases[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGINT}, {SIGTERM, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.nFirst)) + ", then " + strsignal(c.nSecond));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            RunHangingClose(fds[1]);
        }
        close(fds[1]);
        EXPECT_EQ(NextReport(fds[0]), 'r');
        kill(pid, c.nFirst);
        EXPECT_EQ(NextReport(fds[0]), 'c');
        kill(pid, c.nSecond);
        EXPECT_EQ(EndingSignal(pid), c.nSecond);
        close(fds[0]);
    }
}
