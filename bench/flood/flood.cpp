// Publishes QoS 1 messages as fast as the broker acknowledges them, from many
// connections at once, and reports acknowledged messages per second: the
// ceiling that the tester's delivered SYSTEM documents are compared with.
#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct FLOOD_OPTIONS {
    std::string strBroker = "tcp://127.0.0.1:1883";
    std::string strCaFile;
    std::string strTopic = "public/node/system";
    std::string strPayload;
    int nClients = 100;
    // Deeper pipelines make the client library's own queue scans dominate
    // (1,000 connections: 7,800/s at depth 1, 120/s at depth 10), so one
    // message in flight per connection measures the broker, not the client.
    int nInFlight = 1;
    int nSeconds = 10;
};

std::atomic<bool> g_bStop{false};
std::atomic<uint64_t> g_nAcked{0};
std::atomic<uint64_t> g_nFailed{0};
std::atomic<int> g_nConnected{0};

class CFloodClient {
public:
    CFloodClient(const FLOOD_OPTIONS& options, int nIndex) : m_options(options) {
        std::string strId = "plinta-flood-" + std::to_string(nIndex);
        MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
        create.sendWhileDisconnected = 0;
        m_bCreated =
            MQTTAsync_createWithOptions(&m_handle, options.strBroker.c_str(), strId.c_str(),
                                        MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create) == MQTTASYNC_SUCCESS;
    }
    ~CFloodClient() {
        if (m_bCreated)
            MQTTAsync_destroy(&m_handle);
    }
    CFloodClient(const CFloodClient&) = delete;
    CFloodClient& operator=(const CFloodClient&) = delete;

    bool Connect() {
        if (!m_bCreated)
            return false;
        MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
        MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
        conn.keepAliveInterval = 10;
        conn.cleansession = 1;
        conn.onSuccess = &CFloodClient::OnConnect;
        conn.onFailure = &CFloodClient::OnConnectFailure;
        conn.context = this;
        conn.maxInflight = m_options.nInFlight;
        if (m_options.strBroker.rfind("ssl://", 0) == 0) {
            ssl.trustStore = m_options.strCaFile.empty() ? nullptr : m_options.strCaFile.c_str();
            ssl.enableServerCertAuth = 1;
            ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
            conn.ssl = &ssl;
        }
        return MQTTAsync_connect(m_handle, &conn) == MQTTASYNC_SUCCESS;
    }

    void Disconnect() {
        MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
        opts.timeout = 1000;
        MQTTAsync_disconnect(m_handle, &opts);
    }

private:
    static void OnConnect(void* context, MQTTAsync_successData*) {
        static_cast<CFloodClient*>(context)->Started();
    }
    static void OnConnectFailure(void*, MQTTAsync_failureData* response) {
        std::fprintf(stderr, "connect failed: %d %s\n", response ? response->code : 0,
                     response && response->message ? response->message : "");
    }
    static void OnPublished(void* context, MQTTAsync_successData*) {
        g_nAcked.fetch_add(1, std::memory_order_relaxed);
        static_cast<CFloodClient*>(context)->PublishOne();
    }
    static void OnPublishFailure(void* context, MQTTAsync_failureData*) {
        g_nFailed.fetch_add(1, std::memory_order_relaxed);
        static_cast<CFloodClient*>(context)->PublishOne();
    }

    void Started() {
        ++g_nConnected;
        for (int i = 0; i < m_options.nInFlight; ++i)
            PublishOne();
    }

    void PublishOne() {
        if (g_bStop.load(std::memory_order_relaxed))
            return;
        MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
        response.onSuccess = &CFloodClient::OnPublished;
        response.onFailure = &CFloodClient::OnPublishFailure;
        response.context = this;
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = const_cast<char*>(m_options.strPayload.data());
        message.payloadlen = static_cast<int>(m_options.strPayload.size());
        message.qos = 1;
        message.retained = 0;
        MQTTAsync_sendMessage(m_handle, m_options.strTopic.c_str(), &message, &response);
    }

    const FLOOD_OPTIONS& m_options;
    MQTTAsync m_handle = nullptr;
    bool m_bCreated = false;
};

void Usage() {
    std::puts("plinta-flood: the broker's QoS 1 ingest ceiling\n"
              "  --broker URL       tcp://host:port or ssl://host:port (default tcp://127.0.0.1:1883)\n"
              "  --cafile FILE      CA certificate for ssl://\n"
              "  --clients N        connections (default 100)\n"
              "  --inflight N       unacknowledged messages per connection (default 1)\n"
              "  --seconds S        measuring time after all connections are up (default 10)\n"
              "  --payload FILE     payload bytes (default: a 1 KiB JSON document)\n"
              "  --topic TOPIC      (default public/node/system)\n"
              "Prints one JSON line: {\"clients\":..,\"acked\":..,\"seconds\":..,\"acked_per_sec\":..}");
}

} // namespace

int main(int argc, char** argv) {
    FLOOD_OPTIONS options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--broker")
            options.strBroker = next();
        else if (arg == "--cafile")
            options.strCaFile = next();
        else if (arg == "--clients")
            options.nClients = std::atoi(next().c_str());
        else if (arg == "--inflight")
            options.nInFlight = std::atoi(next().c_str());
        else if (arg == "--seconds")
            options.nSeconds = std::atoi(next().c_str());
        else if (arg == "--topic")
            options.strTopic = next();
        else if (arg == "--payload") {
            std::ifstream in(next(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            options.strPayload = ss.str();
        } else {
            Usage();
            return arg == "--help" ? 0 : 2;
        }
    }
    if (options.nClients < 1 || options.nInFlight < 1 || options.nSeconds < 1) {
        Usage();
        return 2;
    }
    if (options.strPayload.empty())
        options.strPayload = "{\"command\":\"SYSTEM\",\"padding\":\"" + std::string(990, 'x') + "\"}";

    std::vector<std::unique_ptr<CFloodClient>> clients;
    for (int i = 0; i < options.nClients; ++i) {
        clients.push_back(std::make_unique<CFloodClient>(options, i));
        if (!clients.back()->Connect()) {
            std::fprintf(stderr, "client %d could not start\n", i);
            return 1;
        }
    }
    const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_nConnected < options.nClients && std::chrono::steady_clock::now() < connectDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (g_nConnected < options.nClients)
        std::fprintf(stderr, "only %d of %d clients connected\n", g_nConnected.load(), options.nClients);

    // Let the pipelines fill before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t nStart = g_nAcked.load();
    const uint64_t nFailedStart = g_nFailed.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.nSeconds));
    const uint64_t nEnd = g_nAcked.load();
    const uint64_t nFailedEnd = g_nFailed.load();
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_bStop = true;
    for (auto& client : clients)
        client->Disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clients.clear();

    std::printf("{\"clients\":%d,\"connected\":%d,\"inflight\":%d,\"payload_bytes\":%zu,\"acked\":%llu,"
                "\"failed\":%llu,\"failed_at_stop\":%llu,\"seconds\":%.3f,\"acked_per_sec\":%.1f}\n",
                options.nClients, g_nConnected.load(), options.nInFlight, options.strPayload.size(),
                static_cast<unsigned long long>(nEnd - nStart),
                static_cast<unsigned long long>(nFailedEnd - nFailedStart),
                // Messages still in flight when the connections close fail by design.
                static_cast<unsigned long long>(g_nFailed.load() - nFailedEnd), dSeconds,
                static_cast<double>(nEnd - nStart) / dSeconds);
    return 0;
}
