#include "devserver/ServerTls.h"

#include <openssl/err.h>

namespace {
std::string OpenSslError() {
    const unsigned long nError = ERR_get_error();
    ERR_clear_error();
    if (nError == 0)
        return "unknown error";
    char buffer[256];
    ERR_error_string_n(nError, buffer, sizeof(buffer));
    return buffer;
}
} // namespace

SslCtxPtr MakeServerTlsContext(const std::string& strCert, const std::string& strKey, std::string& strError) {
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        strError = OpenSslError();
        return {};
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Writes go out as far as the socket takes them and are retried from
    // wherever the answer's buffer then is.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), strCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), strKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        strError = OpenSslError();
        return {};
    }
    return ctx;
}
