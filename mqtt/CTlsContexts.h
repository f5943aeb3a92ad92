#pragma once
#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

// The TLS client contexts of all MQTT clients: one per distinct CA
// certificate content, shared by every agent whose CA file holds that content,
// and one that trusts the system's store. Loading a CA and building a context
// costs far more than a handshake, and each context holds the parsed
// certificates, so one per agent cost both time and memory at every connect.
//
// Every context verifies the broker's certificate chain and that the
// certificate names the host the client connected to (the name the client
// sends in its server-name indication). The library takes its own reference
// to a context; the contexts here live as long as the process.
class CTlsContexts {
public:
    CTlsContexts() = default;
    CTlsContexts(const CTlsContexts&) = delete;
    CTlsContexts& operator=(const CTlsContexts&) = delete;

    // The context for the CA file's content, or for the system trust store
    // when the file is missing or empty (bWithCa tells which). Null when no
    // context could be made (a CA file that holds no certificate, say).
    SSL_CTX* ForCaFile(const std::string& strCaFile, bool& bWithCa);
    // How many distinct contexts exist (for tests).
    size_t Count();

private:
    struct CTX_FREE {
        void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    };
    using CONTEXT = std::unique_ptr<SSL_CTX, CTX_FREE>;

    std::mutex m_mutex;
    std::map<std::string, CONTEXT> m_byCa;
    CONTEXT m_system;
};
