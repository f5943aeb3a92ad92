#pragma once
#include "agent/AGENT_PLAN.h"
#include "agent/BACKOFF_POLICY.h"
#include "agent/CAgentHelper3.h"
#include "agent/CBackoff.h"
#include "agent/CSystemTemplate.h"
#include "agent/IAgentWaker.h"

#include <atomic>

#include <cstdint>
#include <string>

#include <json/json.h>

// A virtual agent with its index and its run loop.
class CAgent : public CAgentHelper3 {
public:
    explicit CAgent(int nIndex, const std::string& strAppDir = {});
    ~CAgent() override;

    uint32_t GetIndex() override { return m_nIndex; }
    // One iteration: register when not connected, disconnect when the
    // connection time has passed, otherwise publish the SYSTEM document.
    void RunLoop();

    // What the agent can do at nNowMicros (CAckTimes::Now) with documents
    // every dInterval seconds (0: on every turn). Settles the paced
    // schedule: the first document of a session is due at a random phase
    // within the first interval, later ones an interval apart whatever
    // happened (open loop); documents still due when the session ended
    // are counted as skipped. Without a session, a failed registration,
    // connect, or a session that ended before it was online makes it wait
    // as backoff says (parked until then) before it registers again.
    AGENT_PLAN Plan(uint64_t nNowMicros, double dInterval, const BACKOFF_POLICY& backoff = {});
    // Ends a backoff wait under way (the scheduler lets the agent go) and
    // forgets the failures: the next start registers at once.
    void ClearBackoff(uint64_t nNowMicros);
    // After a turn of a paced agent: the document due went out (late when
    // it had to wait for the window), the next is due an interval later.
    void SettleTurn(double dInterval);

    uint32_t m_nIndex;

    // The scheduler's view, written by whoever runs the agent (one thread
    // at a time) and by wakers through m_nSchedule's transitions.
    enum SCHEDULE : uint32_t {
        kScheduleStopped, // no scheduler drives it; wakes are ignored
        kScheduleQueued,  // in a queue, waiting for a thread
        kScheduleRunning, // a thread has it
        kScheduleWoken,   // a thread has it and its session spoke meanwhile
        kScheduleParked   // waits for its session or its time
    };
    std::atomic<uint32_t> m_nSchedule{kScheduleStopped};
    // Moves at every park; a timer of an earlier park is stale.
    std::atomic<uint64_t> m_nParkGeneration{0};
    std::atomic<IAgentWaker*> m_pWaker{nullptr};
    uint32_t m_nWorker = 0;
    // Paced schedule of the current session (0: none yet) and the interval
    // it was made for.
    uint64_t m_nDueMicros = 0;
    double m_dDueInterval = 0;
    // The document due could not leave when it was due (window full).
    bool m_bDueWaiting = false;
    // Unpaced: a refill of the window is under way (its next document needs one free place).
    bool m_bRefilling = false;
    // Set for the run loop's next document: when it was due (0: now).
    uint64_t m_nSendDueMicros = 0;
    // Bytes the last turn's SYSTEM document took (0: none sent).
    uint64_t m_nLastSent = 0;
    // When the current session's registration succeeded (CAckTimes::Now).
    uint64_t m_nRegisteredMicros = 0;
    // Waits before registering again after failures.
    CBackoff m_backoff;
    // The run loop's last registration failed; Plan settles the wait.
    bool m_bRegistrationFailed = false;
    // m_system (or, while it is null, the start's shared SYSTEM document)
    // as text with the turn's figures written in (RunLoop's document);
    // whoever replaces m_system while the agent runs resets it.
    CSystemTemplate m_systemText;

protected:
    void OnSessionReady() override;

private:
    // Plan without a session: register now, or wait for the backoff.
    AGENT_PLAN PlanRegistration(uint64_t nNowMicros, const BACKOFF_POLICY& backoff);
    void EndWait(uint64_t nNowMicros);
};

// 3 below 30, 2 below 60, 1 below 90, else 0.
int HealthOf(int nCpu);
// The connection time has passed: now - registered in unsigned 32-bit
// arithmetic, compared with the time-out as an unsigned value.
bool IsSessionExpired(uint32_t tNow, uint32_t tRegistered, int nTimeout);
// Writes cpu, health and the memory figures drawn from r into a SYSTEM
// document. A "Memory"."total" that is missing, not a number or below 1
// leaves the memory figures as they are.
void UpdateSystemFigures(Json::Value& system, int nCpu, int nRandom);
