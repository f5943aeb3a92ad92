#include "agent/CAgent.h"

#include "agent/FailureLines.h"
#include "agent/GetIpAddress.h"
#include "common/CTesterMetrics.h"
#include "common/Globals.h"
#include "mqtt/CAckTimes.h"
#include "platform/ThreadRandom.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

CAgent::CAgent(int nIndex, const std::string& strAppDir)
    : CAgentHelper3(nIndex, strAppDir), m_nIndex(static_cast<uint32_t>(nIndex)) {
    std::printf("\r%20s %p", "CAgent::CAgent", static_cast<void*>(this));
    ++g_nAgentInstances;
}

CAgent::~CAgent() {
    // Its sessions' events reach OnSessionReady, which is this class's: none
    // may come while it is being destroyed.
    DetachSession();
    std::printf("\r%20s %p", "CAgent::~CAgent", static_cast<void*>(this));
    --g_nAgentInstances;
}

namespace {
// A failure's first line of its cause, on a line of its own.
void SayOnce(const std::string& strLine) {
    if (!strLine.empty())
        std::printf("\n%s\n", strLine.c_str());
}

void SayConnectFailure(CTesterMetrics& metrics, const std::string& strWhy) {
    std::string strCause;
    const std::string strLine = ConnectFailureLine(strWhy, &strCause);
    SayOnce(metrics.connectLines.Fail(strCause, strLine));
}
} // namespace

int HealthOf(int nCpu) {
    if (nCpu < 30)
        return 3;
    if (nCpu < 60)
        return 2;
    if (nCpu < 90)
        return 1;
    return 0;
}

bool IsSessionExpired(uint32_t tNow, uint32_t tRegistered, int nTimeout) {
    return static_cast<uint32_t>(tNow - tRegistered) > static_cast<uint32_t>(nTimeout);
}

void UpdateSystemFigures(Json::Value& system, int nCpu, int nRandom) {
    system["CPU"]["rate"] = nCpu;
    system["health"] = HealthOf(nCpu);
    if (!system.isMember("Memory"))
        return;
    const Json::Value& memory = system["Memory"];
    if (!memory.isObject() || !memory.isMember("total") || !memory["total"].isNumeric())
        return;
    const double dTotal = memory["total"].asDouble();
    if (!(dTotal >= 1.0) || !std::isfinite(dTotal))
        return;
    // The draw is at most 32767, so a total beyond that leaves it whole.
    const double dValue = dTotal > 32767.0 ? static_cast<double>(nRandom)
                                           : static_cast<double>(nRandom % static_cast<int>(dTotal));
    system["Memory"]["value"] = dValue;
    system["Memory"]["rate"] = dValue * 100.0 / dTotal;
}

void CAgent::RunLoop() {
    // Looked up into a buffer of its own so the cache is only written, under
    // its lock, when the address changed.
    char szAddress[100] = {};
    ::GetIpAddress(szAddress, sizeof(szAddress) * 2);
    if (szAddress[0] && std::strcmp(szAddress, m_szIpAddress) != 0) {
        std::lock_guard<std::mutex> lock(m_ipAddressLock);
        std::memcpy(m_szIpAddress, szAddress, sizeof(m_szIpAddress));
    }
    const int nCpu = ThreadRandom() % 100;
    const uint32_t tNow = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    m_nCpuRate = nCpu;
    m_nLastSent = 0;
    const SESSION_STATE state = SessionState();
    if (state == SESSION_STATE::kOnline) {
        if (IsSessionExpired(tNow, m_tRegistered, g_nTimeout.load())) {
            // Without waiting: the "offline" and the DISCONNECT finish in the
            // session's callbacks while this thread drives other agents.
            EndSession("CAgent::RunLoop");
            return;
        }
        // Every document carries the figures of its own turn: written into
        // the text, they cost next to nothing, also in a pass whose window
        // turns out to be full (the send then refuses it).
        m_nLastSent = m_systemText.Send(*this, m_system, nCpu, ThreadRandom(), m_nSendDueMicros);
        if (m_nLastSent != 0)
            ++g_nSystemCount;
    } else if (state != SESSION_STATE::kConnecting && state != SESSION_STATE::kDisconnecting) {
        // An agent whose connect (or end) is still under way waits for its
        // outcome: registering it again would take a registration turn from
        // an agent that has none yet, and hand it a ticket that its pending
        // session does not carry.
        const bool bRetry = m_backoff.Failures() > 0;
        const bool bRegistered = RegisterToServer2();
        if (bRetry && m_registerResult != REGISTER_RESULT::kNotTried && m_pMetrics)
            m_pMetrics->retries.fetch_add(1, std::memory_order_relaxed);
        if (bRegistered) {
            ++g_nRestApiCount;
            m_tRegistered = tNow;
            m_nRegisteredMicros = CAckTimes::Now();
        } else if (m_registerResult == REGISTER_RESULT::kFailed) {
            m_bRegistrationFailed = true;
            if (m_pMetrics) {
                m_pMetrics->failureNotes.Note(CFailureNotes::KIND_REGISTRATION, m_strRegisterFailure);
                std::string strCause;
                const std::string strLine =
                    RegistrationFailureLine(m_strUrl, m_strRegisterFailure, &strCause);
                SayOnce(m_pMetrics->registrationLines.Fail(strCause, strLine));
            }
        }
    }
}

namespace {
// A connect that never ends is ended by the loop's keep-alive; the agent
// looks again after this at the latest.
constexpr uint64_t kConnectLookMicros = 15'000'000;
// Documents an unpaced agent sends at once when its window lets it.
constexpr int32_t kRefillAtOnce = 5;
// An end without a deadline from its session (none of ours) is looked at again after this.
constexpr uint64_t kEndLookMicros = 3'500'000;

uint64_t Micros(double dSeconds) {
    return static_cast<uint64_t>(dSeconds * 1e6);
}
} // namespace

AGENT_PLAN CAgent::Plan(uint64_t nNowMicros, double dInterval, const BACKOFF_POLICY& backoff) {
    using NEXT = AGENT_PLAN::NEXT;
    switch (SessionState()) {
    case SESSION_STATE::kConnecting:
        return {NEXT::kWait, nNowMicros + kConnectLookMicros};
    case SESSION_STATE::kDisconnecting: {
        const uint64_t nDeadline = DisconnectDeadline();
        if (nDeadline == 0 || nNowMicros < nDeadline)
            return {NEXT::kWait, nDeadline != 0 ? nDeadline : nNowMicros + kEndLookMicros};
        // The broker did not finish the end in time: the client goes as it is.
        AbandonSession();
        break;
    }
    case SESSION_STATE::kOnline: {
        const uint32_t tNow = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
        const int nTimeout = g_nTimeout.load();
        if (IsSessionExpired(tNow, m_tRegistered, nTimeout))
            return {NEXT::kTurn, 0};
        // The end of the connection time, a little after the second that
        // RunLoop compares in.
        const uint64_t nExpiry =
            std::max(nNowMicros + 1000, m_nRegisteredMicros + Micros(static_cast<double>(nTimeout) + 1.0));
        if (!(dInterval > 0)) {
            m_nDueMicros = 0;
            m_nSendDueMicros = 0;
            // Unpaced: the window is refilled a few documents at a time, which
            // then leave in one write and reach the broker in one read.
            m_bRefilling = HasRoomToSend(m_bRefilling ? 1 : kRefillAtOnce);
            return m_bRefilling ? AGENT_PLAN{NEXT::kTurn, 0} : AGENT_PLAN{NEXT::kWait, nExpiry};
        }
        if (m_nDueMicros == 0 || m_dDueInterval != dInterval) {
            // A new session, or a new interval from the policy: a random
            // phase keeps the fleet's rate smooth from the start.
            m_dDueInterval = dInterval;
            m_nDueMicros = nNowMicros + Micros(dInterval * (ThreadRandom() / 32768.0));
            m_bDueWaiting = false;
        }
        if (nNowMicros < m_nDueMicros)
            return {NEXT::kWait, std::min(m_nDueMicros, nExpiry)};
        m_nSendDueMicros = m_nDueMicros;
        if (HasRoomToSend())
            return {NEXT::kTurn, 0};
        m_bDueWaiting = true;
        return {NEXT::kWait, nExpiry};
    }
    default:
        break;
    }
    // No session: what was due and never left is skipped.
    if (m_nDueMicros != 0 && m_nDueMicros <= nNowMicros && m_pMetrics && m_dDueInterval > 0) {
        const uint64_t nBehind = nNowMicros > m_nDueMicros ? nNowMicros - m_nDueMicros : 0;
        m_pMetrics->documentsSkipped.Add(1 + nBehind / std::max<uint64_t>(1, Micros(m_dDueInterval)));
    }
    m_nDueMicros = 0;
    m_nSendDueMicros = 0;
    m_bDueWaiting = false;
    return PlanRegistration(nNowMicros, backoff);
}

AGENT_PLAN CAgent::PlanRegistration(uint64_t nNowMicros, const BACKOFF_POLICY& backoff) {
    using NEXT = AGENT_PLAN::NEXT;
    if (m_backoff.Waiting()) {
        // Woken before its time (a new load shape): it waits on.
        if (nNowMicros < m_backoff.RetryAtMicros())
            return {NEXT::kWait, m_backoff.RetryAtMicros()};
        EndWait(nNowMicros);
        return {NEXT::kRegister, 0};
    }
    bool bFailed = std::exchange(m_bRegistrationFailed, false);
    const SESSION_OUTCOME outcome = TakeSessionOutcome();
    switch (outcome.end) {
    case SESSION_END::kConnectFailed:
        bFailed = true;
        if (m_pMetrics) {
            m_pMetrics->failureNotes.Note(CFailureNotes::KIND_CONNECT, outcome.strWhy);
            SayConnectFailure(*m_pMetrics, outcome.strWhy);
        }
        break;
    case SESSION_END::kLost:
        // Lost after it was online (the broker went away): the design's
        // registration at once, and the failures count from the start.
        if (outcome.bOnline) {
            m_backoff.Reset();
            break;
        }
        bFailed = true;
        if (m_pMetrics) {
            m_pMetrics->failureNotes.Note(CFailureNotes::KIND_LOST_BEFORE_ONLINE, outcome.strWhy);
            SayConnectFailure(*m_pMetrics, outcome.strWhy);
        }
        break;
    case SESSION_END::kEnded:
        // Its connection time is over: it registers at once.
        if (outcome.bOnline)
            m_backoff.Reset();
        break;
    case SESSION_END::kNone:
        break;
    }
    if (!bFailed)
        return {NEXT::kRegister, 0};
    const uint64_t nRetryAt = m_backoff.Fail(nNowMicros, backoff, ThreadRandom() / 32767.0);
    if (!m_backoff.Waiting())
        return {NEXT::kRegister, 0};
    if (m_pMetrics)
        m_pMetrics->agentsWaiting.fetch_add(1, std::memory_order_relaxed);
    return {NEXT::kWait, nRetryAt};
}

void CAgent::EndWait(uint64_t nNowMicros) {
    if (!m_backoff.Waiting())
        return;
    const uint64_t nWaited = m_backoff.EndWait(nNowMicros);
    if (m_pMetrics) {
        m_pMetrics->agentsWaiting.fetch_sub(1, std::memory_order_relaxed);
        m_pMetrics->backoffWaitMicros.fetch_add(nWaited, std::memory_order_relaxed);
    }
}

void CAgent::ClearBackoff(uint64_t nNowMicros) {
    EndWait(nNowMicros);
    m_backoff.Reset();
    m_bRegistrationFailed = false;
}

void CAgent::SettleTurn(double dInterval) {
    if (!(dInterval > 0) || m_nLastSent == 0 || m_nDueMicros == 0)
        return;
    const bool bWaited = m_bDueWaiting;
    if (bWaited && m_pMetrics)
        m_pMetrics->documentsLate.Add();
    // Open loop: the next is due an interval after this one was due, not
    // after it left; one that fell due while the window was full is late too.
    m_nDueMicros += Micros(m_dDueInterval);
    m_bDueWaiting = bWaited && m_nDueMicros <= CAckTimes::Now();
    m_nSendDueMicros = 0;
}

void CAgent::OnSessionReady() {
    if (IAgentWaker* pWaker = m_pWaker.load(std::memory_order_acquire))
        pWaker->Wake(*this);
}
