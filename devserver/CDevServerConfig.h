#pragma once
#include <string>
#include <vector>

// One "Settings"."Servers" entry handed to agents: a REST API base URL and the
// message (MQTT) server that belongs to it.
struct SERVER_PAIR {
    std::string strApi;
    std::string strMessage;
};

// What plinta-devserver is told on its command line or in its --config file.
struct DEVSERVER_CONFIG {
    std::string strBind = "127.0.0.1";
    int nTlsPort = 3181;      // 0: any free port (see strReadyFile); -1: none (no cert and key)
    int nHttpPort = -1;       // plain HTTP listener; -1: none, 0: any free port
    std::string strCert;      // server certificate (PEM), for HTTPS
    std::string strKey;       // its key (PEM), for HTTPS
    std::string strPolicy;    // policy document (JSON file, re-read when it changes)
    std::string strUpdate;    // file served at the path of the policy's "url"
    std::string strBrokerCa;  // CA certificate text for "Profile"."Server"."ca"
    std::string strState;     // guid -> device id, kept across runs
    std::string strReadyFile; // written once listening: {"https": port, "http": port}
    // Several message servers for one API are handed out in turn.
    std::vector<SERVER_PAIR> servers;
    // Brokers to observe: tcp://host:port or ssl://host:port, each once.
    std::vector<std::string> observe;
    std::string strObserveCa; // CA of an ssl:// broker; empty: strBrokerCa
    // Requests answered at once by each listener. A registration waits for
    // its identity's journal line to reach the disk, which the waiting ones
    // share: the workers bound the registrations a second.
    int nWorkers = kDefaultWorkers;
    static constexpr int kDefaultWorkers = 8;
    // More than the connections a listener keeps open (HTTP_LIMITS) would
    // never all have work.
    static constexpr int kMaxWorkers = 512;
    bool bQuiet = false; // no counts line once a second
    bool bHelp = false;
};

// Reads the command line (a --config file first, then the other options over
// it). False with a message in strError for anything it cannot use. Without
// --cert and --key it serves plain HTTP alone (nTlsPort -1), which needs
// --http-port.
bool ParseDevServerArgs(int argc, char** argv, DEVSERVER_CONFIG& config, std::string& strError);
void PrintDevServerUsage(const char* pszProgram);
