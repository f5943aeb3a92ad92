#pragma once
// CHttpClient: the REST client of the management server.
//
// One instance is bound to one base URL (only scheme, host and port count) and
// sends any number of sequential requests over one libcurl easy handle, so the
// connection is kept between them. Each request carries a JSON body (the
// styled form of JsonUtil::Json2String; a null document is sent as the four
// bytes "null", also with GET) and hands the HTTP status and the parsed answer
// to a callback before Request returns.
//
//   CHttpClient client("https://localhost:3181", nullptr);
//   client.SetHeader("Q-AGENT-GUID", "%s", strGuid.c_str());   // never the value as format
//   client.Request("/api/v2/node", "POST", body,
//                  [&](const char* pszPath, const char* pszVerb, uint32_t dwStatus, Json::Value& answer) {
//                      ...
//                  });
//
// Results of Request:
//   false, no callback  not connected, the request could not be opened, or it
//                       could not be sent (refused, unresolved, TLS failure)
//   true, callback      status 0 and a null document when no whole answer
//                       came back (receive time-out, the deadline, reset, an
//                       answer cut off after its headers or in its body, one
//                       over the size cap, the abort flag); the status and a null document
//                       for an empty body; the status and the document for a
//                       JSON body
//   true, no callback   the body is not JSON
//
// TLS is verified against the system trust store. SetCaFile names an explicit
// CA file instead (the settings' "ca", tests against a development CA): then
// only that file is trusted, and a file that cannot be read fails every
// HTTPS request. Verification is never off.
//
// Every step reports to the optional trace callback: source file and line,
// function ("CHttpClient::Request"), key, value (may be null) and, for a
// failed system or library call, the error record (the instance itself).
// Not thread-safe: one thread uses an instance from construction to end.

#include "common/CErrorMessage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

typedef void CURL;
struct curl_slist;
class CTlsTrust;

// Seconds from the start of the last request to the end of each phase, as the
// transfer library measures them (0 for a phase that did not happen).
struct HTTP_PHASE_TIMES {
    double dNameLookup = 0;
    double dConnect = 0;
    double dTlsDone = 0;
    double dPreTransfer = 0;
    double dStartTransfer = 0;
    double dTotal = 0;
};

// Why the last Request got no whole answer, in the transfer library's words.
struct HTTP_FAILURE {
    // The request left, and its answer did not come whole (time-out, reset,
    // cut off, over the size cap, the deadline or the abort flag).
    bool bSent = false;
    // The server's certificate did not verify; strText is the
    // verification's reason ("unable to get local issuer certificate").
    bool bUntrusted = false;
    // Empty when the last request got its whole answer.
    std::string strText;
};

class CHttpClient : public CErrorMessage {
public:
    using TraceCallback =
        std::function<void(const char* pszFile, unsigned long nLine, const char* pszFunction,
                           const char* pszKey, const char* pszValue, CErrorMessage* pError)>;
    using ResultCallback = std::function<void(const char* pszPath, const char* pszVerb, uint32_t dwStatus,
                                              Json::Value& response)>;

    // pszUrl may be null; without a scheme "https://" is put in front.
    CHttpClient(const char* pszUrl, TraceCallback trace);
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // Stored for every later request; a null format removes the header. An
    // empty value is sent as an empty header.
    void SetHeader(const char* pszName, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
    bool Request(const char* pszPath, const char* pszVerb, Json::Value& body, ResultCallback callback);

    // Trust this CA file (PEM) instead of the system store, for this instance.
    void SetCaFile(const std::string& strCaFile);
    // Every later request of this instance ends by now + total, whatever the
    // server does (one byte a second passes every per-phase time-out); a
    // request that meets the deadline gets status 0, one that would start
    // after it is not sent. Zero or less removes the deadline.
    void SetDeadline(std::chrono::milliseconds total);
    // While the flag is set, the request in flight ends within about a
    // second (status 0, as at the deadline) and no later request is sent:
    // a stop never waits for a server. The flag must outlive the instance;
    // null takes it away.
    void SetAbortFlag(const std::atomic<bool>* pAbort);
    // The largest answer body of every later request; a larger one is no
    // answer (status 0). At most kMaxResponse.
    void SetMaxResponse(size_t cbMax);

    // libcurl's write callback lands here (through a trampoline).
    size_t OnResponseData(const char* pData, size_t cbData);
    // libcurl's TLS context callback of a new connection lands here.
    int OnTlsContext(void* pSslContext);
    // libcurl's progress callback lands here: non-zero ends the transfer.
    int OnProgress() const;

    bool IsConnected() const { return m_hConnect != nullptr; }
    // Of the last Request that reached the transfer (benchmarks, diagnosis).
    const HTTP_PHASE_TIMES& LastPhaseTimes() const { return m_times; }
    // The status of the last Request's whole answer, 0 when none came (or
    // nothing was sent); also for an answer whose body was not JSON, which
    // reaches no callback.
    uint32_t LastStatus() const { return m_nLastStatus; }
    // Of the last Request: why no whole answer came (empty text when it did).
    const HTTP_FAILURE& LastFailure() const { return m_failure; }
    bool IsSecure() const { return m_bSecure; }
    // The base URL after the default scheme was added ("" when there is none).
    const std::string& Url() const { return m_strUrl; }

    // The timeouts of every instance, milliseconds.
    static constexpr long kConnectTimeoutMs = 3000;
    static constexpr long kReceiveTimeoutMs = 15000;
    // An answer larger than this is a broken or hostile server, not a document.
    static constexpr size_t kMaxResponse = 64u << 20;

    // Capacities of the cracked URL parts in characters, terminator included.
    static constexpr size_t kSchemeCapacity = 10;
    static constexpr size_t kHostCapacity = 100;
    static constexpr size_t kUserCapacity = 30;
    static constexpr size_t kPasswordCapacity = 30;
    static constexpr size_t kPathCapacity = 200;
    static constexpr size_t kExtraCapacity = 100;

private:
    bool Connect(const std::string& strUrl);
    bool CrackUrl(const std::string& strUrl);
    bool OpenRequest(const char* pszVerb, const char* pszPath);
    uint32_t GetResponseCode(int nResult);
    void ReadPhaseTimes();
    // Fills m_failure from the transfer's result (a CURLcode).
    void NoteFailure(int nResult, bool bSent);
    void PrepareTls();
    void GetResponseData(const char* pszPath, const char* pszVerb, uint32_t dwStatus, bool bWhole,
                         const ResultCallback& callback);

    void Trace(unsigned long nLine, const char* pszFunction, const char* pszKey, const char* pszValue);
    // Fills the error record (errno or the library's code and text) first.
    void TraceError(unsigned long nLine, const char* pszFunction, const char* pszKey, const char* pszValue,
                    uint32_t dwError, const char* pszText = nullptr);

    TraceCallback m_trace;
    CURL* m_hSession = nullptr;
    // libcurl has no separate connection object: this is the session handle
    // once it is bound to a cracked host and port.
    CURL* m_hConnect = nullptr;
    bool m_bSecure = false;
    std::string m_strUrl;
    // "" trusts the system store.
    std::string m_strCaFile;
    // The trust store and TLS sessions shared with every instance that trusts
    // the same CA file; null until the first request (or when it could not
    // be loaded, and libcurl loads the file itself).
    std::shared_ptr<CTlsTrust> m_pTrust;
    bool m_bTlsPrepared = false;
    // Cracked base URL; user, password, path and extra info are parsed and ignored.
    std::string m_strScheme;
    std::string m_strHost;
    std::string m_strUser;
    std::string m_strPassword;
    std::string m_strUrlPath;
    std::string m_strExtraInfo;
    int m_nPort = 0;
    std::string m_strBase; // scheme://host:port
    std::map<std::string, std::string> m_headers;
    curl_slist* m_pHeaderList = nullptr;
    // The answer of the request in flight.
    std::string m_response;
    std::vector<size_t> m_reads;
    bool m_bResponseFailed = false;
    HTTP_PHASE_TIMES m_times;
    uint32_t m_nLastStatus = 0;
    HTTP_FAILURE m_failure;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    const std::atomic<bool>* m_pAbort = nullptr;
    size_t m_cbMaxResponse = kMaxResponse;
    char m_szCurlError[256] = {};
};
