// plinta-bench-resume [--agents N] [--threads T] [--timeout S] [--seconds S]
//                     [--resume 0|1] [--broker-cpu C] [--tester-cpu C]
//
// Starts a mosquitto with its TLS listener and the stand-in on loopback
// (both pinned to --broker-cpu), connects N agents whose connection time is
// --timeout seconds, so that each ends its session and connects again, and
// measures --seconds of that on --tester-cpu. One JSON line: the connects a
// second, the TLS handshakes and how many of them resumed, and the tester's
// processor time per connect (all of its work in the window: the
// registrations, the connects, the "online"/"offline" documents).
#include "agent/CAgent.h"
#include "bench/registration/BenchFactory.h"
#include "bench/registration/CpuSeconds.h"
#include "common/Globals.h"
#include "engine/CAgentFactory.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {
void Pin(pid_t pid, int nCpu) {
    if (nCpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(nCpu, &set);
    if (sched_setaffinity(pid, sizeof(set), &set) != 0)
        std::fprintf(stderr, "cannot pin %d to CPU %d\n", static_cast<int>(pid), nCpu);
}

// Connects, not agents connected at once: with a short connection time some
// are always between two sessions.
bool WaitConnects(const CAgentFactory& factory, uint64_t nConnects, std::chrono::seconds limit) {
    return WaitUntil([&] { return factory.m_metrics.connectsOk.load() >= nConnects; }, limit);
}
} // namespace

int main(int argc, char** argv) {
    unsigned nAgents = 500;
    unsigned nThreads = 4;
    int nTimeout = 2;
    double dSeconds = 20;
    bool bResume = false;
    int nBrokerCpu = 0;
    int nTesterCpu = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strName = argv[i];
        const char* pszValue = argv[i + 1];
        if (strName == "--agents")
            nAgents = static_cast<unsigned>(std::atoi(pszValue));
        else if (strName == "--threads")
            nThreads = static_cast<unsigned>(std::atoi(pszValue));
        else if (strName == "--timeout")
            nTimeout = std::atoi(pszValue);
        else if (strName == "--seconds")
            dSeconds = std::atof(pszValue);
        else if (strName == "--resume")
            bResume = std::atoi(pszValue) != 0;
        else if (strName == "--broker-cpu")
            nBrokerCpu = std::atoi(pszValue);
        else if (strName == "--tester-cpu")
            nTesterCpu = std::atoi(pszValue);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    TestBroker broker;
    if (!broker.Start(true))
        return 1;
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    options.servers = {{"{http}", broker.TlsUrl()}};
    if (!server.Start(options))
        return 1;
    Pin(broker.Pid(), nBrokerCpu);
    Pin(server.Pid(), nBrokerCpu);
    // The threads the tester starts from here on inherit it.
    Pin(0, nTesterCpu);

    TempDir dir;
    FakeDialog dialog;
    g_nTimeout = nTimeout;
    auto factory = MakeBenchFactory(dir.Path(), dialog, server.HttpUrl(), nAgents, nThreads);
    g_config["load"]["resume"] = bResume;
    g_config["load"]["backoff"] = 0;
    // No SYSTEM documents in the window: its work is the connects.
    g_config["load"]["interval"] = 3600;
    factory->CreateAgents(&dialog, server.HttpUrl(), nAgents);
    factory->StartAgent(&dialog, nThreads);
    if (!WaitConnects(*factory, nAgents, std::chrono::seconds(120))) {
        std::fprintf(stderr, "\nfewer connects than agents\n");
        return 1;
    }
    // Past the first round of connection times: every agent has a session.
    std::this_thread::sleep_for(std::chrono::seconds(nTimeout + 1));
    const CTesterMetrics::SNAPSHOT before = factory->m_metrics.Snapshot();
    const double dCpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    const double dCpu = CpuSeconds() - dCpuBefore;
    const double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const CTesterMetrics::SNAPSHOT after = factory->m_metrics.Snapshot();
    factory->StopAgent();
    factory->ClearAgents();

    const uint64_t nConnects = after.connectsOk - before.connectsOk;
    const uint64_t nFailed = after.connectsFailed - before.connectsFailed;
    const uint64_t nHandshakes = after.tlsHandshakes - before.tlsHandshakes;
    const uint64_t nResumed = after.tlsResumed - before.tlsResumed;
    std::printf(
        "\n{\"agents\": %u, \"timeout_s\": %d, \"resume\": %s, \"seconds\": %.1f, \"connects\": %llu, "
        "\"connects_failed\": %llu, \"connects_per_s\": %.1f, \"handshakes\": %llu, \"resumed\": %llu, "
        "\"cpu_s\": %.2f, \"cpu_us_per_connect\": %.0f}\n",
        nAgents, nTimeout, bResume ? "true" : "false", dWall, static_cast<unsigned long long>(nConnects),
        static_cast<unsigned long long>(nFailed), static_cast<double>(nConnects) / dWall,
        static_cast<unsigned long long>(nHandshakes), static_cast<unsigned long long>(nResumed), dCpu,
        nConnects ? dCpu * 1e6 / static_cast<double>(nConnects) : 0.0);
    return nConnects > 0 ? 0 : 1;
}
