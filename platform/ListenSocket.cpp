#include "platform/ListenSocket.h"

#include "platform/ErrorText.h"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

CUniqueFd ListenTcp(const std::string& strHost, int nPort, int nBacklog, int& nBoundPort,
                    std::string& strError) {
    nBoundPort = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* pList = nullptr;
    const int nResolved = getaddrinfo(strHost.c_str(), std::to_string(nPort).c_str(), &hints, &pList);
    if (nResolved != 0) {
        strError = gai_strerror(nResolved);
        return {};
    }
    strError = "no address";
    CUniqueFd result;
    for (const addrinfo* p = pList; p && !result.Valid(); p = p->ai_next) {
        CUniqueFd fd(socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol));
        if (!fd.Valid()) {
            strError = ErrorText(errno);
            continue;
        }
        // SO_REUSEADDR lets a restarted server bind while its last
        // connections linger in TIME_WAIT; it never lets two listeners share
        // a port. SO_REUSEPORT would: a second server on a taken port would
        // bind, say it serves, and take every other connection of the first.
        const int nOn = 1;
        setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
        if (bind(fd.Get(), p->ai_addr, p->ai_addrlen) != 0 || listen(fd.Get(), nBacklog) != 0) {
            strError = ErrorText(errno);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t nLength = sizeof(bound);
        if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &nLength) != 0) {
            strError = ErrorText(errno);
            continue;
        }
        nBoundPort = bound.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        result = std::move(fd);
        strError.clear();
    }
    freeaddrinfo(pList);
    return result;
}
