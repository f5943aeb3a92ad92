#pragma once
#include "agent/BACKOFF_POLICY.h"

#include <cstdint>

// One agent's backoff after failed registrations, connects and sessions
// that ended before they were online: full jitter, the wait drawn from
// [0, top] where top is dMin doubled once per earlier failure in a row,
// at most dMax. Times are CAckTimes::Now's microseconds. One thread at a
// time (the one that runs the agent).
class CBackoff {
public:
    // A failure at nNowMicros; dDraw in [0, 1] picks the wait within the
    // range. Returns when the next registration may go (nNowMicros: at once).
    uint64_t Fail(uint64_t nNowMicros, const BACKOFF_POLICY& policy, double dDraw);
    // A session reached "online": the next failure starts from dMin again.
    void Reset() { m_nFailures = 0; }
    // Failures in a row since the start or the last Reset.
    uint32_t Failures() const { return m_nFailures; }
    // A wait begun by Fail that has not been ended.
    bool Waiting() const { return m_bWaiting; }
    uint64_t RetryAtMicros() const { return m_nRetryAtMicros; }
    // Ends the wait at nNowMicros: how long it lasted (0 when none ran).
    uint64_t EndWait(uint64_t nNowMicros);
    // The top of the range of the wait after nFailures failures in a row (1: the first).
    static uint64_t TopMicros(const BACKOFF_POLICY& policy, uint32_t nFailures);

private:
    uint32_t m_nFailures = 0;
    bool m_bWaiting = false;
    uint64_t m_nWaitStartMicros = 0;
    uint64_t m_nRetryAtMicros = 0;
};
