// plinta-bench-mqtt-connect [--count K] [--plain] [--hold S]
//
// K agent sessions (CServer2, the tester's own MQTT engine) connect to a
// mosquitto on loopback over TLS, one after another as the serial
// registrations start them, each with a CA file of its own as the
// registration writes it, and stay connected. Prints connects per second,
// this process's CPU time per connect, and resident memory and descriptors
// per connected session; then all are stopped ("offline" acknowledged, then
// disconnected) and the stop is timed.
#include "bench/registration/CpuSeconds.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/mqtt/TestSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    int nCount = 500;
    bool bPlain = false;
    int nHoldSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--count" && i + 1 < argc)
            nCount = std::max(1, std::atoi(argv[++i]));
        else if (strArg == "--hold" && i + 1 < argc)
            nHoldSeconds = std::max(0, std::atoi(argv[++i]));
        else if (strArg == "--plain")
            bPlain = true;
        else {
            std::fprintf(stderr, "usage: %s [--count K] [--plain] [--hold S]\n", argv[0]);
            return 2;
        }
    }
    TestBroker broker;
    if (!broker.Start(!bPlain)) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    TempDir dir;
    const std::string strUrl = bPlain ? broker.PlainUrl() : broker.TlsUrl();
    std::vector<std::unique_ptr<TestSession>> sessions;
    using Clock = std::chrono::steady_clock;
    const long nRss0 = ResidentKiB();
    const int nFd0 = OpenDescriptorCount();
    const double dCpu0 = CpuSeconds();
    const auto tStart = Clock::now();
    for (int i = 0; i < nCount; ++i) {
        const std::string strCaFile = dir.Path() + "/" + std::to_string(i) + ".ca";
        if (!bPlain)
            std::filesystem::copy_file(broker.CaFile(), strCaFile);
        auto session = std::make_unique<TestSession>("bench-" + std::to_string(i), "ticket", strCaFile);
        session->SetMessageServer(strUrl.c_str());
        session->ConnectToServer();
        sessions.push_back(std::move(session));
    }
    const auto tLimit = Clock::now() + std::chrono::seconds(120);
    int nConnected = 0;
    for (const auto& session : sessions) {
        while (!session->IsConnected() && Clock::now() < tLimit)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        nConnected += session->IsConnected() ? 1 : 0;
    }
    const double dElapsed = std::chrono::duration<double>(Clock::now() - tStart).count();
    const double dCpu = CpuSeconds() - dCpu0;
    const long nRss = ResidentKiB();
    const int nFd = OpenDescriptorCount();
    std::printf("mqtt connects %d of %d in %.2f s: %.1f connects/s over %s; client CPU %.3f ms per connect\n",
                nConnected, nCount, dElapsed, nCount / dElapsed, bPlain ? "tcp" : "tls",
                dCpu / nCount * 1000.0);
    std::printf("resident %.1f KiB and %.2f descriptors per connected session\n",
                nConnected ? static_cast<double>(nRss - nRss0) / nConnected : 0.0,
                nConnected ? static_cast<double>(nFd - nFd0) / nConnected : 0.0);
    std::fflush(stdout);
    if (nHoldSeconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(nHoldSeconds));

    // The stop as the tester does it: a pool of threads, each session's
    // "offline" acknowledged before its DISCONNECT.
    const auto tStop = Clock::now();
    std::vector<std::thread> pool;
    std::atomic<size_t> nNext{0};
    for (int t = 0; t < 32; ++t) {
        pool.emplace_back([&] {
            for (size_t n = nNext++; n < sessions.size(); n = nNext++)
                sessions[n]->DisconnectFromServer("CAgent::Stop");
        });
    }
    for (auto& thread : pool)
        thread.join();
    std::printf("stopped %zu sessions in %.2f s\n", sessions.size(),
                std::chrono::duration<double>(Clock::now() - tStop).count());
    return nConnected == nCount ? 0 : 1;
}
