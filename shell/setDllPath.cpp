#include "shell/setDllPath.h"

#include "shell/ControlIds.h"

#include "platform/ErrorText.h"

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <exception>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// dlopen keeps no errno. The code shown is the reason the file could not be
// opened, EISDIR for a folder, or ENOEXEC for a readable file that is no
// loadable library; the text is dlerror's own, which names the real cause.
int LoadFailureCode(const std::string& strPath) {
    struct stat status = {};
    if (stat(strPath.c_str(), &status) != 0)
        return errno;
    if (S_ISDIR(status.st_mode))
        return EISDIR;
    if (access(strPath.c_str(), R_OK) != 0)
        return errno;
    return ENOEXEC;
}

// A name without a folder would make dlopen search the library paths and
// could load some other library of that name; the operator means a file.
std::string FileSystemPath(const std::string& strPath) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(strPath, error);
    return error ? strPath : absolute.string();
}

template <typename FUNCTION> FUNCTION LookUp(void* hModule, const char* pszName) {
    return reinterpret_cast<FUNCTION>(dlsym(hModule, pszName));
}
} // namespace

void setDllPath(CDialogHost& host, LoadedModule& module, IDialog* hWnd, const std::string& strPath) {
    const bool bWasStarted = module.bStarted;
    if (!module.Release()) {
        ShowMessage(&host, "실행 중인 DLL에 Stop 함수가 없어 다른 DLL을 로드할 수 없습니다.");
        return;
    }
    hWnd->SetItemText(IDC_MODULE_PATH, "");
    if (bWasStarted) {
        // The previous module was stopped on the way out, as its stop button would.
        hWnd->EnableItem(IDC_MODULE_START, true);
        hWnd->EnableItem(IDC_MODULE_STOP, false);
    }

    try {
        module.path.clear();
        hWnd->SetItemText(IDC_MODULE_PATH, strPath);
        module.path = strPath;
    } catch (const std::exception& e) {
        std::printf("%20s %s\n", "setDllPath", e.what());
    }

    if (module.path.empty()) {
        ShowMessage(&host, "LoadLibrary() failed - %d %s", ENOENT, ErrorText(ENOENT).c_str());
        return;
    }
    const std::string strFile = FileSystemPath(module.path);
    dlerror();
    module.module.reset(dlopen(strFile.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!module.module) {
        const char* pszError = dlerror();
        ShowMessage(&host, "LoadLibrary() failed - %d %s", LoadFailureCode(strFile),
                    pszError ? pszError : "");
        return;
    }

    module.Start = LookUp<ModuleStartFunction>(module.module.get(), MODULE_EXPORT_START);
    module.Stop = LookUp<ModuleStopFunction>(module.module.get(), MODULE_EXPORT_STOP);
    module.SetMessage = LookUp<ModuleSetMessageFunction>(module.module.get(), MODULE_EXPORT_SETMESSAGE);
    hWnd->EnableItem(IDC_MODULE_START, module.Start != nullptr);
    if (module.Stop)
        hWnd->EnableItem(IDC_MODULE_STOP, false);
    if (!module.SetMessage)
        ShowMessage(&host, "로드된 DLL에 SetMessage 함수가 정의되지 않았습니다.");
}
