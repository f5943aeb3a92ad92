#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct mosquitto;

// Creates the library's client handles on a thread of its own, on which
// socketpair() fails.
//
// Why: every new library client opens a socket pair with which its own loop
// would wake itself, and every packet queued on the client writes one byte
// into it. The tester runs its own loops, so nothing ever reads the pair:
// each client would hold two more descriptors (three per agent instead of
// one, against the process's limit) and up to a socket buffer of
// kernel memory that fills with wake-up bytes. The library tolerates a pair
// it could not open and then writes nothing into it. So the one thread that
// creates clients carries a seccomp filter, installed on that thread alone
// (no other thread, no process limit is touched), that answers socketpair()
// with EMFILE. Where the kernel refuses the filter, clients are created as
// usual and keep their pair; the constructor then says so on the console,
// once, since every agent then holds three descriptors instead of one.
class CClientCreator {
public:
    CClientCreator();
    ~CClientCreator();
    CClientCreator(const CClientCreator&) = delete;
    CClientCreator& operator=(const CClientCreator&) = delete;

    // mosquitto_new(pszId, clean session, pContext) on the creating thread;
    // null with errno set as the library left it.
    mosquitto* Create(const char* pszId, bool bCleanSession, void* pContext);
    // Whether the filter is in place (clients come without the pair).
    bool Filtered();
    // Descriptors a connected client holds: its socket, and the pair where
    // the filter is not in place.
    unsigned DescriptorsPerClient();

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::function<void()>> m_tasks;
    bool m_bStop = false;
    bool m_bFiltered = false;
    std::thread m_thread;
};
