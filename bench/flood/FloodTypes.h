#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What every connection of one flood shares, read-only once the flood runs.
struct FLOOD_SETTINGS {
    std::string strHost = "127.0.0.1";
    std::string strPort = "1883";
    bool bTls = false;
    std::string strCaFile;
    // The name the broker's certificate must carry; the host when empty.
    std::string strVerifyName;
    std::string strTopic = "public/node/system";
    std::string strPayload;
    int nConnections = 16;
    // Unacknowledged PUBLISH packets per connection.
    int nDepth = 100;
    // Refill a window only once this many places are free, so that one write
    // carries many packets.
    int nBatch = 8;
    int nLoops = 1;
    // Ask the kernel not to delay our ACKs when no data of ours carries them.
    bool bQuickAck = true;
    uint16_t nKeepAliveSeconds = 30;
    std::string strClientPrefix = "plinta-flood";
};

// One loop's tallies: written by that loop only, read by anyone.
struct alignas(64) FLOOD_COUNTERS {
    std::atomic<uint64_t> nAcked{0};
    std::atomic<uint64_t> nSent{0};
    std::atomic<uint64_t> nConnected{0};
    std::atomic<uint64_t> nFailures{0};
    // PUBACKs for ids not in flight and packets the flood never asked for.
    std::atomic<uint64_t> nUnexpected{0};
    // Messages that were in flight on a connection when it failed.
    std::atomic<uint64_t> nLostInFlight{0};
};

// The sum of all loops' counters at one moment.
struct FLOOD_TOTALS {
    uint64_t nAcked = 0;
    uint64_t nSent = 0;
    uint64_t nConnected = 0;
    uint64_t nFailures = 0;
    uint64_t nUnexpected = 0;
    uint64_t nLostInFlight = 0;
};
