#include "shell/CCommandLineRun.h"

#include "common/Globals.h"
#include "engine/CAgentFactory.h"
#include "shell/CPolicyPoll.h"
#include "shell/CQtDialog.h"
#include "shell/CheckPolicy.h"
#include "shell/ControlIds.h"
#include "shell/MessageInEnglish.h"

#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {
// QTimer counts milliseconds in an int: longer runs are timed in steps.
constexpr std::chrono::milliseconds kLongestStep{24LL * 3600 * 1000};
} // namespace

CCommandLineRun::CCommandLineRun() = default;
CCommandLineRun::~CCommandLineRun() = default;

bool CCommandLineRun::Parse(int argc, char** argv, int* pnExit) {
    const RUN_OPTIONS_PARSE parse = ParseRunOptions(argc, argv);
    if (!parse.strError.empty()) {
        std::fprintf(stderr, "plinta: %s\n%sEvery option: plinta --help\n", parse.strError.c_str(),
                     RunOptionsUsage().c_str());
        *pnExit = 2;
        return false;
    }
    if (parse.options.bHelp) {
        std::printf("%s", RunOptionsHelp().c_str());
        *pnExit = 0;
        return false;
    }
    if (parse.options.bVersion) {
        const std::string strVersion = GetProgramVersion("/proc/self/exe");
        std::printf("plinta %s\n", strVersion.empty() ? "(no version information)" : strVersion.c_str());
        *pnExit = 0;
        return false;
    }
    m_options = parse.options;
    m_qtArgv.push_back(argv[0]);
    for (int nIndex : m_options.qtArguments)
        m_qtArgv.push_back(argv[nIndex]);
    m_nQtArgc = static_cast<int>(m_qtArgv.size());
    m_qtArgv.push_back(nullptr);
    // Before anyone asks for the server: the first question fixes the answer.
    if (!m_options.strServer.empty())
        SetCommandLineServerUrl(m_options.strServer);
    return true;
}

RUN_ENVIRONMENT CCommandLineRun::Environment(RUN_ENVIRONMENT environment) const {
    environment.commandLine = m_options.Overrides();
    // "ca" is in the layer: the factory reads it with the settings and
    // hands it to the agents; the start-up check is told it by main.
    return environment;
}

void CCommandLineRun::Configure(CPolicyPoll& poll, CAgentFactory& factory, bool bDialogUnseen) const {
    if (m_options.bStart)
        poll.IgnoreRunOrders();
    if (!m_options.strServer.empty())
        poll.SetRestApiOverride(m_options.strServer);
    factory.m_bLiveLine = bDialogUnseen || m_options.bStart || m_options.dDuration > 0;
}

void CCommandLineRun::Begin(CQtDialog& dialog, CAgentFactory& factory) {
    if (!m_options.bStart) {
        if (m_options.dDuration > 0)
            ArmDuration(dialog);
        return;
    }
    CQtDialog* pDialog = &dialog;
    CAgentFactory* pFactory = &factory;
    // Once the loop runs, so that a refusal can close the dialog through it.
    QTimer::singleShot(0, &dialog, [this, pDialog, pFactory] {
        // The start button's own path: the same checks, counters and report.
        CDialogHost::DialogProc(pDialog, WM_COMMAND, IDC_AGENT_START, 0);
        if (!pFactory->m_bRunning) {
            const std::string strMessage = pDialog->GetItemText(IDC_MESSAGE);
            const std::string strEnglish = MessageInEnglish(strMessage);
            std::fprintf(stderr, "plinta: the agents did not start: %s%s\n", strMessage.c_str(),
                         strEnglish.empty() ? "" : (" (" + strEnglish + ")").c_str());
            m_bNotStarted = true;
            pDialog->SendClose();
            return;
        }
        if (m_options.dDuration > 0)
            ArmDuration(*pDialog);
    });
}

void CCommandLineRun::ArmDuration(CQtDialog& dialog) {
    m_deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(m_options.dDuration));
    m_pDurationTimer = std::make_unique<QTimer>();
    m_pDurationTimer->setSingleShot(true);
    m_pDurationTimer->setTimerType(Qt::PreciseTimer);
    CQtDialog* pDialog = &dialog;
    QObject::connect(m_pDurationTimer.get(), &QTimer::timeout, &dialog, [this, pDialog] {
        const auto remaining = m_deadline - std::chrono::steady_clock::now();
        if (remaining > std::chrono::milliseconds(0)) {
            m_pDurationTimer->start(
                std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining), kLongestStep));
            return;
        }
        std::printf("\n%20s %g s: the agents stop\n", "duration", m_options.dDuration);
        std::fflush(stdout);
        // As the window's close: agents stopped, identities saved, report written.
        pDialog->SendClose();
    });
    m_pDurationTimer->start(std::min(
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(m_options.dDuration)),
        kLongestStep));
}

int CCommandLineRun::ExitCode(const CAgentFactory& factory) const {
    if (m_bNotStarted)
        return 1;
    if (factory.m_runReport.ThresholdFailed())
        return 99;
    // Told to run for a while, and no run ever ended: nothing was measured.
    if ((m_options.bStart || m_options.dDuration > 0) && factory.m_runReport.RunsFinished() == 0) {
        std::fprintf(stderr, "plinta: no run of the agents took place\n");
        return 1;
    }
    return 0;
}

void CCommandLineRun::End() {
    m_pDurationTimer.reset();
}
