// The cost of one CAgent::RunLoop pass of a connected agent, step by step:
// the address lookup, the document updates, the agent key, the compact text,
// the hand-off of the message to the MQTT library, and the whole pass.
//
// The steps that need a connected session (Send, RunLoop) use a mosquitto on
// loopback, started here on a free port (plain and TLS listeners). Their
// timing pauses while more than kWindowHigh messages wait for the broker's
// acknowledgement, so they show the worker's own cost (the hand-off to the
// client's loop included, the loop's socket work not); RunLoop/sustained
// keeps those waits in, which is one agent's delivered rate on this machine.
//
//   plinta-bench-runloop [--broker-log FILE] [benchmark flags]

#include "agent/CAgent.h"
#include "agent/CSystemTemplate.h"
#include "agent/GetIpAddress.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "platform/CUniqueFd.h"
#include "platform/ProcessFigures.h"
#include "platform/ThreadRandom.h"
#include "tests/fixtures/process/TestProcess.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Acknowledgements outstanding before a connected benchmark pauses, and
// where it resumes (below the session's own bound on a client's window).
constexpr int kWindowHigh = 8;
constexpr int kWindowLow = 2;

Json::Value ReadTemplate(const char* pszName) {
    const std::string strText = ReadFileText(std::string(PLINTA_SOURCE_DIR) + "/agent/resources/" + pszName);
    Json::Value doc;
    JsonUtil::String2Json(strText.data(), static_cast<uint32_t>(strText.size()), &doc);
    return doc;
}

uint32_t NowSeconds() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A mosquitto of the benchmark's own on loopback, logging errors only so the
// broker's disk writes stay out of the figures.
class CBenchBroker {
public:
    bool Start(const std::string& strLog) {
        const std::string strPki = m_dir.Path() + "/pki";
        if (RunProgram({std::string(PLINTA_SOURCE_DIR) + "/scripts/devpki", strPki},
                       m_dir.Path() + "/pki.log") != 0)
            return false;
        m_strCaFile = strPki + "/ca.pem";
        m_nPlainPort = FreeLoopbackPort();
        do
            m_nTlsPort = FreeLoopbackPort();
        while (m_nTlsPort == m_nPlainPort);
        const char* pszUser = getenv("USER");
        const std::string strConfig = m_dir.Path() + "/mosquitto.conf";
        std::ofstream(strConfig) << "per_listener_settings false\n"
                                 << "allow_anonymous true\n"
                                 << "persistence false\n"
                                 << "user " << (pszUser && *pszUser ? pszUser : "root") << "\n"
                                 << "log_dest stderr\nlog_type error\nlog_type warning\n"
                                 << "max_queued_messages 0\n"
                                 << "listener " << m_nPlainPort << " 127.0.0.1\n"
                                 << "listener " << m_nTlsPort << " 127.0.0.1\n"
                                 << "cafile " << m_strCaFile << "\n"
                                 << "certfile " << strPki << "/server.pem\n"
                                 << "keyfile " << strPki << "/server.key\n";
        return m_process.Start({"/usr/sbin/mosquitto", "-c", strConfig},
                               strLog.empty() ? "/dev/null" : strLog) &&
               WaitForPort(m_nPlainPort) && WaitForPort(m_nTlsPort);
    }
    std::string PlainUrl() const { return "tcp://127.0.0.1:" + std::to_string(m_nPlainPort); }
    std::string TlsUrl() const { return "ssl://localhost:" + std::to_string(m_nTlsPort); }
    const std::string& CaFile() const { return m_strCaFile; }
    const std::string& Folder() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    TestProcess m_process;
    std::string m_strCaFile;
    int m_nPlainPort = 0;
    int m_nTlsPort = 0;
};

// An agent with an identity and the embedded documents, connected to the
// broker the way a registration would leave it.
std::unique_ptr<CAgent> MakeAgent(int nIndex, const std::string& strFolder) {
    auto agent = std::make_unique<CAgent>(nIndex, strFolder);
    agent->SetValue("DeviceID", std::to_string(100000 + nIndex).c_str(), [](std::string&) {});
    agent->SetValue("DeviceTicket", "0b7f8d52-4a8e-4f7e-9d3a-6f1e2c3b4a5d", [](std::string&) {});
    agent->m_global.SetSource(std::make_shared<const Json::Value>(ReadTemplate("1026.json")));
    agent->m_system = ReadTemplate("1029.json");
    return agent;
}

bool ConnectAgent(CAgent& agent, const std::string& strUrl) {
    agent.SetMessageServer(strUrl.c_str());
    agent.ConnectToServer();
    const bool bConnected = WaitUntil([&] { return agent.IsConnected(); });
    agent.m_tRegistered = NowSeconds();
    return bConnected;
}

// Keeps the messages waiting for the broker within the window; bPause keeps
// the wait out of the timing.
template <typename InFlight> void HoldWindow(benchmark::State& state, InFlight inFlight, bool bPause) {
    if (inFlight() < kWindowHigh)
        return;
    if (bPause)
        state.PauseTiming();
    while (inFlight() > kWindowLow)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (bPause)
        state.ResumeTiming();
}

void AddRate(benchmark::State& state, const char* pszName) {
    state.counters[pszName] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char** argv) {
    std::string strBrokerLog;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--broker-log" && i + 1 < argc)
            strBrokerLog = argv[++i];
        else
            args.push_back(argv[i]);
    }
    int nArgs = static_cast<int>(args.size());
    benchmark::Initialize(&nArgs, args.data());
    if (benchmark::ReportUnrecognizedArguments(nArgs, args.data()))
        return 2;

    // Connected agents must stay connected for the whole run.
    g_nTimeout = INT_MAX;
    CBenchBroker broker;
    if (!broker.Start(strBrokerLog)) {
        std::fprintf(stderr, "plinta-bench-runloop: cannot start mosquitto\n");
        return 1;
    }
    const std::string strFolder = broker.Folder() + "/app";
    std::filesystem::create_directories(strFolder + "/Data");
    // The TLS agent verifies the broker against its CA file, as after a registration.
    std::filesystem::copy_file(broker.CaFile(), strFolder + "/Data/0002.ca");

    const Json::Value global = ReadTemplate("1026.json");
    const Json::Value system = ReadTemplate("1029.json");
    auto idle = MakeAgent(0, strFolder);
    auto plain = MakeAgent(1, strFolder);
    auto tls = MakeAgent(2, strFolder);
    if (!ConnectAgent(*plain, broker.PlainUrl()) || !ConnectAgent(*tls, broker.TlsUrl())) {
        std::fprintf(stderr, "plinta-bench-runloop: the agents did not connect to %s / %s\n",
                     broker.PlainUrl().c_str(), broker.TlsUrl().c_str());
        return 1;
    }
    Json::Value stamped = system;
    idle->SetAgentKey(stamped);
    benchmark::RegisterBenchmark("1_GetIpAddress", [](benchmark::State& state) {
        char szAddress[100] = {};
        for (auto _ : state) {
            ::GetIpAddress(szAddress, sizeof(szAddress) * 2);
            benchmark::DoNotOptimize(szAddress);
        }
    });
    // What the cached lookup above saves: the interface list read on every call.
    benchmark::RegisterBenchmark("1_GetIpAddress/getifaddrs", [](benchmark::State& state) {
        char szAddress[100] = {};
        for (auto _ : state) {
            ifaddrs* pList = nullptr;
            if (getifaddrs(&pList) == 0) {
                PickIpAddress(pList, szAddress, sizeof(szAddress) * 2);
                freeifaddrs(pList);
            }
            benchmark::DoNotOptimize(szAddress);
        }
    });
    benchmark::RegisterBenchmark("2_RandomAndClock", [](benchmark::State& state) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(ThreadRandom() % 100);
            benchmark::DoNotOptimize(NowSeconds());
        }
    });
    benchmark::RegisterBenchmark("3_GlobalCpuRate", [&global](benchmark::State& state) {
        Json::Value doc = global;
        int nCpu = 0;
        for (auto _ : state) {
            doc["System"]["CPU"]["rate"] = nCpu;
            nCpu = (nCpu + 7) % 100;
        }
    });
    benchmark::RegisterBenchmark("4_SystemFigures", [&system](benchmark::State& state) {
        Json::Value doc = system;
        int nCpu = 0;
        for (auto _ : state) {
            UpdateSystemFigures(doc, nCpu, nCpu * 331);
            nCpu = (nCpu + 7) % 100;
        }
    });
    benchmark::RegisterBenchmark("5_SetAgentKey", [&](benchmark::State& state) {
        Json::Value doc = system;
        for (auto _ : state)
            idle->SetAgentKey(doc);
    });
    benchmark::RegisterBenchmark("6_Json2CompactString", [&stamped](benchmark::State& state) {
        size_t nBytes = 0;
        for (auto _ : state) {
            const std::string strText = JsonUtil::Json2CompactString(stamped);
            nBytes += strText.size();
        }
        state.SetBytesProcessed(static_cast<int64_t>(nBytes));
    });
    // One SYSTEM document's text with fresh figures, as a turn makes it: the
    // tree's way (figures into the tree, the agent key, the compact writer)
    // and the serialized template's.
    benchmark::RegisterBenchmark("7_SystemDocument/tree", [&](benchmark::State& state) {
        Json::Value doc = system;
        std::string strText;
        int nCpu = 0;
        for (auto _ : state) {
            UpdateSystemFigures(doc, nCpu, ThreadRandom());
            idle->SetAgentKeyIfChanged(doc);
            JsonUtil::Json2CompactString(doc, strText);
            benchmark::DoNotOptimize(strText.data());
            nCpu = (nCpu + 7) % 100;
        }
    });
    benchmark::RegisterBenchmark("7_SystemDocument/template", [&](benchmark::State& state) {
        Json::Value doc = system;
        CSystemTemplate text;
        std::string strText;
        int nCpu = 0;
        for (auto _ : state) {
            text.Write(*idle, doc, nCpu, ThreadRandom(), strText);
            benchmark::DoNotOptimize(strText.data());
            nCpu = (nCpu + 7) % 100;
        }
        if (!text.Built())
            state.SkipWithError("the template took the tree's way");
    });
    // The monitor's descriptor figure, read once a second, with as many
    // descriptors open as 19,000 agents hold: the kernel's count and the
    // listing of the table.
    for (auto [pszName, count] : {std::pair{"13_ProcessOpenFiles/19000", &ProcessOpenFiles},
                                  std::pair{"13_ProcessOpenFiles/listed/19000", &ProcessOpenFilesListed}}) {
        benchmark::RegisterBenchmark(pszName, [count](benchmark::State& state) {
            constexpr rlim_t kOpen = 19000;
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_cur < kOpen + 100 && limit.rlim_max >= kOpen + 100) {
                limit.rlim_cur = kOpen + 100;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            std::vector<CUniqueFd> fds;
            for (rlim_t n = 0; n < kOpen; ++n) {
                fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (!fds.back().Valid()) {
                    state.SkipWithError("cannot open 19,000 descriptors (RLIMIT_NOFILE)");
                    return;
                }
            }
            for (auto _ : state)
                benchmark::DoNotOptimize(count());
        });
    }
    benchmark::RegisterBenchmark("9_IsConnected", [&](benchmark::State& state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(plain->IsConnected());
    });

    // The connected steps, over plain TCP and over TLS.
    for (CAgent* pAgent : {plain.get(), tls.get()}) {
        const std::string strKind = pAgent == plain.get() ? "/plain" : "/tls";
        auto inFlight = [pAgent] {
            const auto client = pAgent->Client();
            return client ? client->InFlight() : 0;
        };
        benchmark::RegisterBenchmark(("10_Send4" + strKind).c_str(),
                                     [pAgent, inFlight](benchmark::State& state) {
                                         for (auto _ : state) {
                                             if (pAgent->Send(4, pAgent->m_system) == 0) {
                                                 state.SkipWithError("Send returned 0");
                                                 break;
                                             }
                                             HoldWindow(state, inFlight, true);
                                         }
                                         HoldWindow(state, inFlight, false);
                                     });
        benchmark::RegisterBenchmark(
            ("11_RunLoop" + strKind).c_str(), [pAgent, inFlight](benchmark::State& state) {
                const int nBefore = g_nSystemCount.load();
                for (auto _ : state) {
                    pAgent->RunLoop();
                    HoldWindow(state, inFlight, true);
                }
                HoldWindow(state, inFlight, false);
                if (g_nSystemCount.load() - nBefore != static_cast<int>(state.iterations()))
                    state.SkipWithError("a pass published nothing (disconnected?)");
            });
        benchmark::RegisterBenchmark(("12_RunLoop_sustained" + strKind).c_str(),
                                     [pAgent, inFlight](benchmark::State& state) {
                                         for (auto _ : state) {
                                             pAgent->RunLoop();
                                             HoldWindow(state, inFlight, false);
                                         }
                                         HoldWindow(state, inFlight, false);
                                         AddRate(state, "delivered/s");
                                     })
            ->UseRealTime();
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (CAgent* pAgent : {plain.get(), tls.get()})
        pAgent->DisconnectFromServer("bench");
    return 0;
}
