#include "common/Globals.h"

std::atomic<bool> g_bPolicy{true};
std::atomic<bool> g_bRestApi{true};
std::atomic<bool> g_bStatus{true};
std::atomic<bool> g_bSystem{true};
std::atomic<int> g_nTimeout{60};
std::atomic<bool> g_bRegistering{false};
std::atomic<int> g_nRegistrationLimit{1};
std::atomic<int> g_nRegistrations{0};

std::atomic<int> g_nAgentInstances{0};
std::atomic<int> g_nRunningThreads{0};
std::atomic<int64_t> g_nRestApiCount{0};
std::atomic<int64_t> g_nStatusCount{0};
std::atomic<int64_t> g_nSystemCount{0};

const char* DefaultServerUrl() {
    return PLINTA_SERVER_URL;
}
