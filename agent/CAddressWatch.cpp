#include "agent/CAddressWatch.h"

#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

CAddressWatch::CAddressWatch() {
    m_nNetlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    m_nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (m_nNetlink < 0 || m_nWake < 0 ||
        bind(m_nNetlink, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return;
    // Bound before the first lookup: a change from now on is seen.
    m_nGeneration.store(1, std::memory_order_release);
    try {
        m_thread = std::thread([this] { WatchThread(); });
    } catch (const std::system_error&) {
        m_nGeneration.store(kNotWatching, std::memory_order_release);
    }
}

CAddressWatch::~CAddressWatch() {
    if (m_thread.joinable()) {
        const uint64_t nOne = 1;
        if (write(m_nWake, &nOne, sizeof(nOne)) == sizeof(nOne))
            m_thread.join();
        else
            m_thread.detach();
    }
    if (m_nNetlink >= 0)
        close(m_nNetlink);
    if (m_nWake >= 0)
        close(m_nWake);
}

CAddressWatch& CAddressWatch::Instance() {
    static CAddressWatch s_watch;
    return s_watch;
}

void CAddressWatch::WatchThread() {
    // What the messages say does not matter, only that they came.
    alignas(nlmsghdr) char buffer[8192];
    pollfd fds[2] = {{m_nNetlink, POLLIN, 0}, {m_nWake, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            return;
        bool bChanged = false;
        for (;;) {
            const ssize_t nRead = recv(m_nNetlink, buffer, sizeof(buffer), 0);
            if (nRead > 0 || (nRead < 0 && errno == ENOBUFS)) {
                bChanged = true;
                continue;
            }
            if (nRead < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            // The socket failed: nothing can be trusted any more.
            m_nGeneration.store(kNotWatching, std::memory_order_release);
            return;
        }
        if (bChanged)
            m_nGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    m_nGeneration.store(kNotWatching, std::memory_order_release);
}
