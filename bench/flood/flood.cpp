// The broker's ceiling for the tester's SYSTEM documents: QoS 1 PUBLISH
// packets of the tester's own codec, written many per system call over a few
// connections, each keeping a window in flight, with the acknowledgements
// counted over a measuring window after a warm-up. No MQTT client library
// stands between the flood and the broker, so the figure is the broker's.
#include "bench/flood/CFlood.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct FLOOD_OPTIONS {
    FLOOD_SETTINGS settings;
    double dWarmupSeconds = 2;
    double dSeconds = 10;
    double dConnectSeconds = 30;
};

void Usage(FILE* pOut) {
    std::fputs("plinta-flood: the broker's QoS 1 ingest ceiling, without an MQTT client library\n"
               "  --broker URL        tcp://host:port or ssl://host:port (default tcp://127.0.0.1:1883)\n"
               "  --ca FILE           CA certificate the broker's must chain to (ssl://; also --cafile)\n"
               "  --name NAME         name the broker's certificate must carry (default: the host)\n"
               "  --payload FILE      payload bytes (default: a 1 KiB JSON document)\n"
               "  --topic TOPIC       (default public/node/system)\n"
               "  --connections N     connections (default 16; also --clients)\n"
               "  --depth N           unacknowledged messages per connection (default 100; also --inflight)\n"
               "  --batch N           refill a window once N places are free (default 8)\n"
               "  --threads N         epoll threads (default 1)\n"
               "  --quickack 0|1      undelayed ACKs while a window waits (default: 1 for TLS, 0 for TCP)\n"
               "  --warmup S          seconds before measuring (default 2)\n"
               "  --seconds S         measuring window (default 10)\n"
               "  --keepalive S       MQTT keep-alive (default 30)\n"
               "Prints one JSON line: acked, rate, failures, connections, depth, transport, ...\n",
               pOut);
}

bool ReadFile(const std::string& strPath, std::string& strText) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    strText = ss.str();
    return true;
}

bool ParseBroker(const std::string& strUrl, FLOOD_SETTINGS& settings) {
    const size_t nScheme = strUrl.find("://");
    const size_t nColon = strUrl.rfind(':');
    if (nScheme == std::string::npos || nColon == std::string::npos || nColon <= nScheme + 3)
        return false;
    const std::string strScheme = strUrl.substr(0, nScheme);
    if (strScheme != "tcp" && strScheme != "mqtt" && strScheme != "ssl" && strScheme != "mqtts")
        return false;
    settings.bTls = strScheme == "ssl" || strScheme == "mqtts";
    settings.strHost = strUrl.substr(nScheme + 3, nColon - nScheme - 3);
    settings.strPort = strUrl.substr(nColon + 1);
    return !settings.strHost.empty() &&
           settings.strPort.find_first_not_of("0123456789") == std::string::npos && !settings.strPort.empty();
}

// 0 on success, otherwise the exit code.
int ParseOptions(int argc, char** argv, FLOOD_OPTIONS& options) {
    FLOOD_SETTINGS& s = options.settings;
    int nQuickAck = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--help" || strArg == "-h") {
            Usage(stdout);
            return -1;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "plinta-flood: %s needs a value\n", strArg.c_str());
            return 2;
        }
        const std::string strValue = argv[++i];
        char* pEnd = nullptr;
        const double dValue = std::strtod(strValue.c_str(), &pEnd);
        const bool bNumber = pEnd && *pEnd == '\0' && !strValue.empty();
        const int nValue = static_cast<int>(dValue);
        if (strArg == "--broker") {
            if (!ParseBroker(strValue, s)) {
                std::fprintf(stderr,
                             "plinta-flood: broker URL %s is not tcp://host:port or ssl://host:port\n",
                             strValue.c_str());
                return 2;
            }
        } else if (strArg == "--ca" || strArg == "--cafile") {
            s.strCaFile = strValue;
        } else if (strArg == "--name") {
            s.strVerifyName = strValue;
        } else if (strArg == "--topic") {
            s.strTopic = strValue;
        } else if (strArg == "--payload") {
            if (!ReadFile(strValue, s.strPayload)) {
                std::fprintf(stderr, "plinta-flood: cannot read payload file %s\n", strValue.c_str());
                return 2;
            }
        } else if (!bNumber) {
            std::fprintf(stderr, "plinta-flood: unknown option %s or %s is not a number\n", strArg.c_str(),
                         strValue.c_str());
            return 2;
        } else if (strArg == "--connections" || strArg == "--clients") {
            s.nConnections = nValue;
        } else if (strArg == "--depth" || strArg == "--inflight") {
            s.nDepth = nValue;
        } else if (strArg == "--batch") {
            s.nBatch = nValue;
        } else if (strArg == "--quickack") {
            nQuickAck = nValue != 0 ? 1 : 0;
        } else if (strArg == "--threads") {
            s.nLoops = nValue;
        } else if (strArg == "--keepalive") {
            if (nValue < 1 || nValue > 65535)
                return 2;
            s.nKeepAliveSeconds = static_cast<uint16_t>(nValue);
        } else if (strArg == "--warmup") {
            options.dWarmupSeconds = dValue;
        } else if (strArg == "--seconds") {
            options.dSeconds = dValue;
        } else {
            std::fprintf(stderr, "plinta-flood: unknown option %s\n", strArg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (s.bTls && s.strCaFile.empty()) {
        std::fputs("plinta-flood: ssl:// needs --ca FILE\n", stderr);
        return 2;
    }
    if (options.dSeconds <= 0 || options.dWarmupSeconds < 0) {
        std::fputs("plinta-flood: --seconds must be positive and --warmup not negative\n", stderr);
        return 2;
    }
    // Over TLS the broker's delayed ACKs hold a waiting window at the
    // kernel's ACK timer, so quick ACKs win; over plain TCP their extra
    // segments cost the broker more than they save (docs/performance.md).
    s.bQuickAck = nQuickAck < 0 ? s.bTls : nQuickAck == 1;
    if (s.strPayload.empty())
        s.strPayload = "{\"command\":\"SYSTEM\",\"padding\":\"" + std::string(990, 'x') + "\"}";
    s.strClientPrefix = "plinta-flood-" + std::to_string(::getpid());
    return 0;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string JsonText(const std::string& str) {
    std::string strOut = "\"";
    for (char c : str) {
        if (c == '"' || c == '\\')
            strOut += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
        strOut += c;
    }
    return strOut + "\"";
}

void Sleep(double dSeconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
}

} // namespace

int main(int argc, char** argv) {
    FLOOD_OPTIONS options;
    const int nParse = ParseOptions(argc, argv, options);
    if (nParse != 0)
        return nParse < 0 ? 0 : nParse;
    const FLOOD_SETTINGS& s = options.settings;

    CFlood flood;
    std::string strError;
    if (!flood.Start(s, strError)) {
        std::fprintf(stderr, "plinta-flood: %s\n", strError.c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const auto connectDeadline = Clock::now() + std::chrono::duration<double>(options.dConnectSeconds);
    FLOOD_TOTALS totals = flood.Totals();
    while (totals.nConnected + totals.nFailures < static_cast<uint64_t>(s.nConnections) &&
           Clock::now() < connectDeadline) {
        Sleep(0.01);
        totals = flood.Totals();
    }
    Sleep(options.dWarmupSeconds);
    const FLOOD_TOTALS start = flood.Totals();
    const double dCpuStart = CpuSeconds();
    const auto t0 = Clock::now();
    Sleep(options.dSeconds);
    const FLOOD_TOTALS end = flood.Totals();
    const double dCpu = CpuSeconds() - dCpuStart;
    const double dElapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    flood.Stop();

    const uint64_t nAcked = end.nAcked - start.nAcked;
    std::string strErrors;
    for (const std::string& str : flood.Errors())
        strErrors += (strErrors.empty() ? "" : ",") + JsonText(str);
    std::printf("{\"transport\":\"%s\",\"connections\":%d,\"connected\":%llu,\"depth\":%d,\"batch\":%d,"
                "\"threads\":%d,\"quickack\":%d,\"payload_bytes\":%zu,\"warmup_s\":%.1f,\"seconds\":%.3f,"
                "\"acked\":%llu,"
                "\"rate\":%.1f,\"failures\":%llu,\"lost_in_flight\":%llu,\"unexpected\":%llu,"
                "\"cpu_s\":%.3f,\"cpu_us_per_ack\":%.2f,\"errors\":[%s]}\n",
                s.bTls ? "tls" : "tcp", s.nConnections, static_cast<unsigned long long>(end.nConnected),
                s.nDepth, s.nBatch, s.nLoops, s.bQuickAck ? 1 : 0, s.strPayload.size(),
                options.dWarmupSeconds, dElapsed, static_cast<unsigned long long>(nAcked),
                static_cast<double>(nAcked) / dElapsed, static_cast<unsigned long long>(end.nFailures),
                static_cast<unsigned long long>(end.nLostInFlight),
                static_cast<unsigned long long>(end.nUnexpected), dCpu,
                nAcked ? dCpu * 1e6 / static_cast<double>(nAcked) : 0.0, strErrors.c_str());
    return end.nConnected > 0 && nAcked > 0 ? 0 : 1;
}
