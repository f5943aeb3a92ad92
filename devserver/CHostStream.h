#pragma once
// CHostStream: one connection of CHttpHost as the HTTP library reads and
// writes it (plain or TLS), with the bounds of a request applied below the
// library, where it cannot step around them:
// - every read and write of a request, its TLS handshake included, ends at
//   the request's deadline, or at once when the host stops;
// - the request head (request line and header lines) and the body each
//   have a byte budget; past either, reads fail, so the library refuses the
//   request, and its answer is still written.
// Whatever was cut, the stream has Ended() and the host closes it; one
// over a budget is Refused() and drained first, since closing with the
// client's bytes unread would reset the connection before it reads the
// refusal.

#include "devserver/ServerTls.h"
#include "platform/CUniqueFd.h"

#include <array>
#include <chrono>
#include <cstddef>

#include <httplib.h>

struct HTTP_LIMITS {
    // From the first byte of a request (or the connect, with TLS) to the
    // last byte of its answer.
    std::chrono::milliseconds requestDeadline{10'000};
    // A kept-alive connection with no next request is closed after this.
    std::chrono::milliseconds idleTimeout{1'000};
    size_t nMaxHeadBytes = 16 * 1024;
    size_t nMaxBodyBytes = 1u << 20;
    // Connections open at once; the longest idle is closed to make room.
    size_t nMaxConnections = 512;
    size_t nWorkers = 8;
};

class CHostStream : public httplib::Stream {
public:
    // pTls null: plain HTTP. nStopFd: readable once the host stops.
    CHostStream(CUniqueFd fd, SSL_CTX* pTls, int nStopFd, const HTTP_LIMITS& limits);
    // Says goodbye on a TLS connection that is whole (close_notify), without
    // waiting for the client's.
    ~CHostStream() override;
    CHostStream(const CHostStream&) = delete;
    CHostStream& operator=(const CHostStream&) = delete;

    // A request starts: its deadline runs from now, its budgets afresh.
    void BeginRequest();
    // The TLS handshake, once, within the first request's deadline; true
    // at once for plain HTTP.
    bool Handshake();
    // Bytes of a next request are already read (a pipelined request, or
    // TLS records), which the socket will not signal again.
    bool HasBuffered() const;
    // Cut off (a bound, the stop, an error) or read to the client's end:
    // no further request comes on it.
    bool Ended() const { return m_bBroken || m_bClientEnded || m_bOverBudget; }
    bool Refused() const { return m_bOverBudget && !m_bBroken; }
    // Ends the sending side (close_notify first with TLS); what the client
    // still sends is then read and dropped by Drain(), false at its end.
    void BeginDrain();
    bool Drain();
    int Fd() const { return m_fd.Get(); }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return m_fd.Get(); }

private:
    bool WaitFor(short nEvents);
    bool Fill();
    size_t Account(size_t nBytes);

    CUniqueFd m_fd;
    SslPtr m_pSsl;
    int m_nStopFd;
    const HTTP_LIMITS& m_limits;
    bool m_bHandshaken = false;
    bool m_bBroken = false;
    bool m_bClientEnded = false;
    bool m_bOverBudget = false;
    bool m_bGoodbyeSent = false;
    std::chrono::steady_clock::time_point m_deadline{};
    // The head ends at its first line that is only CRLF, as the library
    // reads it.
    bool m_bInHead = true;
    size_t m_nHeadBytes = 0;
    size_t m_nLineBytes = 0;
    bool m_bLineStartsCr = false;
    size_t m_nBodyBytes = 0;
    std::array<char, 16 * 1024> m_buffer{};
    size_t m_nBufferStart = 0;
    size_t m_nBufferEnd = 0;
};
