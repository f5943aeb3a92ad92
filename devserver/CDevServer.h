#pragma once
// CDevServer: the stand-in of the management server. Serves over TLS (and on
// an optional plain HTTP port) the policy document, agent registration and
// the update download, and counts what it answers by kind (Stats(), printed
// once a second when something changed, and GET /stats as JSON).
//
// With --observe, a CMqttObserver counts what the agents publish on the
// broker: its line ("observer: ...") follows the counts line once a second
// when it saw messages, and /stats carries its figures under "observer".
// /stats also carries "registration_arrivals": registration requests by the
// whole second since the first (CArrivalSeconds).

#include "devserver/CArrivalSeconds.h"
#include "devserver/CBrokerObservers.h"
#include "devserver/CDevServerConfig.h"
#include "devserver/CDevServerStats.h"
#include "devserver/CHttpHost.h"
#include "devserver/CMessageServerRotation.h"
#include "devserver/CNodeRegistry.h"
#include "devserver/CPolicyStore.h"
#include "devserver/CRoutedServer.h"
#include "devserver/ServerTls.h"
#include "platform/Event.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

class CDevServer {
public:
    explicit CDevServer(DEVSERVER_CONFIG config);
    ~CDevServer();
    CDevServer(const CDevServer&) = delete;
    CDevServer& operator=(const CDevServer&) = delete;

    // Binds the listeners and starts serving; false with the reason.
    bool Start(std::string& strError);
    // Stops the listeners and joins their threads, closing what clients
    // still have open; safe to call twice.
    void Stop();

    int TlsPort() const { return m_nTlsPort; }
    int HttpPort() const { return m_nHttpPort; }
    CDevServerStats& Stats() { return m_stats; }
    // Null without --observe.
    CBrokerObservers* Observers() { return m_pObservers.get(); }

    // What one client may cost: each request within a deadline, its head and
    // body within their sizes, so many connections open (HTTP_LIMITS), and
    // nWorkers requests answered at once.
    static HTTP_LIMITS Limits(int nWorkers = DEVSERVER_CONFIG::kDefaultWorkers);

private:
    void Route(httplib::Server& server);
    void OnPolicy(const httplib::Request& req, httplib::Response& res);
    void OnRegister(const httplib::Request& req, httplib::Response& res);
    void OnDownload(const httplib::Request& req, httplib::Response& res);
    void OnStats(const httplib::Request& req, httplib::Response& res);
    void OnMetrics(const httplib::Request& req, httplib::Response& res);
    void OnControlPolicy(const httplib::Request& req, httplib::Response& res);
    void StatsThread();
    bool WriteReadyFile(std::string& strError);

    DEVSERVER_CONFIG m_config;
    CDevServerStats m_stats;
    // Every registration request as it arrives, well formed or not: the
    // rate a client starts them at.
    CArrivalSeconds m_registrationArrivals;
    CPolicyStore m_policy;
    CNodeRegistry m_registry;
    SslCtxPtr m_pTlsContext;
    // Both listeners serve the same routes; the hosts go before them.
    std::unique_ptr<CRoutedServer> m_pRoutes;
    std::unique_ptr<CHttpHost> m_pTls;
    std::unique_ptr<CHttpHost> m_pPlain;
    std::unique_ptr<CBrokerObservers> m_pObservers;
    // Made at the start, once the pairs' port placeholders are filled in.
    std::unique_ptr<CMessageServerRotation> m_pServers;
    int m_nTlsPort = -1;
    int m_nHttpPort = -1;
    std::thread m_statsThread;
    Event m_hStop;
};
