#include "engine/CAgentFactory.h"

#include "agent/CAgent.h"
#include "agent/CGlobalDocument.h"
#include "agent/CreateUuidString.h"
#include "agent/GetResourceData.h"
#include "agent/JsonFile.h"
#include "common/FileUtil.h"
#include "common/Globals.h"
#include "common/TextConversion.h"
#include "engine/MetricsText.h"
#include "engine/MonitorThread.h"
#include "engine/SettingsTemplate.h"
#include "mqtt/CMqttEngine.h"
#include "platform/DialogItems.h"
#include "platform/ErrorText.h"
#include "platform/OpenFileLimit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace {
// Thread creations of one start, and the errno of the first the system refused.
struct THREAD_STARTS {
    int nError = 0;
    template <typename Fn> bool Started(std::thread& thread, Fn fnMake) {
        try {
            thread = fnMake();
            return true;
        } catch (const std::system_error& e) {
            nError = e.code().value() != 0 ? e.code().value() : EAGAIN;
            return false;
        }
    }
};

std::string NodeName(const std::string& strUserName, unsigned nIndex) {
    char szIndex[16] = {};
    std::snprintf(szIndex, sizeof(szIndex), "(%04u)", nIndex);
    std::string strName = strUserName + szIndex;
    CutUtf8Chars(strName, 99);
    return strName;
}

std::string MemberText(const Json::Value& node, const char* pszName) {
    if (!node.isObject() || !node.isMember(pszName))
        return {};
    return node[pszName].asString();
}

} // namespace

CAgentFactory::CAgentFactory(std::string strAppDir, std::string strTicketKeyPath, RUN_ENVIRONMENT environment)
    : CAppLog("quorve.log", false), m_protection(std::move(strTicketKeyPath)),
      m_environment(std::move(environment)) {
    std::printf("CAgentFactory::CAgentFactory\n");
    m_hStop.Reset();
    m_strAppDir = strAppDir.empty() ? GetModuleDirectory() : std::move(strAppDir);
    m_strConfigPath = m_strAppDir + "/Data";
    CreateDirectoryTree(m_strConfigPath);
    m_runReport.m_strRoot = m_strConfigPath;
    m_runReport.m_pWriteFailures = &m_metrics.writeFailures;
    m_strConfigPath += "/PLINTA.json";
    const SETTINGS_FROM_TEMPLATE fromTemplate =
        CreateSettingsFromTemplate(m_environment.strSettingsTemplate, m_strConfigPath, m_protection);
    if (!fromTemplate.strLine.empty())
        std::printf("%s\n", fromTemplate.strLine.c_str());
    if (fromTemplate.bWriteFailed)
        m_metrics.writeFailures.CountSaid(WRITE_KIND::SETTINGS);
    if (!m_environment.testerIndex.strLine.empty())
        std::printf("%s\n", m_environment.testerIndex.strLine.c_str());
    std::fflush(stdout);
    m_bSaveBlocked = LoadSettingsFile(m_strConfigPath, m_protection, g_config, &m_unopenedTickets) ==
                     SETTINGS_LOAD::BLOCKED;
    // Before the command line's overrides: the fold saves the file as read.
    m_pJournal = std::make_unique<CIdentityJournal>(m_strAppDir + "/Data/PLINTA.journal", m_protection);
    FoldIdentityJournal();
    // Over the file as read: what the file says of the same members comes
    // back at every save.
    m_overrides = CRunOverrides(m_environment.commandLine);
    m_overrides.Apply(g_config);
    m_load.SetOverride(m_overrides.LoadOverride());
    m_load.SetMetrics(&m_metrics);
    m_load.SetFromSettings(g_config);
    m_strHttpsCa = CaFileSetting(g_config);
    {
        std::vector<std::string> complaints;
        m_runReport.m_thresholds = ReadThresholds(
            g_config.isMember("thresholds") ? g_config["thresholds"] : Json::Value::nullSingleton(),
            complaints);
        for (const std::string& strComplaint : complaints)
            std::printf("%20s %s\n", "settings", strComplaint.c_str());
    }
    // Before any agent exists, so that a scraper sees the tester between runs too.
    const std::string strMetrics = MetricsAddress(g_config);
    if (!strMetrics.empty())
        m_pMetricsServer = std::make_unique<CMetricsServer>(
            strMetrics, [this] { return RenderMetricsText(CollectMetricsFigures(*this)); });
}

CAgentFactory::~CAgentFactory() {
    // Threads use this object: they end before it does.
    if (m_bRunning || m_hMonitor.joinable())
        StopAgent();
    m_runReport.Wait();
    std::printf("CAgentFactory::~CAgentFactory\n");
}

void CAgentFactory::FoldIdentityJournal() {
    const CIdentityJournal::FOLD_RESULT folded = m_pJournal->Fold(g_config, &m_unopenedTickets);
    // A settings file that must not be overwritten leaves the journal as the
    // one place of what it holds.
    if (!folded.bRead || m_bSaveBlocked)
        return;
    if (folded.nFolded > 0 &&
        !SaveSettingsFile(m_strConfigPath, g_config, m_protection, &m_unopenedTickets)) {
        const int nError = errno;
        std::printf("%20s %s: %d %s\n", "settings not saved", m_strConfigPath.c_str(), nError,
                    ErrorText(nError).c_str());
        std::fflush(stdout);
        return;
    }
    m_pJournal->Remove();
}

void CAgentFactory::LoadTemplate(uint32_t nId, const char* pszName, Json::Value& target) {
    const std::string strPath = m_strAppDir + "/Data/" + pszName;
    const std::shared_ptr<CMemory> pResource = GetResourceData(nId);
    if (!pResource || !pResource->m_pData)
        return;
    Json::Value parsed;
    errno = 0;
    if (SetResourceToFile(nId, strPath)) {
        if (!JsonUtil::File2Json(strPath, parsed))
            return;
    } else {
        // The file is only a copy of what the program carries: a full or
        // read-only disk costs the copy, not the template.
        m_metrics.writeFailures.Count(WRITE_KIND::TEMPLATE, strPath, errno != 0 ? errno : EIO);
        if (!JsonUtil::String2Json(reinterpret_cast<const char*>(pResource->m_pData), pResource->m_dwSize,
                                   &parsed))
            return;
    }
    target = std::move(parsed);
    std::printf("%20s loaded\n", pszName);
}

void CAgentFactory::CreateAgents(IDialog* hWnd, const std::string& strUrl, unsigned nCount) {
    const std::string strUserName = GetDlgItemTextCut(hWnd, 1018, 99);
    // The dialog shows the domain as set; the agents carry the tester's index in it.
    const std::string strUserDomain =
        AgentDomain(GetDlgItemTextCut(hWnd, 1020, 99), m_environment.testerIndex, 99);
    CreateDirectoryTree(m_strAppDir + "/Data");
    LoadTemplate(1026, "GLOBAL", g_globalTemplate);
    LoadTemplate(1029, "SYSTEM", g_systemTemplate);

    if (!g_config.isObject())
        g_config = Json::Value(Json::objectValue);
    Json::Value& nodes = g_config["Node"];
    if (!nodes.isArray())
        nodes = Json::Value();
    for (Json::ArrayIndex i = 0; i < nodes.size(); ++i) {
        Json::Value& entry = nodes[i];
        if (!entry.isObject())
            entry = Json::Value(Json::objectValue);
        entry["name"] = NodeName(strUserName, i);
        entry["domain"] = strUserDomain;
    }
    for (unsigned j = nodes.size(); j < nCount; ++j) {
        char szUuid[40] = {};
        CreateUuidString(szUuid, sizeof(szUuid) * 2);
        Json::Value entry(Json::objectValue);
        entry["guid"] = std::string("2-") + szUuid;
        entry["name"] = NodeName(strUserName, j);
        entry["domain"] = strUserDomain;
        entry["id"] = Json::Value();
        entry["ticket"] = Json::Value();
        nodes.append(std::move(entry));
    }

    // One SYSTEM document for every agent of this start: each cuts its text
    // from it, rather than holding a tree of its own (about 3 KiB an agent).
    const auto system = std::make_shared<const Json::Value>(g_systemTemplate);
    // And one GLOBAL document, under each agent's own few values (a tree
    // of its own would be about 7 KiB an agent).
    std::shared_ptr<const Json::Value> global;
    try {
        global = CGlobalDocument::MakeSource(g_globalTemplate, static_cast<int>(getpid()));
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        nCount = 0;
    }
    for (unsigned l = 0; l < nCount; ++l) {
        try {
            auto agent = std::make_shared<CAgent>(static_cast<int>(l), m_strAppDir);
            const Json::Value& node = nodes[l];
            agent->m_strUrl = strUrl;
            agent->m_strHttpsCa = m_strHttpsCa;
            agent->m_strGuid = MemberText(node, "guid");
            agent->m_strId = MemberText(node, "id");
            agent->m_strTicket = MemberText(node, "ticket");
            agent->m_strName = MemberText(node, "name");
            agent->m_strDomain = MemberText(node, "domain");
            agent->m_nNodeIndex = l;
            agent->m_pIdentitySink = m_pJournal.get();
            agent->m_pMetrics = &m_metrics;
            agent->m_pStopRequests = &m_bStopRequests;

            agent->m_global.SetSource(global);
            agent->m_global.SetNode(node, agent->m_strName, agent->m_strDomain,
                                    std::chrono::system_clock::now());
            agent->m_systemText.SetSource(system);
            // Under the lock all the same: cheap, and safe should a start ever overlap a run.
            CLockGuard lock(m_lock);
            m_agents.push_back(agent);
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
        }
    }
    std::printf("\n%20s %d\n", "agent list", static_cast<int>(m_agents.size()));
}

void CAgentFactory::StartAgent(IDialog* hWnd, unsigned nThreads) {
    std::printf("CAgentFactory::StartAgent\n");
    m_load.SetFromSettings(g_config);
    std::printf("%20s %s\n", "load", m_load.Text().c_str());
    const std::string strWarning =
        OpenFileLimitWarning(m_fnOpenFileLimit ? m_fnOpenFileLimit() : OpenFileLimit(), m_agents.size(),
                             m_fnDescriptorsPerAgent ? m_fnDescriptorsPerAgent() : 1u);
    if (!strWarning.empty())
        std::printf("%s\n", strWarning.c_str());
    if (nThreads > kMaxThread) {
        std::printf("%20s %u asked for, %u are used (at most %u)\n", "thread", nThreads, kMaxThread,
                    kMaxThread);
        nThreads = kMaxThread;
    }
    std::fflush(stdout);
    if (m_bRunning || m_hMonitor.joinable()) {
        // Threads of an earlier start still own the slots; they end first.
        StopAgent();
    }
    m_hStop.Reset();
    {
        std::lock_guard<std::mutex> lock(m_turnsMutex);
        m_nTurnsBefore += m_nRunLoop.exchange(0);
    }
    for (auto& agent : m_agents) {
        if (!agent->m_bActive)
            agent->m_bActive = true;
    }
    // Every thread of the start waits at m_hThreadsGo until the agents are
    // spread over the workers that exist: the system may refuse some. The
    // monitor and the registration threads are made first, so that a run
    // the system allows only a few threads still registers its agents.
    THREAD_STARTS starts;
    m_hThreadsGo.Reset();
    // Before the first registration can give an identity, and before the
    // run's other threads: a system that allows only a few threads must
    // still keep the identities it hands out.
    m_pJournal->Start();
    // Before any thread runs: every figure of the run counts from here. Its
    // sampler is the first thread of the start.
    m_runReport.Start(m_agents.size(), nThreads);
    m_hMonitorEnded.Reset();
    const bool bMonitor = starts.Started(m_hMonitor, [this] {
        return std::thread([this] {
            m_hThreadsGo.Wait();
            MonitorThread(this);
        });
    });
    int nRegistrations = 0;
    int nRegistrationThreads = 0;
    if (!m_fnRunLoop) {
        // As many threads as registrations may be in flight: a registration
        // waits for the server, and the workers go on with the agents that
        // can publish meanwhile.
        nRegistrations = std::clamp(m_load.Current().nRegistrations, 1, 64);
        g_nRegistrationLimit = nRegistrations;
        for (; nRegistrationThreads < nRegistrations; ++nRegistrationThreads) {
            std::thread thread;
            if (!starts.Started(thread, [this] {
                    return std::thread([this] {
                        m_hThreadsGo.Wait();
                        m_scheduler.RunRegistrations();
                    });
                }))
                break;
            m_registrationThreads.push_back(std::move(thread));
        }
    }
    // The workers are the MQTT engine's I/O loops: each runs its agents'
    // turns and drives their connections.
    int nLoopError = 0;
    const unsigned nWorkers =
        static_cast<unsigned>(CMqttEngine::Instance().EnsureLoops(std::max(1u, nThreads), nLoopError));
    if (nLoopError != 0 && starts.nError == 0)
        starts.nError = nLoopError;
    m_nThreads = nWorkers;
    {
        std::vector<CAgent*> agents;
        agents.reserve(m_agents.size());
        for (auto& agent : m_agents)
            agents.push_back(agent.get());
        m_scheduler.Start(agents, nWorkers, static_cast<bool>(m_fnRunLoop));
    }
    m_runReport.SetThreads(nWorkers);
    m_pMonitorDialog = m_hWnd ? m_hWnd : hWnd;
    m_hThreadsGo.Set();
    if (starts.nError != 0) {
        // One line for them all: the refusal would repeat for every thread asked for after it.
        std::string strRegistrations;
        if (nRegistrations > 0)
            strRegistrations = ", " + std::to_string(nRegistrationThreads) + " of " +
                               std::to_string(nRegistrations) + " registration threads";
        std::printf("%20s %u of %u workers%s%s started; the rest could not be made: %d %s\n", "threads",
                    nWorkers, nThreads, strRegistrations.c_str(),
                    bMonitor ? " and the monitor" : ", no monitor,", starts.nError,
                    ErrorText(starts.nError).c_str());
        std::fflush(stdout);
    }
    m_bRunning = true;
}

bool CAgentFactory::WaitForThread(std::thread& hThread, Event& hEnded, const char* pszName, uint32_t nIndex) {
    if (!hThread.joinable())
        return false;
    if (!hEnded.Wait(m_stopWait)) {
        // The agents cannot be touched while a worker may still run one.
        std::printf("%20s %u has not ended after %lld ms; waiting for it\n", pszName, nIndex,
                    static_cast<long long>(m_stopWait.count()));
        std::fflush(stdout);
    }
    hThread.join();
    return true;
}

void CAgentFactory::StopAgent() {
    std::printf("CAgentFactory::StopAgent\n");
    m_runReport.StopBegun();
    m_bStopRequests = true;
    m_hStop.Set();
    m_scheduler.Stop();
    WaitForThread(m_hMonitor, m_hMonitorEnded, "MonitorThread", 0);
    for (unsigned i = 0; i < m_scheduler.Workers(); ++i) {
        Event& ended = m_scheduler.WorkerEnded(i);
        if (!ended.Wait(m_stopWait)) {
            // The agents cannot be touched while a worker may still run one.
            std::printf("%20s %u has not ended after %lld ms; waiting for it\n", "WorkerThread", i,
                        static_cast<long long>(m_stopWait.count()));
            std::fflush(stdout);
            ended.Wait();
        }
    }
    // A registration in flight was aborted above (m_bStopRequests).
    for (auto& thread : m_registrationThreads)
        thread.join();
    m_registrationThreads.clear();
    m_bStopRequests = false;
    // No answer comes any more: what the journal still holds is on disk
    // before the settings are written, should that write fail.
    m_pJournal->Stop();
    // No thread drives the agents any more: what their sessions say from
    // here on wakes nobody.
    m_scheduler.Release();
    Json::Value* pNodes = nullptr;
    if (g_config.isObject() && g_config.isMember("Node") && g_config["Node"].isArray())
        pNodes = &g_config["Node"];
    DisconnectActiveAgents();
    for (auto& agent : m_agents) {
        if (!pNodes || agent->m_nNodeIndex >= pNodes->size())
            continue;
        Json::Value& entry = (*pNodes)[agent->m_nNodeIndex];
        if (!entry.isObject())
            entry = Json::Value(Json::objectValue);
        entry["guid"] = agent->m_strGuid;
        entry["id"] = agent->m_strId;
        entry["ticket"] = agent->m_strTicket;
    }
    // The disconnects' "offline" acknowledgements belong to the run.
    m_runReport.Stop();
    m_bRunning = false;
}

void CAgentFactory::DisconnectActiveAgents() {
    std::vector<CAgent*> active;
    for (auto& agent : m_agents)
        if (agent->m_bActive)
            active.push_back(agent.get());
    // Every session's end starts at once ("offline", then the DISCONNECT
    // once the broker acknowledged it; the rest happens on the I/O loops),
    // so the waits below overlap and the stop takes about as long as the
    // slowest end, whatever the number of agents.
    if (!m_fnDisconnect) {
        for (CAgent* pAgent : active) {
            try {
                pAgent->EndSession("CAgent::Stop");
            } catch (const std::exception& e) {
                std::printf("%20s %u %s\n", "CAgent::Stop", pAgent->m_nIndex, e.what());
            }
        }
    }
    for (CAgent* pAgent : active) {
        // One agent's failure must skip neither the others nor the
        // write-back of the identities.
        try {
            if (m_fnDisconnect)
                m_fnDisconnect(*pAgent);
            else
                pAgent->DisconnectFromServer("CAgent::Stop");
        } catch (const std::exception& e) {
            std::printf("%20s %u %s\n", "CAgent::Stop", pAgent->m_nIndex, e.what());
        } catch (...) {
            std::printf("%20s %u %s\n", "CAgent::Stop", pAgent->m_nIndex, "unknown exception");
        }
        pAgent->m_bActive = false;
    }
}

uint64_t CAgentFactory::TurnsTotal() const {
    std::lock_guard<std::mutex> lock(m_turnsMutex);
    return m_nTurnsBefore + m_nRunLoop.load(std::memory_order_relaxed);
}

void CAgentFactory::ClearAgents() {
    std::list<std::shared_ptr<CAgent>> agents;
    {
        CLockGuard lock(m_lock);
        agents.swap(m_agents);
    }
    // Destroyed outside the lock.
    agents.clear();
    std::printf("\n%20s %d\n", "agent list", static_cast<int>(m_agents.size()));
}

void CAgentFactory::RunOne(CAgent& agent) {
    if (m_fnRunLoop)
        m_fnRunLoop(agent);
    else
        agent.RunLoop();
}

void CAgentFactory::SaveConfig(IDialog* hWnd) {
    std::printf("CAgentFactory::SaveConfig\n");
    if (!g_config.isObject())
        g_config = Json::Value(Json::objectValue);
    if (hWnd) {
        bool bTranslated = false;
        const int32_t nNode = GetDlgItemSigned(hWnd, 1012, &bTranslated);
        if (!bTranslated) {
            const int nError = errno;
            std::printf("%d %s\n", nError, ErrorText(nError).c_str());
        }
        const int32_t nThread = GetDlgItemSigned(hWnd, 1014, nullptr);
        g_config["server"] = GetDlgItemTextCut(hWnd, 1006, 255);
        g_config["name"] = GetDlgItemTextCut(hWnd, 1018, 255);
        g_config["domain"] = GetDlgItemTextCut(hWnd, 1020, 255);
        g_config["node"] = nNode;
        g_config["thread"] = nThread;
    }
    g_config["policy"] = g_bPolicy.load();
    Json::Value& options = g_config["Options"];
    if (!options.isObject())
        options = Json::Value(Json::objectValue);
    options["restapi"] = g_bRestApi.load();
    options["status"] = g_bStatus.load();
    options["system"] = g_bSystem.load();
    options["timeout"] = g_nTimeout.load();
    if (m_bSaveBlocked) {
        std::printf("%20s %s\n", "settings not saved", m_strConfigPath.c_str());
        return;
    }
    if (!SaveSettingsFile(m_strConfigPath, m_overrides.Empty() ? g_config : m_overrides.Stored(g_config),
                          m_protection, &m_unopenedTickets)) {
        const int nError = errno;
        m_metrics.writeFailures.CountSaid(WRITE_KIND::SETTINGS);
        std::printf("%20s %s: %d %s\n", "settings not saved", m_strConfigPath.c_str(), nError,
                    ErrorText(nError).c_str());
        return;
    }
    // Every identity of a stopped run is in "Node" now; while agents run,
    // the journal holds newer ones than the settings.
    if (!m_bRunning)
        m_pJournal->Remove();
}

void CAgentFactory::FinishRunReport() {
    m_runReport.Finish();
}

void CAgentFactory::WaitRunReport() {
    m_runReport.Wait();
}
