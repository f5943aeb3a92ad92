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
    // The index of a connection's (SSL_set_ex_data) std::atomic<long> that
    // the verification sets to its X509_V_ERR_* when it refuses the broker.
    static int VerifyErrorIndex();

    CTlsContexts() = default;
    CTlsContexts(const CTlsContexts&) = delete;
    CTlsContexts& operator=(const CTlsContexts&) = delete;

    struct CONTEXT_FOR_CA {
        // Null when the connect must not go ahead; strError says why.
        SSL_CTX* pCtx = nullptr;
        // The context verifies with the CA file's content (else with the system's store).
        bool bWithCa = false;
        std::string strError;
    };

    // The context for the CA file's content, or for the system trust store
    // when there is no CA file (no name, no file, an empty file). A CA file
    // that is there but cannot be used (unreadable, not a regular file,
    // larger than kMaxCaBytes, no certificate in it) is a failure with its
    // reason, never the system's store in its place: the server sent that
    // CA for its broker.
    CONTEXT_FOR_CA ForCaFile(const std::string& strCaFile);
    // How many distinct contexts exist (for tests).
    size_t Count();

    // A CA file from the server's registration answer larger than this is
    // not a certificate bundle an agent would be given.
    static constexpr size_t kMaxCaBytes = 1 << 20;

private:
    struct CTX_FREE {
        void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    };
    using CONTEXT = std::unique_ptr<SSL_CTX, CTX_FREE>;

    std::mutex m_mutex;
    std::map<std::string, CONTEXT> m_byCa;
    CONTEXT m_system;
};
