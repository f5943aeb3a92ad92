#include "shell/handlers/DialogHandlers.h"

#include "common/Globals.h"
#include "engine/LoadConfig.h"
#include "shell/ControlIds.h"

#include <string>

namespace {
constexpr unsigned kTimerId = 1;
constexpr unsigned kTimerPeriodMs = 1000;
} // namespace

void OnInitDialog(CPolicyPoll& poll, IDialog* hWnd) {
    LoadConfig(hWnd);
    hWnd->StartTimer(kTimerId, kTimerPeriodMs);
    // The endpoint CheckPolicy asks, shown for the operator's information.
    hWnd->SetItemText(IDC_POLICY_URL, std::string(DefaultServerUrl()) + "/api/v1/plinta");
    hWnd->EnableItem(IDC_POLICY_URL, false);
    if (g_bPolicy) {
        const std::string strRestApi = poll.RestApi();
        if (!strRestApi.empty()) {
            hWnd->SetItemText(IDC_RESTAPI, strRestApi);
            hWnd->EnableItem(IDC_RESTAPI, false);
        }
    }
}
