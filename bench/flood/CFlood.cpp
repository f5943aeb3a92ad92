#include "bench/flood/CFlood.h"

#include <netdb.h>

#include <cstring>
#include <map>

bool CFlood::Start(const FLOOD_SETTINGS& settings, std::string& strError) {
    m_settings = settings;
    if (m_settings.nConnections < 1 || m_settings.nDepth < 1 || m_settings.nDepth > 65535 / 2 ||
        m_settings.nLoops < 1 || m_settings.nBatch < 1) {
        strError = "connections, loops and batch must be at least 1, depth between 1 and 32767";
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    const int nResolve =
        ::getaddrinfo(m_settings.strHost.c_str(), m_settings.strPort.c_str(), &hints, &pResult);
    if (nResolve != 0) {
        strError = "cannot resolve " + m_settings.strHost + ": " + ::gai_strerror(nResolve);
        return false;
    }
    // A listener bound to 127.0.0.1 does not answer on ::1, which "localhost"
    // may resolve to first.
    const addrinfo* pChosen = pResult;
    for (const addrinfo* p = pResult; p; p = p->ai_next)
        if (p->ai_family == AF_INET) {
            pChosen = p;
            break;
        }
    std::memcpy(&m_shared.address, pChosen->ai_addr, pChosen->ai_addrlen);
    m_shared.nAddressLength = pChosen->ai_addrlen;
    ::freeaddrinfo(pResult);

    if (m_settings.bTls && !m_tls.Init(m_settings.strCaFile, strError))
        return false;
    m_shared.pSettings = &m_settings;
    m_shared.pTls = &m_tls;

    const int nLoops = std::min(m_settings.nLoops, m_settings.nConnections);
    int nFirst = 0;
    for (int i = 0; i < nLoops; ++i) {
        const int nCount = m_settings.nConnections / nLoops + (i < m_settings.nConnections % nLoops ? 1 : 0);
        m_loops.push_back(std::make_unique<CFloodLoop>());
        if (!m_loops.back()->Start(m_shared, nFirst, nCount, strError)) {
            Stop();
            return false;
        }
        nFirst += nCount;
    }
    return true;
}

void CFlood::Stop() {
    for (auto& loop : m_loops)
        loop->Stop();
}

FLOOD_TOTALS CFlood::Totals() const {
    FLOOD_TOTALS totals;
    for (const auto& loop : m_loops) {
        const FLOOD_COUNTERS& c = loop->Counters();
        totals.nAcked += c.nAcked.load(std::memory_order_relaxed);
        totals.nSent += c.nSent.load(std::memory_order_relaxed);
        totals.nConnected += c.nConnected.load(std::memory_order_relaxed);
        totals.nFailures += c.nFailures.load(std::memory_order_relaxed);
        totals.nUnexpected += c.nUnexpected.load(std::memory_order_relaxed);
        totals.nLostInFlight += c.nLostInFlight.load(std::memory_order_relaxed);
    }
    return totals;
}

std::vector<std::string> CFlood::Errors() const {
    std::map<std::string, int> counts;
    for (const auto& loop : m_loops)
        for (const std::string& strError : loop->Errors())
            ++counts[strError];
    std::vector<std::string> errors;
    for (const auto& [strError, nCount] : counts)
        errors.push_back(strError + " (" + std::to_string(nCount) + "x)");
    return errors;
}
