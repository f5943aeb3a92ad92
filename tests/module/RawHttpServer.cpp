#include "tests/module/RawHttpServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
struct CONNECTION {
    int fd;
    std::string strBuffer;
    // What is still to be sent one byte at a time, and when the next goes.
    std::string strTrickle;
    std::chrono::steady_clock::time_point next;
};

// The whole text, or false once the peer has gone.
bool SendAll(int fd, const std::string& strText) {
    size_t nDone = 0;
    while (nDone < strText.size()) {
        const ssize_t n = send(fd, strText.data() + nDone, strText.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// Length of the first complete request in the buffer, 0 while incomplete.
size_t CompleteRequest(const std::string& strBuffer) {
    const size_t nHeadEnd = strBuffer.find("\r\n\r\n");
    if (nHeadEnd == std::string::npos)
        return 0;
    size_t nBody = 0;
    size_t nPos = 0;
    while ((nPos = strBuffer.find("\r\n", nPos)) != std::string::npos && nPos < nHeadEnd) {
        nPos += 2;
        if (strncasecmp(strBuffer.c_str() + nPos, "Content-Length:", 15) == 0)
            nBody = std::strtoul(strBuffer.c_str() + nPos + 15, nullptr, 10);
    }
    const size_t nTotal = nHeadEnd + 4 + nBody;
    return strBuffer.size() >= nTotal ? nTotal : 0;
}
} // namespace

RawHttpServer::RawHttpServer(std::string strResponse, bool bSilent)
    : RawHttpServer(std::move(strResponse), bSilent ? RAW_ANSWER::SILENT : RAW_ANSWER::WHOLE) {}

RawHttpServer::RawHttpServer(std::string strResponse, RAW_ANSWER answer)
    : m_strResponse(std::move(strResponse)), m_answer(answer) {
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(addr);
    if (m_nListen >= 0 && bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        listen(m_nListen, 16) == 0 &&
        getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &nLength) == 0)
        m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
    m_bStop = true;
    m_thread.join();
    if (m_nListen >= 0)
        close(m_nListen);
}

std::vector<std::string> RawHttpServer::Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void RawHttpServer::Serve() {
    std::vector<CONNECTION> connections;
    while (!m_bStop) {
        std::vector<pollfd> fds{{m_nListen, POLLIN, 0}};
        for (const auto& c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        // Also woken every 20 ms for the bytes that go one at a time.
        if (poll(fds.data(), fds.size(), 20) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connections.push_back({fd, {}, {}, {}});
                ++m_nConnections;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (CONNECTION& c : connections) {
            if (c.fd < 0 || c.strTrickle.empty() || now < c.next)
                continue;
            if (send(c.fd, c.strTrickle.data(), 1, MSG_NOSIGNAL) != 1) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.strTrickle.erase(0, 1);
            c.next = now + std::chrono::seconds(1);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            CONNECTION& c = connections[i - 1];
            if (c.fd < 0)
                continue;
            char buffer[8192];
            const ssize_t n = read(c.fd, buffer, sizeof(buffer));
            if (n <= 0) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.strBuffer.append(buffer, static_cast<size_t>(n));
            while (const size_t nRequest = CompleteRequest(c.strBuffer)) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back(c.strBuffer.substr(0, nRequest));
                }
                c.strBuffer.erase(0, nRequest);
                if (m_answer == RAW_ANSWER::ONE_BYTE_A_SECOND) {
                    c.strTrickle += m_strResponse;
                    continue;
                }
                if (m_answer == RAW_ANSWER::SILENT)
                    continue;
                if (!SendAll(c.fd, m_strResponse) || m_answer == RAW_ANSWER::THEN_CLOSE) {
                    close(c.fd);
                    c.fd = -1;
                    break;
                }
            }
        }
        std::erase_if(connections, [](const CONNECTION& c) { return c.fd < 0; });
    }
    for (const auto& c : connections)
        close(c.fd);
}

std::vector<std::string> RawHttpServer::HeaderLines(const std::string& strRequest) {
    std::vector<std::string> lines;
    const size_t nHeadEnd = strRequest.find("\r\n\r\n");
    for (size_t nPos = 0; nPos < nHeadEnd;) {
        const size_t nEnd = strRequest.find("\r\n", nPos);
        lines.push_back(strRequest.substr(nPos, nEnd - nPos));
        nPos = nEnd + 2;
    }
    return lines;
}

std::string RawHttpServer::Body(const std::string& strRequest) {
    const size_t nHeadEnd = strRequest.find("\r\n\r\n");
    return nHeadEnd == std::string::npos ? "" : strRequest.substr(nHeadEnd + 4);
}
