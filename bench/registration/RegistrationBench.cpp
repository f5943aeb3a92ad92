// plinta-bench-registration [--count K] [--state] [--trust bundle|ca]
//
// K registrations one after another, each as an agent makes it: a new
// CHttpClient, the four identity headers, the GLOBAL body, POST
// "/api/v2/node" over TLS to plinta-devserver on loopback. Prints the rate and
// the mean time of each phase, so a slow step shows where it is.
//   --trust bundle  verify against the system trust store plus the development
//                   CA in one file: the cost an agent pays with the CA trusted
//                   system-wide (default)
//   --trust ca      verify against the development CA alone
//   --state         the stand-in keeps its guid -> id file, as in the demo
// Every registration is a new agent (empty guid), like the first round of a run.
#include "agent/CreateUuidString.h"
#include "bench/registration/CpuSeconds.h"
#include "common/JsonUtil.h"
#include "module/CHttpClient.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/fixtures/server/TestServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct SAMPLE {
    double dWall = 0;   // construction to destruction
    double dCreate = 0; // constructor and headers
    HTTP_PHASE_TIMES times;
};

double Mean(const std::vector<SAMPLE>& samples, double (*pick)(const SAMPLE&)) {
    double dSum = 0;
    for (const SAMPLE& s : samples)
        dSum += pick(s);
    return samples.empty() ? 0 : dSum / static_cast<double>(samples.size());
}

} // namespace

int main(int argc, char** argv) {
    int nCount = 300;
    bool bState = false;
    std::string strTrust = "bundle";
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--count" && i + 1 < argc)
            nCount = std::max(1, std::atoi(argv[++i]));
        else if (strArg == "--state")
            bState = true;
        else if (strArg == "--trust" && i + 1 < argc)
            strTrust = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--count K] [--state] [--trust bundle|ca]\n", argv[0]);
            return 2;
        }
    }

    TempDir dir;
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.servers = {{"{https}", "ssl://localhost:8883"}};
    if (bState)
        options.strStateFile = dir.Path() + "/state.json";
    if (!server.Start(options)) {
        std::fprintf(stderr, "the stand-in server did not start\n");
        return 1;
    }
    std::string strCaFile = server.CaFile();
    if (strTrust == "bundle") {
        strCaFile = dir.Path() + "/bundle.pem";
        std::ofstream(strCaFile) << ReadFileText("/etc/ssl/certs/ca-certificates.crt")
                                 << ReadFileText(server.CaFile());
    }

    Json::Value global;
    const std::string strTemplate = ReadFileText(PLINTA_SOURCE_DIR "/agent/resources/1026.json");
    JsonUtil::String2Json(strTemplate.data(), static_cast<uint32_t>(strTemplate.size()), &global);
    global["command"] = "GLOBAL";
    global["count"] = 0;
    global["health"] = 3;
    global["status"] = "online";
    global["vm"] = false;
    global["cause"] = "VAGENT";
    global["guid"] = "";
    global["ticket"] = "";

    using Clock = std::chrono::steady_clock;
    auto Seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::vector<SAMPLE> samples;
    samples.reserve(static_cast<size_t>(nCount));
    int nFailed = 0;
    const double dCpu0 = CpuSeconds();
    const auto tStart = Clock::now();
    for (int i = 0; i < nCount; ++i) {
        SAMPLE sample;
        const auto t0 = Clock::now();
        {
            CHttpClient client(server.HttpsUrl().c_str(), nullptr);
            client.SetCaFile(strCaFile);
            client.SetHeader("Q-AGENT-GUID", "%s", "");
            client.SetHeader("Q-AGENT-TICKET", "%s", "");
            client.SetHeader("Q-AGENT-ID", "%s", "");
            char szTicket2[40] = {};
            client.SetHeader("Q-AGENT-TICKET2", "%s", CreateUuidString(szTicket2, 78));
            sample.dCreate = Seconds(Clock::now() - t0);
            Json::Value body = global;
            bool bOk = false;
            client.Request("/api/v2/node", "POST", body,
                           [&](const char*, const char*, uint32_t dwStatus, Json::Value& answer) {
                               bOk = dwStatus == 200 && answer["id"].isString();
                           });
            nFailed += bOk ? 0 : 1;
            sample.times = client.LastPhaseTimes();
        }
        sample.dWall = Seconds(Clock::now() - t0);
        samples.push_back(sample);
    }
    const double dElapsed = Seconds(Clock::now() - tStart);
    const double dCpu = CpuSeconds() - dCpu0;

    std::vector<double> walls;
    for (const SAMPLE& s : samples)
        walls.push_back(s.dWall);
    std::sort(walls.begin(), walls.end());
    auto Pct = [&walls](double p) {
        return walls[std::min(walls.size() - 1, static_cast<size_t>(p * walls.size()))];
    };
    const double ms = 1000.0;

    std::printf(
        "registrations %d (failed %d) in %.2f s: %.1f registrations/s, trust %s (%s), state file %s\n",
        nCount, nFailed, dElapsed, nCount / dElapsed, strTrust.c_str(), strCaFile.c_str(),
        bState ? "on" : "off");
    std::printf("per registration, ms: wall mean %.2f p50 %.2f p95 %.2f max %.2f; client CPU %.2f\n",
                Mean(samples, [](const SAMPLE& s) { return s.dWall; }) * ms, Pct(0.5) * ms, Pct(0.95) * ms,
                walls.back() * ms, dCpu / nCount * ms);
    std::printf(
        "phases (mean ms): create+headers %.3f | name lookup %.3f | tcp connect %.3f | tls handshake %.3f"
        " | to first request byte %.3f | server answer (first byte) %.3f | body %.3f | close %.3f\n",
        Mean(samples, [](const SAMPLE& s) { return s.dCreate; }) * ms,
        Mean(samples, [](const SAMPLE& s) { return s.times.dNameLookup; }) * ms,
        Mean(samples, [](const SAMPLE& s) { return s.times.dConnect - s.times.dNameLookup; }) * ms,
        Mean(samples, [](const SAMPLE& s) { return s.times.dTlsDone - s.times.dConnect; }) * ms,
        Mean(samples, [](const SAMPLE& s) { return s.times.dPreTransfer - s.times.dTlsDone; }) * ms,
        Mean(samples, [](const SAMPLE& s) { return s.times.dStartTransfer - s.times.dPreTransfer; }) * ms,
        Mean(samples, [](const SAMPLE& s) { return s.times.dTotal - s.times.dStartTransfer; }) * ms,
        Mean(samples, [](const SAMPLE& s) { return s.dWall - s.dCreate - s.times.dTotal; }) * ms);
    server.Stop();
    return nFailed == 0 ? 0 : 1;
}
