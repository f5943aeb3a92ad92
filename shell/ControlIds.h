#pragma once

// Control ids of dialog 101 that the shell's handlers touch.
constexpr int IDC_MODULE_START = 1001;
constexpr int IDC_MODULE_BROWSE = 1002;
constexpr int IDC_MODULE_STOP = 1003;
constexpr int IDC_AGENT_START = 1004;
constexpr int IDC_AGENT_STOP = 1005;
constexpr int IDC_RESTAPI = 1006;
constexpr int IDC_MESSAGE = 1007;
constexpr int IDC_MODULE_PATH = 1008;
constexpr int IDC_NODE = 1012;
constexpr int IDC_THREAD = 1014;
constexpr int IDC_USER_NAME = 1018;
constexpr int IDC_USER_DOMAIN = 1020;
constexpr int IDC_CHECK_RESTAPI = 1023;
constexpr int IDC_RUNLOOP_SEC = 1024;
constexpr int IDC_RUNLOOP_TOTAL = 1025;
constexpr int IDC_CHECK_STATUS = 1026;
constexpr int IDC_CHECK_SYSTEM = 1028;
constexpr int IDC_AGENT_INSTANCES = 1029;
constexpr int IDC_RUNNING_THREADS = 1031;
constexpr int IDC_RESTAPI_COUNT = 1032;
constexpr int IDC_STATUS_COUNT = 1033;
constexpr int IDC_SYSTEM_COUNT = 1034;
constexpr int IDC_TIMEOUT = 1036;
constexpr int IDC_POLICY_URL = 1038;
constexpr int IDC_CHECK_POLICY = 1039;
