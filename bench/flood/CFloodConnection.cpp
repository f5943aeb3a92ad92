#include "bench/flood/CFloodConnection.h"

#include "bench/flood/MqttPackets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

CFloodConnection::CFloodConnection(const FLOOD_SHARED& shared, int nIndex, FLOOD_COUNTERS& counters)
    : m_shared(shared), m_nIndex(nIndex), m_counters(counters) {}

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
    m_lastWrite = std::chrono::steady_clock::now();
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
    const size_t nBefore = m_out.size();
    Refill();
    if (m_shared.pSettings->bQuickAck && nRead > 0 && m_out.size() == nBefore) {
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
    const std::vector<uint8_t> connect = MqttPackets::EncodeConnect(
        settings.strClientPrefix + "-" + std::to_string(m_nIndex), settings.nKeepAliveSeconds);
    m_out.insert(m_out.end(), connect.begin(), connect.end());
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
        const bool bOk = m_reader.Feed(scratch.data(), nRead,
                                       [this](uint8_t nType, uint8_t, const uint8_t* pBody, size_t nBody) {
                                           OnPacket(nType, pBody, nBody);
                                       });
        if (!bOk) {
            Fail("malformed packet from the broker");
            return false;
        }
        if (m_nState == STATE_FAILED)
            return false;
    }
}

void CFloodConnection::OnPacket(uint8_t nType, const uint8_t* pBody, size_t nBody) {
    if (m_nState == STATE_FAILED)
        return;
    if (nType == MqttPackets::TYPE_PUBACK && nBody == 2) {
        const uint16_t nId = static_cast<uint16_t>(pBody[0] << 8 | pBody[1]);
        uint64_t& nWord = m_inFlight[nId / 64];
        const uint64_t nBit = uint64_t{1} << (nId % 64);
        if ((nWord & nBit) == 0) {
            m_counters.nUnexpected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        nWord &= ~nBit;
        --m_nInFlight;
        m_counters.nAcked.fetch_add(1, std::memory_order_relaxed);
    } else if (nType == MqttPackets::TYPE_CONNACK && nBody == 2 && m_nState == STATE_WAIT_CONNACK) {
        if (pBody[1] != 0) {
            Fail("connection refused, return code " + std::to_string(pBody[1]));
            return;
        }
        m_nState = STATE_RUNNING;
        m_counters.nConnected.fetch_add(1, std::memory_order_relaxed);
    } else if (nType != MqttPackets::TYPE_PINGRESP) {
        m_counters.nUnexpected.fetch_add(1, std::memory_order_relaxed);
    }
}

void CFloodConnection::Refill() {
    if (m_nState != STATE_RUNNING || m_bFinishing)
        return;
    const int nDepth = m_shared.pSettings->nDepth;
    const int nFree = nDepth - m_nInFlight;
    if (nFree <= 0 || (m_nInFlight > 0 && nFree < std::min(m_shared.pSettings->nBatch, nDepth)))
        return;
    const std::vector<uint8_t>& packet = m_shared.publish;
    const size_t nStart = m_out.size();
    m_out.resize(nStart + packet.size() * static_cast<size_t>(nFree));
    uint8_t* p = m_out.data() + nStart;
    for (int i = 0; i < nFree; ++i, p += packet.size()) {
        const uint16_t nId = NextPacketId();
        std::memcpy(p, packet.data(), packet.size());
        MqttPackets::PatchPacketId(p, m_shared.nIdOffset, nId);
        m_inFlight[nId / 64] |= uint64_t{1} << (nId % 64);
    }
    m_nInFlight += nFree;
    m_counters.nSent.fetch_add(static_cast<uint64_t>(nFree), std::memory_order_relaxed);
}

uint16_t CFloodConnection::NextPacketId() {
    // Id 0 is not a packet id; one still in flight is skipped. The window is
    // far smaller than the id space, so this ends quickly.
    for (;;) {
        m_nLastId = static_cast<uint16_t>(m_nLastId == 65535 ? 1 : m_nLastId + 1);
        if ((m_inFlight[m_nLastId / 64] & (uint64_t{1} << (m_nLastId % 64))) == 0)
            return m_nLastId;
    }
}

bool CFloodConnection::Flush() {
    while (m_nOutSent < m_out.size()) {
        size_t nWritten = 0;
        const IO nIo = RawWrite(m_out.data() + m_nOutSent, m_out.size() - m_nOutSent, nWritten);
        if (nIo == IO_FAILED) {
            Fail(m_strError);
            return false;
        }
        if (nIo == IO_BLOCKED)
            return true;
        m_nOutSent += nWritten;
        m_lastWrite = std::chrono::steady_clock::now();
    }
    m_out.clear();
    m_nOutSent = 0;
    return true;
}

void CFloodConnection::Tick(std::chrono::steady_clock::time_point now) {
    if (m_nState != STATE_RUNNING || m_nOutSent < m_out.size())
        return;
    if (now - m_lastWrite < std::chrono::seconds(m_shared.pSettings->nKeepAliveSeconds) / 2)
        return;
    const std::vector<uint8_t> ping = MqttPackets::EncodePingReq();
    m_out.insert(m_out.end(), ping.begin(), ping.end());
    Flush();
}

void CFloodConnection::Finish() {
    m_bFinishing = true;
    if (m_nState != STATE_RUNNING)
        return;
    const std::vector<uint8_t> disconnect = MqttPackets::EncodeDisconnect();
    m_out.insert(m_out.end(), disconnect.begin(), disconnect.end());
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
    m_counters.nLostInFlight.fetch_add(static_cast<uint64_t>(m_nInFlight), std::memory_order_relaxed);
    m_nInFlight = 0;
    m_out.clear();
    m_nOutSent = 0;
    // Closing the descriptor takes it out of the loop's epoll set.
    m_ssl.reset();
    m_socket.Reset();
}
