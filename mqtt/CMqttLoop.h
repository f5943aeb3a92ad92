#pragma once
#include "mqtt/MQTT_CONNECTION.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One I/O loop: a thread with an epoll set that drives a share of the MQTT
// connections by their library handles. It reads a connection's socket when
// it is readable, writes when the library holds packets for it, and once a
// second does the library's keep-alive housekeeping. Every library callback
// of its connections runs here, inside these calls. It knows nothing of the
// clients above the handle but the owner interface (the socket the library
// closed without a word) and the reference that keeps the owner alive.
//
// Other threads reach it in two ways: Attach and Release post a command
// (connects and disconnects, under a lock of this loop that no document
// takes), and QueueWrite puts a connection with new packets on a lock-free
// list. Either wakes the loop through its eventfd, and only when it sleeps.
class CMqttLoop {
public:
    CMqttLoop();
    ~CMqttLoop();
    CMqttLoop(const CMqttLoop&) = delete;
    CMqttLoop& operator=(const CMqttLoop&) = delete;

    // false when the loop's descriptors could not be made.
    bool Running() const { return m_thread.joinable(); }

    // A record for a handle whose connect has started (its socket is
    // open), keeping owner alive while the loop drives it. The caller keeps
    // it where its callbacks find it before it attaches it.
    static std::shared_ptr<MQTT_CONNECTION> MakeConnection(mosquitto* pMosq,
                                                           std::shared_ptr<IMqttSocketOwner> owner);
    // The loop drives the connection from now on, until Release.
    void Attach(std::shared_ptr<MQTT_CONNECTION> connection);
    // The loop lets go of the connection (and of its owner).
    void Release(std::shared_ptr<MQTT_CONNECTION> connection);
    // The library holds packets of this connection to write. Any thread.
    void QueueWrite(const std::shared_ptr<MQTT_CONNECTION>& connection);

    // Documents of this loop's connections that the broker has not
    // acknowledged yet. Bounded so that the broker's queue, and with it the
    // delay of every answer it owes (CONNACK, PUBACK, PINGRESP), stays short
    // however many agents there are: its throughput needs only enough in
    // flight to keep it busy. With a window per client alone the broker's
    // queue grows with the agents: with many thousands, answers took
    // seconds, keep-alives ran out and stops waited out their bound
    // (docs/performance.md).
    static constexpr int32_t kMaxDocumentsInFlight = 2048;
    bool HasDocumentRoom() const {
        return m_nDocumentsInFlight.load(std::memory_order_relaxed) < kMaxDocumentsInFlight;
    }
    void AddDocumentsInFlight(int32_t n) { m_nDocumentsInFlight.fetch_add(n, std::memory_order_relaxed); }
    int32_t DocumentsInFlight() const { return m_nDocumentsInFlight.load(std::memory_order_relaxed); }

    // Attached connections (loop thread's count, read for tests and figures).
    size_t ClientCount() const { return m_nClients.load(std::memory_order_relaxed); }

private:
    // Apart from the loop's own members: every publisher and the loop touch it.
    alignas(64) std::atomic<int32_t> m_nDocumentsInFlight{0};
    struct COMMAND {
        bool bAttach;
        std::shared_ptr<MQTT_CONNECTION> connection;
    };

    void Post(COMMAND command);
    void Run();
    void Wake();
    void TakeCommands();
    void TakeWrites();
    void Housekeeping();
    void OnEvents(MQTT_CONNECTION& conn, uint32_t nEvents);
    void Flush(MQTT_CONNECTION& conn);
    void Settle(MQTT_CONNECTION& conn, uint32_t nEvents);
    void Fail(MQTT_CONNECTION& conn, int nResult);
    void DoAttach(std::shared_ptr<MQTT_CONNECTION> connection);
    void DoRelease(MQTT_CONNECTION& conn);
    // A new generation for the connection's slot: events already queued
    // under the old one are dropped.
    void Renew(MQTT_CONNECTION& conn);
    static uint64_t EventKey(const MQTT_CONNECTION& conn);

    int m_nEpoll = -1;
    int m_nEventFd = -1;
    int m_nTimerFd = -1;

    std::mutex m_commandMutex;
    std::vector<COMMAND> m_commands;
    std::atomic<bool> m_bCommands{false};
    std::atomic<MQTT_CONNECTION*> m_writeHead{nullptr};
    std::atomic<bool> m_bSleeping{false};
    std::atomic<bool> m_bStop{false};

    // Loop thread only. The attached connections by slot (empty slots are
    // reused) and each slot's last generation, kept across its connections:
    // a socket that a child process inherited stays registered after the
    // library closed it here, and its events must not reach the slot's next
    // connection.
    std::vector<std::shared_ptr<MQTT_CONNECTION>> m_slots;
    std::vector<uint32_t> m_generations;
    std::vector<uint32_t> m_freeSlots;
    std::atomic<size_t> m_nClients{0};

    std::thread m_thread;
};
