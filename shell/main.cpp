// The tester's entry: command line, update check, factory with settings,
// dialog handlers, dialog, message loop, in that order. Without options of
// its own (Qt's, such as -platform, pass through) it runs as the operator's
// dialog; an unattended tester is told its server, settings template and
// index by its environment (PLINTA_SERVER_URL, PLINTA_SETTINGS,
// PLINTA_TESTER_INDEX), or by the command line (CCommandLineRun).
#include "common/CCauseLines.h"
#include "common/FileUtil.h"
#include "common/Globals.h"
#include "common/ServerUrl.h"
#include "engine/CAgentFactory.h"
#include "engine/RunEnvironment.h"
#include "engine/Settings.h"
#include "engine/StartupTrust.h"
#include "platform/CFolderLock.h"
#include "platform/OpenFileLimit.h"
#include "shell/BrowseModule.h"
#include "shell/CCommandLineRun.h"
#include "shell/CPolicyPoll.h"
#include "shell/CQtDialog.h"
#include "shell/CSignalBridge.h"
#include "shell/CheckPolicy.h"
#include "shell/DisplayPlatform.h"
#include "shell/LoadedModule.h"
#include "shell/RegisterDialogHandlers.h"

#include <QApplication>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <json/json.h>

namespace {
// The dialog's counters, once more on the console when the tester ends, so
// a run without a window leaves its figures behind.
void PrintCounters() {
    std::printf("\n%20s %" PRId64 "\n", "RESTAPI", g_nRestApiCount.load());
    std::printf("\n%20s %" PRId64 "\n", "public/node/status", g_nStatusCount.load());
    std::printf("\n%20s %" PRId64 "\n", "public/node/system", g_nSystemCount.load());
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv) {
    // A pipe or a file (a container's log) gets every line as it is
    // printed: a fully buffered stdout loses what is pending to an exec, a
    // second signal's default action or a kill. Before any output.
    if (!isatty(STDOUT_FILENO))
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before anything else: a bad line ends the tester with nothing done.
    CCommandLineRun commandLine;
    if (int nExit = 0; !commandLine.Parse(argc, argv, &nExit))
        return nExit;

    // An unattended tester's first line says which server it will ask.
    std::printf("%s\n", ServerUrlLine(DefaultServerUrlChoice()).c_str());
    std::fflush(stdout);
    // Before any file or server is touched: two testers in one folder take
    // each other's identities and sessions.
    CFolderLock folderLock;
    const CFolderLock::RESULT locked =
        folderLock.Take(GetModuleDirectory() + "/Data", std::chrono::seconds(3));
    if (locked != CFolderLock::RESULT::TAKEN) {
        std::printf("%s\n", folderLock.Line().c_str());
        std::fflush(stdout);
        if (locked == CFolderLock::RESULT::HELD)
            return 1;
    }
    RUN_ENVIRONMENT environment = commandLine.Environment(ReadRunEnvironment());
    // Said before the first request, so that a CA file that cannot be used
    // is named before every HTTPS failure it causes.
    const std::string strStartCa =
        StartupCaFile(GetModuleDirectory() + "/Data/PLINTA.json", environment.strSettingsTemplate,
                      commandLine.Options().strCa);
    if (const std::string strLine = CaFileLine(strStartCa); !strLine.empty())
        std::printf("%s\n", strLine.c_str());
    std::fflush(stdout);
    // A signal during the start-up check ends its read or download at once,
    // and the process: there is nothing to save yet.
    CSignalBridge::CatchEarly();
    Json::Value policy;
    // The start-up read and the dialog's polling tell of the same server.
    CCauseLines policyReadLines("policy reads");
    CheckPolicy(nullptr, policy,
                POLICY_SERVER{DefaultServerUrl(), strStartCa, "", &CSignalBridge::Signalled(),
                              &policyReadLines, std::vector<std::string>(argv + 1, argv + argc)});
    if (CSignalBridge::Signalled()) {
        std::fflush(stdout);
        return 0;
    }

    auto pFactory = std::make_unique<CAgentFactory>(std::string(), std::string(), std::move(environment));
    // The settings as loaded rule from here on (they differ from the start's
    // reading only when the file changed meanwhile).
    const std::string strCa = pFactory->HttpsCaFile();
    if (const std::string strLine = CaFileLine(strCa); strCa != strStartCa && !strLine.empty())
        std::printf("%s\n", strLine.c_str());
    // What the start-up said is in the log before the dialog's loop.
    std::fflush(stdout);
    // Raised once, before any thread exists; whether the agents fit is said
    // when they start (CAgentFactory::StartAgent).
    RaiseOpenFileLimit();
    LoadedModule module;
    // Reads on a thread of their own: a slow server never holds the dialog.
    CPolicyPoll poll(
        policy,
        [strCa, &policyReadLines](IDialog* hWnd, Json::Value& document, const std::atomic<bool>& bAbort) {
            return CheckPolicy(hWnd, document,
                               POLICY_SERVER{DefaultServerUrl(), strCa, "", &bAbort, &policyReadLines});
        },
        true);
    poll.SetPolicyUrl(std::string(DefaultServerUrl()) + "/api/v1/plinta");
    CAgentFactory* pHost = pFactory.get();
    RegisterDialogHandlers(*pFactory, poll, module,
                           [pHost, &module](IDialog* hWnd) { BrowseModule(*pHost, module, hWnd); });

    const bool bPlatformChosen = PrepareDisplayPlatform(commandLine.QtArgc(), commandLine.QtArgv());
    QApplication app(commandLine.QtArgc(), commandLine.QtArgv());
    // Only the dialog procedure ends the loop (WM_DESTROY posts the quit).
    app.setQuitOnLastWindowClosed(false);
    const bool bUnseen = QGuiApplication::platformName() == QLatin1String("offscreen");
    ReportHeadless(bPlatformChosen);
    commandLine.Configure(poll, *pFactory, bUnseen);

    std::string strError;
    std::unique_ptr<CQtDialog> pDialog = CQtDialog::Create(pFactory.get(), strError);
    if (!pDialog) {
        std::fprintf(stderr, "The dialog cannot be created: %s\n", strError.c_str());
        return commandLine.Options().Any() ? 1 : kExitNoDialog;
    }
    pFactory->m_hWnd = pDialog.get();
    pDialog->SetTitle("Quorve Marlow Meter");
    pDialog->show();

    CQtDialog* pWindow = pDialog.get();
    CSignalBridge signalBridge([pWindow] { pWindow->SendClose(); });
    if (!signalBridge.IsValid())
        std::fprintf(stderr, "SIGINT and SIGTERM end the tester without saving: no signal pipe.\n");

    commandLine.Begin(*pDialog, *pFactory);
    app.exec();
    commandLine.End();
    const int nExit = commandLine.ExitCode(*pFactory);

    // The factory goes first, as it would destroy a window still open; the
    // dialog object itself outlives it so no pointer to it dangles.
    pFactory.reset();
    pDialog.reset();
    PrintCounters();
    return nExit;
}
