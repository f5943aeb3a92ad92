#include "platform/CAcceptor.h"
#include "platform/ListenSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

CUniqueFd Listen(int& nPort) {
    std::string strError;
    CUniqueFd fd = ListenTcp("127.0.0.1", 0, 256, nPort, strError);
    EXPECT_TRUE(fd.Valid()) << strError;
    return fd;
}

CUniqueFd Connect(int nPort) {
    CUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return CUniqueFd();
    return fd;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Connections that arrive together are all taken, each non-blocking and
// close-on-exec; the loop stops when told, idle or not.
TEST(Acceptor, TakesABurstAndStops) {
    int nPort = 0;
    CAcceptor acceptor;
    std::string strError;
    ASSERT_TRUE(acceptor.Open(Listen(nPort), strError)) << strError;
    constexpr int kClients = 200;
    std::vector<CUniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Connect(nPort));
        ASSERT_TRUE(clients.back().Valid());
    }
    std::vector<CUniqueFd> accepted;
    bool bAllNonBlocking = true;
    CAcceptor::HANDLERS handlers;
    handlers.onAccepted = [&](CUniqueFd fd) {
        const int nFl = fcntl(fd.Get(), F_GETFL);
        const int nFd = fcntl(fd.Get(), F_GETFD);
        bAllNonBlocking = bAllNonBlocking && (nFl & O_NONBLOCK) && (nFd & FD_CLOEXEC);
        accepted.push_back(std::move(fd));
        if (accepted.size() == kClients)
            acceptor.Stop();
    };
    std::thread loop([&] { acceptor.Run(handlers); });
    loop.join();
    EXPECT_EQ(accepted.size(), size_t{kClients});
    EXPECT_TRUE(bAllNonBlocking);

    // Idle, with a wake the owner asked for far away: the stop from another
    // thread ends it at once.
    CAcceptor idle;
    ASSERT_TRUE(idle.Open(Listen(nPort), strError)) << strError;
    CAcceptor::HANDLERS far;
    far.nextWake = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
    const auto start = std::chrono::steady_clock::now();
    std::thread idleLoop([&] { idle.Run(far); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle.Stop();
    idleLoop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // Stopped before it ran: it returns at its first wait.
    CAcceptor early;
    ASSERT_TRUE(early.Open(Listen(nPort), strError)) << strError;
    early.Stop();
    early.Run({});
}

// Out of descriptors, the queued connections do not wake the loop at every
// turn; once descriptors are free again they are taken. In a child, whose
// descriptor limit can be lowered without touching the test program.
TEST(Acceptor, OutOfDescriptorsRestsThenResumes) {
    int nPort = 0;
    CUniqueFd listen = Listen(nPort);
    constexpr int kClients = 20;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The lowest free descriptor numbers tell how many are open.
        int nFree = dup(0);
        close(nFree);
        CAcceptor acceptor;
        std::string strError;
        if (!acceptor.Open(std::move(listen), strError))
            _exit(10);
        // Room for four connections beyond what is open now (the epoll and
        // eventfd included).
        nFree = dup(0);
        close(nFree);
        const rlimit limit{static_cast<rlim_t>(nFree + 4), static_cast<rlim_t>(nFree + 4)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(11);
        std::vector<CUniqueFd> held;
        int nAccepted = 0;
        int nTurns = 0;
        const auto start = std::chrono::steady_clock::now();
        const double dCpuStart = ProcessCpuSeconds();
        double dCpuFull = -1;
        CAcceptor::HANDLERS handlers;
        handlers.onAccepted = [&](CUniqueFd fd) {
            ++nAccepted;
            // Held during the first second only, closed at once after it.
            if (dCpuFull < 0)
                held.push_back(std::move(fd));
            if (nAccepted == kClients)
                acceptor.Stop();
        };
        handlers.nextWake = [&] {
            return dCpuFull < 0 ? start + std::chrono::seconds(1)
                                : std::chrono::steady_clock::time_point::max();
        };
        handlers.onTurn = [&](std::chrono::steady_clock::time_point now) {
            ++nTurns;
            // A second with every descriptor taken, then they are let go.
            if (dCpuFull < 0 && now >= start + std::chrono::seconds(1)) {
                dCpuFull = ProcessCpuSeconds() - dCpuStart;
                held.clear();
            }
            // Nothing else wakes it: without the rest after EMFILE the
            // listener would turn the loop at once, every time.
            if (nTurns > 1000)
                acceptor.Stop();
        };
        acceptor.Run(handlers);
        if (nTurns > 1000)
            _exit(12);
        if (dCpuFull < 0 || dCpuFull > 0.5)
            _exit(13);
        _exit(nAccepted == kClients ? 0 : 14);
    }
    listen.Reset();
    std::vector<CUniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Connect(nPort));
        ASSERT_TRUE(clients.back().Valid());
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "10/11: setup, 12: spun, 13: processor time, 14: not all taken";
}

} // namespace
