#pragma once
#include "mqtt/ILoopWork.h"
#include "mqtt/MQTT_CONNECTION.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One I/O loop: a thread with an epoll set that drives a share of the MQTT
// connections: their sockets (the TCP connect, the TLS handshake, reads and
// writes) and, once a second, their owners' keep-alive. Every event of its
// connections' owners runs here. It knows nothing of the clients above the
// socket but the owner interface and the reference that keeps the owner
// alive.
//
// Reads go into one buffer of the loop's (kReadBytes), not one per
// connection. Writes: everything a connection's owner queued by the end of a
// pass leaves in one write (one send over TCP, one SSL_write of at most a
// TLS record's 16 KiB over TLS).
//
// A worker's agents may be bound to a loop (ILoopWork): their turns then run
// in its passes, between the events and the writes, so that a document
// falls due, is queued, written and acknowledged on this one thread.
//
// Other threads reach it in two ways: Attach, Release and BindWork post a
// command (connects, disconnects, work, under a lock of this loop that no
// document takes), and QueueWrite puts a connection with new packets on a
// lock-free list. Either wakes the loop through its eventfd, and only when
// it sleeps.
class CMqttLoop {
public:
    static constexpr size_t kReadBytes = 64 * 1024;
    static constexpr size_t kTlsRecordBytes = 16 * 1024;

    CMqttLoop();
    ~CMqttLoop();
    CMqttLoop(const CMqttLoop&) = delete;
    CMqttLoop& operator=(const CMqttLoop&) = delete;

    // false when the loop's descriptors could not be made.
    bool Running() const { return m_thread.joinable(); }
    // Why it does not run (an errno).
    int StartError() const { return m_nStartError; }

    // A record for a socket whose connect has started (and its TLS session,
    // or null), keeping owner alive while the loop drives it. The caller
    // keeps it where its events find it before it attaches it.
    static std::shared_ptr<MQTT_CONNECTION> MakeConnection(int nFd, SSL* pSsl,
                                                           std::shared_ptr<IMqttSocketOwner> owner);
    // The loop drives the connection from now on, until Release.
    void Attach(std::shared_ptr<MQTT_CONNECTION> connection);
    // The loop lets go of the connection (and of its owner) and closes its socket.
    void Release(std::shared_ptr<MQTT_CONNECTION> connection);
    // The owner holds packets of this connection to write. Any thread.
    void QueueWrite(const std::shared_ptr<MQTT_CONNECTION>& connection);
    // The loop runs pWork from its next pass on, beside any other work it
    // runs, until UnbindWork. Any thread; returns at once.
    void BindWork(ILoopWork* pWork);
    // The loop lets go of pWork (which is told OnUnbound). Any thread; returns at once.
    void UnbindWork(ILoopWork* pWork);
    // Something was handed to this loop's work: a sleeping loop looks now. Any thread.
    void Nudge();
    bool OnLoopThread() const { return std::this_thread::get_id() == m_loopThreadId; }

    // Documents of this loop's connections that the broker has not
    // acknowledged yet. Bounded so that the broker's queue, and with it the
    // delay of every answer it owes (CONNACK, PUBACK, PINGRESP), stays short
    // however many agents there are: its throughput needs only enough in
    // flight to keep it busy. With a window per client alone the broker's
    // queue grows with the agents: with many thousands, answers took
    // seconds, keep-alives ran out and stops waited out their bound
    // (docs/performance.md).
    // The engine spreads one bound over the loops in use (CMqttEngine::kMaxDocumentsInFlight).
    void SetDocumentBound(int32_t nBound) { m_nDocumentBound.store(nBound, std::memory_order_relaxed); }
    int32_t DocumentBound() const { return m_nDocumentBound.load(std::memory_order_relaxed); }
    bool HasDocumentRoom() const {
        return m_nDocumentsInFlight.load(std::memory_order_relaxed) <
               m_nDocumentBound.load(std::memory_order_relaxed);
    }
    void AddDocumentsInFlight(int32_t n) { m_nDocumentsInFlight.fetch_add(n, std::memory_order_relaxed); }
    int32_t DocumentsInFlight() const { return m_nDocumentsInFlight.load(std::memory_order_relaxed); }

    // Writes to sockets so far (send calls over TCP, SSL_write calls over
    // TLS), for the figures and the tests of coalescing.
    uint64_t Writes() const { return m_nWrites.load(std::memory_order_relaxed); }

private:
    // Apart from the loop's own members: every publisher and the loop touch it.
    alignas(64) std::atomic<int32_t> m_nDocumentsInFlight{0};
    std::atomic<int32_t> m_nDocumentBound{2048};
    struct COMMAND {
        enum KIND : uint8_t { kAttach, kRelease, kBind, kUnbind } nKind;
        std::shared_ptr<MQTT_CONNECTION> connection;
        ILoopWork* pWork = nullptr;
    };

    void Post(COMMAND command);
    void Run();
    void Wake();
    void TakeCommands();
    void TakeWrites();
    void Housekeeping();
    void OnEvents(MQTT_CONNECTION& conn, uint32_t nEvents);
    bool Handshake(MQTT_CONNECTION& conn);
    bool Read(MQTT_CONNECTION& conn);
    bool ReadClosing(MQTT_CONNECTION& conn);
    bool Flush(MQTT_CONNECTION& conn);
    void Settle(MQTT_CONNECTION& conn);
    // After the writes: connections read this pass that wrote nothing
    // acknowledge at once (QuickAcks).
    void QuickAcks();
    // The socket goes (out of the set, closed) and the owner hears of it once.
    void Close(MQTT_CONNECTION& conn, bool bClean, const std::string& strWhy);
    void DoAttach(std::shared_ptr<MQTT_CONNECTION> connection);
    void DoRelease(MQTT_CONNECTION& conn);
    static uint64_t EventKey(const MQTT_CONNECTION& conn);
    void DoBind(ILoopWork* pWork, bool bBind);
    // The epoll wait's time-out for a pass whose work is next due at nDue.
    static int TimeoutMillis(uint64_t nDue, uint64_t nNow);

    int m_nEpoll = -1;
    int m_nEventFd = -1;
    int m_nTimerFd = -1;

    std::mutex m_commandMutex;
    std::vector<COMMAND> m_commands;
    std::atomic<bool> m_bCommands{false};
    std::atomic<MQTT_CONNECTION*> m_writeHead{nullptr};
    std::atomic<bool> m_bSleeping{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nWrites{0};

    // Loop thread only. The attached connections by slot (empty slots are
    // reused) and each slot's last generation, kept across its connections:
    // events already queued for a slot's earlier connection are dropped.
    std::vector<std::shared_ptr<MQTT_CONNECTION>> m_slots;
    std::vector<uint32_t> m_generations;
    std::vector<uint32_t> m_freeSlots;
    std::vector<uint8_t> m_readBuffer;
    // The work the loop runs, each with when it is next due (0: nothing timed).
    struct WORK {
        ILoopWork* pWork;
        uint64_t nDue;
    };
    std::vector<WORK> m_works;
    uint32_t m_nPass = 1;
    // Connections read in this pass (slot and generation), loop thread only.
    std::vector<uint64_t> m_readThisPass;

    int m_nStartError = 0;
    std::thread::id m_loopThreadId;
    std::thread m_thread;
};
