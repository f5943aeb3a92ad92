#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>

// The one TLS context all flood connections share: TLS 1.2 or later, the
// broker's certificate verified against one CA file, read-ahead on so that a
// read takes many acknowledgements at once.
class CFloodTls {
public:
    // False with strError set when the CA file cannot be used.
    bool Init(const std::string& strCaFile, std::string& strError);
    // A session for one connection that checks the broker's certificate for
    // strName (a host name, or an IP address checked against the certificate's
    // addresses). Null with strError set on failure.
    SSL* NewSession(int nSocket, const std::string& strName, std::string& strError) const;

    static std::string LastError();

private:
    struct CTX_FREE {
        void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    };
    std::unique_ptr<SSL_CTX, CTX_FREE> m_ctx;
};
