#include "agent/CAgent.h"

#include "agent/GetIpAddress.h"
#include "common/Globals.h"
#include "platform/ThreadRandom.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

CAgent::CAgent(int nIndex, const std::string& strAppDir)
    : CAgentHelper3(nIndex, strAppDir), m_nIndex(static_cast<uint32_t>(nIndex)) {
    std::printf("\r%20s %p", "CAgent::CAgent", static_cast<void*>(this));
    ++g_nAgentInstances;
}

CAgent::~CAgent() {
    std::printf("\r%20s %p", "CAgent::~CAgent", static_cast<void*>(this));
    --g_nAgentInstances;
}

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
        CLockGuard lock(m_json.Lock());
        std::memcpy(m_szIpAddress, szAddress, sizeof(m_szIpAddress));
    }
    const int nCpu = ThreadRandom() % 100;
    const uint32_t tNow = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    m_nCpuRate = nCpu;
    if (IsConnected()) {
        if (IsSessionExpired(tNow, m_tRegistered, g_nTimeout.load())) {
            DisconnectFromServer("CAgent::RunLoop");
            return;
        }
        // Most passes of a busy agent find its window full and send nothing;
        // the figures only matter in a document that leaves.
        if (HasRoomToSend())
            UpdateSystemFigures(m_system, nCpu, ThreadRandom());
        if (Send(4, m_system) != 0)
            ++g_nSystemCount;
    } else if (!IsConnectPending() && RegisterToServer2()) {
        // An agent whose connect is still under way waits for its outcome:
        // registering it again would take the process-wide registration turn
        // from an agent that has none yet, and hand it a ticket that its
        // pending session does not carry.
        ++g_nRestApiCount;
        m_tRegistered = tNow;
    }
}
