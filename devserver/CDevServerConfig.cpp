#include "devserver/CDevServerConfig.h"

#include "common/MqttAddress.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include <json/json.h>

namespace {

bool ReadPort(const std::string& strText, int nMin, int& nPort) {
    char* pEnd = nullptr;
    const long n = std::strtol(strText.c_str(), &pEnd, 10);
    if (strText.empty() || *pEnd || n < nMin || n > 65535)
        return false;
    nPort = static_cast<int>(n);
    return true;
}

bool ReadWorkers(const std::string& strText, int& nWorkers) {
    char* pEnd = nullptr;
    const long n = std::strtol(strText.c_str(), &pEnd, 10);
    if (strText.empty() || *pEnd || n < 1 || n > DEVSERVER_CONFIG::kMaxWorkers)
        return false;
    nWorkers = static_cast<int>(n);
    return true;
}

bool ReadPair(const std::string& strText, SERVER_PAIR& pair) {
    const size_t nEqual = strText.find('=');
    if (nEqual == std::string::npos || nEqual == 0)
        return false;
    pair.strApi = strText.substr(0, nEqual);
    pair.strMessage = strText.substr(nEqual + 1);
    return true;
}

// The observer speaks MQTT over TCP or TLS only, so the scheme must say which.
bool IsBrokerUrl(const std::string& strText) {
    MQTT_ADDRESS address;
    return ParseMqttAddress(strText, address) && address.scheme != MQTT_SCHEME::NONE;
}

bool ReadConfigFile(const std::string& strPath, DEVSERVER_CONFIG& config, bool& bTlsPortGiven,
                    std::string& strError) {
    std::ifstream in(strPath);
    if (!in) {
        strError = "cannot read " + strPath;
        return false;
    }
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::string strParse;
    if (!Json::parseFromStream(builder, in, &doc, &strParse) || !doc.isObject()) {
        strError = strPath + " is not a JSON object: " + strParse;
        return false;
    }
    try {
        auto text = [&doc](const char* pszKey, std::string& strOut) {
            if (doc.isMember(pszKey))
                strOut = doc[pszKey].asString();
        };
        text("bind", config.strBind);
        text("cert", config.strCert);
        text("key", config.strKey);
        text("policy", config.strPolicy);
        text("update", config.strUpdate);
        text("brokerCa", config.strBrokerCa);
        text("state", config.strState);
        text("readyFile", config.strReadyFile);
        // One broker as a text, several as an array of texts.
        auto observe = [&](const Json::Value& url) {
            // An empty text is no broker, as it always was.
            if (url.isNull() || url.asString().empty())
                return;
            if (!IsBrokerUrl(url.asString()))
                throw std::runtime_error("observe is not tcp://host:port or ssl://host:port");
            config.observe.push_back(url.asString());
        };
        if (doc["observe"].isArray()) {
            for (const Json::Value& url : doc["observe"])
                observe(url);
        } else if (doc.isMember("observe")) {
            observe(doc["observe"]);
        }
        text("observeCa", config.strObserveCa);
        if (doc.isMember("tlsPort") && !ReadPort(doc["tlsPort"].asString(), 0, config.nTlsPort))
            throw std::runtime_error("tlsPort out of range");
        bTlsPortGiven = bTlsPortGiven || doc.isMember("tlsPort");
        if (doc.isMember("httpPort") && !ReadPort(doc["httpPort"].asString(), 0, config.nHttpPort))
            throw std::runtime_error("httpPort out of range");
        if (doc.isMember("workers") && !ReadWorkers(doc["workers"].asString(), config.nWorkers))
            throw std::runtime_error("workers is not a number from 1 to " +
                                     std::to_string(DEVSERVER_CONFIG::kMaxWorkers));
        if (doc.isMember("quiet"))
            config.bQuiet = doc["quiet"].asBool();
        for (const auto& entry : doc["servers"])
            config.servers.push_back({entry["api"].asString(), entry["message"].asString()});
    } catch (const std::exception& e) {
        strError = strPath + ": " + e.what();
        return false;
    }
    return true;
}

} // namespace

bool ParseDevServerArgs(int argc, char** argv, DEVSERVER_CONFIG& config, std::string& strError) {
    bool bTlsPortGiven = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--config" &&
            !ReadConfigFile(argv[i + 1], config, bTlsPortGiven, strError))
            return false;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string strOption = argv[i];
        if (strOption == "--help" || strOption == "-h") {
            config.bHelp = true;
            return true;
        }
        if (strOption == "--quiet") {
            config.bQuiet = true;
            continue;
        }
        if (i + 1 >= argc) {
            strError = "missing value after " + strOption;
            return false;
        }
        const std::string strValue = argv[++i];
        bool bOk = true;
        if (strOption == "--config")
            continue;
        else if (strOption == "--tls-port") {
            bOk = ReadPort(strValue, 0, config.nTlsPort);
            bTlsPortGiven = true;
        } else if (strOption == "--http-port")
            bOk = ReadPort(strValue, 0, config.nHttpPort);
        else if (strOption == "--workers")
            bOk = ReadWorkers(strValue, config.nWorkers);
        else if (strOption == "--bind")
            config.strBind = strValue;
        else if (strOption == "--cert")
            config.strCert = strValue;
        else if (strOption == "--key")
            config.strKey = strValue;
        else if (strOption == "--policy")
            config.strPolicy = strValue;
        else if (strOption == "--update")
            config.strUpdate = strValue;
        else if (strOption == "--broker-ca")
            config.strBrokerCa = strValue;
        else if (strOption == "--state")
            config.strState = strValue;
        else if (strOption == "--ready-file")
            config.strReadyFile = strValue;
        else if (strOption == "--observe") {
            config.observe.push_back(strValue);
            bOk = IsBrokerUrl(strValue);
        } else if (strOption == "--observe-ca")
            config.strObserveCa = strValue;
        else if (strOption == "--server") {
            SERVER_PAIR pair;
            bOk = ReadPair(strValue, pair);
            config.servers.push_back(pair);
        } else {
            strError = "unknown option " + strOption;
            return false;
        }
        if (!bOk) {
            strError = "bad value for " + strOption + ": " + strValue;
            return false;
        }
    }
    // The certificate and key are for HTTPS; plain HTTP alone needs neither.
    if (config.strCert.empty() != config.strKey.empty()) {
        strError = "--cert and --key go together";
        return false;
    }
    if (config.strCert.empty()) {
        if (bTlsPortGiven) {
            strError = "--tls-port needs --cert and --key";
            return false;
        }
        if (config.nHttpPort < 0) {
            strError = "--cert and --key are required for HTTPS; --http-port alone serves plain HTTP";
            return false;
        }
        config.nTlsPort = -1;
    }
    return true;
}

void PrintDevServerUsage(const char* pszProgram) {
    std::printf("usage: %s --cert FILE --key FILE [options]\n"
                "       %s --http-port N [options]   (plain HTTP only)\n"
                "\n"
                "Stand-in of the management server for development and tests: the policy\n"
                "document, agent registration and the update download, over TLS or plain\n"
                "HTTP; with --observe it also counts what the agents publish on the broker.\n"
                "\n"
                "  --config FILE        JSON file with any of the options below as members\n"
                "                       (bind, tlsPort, httpPort, cert, key, policy, update,\n"
                "                       brokerCa, state, readyFile, quiet, workers, observe, observeCa,\n"
                "                       servers: [{api, message}]); options on the command line win\n"
                "  --bind ADDR          listen address (default 127.0.0.1)\n"
                "  --tls-port N         HTTPS port (default 3181, 0 = any free port)\n"
                "  --http-port N        also plain HTTP on this port (0 = any free port); without\n"
                "                       --cert and --key the only listener\n"
                "  --cert FILE          server certificate, PEM (scripts/devpki makes one), for HTTPS\n"
                "  --key FILE           its private key, PEM\n"
                "  --policy FILE        policy document served at GET /api/v1/plinta; re-read\n"
                "                       when the file changes (default: empty url and version)\n"
                "  --update FILE        file served at the path of the policy's \"url\"\n"
                "  --server API=MSG     a \"Settings\".\"Servers\" pair for registration answers\n"
                "                       (repeatable), e.g. https://localhost:3181=ssl://localhost:8883;\n"
                "                       several for one API are handed out in turn (round robin);\n"
                "                       {tls-port} and {http-port} stand for the ports chosen\n"
                "  --broker-ca FILE     CA certificate whose text goes to \"Profile\".\"Server\".\"ca\"\n"
                "  --state FILE         keeps guid -> device id across runs (JSON)\n"
                "  --workers N          requests each listener answers at once (default 8, 1 to 512);\n"
                "                       registrations that wait together share one write to the\n"
                "                       disk, so more workers answer more of them a second\n"
                "  --ready-file FILE    written once listening: {\"http\": port, \"https\": port}\n"
                "  --observe URL        watch what the agents publish: subscribe to \"public/node/#\"\n"
                "                       (QoS 1) on the broker at tcp://host:port or ssl://host:port\n"
                "                       and count it; the broker may start later or restart (a\n"
                "                       connect is tried every second); repeatable, one for each\n"
                "                       broker, counted together\n"
                "  --observe-ca FILE    CA of an ssl:// broker (default: --broker-ca, else the\n"
                "                       system's trust store)\n"
                "  --quiet              no counts lines once a second\n"
                "  --help               this text\n"
                "\n"
                "Endpoints:\n"
                "  GET  /api/v1/plinta   policy document (\"url\", \"version\", \"VAgent\")\n"
                "  POST /api/v2/node     registration (Q-AGENT-GUID, -TICKET, -ID, -TICKET2)\n"
                "  GET  <policy url path> the update file\n"
                "  GET  /stats           counts of requests by kind (JSON, loopback only); with\n"
                "                       --observe also \"observer\": {\"url\", \"connected\", \"connects\",\n"
                "                       \"total\": {...}, \"lastSecond\": {...}} where each of the two\n"
                "                       holds messages, online, offline, will, system, userOutput,\n"
                "                       invalid, other and agents (distinct ids; in the last second:\n"
                "                       those seen in it), and \"silent30s\": agents not heard from\n"
                "                       for 30 seconds\n"
                "  POST /control/policy  replace the policy document (JSON body, loopback only)\n"
                "\n"
                "SIGINT or SIGTERM ends it.\n",
                pszProgram, pszProgram);
}
