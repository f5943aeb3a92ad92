#pragma once
#include "loadmodules/ModuleContract.h"

#include <memory>
#include <string>

// Closes a module handle from dlopen.
struct MODULE_CLOSER {
    void operator()(void* hModule) const;
};
using ModuleHandle = std::unique_ptr<void, MODULE_CLOSER>;

// The test module the operator chose: its path, the loaded library and its
// three entry points. Empty at start; setDllPath replaces it.
struct LoadedModule {
    std::string path;
    ModuleHandle module;
    ModuleStartFunction Start = nullptr;
    ModuleStopFunction Stop = nullptr;
    ModuleSetMessageFunction SetMessage = nullptr;
    // Start returned true and Stop has not been called since: the module's
    // own threads run code of the library, which therefore must not be
    // unloaded before Stop.
    bool bStarted = false;

    LoadedModule() = default;
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    // A module still started at the end is stopped before it is unloaded.
    ~LoadedModule();

    // Stops a started module, then unloads it. False, and nothing changed,
    // when the module runs and has no Stop: unloading it would pull the code
    // from under its threads.
    bool Release();
};
