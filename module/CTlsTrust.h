#pragma once
// CTlsTrust: what every CHttpClient that verifies against the same trust
// anchors can share: the trust store, loaded once, and the TLS sessions and
// name lookups of earlier instances.
//
// A new instance per registration would otherwise parse the whole system CA
// bundle (about 140 certificates) into a fresh store and make a full TLS
// handshake, every time; with registrations strictly serial that bounds how
// fast a large population comes online. Verification is unchanged: the store
// holds exactly the certificates the transfer library would load itself, and a
// session is only resumed among instances that trust the same anchors.
//
//   std::shared_ptr<CTlsTrust> pTrust = CTlsTrust::For("");   // the system store
//   curl_easy_setopt(h, CURLOPT_SHARE, pTrust->Share());
//   ... in the CURLOPT_SSL_CTX_FUNCTION: pTrust->Apply(ctx)
//
// Thread-safe. An instance stays valid as long as someone holds it, also after
// its file changed (the next For() then loads the new contents).

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

class CTlsTrust {
    // Only For() makes one: this key is out of reach of everyone else.
    struct TOKEN {
        explicit TOKEN() = default;
    };

public:
    // strCaFile: a PEM file of trusted CAs; empty: the transfer library's
    // default bundle and folder (the system trust store). Null when the file
    // cannot be read or holds no certificate: the caller then leaves loading to
    // the transfer library, which reports the failure its own way.
    // An explicit file is the whole trust: the system store is not added.
    static std::shared_ptr<CTlsTrust> For(const std::string& strCaFile);
    // Why strCaFile cannot be trusted (the system's error text, "not a
    // regular file", "no PEM certificate in it"); empty when it can.
    static std::string Problem(const std::string& strCaFile);
    // The transfer library's own default bundle and folder ("" when none).
    static const std::string& DefaultCaFile();
    static const std::string& DefaultCaPath();

    explicit CTlsTrust(TOKEN) {}
    CTlsTrust(const CTlsTrust&) = delete;
    CTlsTrust& operator=(const CTlsTrust&) = delete;
    ~CTlsTrust();

    // The share handle (TLS sessions, name lookups) of this trust.
    CURLSH* Share() const { return m_hShare.get(); }
    // Puts the shared store into a new connection's context.
    bool Apply(SSL_CTX* pContext) const;

    // The share handle's lock callbacks land here (through trampolines).
    void Lock(curl_lock_data data);
    void Unlock(curl_lock_data data);

private:
    struct FILE_KEY {
        dev_t nDevice = 0;
        ino_t nInode = 0;
        off_t nSize = 0;
        long long nModified = 0; // nanoseconds
        bool operator==(const FILE_KEY&) const = default;
    };

    static bool KeyOf(const std::string& strPath, FILE_KEY& key);
    bool Load(const std::string& strCaFile, const std::string& strCaPath);

    FILE_KEY m_key;
    // Declared before the share: its clean-up still takes these locks.
    std::mutex m_locks[CURL_LOCK_DATA_LAST];
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> m_pStore{nullptr, X509_STORE_free};
    std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> m_hShare{nullptr, curl_share_cleanup};
};
