#include "common/Globals.h"

#include "common/ServerUrl.h"

#include <cstdlib>
#include <string>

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
std::atomic<int64_t> g_nPolicyReadCount{0};

namespace {
// Written once by main before anything asks for the server, like the
// environment it stands before.
std::string& CommandLineServerUrl() {
    static std::string strUrl;
    return strUrl;
}
} // namespace

void SetCommandLineServerUrl(const std::string& strUrl) {
    CommandLineServerUrl() = strUrl;
}

const SERVER_URL& DefaultServerUrlChoice() {
    static const SERVER_URL choice =
        ChooseServerUrl(CommandLineServerUrl(), std::getenv("PLINTA_SERVER_URL"), PLINTA_SERVER_URL);
    return choice;
}

const char* DefaultServerUrl() {
    return DefaultServerUrlChoice().strUrl.c_str();
}
