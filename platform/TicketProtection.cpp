#include "platform/TicketProtection.h"

#include "platform/ErrorText.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Clears the key from the stack however the caller leaves.
struct KEY_BUFFER {
    unsigned char bytes[kKeySize] = {};
    ~KEY_BUFFER() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

std::string HomeFolder() {
    const char* pszHome = std::getenv("HOME");
    if (pszHome && pszHome[0] == '/')
        return pszHome;
    struct passwd pw {};
    struct passwd* pResult = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &pResult) == 0 && pResult && pw.pw_dir)
        return pw.pw_dir;
    return {};
}

std::string FolderOf(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos)
        return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// mkdir -p with owner-only permissions for the folders it creates.
bool MakeFolders(const std::string& strFolder) {
    if (strFolder.empty())
        return false;
    std::string strPart;
    size_t nPos = 0;
    while (nPos != std::string::npos) {
        nPos = strFolder.find('/', nPos + 1);
        strPart = strFolder.substr(0, nPos);
        if (strPart.empty())
            continue;
        if (mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return stat(strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadExactly(int fd, unsigned char* pData, size_t nSize) {
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = read(fd, pData + nDone, nSize - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        nDone += static_cast<size_t>(n);
    }
    // The file must hold the key and nothing else.
    unsigned char extra = 0;
    return read(fd, &extra, 1) == 0;
}

bool WriteAll(int fd, const unsigned char* pData, size_t nSize) {
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = write(fd, pData + nDone, nSize - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

std::string Base64Encode(const std::vector<unsigned char>& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool Base64Decode(std::string_view text, std::vector<unsigned char>* pOut) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX)
        return false;
    for (char c : text) {
        const bool bOk = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '+' || c == '/' || c == '=';
        if (!bOk)
            return false;
    }
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
    size_t nSize = static_cast<size_t>(n);
    if (text.back() == '=')
        --nSize;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --nSize;
    out.resize(nSize);
    *pOut = std::move(out);
    return true;
}
} // namespace

CTicketProtection::CTicketProtection(std::string strKeyPath)
    : m_strKeyPath(strKeyPath.empty() ? DefaultKeyPath() : std::move(strKeyPath)) {}

std::string CTicketProtection::DefaultKeyPath() {
    std::string strBase;
    const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
    if (pszConfig && pszConfig[0] == '/')
        strBase = pszConfig;
    else
        strBase = HomeFolder() + "/.config";
    return strBase + "/plinta/ticket.key";
}

bool CTicketProtection::IsProtected(const std::string& strValue) {
    return strValue.compare(0, std::strlen(kPrefix), kPrefix) == 0;
}

CTicketProtection::~CTicketProtection() {
    OPENSSL_cleanse(m_key, sizeof(m_key));
}

bool CTicketProtection::LoadKey(bool bCreate, unsigned char* pKey, std::string* pstrError) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bKeyLoaded) {
        if (!ReadKeyFile(bCreate, m_key, pstrError))
            return false;
        m_bKeyLoaded = true;
    }
    std::memcpy(pKey, m_key, kKeySize);
    return true;
}

bool CTicketProtection::ReadKeyFile(bool bCreate, unsigned char* pKey, std::string* pstrError) const {
    auto fail = [pstrError](const std::string& strWhat) {
        if (pstrError)
            *pstrError = strWhat;
        return false;
    };
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        CFd fd(open(m_strKeyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.Get() >= 0) {
            struct stat st {};
            if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
                return fail(m_strKeyPath + ": not a regular file");
            if (st.st_uid != geteuid())
                return fail(m_strKeyPath + ": owned by another user");
            if (!ReadExactly(fd.Get(), pKey, kKeySize))
                return fail(m_strKeyPath + ": not a key file");
            return true;
        }
        if (errno != ENOENT)
            return fail(m_strKeyPath + ": " + ErrorText(errno));
        if (!bCreate)
            return fail(m_strKeyPath + ": no key file");
        const std::string strFolder = FolderOf(m_strKeyPath);
        if (!MakeFolders(strFolder))
            return fail(strFolder + ": " + ErrorText(errno));
        // Written completely under a temporary name, then linked to its own
        // name: link() never replaces a file, so two processes starting at
        // once end up with the same key, and nobody ever reads half a key.
        std::string strTemp = strFolder + "/.ticket.key.XXXXXX";
        CFd tmp(mkostemp(strTemp.data(), O_CLOEXEC));
        if (tmp.Get() < 0)
            return fail(strFolder + ": " + ErrorText(errno));
        KEY_BUFFER fresh;
        errno = 0;
        bool bOk = fchmod(tmp.Get(), 0600) == 0 && RAND_bytes(fresh.bytes, kKeySize) == 1 &&
                   WriteAll(tmp.Get(), fresh.bytes, kKeySize) && fsync(tmp.Get()) == 0;
        if (bOk && link(strTemp.c_str(), m_strKeyPath.c_str()) != 0 && errno != EEXIST)
            bOk = false;
        const int nError = errno;
        unlink(strTemp.c_str());
        if (!bOk)
            return fail(m_strKeyPath + ": " +
                        (nError ? ErrorText(nError) : std::string("key generation failed")));
        // Read back what is now under the name (ours, or another process's).
    }
    return fail(m_strKeyPath + ": cannot be created");
}

bool CTicketProtection::Protect(const std::string& strPlain, std::string* pstrOut,
                                std::string* pstrError) const {
    KEY_BUFFER key;
    if (!LoadKey(true, key.bytes, pstrError))
        return false;
    std::vector<unsigned char> sealed(kNonceSize + strPlain.size() + kTagSize);
    unsigned char* pNonce = sealed.data();
    unsigned char* pCipher = pNonce + kNonceSize;
    unsigned char* pTag = pCipher + strPlain.size();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int nLen = 0;
    int nFinal = 0;
    const auto* pPrefix = reinterpret_cast<const unsigned char*>(kPrefix);
    const bool bOk =
        ctx && RAND_bytes(pNonce, kNonceSize) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, pNonce) == 1 &&
        // The prefix is authenticated too, so a sealed value cannot be moved to another format.
        EVP_EncryptUpdate(ctx.get(), nullptr, &nLen, pPrefix, static_cast<int>(std::strlen(kPrefix))) == 1 &&
        EVP_EncryptUpdate(ctx.get(), pCipher, &nLen, reinterpret_cast<const unsigned char*>(strPlain.data()),
                          static_cast<int>(strPlain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), pCipher + nLen, &nFinal) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, pTag) == 1;
    if (!bOk) {
        if (pstrError)
            *pstrError = "AES-256-GCM sealing failed";
        return false;
    }
    *pstrOut = std::string(kPrefix) + Base64Encode(sealed);
    return true;
}

std::string CTicketProtection::Unprotect(const std::string& strStored) const {
    std::string strPlain;
    return Open(strStored, &strPlain) ? strPlain : std::string();
}

bool CTicketProtection::Open(const std::string& strStored, std::string* pstrPlain,
                             std::string* pstrError) const {
    pstrPlain->clear();
    if (!IsProtected(strStored)) {
        *pstrPlain = strStored;
        return true;
    }
    auto fail = [pstrError](const char* pszWhat) {
        if (pstrError)
            *pstrError = pszWhat;
        return false;
    };
    std::vector<unsigned char> sealed;
    if (!Base64Decode(std::string_view(strStored).substr(std::strlen(kPrefix)), &sealed) ||
        sealed.size() < kNonceSize + kTagSize)
        return fail("damaged protected text");
    KEY_BUFFER key;
    if (!LoadKey(false, key.bytes, pstrError))
        return false;
    const size_t nCipher = sealed.size() - kNonceSize - kTagSize;
    unsigned char* pNonce = sealed.data();
    unsigned char* pCipher = pNonce + kNonceSize;
    unsigned char* pTag = pCipher + nCipher;
    std::string strPlain(nCipher, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int nLen = 0;
    int nFinal = 0;
    const auto* pPrefix = reinterpret_cast<const unsigned char*>(kPrefix);
    const bool bOk =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, pNonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &nLen, pPrefix, static_cast<int>(std::strlen(kPrefix))) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(strPlain.data()), &nLen, pCipher,
                          static_cast<int>(nCipher)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, pTag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(strPlain.data()) + nLen, &nFinal) ==
            1;
    if (!bOk) {
        OPENSSL_cleanse(strPlain.data(), strPlain.size());
        return fail("sealed under another key, or damaged");
    }
    *pstrPlain = std::move(strPlain);
    return true;
}
