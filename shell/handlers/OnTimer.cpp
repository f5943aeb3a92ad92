#include "shell/handlers/DialogHandlers.h"

#include "common/Globals.h"
#include "engine/CLoadControl.h"
#include "platform/DialogItems.h"
#include "shell/ControlIds.h"

#include <climits>
#include <cstdio>
#include <optional>

namespace {
// Typed connection times below this are taken for typing in progress.
constexpr uint32_t kMinTimeout = 10;

// The answer of a read that ended, on the dialog's thread.
void ApplyPolicy(CPolicyPoll& poll, CLoadControl& load, IDialog* hWnd) {
    // Before a start is posted, so that the agents it starts take this shape.
    load.SetFromPolicy(poll.Load());
    const CPolicyPoll::RUN_ORDER run = poll.Run();
    hWnd->SetItemText(IDC_RESTAPI, poll.RestApi());
    if (const std::string strWhy = poll.WhyNoStart(); !strWhy.empty())
        std::printf("\npolicy: %s\n", strWhy.c_str());
    // As the operator's click, once the loop delivers it.
    if (run == CPolicyPoll::RUN_ORDER::START && hWnd->IsItemEnabled(IDC_AGENT_START))
        hWnd->PostCommand(IDC_AGENT_START);
    if (run == CPolicyPoll::RUN_ORDER::STOP && hWnd->IsItemEnabled(IDC_AGENT_STOP))
        hWnd->PostCommand(IDC_AGENT_STOP);
}
} // namespace

void OnTimer(CPolicyPoll& poll, CLoadControl& load, IDialog* hWnd) {
    if (g_bPolicy && poll.NextTickPolls())
        poll.StartRead(hWnd);
    // A read that runs on (its own thread) is taken on a later tick; one
    // that ended after the box was cleared orders nothing.
    const std::optional<bool> read = poll.TakeResult();
    if (g_bPolicy && read && *read)
        ApplyPolicy(poll, load, hWnd);
    // Only the box tells of a failed poll; the flag stays, so polling goes on.
    if (g_bPolicy && read && !*read)
        hWnd->CheckItem(IDC_CHECK_POLICY, false);

    SetDlgItemSigned(hWnd, IDC_RUNNING_THREADS, g_nRunningThreads);
    SetDlgItemSigned(hWnd, IDC_AGENT_INSTANCES, g_nAgentInstances);
    SetDlgItemSigned64(hWnd, IDC_RESTAPI_COUNT, g_nRestApiCount);
    SetDlgItemSigned64(hWnd, IDC_STATUS_COUNT, g_nStatusCount);
    SetDlgItemSigned64(hWnd, IDC_SYSTEM_COUNT, g_nSystemCount);

    bool bTranslated = false;
    const uint32_t nTimeout = GetDlgItemUnsigned(hWnd, IDC_TIMEOUT, &bTranslated);
    if (bTranslated && nTimeout >= kMinTimeout && nTimeout <= static_cast<uint32_t>(INT_MAX))
        g_nTimeout = static_cast<int>(nTimeout);
}
