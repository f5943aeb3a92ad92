// What both test modules share: the three exports and nothing else, the
// version block in the file, Stop without Start, running without a callback,
// and a refused thread or allocation that never ends the host.
#include "common/VersionBlock.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/loadmodules/CModuleLibrary.h"
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

struct MODULE_CASE {
    const char* szFile;
    const char* szThreadName; // prefix of its worker threads' names
    const char* szDescription;
    const char* szFileVersion;
};

const MODULE_CASE MODULES[] = {
    {"Memory.so", "Memory.so load", "Application high Memory usage module", "1.0.0.1"},
    {"CPU.so", "CPU.so busy", "Application High CPU usage module", "1.0.0.2"},
};

size_t WorkerCount(const MODULE_CASE& module) {
    if (std::string(module.szFile) == "Memory.so")
        return 1;
    return size_t(std::clamp(sysconf(_SC_NPROCESSORS_ONLN) - 1, 0L, 63L));
}

class ModuleContractTest : public ::testing::TestWithParam<MODULE_CASE> {
protected:
    void SetUp() override { CMessageLog::Instance().Clear(); }
    void TearDown() override { CMessageLog::Instance().Clear(); }
};

std::string CaseName(const ::testing::TestParamInfo<MODULE_CASE>& info) {
    std::string strName = info.param.szFile;
    return strName.substr(0, strName.find('.'));
}

TEST_P(ModuleContractTest, ExportsExactlyTheThreeEntryPoints) {
    TempDir dir;
    const std::string strOut = dir.Path() + "/nm.txt";
    ASSERT_EQ(RunProgram({"/usr/bin/nm", "-D", "--defined-only", CModuleLibrary::PathOf(GetParam().szFile)},
                         strOut),
              0);
    std::ifstream file(strOut);
    std::set<std::string> names;
    std::string strLine;
    while (std::getline(file, strLine)) {
        std::istringstream fields(strLine);
        std::string strAddress, strKind, strName;
        if (fields >> strAddress >> strKind >> strName)
            names.insert(strName);
    }
    EXPECT_EQ(names, (std::set<std::string>{"SetMessage", "Start", "Stop"}));
}

TEST_P(ModuleContractTest, VersionBlockIsReadFromTheFile) {
    std::vector<std::string> errors;
    VersionBlockPtr pVersion(
        ReadVersionBlock(CModuleLibrary::PathOf(GetParam().szFile),
                         [&](uint32_t, const char* pszText) { errors.emplace_back(pszText); }));
    ASSERT_TRUE(pVersion) << (errors.empty() ? "" : errors.front());
    ASSERT_GE(pVersion->nTranslate, 1u);
    EXPECT_EQ(pVersion->pTranslate[0].wLanguage, 0x0412);
    EXPECT_EQ(pVersion->pTranslate[0].wCodePage, 0x04B0);
    const char* pszFileVersion = GetFileVersionString(pVersion.get(), 0x0412, 0x04B0);
    ASSERT_NE(pszFileVersion, nullptr);
    EXPECT_STREQ(pszFileVersion, GetParam().szFileVersion);
    const char* pszDescription =
        QueryVersionValue(pVersion.get(), "\\StringFileInfo\\041204B0\\FileDescription");
    ASSERT_NE(pszDescription, nullptr);
    EXPECT_STREQ(pszDescription, GetParam().szDescription);
    const char* pszProduct = QueryVersionValue(pVersion.get(), "\\StringFileInfo\\041204B0\\ProductVersion");
    ASSERT_NE(pszProduct, nullptr);
    EXPECT_STREQ(pszProduct, "1.6.0.1");
    const char* pszName = QueryVersionValue(pVersion.get(), "\\StringFileInfo\\041204B0\\OriginalFilename");
    ASSERT_NE(pszName, nullptr);
    EXPECT_STREQ(pszName, GetParam().szFile);
}

TEST_P(ModuleContractTest, StopWithoutStartReturnsZeroAndStopAfterStopToo) {
    CModuleLibrary module(GetParam().szFile);
    ASSERT_TRUE(module.Loaded()) << module.Error();
    module.SetMessage(CMessageLog::Record);
    EXPECT_EQ(module.Stop(), 0);
    ASSERT_TRUE(module.Start());
    // A second Start while running adds no workers.
    ASSERT_TRUE(module.Start());
    EXPECT_EQ(CountThreadsNamed(GetParam().szThreadName), WorkerCount(GetParam()));
    EXPECT_NE(module.Stop(), 0);
    EXPECT_EQ(module.Stop(), 0);
    const std::vector<std::string> messages = CMessageLog::Instance().Messages();
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages.front(), "Stop");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Start"), 2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Stop"), 3);
    EXPECT_EQ(messages.back(), "Stop");
}

TEST_P(ModuleContractTest, RunsWithoutCallbackAndEndsItsWorkersOnStop) {
    CModuleLibrary module(GetParam().szFile);
    ASSERT_TRUE(module.Loaded()) << module.Error();
    module.SetMessage(CMessageLog::Record);
    module.SetMessage(nullptr);
    const size_t nWorkers = WorkerCount(GetParam());
    for (int nPass = 0; nPass < 2; ++nPass) {
        ASSERT_TRUE(module.Start());
        EXPECT_TRUE(WaitUntil([&] { return CountThreadsNamed(GetParam().szThreadName) == nWorkers; }));
        EXPECT_NE(module.Stop(), 0);
        // Stop joins every worker that ended within its wait.
        EXPECT_EQ(CountThreadsNamed(GetParam().szThreadName), 0u);
    }
    EXPECT_TRUE(CMessageLog::Instance().Messages().empty());
}

// The tester frees a module when the operator picks another, running or not:
// the library ends its workers before its code goes.
TEST_P(ModuleContractTest, UnloadingWhileStartedEndsTheWorkers) {
    const size_t nWorkers = WorkerCount(GetParam());
    {
        CModuleLibrary module(GetParam().szFile);
        ASSERT_TRUE(module.Loaded()) << module.Error();
        module.SetMessage(CMessageLog::Record);
        ASSERT_TRUE(module.Start());
        EXPECT_EQ(CountThreadsNamed(GetParam().szThreadName), nWorkers);
    }
    EXPECT_EQ(CountThreadsNamed(GetParam().szThreadName), 0u);
    const size_t nMessages = CMessageLog::Instance().Messages().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CMessageLog::Instance().Messages().size(), nMessages);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Child side of the address-limit cases: loads the module, caps the address
// space at its current size plus cbHeadroom, runs Start (and, when it
// started, waits for the module to say it takes no more), Stop, and reports
// both results on stderr.
std::atomic<bool> g_bHolding{false};

void PrintMessage(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    vfprintf(stderr, szFormat, args);
    va_end(args);
    fputc('\n', stderr);
    if (strstr(szFormat, "until Stop"))
        g_bHolding = true;
}

[[noreturn]] void RunUnderAddressLimit(const char* szFile, uint64_t cbHeadroom) {
    CModuleLibrary module(szFile);
    if (!module.Loaded())
        std::_Exit(10);
    module.SetMessage(PrintMessage);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = VirtualBytes() + cbHeadroom;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(11);
    const bool bStarted = module.Start();
    fprintf(stderr, "started=%d\n", bStarted ? 1 : 0);
    if (bStarted && !WaitUntil([] { return g_bHolding.load(); }))
        std::_Exit(12);
    fprintf(stderr, "stopped=%d\n", module.Stop());
    fflush(stderr);
    std::_Exit(0);
}

struct LIMIT_CASE {
    const char* szFile;
    uint64_t cbHeadroom;
    const char* szExpected;
};

TEST(ModuleLimitTest, RefusedThreadsAndMemoryAreReportedAndTheHostLivesOn) {
    if (SANITIZED)
        GTEST_SKIP() << "sanitizer run-times reserve address space of their own";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr uint64_t MIB = 1024 * 1024;
    const LIMIT_CASE CASES[] = {
        // No room for a thread's stack: nothing runs, so Start says false.
        {"Memory.so", 1 * MIB, "Start.*Could not start the worker thread.*started=0.*Stop.*stopped=0"},
        // Room for the worker and a block or two, then the allocation fails.
        {"Memory.so", 400 * MIB, "Start.*started=1.*Could not allocate 128 MB.*Stop.*stopped=1"},
    };
    for (const LIMIT_CASE& c : CASES) {
        SCOPED_TRACE(c.cbHeadroom);
        EXPECT_EXIT(RunUnderAddressLimit(c.szFile, c.cbHeadroom), ::testing::ExitedWithCode(0), c.szExpected);
    }
    if (WorkerCount(MODULES[1]) > 0) {
        EXPECT_EXIT(RunUnderAddressLimit("CPU.so", 1 * MIB), ::testing::ExitedWithCode(0),
                    "Start.*thread 0 .*could not be started.*started=0.*Stop.*stopped=0");
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleContractTest, ::testing::ValuesIn(MODULES), CaseName);

} // namespace
