#include "bench/flood/CFloodTls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

bool CFloodTls::Init(const std::string& strCaFile, std::string& strError) {
    m_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_ctx) {
        strError = "SSL_CTX_new: " + LastError();
        return false;
    }
    SSL_CTX_set_min_proto_version(m_ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(m_ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(m_ctx.get(), strCaFile.c_str(), nullptr) != 1) {
        strError = "cannot use CA file " + strCaFile + ": " + LastError();
        return false;
    }
    SSL_CTX_set_read_ahead(m_ctx.get(), 1);
    // Writes hand OpenSSL the unsent tail of a buffer that grows between calls.
    SSL_CTX_set_mode(m_ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return true;
}

SSL* CFloodTls::NewSession(int nSocket, const std::string& strName, std::string& strError) const {
    SSL* pSsl = SSL_new(m_ctx.get());
    if (!pSsl) {
        strError = "SSL_new: " + LastError();
        return nullptr;
    }
    in6_addr addr{};
    const bool bIp =
        inet_pton(AF_INET, strName.c_str(), &addr) == 1 || inet_pton(AF_INET6, strName.c_str(), &addr) == 1;
    X509_VERIFY_PARAM* pParam = SSL_get0_param(pSsl);
    const bool bName = bIp ? X509_VERIFY_PARAM_set1_ip_asc(pParam, strName.c_str()) == 1
                           : SSL_set1_host(pSsl, strName.c_str()) == 1 &&
                                 SSL_set_tlsext_host_name(pSsl, strName.c_str()) == 1;
    if (!bName || SSL_set_fd(pSsl, nSocket) != 1) {
        strError = "cannot set up TLS for " + strName + ": " + LastError();
        SSL_free(pSsl);
        return nullptr;
    }
    SSL_set_connect_state(pSsl);
    return pSsl;
}

std::string CFloodTls::LastError() {
    std::string strText;
    while (unsigned long nCode = ERR_get_error()) {
        char sz[256];
        ERR_error_string_n(nCode, sz, sizeof(sz));
        if (!strText.empty())
            strText += "; ";
        strText += sz;
    }
    return strText.empty() ? "no detail" : strText;
}
