/*
 * Puts a non-blocking socket, with or without TLS, behind the blocking read and write calls that
 * the HTTP library expects. BeginRequest sets a deadline and clears the byte counts; reads then go
 * through Fill into one buffer, and Account decides how much of it may pass on. Wherever the
 * socket would block, WaitFor polls it together with the stop descriptor for the time left.
 * Failures are kept in flags that are not cleared: broken ends reading and writing, over budget
 * ends reading alone, so that a refusal can still be sent.
 */
#include "devserver/CHostStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {
// Any family other than IPv6 is read as IPv4. The zeroed text leaves ip empty if the conversion
// fails.
void AddressOf(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
        port = ntohs(v4.sin_port);
    }
    ip = text;
}
} // namespace

CHostStream::CHostStream(CUniqueFd fd, SSL_CTX* pTls, int nStopFd, const HTTP_LIMITS& limits)
    : m_fd(std::move(fd)), m_nStopFd(nStopFd), m_limits(limits) {
    // A constructor has no result to return, so a failed TLS setup is kept as m_bBroken, and
    // Handshake() then returns false before it touches m_pSsl.
    if (pTls) {
        m_pSsl.reset(SSL_new(pTls));
        if (!m_pSsl || SSL_set_fd(m_pSsl.get(), m_fd.Get()) != 1)
            m_bBroken = true;
    }
    m_bHandshaken = !pTls;
}

CHostStream::~CHostStream() {
    if (m_pSsl && m_bHandshaken && !m_bBroken && !m_bGoodbyeSent)
        SSL_shutdown(m_pSsl.get());
    if (m_bBroken) {
        // Cut off: what is still queued for the client goes with it (a reset,
        // not a slow trickle of an answer that will never be whole).
        const linger reset{1, 0};
        setsockopt(m_fd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
}

void CHostStream::BeginDrain() {
    if (m_pSsl && m_bHandshaken && !m_bGoodbyeSent)
        SSL_shutdown(m_pSsl.get());
    // Set for plain connections too; with TLS it keeps the destructor from sending a second
    // close_notify.
    m_bGoodbyeSent = true;
    shutdown(m_fd.Get(), SHUT_WR);
}

bool CHostStream::Drain() {
    for (;;) {
        const ssize_t n = recv(m_fd.Get(), m_buffer.data(), m_buffer.size(), 0);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        // True means the socket is empty for now but still open, so the caller has to watch it
        // again. The client's end (0) and any other error give false.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// The buffer is left alone: bytes of a pipelined request read earlier are still in it and count
// against the new request's budgets once they are handed out.
void CHostStream::BeginRequest() {
    m_deadline = std::chrono::steady_clock::now() + m_limits.requestDeadline;
    m_bInHead = true;
    m_nHeadBytes = 0;
    m_nLineBytes = 0;
    m_bLineStartsCr = false;
    m_nBodyBytes = 0;
}

bool CHostStream::WaitFor(short nEvents) {
    // Rounded up, so that 0.3 ms left polls for 1 ms; rounded down it would be 0 and count as
    // expired too early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        m_bBroken = true;
        return false;
    }
    pollfd fds[2] = {{m_fd.Get(), nEvents, 0}, {m_nStopFd, POLLIN, 0}};
    const int nReady = poll(fds, 2, static_cast<int>(left.count()));
    // A signal is no failure: the caller tries its operation again and, if that still blocks,
    // comes back here with the time left worked out anew.
    if (nReady < 0 && errno == EINTR)
        return true;
    // 0 is the deadline passing. Anything on the stop descriptor wins even if the socket is ready
    // as well.
    if (nReady <= 0 || fds[1].revents != 0) {
        m_bBroken = true;
        return false;
    }
    return true;
}

bool CHostStream::Handshake() {
    if (m_bHandshaken)
        return true;
    if (m_bBroken)
        return false;
    for (;;) {
        const int nResult = SSL_accept(m_pSsl.get());
        if (nResult == 1) {
            m_bHandshaken = true;
            return true;
        }
        // OpenSSL may need either direction to go on, whichever call was made, so the wait follows
        // its error and not the name of the operation. The same holds in Fill and write.
        const int nError = SSL_get_error(m_pSsl.get(), nResult);
        if (nError == SSL_ERROR_WANT_READ) {
            if (!WaitFor(POLLIN))
                return false;
        } else if (nError == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(POLLOUT))
                return false;
        } else {
            m_bBroken = true;
            return false;
        }
    }
}

bool CHostStream::HasBuffered() const {
    // Records that OpenSSL has already taken off the socket are invisible to epoll; a connection
    // handed back with them would sit idle until it timed out.
    return m_nBufferStart < m_nBufferEnd || (m_pSsl && SSL_has_pending(m_pSsl.get()));
}

bool CHostStream::is_readable() const {
    return !m_bBroken && !m_bOverBudget;
}

bool CHostStream::is_writable() const {
    return !m_bBroken && std::chrono::steady_clock::now() < m_deadline;
}

// Reads what the connection has into the buffer; false at its end (the
// client's, or with the stream broken: deadline, stop, error).
bool CHostStream::Fill() {
    // Discards the buffer, so it may only be called once everything in it has been handed out, as
    // read() checks.
    m_nBufferStart = m_nBufferEnd = 0;
    for (;;) {
        if (m_pSsl) {
            const int nRead = SSL_read(m_pSsl.get(), m_buffer.data(), static_cast<int>(m_buffer.size()));
            if (nRead > 0) {
                m_nBufferEnd = static_cast<size_t>(nRead);
                return true;
            }
            const int nError = SSL_get_error(m_pSsl.get(), nRead);
            if (nError == SSL_ERROR_WANT_READ) {
                if (!WaitFor(POLLIN))
                    return false;
                continue;
            }
            if (nError == SSL_ERROR_WANT_WRITE) {
                if (!WaitFor(POLLOUT))
                    return false;
                continue;
            }
            // Only a close_notify counts as an orderly end with TLS; a connection that just stops
            // is broken.
            if (nError == SSL_ERROR_ZERO_RETURN)
                m_bClientEnded = true;
            else
                m_bBroken = true;
            return false;
        }
        const ssize_t nRead = recv(m_fd.Get(), m_buffer.data(), m_buffer.size(), 0);
        if (nRead > 0) {
            m_nBufferEnd = static_cast<size_t>(nRead);
            return true;
        }
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(POLLIN))
                return false;
            continue;
        }
        if (nRead == 0)
            m_bClientEnded = true;
        else
            m_bBroken = true;
        return false;
    }
}

// How many of the next nBytes the request's budgets let through; marks
// the stream broken when a budget runs out.
size_t CHostStream::Account(size_t nBytes) {
    // Follows the head byte by byte across calls, as a line may be split between reads. For "GET /
    // HTTP/1.1\r\n", "Host: a\r\n", "\r\n" the lines are 16, 9 and 2 bytes long; the last starts
    // with CR and ends at head byte 27, so the head is over and what follows counts as body.
    size_t n = 0;
    while (n < nBytes && m_bInHead) {
        const char c = m_buffer[m_nBufferStart + n];
        // The byte that goes over is withheld, but those before it are still delivered; the next
        // read then fails.
        if (++m_nHeadBytes > m_limits.nMaxHeadBytes) {
            m_bOverBudget = true;
            return n;
        }
        if (m_nLineBytes++ == 0)
            m_bLineStartsCr = c == '\r';
        if (c == '\n') {
            // Not the request line: an empty line there is the library's
            // to refuse, not the end of a head.
            if (m_nLineBytes == 2 && m_bLineStartsCr && m_nHeadBytes > 2)
                m_bInHead = false;
            m_nLineBytes = 0;
        }
        ++n;
    }
    // A single read can hold the end of the head and the start of the body; only the rest after
    // the head is charged here.
    const size_t nBody = nBytes - n;
    // The body as sent: chunk sizes and trailers count, given the room
    // of a head.
    if (m_nBodyBytes + nBody > m_limits.nMaxBodyBytes + m_limits.nMaxHeadBytes) {
        m_bOverBudget = true;
        return n;
    }
    m_nBodyBytes += nBody;
    return nBytes;
}

ssize_t CHostStream::read(char* ptr, size_t size) {
    if (m_bBroken || m_bOverBudget)
        return -1;
    // Buffered bytes are delivered even after the client has ended. With none left, an orderly end
    // reads as 0 and a broken stream as -1.
    if (m_nBufferStart == m_nBufferEnd && (m_bClientEnded || !Fill()))
        return m_bBroken ? -1 : 0;
    size_t n = std::min(size, m_nBufferEnd - m_nBufferStart);
    // Has to run before m_nBufferStart moves, because it inspects the bytes from there on.
    n = Account(n);
    if (n == 0 && m_bOverBudget)
        return -1;
    std::memcpy(ptr, m_buffer.data() + m_nBufferStart, n);
    m_nBufferStart += n;
    return static_cast<ssize_t>(n);
}

ssize_t CHostStream::write(const char* ptr, size_t size) {
    if (m_bBroken)
        return -1;
    if (size == 0)
        return 0;
    for (;;) {
        // Tested before every attempt, since WaitFor sees the deadline only when the socket
        // blocks, and a client that keeps reading might never let it.
        if (std::chrono::steady_clock::now() >= m_deadline) {
            m_bBroken = true;
            return -1;
        }
        if (m_pSsl) {
            const int nWritten =
                SSL_write(m_pSsl.get(), ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
            if (nWritten > 0)
                return nWritten;
            const int nError = SSL_get_error(m_pSsl.get(), nWritten);
            // OpenSSL wants an interrupted write repeated with the same data and length; ptr and
            // size stay unchanged throughout this loop.
            if (nError == SSL_ERROR_WANT_WRITE) {
                if (!WaitFor(POLLOUT))
                    return -1;
                continue;
            }
            if (nError == SSL_ERROR_WANT_READ) {
                if (!WaitFor(POLLIN))
                    return -1;
                continue;
            }
            m_bBroken = true;
            return -1;
        }
        // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE instead of returning an
        // error.
        const ssize_t nWritten = send(m_fd.Get(), ptr, size, MSG_NOSIGNAL);
        if (nWritten >= 0)
            return nWritten;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(POLLOUT))
                return -1;
            continue;
        }
        m_bBroken = true;
        return -1;
    }
}

void CHostStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t nLength = sizeof(address);
    // On failure ip and port keep whatever the caller had in them.
    if (getpeername(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
        AddressOf(address, ip, port);
}

void CHostStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t nLength = sizeof(address);
    if (getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
        AddressOf(address, ip, port);
}
