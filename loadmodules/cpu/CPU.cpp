#include "loadmodules/CLoadModule.h"
#include "platform/ErrorText.h"
#include <algorithm>
#include <string>
#include <unistd.h>

namespace {

// One processor is always left free; 63 keeps the count where the design has it.
constexpr int MAX_BUSY_THREADS = 63;

// Module-wide: one instance per loaded library.
CLoadModule g_module;

int BusyThreadCount() {
    const long nProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    return nProcessors > 1 ? int(std::min<long>(nProcessors - 1, MAX_BUSY_THREADS)) : 0;
}

// Tests the stop signal without waiting, nothing between the tests, so the
// thread keeps one processor busy; the scheduler places it.
void BusyThread(CModuleRun& run) {
    while (!run.StopRequested()) {
    }
}

bool StartBusyThreads(CModuleRun& run) {
    const int nThreads = BusyThreadCount();
    bool bAnyStarted = nThreads == 0;
    for (int i = 0; i < nThreads; ++i) {
        int nError = 0;
        if (run.StartWorker("CPU.so busy " + std::to_string(i), BusyThread, &nError)) {
            g_module.Message("thread %d 생성\n", i);
            bAnyStarted = true;
        } else {
            g_module.Message("thread %d 생성 실패 - thread %d could not be started - %d %s\n", i, i, nError,
                             ErrorText(nError).c_str());
        }
    }
    return bAnyStarted;
}

} // namespace

PLINTA_MODULE_EXPORT void SetMessage(ModuleMessageCallback pfnMessage) {
    g_module.SetMessage(pfnMessage);
}

PLINTA_MODULE_EXPORT bool Start() {
    return g_module.Start(StartBusyThreads);
}

PLINTA_MODULE_EXPORT int32_t Stop() {
    return g_module.Stop();
}
