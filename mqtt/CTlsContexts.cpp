#include "mqtt/CTlsContexts.h"

#include "mqtt/CTlsSessionSlot.h"
#include "platform/ErrorText.h"

#include <atomic>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Distinct CA contents kept; beyond it one is let go to make room (clients
// keep their own references, so a context in use stays valid).
constexpr size_t kMaxContexts = 64;

std::string ErrnoText(int nError) {
    return std::to_string(nError) + " " + ErrorText(nError);
}

// The CA file's bytes in strPem, read by its size. True with an empty text
// when there is no CA file; false with the reason when there is one that
// cannot be used.
bool ReadCa(const std::string& strPath, std::string& strPem, std::string& strError) {
    strPem.clear();
    if (strPath.empty())
        return true;
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        strError = "CA file " + strPath + " cannot be read: " + ErrnoText(errno);
        return false;
    }
    struct stat st {};
    bool bOk = fstat(fd, &st) == 0;
    if (!bOk) {
        strError = "CA file " + strPath + " cannot be read: " + ErrnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        strError = "CA file " + strPath + " is not a regular file";
        bOk = false;
    } else if (static_cast<uint64_t>(st.st_size) > CTlsContexts::kMaxCaBytes) {
        strError = "CA file " + strPath + " has " + std::to_string(st.st_size) + " bytes, more than " +
                   std::to_string(CTlsContexts::kMaxCaBytes);
        bOk = false;
    } else {
        strPem.resize(static_cast<size_t>(st.st_size));
        size_t nRead = 0;
        while (nRead < strPem.size()) {
            const ssize_t n = read(fd, strPem.data() + nRead, strPem.size() - nRead);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                strError = "CA file " + strPath + " cannot be read: " + ErrnoText(errno);
                bOk = false;
                break;
            }
            // Shorter than it was a moment ago: what is there is the file.
            if (n == 0)
                break;
            nRead += static_cast<size_t>(n);
        }
        strPem.resize(bOk ? nRead : 0);
    }
    close(fd);
    return bOk;
}

// The chain check is OpenSSL's; this adds the host name at the leaf. The
// host is the one the library names in the server-name indication, which is
// the host it connected to.
// Why the handshake ends, for the connect's outcome: the connection is
// gone by the time its end is told.
int Refuse(X509_STORE_CTX* pStore, SSL* pSsl) {
    if (auto* pError =
            pSsl ? static_cast<std::atomic<long>*>(SSL_get_ex_data(pSsl, CTlsContexts::VerifyErrorIndex()))
                 : nullptr)
        pError->store(X509_STORE_CTX_get_error(pStore));
    return 0;
}

int VerifyPeer(int nPreverified, X509_STORE_CTX* pStore) {
    auto* pSsl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(pStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!nPreverified)
        return Refuse(pStore, pSsl);
    if (X509_STORE_CTX_get_error_depth(pStore) != 0)
        return 1;
    X509* pCert = X509_STORE_CTX_get_current_cert(pStore);
    const char* pszHost = pSsl ? SSL_get_servername(pSsl, TLSEXT_NAMETYPE_host_name) : nullptr;
    if (!pCert || !pszHost || !*pszHost) {
        X509_STORE_CTX_set_error(pStore, X509_V_ERR_HOSTNAME_MISMATCH);
        return Refuse(pStore, pSsl);
    }
    if (X509_check_ip_asc(pCert, pszHost, 0) == 1 || X509_check_host(pCert, pszHost, 0, 0, nullptr) == 1)
        return 1;
    X509_STORE_CTX_set_error(pStore, X509_V_ERR_HOSTNAME_MISMATCH);
    return Refuse(pStore, pSsl);
}

SSL_CTX* NewContext() {
    SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
    if (!pCtx)
        return nullptr;
    SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, &VerifyPeer);
    // No session ticket is asked for unless the agent resumes
    // (CTlsSessionSlot::Offer asks again): a ticket nobody offers back is
    // bytes the broker encrypts and every connection then holds for its life.
    SSL_CTX_set_options(pCtx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    // Fewer, larger reads of the broker's small acknowledgements.
    SSL_CTX_set_read_ahead(pCtx, 1);
    // A session holds a record buffer each way only while a record is in
    // them: between documents thousands of sessions would otherwise keep
    // two buffers of a full record each.
    SSL_CTX_set_mode(pCtx, SSL_MODE_RELEASE_BUFFERS);
    // Sessions are kept by the agent that made them (CTlsSessionSlot), not
    // in the context's store: the callback hands each one to its agent, or
    // lets it go when the agent does not resume.
    SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(pCtx, &CTlsSessionSlot::OnNewSession);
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

int CTlsContexts::VerifyErrorIndex() {
    static const int s_nIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_nIndex;
}

CTlsContexts::CONTEXT_FOR_CA CTlsContexts::ForCaFile(const std::string& strCaFile) {
    CONTEXT_FOR_CA result;
    std::string strPem;
    if (!ReadCa(strCaFile, strPem, result.strError))
        return result;
    result.bWithCa = !strPem.empty();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!result.bWithCa) {
        if (!m_system) {
            CONTEXT ctx(NewContext());
            if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
                result.strError = "the system's trust store cannot be loaded";
                return result;
            }
            m_system = std::move(ctx);
        }
        result.pCtx = m_system.get();
        return result;
    }
    const auto found = m_byCa.find(strPem);
    if (found != m_byCa.end()) {
        result.pCtx = found->second.get();
        return result;
    }
    CONTEXT ctx(NewContext());
    if (!ctx) {
        result.strError = "no TLS context can be made";
        return result;
    }
    if (!AddCertificates(ctx.get(), strPem)) {
        result.strError = "CA file " + strCaFile + " holds no certificate";
        return result;
    }
    // A CA from the server pins the protocol the agents have always spoken with it.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    if (m_byCa.size() >= kMaxContexts)
        m_byCa.erase(m_byCa.begin());
    result.pCtx = ctx.get();
    m_byCa.emplace(strPem, std::move(ctx));
    return result;
}

size_t CTlsContexts::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_byCa.size() + (m_system ? 1 : 0);
}
