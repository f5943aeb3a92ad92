#include "bench/flood/CFloodConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

namespace {

uint64_t NowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A TLS record holds 16 KiB: a larger SSL_write is cut into records anyway.
constexpr size_t kTlsWrite = 16384;

// The window is refilled every pass: its buffers stay rather than go back to
// the allocator at each drain.
constexpr uint32_t kKeepBytes = 1024 * 1024;

const char* ErrorText(MQTT_CLIENT_ERROR nError) {
    switch (nError) {
    case MQTT_CLIENT_OVERSIZE:
        return "the broker sent a packet larger than 1 MiB";
    case MQTT_CLIENT_MALFORMED:
        return "malformed packet from the broker";
    case MQTT_CLIENT_UNEXPECTED:
        return "unexpected packet from the broker";
    case MQTT_CLIENT_KEEPALIVE:
        return "the broker did not answer within the keep-alive";
    default:
        return "MQTT error";
    }
}

} // namespace

CFloodConnection::CFloodConnection(const FLOOD_SHARED& shared, int nIndex, FLOOD_COUNTERS& counters)
    : m_shared(shared), m_nIndex(nIndex), m_counters(counters),
      m_codec(*this, static_cast<uint16_t>(shared.pSettings->nDepth), 0, kKeepBytes) {}

bool CFloodConnection::Start() {
    m_socket.Reset(::socket(m_shared.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (m_socket.Get() < 0) {
        Fail(std::string("socket: ") + std::strerror(errno));
        return false;
    }
    // The flood batches on its own; the tail of a batch must not wait for an ACK.
    int nOne = 1;
    ::setsockopt(m_socket.Get(), IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    if (::connect(m_socket.Get(), reinterpret_cast<const sockaddr*>(&m_shared.address),
                  m_shared.nAddressLength) != 0 &&
        errno != EINPROGRESS) {
        Fail(std::string("connect: ") + std::strerror(errno));
        return false;
    }
    m_nState = STATE_CONNECTING;
    return true;
}

void CFloodConnection::OnEvent(uint32_t nEvents, std::vector<uint8_t>& scratch) {
    if (m_nState == STATE_CONNECTING) {
        if ((nEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0)
            return;
        int nError = 0;
        socklen_t nLength = sizeof(nError);
        ::getsockopt(m_socket.Get(), SOL_SOCKET, SO_ERROR, &nError, &nLength);
        if (nError != 0) {
            Fail(std::string("connect: ") + std::strerror(nError));
            return;
        }
        if (m_shared.pSettings->bTls) {
            const std::string& strName = m_shared.pSettings->strVerifyName.empty()
                                             ? m_shared.pSettings->strHost
                                             : m_shared.pSettings->strVerifyName;
            std::string strError;
            m_ssl.reset(m_shared.pTls->NewSession(m_socket.Get(), strName, strError));
            if (!m_ssl) {
                Fail(strError);
                return;
            }
            m_nState = STATE_HANDSHAKE;
        } else {
            SendConnect();
        }
    }
    if (m_nState == STATE_HANDSHAKE && !Handshake())
        return;
    if (m_nState == STATE_FAILED)
        return;
    size_t nRead = 0;
    if (!ReadAll(scratch, nRead))
        return;
    const bool bQueued = Refill();
    if (m_shared.pSettings->bQuickAck && nRead > 0 && !bQueued) {
        // The broker leaves Nagle on: its next acknowledgements wait for our
        // ACK of the first, which the kernel delays (up to 40 ms) when no data
        // of ours carries it, as when a window has too few free places to
        // refill. Quick mode lapses by itself, so it is asked for each time.
        int nOne = 1;
        ::setsockopt(m_socket.Get(), IPPROTO_TCP, TCP_QUICKACK, &nOne, sizeof(nOne));
    }
    Flush();
}

bool CFloodConnection::Handshake() {
    ERR_clear_error();
    const int nResult = SSL_do_handshake(m_ssl.get());
    if (nResult == 1) {
        SendConnect();
        return true;
    }
    const int nError = SSL_get_error(m_ssl.get(), nResult);
    if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE)
        return false;
    const long nVerify = SSL_get_verify_result(m_ssl.get());
    Fail("TLS handshake: " + (nVerify != X509_V_OK ? std::string(X509_verify_cert_error_string(nVerify))
                                                   : CFloodTls::LastError()));
    return false;
}

void CFloodConnection::SendConnect() {
    const FLOOD_SETTINGS& settings = *m_shared.pSettings;
    MQTT_CONNECT_OPTIONS options;
    options.strClientId = settings.strClientPrefix + "-" + std::to_string(m_nIndex);
    options.nKeepAliveSeconds = settings.nKeepAliveSeconds;
    options.bCleanSession = true;
    m_codec.Connect(options, NowMicros());
    m_nState = STATE_WAIT_CONNACK;
    Flush();
}

bool CFloodConnection::ReadAll(std::vector<uint8_t>& scratch, size_t& nTotal) {
    for (;;) {
        size_t nRead = 0;
        const IO nIo = RawRead(scratch.data(), scratch.size(), nRead);
        if (nIo == IO_FAILED) {
            Fail(m_strError);
            return false;
        }
        if (nIo == IO_BLOCKED)
            return true;
        nTotal += nRead;
        if (!m_codec.OnBytes(scratch.data(), nRead, NowMicros())) {
            // A refusal or an error has failed the connection already.
            Fail("the broker ended the session");
            return false;
        }
        if (m_nState == STATE_FAILED)
            return false;
    }
}

void CFloodConnection::OnConnack(bool, uint8_t nReturnCode) {
    if (nReturnCode != 0) {
        Fail("connection refused, return code " + std::to_string(nReturnCode));
        return;
    }
    m_nState = STATE_RUNNING;
    m_counters.nConnected.fetch_add(1, std::memory_order_relaxed);
}

void CFloodConnection::OnPuback(uint16_t, uint64_t, bool) {
    m_counters.nAcked.fetch_add(1, std::memory_order_relaxed);
}

void CFloodConnection::OnStrayPuback(uint16_t) {
    m_counters.nUnexpected.fetch_add(1, std::memory_order_relaxed);
}

// The flood subscribes to nothing: the broker has no reason to send these.
void CFloodConnection::OnSuback(uint16_t, const uint8_t*, size_t) {
    m_counters.nUnexpected.fetch_add(1, std::memory_order_relaxed);
}

void CFloodConnection::OnMessage(std::string_view, std::string_view, uint8_t) {
    m_counters.nUnexpected.fetch_add(1, std::memory_order_relaxed);
}

void CFloodConnection::OnError(MQTT_CLIENT_ERROR nError) {
    Fail(ErrorText(nError));
}

bool CFloodConnection::Refill() {
    if (m_nState != STATE_RUNNING || m_bFinishing)
        return false;
    const FLOOD_SETTINGS& settings = *m_shared.pSettings;
    const int nDepth = settings.nDepth;
    const int nInFlight = m_codec.InFlight();
    const int nFree = nDepth - nInFlight;
    if (nFree <= 0 || (nInFlight > 0 && nFree < std::min(settings.nBatch, nDepth)))
        return false;
    const uint64_t nNow = NowMicros();
    int nQueued = 0;
    while (m_codec.Publish(settings.strTopic, settings.strPayload, 1, true, nNow) ==
           CMqttClientCodec::PUBLISH_QUEUED)
        ++nQueued;
    m_counters.nSent.fetch_add(static_cast<uint64_t>(nQueued), std::memory_order_relaxed);
    return nQueued > 0;
}

bool CFloodConnection::Flush() {
    const size_t nMax = m_ssl ? kTlsWrite : SIZE_MAX;
    while (m_codec.HasOutput()) {
        const std::span<const uint8_t> out = m_codec.Output(nMax);
        size_t nWritten = 0;
        const IO nIo = RawWrite(out.data(), out.size(), nWritten);
        if (nIo == IO_FAILED) {
            Fail(m_strError);
            return false;
        }
        if (nIo == IO_BLOCKED)
            return true;
        m_codec.Consume(nWritten, NowMicros());
    }
    return true;
}

void CFloodConnection::Tick(std::chrono::steady_clock::time_point now) {
    if (m_nState != STATE_RUNNING && m_nState != STATE_WAIT_CONNACK)
        return;
    const uint64_t nNow = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    if (m_codec.OnTick(nNow))
        Flush();
}

void CFloodConnection::Finish() {
    m_bFinishing = true;
    if (m_nState != STATE_RUNNING)
        return;
    m_codec.Disconnect();
    Flush();
}

CFloodConnection::IO CFloodConnection::RawRead(uint8_t* pData, size_t nData, size_t& nDone) {
    nDone = 0;
    if (!m_ssl) {
        ssize_t n = 0;
        do
            n = ::recv(m_socket.Get(), pData, nData, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            nDone = static_cast<size_t>(n);
            return IO_DONE;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return IO_BLOCKED;
        m_strError =
            n == 0 ? "the broker closed the connection" : std::string("recv: ") + std::strerror(errno);
        return IO_FAILED;
    }
    ERR_clear_error();
    const int n = SSL_read(m_ssl.get(), pData, static_cast<int>(nData));
    if (n > 0) {
        nDone = static_cast<size_t>(n);
        return IO_DONE;
    }
    const int nError = SSL_get_error(m_ssl.get(), n);
    if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE)
        return IO_BLOCKED;
    m_strError = nError == SSL_ERROR_ZERO_RETURN ? "the broker closed the connection"
                 : nError == SSL_ERROR_SYSCALL   ? std::string("TLS read: ") + std::strerror(errno)
                                                 : "TLS read: " + CFloodTls::LastError();
    return IO_FAILED;
}

CFloodConnection::IO CFloodConnection::RawWrite(const uint8_t* pData, size_t nData, size_t& nDone) {
    nDone = 0;
    if (!m_ssl) {
        ssize_t n = 0;
        do
            n = ::send(m_socket.Get(), pData, nData, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n >= 0) {
            nDone = static_cast<size_t>(n);
            return n > 0 ? IO_DONE : IO_BLOCKED;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return IO_BLOCKED;
        m_strError = std::string("send: ") + std::strerror(errno);
        return IO_FAILED;
    }
    ERR_clear_error();
    const int n = SSL_write(m_ssl.get(), pData, static_cast<int>(std::min<size_t>(nData, 1 << 30)));
    if (n > 0) {
        nDone = static_cast<size_t>(n);
        return IO_DONE;
    }
    const int nError = SSL_get_error(m_ssl.get(), n);
    if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE)
        return IO_BLOCKED;
    m_strError = nError == SSL_ERROR_SYSCALL ? std::string("TLS write: ") + std::strerror(errno)
                                             : "TLS write: " + CFloodTls::LastError();
    return IO_FAILED;
}

void CFloodConnection::Fail(const std::string& strWhy) {
    if (m_nState == STATE_FAILED)
        return;
    m_strError = strWhy;
    m_nState = STATE_FAILED;
    m_counters.nFailures.fetch_add(1, std::memory_order_relaxed);
    m_counters.nLostInFlight.fetch_add(static_cast<uint64_t>(m_codec.InFlight()), std::memory_order_relaxed);
    m_codec.Reset();
    // Closing the descriptor takes it out of the loop's epoll set.
    m_ssl.reset();
    m_socket.Reset();
}
