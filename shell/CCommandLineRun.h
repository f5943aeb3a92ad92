#pragma once
#include "engine/RunEnvironment.h"
#include "engine/RunOptions.h"

#include <chrono>
#include <memory>
#include <vector>

class CAgentFactory;
class CPolicyPoll;
class CQtDialog;
class QTimer;

// What main does with the command line: reads it before anything else,
// lays its options over the settings, the policy and the dialog, starts and
// ends the run when told to, and gives the process's exit code. Without any
// option of the tester's own every step leaves the tester as it was.
class CCommandLineRun {
public:
    CCommandLineRun();
    ~CCommandLineRun();
    CCommandLineRun(const CCommandLineRun&) = delete;
    CCommandLineRun& operator=(const CCommandLineRun&) = delete;

    // False when main ends at once with *pnExit: --help, --version, or a
    // bad command line (one line on stderr, then the usage; exit code 2).
    bool Parse(int argc, char** argv, int* pnExit);
    const RUN_OPTIONS& Options() const { return m_options; }
    // Qt's own arguments (the program first) for QApplication, which keeps
    // references to both: they live as long as this object.
    int& QtArgc() { return m_nQtArgc; }
    char** QtArgv() { return m_qtArgv.data(); }

    // The environment with this run's options laid over the settings.
    RUN_ENVIRONMENT Environment(RUN_ENVIRONMENT environment) const;
    // Before the dialog: the policy's "run" and "restapi" yield to --start
    // and --server; the live line when the command line runs the tester or
    // no one sees the dialog.
    void Configure(CPolicyPoll& poll, CAgentFactory& factory, bool bDialogUnseen) const;
    // With the dialog shown, before the loop: --start presses the start
    // button once the loop runs; --duration closes the dialog after D.
    void Begin(CQtDialog& dialog, CAgentFactory& factory);
    // After the loop, before the factory ends: 1 when the run could not
    // start, 99 when a threshold failed, else 0 (nothing of the tester's own
    // given: always 0, as before, unless a settings threshold failed).
    int ExitCode(const CAgentFactory& factory) const;
    // After the loop: the duration's timer goes while the application lives.
    void End();

private:
    void ArmDuration(CQtDialog& dialog);

    RUN_OPTIONS m_options;
    std::vector<char*> m_qtArgv;
    int m_nQtArgc = 0;
    bool m_bNotStarted = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::unique_ptr<QTimer> m_pDurationTimer;
};
