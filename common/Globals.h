#pragma once
#include <atomic>
#include <cstdint>
#include <string>

struct SERVER_URL;

// The process-wide flags and counters of the tester. Workers, the MQTT
// library's threads and the dialog's timer share them, hence atomics.

// Operator options (kept in the settings file) and the policy polling flag.
extern std::atomic<bool> g_bPolicy;
extern std::atomic<bool> g_bRestApi;
extern std::atomic<bool> g_bStatus;
extern std::atomic<bool> g_bSystem;
// Connection time of an agent's session, seconds.
extern std::atomic<int> g_nTimeout;
// Lets one registration run at a time in the whole process.
extern std::atomic<bool> g_bRegistering;
// How many registrations may run at once (the load shape's "registrations"),
// and how many run beyond the first: with a limit of 1 the flag above alone
// decides, as it always has.
extern std::atomic<int> g_nRegistrationLimit;
extern std::atomic<int> g_nRegistrations;

// Counters shown by the dialog. The three document and exchange counts only
// grow, and a day and a half of SYSTEM documents at full speed passes 2^31:
// they are 64-bit, so none of them turns negative in any run.
extern std::atomic<int> g_nAgentInstances;
extern std::atomic<int> g_nRunningThreads;
extern std::atomic<int64_t> g_nRestApiCount;
extern std::atomic<int64_t> g_nStatusCount;
extern std::atomic<int64_t> g_nSystemCount;
// The policy reads that were answered. The dialog's RESTAPI counter holds
// them beside the registrations that succeeded; the run report and the
// metrics name the two apart.
extern std::atomic<int64_t> g_nPolicyReadCount;

// The default management server URL, no path: the command line's --server,
// else PLINTA_SERVER_URL of the
// environment when it holds a usable one, else the build setting of that
// name. Read once, at the first call.
const char* DefaultServerUrl();
// The command line's --server; only before the first call of the two below.
void SetCommandLineServerUrl(const std::string& strUrl);
// The same with its origin, for the console's start line.
const SERVER_URL& DefaultServerUrlChoice();
