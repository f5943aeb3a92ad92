#include "agent/CBackoff.h"

#include <algorithm>
#include <cmath>

uint64_t CBackoff::TopMicros(const BACKOFF_POLICY& policy, uint32_t nFailures) {
    if (policy.Off() || nFailures == 0)
        return 0;
    const double dMax = policy.dMax * 1e6;
    // Past 2^40 the top is dMax whatever dMin is; the exponent stays small.
    const double dTop =
        std::ldexp(std::max(0.0, policy.dMin) * 1e6, static_cast<int>(std::min(nFailures - 1, 40u)));
    return static_cast<uint64_t>(std::min(dTop, dMax));
}

uint64_t CBackoff::Fail(uint64_t nNowMicros, const BACKOFF_POLICY& policy, double dDraw) {
    if (m_nFailures < UINT32_MAX)
        ++m_nFailures;
    const double dUnit = std::clamp(std::isfinite(dDraw) ? dDraw : 0.0, 0.0, 1.0);
    const uint64_t nWait = static_cast<uint64_t>(static_cast<double>(TopMicros(policy, m_nFailures)) * dUnit);
    m_nRetryAtMicros = nNowMicros + nWait;
    m_bWaiting = nWait > 0;
    m_nWaitStartMicros = nNowMicros;
    return m_nRetryAtMicros;
}

uint64_t CBackoff::EndWait(uint64_t nNowMicros) {
    if (!m_bWaiting)
        return 0;
    m_bWaiting = false;
    return nNowMicros > m_nWaitStartMicros ? nNowMicros - m_nWaitStartMicros : 0;
}
