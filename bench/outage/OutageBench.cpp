// plinta-bench-outage [--agents N] [--threads T] [--outage S] [--load JSON]
//
// Starts a mosquitto and the stand-in on loopback, connects N agents (the
// load member --load, e.g. '{"backoff": 0}'), stops the broker for S seconds
// and starts it again on the same port. One JSON line: the registrations
// the agents made during the outage (in all, per agent on average and at
// most), the tester's processor time over it, the agents waiting as the
// broker came back, and how long until half, nine tenths and every agent
// were online again.
#include "agent/CAgent.h"
#include "bench/registration/BenchFactory.h"
#include "bench/registration/CpuSeconds.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "engine/CAgentFactory.h"
#include "platform/FakeDialog.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {
uint64_t Attempts(const CAgentFactory& factory, std::vector<uint64_t>& each) {
    each.clear();
    uint64_t nTotal = 0;
    for (const auto& agent : factory.m_agents) {
        each.push_back(agent->m_stat[0].m_dwCount.load());
        nTotal += each.back();
    }
    return nTotal;
}

bool WaitConnected(const CAgentFactory& factory, int64_t nAgents, std::chrono::seconds limit) {
    return WaitUntil([&] { return factory.m_metrics.connectedAgents.load() >= nAgents; }, limit);
}
} // namespace

int main(int argc, char** argv) {
    unsigned nAgents = 500;
    unsigned nThreads = 4;
    double dOutage = 10;
    std::string strLoad = "{}";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strName = argv[i];
        if (strName == "--agents")
            nAgents = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (strName == "--threads")
            nThreads = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (strName == "--outage")
            dOutage = std::atof(argv[i + 1]);
        else if (strName == "--load")
            strLoad = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    Json::Value load;
    if (!JsonUtil::String2Json(strLoad.c_str(), static_cast<uint32_t>(strLoad.size()), &load)) {
        std::fprintf(stderr, "--load is not JSON\n");
        return 2;
    }

    TestBroker broker;
    if (!broker.Start(false))
        return 1;
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    options.servers = {{"{http}", broker.PlainUrl()}};
    options.strBrokerCaFile = "-";
    if (!server.Start(options))
        return 1;

    TempDir dir;
    FakeDialog dialog;
    g_nTimeout = 3600;
    auto factory = MakeBenchFactory(dir.Path(), dialog, server.HttpUrl(), nAgents, nThreads);
    g_config["load"] = load;
    factory->CreateAgents(&dialog, server.HttpUrl(), nAgents);
    factory->StartAgent(&dialog, nThreads);
    if (!WaitConnected(*factory, nAgents, std::chrono::seconds(120))) {
        std::fprintf(stderr, "\nnot every agent connected\n");
        return 1;
    }

    std::vector<uint64_t> before;
    std::vector<uint64_t> after;
    const uint64_t nBefore = Attempts(*factory, before);
    const uint64_t nRetriesBefore = factory->m_metrics.retries.load();
    const double dCpuBefore = CpuSeconds();
    broker.Stop();
    std::this_thread::sleep_for(std::chrono::duration<double>(dOutage));
    const uint64_t nAfter = Attempts(*factory, after);
    const double dCpu = CpuSeconds() - dCpuBefore;
    const int64_t nWaiting = factory->m_metrics.agentsWaiting.load();
    const uint64_t nRetries = factory->m_metrics.retries.load() - nRetriesBefore;
    const auto restarted = std::chrono::steady_clock::now();
    if (!broker.Restart())
        return 1;
    auto sinceRestart = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    };
    WaitConnected(*factory, nAgents / 2, std::chrono::seconds(180));
    const double dHalf = sinceRestart();
    WaitConnected(*factory, nAgents * 9 / 10, std::chrono::seconds(180));
    const double dNine = sinceRestart();
    const bool bBack = WaitConnected(*factory, nAgents, std::chrono::seconds(180));
    const double dBack = sinceRestart();
    uint64_t nMost = 0;
    for (size_t i = 0; i < before.size(); ++i)
        nMost = std::max(nMost, after[i] - before[i]);
    factory->StopAgent();
    factory->ClearAgents();

    const uint64_t nTotal = nAfter - nBefore;
    std::printf("\n{\"agents\": %u, \"outage_s\": %g, \"load\": %s, \"registrations\": %llu, "
                "\"per_agent\": %.1f, \"most_per_agent\": %llu, \"retries\": %llu, \"cpu_s\": %.2f, "
                "\"waiting_at_return\": %lld, \"all_online\": %s, \"half_back_s\": %.1f, "
                "\"nine_tenths_back_s\": %.1f, "
                "\"back_s\": %.1f}\n",
                nAgents, dOutage, JsonUtil::Json2CompactString(load).c_str(),
                static_cast<unsigned long long>(nTotal), static_cast<double>(nTotal) / nAgents,
                static_cast<unsigned long long>(nMost), static_cast<unsigned long long>(nRetries), dCpu,
                static_cast<long long>(nWaiting), bBack ? "true" : "false", dHalf, dNine, dBack);
    return bBack ? 0 : 1;
}
