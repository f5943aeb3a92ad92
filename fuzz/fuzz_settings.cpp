// The settings file: read, repaired, its tickets opened, then applied to the
// dialog as at start-up.
#include "engine/LoadConfig.h"
#include "engine/Settings.h"
#include "platform/FakeDialog.h"

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
std::string Folder() {
    char szTemplate[] = "/tmp/plinta-fuzz-settings-XXXXXX";
    const char* pszDir = mkdtemp(szTemplate);
    if (!pszDir)
        std::abort();
    return pszDir;
}

// A damaged file is kept beside the settings under a new name: empty the
// folder so the copies do not pile up over millions of inputs.
void EmptyFolder(const std::string& strDir) {
    DIR* pDir = opendir(strDir.c_str());
    if (!pDir)
        return;
    while (const dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName != "." && strName != ".." && strName != "ticket.key")
            unlink((strDir + "/" + strName).c_str());
    }
    closedir(pDir);
}

bool WriteFile(const std::string& strPath, const uint8_t* pData, size_t cbData) {
    const int hFile = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (hFile < 0)
        return false;
    bool bOk = true;
    for (size_t nDone = 0; bOk && nDone < cbData;) {
        const ssize_t n = write(hFile, pData + nDone, cbData - nDone);
        bOk = n > 0;
        nDone += bOk ? static_cast<size_t>(n) : 0;
    }
    close(hFile);
    return bOk;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    static const std::string s_strDir = Folder();
    static const CTicketProtection s_protection(s_strDir + "/ticket.key");
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    const std::string strPath = s_strDir + "/PLINTA.json";
    EmptyFolder(s_strDir);
    if (!WriteFile(strPath, pData, cbData))
        std::abort();
    LoadSettingsFile(strPath, s_protection, g_config);
    FakeDialog dialog;
    LoadConfig(&dialog);
    return 0;
}
