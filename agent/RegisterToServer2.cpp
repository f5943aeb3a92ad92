#include "agent/CAgentHelper3.h"

#include "agent/CreateUuidString.h"
#include "agent/RegistrationAnswer.h"
#include "agent/SetDataToFile.h"
#include "common/CTesterMetrics.h"
#include "common/FileUtil.h"
#include "common/TextConversion.h"
#include "module/CHttpClient.h"
#include "platform/ErrorText.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

bool CAgentHelper3::BuildGlobal(Json::Value& out) {
    char szAddress[100] = {};
    GetIpAddress(szAddress, sizeof(szAddress) * 2);
    m_global.Build(out, szAddress, m_nCpuRate);
    out["command"] = "GLOBAL";
    out["count"] = 0;
    out["health"] = 3;
    return true;
}

void CAgentHelper3::ApplyProfile(Json::Value& answer) {
    REGISTRATION_ANSWER read;
    std::string strWhy;
    if (!ReadRegistrationAnswer(answer, m_strUrl, read, &strWhy)) {
        std::printf("%20s %s\n", "CAgentHelper3::ApplyProfile", strWhy.c_str());
        return;
    }
    ApplyAnswer(read);
}

bool CAgentHelper3::ApplyAnswer(const REGISTRATION_ANSWER& answer) {
    m_global.SetIdentity(answer.strGuid, answer.strId, answer.strTicket);

    if (!answer.strCa.empty()) {
        const std::string& strCa = answer.strCa;
        // Every registration brings the certificate again, nearly always the
        // same, and a flush to disk here would hold up the serial registration
        // of every other agent. Unchanged bytes stay in place; new ones are not
        // flushed, since a file lost to a power cut is written again by the
        // registration that precedes every connect.
        if (!FileHoldsBytes(m_path.m_strCaFile, strCa.data(), strCa.size()) &&
            !SetDataToFile(m_path.m_strCaFile, strCa.data(), static_cast<int>(strCa.size()),
                           FileFlush::Cached)) {
            // Without the certificate the session could only fail its TLS
            // handshake: the registration fails here, and says why.
            const int nError = errno;
            if (m_pMetrics)
                m_pMetrics->writeFailures.Count(WRITE_KIND::CA_FILE, m_path.m_strCaFile, nError);
            else
                std::printf("%20s %s: %d %s\n", "write failed", m_path.m_strCaFile.c_str(), nError,
                            ErrorText(nError).c_str());
            return false;
        }
    } else {
        unlink(m_path.m_strCaFile.c_str());
    }

    for (const std::string& strError : answer.walkErrors)
        std::printf("%20s %s\n", "CAgentHelper3::ApplyProfile", strError.c_str());
    if (answer.bMessageServer)
        SetMessageServer(answer.strMessageServer.c_str());
    return true;
}

namespace {
std::string NoMessageServerText(const std::string& strUrl, const std::vector<std::string>& namedApis) {
    std::string strNamed;
    for (const std::string& strApi : namedApis)
        strNamed += (strNamed.empty() ? "" : ", ") + strApi;
    return "no message server for REST API " + strUrl + ": the answer names " + strNamed;
}

// One outcome per request made; a time only where an answer came, since a
// refused or timed-out request says nothing of how fast the server answers.
void CountRegistration(CTesterMetrics& metrics, uint32_t dwStatus, bool bTaken,
                       std::chrono::steady_clock::duration elapsed) {
    CTesterMetrics::REGISTRATION_OUTCOME outcome = CTesterMetrics::REGISTRATION_NO_ANSWER;
    if (dwStatus == 200)
        outcome = bTaken ? CTesterMetrics::REGISTRATION_OK : CTesterMetrics::REGISTRATION_UNREADABLE;
    else if (dwStatus != 0)
        outcome = CTesterMetrics::REGISTRATION_STATUS;
    metrics.registrations[outcome].fetch_add(1, std::memory_order_relaxed);
    if (dwStatus != 0)
        metrics.latency[CTesterMetrics::LATENCY_REGISTRATION].Record(elapsed);
}
} // namespace

bool CAgentHelper3::RegisterToServer2() {
    m_registerResult = REGISTER_RESULT::kFailed;
    m_strRegisterFailure.clear();
    if (m_strUrl.empty() || !m_config.bServer) {
        std::printf("%20s %s\n", "RESTAPI", m_strUrl.c_str());
        std::printf("%20s %s\n", "m_config.bServer", m_config.bServer ? "true" : "false");
        m_strRegisterFailure = m_strUrl.empty() ? "no server address" : "registration is not allowed";
        return false;
    }
    CRegisteringGuard registering;
    if (!registering.Owned()) {
        m_registerResult = REGISTER_RESULT::kNotTried;
        return false;
    }
    // Whatever way the attempt fails from here, the agent backs off.

    std::string strGuid = m_strGuid;
    std::string strId = m_strId;
    std::string strTicket = m_strTicket;
    CutUtf8Chars(strGuid, 38);
    CutUtf8Chars(strId, 38);
    CutUtf8Chars(strTicket, 38);
    char szTicket2[40] = {};
    CreateUuidString(szTicket2, 78);

    Json::Value body;
    BuildGlobal(body);
    CHttpClient client(m_strUrl.c_str(), nullptr);
    if (!m_strHttpsCa.empty())
        client.SetCaFile(m_strHttpsCa);
    client.SetHeader("Q-AGENT-GUID", "%s", strGuid.c_str());
    client.SetHeader("Q-AGENT-TICKET", "%s", strTicket.c_str());
    client.SetHeader("Q-AGENT-ID", "%s", strId.c_str());
    client.SetHeader("Q-AGENT-TICKET2", "%s", szTicket2);
    body["guid"] = strGuid;
    body["ticket"] = strTicket;
    body["status"] = "online";
    body["vm"] = false;
    body["cause"] = "VAGENT";

    // However the server answers, the process-wide flag is free again by then.
    client.SetDeadline(m_registrationDeadline);
    // The deadline is the registration's; a stop does not wait for it.
    client.SetAbortFlag(m_pStopRequests);

    // Taken: the answer was usable (the server's part done); success: the
    // agent could also keep what it needs to connect.
    bool bTaken = false;
    bool bSuccess = false;
    // The answer is read when the callback starts; what the agent then does
    // with it is not the server's time.
    std::chrono::steady_clock::time_point answered{};
    auto onAnswer = [&](const char*, const char*, uint32_t dwStatus, Json::Value& answer) {
        answered = std::chrono::steady_clock::now();
        m_stat[1].AddCount();
        if (dwStatus != 200)
            return;
        // Read whole before anything changes: an answer that cannot be read
        // leaves the identity, the certificate file and the server as they were.
        REGISTRATION_ANSWER read;
        std::string strWhy;
        if (!ReadRegistrationAnswer(answer, m_strUrl, read, &strWhy)) {
            std::printf("%20s %s\n", "RegisterToServer2", strWhy.c_str());
            m_strRegisterFailure = "unreadable answer: " + strWhy;
            return;
        }
        // An answer whose servers are all another REST API's leaves a new
        // agent nowhere to connect: a failed registration, said so. (One
        // without servers at all fails its connect, which says so.)
        if (!read.bMessageServer && !read.namedApis.empty() && !HasMessageServer()) {
            m_strRegisterFailure = NoMessageServerText(m_strUrl, read.namedApis);
            return;
        }
        bool bChanged = false;
        {
            std::lock_guard<std::mutex> lock(m_identityLock);
            bChanged = m_strId != read.strId || m_strGuid != read.strGuid || m_strTicket != read.strTicket;
            m_strId = read.strId;
            m_strGuid = read.strGuid;
            m_strTicket = read.strTicket;
        }
        if (bChanged && m_pIdentitySink)
            m_pIdentitySink->IdentityIssued(m_nNodeIndex, read.strId, read.strGuid, read.strTicket);
        bTaken = true;
        bSuccess = ApplyAnswer(read);
    };
    const auto started = std::chrono::steady_clock::now();
    const bool bSent = client.Request("/api/v2/node", "POST", body, onAnswer);
    if (bSent)
        m_stat[0].AddCount();
    if (answered == std::chrono::steady_clock::time_point{})
        answered = std::chrono::steady_clock::now();
    if (m_pMetrics)
        CountRegistration(*m_pMetrics, bSent ? client.LastStatus() : 0, bTaken, answered - started);
    if (bSuccess) {
        m_registerResult = REGISTER_RESULT::kRegistered;
        ConnectToServer();
    } else if (m_strRegisterFailure.empty()) {
        const uint32_t nStatus = bSent ? client.LastStatus() : 0;
        if (nStatus == 200)
            m_strRegisterFailure = "unreadable answer: status 200 without a registration document";
        else if (nStatus != 0)
            m_strRegisterFailure = "status " + std::to_string(nStatus);
        else if (client.LastFailure().bUntrusted)
            m_strRegisterFailure =
                "no answer: certificate not trusted (" + client.LastFailure().strText + ")";
        else
            m_strRegisterFailure = client.LastFailure().strText.empty()
                                       ? std::string("no answer")
                                       : "no answer: " + client.LastFailure().strText;
    }
    return bSuccess;
}
