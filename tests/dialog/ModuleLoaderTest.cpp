// The module group against the fake dialog: loading every shape of module,
// the start and stop buttons, and replacing a module that runs.
#include "platform/FakeDialog.h"
#include "shell/CDialogHost.h"
#include "shell/LoadedModule.h"
#include "shell/handlers/ModuleHandlers.h"
#include "shell/setDllPath.h"
#include "tests/fixtures/process/TestProcess.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {
const std::string kBin = std::string(PLINTA_BINARY_DIR) + "/bin/";
const std::string kTestModules = std::string(PLINTA_BINARY_DIR) + "/tests/modules/";
const char* const kNoSetMessage = "로드된 DLL에 SetMessage 함수가 정의되지 않았습니다.";

// The test's own reference to a test module, to read its call counters; it
// also keeps the library mapped, so the counters survive the loader's unload.
class CModuleProbe {
public:
    explicit CModuleProbe(const std::string& strPath)
        : m_hModule(dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~CModuleProbe() {
        if (m_hModule)
            dlclose(m_hModule);
    }
    int Starts() const { return Call("TestStartCount"); }
    int Stops() const { return Call("TestStopCount"); }

private:
    int Call(const char* pszName) const {
        auto pfn = reinterpret_cast<int (*)()>(dlsym(m_hModule, pszName));
        return pfn ? pfn() : -1;
    }
    void* m_hModule;
};

class ModuleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_host.m_hWnd = &m_dialog;
        m_dialog.SetItemText(1008, "선택된 경로");
        m_dialog.EnableItem(1001, false);
        m_dialog.EnableItem(1003, false);
    }
    void Load(const std::string& strPath) { setDllPath(m_host, m_module, &m_dialog, strPath); }
    void ClickStart() { OnModuleStart(m_host, m_module, &m_dialog); }
    void ClickStop() { OnModuleStop(m_host, m_module, &m_dialog); }
    std::string Message() const { return m_dialog.GetItemText(1007); }
    bool Enabled(int nId) const { return m_dialog.IsItemEnabled(nId); }

    FakeDialog m_dialog;
    CDialogHost m_host;
    LoadedModule m_module;
};
} // namespace

TEST_F(ModuleLoaderTest, LoadsEachShapeOfModule) {
    struct CASE {
        std::string strPath;
        bool bStartEnabled;
        std::string strMessage;
    } cases[] = {
        {kBin + "Memory.so", true, ""},
        {kBin + "CPU.so", true, ""},
        {kTestModules + "NoSetMessage.so", true, kNoSetMessage},
        {kTestModules + "NoStart.so", false, ""},
        {kTestModules + "NoStop.so", true, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.strPath);
        m_dialog.SetItemText(1007, "");
        m_dialog.EnableItem(1003, true);
        Load(c.strPath);
        EXPECT_TRUE(m_module.module);
        EXPECT_EQ(m_dialog.GetItemText(1008), c.strPath);
        EXPECT_EQ(m_module.path, c.strPath);
        EXPECT_EQ(Enabled(1001), c.bStartEnabled);
        EXPECT_EQ(Message(), c.strMessage);
        // A module with Stop has not been started yet.
        EXPECT_EQ(Enabled(1003), m_module.Stop == nullptr);
    }
}

TEST_F(ModuleLoaderTest, FileThatIsNoLibraryShowsTheLoadFailure) {
    TempDir folder;
    const std::string strJunk = folder.Path() + "/notalibrary.so";
    std::ofstream(strJunk) << "plain text, not a shared library\n";
    struct CASE {
        std::string strPath;
        std::string strPrefix;
    } cases[] = {
        {strJunk, "LoadLibrary() failed - 8 "},
        {folder.Path() + "/missing.so", "LoadLibrary() failed - 2 "},
        {folder.Path(), "LoadLibrary() failed - 21 "},
    };
    for (const CASE& c : cases) {
        for (bool bStartWasEnabled : {false, true}) {
            SCOPED_TRACE(c.strPath + (bStartWasEnabled ? " (start enabled)" : " (start disabled)"));
            Load(kTestModules + "NoSetMessage.so");
            m_dialog.EnableItem(1001, bStartWasEnabled);
            Load(c.strPath);
            EXPECT_FALSE(m_module.module);
            EXPECT_EQ(m_module.Start, nullptr);
            EXPECT_EQ(Message().rfind(c.strPrefix, 0), 0u) << Message();
            // The loader's own reason follows the code.
            EXPECT_NE(Message().find(c.strPath), std::string::npos) << Message();
            EXPECT_EQ(Enabled(1001), bStartWasEnabled);
            EXPECT_EQ(m_dialog.GetItemText(1008), c.strPath);
            // Nothing loaded: the buttons do nothing harmful.
            ClickStart();
            EXPECT_TRUE(Enabled(1001));
            EXPECT_FALSE(Enabled(1003));
        }
    }
}

TEST_F(ModuleLoaderTest, RealModulesStartAndStop) {
    for (const char* pszName : {"Memory.so", "CPU.so"}) {
        SCOPED_TRACE(pszName);
        Load(kBin + pszName);
        ASSERT_TRUE(m_module.module);
        ClickStart();
        EXPECT_TRUE(m_module.bStarted);
        EXPECT_FALSE(Enabled(1001));
        EXPECT_TRUE(Enabled(1003));
        ClickStop();
        EXPECT_FALSE(m_module.bStarted);
        EXPECT_TRUE(Enabled(1001));
        EXPECT_FALSE(Enabled(1003));
    }
}

TEST_F(ModuleLoaderTest, ButtonsFollowWhatTheModuleExports) {
    // Start that refuses: the start button stays usable.
    Load(kTestModules + "StartFails.so");
    ClickStart();
    EXPECT_TRUE(Enabled(1001));
    EXPECT_FALSE(Enabled(1003));
    EXPECT_FALSE(m_module.bStarted);

    // No Start: said when the button is used.
    Load(kTestModules + "NoStart.so");
    m_dialog.EnableItem(1001, true);
    ClickStart();
    EXPECT_EQ(Message(), "로드된 DLL에 Start 함수가 정의되지 않은 DLL입니다.");
    EXPECT_TRUE(Enabled(1001));
    EXPECT_FALSE(Enabled(1003));

    // No SetMessage: warned at once, starts and stops all the same.
    CModuleProbe probe(kTestModules + "NoSetMessage.so");
    Load(kTestModules + "NoSetMessage.so");
    EXPECT_EQ(Message(), kNoSetMessage);
    ClickStart();
    ClickStop();
    EXPECT_EQ(probe.Starts(), 1);
    EXPECT_EQ(probe.Stops(), 1);
    EXPECT_TRUE(Enabled(1001));
    EXPECT_FALSE(Enabled(1003));

    // No Stop: said when the button is used; the start button keeps its state.
    Load(kTestModules + "NoStop.so");
    ClickStart();
    ClickStop();
    EXPECT_EQ(Message(), "로드된 DLL에 Stop 함수가 정의되지 않은 DLL입니다.");
    EXPECT_FALSE(Enabled(1001));
    EXPECT_FALSE(Enabled(1003));
}

TEST_F(ModuleLoaderTest, StopWithoutModuleOnlyDisablesTheStopButton) {
    m_dialog.EnableItem(1001, false);
    m_dialog.EnableItem(1003, true);
    ClickStop();
    EXPECT_FALSE(Enabled(1003));
    EXPECT_FALSE(Enabled(1001));
    EXPECT_EQ(Message(), "");
}

TEST_F(ModuleLoaderTest, ARunningModuleIsStoppedBeforeItIsReplaced) {
    const std::string strCounting = kTestModules + "Counting.so";
    CModuleProbe probe(strCounting);
    Load(strCounting);
    ClickStart();
    ASSERT_EQ(probe.Starts(), 1);

    Load(kTestModules + "NoSetMessage.so");
    EXPECT_EQ(probe.Stops(), 1);
    EXPECT_EQ(m_module.path, kTestModules + "NoSetMessage.so");
    EXPECT_TRUE(Enabled(1001));
    EXPECT_FALSE(Enabled(1003));

    // Choosing the same module again frees and reloads it; a stopped one is
    // not stopped twice.
    Load(strCounting);
    Load(strCounting);
    EXPECT_TRUE(m_module.module);
    EXPECT_EQ(probe.Stops(), 1);
}

TEST_F(ModuleLoaderTest, ARunningModuleWithoutStopIsNotReplaced) {
    Load(kTestModules + "NoStop.so");
    ClickStart();
    ASSERT_TRUE(m_module.bStarted);
    Load(kBin + "Memory.so");
    EXPECT_EQ(m_module.path, kTestModules + "NoStop.so");
    EXPECT_TRUE(m_module.module);
    EXPECT_EQ(m_dialog.GetItemText(1008), kTestModules + "NoStop.so");
    EXPECT_NE(Message().find("Stop"), std::string::npos) << Message();
}

TEST(LoadedModuleTest, AModuleStillRunningAtTheEndIsStoppedFirst) {
    const std::string strCounting = kTestModules + "Counting.so";
    CModuleProbe probe(strCounting);
    {
        FakeDialog dialog;
        CDialogHost host;
        host.m_hWnd = &dialog;
        LoadedModule module;
        setDllPath(host, module, &dialog, strCounting);
        OnModuleStart(host, module, &dialog);
        ASSERT_EQ(probe.Starts(), 1);
    }
    EXPECT_EQ(probe.Stops(), 1);
}
