#include "engine/CMetricsServer.h"

#include "platform/ErrorText.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {
// A scrape a second from one or two scrapers (Prometheus, someone with
// curl); the library's default pool would only sit idle beside the workers.
constexpr size_t kServerThreads = 2;
constexpr auto kReadyWait = std::chrono::seconds(5);
} // namespace

bool CMetricsServer::SplitAddress(const std::string& strAddress, std::string& strHost, int& nPort) {
    const size_t nColon = strAddress.rfind(':');
    if (nColon == std::string::npos || nColon == 0 || nColon + 1 == strAddress.size() ||
        strAddress.size() - nColon - 1 > 5)
        return false;
    int nValue = 0;
    for (size_t i = nColon + 1; i < strAddress.size(); ++i) {
        const char c = strAddress[i];
        if (c < '0' || c > '9')
            return false;
        nValue = nValue * 10 + (c - '0');
    }
    if (nValue > 65535)
        return false;
    std::string strName = strAddress.substr(0, nColon);
    if (strName.front() == '[') {
        if (strName.size() < 3 || strName.back() != ']')
            return false;
        strName = strName.substr(1, strName.size() - 2);
    } else if (strName.find(':') != std::string::npos) {
        // An IPv6 address without brackets cannot be told from its port.
        return false;
    }
    strHost = std::move(strName);
    nPort = nValue;
    return true;
}

CMetricsServer::CMetricsServer(const std::string& strAddress, Render render) : m_render(std::move(render)) {
    std::string strHost;
    int nPort = 0;
    if (!SplitAddress(strAddress, strHost, nPort)) {
        std::printf("metrics: cannot listen on \"%s\": not host:port\n", strAddress.c_str());
        std::fflush(stdout);
        return;
    }
    m_pServer = std::make_unique<httplib::Server>();
    // The library owns the queue it is given and deletes it itself.
    m_pServer->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // One request per connection: a kept-alive connection holds its thread
    // for seconds between scrapes, which shut a second scraper out and held
    // the tester's exit back as long. A connection a second costs nothing.
    m_pServer->set_keep_alive_max_count(1);
    m_pServer->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(m_render(), "text/plain; version=0.0.4; charset=utf-8");
    });
    errno = 0;
    const int nBound = nPort == 0 ? m_pServer->bind_to_any_port(strHost)
                                  : (m_pServer->bind_to_port(strHost, nPort) ? nPort : -1);
    const int nError = errno;
    if (nBound <= 0) {
        std::printf("metrics: cannot listen on %s%s%s\n", strAddress.c_str(), nError ? ": " : "",
                    nError ? ErrorText(nError).c_str() : "");
        std::fflush(stdout);
        m_pServer.reset();
        return;
    }
    m_thread = std::thread([this] {
        m_pServer->listen_after_bind();
        m_bEnded = true;
    });
    // Until it runs, a stop would not reach it: the destructor waits for it.
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    while (!m_pServer->is_running() && !m_bEnded && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_nPort = nBound;
    const bool bV6 = strHost.find(':') != std::string::npos;
    std::printf("metrics: http://%s%s%s:%d/metrics\n", bV6 ? "[" : "", strHost.c_str(), bV6 ? "]" : "",
                m_nPort);
    std::fflush(stdout);
}

CMetricsServer::~CMetricsServer() {
    if (!m_thread.joinable())
        return;
    // The library's stop only reaches a server that runs; one stop is enough.
    while (!m_bEnded) {
        if (m_pServer->is_running()) {
            m_pServer->stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_thread.join();
}
