#include "module/CHttpClient.h"

#include "common/JsonUtil.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/module/RawHttpServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct TRACE {
    std::string strFile, strFunction, strKey, strValue;
    std::optional<uint32_t> error;
};

// Keeps every trace of a client.
struct TraceLog {
    std::vector<TRACE> traces;
    CHttpClient::TraceCallback Callback() {
        return [this](const char* pszFile, unsigned long nLine, const char* pszFunction, const char* pszKey,
                      const char* pszValue, CErrorMessage* pError) {
            EXPECT_GT(nLine, 0u);
            traces.push_back({pszFile, pszFunction, pszKey, pszValue ? pszValue : "(null)",
                              pError ? std::optional<uint32_t>(pError->m_dwError) : std::nullopt});
        };
    }
    std::vector<std::pair<std::string, std::string>> KeyValues() const {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& t : traces)
            pairs.emplace_back(t.strKey, t.strValue);
        return pairs;
    }
    const TRACE* Find(const std::string& strKey, const std::string& strValue) const {
        for (const auto& t : traces)
            if (t.strKey == strKey && t.strValue == strValue)
                return &t;
        return nullptr;
    }
};

struct ANSWER {
    int nCalls = 0;
    uint32_t dwStatus = 12345;
    Json::Value doc;
    std::string strPath, strVerb;
    CHttpClient::ResultCallback Callback() {
        return [this](const char* pszPath, const char* pszVerb, uint32_t dwStatus, Json::Value& response) {
            ++nCalls;
            strPath = pszPath;
            strVerb = pszVerb;
            this->dwStatus = dwStatus;
            doc = response;
        };
    }
};

std::string Styled(const Json::Value& doc) {
    std::string strText;
    JsonUtil::Json2String(doc, [&](std::string& s) { strText = s; });
    return strText;
}

std::string JsonResponse(int nStatus, const std::string& strReason, const std::string& strBody) {
    return "HTTP/1.1 " + std::to_string(nStatus) + " " + strReason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(strBody.size()) +
           "\r\n\r\n" + strBody;
}

} // namespace

TEST(CHttpClient, BaseUrlRules) {
    using KV = std::vector<std::pair<std::string, std::string>>;
    const std::string strLongHost(100, 'a');
    const std::string strHost99(99, 'b');
    const struct {
        const char* pszUrl;
        bool bConnected;
        bool bSecure;
        KV traces;
    } cases[] = {
        {nullptr, false, false, {{"URL", "NULL"}}},
        {"http://", false, false, {{"URL", "too short"}}},
        {"localhost:3181",
         true,
         true,
         {{"URL", "protocol is not defined. default value 'https://' is added."},
          {"URL", "https://localhost:3181"},
          {"SSL", "true"},
          {"WinHttpConnect", "TRUE"}}},
        {"HTTPS://localhost:3181/ignored?x=1",
         true,
         true,
         {{"URL", "HTTPS://localhost:3181/ignored?x=1"}, {"SSL", "true"}, {"WinHttpConnect", "TRUE"}}},
        {"http://localhost",
         true,
         false,
         {{"URL", "http://localhost"}, {"SSL", "false"}, {"WinHttpConnect", "TRUE"}}},
        {"Http://127.0.0.1:1",
         true,
         false,
         {{"URL", "Http://127.0.0.1:1"}, {"SSL", "false"}, {"WinHttpConnect", "TRUE"}}},
        // A scheme of its own is kept, and the client speaks only http(s).
        {"ftp://localhost/x",
         false,
         false,
         {{"URL", "ftp://localhost/x"}, {"SSL", "false"}, {"WinHttpCrackUrl", "FALSE"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszUrl ? c.pszUrl : "(null)");
        TraceLog log;
        CHttpClient client(c.pszUrl, log.Callback());
        EXPECT_EQ(client.IsConnected(), c.bConnected);
        EXPECT_EQ(client.IsSecure(), c.bSecure);
        EXPECT_EQ(log.KeyValues(), c.traces);
        for (const auto& t : log.traces) {
            EXPECT_EQ(t.strFile, "module/CHttpClient");
            EXPECT_EQ(t.error.has_value(), t.strKey == "WinHttpCrackUrl");
        }
    }

    // The host name buffer holds 99 characters.
    TraceLog longLog;
    CHttpClient longHost(("http://" + strLongHost + ":80/").c_str(), longLog.Callback());
    EXPECT_FALSE(longHost.IsConnected());
    ASSERT_NE(longLog.Find("WinHttpCrackUrl", "FALSE"), nullptr);
    EXPECT_EQ(longLog.Find("WinHttpCrackUrl", "FALSE")->strFunction, "CHttpClient::Connect");
    EXPECT_TRUE(longLog.Find("WinHttpCrackUrl", "FALSE")->error.has_value());
    CHttpClient host99(("http://" + strHost99 + ":80/").c_str(), nullptr);
    EXPECT_TRUE(host99.IsConnected());
}

TEST(CHttpClient, UnconnectedIgnoresHeadersAndSendsNothing) {
    for (const char* pszUrl : {static_cast<const char*>(nullptr), "1234567"}) {
        TraceLog log;
        CHttpClient client(pszUrl, log.Callback());
        log.traces.clear();
        client.SetHeader("Q-AGENT-GUID", "%s", "g");
        Json::Value body;
        ANSWER answer;
        EXPECT_FALSE(client.Request("/api/v1/plinta", "GET", body, answer.Callback()));
        EXPECT_EQ(answer.nCalls, 0);
        ASSERT_EQ(log.traces.size(), 1u);
        EXPECT_EQ(log.traces[0].strFunction, "CHttpClient::Request");
        EXPECT_EQ(log.KeyValues(),
                  (std::vector<std::pair<std::string, std::string>>{{"m_hConnect", "NULL"}}));
    }
}

TEST(CHttpClient, HeadersGoOutSortedByNameOnOneConnection) {
    RawHttpServer server(JsonResponse(200, "OK", "{\"ok\": true}"));
    TraceLog log;
    // The base URL's path is parsed and ignored.
    CHttpClient client((server.Url() + "/base/path").c_str(), log.Callback());
    ASSERT_TRUE(client.IsConnected());
    client.SetHeader("Q-AGENT-TICKET2", "%s", "t2");
    client.SetHeader("Q-AGENT-TICKET", "%s", "tk");
    client.SetHeader("Q-AGENT-ID", "%s", "");
    client.SetHeader("Q-AGENT-GUID", "%s", "first");
    client.SetHeader("Q-AGENT-GUID", "%s", "%d%s-not-a-format");
    client.SetHeader("X-Gone", "%s", "x");
    client.SetHeader("X-Gone", nullptr);
    client.SetHeader("X-Split", "%s", "a\r\nX-Injected: 1");

    int nSetHeaderTraces = 0;
    for (const auto& t : log.traces)
        nSetHeaderTraces += t.strFunction == "CHttpClient::SetHeader";
    EXPECT_EQ(nSetHeaderTraces, 6) << "one trace per new name, none for a replaced value";
    EXPECT_NE(log.Find("Q-AGENT-GUID", "first"), nullptr);
    EXPECT_NE(log.Find("Q-AGENT-ID", ""), nullptr);

    Json::Value body;
    body["command"] = "GLOBAL";
    body["count"] = 0;
    for (int i = 0; i < 2; ++i) {
        ANSWER answer;
        ASSERT_TRUE(client.Request("/api/v2/node", "POST", body, answer.Callback()));
        ASSERT_EQ(answer.nCalls, 1);
        EXPECT_EQ(answer.dwStatus, 200u);
        EXPECT_EQ(answer.strPath, "/api/v2/node");
        EXPECT_EQ(answer.strVerb, "POST");
        EXPECT_TRUE(answer.doc["ok"].asBool());
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(server.Connections(), 1) << "the instance keeps its connection";
    for (const auto& strRequest : requests) {
        const auto lines = RawHttpServer::HeaderLines(strRequest);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "POST /api/v2/node HTTP/1.1");
        std::vector<std::string> ours;
        for (const auto& strLine : lines) {
            if (strLine.rfind("Q-AGENT-", 0) == 0 || strLine.rfind("X-", 0) == 0)
                ours.push_back(strLine);
        }
        EXPECT_EQ(ours, (std::vector<std::string>{"Q-AGENT-GUID: %d%s-not-a-format",
                                                  "Q-AGENT-ID:", "Q-AGENT-TICKET: tk", "Q-AGENT-TICKET2: t2",
                                                  "X-Split: a"}));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "User-Agent: Quorve Agent/1.6.0"), lines.end());
        for (const auto& strLine : lines) {
            for (const char* pszUnwanted : {"Accept:", "Expect:", "Content-Type:"})
                EXPECT_NE(strLine.rfind(pszUnwanted, 0), 0u) << strLine;
        }
        EXPECT_EQ(RawHttpServer::Body(strRequest), Styled(body));
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), "Content-Length: " + std::to_string(Styled(body).size())),
            lines.end());
    }
}

TEST(CHttpClient, GetSendsTheNullDocument) {
    RawHttpServer server(JsonResponse(200, "OK", "{}"));
    CHttpClient client(server.Url().c_str(), nullptr);
    Json::Value body;
    ANSWER answer;
    ASSERT_TRUE(client.Request("/api/v1/plinta", "GET", body, answer.Callback()));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto lines = RawHttpServer::HeaderLines(requests[0]);
    EXPECT_EQ(lines[0], "GET /api/v1/plinta HTTP/1.1");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: 4"), lines.end());
    EXPECT_EQ(RawHttpServer::Body(requests[0]), "null");
}

TEST(CHttpClient, TracesOfOneRequestInOrder) {
    const std::string strAnswer = "{\"a\": 1}";
    RawHttpServer server(JsonResponse(200, "OK", strAnswer));
    TraceLog log;
    CHttpClient client(server.Url().c_str(), log.Callback());
    log.traces.clear();
    Json::Value body(Json::objectValue);
    ANSWER answer;
    ASSERT_TRUE(client.Request("/p", "POST", body, answer.Callback()));
    ASSERT_GE(log.traces.size(), 5u);
    const std::vector<std::vector<std::string>> expected{
        {"CHttpClient::OpenRequest", "POST", "/p"},
        {"CHttpClient::OpenRequest", "hRequest", "TRUE"},
        {"CHttpClient::Request", "WinHttpSendRequest", Styled(body)},
        {"CHttpClient::Request", "GetResponseCode", "200"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((std::vector<std::string>{log.traces[i].strFunction, log.traces[i].strKey,
                                            log.traces[i].strValue}),
                  expected[i]);
    }
    size_t nRead = 0;
    for (size_t i = expected.size(); i < log.traces.size(); ++i) {
        EXPECT_EQ(log.traces[i].strFunction, "CHttpClient::GetResponseData");
        EXPECT_EQ(log.traces[i].strKey, "WinHttpReadData");
        nRead += std::stoul(log.traces[i].strValue);
    }
    EXPECT_EQ(nRead, strAnswer.size());
}

TEST(CHttpClient, AnswersAndWhatTheCallbackGets) {
    const std::string strHtml = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    const struct {
        const char* pszName;
        std::string strResponse;
        bool bCallback;
        uint32_t dwStatus;
        const char* pszDoc; // null: a null document
    } cases[] = {
        {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, nullptr},
        {"empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, nullptr},
        {"html error page",
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(strHtml.size()) + "\r\n\r\n" + strHtml,
         false, 0, nullptr},
        {"422 with JSON", JsonResponse(422, "Unprocessable Entity", "{\"error\": \"bad\"}"), true, 422,
         "{\"error\": \"bad\"}"},
        {"201 is passed as it is", JsonResponse(201, "Created", "{\"id\": \"7\"}"), true, 201,
         "{\"id\": \"7\"}"},
        {"trailing text after the document", JsonResponse(200, "OK", "{\"a\": [1, 2]} trailing"), true, 200,
         "{\"a\": [1, 2]}"},
        {"chunked JSON",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"b\":\r\n4\r\n 2}\n\r\n0\r\n\r\n", true,
         200, "{\"b\": 2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        RawHttpServer server(c.strResponse);
        TraceLog log;
        CHttpClient client(server.Url().c_str(), log.Callback());
        Json::Value body;
        ANSWER answer;
        EXPECT_TRUE(client.Request("/x", "POST", body, answer.Callback()));
        EXPECT_EQ(answer.nCalls, c.bCallback ? 1 : 0);
        if (c.bCallback) {
            EXPECT_EQ(answer.dwStatus, c.dwStatus);
            Json::Value expected;
            if (c.pszDoc) {
                ASSERT_TRUE(
                    JsonUtil::String2Json(c.pszDoc, static_cast<uint32_t>(strlen(c.pszDoc)), &expected));
            }
            EXPECT_EQ(answer.doc, expected);
        }
        const TRACE* p422 = log.Find("HTTP_STATUS", "422");
        EXPECT_EQ(p422 != nullptr, c.dwStatus == 422);
        if (p422) {
            EXPECT_EQ(p422->strFunction, "CHttpClient::GetResponseCode");
        }
    }
}

// An answer that does not arrive whole is no answer: its status line may
// say 200, but the callback gets status 0 and a null document, as after a
// time-out, so nobody takes the missing body for an empty one.
TEST(CHttpClient, AnswersThatDoNotArriveWholeEndWithStatusZero) {
    const std::string strDocument = "{\"id\": \"dev-1\"}";
    const struct {
        const char* pszName;
        std::string strResponse;
        RAW_ANSWER answer;
    } cases[] = {
        {"cut off after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n",
         RAW_ANSWER::THEN_CLOSE},
        {"cut off in the body", JsonResponse(200, "OK", strDocument + std::string(100, ' ')).substr(0, 80),
         RAW_ANSWER::THEN_CLOSE},
        {"cut off in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"b\":\r\n",
         RAW_ANSWER::THEN_CLOSE},
        // A document that would parse, but behind more bytes than the cap.
        {"over the size cap",
         JsonResponse(200, "OK", strDocument + std::string(CHttpClient::kMaxResponse, ' ')),
         RAW_ANSWER::WHOLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        RawHttpServer server(c.strResponse, c.answer);
        TraceLog log;
        CHttpClient client(server.Url().c_str(), log.Callback());
        Json::Value body;
        ANSWER answer;
        EXPECT_TRUE(client.Request("/api/v2/node", "POST", body, answer.Callback()));
        ASSERT_EQ(answer.nCalls, 1);
        EXPECT_EQ(answer.dwStatus, 0u);
        EXPECT_TRUE(answer.doc.isNull());
        EXPECT_NE(log.Find("GetResponseCode", "0"), nullptr);
    }
}

// A server that sends one byte a second passes every per-phase time-out; the
// deadline of the instance ends the request, and no request starts after it.
TEST(CHttpClient, TheDeadlineEndsAnAnswerThatTrickles) {
    RawHttpServer server(JsonResponse(200, "OK", "{\"id\": \"dev-1\"}"), RAW_ANSWER::ONE_BYTE_A_SECOND);
    TraceLog log;
    CHttpClient client(server.Url().c_str(), log.Callback());
    client.SetDeadline(std::chrono::seconds(3));
    Json::Value body;
    ANSWER answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Request("/api/v2/node", "POST", body, answer.Callback()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    ASSERT_EQ(answer.nCalls, 1);
    EXPECT_EQ(answer.dwStatus, 0u);
    EXPECT_TRUE(answer.doc.isNull());

    ANSWER late;
    EXPECT_FALSE(client.Request("/api/v2/node", "POST", body, late.Callback()));
    EXPECT_EQ(late.nCalls, 0);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A stop never waits for a server: the abort flag ends a request that
// trickles within about a second, long before its deadline, and no request
// starts while it is set. The per-request cap makes a larger answer none.
TEST(CHttpClient, AbortFlagAndSizeCapEndARequest) {
    RawHttpServer server(JsonResponse(200, "OK", "{\"id\": \"dev-1\"}"), RAW_ANSWER::ONE_BYTE_A_SECOND);
    CHttpClient client(server.Url().c_str(), nullptr);
    client.SetDeadline(std::chrono::seconds(30));
    std::atomic<bool> bAbort{false};
    client.SetAbortFlag(&bAbort);
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bAbort = true;
    });
    Json::Value body;
    ANSWER answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Request("/api/v2/node", "POST", body, answer.Callback()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    aborter.join();
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    ASSERT_EQ(answer.nCalls, 1);
    EXPECT_EQ(answer.dwStatus, 0u);
    EXPECT_TRUE(answer.doc.isNull());
    ANSWER late;
    EXPECT_FALSE(client.Request("/api/v2/node", "POST", body, late.Callback()));
    EXPECT_EQ(late.nCalls, 0);
    EXPECT_EQ(server.Requests().size(), 1u);

    const std::string strDocument = "{\"id\": \"" + std::string(2000, 'a') + "\"}";
    RawHttpServer large(JsonResponse(200, "OK", strDocument), RAW_ANSWER::WHOLE);
    for (const size_t cbMax : {strDocument.size(), strDocument.size() - 1}) {
        CHttpClient capped(large.Url().c_str(), nullptr);
        capped.SetMaxResponse(cbMax);
        ANSWER got;
        EXPECT_TRUE(capped.Request("/api/v1/plinta", "GET", body, got.Callback()));
        EXPECT_EQ(got.dwStatus, cbMax == strDocument.size() ? 200u : 0u) << cbMax;
    }
}

TEST(CHttpClient, RefusedConnectionIsNotSent) {
    const int nPort = FreeLoopbackPort();
    TraceLog log;
    CHttpClient client(("http://127.0.0.1:" + std::to_string(nPort)).c_str(), log.Callback());
    ASSERT_TRUE(client.IsConnected());
    Json::Value body;
    ANSWER answer;
    EXPECT_FALSE(client.Request("/api/v2/node", "POST", body, answer.Callback()));
    EXPECT_EQ(answer.nCalls, 0);
    const TRACE* pFailed = log.Find("WinHttpSendRequest", "FALSE");
    ASSERT_NE(pFailed, nullptr);
    EXPECT_EQ(pFailed->strFunction, "CHttpClient::Request");
    ASSERT_TRUE(pFailed->error.has_value());
    EXPECT_EQ(*pFailed->error, static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_EQ(client.m_dwError, static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_STRNE(client.m_szMessage, "");
    EXPECT_EQ(log.Find("GetResponseCode", "0"), nullptr);
}

TEST(CHttpClient, VerbOrPathThatWouldSplitTheRequestIsNotOpened) {
    RawHttpServer server(JsonResponse(200, "OK", "{}"));
    const struct {
        const char* pszVerb;
        const char* pszPath;
    } cases[] = {
        {"GET /evil HTTP/1.1\r\nX-Injected:", "/x"}, {"GET", "/x HTTP/1.1\r\nX-Injected: 1"}, {"", "/x"}};
    for (const auto& c : cases) {
        TraceLog log;
        CHttpClient client(server.Url().c_str(), log.Callback());
        Json::Value body;
        ANSWER answer;
        EXPECT_FALSE(client.Request(c.pszPath, c.pszVerb, body, answer.Callback()));
        EXPECT_EQ(answer.nCalls, 0);
        ASSERT_NE(log.Find("WinHttpOpenRequest", "NULL"), nullptr);
        EXPECT_NE(log.Find("hRequest", "FALSE"), nullptr);
    }
    EXPECT_TRUE(server.Requests().empty());
}

// A server that takes the request and never answers: after the receive
// time-out (15 s) the callback gets status 0 and a null document.
TEST(CHttpClient, SilentServerEndsWithStatusZero) {
    RawHttpServer server("", true);
    CHttpClient client(server.Url().c_str(), nullptr);
    Json::Value body;
    ANSWER answer;
    answer.doc = "not yet";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Request("/api/v2/node", "POST", body, answer.Callback()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(answer.nCalls, 1);
    EXPECT_EQ(answer.dwStatus, 0u);
    EXPECT_TRUE(answer.doc.isNull());
    EXPECT_GE(elapsed, std::chrono::milliseconds(CHttpClient::kReceiveTimeoutMs - 1000));
    EXPECT_EQ(server.Requests().size(), 1u);
}
