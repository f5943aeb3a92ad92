#include "mqtt/CClientCreator.h"

#include "platform/ErrorText.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <future>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// Installs, on the calling thread only, a filter that fails socketpair()
// with EMFILE and lets every other call through. 0, or the errno of the
// refusal.
int RefuseSocketPairsOnThisThread() {
    if (kAuditArch == 0)
        return ENOSYS;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // Both are attributes of this thread; without the TSYNC flag the filter
    // stays on it.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return errno;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 ? 0 : errno;
}
} // namespace

CClientCreator::CClientCreator() {
    std::promise<int> filtered;
    std::future<int> result = filtered.get_future();
    m_thread = std::thread([this, &filtered] {
        filtered.set_value(RefuseSocketPairsOnThisThread());
        Run();
    });
    const int nError = result.get();
    m_bFiltered = nError == 0;
    if (!m_bFiltered) {
        std::printf("MQTT clients keep the library's socket pair (the thread filter is refused: %d %s); each "
                    "agent holds %u descriptors instead of 1\n",
                    nError, ErrorText(nError).c_str(), DescriptorsPerClient());
        std::fflush(stdout);
    }
}

CClientCreator::~CClientCreator() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

bool CClientCreator::Filtered() {
    return m_bFiltered;
}

unsigned CClientCreator::DescriptorsPerClient() {
    return m_bFiltered ? 1 : 3;
}

mosquitto* CClientCreator::Create(const char* pszId, bool bCleanSession, void* pContext) {
    std::promise<std::pair<mosquitto*, int>> done;
    std::future<std::pair<mosquitto*, int>> result = done.get_future();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.emplace_back([&] {
            errno = 0;
            mosquitto* p = mosquitto_new(pszId, bCleanSession, pContext);
            done.set_value({p, errno});
        });
    }
    m_wake.notify_one();
    const auto [p, nError] = result.get();
    if (!p)
        errno = nError;
    return p;
}

void CClientCreator::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_bStop || !m_tasks.empty(); });
        if (m_tasks.empty())
            return;
        std::vector<std::function<void()>> tasks;
        tasks.swap(m_tasks);
        lock.unlock();
        for (auto& task : tasks)
            task();
        lock.lock();
    }
}
