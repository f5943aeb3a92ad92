#include "devserver/CDevServer.h"

#include "common/AtomicFile.h"
#include "common/JsonUtil.h"
#include "devserver/Registration.h"
#include "devserver/StandInMetricsText.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

namespace {

// Agents send documents of a few kilobytes; anything far larger is garbage.
constexpr size_t kMaxBody = 1u << 20;

void SendJson(httplib::Response& res, int nStatus, const Json::Value& doc) {
    res.status = nStatus;
    JsonUtil::Json2String(doc,
                          [&res](std::string& strText) { res.set_content(strText, "application/json"); });
}

void SendError(httplib::Response& res, int nStatus, const std::string& strError) {
    Json::Value doc(Json::objectValue);
    doc["error"] = strError;
    SendJson(res, nStatus, doc);
}

bool IsLoopback(const httplib::Request& req) {
    return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" ||
           req.remote_addr.rfind("::ffff:127.", 0) == 0;
}

bool ReadWholeFile(const std::string& strPath, std::string& strOut) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    strOut = std::move(text).str();
    return true;
}

// A body sent with a GET is not read by the HTTP library and would be taken
// for the start of the next request on the connection: end the connection
// after the answer instead.
void CloseAfterBodyOnGet(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value<uint64_t>("Content-Length") > 0 || req.has_header("Transfer-Encoding"))
        res.set_header("Connection", "close");
}

void ReplaceAll(std::string& strText, const std::string& strToken, const std::string& strValue) {
    for (size_t n = strText.find(strToken); n != std::string::npos;
         n = strText.find(strToken, n + strValue.size()))
        strText.replace(n, strToken.size(), strValue);
}

} // namespace

CDevServer::CDevServer(DEVSERVER_CONFIG config)
    : m_config(std::move(config)), m_policy(m_config.strPolicy), m_registry(m_config.strState) {}

CDevServer::~CDevServer() {
    Stop();
}

HTTP_LIMITS CDevServer::Limits(int nWorkers) {
    HTTP_LIMITS limits;
    // Loopback requests take milliseconds; a client still sending (or not
    // reading) after this is not an agent.
    limits.requestDeadline = std::chrono::seconds(10);
    // As short as the stand-in always kept it: a fleet's agents each leave a
    // connection behind after registering.
    limits.idleTimeout = std::chrono::seconds(1);
    // Agents' heads are a few hundred bytes; the library refuses a header
    // line over 8 KiB anyway.
    limits.nMaxHeadBytes = 16 * 1024;
    limits.nMaxBodyBytes = kMaxBody;
    // The library refuses (500) a socket numbered past FD_SETSIZE, 1024:
    // the cap keeps the connections below it.
    limits.nMaxConnections = 512;
    limits.nWorkers = static_cast<size_t>(nWorkers > 0 ? nWorkers : DEVSERVER_CONFIG::kDefaultWorkers);
    return limits;
}

void CDevServer::Route(httplib::Server& server) {
    server.set_payload_max_length(kMaxBody);
    server.Get("/api/v1/plinta",
               [this](const httplib::Request& req, httplib::Response& res) { OnPolicy(req, res); });
    server.Post("/api/v2/node",
                [this](const httplib::Request& req, httplib::Response& res) { OnRegister(req, res); });
    server.Get("/stats", [this](const httplib::Request& req, httplib::Response& res) { OnStats(req, res); });
    server.Get("/metrics",
               [this](const httplib::Request& req, httplib::Response& res) { OnMetrics(req, res); });
    server.Post("/control/policy",
                [this](const httplib::Request& req, httplib::Response& res) { OnControlPolicy(req, res); });
    server.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) { OnDownload(req, res); });
    server.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (res.body.empty()) {
            m_stats.Add("not found");
            SendError(res, res.status, req.method + " " + req.path + " is not served here");
        }
    });
    server.set_exception_handler(
        [this](const httplib::Request&, httplib::Response& res, std::exception_ptr pException) {
            std::string strWhat = "internal error";
            try {
                if (pException)
                    std::rethrow_exception(pException);
            } catch (const std::exception& e) {
                strWhat = e.what();
            } catch (...) {
            }
            m_stats.Add("error");
            SendError(res, 500, strWhat);
        });
}

void CDevServer::OnPolicy(const httplib::Request& req, httplib::Response& res) {
    CloseAfterBodyOnGet(req, res);
    m_stats.Add("policy");
    SendJson(res, 200, m_policy.Get());
}

void CDevServer::OnRegister(const httplib::Request& req, httplib::Response& res) {
    m_registrationArrivals.Add();
    REGISTRATION_REQUEST request;
    request.bGuid = req.has_header("Q-AGENT-GUID");
    request.bTicket = req.has_header("Q-AGENT-TICKET");
    request.bId = req.has_header("Q-AGENT-ID");
    request.bTicket2 = req.has_header("Q-AGENT-TICKET2");
    request.strGuid = req.get_header_value("Q-AGENT-GUID");
    request.strTicket = req.get_header_value("Q-AGENT-TICKET");
    request.strId = req.get_header_value("Q-AGENT-ID");
    request.strTicket2 = req.get_header_value("Q-AGENT-TICKET2");
    request.strBody = req.body;
    std::string strError;
    if (!CheckRegistration(request, strError)) {
        m_stats.Add("rejected");
        SendError(res, 400, strError);
        return;
    }
    std::string strCaText;
    if (!m_config.strBrokerCa.empty() && !ReadWholeFile(m_config.strBrokerCa, strCaText)) {
        m_stats.Add("error");
        SendError(res, 500, "cannot read the broker CA file");
        return;
    }
    NODE_IDENTITY identity;
    if (!m_registry.Register(request.strGuid, identity)) {
        m_stats.Add("error");
        SendError(res, 503, "cannot record the device id");
        return;
    }
    m_stats.Add("registration");
    SendJson(res, 200, BuildRegistrationAnswer(identity, strCaText, m_pServers->Next()));
}

void CDevServer::OnDownload(const httplib::Request& req, httplib::Response& res) {
    CloseAfterBodyOnGet(req, res);
    const std::string strPath = m_policy.UpdatePath();
    std::string strData;
    if (strPath.empty() || req.path != strPath || m_config.strUpdate.empty() ||
        !ReadWholeFile(m_config.strUpdate, strData)) {
        m_stats.Add("not found");
        SendError(res, 404, req.path + " is not served here");
        return;
    }
    m_stats.Add("update");
    res.status = 200;
    res.set_content(std::move(strData), "application/octet-stream");
}

void CDevServer::OnStats(const httplib::Request& req, httplib::Response& res) {
    CloseAfterBodyOnGet(req, res);
    if (!IsLoopback(req)) {
        SendError(res, 403, "loopback only");
        return;
    }
    Json::Value doc = m_stats.Snapshot();
    doc["registration_arrivals"] = m_registrationArrivals.Snapshot();
    if (m_pObservers)
        doc["observer"] = m_pObservers->Snapshot();
    SendJson(res, 200, doc);
}

void CDevServer::OnMetrics(const httplib::Request& req, httplib::Response& res) {
    CloseAfterBodyOnGet(req, res);
    if (!IsLoopback(req)) {
        SendError(res, 403, "loopback only");
        return;
    }
    res.status = 200;
    res.set_content(StandInMetricsText(m_stats, m_pObservers.get()),
                    "text/plain; version=0.0.4; charset=utf-8");
}

void CDevServer::OnControlPolicy(const httplib::Request& req, httplib::Response& res) {
    if (!IsLoopback(req)) {
        SendError(res, 403, "loopback only");
        return;
    }
    Json::Value policy;
    if (!JsonUtil::String2Json(req.body.data(), static_cast<uint32_t>(req.body.size()), &policy) ||
        !policy.isObject()) {
        m_stats.Add("rejected");
        SendError(res, 400, "body is not a JSON object");
        return;
    }
    m_policy.Set(policy);
    m_stats.Add("control");
    SendJson(res, 200, policy);
}

bool CDevServer::Start(std::string& strError) {
    std::string strWhy;
    m_pRoutes = std::make_unique<CRoutedServer>();
    Route(*m_pRoutes);
    // Without a certificate and key it serves plain HTTP alone.
    if (m_config.nTlsPort >= 0) {
        m_pTlsContext = MakeServerTlsContext(m_config.strCert, m_config.strKey, strWhy);
        if (!m_pTlsContext) {
            strError =
                "cannot use certificate " + m_config.strCert + " with key " + m_config.strKey + ": " + strWhy;
            return false;
        }
        m_pTls = std::make_unique<CHttpHost>(*m_pRoutes, m_pTlsContext.get(), Limits(m_config.nWorkers));
        if (!m_pTls->Listen(m_config.strBind, m_config.nTlsPort, strWhy)) {
            strError = "cannot listen on " + m_config.strBind + ":" + std::to_string(m_config.nTlsPort) +
                       ": " + strWhy;
            return false;
        }
        m_nTlsPort = m_pTls->Port();
    }
    if (m_config.nHttpPort >= 0) {
        m_pPlain = std::make_unique<CHttpHost>(*m_pRoutes, nullptr, Limits(m_config.nWorkers));
        if (!m_pPlain->Listen(m_config.strBind, m_config.nHttpPort, strWhy)) {
            strError = "cannot listen on " + m_config.strBind + ":" + std::to_string(m_config.nHttpPort) +
                       ": " + strWhy;
            return false;
        }
        m_nHttpPort = m_pPlain->Port();
    }
    // Pairs may name the ports that were only now chosen.
    for (auto& pair : m_config.servers) {
        for (std::string* pText : {&pair.strApi, &pair.strMessage}) {
            ReplaceAll(*pText, "{tls-port}", std::to_string(m_nTlsPort));
            ReplaceAll(*pText, "{http-port}", std::to_string(m_nHttpPort));
        }
    }
    m_pServers = std::make_unique<CMessageServerRotation>(m_config.servers);
    if (!m_config.observe.empty()) {
        m_pObservers = std::make_unique<CBrokerObservers>();
        if (!m_pObservers->Start(m_config.observe,
                                 m_config.strObserveCa.empty() ? m_config.strBrokerCa : m_config.strObserveCa,
                                 strError))
            return false;
    }
    if ((m_pTls && !m_pTls->Start(strError)) || (m_pPlain && !m_pPlain->Start(strError)))
        return false;
    m_statsThread = std::thread([this] { StatsThread(); });
    std::printf("plinta-devserver:");
    if (m_pTls)
        std::printf(" https://%s:%d", m_config.strBind.c_str(), m_nTlsPort);
    if (m_pPlain)
        std::printf(" http://%s:%d", m_config.strBind.c_str(), m_nHttpPort);
    std::printf("\n");
    std::fflush(stdout);
    return WriteReadyFile(strError);
}

bool CDevServer::WriteReadyFile(std::string& strError) {
    if (m_config.strReadyFile.empty())
        return true;
    Json::Value ready(Json::objectValue);
    ready["https"] = m_nTlsPort;
    ready["http"] = m_nHttpPort;
    const std::string strText = JsonUtil::Json2CompactString(ready);
    if (!WriteFileAtomic(m_config.strReadyFile, strText.data(), strText.size())) {
        strError = "cannot write " + m_config.strReadyFile;
        return false;
    }
    return true;
}

void CDevServer::StatsThread() {
    // Whole seconds from the start, so the observer's "per second" figures
    // do not stretch by the time each pass takes.
    auto tNext = std::chrono::steady_clock::now();
    for (;;) {
        tNext += std::chrono::seconds(1);
        auto tNow = std::chrono::steady_clock::now();
        // After a stall, start counting whole seconds afresh instead of
        // closing several short ones in a row.
        if (tNow > tNext)
            tNext = tNow;
        if (m_hStop.Wait(std::chrono::ceil<std::chrono::milliseconds>(tNext - tNow)))
            return;
        m_registry.Flush();
        const bool bObserved = m_pObservers && m_pObservers->Counts().Tick();
        if (m_config.bQuiet)
            continue;
        const std::string strLine = m_stats.ChangedLine();
        if (!strLine.empty())
            std::printf("%s\n", strLine.c_str());
        if (bObserved)
            std::printf("observer: %s\n", m_pObservers->Counts().Line().c_str());
        if (!strLine.empty() || bObserved)
            std::fflush(stdout);
    }
}

void CDevServer::Stop() {
    m_hStop.Set();
    for (CHttpHost* pHost : {m_pTls.get(), m_pPlain.get()}) {
        if (pHost)
            pHost->Stop();
    }
    if (m_statsThread.joinable())
        m_statsThread.join();
    // After the stats thread, which reads its counts.
    if (m_pObservers)
        m_pObservers->Stop();
    // No registration runs any more: the ids of the last second reach the file.
    m_registry.Flush();
}
