#include "mqtt/CMQTT.h"

#include "mqtt/IAgent2.h"
#include "mqtt/PahoDefaults.h"

#include <MQTTClientPersistence.h>

#include <cstdio>
#include <regex>
#include <sys/stat.h>

namespace {
bool FileExists(const std::string& strPath) {
    struct stat st {};
    return !strPath.empty() && stat(strPath.c_str(), &st) == 0;
}

std::string PointerText(const void* p) {
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%p", p);
    return szText;
}

std::string Text(const char* psz) {
    return psz ? psz : "(null)";
}
} // namespace

CMQTT::CMQTT(const char* pszAddress, const char* pszClientId, const std::string& strCaFile,
             IAgent2* pLogSource, CServer2* pSession)
    : address(pszAddress ? pszAddress : ""), clientId(pszClientId ? pszClientId : ""), logSource(pLogSource),
      m_link(pSession, *this) {
    const ServerAddress parsed = ParseServerAddress(address);
    bSSL = parsed.ssl;
    caFile = strCaFile;

    disconnectOptions = kDisconnectOptions;
    sslOptions = kSslOptions;
    if (bSSL && FileExists(strCaFile)) {
        sslOptions.trustStore = caFile.c_str();
        sslOptions.enableServerCertAuth = 1;
        sslOptions.verify = 1;
        sslOptions.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    } else {
        Trace("INIT", "Non SSL MQTT");
    }
    // Never a client certificate.
    sslOptions.keyStore = nullptr;
    sslOptions.privateKey = nullptr;
    connectOptions = kConnectOptions;
    willOptions = kWillOptions;

    Trace("MQTTAsync_create", address);
    MQTTAsync created = nullptr;
    rc = MQTTAsync_create(&created, address.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc == MQTTASYNC_SUCCESS)
        handle = created;
    Trace("handle", PointerText(handle.load()));
    Trace("rc", std::to_string(rc.load()));
    if (rc != MQTTASYNC_SUCCESS)
        Trace("error", "MQTTAsync_create()");
    Trace("cause", connectCause);
    Trace("address", address);
    Trace("ssl", bSSL ? "1" : "0");
    Trace("host", parsed.host);
    Trace("port", std::to_string(parsed.port));
    Trace("ca", caFile);
    Trace("id", clientId);
}

CMQTT::~CMQTT() {
    Trace("~CMQTT", PointerText(this));
    // The session destroys handles before it lets a client go; this catches a
    // client that never reached a session (tests, a failed set-up).
    if (!CSessionLink::InCallback())
        DestroyHandle();
}

void CMQTT::DestroyHandle() {
    MQTTAsync h = handle.exchange(nullptr);
    if (h)
        MQTTAsync_destroy(&h);
}

bool CMQTT::IsPending() {
    const bool bC = bConnecting.load();
    const bool bD = bDisconnecting.load();
    if (bC)
        Trace("PENDING", "bConnecting");
    if (bD)
        Trace("PENDING", "bDisconnecting");
    return bC || bD;
}

void CMQTT::DumpSslOptions(const MQTTAsync_SSLOptions& options) {
    if (!logSource)
        return;
    Trace("struct_version", std::to_string(options.struct_version));
    Trace("trustStore", Text(options.trustStore));
    Trace("keyStore", Text(options.keyStore));
    Trace("privateKey", Text(options.privateKey));
    Trace("enabledCipherSuites", Text(options.enabledCipherSuites));
    Trace("enableServerCertAuth", std::to_string(options.enableServerCertAuth));
    Trace("sslVersion", std::to_string(options.sslVersion));
    Trace("verify", std::to_string(options.verify));
    Trace("CApath", Text(options.CApath));
    Trace("disableDefaultTrustStore", std::to_string(options.disableDefaultTrustStore));
}

ServerAddress CMQTT::ParseServerAddress(const std::string& strAddress) {
    // Built once: regex_match on a const expression is safe from any thread.
    static const std::regex kAddress("(?:(tcp|ssl)://)?([^:]+):(\\d+)", std::regex::ECMAScript);
    ServerAddress result;
    std::smatch match;
    if (!std::regex_match(strAddress, match, kAddress))
        return result;
    result.port = std::stoi(match[3].str());
    result.host = match[2].str();
    result.ssl = match[1].matched && match[1].str() == "ssl";
    return result;
}

void CMQTT::Trace(const char* pszName, const std::string& strValue) {
    if (!logSource)
        return;
    char szLine[1024];
    std::snprintf(szLine, sizeof(szLine), "%-20s %s", pszName, strValue.c_str());
    logSource->MqttTrace(szLine);
}
