#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CMQTT;

// One I/O loop: a thread with an epoll set that owns a share of the MQTT
// clients. It reads a client's socket when it is readable, writes when the
// client has something to write, and once a second does the library's
// keep-alive housekeeping for its clients. Every callback of its clients runs
// here.
//
// Other threads reach it in two ways: Attach and Release post a command
// (connects and disconnects, under a lock of this loop that no document
// takes), and QueueWrite puts a client with new packets on a lock-free list.
// Either wakes the loop through its eventfd, and only when it sleeps.
class CMqttLoop {
public:
    CMqttLoop();
    ~CMqttLoop();
    CMqttLoop(const CMqttLoop&) = delete;
    CMqttLoop& operator=(const CMqttLoop&) = delete;

    // false when the loop's descriptors could not be made.
    bool Running() const { return m_thread.joinable(); }

    // The client's connect has started: the loop watches its socket from now on.
    void Attach(std::shared_ptr<CMQTT> client);
    // The loop lets go of the client.
    void Release(std::shared_ptr<CMQTT> client);
    // The library holds packets of this client to write. Any thread.
    void QueueWrite(CMQTT& client);

    // Documents of this loop's clients that the broker has not acknowledged
    // yet. Bounded so that the broker's queue, and with it the delay of every
    // answer it owes (CONNACK, PUBACK, PINGRESP), stays short however many
    // agents there are: its throughput needs only enough in flight to keep it
    // busy. With a window per client alone, 10,000 agents kept 100,000
    // documents queued at the broker, answers took seconds, keep-alives ran
    // out and stops waited out their bound.
    static constexpr int32_t kMaxDocumentsInFlight = 2048;
    bool HasDocumentRoom() const {
        return m_nDocumentsInFlight.load(std::memory_order_relaxed) < kMaxDocumentsInFlight;
    }
    void AddDocumentsInFlight(int32_t n) { m_nDocumentsInFlight.fetch_add(n, std::memory_order_relaxed); }
    int32_t DocumentsInFlight() const { return m_nDocumentsInFlight.load(std::memory_order_relaxed); }

    // Attached clients (loop thread's count, read for tests and figures).
    size_t ClientCount() const { return m_nClients.load(std::memory_order_relaxed); }

private:
    // Apart from the loop's own members: every publisher and the loop touch it.
    alignas(64) std::atomic<int32_t> m_nDocumentsInFlight{0};
    struct COMMAND {
        bool bAttach;
        std::shared_ptr<CMQTT> client;
    };

    void Run();
    void Wake();
    void TakeCommands();
    void TakeWrites();
    void Housekeeping();
    void OnEvents(CMQTT& client, uint32_t nEvents);
    void Flush(CMQTT& client);
    void Settle(CMQTT& client, uint32_t nEvents);
    void Fail(CMQTT& client, int nResult);
    void DoAttach(std::shared_ptr<CMQTT> client);
    void DoRelease(CMQTT& client);
    uint64_t EventKey(const CMQTT& client) const;

    int m_nEpoll = -1;
    int m_nEventFd = -1;
    int m_nTimerFd = -1;

    std::mutex m_commandMutex;
    std::vector<COMMAND> m_commands;
    std::atomic<bool> m_bCommands{false};
    std::atomic<CMQTT*> m_writeHead{nullptr};
    std::atomic<bool> m_bSleeping{false};
    std::atomic<bool> m_bStop{false};

    // Loop thread only. The attached clients by slot (empty slots are
    // reused); an event carries its slot and the slot's generation, and one
    // whose generation is gone is dropped: a socket that a child process
    // inherited stays registered after the library closed it here.
    std::vector<std::shared_ptr<CMQTT>> m_clients;
    std::vector<uint32_t> m_generations;
    std::vector<uint32_t> m_freeSlots;
    std::atomic<size_t> m_nClients{0};

    std::thread m_thread;
};
