#include "mqtt/CTlsContexts.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {
// The CA files come from the server's registration answer; anything larger
// than this is not a certificate bundle an agent would be given.
constexpr std::streamsize kMaxCaBytes = 1 << 20;
// Distinct CA contents kept; beyond it one is let go to make room (clients
// keep their own references, so a context in use stays valid).
constexpr size_t kMaxContexts = 64;

std::string ReadCa(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        return {};
    std::string strText;
    strText.resize(static_cast<size_t>(kMaxCaBytes) + 1);
    in.read(strText.data(), kMaxCaBytes + 1);
    const std::streamsize n = in.gcount();
    if (n > kMaxCaBytes)
        return {};
    strText.resize(static_cast<size_t>(n));
    return strText;
}

// The chain check is OpenSSL's; this adds the host name at the leaf. The
// host is the one the library names in the server-name indication, which is
// the host it connected to.
int VerifyPeer(int nPreverified, X509_STORE_CTX* pStore) {
    if (!nPreverified)
        return 0;
    if (X509_STORE_CTX_get_error_depth(pStore) != 0)
        return 1;
    auto* pSsl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(pStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* pCert = X509_STORE_CTX_get_current_cert(pStore);
    const char* pszHost = pSsl ? SSL_get_servername(pSsl, TLSEXT_NAMETYPE_host_name) : nullptr;
    if (!pCert || !pszHost || !*pszHost) {
        X509_STORE_CTX_set_error(pStore, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    if (X509_check_ip_asc(pCert, pszHost, 0) == 1 || X509_check_host(pCert, pszHost, 0, 0, nullptr) == 1)
        return 1;
    X509_STORE_CTX_set_error(pStore, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

SSL_CTX* NewContext() {
    SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
    if (!pCtx)
        return nullptr;
    SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, &VerifyPeer);
    SSL_CTX_set_options(pCtx, SSL_OP_NO_COMPRESSION);
    // Fewer, larger reads of the broker's small acknowledgements.
    SSL_CTX_set_read_ahead(pCtx, 1);
    // A session holds a record buffer each way only while a record is in
    // them: between documents thousands of sessions would otherwise keep
    // two buffers of a full record each.
    SSL_CTX_set_mode(pCtx, SSL_MODE_RELEASE_BUFFERS);
    return pCtx;
}

// Every certificate in the PEM text goes into the context's store; at least
// one must.
bool AddCertificates(SSL_CTX* pCtx, const std::string& strPem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())), &BIO_free);
    if (!bio)
        return false;
    X509_STORE* pStore = SSL_CTX_get_cert_store(pCtx);
    int nAdded = 0;
    while (X509* pCert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(pStore, pCert) == 1)
            ++nAdded;
        X509_free(pCert);
    }
    ERR_clear_error();
    return nAdded > 0;
}
} // namespace

SSL_CTX* CTlsContexts::ForCaFile(const std::string& strCaFile, bool& bWithCa) {
    const std::string strPem = strCaFile.empty() ? std::string() : ReadCa(strCaFile);
    bWithCa = !strPem.empty();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!bWithCa) {
        if (!m_system) {
            CONTEXT ctx(NewContext());
            if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
                return nullptr;
            m_system = std::move(ctx);
        }
        return m_system.get();
    }
    const auto found = m_byCa.find(strPem);
    if (found != m_byCa.end())
        return found->second.get();
    CONTEXT ctx(NewContext());
    if (!ctx || !AddCertificates(ctx.get(), strPem))
        return nullptr;
    // A CA from the server pins the protocol the agents have always spoken with it.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    if (m_byCa.size() >= kMaxContexts)
        m_byCa.erase(m_byCa.begin());
    SSL_CTX* pCtx = ctx.get();
    m_byCa.emplace(strPem, std::move(ctx));
    return pCtx;
}

size_t CTlsContexts::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_byCa.size() + (m_system ? 1 : 0);
}
