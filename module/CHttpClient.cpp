#include "module/CHttpClient.h"

#include "common/JsonUtil.h"
#include "common/TextConversion.h"
#include "common/UrlParts.h"
#include "module/CTlsTrust.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <strings.h>

#include <curl/curl.h>
#include <openssl/x509.h>

namespace {

// The trace points' source file, the same for every build folder.
constexpr const char* kFile = "module/CHttpClient";
constexpr const char* kUserAgent = "Quorve Agent/1.6.0";

// True when the text has more than nChars characters.
bool LongerThan(const std::string& strText, size_t nChars) {
    std::string strCopy = strText;
    return CutUtf8Chars(strCopy, nChars);
}

bool EqualsNoCase(const char* a, const char* b, size_t n) {
    return strncasecmp(a, b, n) == 0;
}

// RFC 9110 token characters: what a method or a header name may hold.
bool IsToken(const char* psz) {
    if (!psz || !*psz)
        return false;
    for (const char* p = psz; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c))
            return false;
    }
    return true;
}

bool LibraryReady() {
    // Process-wide library set-up, done once and before the first handle.
    static const bool s_bReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return s_bReady;
}

size_t WriteToClient(char* pData, size_t nSize, size_t nCount, void* pContext) {
    return static_cast<CHttpClient*>(pContext)->OnResponseData(pData, nSize * nCount);
}

int ProgressOfClient(void* pContext, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const CHttpClient*>(pContext)->OnProgress();
}

CURLcode TlsContextOfClient(CURL*, void* pSslContext, void* pContext) {
    return static_cast<CURLcode>(static_cast<CHttpClient*>(pContext)->OnTlsContext(pSslContext));
}

} // namespace

CHttpClient::CHttpClient(const char* pszUrl, TraceCallback trace)
    : CErrorMessage("", 0), m_trace(std::move(trace)) {
    if (!pszUrl) {
        Trace(__LINE__, "CHttpClient::CHttpClient", "URL", "NULL");
        return;
    }
    std::string strUrl = pszUrl;
    if (!LongerThan(strUrl, 7)) {
        Trace(__LINE__, "CHttpClient::CHttpClient", "URL", "too short");
        return;
    }
    if (!EqualsNoCase(pszUrl, "http://", 7) && !EqualsNoCase(pszUrl, "https://", 8) &&
        strUrl.find("://") == std::string::npos) {
        strUrl = "https://" + strUrl;
        m_bSecure = true;
        Trace(__LINE__, "CHttpClient::CHttpClient", "URL",
              "protocol is not defined. default value 'https://' is added.");
        Trace(__LINE__, "CHttpClient::CHttpClient", "URL", strUrl.c_str());
        Trace(__LINE__, "CHttpClient::CHttpClient", "SSL", "true");
    } else {
        m_bSecure = EqualsNoCase(pszUrl, "https:/", 7);
        Trace(__LINE__, "CHttpClient::CHttpClient", "URL", strUrl.c_str());
        Trace(__LINE__, "CHttpClient::CHttpClient", "SSL", m_bSecure ? "true" : "false");
    }
    m_strUrl = strUrl;
    Connect(strUrl);
}

CHttpClient::~CHttpClient() {
    m_hConnect = nullptr;
    // Before m_pTrust lets go of the share the handle is attached to.
    if (m_hSession)
        curl_easy_cleanup(m_hSession);
    curl_slist_free_all(m_pHeaderList);
}

bool CHttpClient::Connect(const std::string& strUrl) {
    m_hSession = LibraryReady() ? curl_easy_init() : nullptr;
    if (!m_hSession) {
        TraceError(__LINE__, "CHttpClient::Connect", "WinHttpOpen", "NULL", ENOMEM);
        return false;
    }
    curl_easy_setopt(m_hSession, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(m_hSession, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_hSession, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(m_hSession, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_hSession, CURLOPT_ERRORBUFFER, m_szCurlError);
    curl_easy_setopt(m_hSession, CURLOPT_WRITEFUNCTION, WriteToClient);
    curl_easy_setopt(m_hSession, CURLOPT_WRITEDATA, this);
    // Connect 3 s (name resolution included); every later phase may stay
    // silent for 15 s before the request counts as unanswered.
    curl_easy_setopt(m_hSession, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(m_hSession, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(m_hSession, CURLOPT_LOW_SPEED_TIME, kReceiveTimeoutMs / 1000);
    // Also called about once a second while nothing arrives: the abort flag
    // is seen however slowly the server sends.
    curl_easy_setopt(m_hSession, CURLOPT_XFERINFOFUNCTION, ProgressOfClient);
    curl_easy_setopt(m_hSession, CURLOPT_XFERINFODATA, this);

    if (!CrackUrl(strUrl)) {
        TraceError(__LINE__, "CHttpClient::Connect", "WinHttpCrackUrl", "FALSE", errno);
        return false;
    }
    // The handle is bound to the cracked host and port; every request names
    // its own path behind it.
    m_strBase = std::string(m_bSecure ? "https" : "http") + "://" + m_strHost + ":" + std::to_string(m_nPort);
    m_hConnect = m_hSession;
    Trace(__LINE__, "CHttpClient::Connect", "WinHttpConnect", "TRUE");
    return true;
}

// Sets errno on failure: EINVAL for a URL that cannot be parsed or is not
// http(s), ENOBUFS for a part that does not fit its capacity. The URL is
// split as the downloader splits it (SplitUrlParts), read strictly: a scheme
// of its own, a host and, if any, a port of plain digits.
bool CHttpClient::CrackUrl(const std::string& strUrl) {
    const URL_PARTS url = SplitUrlParts(strUrl);
    if (!url.bScheme ||
        (strcasecmp(url.strScheme.c_str(), "http") != 0 && strcasecmp(url.strScheme.c_str(), "https") != 0)) {
        errno = EINVAL;
        return false;
    }
    m_strScheme = url.strScheme;
    m_strHost = url.strHost;
    m_strUser = url.strUser;
    m_strPassword = url.strPassword;
    const size_t nExtra = url.strPath.find_first_of("?#");
    m_strUrlPath = url.strPath.substr(0, nExtra);
    m_strExtraInfo = nExtra == std::string::npos ? std::string() : url.strPath.substr(nExtra);
    m_nPort = url.nPort;
    if (!url.bPortExact || !IsUrlHost(m_strHost)) {
        errno = EINVAL;
        return false;
    }

    const struct {
        const std::string& strPart;
        size_t nCapacity;
    } parts[] = {{m_strScheme, kSchemeCapacity}, {m_strHost, kHostCapacity},
                 {m_strUser, kUserCapacity},     {m_strPassword, kPasswordCapacity},
                 {m_strUrlPath, kPathCapacity},  {m_strExtraInfo, kExtraCapacity}};
    for (const auto& part : parts) {
        if (LongerThan(part.strPart, part.nCapacity - 1)) {
            errno = ENOBUFS;
            return false;
        }
    }
    if (m_strHost.empty() || m_nPort <= 0 || m_nPort > 65535) {
        errno = EINVAL;
        return false;
    }
    return true;
}

void CHttpClient::SetAbortFlag(const std::atomic<bool>* pAbort) {
    m_pAbort = pAbort;
    if (m_hSession)
        curl_easy_setopt(m_hSession, CURLOPT_NOPROGRESS, pAbort ? 0L : 1L);
}

void CHttpClient::SetMaxResponse(size_t cbMax) {
    m_cbMaxResponse = std::min(cbMax, kMaxResponse);
}

int CHttpClient::OnProgress() const {
    return m_pAbort && m_pAbort->load() ? 1 : 0;
}

void CHttpClient::SetCaFile(const std::string& strCaFile) {
    if (!m_hSession)
        return;
    m_strCaFile = strCaFile;
    curl_easy_setopt(m_hSession, CURLOPT_CAINFO, strCaFile.c_str());
    m_bTlsPrepared = false;
}

// Every instance used to load its trust store from disk and make a full
// handshake; the store and the sessions now come from the CTlsTrust of its CA
// file. The peer is verified as before: only where the store comes from changes.
void CHttpClient::PrepareTls() {
    if (!m_bSecure || m_bTlsPrepared)
        return;
    m_bTlsPrepared = true;
    std::shared_ptr<CTlsTrust> pTrust = CTlsTrust::For(m_strCaFile);
    if (pTrust == m_pTrust)
        return;
    // Off the old share first: it may go away with the old trust.
    curl_easy_setopt(m_hSession, CURLOPT_SHARE, nullptr);
    m_pTrust = std::move(pTrust);
    if (!m_pTrust) {
        // Unreadable or empty: libcurl loads (and fails on) the file itself.
        curl_easy_setopt(m_hSession, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        // An explicit file stays the whole trust: never the system folder beside it.
        const std::string& strFile = m_strCaFile.empty() ? CTlsTrust::DefaultCaFile() : m_strCaFile;
        const std::string& strFolder = m_strCaFile.empty() ? CTlsTrust::DefaultCaPath() : std::string();
        curl_easy_setopt(m_hSession, CURLOPT_CAINFO, strFile.empty() ? nullptr : strFile.c_str());
        curl_easy_setopt(m_hSession, CURLOPT_CAPATH, strFolder.empty() ? nullptr : strFolder.c_str());
        return;
    }
    curl_easy_setopt(m_hSession, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(m_hSession, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(m_hSession, CURLOPT_SSL_CTX_FUNCTION, TlsContextOfClient);
    curl_easy_setopt(m_hSession, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(m_hSession, CURLOPT_SHARE, m_pTrust->Share());
}

int CHttpClient::OnTlsContext(void* pSslContext) {
    // No store, no connection: verification never goes without anchors.
    return m_pTrust && m_pTrust->Apply(static_cast<SSL_CTX*>(pSslContext)) ? CURLE_OK
                                                                           : CURLE_SSL_CACERT_BADFILE;
}

void CHttpClient::SetDeadline(std::chrono::milliseconds total) {
    if (total.count() > 0)
        m_deadline = std::chrono::steady_clock::now() + total;
    else
        m_deadline.reset();
}

void CHttpClient::SetHeader(const char* pszName, const char* pszFormat, ...) {
    if (!m_hConnect || !IsToken(pszName))
        return;
    if (!pszFormat) {
        m_headers.erase(pszName);
        return;
    }
    char szValue[1024 * 3 + 1];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szValue, sizeof(szValue), pszFormat, args);
    va_end(args);
    std::string strValue = szValue;
    // A line break in a value would start a header of the value's choosing.
    strValue.resize(strValue.find_first_of("\r\n") == std::string::npos ? strValue.size()
                                                                        : strValue.find_first_of("\r\n"));
    CutUtf8Chars(strValue, 1023);
    auto [it, bInserted] = m_headers.insert_or_assign(pszName, strValue);
    if (bInserted)
        Trace(__LINE__, "CHttpClient::SetHeader", it->first.c_str(), it->second.c_str());
}

bool CHttpClient::OpenRequest(const char* pszVerb, const char* pszPath) {
    if (!m_hConnect) {
        Trace(__LINE__, "CHttpClient::OpenRequest", "m_hConnect", "NULL");
        return false;
    }
    std::string strPath = pszPath ? pszPath : "";
    if (strPath.empty() || strPath[0] != '/')
        strPath.insert(0, "/");
    const std::string strUrl = m_strBase + strPath;
    bool bOpened = IsToken(pszVerb);
    if (bOpened) {
        const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> pUrl(curl_url(), curl_url_cleanup);
        bOpened = pUrl && curl_url_set(pUrl.get(), CURLUPART_URL, strUrl.c_str(), 0) == CURLUE_OK &&
                  curl_easy_setopt(m_hConnect, CURLOPT_URL, strUrl.c_str()) == CURLE_OK &&
                  curl_easy_setopt(m_hConnect, CURLOPT_CUSTOMREQUEST, pszVerb) == CURLE_OK;
    }
    if (!bOpened) {
        TraceError(__LINE__, "CHttpClient::OpenRequest", "WinHttpOpenRequest", "NULL", EINVAL);
    } else {
        curl_easy_setopt(m_hConnect, CURLOPT_NOBODY, strcasecmp(pszVerb, "HEAD") == 0 ? 1L : 0L);
        curl_slist_free_all(m_pHeaderList);
        m_pHeaderList = nullptr;
        for (const auto& [strName, strValue] : m_headers) {
            // libcurl drops "Name:" with nothing behind it; "Name;" is its form of an empty header.
            const std::string strLine = strValue.empty() ? strName + ";" : strName + ": " + strValue;
            if (curl_slist* p = curl_slist_append(m_pHeaderList, strLine.c_str()))
                m_pHeaderList = p;
        }
        // libcurl would add these on its own; the request carries only what the table says.
        for (const char* pszOwn : {"Accept", "Expect", "Content-Type"}) {
            bool bInTable = false;
            for (const auto& entry : m_headers)
                bInTable = bInTable || strcasecmp(entry.first.c_str(), pszOwn) == 0;
            if (!bInTable) {
                if (curl_slist* p = curl_slist_append(m_pHeaderList, (std::string(pszOwn) + ":").c_str()))
                    m_pHeaderList = p;
            }
        }
        curl_easy_setopt(m_hConnect, CURLOPT_HTTPHEADER, m_pHeaderList);
    }
    Trace(__LINE__, "CHttpClient::OpenRequest", pszVerb ? pszVerb : "", pszPath);
    Trace(__LINE__, "CHttpClient::OpenRequest", "hRequest", bOpened ? "TRUE" : "FALSE");
    return bOpened;
}

bool CHttpClient::Request(const char* pszPath, const char* pszVerb, Json::Value& body,
                          ResultCallback callback) {
    m_nLastStatus = 0;
    // What ends the request before it reaches the transfer says so itself.
    m_failure = HTTP_FAILURE{false, false, "not sent"};
    if (!m_hConnect) {
        Trace(__LINE__, "CHttpClient::Request", "m_hConnect", "NULL");
        return false;
    }
    long nTotalMs = 0;
    if (m_deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_failure.strText = "its deadline had passed";
            TraceError(__LINE__, "CHttpClient::Request", "WinHttpSendRequest", "FALSE", ETIMEDOUT);
            return false;
        }
        nTotalMs = static_cast<long>(left.count());
    }
    if (m_pAbort && m_pAbort->load()) {
        m_failure.strText = "stopped";
        TraceError(__LINE__, "CHttpClient::Request", "WinHttpSendRequest", "FALSE", ECANCELED);
        return false;
    }
    if (!OpenRequest(pszVerb, pszPath))
        return false;
    curl_easy_setopt(m_hConnect, CURLOPT_TIMEOUT_MS, nTotalMs);

    std::string strBody;
    JsonUtil::Json2String(body, [&strBody](std::string& strText) { strBody = std::move(strText); });
    curl_easy_setopt(m_hConnect, CURLOPT_POSTFIELDS, strBody.c_str());
    curl_easy_setopt(m_hConnect, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(strBody.size()));
    m_response.clear();
    m_reads.clear();
    m_bResponseFailed = false;
    m_szCurlError[0] = '\0';

    Trace(__LINE__, "CHttpClient::Request", "WinHttpSendRequest", strBody.c_str());
    PrepareTls();
    const CURLcode result = curl_easy_perform(m_hConnect);
    ReadPhaseTimes();
    // The request bytes that left tell a failed send (refused, unresolved,
    // TLS) from a request that got no answer.
    long nRequestSize = 0;
    curl_easy_getinfo(m_hConnect, CURLINFO_REQUEST_SIZE, &nRequestSize);
    bool bSent = result == CURLE_OK || nRequestSize > 0;
    NoteFailure(result, bSent);
    if (!bSent) {
        long nOsErrno = 0;
        curl_easy_getinfo(m_hConnect, CURLINFO_OS_ERRNO, &nOsErrno);
        TraceError(__LINE__, "CHttpClient::Request", "WinHttpSendRequest", "FALSE",
                   nOsErrno ? static_cast<uint32_t>(nOsErrno) : static_cast<uint32_t>(result),
                   m_szCurlError[0] ? m_szCurlError : curl_easy_strerror(result));
    } else {
        // Sent, but the transfer did not end well: whatever status line came
        // belongs to an answer that is not whole, so nothing was received.
        const bool bWhole = result == CURLE_OK && !m_bResponseFailed;
        const uint32_t dwStatus = bWhole ? GetResponseCode(result) : 0;
        m_nLastStatus = dwStatus;
        Trace(__LINE__, "CHttpClient::Request", "GetResponseCode", std::to_string(dwStatus).c_str());
        GetResponseData(pszPath, pszVerb, dwStatus, bWhole, callback);
    }

    // Close the request: nothing of it may leak into the next one.
    curl_easy_setopt(m_hConnect, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(m_hConnect, CURLOPT_POSTFIELDS, nullptr);
    curl_slist_free_all(m_pHeaderList);
    m_pHeaderList = nullptr;
    m_response.clear();
    m_response.shrink_to_fit();
    return bSent;
}

void CHttpClient::NoteFailure(int nResult, bool bSent) {
    m_failure = HTTP_FAILURE();
    const CURLcode result = static_cast<CURLcode>(nResult);
    if (result == CURLE_OK && !m_bResponseFailed)
        return;
    m_failure.bSent = bSent;
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
        long nVerify = X509_V_OK;
        curl_easy_getinfo(m_hConnect, CURLINFO_SSL_VERIFYRESULT, &nVerify);
        if (nVerify != X509_V_OK) {
            m_failure.bUntrusted = true;
            m_failure.strText = X509_verify_cert_error_string(nVerify);
            return;
        }
    }
    if (m_bResponseFailed && result == CURLE_WRITE_ERROR)
        m_failure.strText = "the answer is over " + std::to_string(m_cbMaxResponse) + " bytes";
    else
        m_failure.strText = m_szCurlError[0] ? m_szCurlError : curl_easy_strerror(result);
    while (!m_failure.strText.empty() && std::strchr(" \t\r\n", m_failure.strText.back()))
        m_failure.strText.pop_back();
}

void CHttpClient::ReadPhaseTimes() {
    const struct {
        CURLINFO info;
        double& dSeconds;
    } phases[] = {{CURLINFO_NAMELOOKUP_TIME_T, m_times.dNameLookup},
                  {CURLINFO_CONNECT_TIME_T, m_times.dConnect},
                  {CURLINFO_APPCONNECT_TIME_T, m_times.dTlsDone},
                  {CURLINFO_PRETRANSFER_TIME_T, m_times.dPreTransfer},
                  {CURLINFO_STARTTRANSFER_TIME_T, m_times.dStartTransfer},
                  {CURLINFO_TOTAL_TIME_T, m_times.dTotal}};
    for (const auto& phase : phases) {
        curl_off_t nMicroseconds = 0;
        curl_easy_getinfo(m_hConnect, phase.info, &nMicroseconds);
        phase.dSeconds = static_cast<double>(nMicroseconds) / 1e6;
    }
}

uint32_t CHttpClient::GetResponseCode(int /*nResult*/) {
    // libcurl knows a status only once the status line arrived; until then 0,
    // as after a failed receive.
    long nStatus = 0;
    if (curl_easy_getinfo(m_hConnect, CURLINFO_RESPONSE_CODE, &nStatus) != CURLE_OK || nStatus < 0)
        nStatus = 0;
    if (nStatus == 422)
        Trace(__LINE__, "CHttpClient::GetResponseCode", "HTTP_STATUS", "422");
    return static_cast<uint32_t>(nStatus);
}

size_t CHttpClient::OnResponseData(const char* pData, size_t cbData) {
    try {
        if (m_response.size() + cbData > m_cbMaxResponse)
            throw std::length_error("answer too large");
        m_response.append(pData, cbData);
        m_reads.push_back(cbData);
    } catch (const std::exception&) {
        // What was gathered is dropped and the transfer ends, as when the
        // buffer cannot grow.
        m_response.clear();
        m_response.shrink_to_fit();
        m_bResponseFailed = true;
        return 0;
    }
    return cbData;
}

void CHttpClient::GetResponseData(const char* pszPath, const char* pszVerb, uint32_t dwStatus, bool bWhole,
                                  const ResultCallback& callback) {
    // The reads happened inside the transfer; their traces follow the status
    // trace, in the order they came.
    for (size_t cbRead : m_reads)
        Trace(__LINE__, "CHttpClient::GetResponseData", "WinHttpReadData", std::to_string(cbRead).c_str());
    Json::Value response;
    if (bWhole && !m_response.empty()) {
        if (!JsonUtil::String2Json(m_response.c_str(), static_cast<uint32_t>(m_response.size()), &response))
            return;
    }
    if (callback)
        callback(pszPath, pszVerb, dwStatus, response);
}

void CHttpClient::Trace(unsigned long nLine, const char* pszFunction, const char* pszKey,
                        const char* pszValue) {
    if (m_trace)
        m_trace(kFile, nLine, pszFunction, pszKey, pszValue, nullptr);
}

void CHttpClient::TraceError(unsigned long nLine, const char* pszFunction, const char* pszKey,
                             const char* pszValue, uint32_t dwError, const char* pszText) {
    Set(pszKey, dwError);
    if (pszText && *pszText) {
        std::string strText = pszText;
        while (!strText.empty() && std::strchr(" \t\r\n", strText.back()))
            strText.pop_back();
        std::snprintf(m_szMessage, sizeof(m_szMessage), "%s", strText.c_str());
    }
    if (m_trace)
        m_trace(kFile, nLine, pszFunction, pszKey, pszValue, this);
}
