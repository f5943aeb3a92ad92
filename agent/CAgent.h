#pragma once
#include "agent/CAgentHelper3.h"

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

    uint32_t m_nIndex;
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
