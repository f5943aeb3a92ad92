#include "tests/loadmodules/CModuleLibrary.h"
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <unistd.h>

CModuleLibrary::CModuleLibrary(const std::string& strFileName) {
    m_hModule = dlopen(PathOf(strFileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_hModule) {
        m_strError = dlerror();
        return;
    }
    m_pSetMessage = reinterpret_cast<ModuleSetMessageFunction>(dlsym(m_hModule, MODULE_EXPORT_SETMESSAGE));
    m_pStart = reinterpret_cast<ModuleStartFunction>(dlsym(m_hModule, MODULE_EXPORT_START));
    m_pStop = reinterpret_cast<ModuleStopFunction>(dlsym(m_hModule, MODULE_EXPORT_STOP));
    if (!Loaded())
        m_strError = "missing export in " + strFileName;
}

CModuleLibrary::~CModuleLibrary() {
    if (m_hModule)
        dlclose(m_hModule);
}

std::string CModuleLibrary::PathOf(const std::string& strFileName) {
    return std::string(PLINTA_BINARY_DIR) + "/bin/" + strFileName;
}

CMessageLog& CMessageLog::Instance() {
    static CMessageLog log;
    return log;
}

void CMessageLog::Record(const char* szFormat, ...) {
    char szText[1024];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szText, sizeof(szText), szFormat, args);
    va_end(args);
    CMessageLog& log = Instance();
    std::function<void(const std::string&)> fnHook;
    {
        std::lock_guard<std::mutex> lock(log.m_mutex);
        fnHook = log.m_fnHook;
    }
    if (fnHook)
        fnHook(szText);
    std::lock_guard<std::mutex> lock(log.m_mutex);
    log.m_messages.emplace_back(szText);
}

void CMessageLog::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
    m_fnHook = nullptr;
}

std::vector<std::string> CMessageLog::Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

size_t CMessageLog::Count(const std::string& strText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t nCount = 0;
    for (const std::string& strMessage : m_messages)
        nCount += strMessage == strText ? 1 : 0;
    return nCount;
}

void CMessageLog::SetHook(std::function<void(const std::string& strText)> fnHook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fnHook = std::move(fnHook);
}

static uint64_t StatmField(int nField) {
    std::ifstream statm("/proc/self/statm");
    uint64_t qwPages = 0;
    for (int i = 0; i <= nField; ++i)
        statm >> qwPages;
    return qwPages * uint64_t(sysconf(_SC_PAGESIZE));
}

uint64_t ResidentBytes() {
    return StatmField(1);
}

uint64_t VirtualBytes() {
    return StatmField(0);
}

// The /proc/self/task/<tid> folders of the threads named strPrefix...
static std::vector<std::string> ThreadFolders(const std::string& strPrefix) {
    std::vector<std::string> folders;
    DIR* pDir = opendir("/proc/self/task");
    if (!pDir)
        return folders;
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.')
            continue;
        const std::string strFolder = std::string("/proc/self/task/") + pEntry->d_name;
        std::ifstream comm(strFolder + "/comm");
        std::string strName;
        std::getline(comm, strName);
        if (strName.rfind(strPrefix, 0) == 0)
            folders.push_back(strFolder);
    }
    closedir(pDir);
    return folders;
}

size_t CountThreadsNamed(const std::string& strPrefix) {
    return ThreadFolders(strPrefix).size();
}

std::vector<std::chrono::nanoseconds> RunnableTimes(const std::string& strPrefix) {
    std::vector<std::chrono::nanoseconds> times;
    for (const std::string& strFolder : ThreadFolders(strPrefix)) {
        std::ifstream schedstat(strFolder + "/schedstat");
        uint64_t qwRun = 0;
        uint64_t qwWait = 0;
        if (!(schedstat >> qwRun >> qwWait))
            return {};
        times.emplace_back(qwRun + qwWait);
    }
    return times;
}

std::chrono::nanoseconds ProcessCpuTime() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
