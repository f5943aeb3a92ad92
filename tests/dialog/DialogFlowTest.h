#pragma once
// The whole handler set of the tester, registered as main registers it, on
// a fake dialog and a real factory whose agents take a harmless step instead
// of the network.
#include "engine/CAgentFactory.h"
#include "platform/FakeDialog.h"
#include "shell/CPolicyPoll.h"
#include "shell/LoadedModule.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

class DialogFlowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the factory over the temporary program folder (settings read
    // there) and registers the handlers with the given policy check (read
    // on the poll's own thread with bOwnThread, as in the tester).
    void MakeFactory(PolicyCheck fnCheck = {}, bool bOwnThread = false);
    // WM_INITDIALOG, then the dialog becomes the factory's window.
    void Init();
    void Command(int nId);
    void Tick();
    // What the message loop would deliver: the commands posted so far.
    void DeliverPosted();
    void FillValidFields();
    std::string Text(int nId) const { return m_pDialog->GetItemText(nId); }
    bool Enabled(int nId) const { return m_pDialog->IsItemEnabled(nId); }
    std::string SettingsPath() const { return m_folder.Path() + "/Data/PLINTA.json"; }
    Json::Value SavedSettings() const;
    // The run reports in "Data" once the one handed over last is written.
    std::vector<std::string> WrittenReports() const;
    void WriteSettings(const std::string& strJson) const;

    TempDir m_folder;
    Json::Value m_policy;
    std::unique_ptr<CPolicyPoll> m_pPoll;
    LoadedModule m_module;
    std::unique_ptr<FakeDialog> m_pDialog = std::make_unique<FakeDialog>();
    std::unique_ptr<CAgentFactory> m_pFactory;
};
