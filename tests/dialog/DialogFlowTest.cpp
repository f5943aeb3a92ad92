/*
 * Drives the dialog procedure with hand-made window messages, so tests press buttons and pass
 * timer ticks without a real window or real seconds. MakeFactory builds the poll and the factory
 * and registers the handlers on them; Init then opens the dialog, and Command and Tick work on it
 * from there. Settings and reports are real files in the fixture's folder, while g_config and the
 * counters are globals that outlive a test.
 */
#include "tests/dialog/DialogFlowTest.h"

#include "common/FileUtil.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "engine/Settings.h"
#include "shell/CDialogHost.h"
#include "shell/RegisterDialogHandlers.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

void DialogFlowTest::SetUp() {
    g_config = Json::Value();
    g_nRestApiCount = 0;
    g_nStatusCount = 0;
    g_nSystemCount = 0;
}

void DialogFlowTest::TearDown() {
    m_pFactory.reset();
    g_config = Json::Value();
}

// A test with its own check calls this before Init, which makes a default factory only when there
// is none.
void DialogFlowTest::MakeFactory(PolicyCheck fnCheck, bool bOwnThread) {
    m_pPoll = std::make_unique<CPolicyPoll>(m_policy, std::move(fnCheck), bOwnThread);
    m_pFactory = std::make_unique<CAgentFactory>(m_folder.Path(), m_folder.Path() + "/ticket.key");
    // The flow is under test, not the agents: a turn is a short pause.
    m_pFactory->m_fnRunLoop = [](CAgent&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    RegisterDialogHandlers(*m_pFactory, *m_pPoll, m_module, {});
}

void DialogFlowTest::Init() {
    if (!m_pFactory)
        MakeFactory();
    CDialogHost::DialogProc(m_pDialog.get(), WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(m_pFactory.get()));
    m_pFactory->m_hWnd = m_pDialog.get();
}

void DialogFlowTest::Command(int nId) {
    // The high word stays 0, which is BN_CLICKED, so for a button this is a click.
    CDialogHost::DialogProc(m_pDialog.get(), WM_COMMAND, static_cast<uintptr_t>(nId), 0);
}

void DialogFlowTest::Tick() {
    CDialogHost::DialogProc(m_pDialog.get(), WM_TIMER, 1, 0);
}

void DialogFlowTest::DeliverPosted() {
    for (int nId : m_pDialog->TakePostedCommands())
        Command(nId);
}

void DialogFlowTest::FillValidFields() {
    m_pDialog->SetItemText(1012, "3");
    m_pDialog->SetItemText(1014, "2");
    m_pDialog->SetItemText(1006, "http://127.0.0.1:9");
    m_pDialog->SetItemText(1018, "VAGENT");
    m_pDialog->SetItemText(1020, "VGROUP");
}

Json::Value DialogFlowTest::SavedSettings() const {
    std::ifstream file(SettingsPath());
    std::stringstream text;
    text << file.rdbuf();
    Json::Value doc;
    const std::string strText = text.str();
    JsonUtil::String2Json(strText.c_str(), static_cast<uint32_t>(strText.size()), &doc);
    return doc;
}

std::vector<std::string> DialogFlowTest::WrittenReports() const {
    // The report may still be being written after a stop, so listing at once could miss it. A
    // missing Data folder gives an empty list.
    m_pFactory->WaitRunReport();
    std::vector<std::string> reports;
    const std::string strData = m_folder.Path() + "/Data";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(strData.c_str()), &closedir);
    while (const dirent* pEntry = dir ? readdir(dir.get()) : nullptr) {
        const std::string strName = pEntry->d_name;
        if (strName.rfind("report-", 0) == 0 && PathExists(strData + "/" + strName + "/summary.json"))
            reports.push_back(strName);
    }
    return reports;
}

void DialogFlowTest::WriteSettings(const std::string& strJson) const {
    // An ofstream creates no folders, so Data must exist first. The temporary stream closes with
    // its statement, leaving the file complete for Init.
    CreateDirectoryTree(m_folder.Path() + "/Data");
    std::ofstream(SettingsPath()) << strJson;
}
