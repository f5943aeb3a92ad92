#pragma once
// CHttpHost: the stand-in's routes (a CRoutedServer) served on one
// listening socket, plain or TLS.
//
// The connections are ours and only the request handling is the HTTP
// library's, because its own listener cannot be bounded from outside: it
// times each read, not a request, so a client that sends a header line
// every few seconds holds one of its threads as long as it likes; it bounds
// the length of a header line but not their number, nor a chunked body; it
// parks every connection, idle ones too, on a thread; its stop joins threads
// still reading from clients; and it sets SO_REUSEPORT, so that a second
// server on a taken port binds as well and takes every other connection.
//
// One loop thread accepts (CAcceptor) and watches the idle connections. A
// connection with something to read goes to one of the workers, which
// serves its requests through a CHostStream (deadline and byte budgets per
// request) until it would wait, then hands it back. An idle connection
// costs no thread; a worker is held by a client at most one deadline at a
// time; Stop() wakes every wait and waits for no client.
//
// TLS writes go through OpenSSL's own socket calls: the process ignores
// SIGPIPE (the stand-in's main does), or a client gone mid-answer ends it.

#include "devserver/CHostStream.h"
#include "devserver/CRoutedServer.h"
#include "platform/CAcceptor.h"
#include "platform/CUniqueFd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CHttpHost {
public:
    // pTls null: plain HTTP. The routes and the TLS context outlive the host.
    CHttpHost(CRoutedServer& routes, SSL_CTX* pTls, HTTP_LIMITS limits = {});
    ~CHttpHost();
    CHttpHost(const CHttpHost&) = delete;
    CHttpHost& operator=(const CHttpHost&) = delete;

    // Binds host:port (0: a free port); false with the system's reason, for
    // a port that another socket listens on too.
    bool Listen(const std::string& strHost, int nPort, std::string& strError);
    int Port() const { return m_nPort; }
    // Starts serving on the bound socket; false with the reason.
    bool Start(std::string& strError);
    // Closes every connection, whatever it waits for, and joins the
    // threads. Safe to call twice.
    void Stop();

    // Connections open now (idle, waiting for a worker, or served).
    size_t OpenConnections() const { return m_nOpen.load(); }

private:
    // One open connection; the count of open ones follows its life.
    class CConnection {
    public:
        CConnection(std::unique_ptr<CHostStream> pStream, std::atomic<size_t>& nOpen)
            : m_pStream(std::move(pStream)), m_nOpen(nOpen) {
            ++m_nOpen;
        }
        ~CConnection() { --m_nOpen; }
        CConnection(const CConnection&) = delete;
        CConnection& operator=(const CConnection&) = delete;

        CHostStream& Stream() { return *m_pStream; }
        std::chrono::steady_clock::time_point IdleSince() const { return m_idleSince; }
        void SetIdleSince(std::chrono::steady_clock::time_point t) { m_idleSince = t; }

    private:
        std::unique_ptr<CHostStream> m_pStream;
        std::atomic<size_t>& m_nOpen;
        std::chrono::steady_clock::time_point m_idleSince{};
    };
    using ConnectionPtr = std::unique_ptr<CConnection>;

    void Loop();
    void Accepted(CUniqueFd fd);
    void Watch(ConnectionPtr conn, bool bNew);
    void Dispatch(uint64_t nKey);
    void TakeReturned();
    std::chrono::steady_clock::time_point NextWake() const;
    void Work();
    void Serve(ConnectionPtr conn);

    CRoutedServer& m_routes;
    SSL_CTX* m_pTls;
    const HTTP_LIMITS m_limits;
    // Bound by Listen, the acceptor's from Start on.
    CUniqueFd m_listen;
    // Its stop eventfd is readable from the stop on: every wait of the loop
    // and the workers watches it.
    CAcceptor m_acceptor;
    // The workers' knock when they hand connections back.
    CUniqueFd m_wake;
    int m_nPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::atomic<size_t> m_nOpen{0};

    // The loop's own: idle connections keyed in the order they went idle,
    // and refused ones read to their end.
    std::map<uint64_t, ConnectionPtr> m_idle;
    uint64_t m_nNextKey = 0;

    // Loop to workers.
    std::mutex m_workMutex;
    std::condition_variable m_workReady;
    std::deque<ConnectionPtr> m_work;
    // Workers to loop.
    std::mutex m_returnMutex;
    std::vector<ConnectionPtr> m_returned;

    std::thread m_loop;
    std::vector<std::thread> m_workers;
};
