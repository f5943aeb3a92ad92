// plinta-bench-mqtt-connect [--count K] [--window W] [--plain]
//
// K MQTT clients connect to a mosquitto on loopback over TLS, at most W
// connects in flight (default 50; the tester starts one after each
// registration without waiting for it),
// with the agents' TLS options (trust store = a CA file of its own per client,
// server certificate verified, TLS 1.2), and stay connected. Prints connects
// per second and this process's CPU time per connect, the part of the cost the
// tester pays.
#include "bench/registration/CpuSeconds.h"
#include "mqtt/PahoDefaults.h"
#include "tests/fixtures/broker/TestBroker.h"

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct CLIENT {
    MQTTAsync handle = nullptr;
    std::string strCaFile;
    std::atomic<int> nResult{0};
};

void OnConnected(void* pContext, MQTTAsync_successData*) {
    static_cast<CLIENT*>(pContext)->nResult = 1;
}

void OnFailed(void* pContext, MQTTAsync_failureData*) {
    static_cast<CLIENT*>(pContext)->nResult = -1;
}

} // namespace

int main(int argc, char** argv) {
    int nCount = 500;
    int nWindow = 50;
    bool bPlain = false;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--count" && i + 1 < argc)
            nCount = std::max(1, std::atoi(argv[++i]));
        else if (strArg == "--window" && i + 1 < argc)
            nWindow = std::max(1, std::atoi(argv[++i]));
        else if (strArg == "--plain")
            bPlain = true;
        else {
            std::fprintf(stderr, "usage: %s [--count K] [--window W] [--plain]\n", argv[0]);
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
    std::vector<std::unique_ptr<CLIENT>> clients;
    using Clock = std::chrono::steady_clock;
    int nFailed = 0;
    const double dCpu0 = CpuSeconds();
    const auto tStart = Clock::now();
    for (int i = 0; i < nCount; ++i) {
        auto pClient = std::make_unique<CLIENT>();
        // One CA file per agent, as the registration writes it.
        pClient->strCaFile = dir.Path() + "/" + std::to_string(i) + ".ca";
        if (!bPlain)
            std::filesystem::copy_file(broker.CaFile(), pClient->strCaFile);
        const std::string strId = "bench-" + std::to_string(i);
        if (MQTTAsync_create(&pClient->handle, strUrl.c_str(), strId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                             nullptr) != MQTTASYNC_SUCCESS) {
            ++nFailed;
            continue;
        }
        MQTTAsync_SSLOptions ssl = kSslOptions;
        ssl.trustStore = pClient->strCaFile.c_str();
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
        MQTTAsync_connectOptions options = kConnectOptions;
        options.keepAliveInterval = 60;
        options.cleansession = 1;
        options.ssl = bPlain ? nullptr : &ssl;
        options.onSuccess = OnConnected;
        options.onFailure = OnFailed;
        options.context = pClient.get();
        if (MQTTAsync_connect(pClient->handle, &options) != MQTTASYNC_SUCCESS)
            pClient->nResult = -1;
        clients.push_back(std::move(pClient));
        // The tester does not wait for a connect to finish before the next
        // registration: keep up to nWindow connects in flight.
        for (;;) {
            int nPending = 0;
            for (const auto& p : clients)
                nPending += p->nResult == 0 ? 1 : 0;
            if (nPending < nWindow)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    const auto tLimit = Clock::now() + std::chrono::seconds(60);
    for (const auto& p : clients) {
        while (p->nResult == 0 && Clock::now() < tLimit)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        nFailed += p->nResult == 1 ? 0 : 1;
    }
    const double dElapsed = std::chrono::duration<double>(Clock::now() - tStart).count();
    const double dCpu = CpuSeconds() - dCpu0;
    std::printf(
        "mqtt connects %d (failed %d) in %.2f s: %.1f connects/s over %s; client CPU %.2f ms per connect\n",
        nCount, nFailed, dElapsed, nCount / dElapsed, bPlain ? "tcp" : "tls", dCpu / nCount * 1000.0);
    for (auto& pClient : clients) {
        if (pClient->handle) {
            MQTTAsync_disconnect(pClient->handle, nullptr);
            MQTTAsync_destroy(&pClient->handle);
        }
    }
    return nFailed == 0 ? 0 : 1;
}
