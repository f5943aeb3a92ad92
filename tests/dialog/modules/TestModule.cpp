// A test module whose exports are chosen at build time, to drive the loader
// through the shapes a third-party module may have. The counters let a test
// see whether Start and Stop ran; it reads them through its own handle.
#include "loadmodules/ModuleContract.h"

#include <atomic>

#define PLINTA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> g_nStarts{0};
std::atomic<int> g_nStops{0};
} // namespace

#ifdef WITH_SETMESSAGE
PLINTA_EXPORT void SetMessage(ModuleMessageCallback) {}
#endif

#ifdef WITH_START
PLINTA_EXPORT bool Start() {
    ++g_nStarts;
    return START_RESULT;
}
#endif

#ifdef WITH_STOP
PLINTA_EXPORT int32_t Stop() {
    ++g_nStops;
    return 1;
}
#endif

PLINTA_EXPORT int TestStartCount() {
    return g_nStarts;
}

PLINTA_EXPORT int TestStopCount() {
    return g_nStops;
}
