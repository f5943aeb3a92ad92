#include "module/DownloadToFile.h"

#include "module/CTlsTrust.h"
#include "module/QueryContentLength.h"
#include "module/SplitUrl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <unistd.h>

#include <curl/curl.h>

namespace {

constexpr const char* kUserAgent = "Q/AGENT";
constexpr long kConnectTimeoutMs = 3000;

// One transfer: the state that the steps between the status line and the end
// of the body share. libcurl delivers the body through OnData.
class CDownload {
public:
    CDownload(CURL* hRequest, const char* pszUrl, const char* pszFile, uintptr_t context,
              const DownloadProgressCallback& progress, const ErrorCallback& error,
              const DOWNLOAD_LIMITS& limits)
        : m_hRequest(hRequest), m_pszUrl(pszUrl), m_pszFile(pszFile), m_context(context),
          m_progress(progress), m_error(error), m_limits(limits),
          m_deadline(std::chrono::steady_clock::now() + limits.total) {}
    ~CDownload() {
        if (m_hFile >= 0)
            close(m_hFile);
    }
    CDownload(const CDownload&) = delete;
    CDownload& operator=(const CDownload&) = delete;

    size_t OnData(const char* pData, size_t cbData);
    // Non-zero ends the transfer: the deadline passed or the abort flag is set.
    int OnProgress();
    // Status check, length and target file; false ends the download.
    bool BeginBody();
    bool BodyBegun() const { return m_bBodyBegun; }
    bool Refused() const { return m_bRefused; }
    const DOWNLOAD_OUTCOME& Outcome() const { return m_outcome; }
    void SetEnd(DOWNLOAD_END end) {
        if (m_outcome.end == DOWNLOAD_END::kComplete)
            m_outcome.end = end;
    }
    uint32_t Written() const { return m_dwWritten; }
    void Fail(uint32_t dwError, const char* pszText) {
        if (m_error)
            m_error(dwError, pszText);
    }

private:
    CURL* m_hRequest;
    const char* m_pszUrl;
    const char* m_pszFile;
    uintptr_t m_context;
    const DownloadProgressCallback& m_progress;
    const ErrorCallback& m_error;
    const DOWNLOAD_LIMITS& m_limits;
    const std::chrono::steady_clock::time_point m_deadline;
    DOWNLOAD_OUTCOME m_outcome;
    int m_hFile = -1;
    int32_t m_nContentLength = 0;
    // Where the body is cut: the announced length, else the cap.
    uint64_t m_cbCap = 0;
    uint32_t m_dwWritten = 0;
    bool m_bBodyBegun = false;
    bool m_bRefused = false;
};

bool CDownload::BeginBody() {
    m_bBodyBegun = true;
    long nStatus = 0;
    if (curl_easy_getinfo(m_hRequest, CURLINFO_RESPONSE_CODE, &nStatus) != CURLE_OK || nStatus == 0) {
        Fail(EPROTO, "HttpQueryInfo() failed.");
        m_bRefused = true;
        return false;
    }
    if (nStatus != 200) {
        std::printf("error: url:[%s] is not found.\n", m_pszUrl);
        m_bRefused = true;
        return false;
    }
    m_nContentLength = QueryContentLength(m_hRequest);
    curl_off_t cbAnnounced = -1;
    if (curl_easy_getinfo(m_hRequest, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cbAnnounced) != CURLE_OK)
        cbAnnounced = -1;
    if (cbAnnounced > 0 && static_cast<uint64_t>(cbAnnounced) > m_limits.cbMax) {
        m_outcome.cbCap = m_limits.cbMax;
        SetEnd(DOWNLOAD_END::kTooLarge);
        m_bRefused = true;
        return false;
    }
    m_cbCap = cbAnnounced > 0 ? static_cast<uint64_t>(cbAnnounced) : m_limits.cbMax;
    // Made new, never opened through what is there: a link planted under
    // the name would have the download (and the root that runs it) write
    // over the file it leads to. unlink removes a link itself.
    unlink(m_pszFile);
    m_hFile = open(m_pszFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (m_hFile < 0) {
        Fail(errno, "CreateFile() failed.");
        m_bRefused = true;
        return false;
    }
    return true;
}

size_t CDownload::OnData(const char* pData, size_t cbData) {
    if (!m_bBodyBegun && !BeginBody())
        return 0;
    if (m_bRefused)
        return 0;
    for (size_t nDone = 0; nDone < cbData;) {
        const size_t cbBlock = std::min(cbData - nDone, kDownloadBlockSize);
        // Counts are 32-bit: a transfer that would pass 4 GiB ends here.
        if (cbBlock > UINT32_MAX - m_dwWritten)
            return 0;
        // An endless body ends here, not when the disk is full.
        if (m_dwWritten + cbBlock > m_cbCap) {
            m_outcome.cbCap = m_cbCap;
            SetEnd(DOWNLOAD_END::kTooLarge);
            return 0;
        }
        size_t cbWritten = 0;
        while (cbWritten < cbBlock) {
            const ssize_t n = write(m_hFile, pData + nDone + cbWritten, cbBlock - cbWritten);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_outcome.nWriteError = n < 0 ? errno : EIO;
                SetEnd(DOWNLOAD_END::kWriteFailed);
                return 0;
            }
            cbWritten += static_cast<size_t>(n);
        }
        nDone += cbBlock;
        m_dwWritten += static_cast<uint32_t>(cbBlock);
        if (m_progress && !m_progress(m_context, m_pszFile, m_hFile, m_nContentLength, m_dwWritten))
            return 0;
    }
    return cbData;
}

int CDownload::OnProgress() {
    if (m_limits.pAbort && m_limits.pAbort->load()) {
        SetEnd(DOWNLOAD_END::kAborted);
        return 1;
    }
    if (m_limits.total.count() > 0 && std::chrono::steady_clock::now() >= m_deadline) {
        SetEnd(DOWNLOAD_END::kDeadline);
        return 1;
    }
    return 0;
}

int ProgressOfDownload(void* pContext, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CDownload*>(pContext)->OnProgress();
}

size_t WriteToDownload(char* pData, size_t nSize, size_t nCount, void* pContext) {
    return static_cast<CDownload*>(pContext)->OnData(pData, nSize * nCount);
}

bool LibraryReady() {
    static const bool s_bReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return s_bReady;
}

CURLcode ApplyTrust(CURL*, void* pSslContext, void* pTrust) {
    return static_cast<const CTlsTrust*>(pTrust)->Apply(static_cast<SSL_CTX*>(pSslContext))
               ? CURLE_OK
               : CURLE_SSL_CACERT_BADFILE;
}

} // namespace

bool DownloadToFile(const char* pszUrl, const char* pszFile, uint32_t* pdwWritten, uintptr_t context,
                    DownloadProgressCallback progress, ErrorCallback error, const char* pszCaFile,
                    const DOWNLOAD_LIMITS& limits, DOWNLOAD_OUTCOME* pOutcome) {
    if (pOutcome)
        *pOutcome = DOWNLOAD_OUTCOME{};
    auto fail = [&error](uint32_t dwError, const char* pszText) {
        if (error)
            error(dwError, pszText);
    };
    const char* pszShownUrl = pszUrl ? pszUrl : "";
    char szScheme[10], szUser[32], szPassword[32], szHost[256], szPath[1024];
    int nPort = 0;
    SplitUrl(pszShownUrl, szScheme, sizeof(szScheme), szUser, sizeof(szUser), szPassword, sizeof(szPassword),
             szHost, sizeof(szHost), &nPort, szPath, sizeof(szPath));

    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> hSession(
        LibraryReady() ? curl_easy_init() : nullptr, curl_easy_cleanup);
    if (!hSession) {
        fail(ENOMEM, "InternetOpen() failed.");
        std::printf("error: InternetOpen() failed. url:[%s], code:%d\n", pszShownUrl, ENOMEM);
        return false;
    }
    CURL* hRequest = hSession.get();
    curl_easy_setopt(hRequest, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(hRequest, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(hRequest, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Also a server that stays silent: nothing is below any limit.
    if (limits.cbLowSpeed > 0 && limits.lowSpeedTime.count() > 0) {
        curl_easy_setopt(hRequest, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.cbLowSpeed));
        curl_easy_setopt(hRequest, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
    }

    // Only the scheme "https" means TLS; every other scheme but ftp is spoken as plain HTTP.
    const bool bSecure = strcasecmp(szScheme, "https") == 0;
    const bool bFtp = strcasecmp(szScheme, "ftp") == 0;
    const std::string strUrl =
        std::string(bSecure ? "https" : "http") + "://" + szHost + ":" + std::to_string(nPort) + szPath;
    {
        const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> pUrl(curl_url(), curl_url_cleanup);
        if (!*szHost || nPort <= 0 || nPort > 65535 || !pUrl ||
            curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(), 0) != CURLUE_OK) {
            fail(EINVAL, "InternetConnect() failed.");
            return false;
        }
    }
    if (*szUser) {
        curl_easy_setopt(hRequest, CURLOPT_USERNAME, szUser);
        curl_easy_setopt(hRequest, CURLOPT_PASSWORD, szPassword);
        // Credentials go out only when the server asks for them.
        curl_easy_setopt(hRequest, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }

    // The update must come from the server, never from a cache on the way.
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(curl_slist_append(nullptr, "Pragma: no-cache"), "Cache-Control: no-cache"),
        curl_slist_free_all);
    if (bFtp || !headers || curl_easy_setopt(hRequest, CURLOPT_URL, strUrl.c_str()) != CURLE_OK ||
        curl_easy_setopt(hRequest, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
        fail(bFtp ? EPROTONOSUPPORT : EINVAL, "HttpOpenRequest() failed.");
        return false;
    }
    curl_easy_setopt(hRequest, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(hRequest, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(hRequest, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(hRequest, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(hRequest, CURLOPT_REDIR_PROTOCOLS_STR, bSecure ? "https" : "http,https");
    curl_easy_setopt(hRequest, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBlockSize));
    // An explicit CA file is the whole trust, loaded once for every client
    // that names it; one that cannot be loaded fails the TLS handshake.
    std::shared_ptr<CTlsTrust> pTrust;
    if (pszCaFile) {
        pTrust = CTlsTrust::For(pszCaFile);
        curl_easy_setopt(hRequest, CURLOPT_CAINFO, pTrust ? nullptr : pszCaFile);
        curl_easy_setopt(hRequest, CURLOPT_CAPATH, nullptr);
        if (pTrust) {
            curl_easy_setopt(hRequest, CURLOPT_SSL_CTX_FUNCTION, ApplyTrust);
            curl_easy_setopt(hRequest, CURLOPT_SSL_CTX_DATA, pTrust.get());
        }
    }

    CDownload download(hRequest, pszShownUrl, pszFile ? pszFile : "", context, progress, error, limits);
    curl_easy_setopt(hRequest, CURLOPT_WRITEFUNCTION, WriteToDownload);
    curl_easy_setopt(hRequest, CURLOPT_WRITEDATA, &download);
    // Called about once a second also while nothing arrives.
    curl_easy_setopt(hRequest, CURLOPT_XFERINFOFUNCTION, ProgressOfDownload);
    curl_easy_setopt(hRequest, CURLOPT_XFERINFODATA, &download);
    curl_easy_setopt(hRequest, CURLOPT_NOPROGRESS, 0L);
    const CURLcode result = curl_easy_perform(hRequest);
    // Once connected, a time-out of libcurl's is the low-speed limit: the
    // deadline is kept here, and the connect time-out ends before that.
    curl_off_t nConnected = 0;
    curl_easy_getinfo(hRequest, CURLINFO_CONNECT_TIME_T, &nConnected);
    if (result == CURLE_OPERATION_TIMEDOUT && nConnected > 0)
        download.SetEnd(DOWNLOAD_END::kTooSlow);
    if (pOutcome)
        *pOutcome = download.Outcome();

    if (!download.BodyBegun()) {
        long nStatus = 0;
        curl_easy_getinfo(hRequest, CURLINFO_RESPONSE_CODE, &nStatus);
        if (nStatus == 0) {
            long nOsErrno = 0;
            curl_easy_getinfo(hRequest, CURLINFO_OS_ERRNO, &nOsErrno);
            const uint32_t dwError =
                nOsErrno ? static_cast<uint32_t>(nOsErrno) : static_cast<uint32_t>(result);
            download.Fail(dwError, "HttpSendRequest() failed.");
            download.Fail(dwError, "HttpQueryInfo() failed.");
            return false;
        }
        // Headers without a body (empty file, or the body broke off at once).
        if (!download.BeginBody())
            return false;
    }
    if (download.Refused())
        return false;
    if (pdwWritten)
        *pdwWritten = download.Written();
    return true;
}
