/*
 * Reads, removes and checks a signature appended to a program file, which is laid out as content,
 * a DER CMS structure and a trailer with that structure's length and a magic. ReadSignatureFromFd
 * finds these parts for the public functions. VerifySamePublisher builds on it: it checks both
 * files' signatures over their content, then the candidate's certificate chain, and last compares
 * the two signers by name and key. Failures return false with a text in pstrError, which may be
 * null.
 */
#include "platform/CodeSignature.h"

#include "platform/ErrorText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No certificate chain of a publisher comes near this; a larger claim is a
// damaged or hostile trailer, and refusing it keeps the allocation bounded.
constexpr uint64_t kMaxSignatureSize = 1024 * 1024;

class CFile {
public:
    explicit CFile(const std::string& strPath, int nFlags)
        : m_nFd(open(strPath.c_str(), nFlags | O_CLOEXEC)) {}
    ~CFile() {
        if (m_nFd >= 0)
            close(m_nFd);
    }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    int Fd() const { return m_nFd; }

private:
    int m_nFd;
};

// The free function is part of the type, so the deleter has no state and unique_ptr stays the size
// of a pointer. Free must return void: BIO_free_all fits, BIO_free with its int result would not.
template <typename T, void (*Free)(T*)> struct COpenSslFree {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, COpenSslFree<BIO, BIO_free_all>>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, COpenSslFree<BIO_METHOD, BIO_meth_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, COpenSslFree<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, COpenSslFree<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, COpenSslFree<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, COpenSslFree<X509_STORE_CTX, X509_STORE_CTX_free>>;
// Releases the certificates along with the stack, so it suits a stack from a get1 call, which
// holds its own references, and not one whose certificates belong to something else.
struct CX509StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), CX509StackFree>;

void SetError(std::string* pstrError, const std::string& strText) {
    if (pstrError)
        *pstrError = strText;
}

// The library's own reason, so a failed check says more than "failed".
std::string OpenSslErrors() {
    std::string strText;
    char szLine[256];
    // Each call takes the oldest error off the thread's queue, so the queue is empty afterwards
    // and a second call would return an empty text.
    while (unsigned long nCode = ERR_get_error()) {
        ERR_error_string_n(nCode, szLine, sizeof(szLine));
        if (!strText.empty())
            strText += "; ";
        strText += szLine;
    }
    return strText;
}

// pread leaves the file position alone and may deliver less than asked, so the loop advances until
// cb reaches 0. Meeting the end of the file before that is a failure.
bool ReadExact(int nFd, void* pBuffer, uint64_t cb, uint64_t nOffset) {
    auto* p = static_cast<unsigned char*>(pBuffer);
    while (cb > 0) {
        const ssize_t n = pread(nFd, p, cb, static_cast<off_t>(nOffset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        cb -= static_cast<uint64_t>(n);
        nOffset += static_cast<uint64_t>(n);
    }
    return true;
}

bool ReadSignatureFromFd(int nFd, CODE_SIGNATURE* pSignature, std::string* pstrError) {
    struct stat st {};
    if (fstat(nFd, &st) != 0) {
        SetError(pstrError, "stat: " + ErrorText(errno));
        return false;
    }
    const uint64_t cbFile = static_cast<uint64_t>(st.st_size);
    // The size is checked before cbFile - sizeof(trailer) is computed below, which would wrap for
    // a shorter file.
    if (!S_ISREG(st.st_mode) || cbFile < CODE_SIGNATURE_TRAILER_SIZE) {
        SetError(pstrError, "not signed");
        return false;
    }
    unsigned char trailer[CODE_SIGNATURE_TRAILER_SIZE];
    if (!ReadExact(nFd, trailer, sizeof(trailer), cbFile - sizeof(trailer))) {
        SetError(pstrError, "read: " + ErrorText(errno));
        return false;
    }
    if (std::memcmp(trailer + 8, CODE_SIGNATURE_MAGIC, CODE_SIGNATURE_MAGIC_SIZE) != 0) {
        SetError(pstrError, "not signed");
        return false;
    }
    // The length is the trailer's first eight bytes, least significant first: 00 02 and six zeros
    // give 512.
    uint64_t cbSignature = 0;
    for (int i = 7; i >= 0; --i)
        cbSignature = (cbSignature << 8) | trailer[i];
    // These bounds keep the subtraction for cbContent from wrapping. With 5000 bytes of content
    // and a signature of 2000, cbContent comes out as 5000, which is also the offset where the
    // signature starts.
    if (cbSignature == 0 || cbSignature > kMaxSignatureSize ||
        cbSignature > cbFile - CODE_SIGNATURE_TRAILER_SIZE) {
        SetError(pstrError, "signature trailer does not fit the file");
        return false;
    }
    const uint64_t cbContent = cbFile - CODE_SIGNATURE_TRAILER_SIZE - cbSignature;
    std::vector<unsigned char> signature(cbSignature);
    if (!ReadExact(nFd, signature.data(), cbSignature, cbContent)) {
        SetError(pstrError, "read: " + ErrorText(errno));
        return false;
    }
    pSignature->cbContent = cbContent;
    pSignature->signature = std::move(signature);
    return true;
}

// A source BIO that yields the bytes [0, cbEnd) of an open file, so the
// digest covers exactly the signed content and the program is streamed, not
// loaded whole.
struct FILE_RANGE {
    int nFd;
    uint64_t nOffset;
    uint64_t cbEnd;
};

// Returns 0 at the end of the range although the file goes on with the signature and the trailer.
// cbWant never exceeds cbBuffer, so the result fits an int.
int RangeRead(BIO* pBio, char* pBuffer, int cbBuffer) {
    auto* pRange = static_cast<FILE_RANGE*>(BIO_get_data(pBio));
    if (cbBuffer <= 0 || pRange->nOffset >= pRange->cbEnd)
        return 0;
    const uint64_t cbWant =
        std::min<uint64_t>(static_cast<uint64_t>(cbBuffer), pRange->cbEnd - pRange->nOffset);
    ssize_t n;
    do
        n = pread(pRange->nFd, pBuffer, cbWant, static_cast<off_t>(pRange->nOffset));
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1; // a file shorter than it was a moment ago: the digest must not pass
    pRange->nOffset += static_cast<uint64_t>(n);
    return static_cast<int>(n);
}

long RangeCtrl(BIO* pBio, int nCmd, long, void*) {
    auto* pRange = static_cast<FILE_RANGE*>(BIO_get_data(pBio));
    switch (nCmd) {
    case BIO_CTRL_EOF:
        return pRange->nOffset >= pRange->cbEnd ? 1 : 0;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int RangeCreate(BIO* pBio) {
    // OpenSSL refuses to read from a BIO that is not marked initialised. The range itself is
    // attached afterwards with BIO_set_data and must be there before the first read.
    BIO_set_init(pBio, 1);
    return 1;
}

// A parsed signed file: the CMS structure whose signature has been checked
// over the file's content, and its one signer.
struct SIGNED_FILE {
    CmsPtr cms;
    X509* pSigner = nullptr; // owned by cms
};

// Opens the file once, so the trailer and the content are read through the same descriptor.
// Whether the signer's certificate is trusted is not decided here but in CheckSignerChain. pFile
// is filled only on success.
bool CheckSignatureOverContent(const std::string& strPath, SIGNED_FILE* pFile, std::string* pstrError) {
    CFile file(strPath, O_RDONLY);
    if (file.Fd() < 0) {
        SetError(pstrError, strPath + ": " + ErrorText(errno));
        return false;
    }
    CODE_SIGNATURE signature;
    std::string strWhy;
    if (!ReadSignatureFromFd(file.Fd(), &signature, &strWhy)) {
        SetError(pstrError, strPath + ": " + strWhy);
        return false;
    }
    // Errors left in the queue by earlier calls would otherwise turn up in this check's message.
    ERR_clear_error();
    const unsigned char* pDer = signature.signature.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &pDer, static_cast<long>(signature.signature.size())));
    // d2i moves pDer past what it parsed; if it stops short of the end, extra bytes follow the
    // structure, and the signature is refused.
    if (!cms || pDer != signature.signature.data() + signature.signature.size()) {
        SetError(pstrError, strPath + ": signature is not one DER CMS structure " + OpenSslErrors());
        return false;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
        SetError(pstrError, strPath + ": signature is not a detached signed-data structure");
        return false;
    }
    // One signer only: the publisher comparison has exactly one certificate to compare.
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        SetError(pstrError, strPath + ": signature must have exactly one signer");
        return false;
    }
    BioMethodPtr method(BIO_meth_new(BIO_TYPE_SOURCE_SINK, "file range"));
    if (!method || !BIO_meth_set_read(method.get(), RangeRead) ||
        !BIO_meth_set_ctrl(method.get(), RangeCtrl) || !BIO_meth_set_create(method.get(), RangeCreate)) {
        SetError(pstrError, "BIO_meth_new: " + OpenSslErrors());
        return false;
    }
    // Declared, like file and method, before content: the BIO points to all three and must be
    // destroyed first.
    FILE_RANGE range{file.Fd(), 0, signature.cbContent};
    BioPtr content(BIO_new(method.get()));
    if (!content) {
        SetError(pstrError, "BIO_new: " + OpenSslErrors());
        return false;
    }
    BIO_set_data(content.get(), &range);
    // The certificate chain is checked separately, for code signing; here only
    // the digest of the content and the signer's signature over it.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        SetError(pstrError, strPath + ": signature does not verify " + OpenSslErrors());
        return false;
    }
    // Must follow a successful CMS_verify, which matches the signer to its certificate. The stack
    // is ours to free but the certificates belong to cms, so sk_X509_free releases the stack
    // alone.
    STACK_OF(X509)* pSigners = CMS_get0_signers(cms.get());
    X509* pSigner = sk_X509_num(pSigners) == 1 ? sk_X509_value(pSigners, 0) : nullptr;
    sk_X509_free(pSigners);
    if (!pSigner) {
        SetError(pstrError, strPath + ": signer certificate missing");
        return false;
    }
    pFile->pSigner = pSigner;
    // Moving the pointer leaves the structure where it is, so pSigner stays valid for as long as
    // pFile keeps cms.
    pFile->cms = std::move(cms);
    return true;
}

// Extended key usage is checked by hand: OpenSSL 3.0 has no code-signing
// purpose, and CMS verification would otherwise apply the e-mail one. The
// leaf must name codeSigning; a CA on the path that restricts its usages must
// allow it too.
bool AllowsCodeSigning(X509* pCert, bool bLeaf) {
    const uint32_t nFlags = X509_get_extension_flags(pCert);
    if (bLeaf) {
        // Without the extension X509_get_extended_key_usage returns all bits set, so the leaf
        // needs the flag test as well. A leaf that names only "any usage" does not pass.
        if (!(nFlags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(pCert) & XKU_CODE_SIGN))
            return false;
        // An absent key usage extension also reads as all bits set, so such a leaf passes here;
        // the same reading lets an unrestricted CA through below.
        return (X509_get_key_usage(pCert) & KU_DIGITAL_SIGNATURE) != 0;
    }
    return (X509_get_extended_key_usage(pCert) & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

bool CheckSignerChain(const SIGNED_FILE& file, const std::string& strTrustStore, std::string* pstrError) {
    StorePtr store(X509_STORE_new());
    if (!store) {
        SetError(pstrError, "X509_STORE_new: " + OpenSslErrors());
        return false;
    }
    bool bLoaded;
    if (strTrustStore.empty()) {
        bLoaded = X509_STORE_set_default_paths(store.get()) == 1;
    } else {
        struct stat st {};
        if (stat(strTrustStore.c_str(), &st) != 0) {
            SetError(pstrError, strTrustStore + ": " + ErrorText(errno));
            return false;
        }
        bLoaded = S_ISDIR(st.st_mode) ? X509_STORE_load_path(store.get(), strTrustStore.c_str()) == 1
                                      : X509_STORE_load_file(store.get(), strTrustStore.c_str()) == 1;
    }
    if (!bLoaded) {
        SetError(pstrError, "trust store: " + OpenSslErrors());
        return false;
    }
    // Certificates from the signature may only fill gaps between the signer and the store; they
    // are not anchors themselves. ctx does not own this stack, so the stack is declared first and
    // outlives it.
    X509StackPtr untrusted(CMS_get1_certs(file.cms.get()));
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), file.pSigner, untrusted.get()) != 1) {
        SetError(pstrError, "X509_STORE_CTX_init: " + OpenSslErrors());
        return false;
    }
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    if (X509_verify_cert(ctx.get()) != 1) {
        SetError(pstrError, std::string("signer certificate: ") +
                                X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
        return false;
    }
    // The trust anchor (the chain's last certificate) is taken as the store
    // holds it; a self-signed publisher in the store is its own anchor and leaf.
    STACK_OF(X509)* pChain = X509_STORE_CTX_get0_chain(ctx.get());
    const int nChain = sk_X509_num(pChain);
    // For a chain of leaf, intermediate and root this checks the first two. A chain of one gives
    // max(0, 1) = 1, so its only certificate is still checked, as a leaf.
    for (int i = 0; i < std::max(nChain - 1, 1); ++i) {
        if (!AllowsCodeSigning(sk_X509_value(pChain, i), i == 0)) {
            SetError(pstrError, "signer certificate is not for code signing");
            return false;
        }
    }
    return true;
}

} // namespace

// Only finds and copies the signature; nothing is verified. pSignature may be null to ask just
// whether one is there, and it is left untouched on failure.
bool ReadCodeSignature(const std::string& strPath, CODE_SIGNATURE* pSignature, std::string* pstrError) {
    CFile file(strPath, O_RDONLY);
    if (file.Fd() < 0) {
        SetError(pstrError, strPath + ": " + ErrorText(errno));
        return false;
    }
    CODE_SIGNATURE signature;
    if (!ReadSignatureFromFd(file.Fd(), &signature, pstrError))
        return false;
    if (pSignature)
        *pSignature = std::move(signature);
    return true;
}

bool StripCodeSignature(const std::string& strPath, std::string* pstrError) {
    CFile file(strPath, O_RDWR);
    if (file.Fd() < 0) {
        SetError(pstrError, strPath + ": " + ErrorText(errno));
        return false;
    }
    CODE_SIGNATURE signature;
    // A file without a signature is left as it is and counts as stripped, so calling this again
    // after a success succeeds too.
    if (!ReadSignatureFromFd(file.Fd(), &signature, nullptr))
        return true;
    if (ftruncate(file.Fd(), static_cast<off_t>(signature.cbContent)) != 0) {
        SetError(pstrError, strPath + ": " + ErrorText(errno));
        return false;
    }
    return true;
}

bool VerifySamePublisher(const std::string& strCandidate, const std::string& strRunning,
                         const std::string& strTrustStore, std::string* pstrError) {
    // The running program's signer may since have expired or been re-issued;
    // only its identity matters, so its chain is not checked here.
    SIGNED_FILE running;
    if (!CheckSignatureOverContent(strRunning, &running, pstrError))
        return false;
    SIGNED_FILE candidate;
    if (!CheckSignatureOverContent(strCandidate, &candidate, pstrError))
        return false;
    if (!CheckSignerChain(candidate, strTrustStore, pstrError))
        return false;
    // Name and key must both match: a certificate renewed for the same key and subject passes, a
    // new key under the same name does not.
    if (X509_NAME_cmp(X509_get_subject_name(candidate.pSigner), X509_get_subject_name(running.pSigner)) !=
        0) {
        SetError(pstrError, "signed by another publisher");
        return false;
    }
    const EVP_PKEY* pCandidateKey = X509_get0_pubkey(candidate.pSigner);
    const EVP_PKEY* pRunningKey = X509_get0_pubkey(running.pSigner);
    // EVP_PKEY_eq returns 0 for different keys and a negative number when they cannot be compared,
    // so only 1 counts as equal.
    if (!pCandidateKey || !pRunningKey || EVP_PKEY_eq(pCandidateKey, pRunningKey) != 1) {
        SetError(pstrError, "signed with another publisher key");
        return false;
    }
    return true;
}
