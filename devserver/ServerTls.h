#pragma once
#include <memory>
#include <string>

#include <openssl/ssl.h>

struct SSL_CTX_FREE {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SSL_CTX_FREE>;

struct SSL_FREE {
    void operator()(SSL* p) const { SSL_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SSL_FREE>;

// The stand-in's TLS server context: the certificate chain (PEM) and its
// key, TLS 1.2 or later. Null, with the reason, when the files cannot be
// used or the key does not belong to the certificate.
SslCtxPtr MakeServerTlsContext(const std::string& strCert, const std::string& strKey, std::string& strError);
