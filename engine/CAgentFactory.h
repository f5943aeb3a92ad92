#pragma once
#include "agent/CFilePath.h"
#include "common/CLock.h"
#include "common/CTesterMetrics.h"
#include "engine/CAgentScheduler.h"
#include "engine/CIdentityJournal.h"
#include "engine/CLoadControl.h"
#include "engine/CMetricsServer.h"
#include "engine/CRunOverrides.h"
#include "engine/CRunReport.h"
#include "engine/CTurnCount.h"
#include "engine/RunEnvironment.h"
#include "engine/Settings.h"
#include "platform/Event.h"
#include "platform/TicketProtection.h"
#include "shell/CDialogHost.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CAgent;

// The one owner of the virtual agents, their worker and monitor threads and
// the settings document; also the host of the operator's dialog.
class CAgentFactory : public CDialogHost, public CFilePath {
public:
    // strAppDir: the program folder ("Data" lives below it); empty selects
    // the folder of the running executable. strTicketKeyPath: the key file
    // of the ticket protection; empty selects the user's own. environment:
    // what an unattended start was told (ReadRunEnvironment); the default
    // is a start that was told nothing.
    explicit CAgentFactory(std::string strAppDir = {}, std::string strTicketKeyPath = {},
                           RUN_ENVIRONMENT environment = {});
    ~CAgentFactory() override;

    // Builds the agents of one start from the "Node" identities: reads User
    // Name (1018) and User Domain (1020) from the dialog.
    void CreateAgents(IDialog* hWnd, const std::string& strUrl, unsigned nCount);
    void StartAgent(IDialog* hWnd, unsigned nThreads);
    // Stops the threads, disconnects the agents and writes their identities
    // back into the settings document. Returns only once no worker runs.
    void StopAgent();
    void ClearAgents();
    // Reads the dialog into the settings document and writes the file.
    void SaveConfig(IDialog* hWnd);
    // After a stop, once the settings are saved: prints the run's summary and
    // has its report folder written by a thread of its own (returns at once).
    // Nothing when no stopped run awaits its report.
    void FinishRunReport();
    // Returns once the report handed over last is written or given up.
    void WaitRunReport();

    // One iteration of one agent; CAgent::RunLoop unless a test puts its
    // own step here (set it before StartAgent).
    void RunOne(CAgent& agent);

    // Turns of every start so far, this one included: m_nRunLoop counts
    // those of the current start only.
    uint64_t TurnsTotal() const;
    // The metrics endpoint that the settings' "metrics" names; null when
    // the key is absent, null or empty.
    const CMetricsServer* MetricsServer() const { return m_pMetricsServer.get(); }
    // The CA file that the agents' REST API, the policy and the update trust
    // (the settings' "ca", a command line's --ca over it); "" for the system
    // store. Fixed when the settings are read.
    const std::string& HttpsCaFile() const { return m_strHttpsCa; }

    // What the agents measure of the server; kept across starts, so that it
    // only grows while the process lives. Declared before the agents, which
    // point to it, so that it outlives them.
    CTesterMetrics m_metrics;
    // The load shape in force (settings, or the policy's while it carries one).
    CLoadControl m_load;
    bool m_bRunning = false;
    std::string m_strAppDir;
    std::string m_strConfigPath;
    std::list<std::shared_ptr<CAgent>> m_agents;
    CLock m_lock{"CAgentFactory"};
    Event m_hStop{true, false};
    // Set while StopAgent runs: the agents' requests in flight end at once.
    std::atomic<bool> m_bStopRequests{false};
    // Opened once every thread of a start exists and the agents are spread
    // over its workers; the threads wait for it before they begin.
    Event m_hThreadsGo{true, false};
    std::thread m_hMonitor;
    Event m_hMonitorEnded{true, false};
    CTurnCount m_nRunLoop;
    // Which thread runs which agent and when; uses m_nRunLoop and m_load.
    CAgentScheduler m_scheduler{m_nRunLoop, m_load, [this](CAgent& agent) { RunOne(agent); }};
    // The threads that register agents (as many as may register at once).
    std::vector<std::thread> m_registrationThreads;

    // The monitor prints the live line every few seconds (LiveLine.h): set
    // when no one sees the dialog or the command line runs the tester.
    bool m_bLiveLine = false;
    // Where the monitor shows its figures; taken at StartAgent.
    IDialog* m_pMonitorDialog = nullptr;
    // How long StopAgent waits for a thread before it says so and waits on.
    std::chrono::milliseconds m_stopWait{30000};
    std::function<void(CAgent&)> m_fnRunLoop;
    // The open-file limit that StartAgent weighs the agents against, and
    // the descriptors each agent holds (one, its MQTT socket, unless a test
    // puts its own here).
    std::function<uint64_t()> m_fnOpenFileLimit;
    std::function<unsigned()> m_fnDescriptorsPerAgent;
    // The disconnect of one agent at a stop; CServer2::DisconnectFromServer
    // unless a test puts its own here.
    std::function<void(CAgent&)> m_fnDisconnect;
    // Workers (I/O loops) of the last start.
    unsigned m_nThreads = 0;
    // Set when a settings file that could not be read could not be kept
    // aside either: it is then never overwritten.
    bool m_bSaveBlocked = false;
    // Read with the settings on this thread; each agent gets its own copy,
    // so that no registration thread reads the settings document.
    std::string m_strHttpsCa;
    // The report of the current or last run; reads m_metrics, m_load and
    // m_nRunLoop from its sampler, so it is declared after them and ends before them.
    CRunReport m_runReport{[this] { return ReadRunFigures(m_metrics, m_nRunLoop, &m_load); }};

private:
    void LoadTemplate(uint32_t nId, const char* pszName, Json::Value& target);
    bool WaitForThread(std::thread& hThread, Event& hEnded, const char* pszName, uint32_t nIndex);
    void DisconnectActiveAgents();
    void FoldIdentityJournal();

    // Turns of the starts before the current one; with m_nRunLoop under
    // m_turnsMutex where a start moves them over, so that a reader never
    // sees the sum step back. The workers never take it.
    mutable std::mutex m_turnsMutex;
    uint64_t m_nTurnsBefore = 0;

    CTicketProtection m_protection;
    // The identities of the run on disk as they are issued (Data/PLINTA.journal);
    // after m_protection, which it uses.
    std::unique_ptr<CIdentityJournal> m_pJournal;
    RUN_ENVIRONMENT m_environment;
    // The command line's options over the settings (RUN_ENVIRONMENT::commandLine).
    CRunOverrides m_overrides;
    // Protected tickets of the file that could not be opened: saved back as stored.
    UNOPENED_TICKETS m_unopenedTickets;
    // Last: it reads the members above while it runs, so it stops first.
    std::unique_ptr<CMetricsServer> m_pMetricsServer;
};
