#include "shell/LoadedModule.h"

#include <dlfcn.h>

void MODULE_CLOSER::operator()(void* hModule) const {
    if (hModule)
        dlclose(hModule);
}

bool LoadedModule::Release() {
    if (bStarted) {
        if (!Stop)
            return false;
        Stop();
        bStarted = false;
    }
    Start = nullptr;
    Stop = nullptr;
    SetMessage = nullptr;
    module.reset();
    return true;
}

LoadedModule::~LoadedModule() {
    // A started module without Stop stays mapped: its threads still run
    // its code until the process ends.
    if (!Release())
        static_cast<void>(module.release());
}
