#include "module/CTlsTrust.h"

#include "platform/ErrorText.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

namespace {

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* pContext) {
    static_cast<CTlsTrust*>(pContext)->Lock(data);
}

void UnlockShare(CURL*, curl_lock_data data, void* pContext) {
    static_cast<CTlsTrust*>(pContext)->Unlock(data);
}

// The bundle and folder the transfer library trusts when told nothing else.
struct DEFAULT_TRUST {
    std::string strCaFile;
    std::string strCaPath;
};

const DEFAULT_TRUST& DefaultTrust() {
    static const DEFAULT_TRUST s_trust = [] {
        DEFAULT_TRUST trust;
        if (CURL* h = curl_easy_init()) {
            char* psz = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_CAINFO, &psz) == CURLE_OK && psz)
                trust.strCaFile = psz;
            psz = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_CAPATH, &psz) == CURLE_OK && psz)
                trust.strCaPath = psz;
            curl_easy_cleanup(h);
        }
        return trust;
    }();
    return s_trust;
}

} // namespace

const std::string& CTlsTrust::DefaultCaFile() {
    return DefaultTrust().strCaFile;
}

const std::string& CTlsTrust::DefaultCaPath() {
    return DefaultTrust().strCaPath;
}

std::shared_ptr<CTlsTrust> CTlsTrust::For(const std::string& strCaFile) {
    // One entry per CA file ("" = the system store); a file that changed on
    // disk gets a new entry, and holders of the old one keep it.
    static std::mutex s_mutex;
    static std::map<std::string, std::shared_ptr<CTlsTrust>> s_trusts;

    const DEFAULT_TRUST& defaults = DefaultTrust();
    const std::string& strFile = strCaFile.empty() ? defaults.strCaFile : strCaFile;
    FILE_KEY key;
    if (strFile.empty() || !KeyOf(strFile, key))
        return nullptr;

    std::lock_guard<std::mutex> lock(s_mutex);
    auto it = s_trusts.find(strCaFile);
    if (it != s_trusts.end() && it->second->m_key == key)
        return it->second;
    auto pTrust = std::make_shared<CTlsTrust>(TOKEN{});
    pTrust->m_key = key;
    // An explicit file is trusted instead of the system store, its folder
    // included: a server that only the system trusts is not this one.
    if (!pTrust->Load(strFile, strCaFile.empty() ? defaults.strCaPath : std::string())) {
        if (it != s_trusts.end())
            s_trusts.erase(it);
        return nullptr;
    }
    s_trusts[strCaFile] = pTrust;
    return pTrust;
}

std::string CTlsTrust::Problem(const std::string& strCaFile) {
    const int fd = open(strCaFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ErrorText(errno);
    struct stat info {};
    const bool bRegular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    if (!bRegular)
        return "not a regular file";
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> pStore(X509_STORE_new(), X509_STORE_free);
    const bool bLoaded = pStore && X509_STORE_load_file(pStore.get(), strCaFile.c_str()) == 1;
    ERR_clear_error();
    return bLoaded ? std::string() : "no PEM certificate in it";
}

CTlsTrust::~CTlsTrust() = default;

bool CTlsTrust::KeyOf(const std::string& strPath, FILE_KEY& key) {
    struct stat info {};
    if (stat(strPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    key.nDevice = info.st_dev;
    key.nInode = info.st_ino;
    key.nSize = info.st_size;
    key.nModified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return true;
}

bool CTlsTrust::Load(const std::string& strCaFile, const std::string& strCaPath) {
    m_pStore.reset(X509_STORE_new());
    if (!m_pStore || X509_STORE_load_file(m_pStore.get(), strCaFile.c_str()) != 1)
        return false;
    if (!strCaPath.empty())
        X509_STORE_load_path(m_pStore.get(), strCaPath.c_str());
    // The flags the transfer library puts on a store it loads itself when it
    // verifies the peer.
    X509_STORE_set_flags(m_pStore.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);

    m_hShare.reset(curl_share_init());
    if (!m_hShare)
        return false;
    return curl_share_setopt(m_hShare.get(), CURLSHOPT_LOCKFUNC, LockShare) == CURLSHE_OK &&
           curl_share_setopt(m_hShare.get(), CURLSHOPT_UNLOCKFUNC, UnlockShare) == CURLSHE_OK &&
           curl_share_setopt(m_hShare.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
           curl_share_setopt(m_hShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
           curl_share_setopt(m_hShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
}

bool CTlsTrust::Apply(SSL_CTX* pContext) const {
    // The context takes its own reference; the store is never changed after Load.
    SSL_CTX_set1_cert_store(pContext, m_pStore.get());
    return SSL_CTX_get_cert_store(pContext) == m_pStore.get();
}

void CTlsTrust::Lock(curl_lock_data data) {
    m_locks[data].lock();
}

void CTlsTrust::Unlock(curl_lock_data data) {
    m_locks[data].unlock();
}
