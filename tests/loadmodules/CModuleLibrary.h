#pragma once
#include "loadmodules/ModuleContract.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// A test module opened from build*/bin the way the tester opens it
// (dlopen RTLD_NOW|RTLD_LOCAL, dlsym of the three names) and closed again.
class CModuleLibrary {
public:
    explicit CModuleLibrary(const std::string& strFileName);
    ~CModuleLibrary();
    CModuleLibrary(const CModuleLibrary&) = delete;
    CModuleLibrary& operator=(const CModuleLibrary&) = delete;

    static std::string PathOf(const std::string& strFileName);

    bool Loaded() const { return m_pSetMessage && m_pStart && m_pStop; }
    const std::string& Error() const { return m_strError; }
    void SetMessage(ModuleMessageCallback pfnMessage) const { m_pSetMessage(pfnMessage); }
    bool Start() const { return m_pStart(); }
    int32_t Stop() const { return m_pStop(); }

private:
    void* m_hModule = nullptr;
    ModuleSetMessageFunction m_pSetMessage = nullptr;
    ModuleStartFunction m_pStart = nullptr;
    ModuleStopFunction m_pStop = nullptr;
    std::string m_strError;
};

// What the modules said through the callback, in order. Record is the
// callback; a hook may hold a module's thread inside the callback.
class CMessageLog {
public:
    static CMessageLog& Instance();
    static void Record(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

    void Clear();
    std::vector<std::string> Messages();
    size_t Count(const std::string& strText);
    // Called (outside the log's lock) with each text before it is recorded.
    void SetHook(std::function<void(const std::string& strText)> fnHook);

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::function<void(const std::string&)> m_fnHook;
};

// Resident size of this process in bytes.
uint64_t ResidentBytes();
// Address space of this process in bytes.
uint64_t VirtualBytes();
// Threads of this process whose name starts with strPrefix.
size_t CountThreadsNamed(const std::string& strPrefix);
// Per thread whose name starts with strPrefix: the time it ran plus the time
// it waited for a processor (/proc schedstat), which together make up the
// whole wall time of a thread that never sleeps, however busy the machine.
// Empty when the kernel keeps no such figures.
std::vector<std::chrono::nanoseconds> RunnableTimes(const std::string& strPrefix);
// CPU time of the whole process.
std::chrono::nanoseconds ProcessCpuTime();
