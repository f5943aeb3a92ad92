#pragma once
#include <cstdint>

// The contract between the tester and a test module: a shared library that
// exports these three functions with C linkage under exactly these names.
// The tester loads it with dlopen and looks them up with dlsym; nothing else
// crosses between the two.
//
// Texts are UTF-8. A module calls the message callback with a constant text
// (no arguments) or with a printf-style format and its arguments, on any of
// its threads, its own workers included.

extern "C" {
typedef void (*ModuleMessageCallback)(const char* szFormat, ...);

// SetMessage(callback or null): null switches the messages off.
typedef void (*ModuleSetMessageFunction)(ModuleMessageCallback pfnMessage);
// Start(): true when the load was started.
typedef bool (*ModuleStartFunction)();
// Stop(): non-zero when the module's stop event was closed; zero when there
// was nothing to stop (no preceding Start).
typedef int32_t (*ModuleStopFunction)();
}

inline constexpr const char* MODULE_EXPORT_SETMESSAGE = "SetMessage";
inline constexpr const char* MODULE_EXPORT_START = "Start";
inline constexpr const char* MODULE_EXPORT_STOP = "Stop";

// How long Stop waits for the module's workers before it returns anyway.
inline constexpr int MODULE_STOP_WAIT_MS = 3000;
