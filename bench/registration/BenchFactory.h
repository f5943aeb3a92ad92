#pragma once
#include "engine/CAgentFactory.h"
#include "platform/FakeDialog.h"

#include <memory>
#include <string>

// A benchmark's factory in a folder of its own, its dialog filled in as an
// operator would: user and domain names, the agents, the threads and the
// server's address.
inline std::unique_ptr<CAgentFactory> MakeBenchFactory(const std::string& strFolder, FakeDialog& dialog,
                                                       const std::string& strServerUrl, unsigned nAgents,
                                                       unsigned nThreads) {
    dialog.SetItemText(1018, "VAGENT");
    dialog.SetItemText(1020, "VGROUP");
    dialog.SetItemText(1012, std::to_string(nAgents));
    dialog.SetItemText(1014, std::to_string(nThreads));
    dialog.SetItemText(1006, strServerUrl);
    auto factory = std::make_unique<CAgentFactory>(strFolder, strFolder + "/key/ticket.key");
    factory->m_hWnd = &dialog;
    return factory;
}
