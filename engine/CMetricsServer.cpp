#include "engine/CMetricsServer.h"

#include "platform/ListenSocket.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

// A server of its own rather than the HTTP library the stand-in uses: that
// library times each read, not the request, so a client that sends a header
// line every few seconds holds one of its threads as long as it likes; it
// takes every connection it is offered and parks each on a thread; it
// bounds the length of a header line but not their number; its stop joins
// threads that are still reading from clients; and it sets SO_REUSEPORT, so
// that a second tester on the same port also listens and takes every other
// scrape. None of that can be changed from outside it. The endpoint has one
// route and a text of some kilobytes a second to serve: one thread with
// non-blocking sockets (a CAcceptor loop) does that with every
// bound in one place.

namespace {
// Scrapers connect one at a time; a longer queue only holds what the
// connection cap would close anyway.
constexpr int kBacklog = 16;

std::string Reply(int nStatus, const char* pszReason, const char* pszType, const std::string& strBody) {
    std::string strText =
        "HTTP/1.1 " + std::to_string(nStatus) + " " + pszReason + "\r\nContent-Type: " + pszType +
        "\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\nConnection: close\r\n\r\n";
    strText += strBody;
    return strText;
}

std::string PlainReply(int nStatus, const char* pszReason, const std::string& strBody) {
    return Reply(nStatus, pszReason, "text/plain; charset=utf-8", strBody);
}

// Where the head ends (after its blank line), npos while it has not.
size_t HeadEnd(const std::string& strHead) {
    const size_t nCrLf = strHead.find("\r\n\r\n");
    const size_t nLf = strHead.find("\n\n");
    if (nCrLf == std::string::npos && nLf == std::string::npos)
        return std::string::npos;
    return nCrLf < nLf ? nCrLf + 4 : nLf + 2;
}
} // namespace

bool CMetricsServer::SplitAddress(const std::string& strAddress, std::string& strHost, int& nPort) {
    const size_t nColon = strAddress.rfind(':');
    if (nColon == std::string::npos || nColon == 0 || nColon + 1 == strAddress.size() ||
        strAddress.size() - nColon - 1 > 5)
        return false;
    int nValue = 0;
    for (size_t i = nColon + 1; i < strAddress.size(); ++i) {
        const char c = strAddress[i];
        if (c < '0' || c > '9')
            return false;
        nValue = nValue * 10 + (c - '0');
    }
    if (nValue > 65535)
        return false;
    std::string strName = strAddress.substr(0, nColon);
    if (strName.front() == '[') {
        if (strName.size() < 3 || strName.back() != ']')
            return false;
        strName = strName.substr(1, strName.size() - 2);
    } else if (strName.find(':') != std::string::npos) {
        // An IPv6 address without brackets cannot be told from its port.
        return false;
    }
    strHost = std::move(strName);
    nPort = nValue;
    return true;
}

CMetricsServer::CMetricsServer(const std::string& strAddress, Render render) : m_render(std::move(render)) {
    std::string strHost;
    int nPort = 0;
    if (!SplitAddress(strAddress, strHost, nPort)) {
        std::printf("metrics: cannot listen on \"%s\": not host:port\n", strAddress.c_str());
        std::fflush(stdout);
        return;
    }
    std::string strError;
    int nBound = 0;
    CUniqueFd listen = ListenTcp(strHost, nPort, kBacklog, nBound, strError);
    if (!listen.Valid() || !m_acceptor.Open(std::move(listen), strError)) {
        std::printf("metrics: cannot listen on %s: %s\n", strAddress.c_str(), strError.c_str());
        std::fflush(stdout);
        m_acceptor.CloseListener();
        return;
    }
    m_nPort = nBound;
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "metrics");
        Run();
    });
    const bool bV6 = strHost.find(':') != std::string::npos;
    std::printf("metrics: http://%s%s%s:%d/metrics\n", bV6 ? "[" : "", strHost.c_str(), bV6 ? "]" : "",
                m_nPort);
    std::fflush(stdout);
}

CMetricsServer::~CMetricsServer() {
    if (!m_thread.joinable())
        return;
    // The loop sees it even if it has not reached its first wait yet.
    m_acceptor.Stop();
    m_thread.join();
}

void CMetricsServer::Watch(int fd, uint64_t nKey, uint32_t nEvents, bool bAdd) {
    m_acceptor.Watch(fd, nKey, nEvents, bAdd);
}

void CMetricsServer::Run() {
    CAcceptor::HANDLERS handlers;
    handlers.onAccepted = [this](CUniqueFd fd) { Accepted(std::move(fd)); };
    handlers.onEvent = [this](uint64_t nKey, uint32_t nEvents) { OnEvents(nKey, nEvents); };
    handlers.nextWake = [this] {
        return m_connections.empty() ? std::chrono::steady_clock::time_point::max()
                                     : m_connections.begin()->second.deadline;
    };
    handlers.onTurn = [this](std::chrono::steady_clock::time_point now) {
        while (!m_connections.empty() && m_connections.begin()->second.deadline <= now)
            m_connections.erase(m_connections.begin());
    };
    m_acceptor.Run(handlers);
}

void CMetricsServer::Accepted(CUniqueFd fd) {
    // The oldest has had the longest of its deadline: a scraper that is
    // still there after it is the least likely to be one.
    if (m_connections.size() >= kMaxConnections)
        m_connections.erase(m_connections.begin());
    const uint64_t nKey = m_nNextKey++;
    CONNECTION& conn = m_connections[nKey];
    conn.fd = std::move(fd);
    conn.deadline = std::chrono::steady_clock::now() + kDeadline;
    Watch(conn.fd.Get(), nKey, EPOLLIN, true);
}

void CMetricsServer::OnEvents(uint64_t nKey, uint32_t nEvents) {
    const auto it = m_connections.find(nKey);
    // Closed earlier in the same batch (made room for another, or its time
    // was up).
    if (it == m_connections.end())
        return;
    CONNECTION& conn = it->second;
    bool bKeep = true;
    if (conn.bDraining) {
        bKeep = Drain(conn);
    } else if (conn.strAnswer.empty()) {
        bKeep = ReadHead(conn);
        if (bKeep && !conn.strAnswer.empty()) {
            Watch(conn.fd.Get(), nKey, EPOLLOUT, false);
            bKeep = Write(conn, nKey);
        }
    } else if (nEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
        bKeep = Write(conn, nKey);
    }
    if (!bKeep)
        m_connections.erase(it);
}

bool CMetricsServer::ReadHead(CONNECTION& conn) {
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = recv(conn.fd.Get(), buffer.data(), buffer.size(), 0);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            break;
        }
        const size_t nRoom = kMaxHeadBytes - conn.strHead.size();
        conn.strHead.append(buffer.data(), std::min(static_cast<size_t>(n), nRoom));
        if (HeadEnd(conn.strHead) != std::string::npos || conn.strHead.size() >= kMaxHeadBytes)
            break;
    }
    if (HeadEnd(conn.strHead) != std::string::npos || conn.strHead.size() >= kMaxHeadBytes)
        Answer(conn);
    return true;
}

void CMetricsServer::Answer(CONNECTION& conn) {
    if (HeadEnd(conn.strHead) == std::string::npos) {
        conn.strAnswer = PlainReply(431, "Request Header Fields Too Large",
                                    "the request head is over " + std::to_string(kMaxHeadBytes) + " bytes\n");
        return;
    }
    const std::string strLine = conn.strHead.substr(0, conn.strHead.find_first_of("\r\n"));
    const size_t nFirst = strLine.find(' ');
    const size_t nSecond = nFirst == std::string::npos ? std::string::npos : strLine.find(' ', nFirst + 1);
    if (nSecond == std::string::npos || strLine.find(' ', nSecond + 1) != std::string::npos ||
        strLine.compare(nSecond + 1, 7, "HTTP/1.") != 0 || nFirst == 0 || nSecond == nFirst + 1) {
        conn.strAnswer = PlainReply(400, "Bad Request", "not an HTTP/1 request line\n");
        return;
    }
    const std::string strMethod = strLine.substr(0, nFirst);
    const std::string strTarget = strLine.substr(nFirst + 1, nSecond - nFirst - 1);
    if (strMethod != "GET" || strTarget.substr(0, strTarget.find('?')) != "/metrics") {
        conn.strAnswer = PlainReply(404, "Not Found", "only GET /metrics is served here\n");
        return;
    }
    try {
        conn.strAnswer = Reply(200, "OK", "text/plain; version=0.0.4; charset=utf-8", m_render());
    } catch (const std::exception& e) {
        conn.strAnswer = PlainReply(500, "Internal Server Error", std::string(e.what()) + "\n");
    }
}

bool CMetricsServer::Write(CONNECTION& conn, uint64_t nKey) {
    while (conn.nSent < conn.strAnswer.size()) {
        const ssize_t n = send(conn.fd.Get(), conn.strAnswer.data() + conn.nSent,
                               conn.strAnswer.size() - conn.nSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        conn.nSent += static_cast<size_t>(n);
    }
    shutdown(conn.fd.Get(), SHUT_WR);
    conn.bDraining = true;
    conn.strAnswer = std::string();
    conn.strHead = std::string();
    Watch(conn.fd.Get(), nKey, EPOLLIN, false);
    return Drain(conn);
}

bool CMetricsServer::Drain(CONNECTION& conn) {
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = recv(conn.fd.Get(), buffer.data(), buffer.size(), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}
