#include "agent/CAgent.h"
#include "common/CTesterMetrics.h"
#include "common/Globals.h"
#include "common/JsonUtil.h"
#include "module/CHttpClient.h"
#include "tests/agent/AgentTestServer.h"
#include "tests/fixtures/process/TestProcess.h"
#include "tests/module/RawHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
// Exposes the message server the registration chose.
class CProbeAgent : public CAgent {
public:
    using CAgent::CAgent;
    // Its session's events call into the agent: none may come once its
    // destruction has begun.
    ~CProbeAgent() override { DetachSession(); }
    std::string Server() const { return m_strServer; }
};

Json::Value Parse(const std::string& strText) {
    Json::Value v;
    JsonUtil::String2Json(strText.data(), static_cast<uint32_t>(strText.size()), &v);
    return v;
}

bool FileExists(const std::string& strPath) {
    struct stat st {};
    return stat(strPath.c_str(), &st) == 0;
}

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct RegistrationFixture : ::testing::Test {
    TempDir dir;
    CAgentTestServer server;
    std::unique_ptr<CProbeAgent> agent;
    void SetUp() override {
        mkdir((dir.Path() + "/Data").c_str(), 0755);
        agent = std::make_unique<CProbeAgent>(3, dir.Path());
        agent->m_strUrl = server.Url();
        Json::Value global;
        global["Agent"]["DeviceId"] = Json::Value();
        global["System"]["ip"] = "1.2.3.4";
        global["count"] = 17;
        agent->m_global.SetSource(std::make_shared<const Json::Value>(global));
    }
    // The agent's GLOBAL document as its next registration sends it.
    Json::Value Global() {
        Json::Value out;
        agent->BuildGlobal(out);
        return out;
    }
    void TearDown() override {
        agent.reset();
        EXPECT_FALSE(g_bRegistering);
    }
    // What fn prints on the console.
    template <typename Fn> std::string Printed(Fn fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
};
} // namespace

TEST_F(RegistrationFixture, RequestCarriesIdentityHeadersInOrderAndTheGlobalBody) {
    agent->m_strGuid = "2-" + std::string(38, 'g'); // 40 characters, sent cut to 38
    agent->m_strId = "";
    agent->m_strTicket = "";
    server.Answer(422, "{}");
    const int nRestApi = g_nRestApiCount;
    EXPECT_FALSE(agent->RegisterToServer2());
    EXPECT_FALSE(agent->RegisterToServer2());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The client sends the table sorted by name; the test server's parser
    // drops headers whose value is empty (the client's own tests check those
    // on the wire), so a new agent's ID and TICKET do not show up here.
    std::map<std::string, std::string> headers(requests[0].headers.begin(), requests[0].headers.end());
    EXPECT_EQ(headers["Q-AGENT-GUID"], "2-" + std::string(36, 'g'));
    EXPECT_EQ(headers.count("Q-AGENT-ID") + headers.count("Q-AGENT-TICKET"), 0u);
    EXPECT_EQ(headers["Q-AGENT-TICKET2"].size(), 36u);
    std::map<std::string, std::string> next(requests[1].headers.begin(), requests[1].headers.end());
    EXPECT_NE(headers["Q-AGENT-TICKET2"], next["Q-AGENT-TICKET2"]);

    const Json::Value body = Parse(requests[0].strBody);
    EXPECT_EQ(body["guid"].asString(), "2-" + std::string(36, 'g'));
    EXPECT_EQ(body["ticket"].asString(), "");
    EXPECT_EQ(body["status"].asString(), "online");
    EXPECT_EQ(body["cause"].asString(), "VAGENT");
    EXPECT_FALSE(body["vm"].asBool());
    EXPECT_EQ(body["command"].asString(), "GLOBAL");
    EXPECT_EQ(body["count"].asInt(), 0);
    EXPECT_EQ(body["health"].asInt(), 3);
    // No cached address yet: "System"."ip" keeps its value.
    EXPECT_EQ(body["System"]["ip"].asString(), "1.2.3.4");
    // A failed answer changes nothing but the slot counts.
    EXPECT_EQ(agent->m_strGuid, "2-" + std::string(38, 'g'));
    EXPECT_EQ(agent->m_stat[0].m_dwCount, 2u);
    EXPECT_EQ(agent->m_stat[1].m_dwCount, 2u);
    EXPECT_EQ(g_nRestApiCount, nRestApi);
}

TEST_F(RegistrationFixture, SuccessTakesTheIdentityTheCaAndTheFirstMatchingServer) {
    std::strcpy(agent->m_szIpAddress, "10.0.0.9");
    const std::string strUrl = agent->m_strUrl;
    Json::Value answer;
    answer["id"] = "dev-77";
    answer["guid"] = "2-new";
    answer["ticket"] = "tk-77";
    answer["Profile"]["Server"]["ca"] = "-----BEGIN CERTIFICATE-----\nX\n";
    Json::Value servers(Json::arrayValue);
    servers.append("not an object");
    servers.append(Json::Value()); // null element
    Json::Value broken;
    broken["api"] = strUrl;
    broken["message"] = Json::Value(Json::arrayValue);
    servers.append(broken);
    Json::Value other;
    other["api"] = "http://elsewhere:1";
    other["message"] = "ssl://wrong:1";
    servers.append(other);
    Json::Value match;
    match["api"] = strUrl;
    match["message"] = "127.0.0.1:1"; // nothing listens: the connect fails later, quietly
    servers.append(match);
    Json::Value late;
    late["api"] = strUrl;
    late["message"] = "ssl://late:1";
    servers.append(late);
    answer["Settings"]["Servers"] = servers;
    server.Answer(200, JsonUtil::Json2CompactString(answer));

    bool bOk = false;
    const std::string strOut = Printed([&] { bOk = agent->RegisterToServer2(); });
    EXPECT_TRUE(bOk);
    EXPECT_NE(strOut.find("CAgentHelper3::ApplyProfile \"message\" is not a string"), std::string::npos)
        << strOut;
    EXPECT_EQ(agent->m_strId, "dev-77");
    EXPECT_EQ(agent->m_strGuid, "2-new");
    EXPECT_EQ(agent->m_strTicket, "tk-77");
    const Json::Value global = Global();
    EXPECT_EQ(global["Agent"]["DeviceId"].asString(), "dev-77");
    EXPECT_EQ(global["Agent"]["DeviceGuid"].asString(), "2-new");
    EXPECT_EQ(global["Agent"]["DeviceTicket"].asString(), "tk-77");
    EXPECT_EQ(global["System"]["ip"].asString(), "10.0.0.9");
    EXPECT_EQ(ReadAll(agent->GetPathRecord().m_strCaFile), "-----BEGIN CERTIFICATE-----\nX\n");
    EXPECT_EQ(agent->Server(), "tcp://127.0.0.1:1");
    EXPECT_EQ(Parse(server.Requests()[0].strBody)["System"]["ip"].asString(), "10.0.0.9");

    // The next registration sends the new identity; an answer without "ca" deletes the file.
    Json::Value second;
    second["id"] = "dev-77";
    server.Answer(200, JsonUtil::Json2CompactString(second));
    EXPECT_TRUE(agent->RegisterToServer2());
    const auto wire = server.Requests()[1].headers;
    std::map<std::string, std::string> headers(wire.begin(), wire.end());
    EXPECT_EQ(headers["Q-AGENT-GUID"], "2-new");
    EXPECT_EQ(headers["Q-AGENT-ID"], "dev-77");
    EXPECT_EQ(headers["Q-AGENT-TICKET"], "tk-77");
    EXPECT_EQ(headers.size(), 4u);
    EXPECT_FALSE(FileExists(agent->GetPathRecord().m_strCaFile));
    // Missing members replace the old ones with empty texts.
    EXPECT_EQ(agent->m_strGuid, "");
    EXPECT_EQ(agent->m_strTicket, "");
    // No server matched this time: the message server stays.
    EXPECT_EQ(agent->Server(), "tcp://127.0.0.1:1");
    agent->DisconnectFromServer("test");
}

// The certificate file is only rewritten when the answer's certificate differs
// from what it holds, so an unchanged one is never flushed to disk again.
TEST_F(RegistrationFixture, CaFileIsReplacedOnlyWhenItsBytesChange) {
    const std::string strCaFile = agent->GetPathRecord().m_strCaFile;
    auto inode = [&] {
        struct stat st {};
        return stat(strCaFile.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    struct {
        const char* pszCa;
        bool bRewritten;
    } const steps[] = {
        {"-----A-----\n", true},   // no file yet
        {"-----A-----\n", false},  // same bytes: left in place
        {"-----B-----\n", true},   // same length, other bytes
        {"-----B-----\nxx", true}, // longer
        {"-----B-----", true},     // a prefix of what is held
        {"-----B-----", false},
    };
    ino_t before = inode();
    for (const auto& step : steps) {
        Json::Value answer;
        answer["id"] = "dev-ca";
        answer["Profile"]["Server"]["ca"] = step.pszCa;
        server.Answer(200, JsonUtil::Json2CompactString(answer));
        ASSERT_TRUE(agent->RegisterToServer2()) << step.pszCa;
        EXPECT_EQ(ReadAll(strCaFile), step.pszCa);
        // The writer replaces files through a rename, so a new inode means a rewrite.
        EXPECT_EQ(inode() != before, step.bRewritten) << step.pszCa;
        before = inode();
    }
}

// A link planted under the agent's CA file name: the registration's CA
// replaces the link, also when what it leads to holds the very same bytes
// (a link holds none of its own), and never writes through it.
TEST_F(RegistrationFixture, ALinkUnderTheCaFileNameIsReplacedNotWrittenThrough) {
    const std::string strCaFile = agent->GetPathRecord().m_strCaFile;
    const std::string strCa = "-----BEGIN CERTIFICATE-----\nX\n";
    TempDir elsewhere;
    for (const std::string& strVictimText : {std::string("victim"), strCa}) {
        SCOPED_TRACE(strVictimText);
        const std::string strVictim = elsewhere.Path() + "/file";
        std::ofstream(strVictim) << strVictimText;
        unlink(strCaFile.c_str());
        ASSERT_EQ(symlink(strVictim.c_str(), strCaFile.c_str()), 0);
        Json::Value answer;
        answer["id"] = "dev-link";
        answer["Profile"]["Server"]["ca"] = strCa;
        server.Answer(200, JsonUtil::Json2CompactString(answer));
        bool bRegistered = false;
        const std::string strOut = Printed([&] { bRegistered = agent->RegisterToServer2(); });
        ASSERT_TRUE(bRegistered);
        EXPECT_EQ(ReadAll(strVictim), strVictimText);
        struct stat st {};
        ASSERT_EQ(lstat(strCaFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadAll(strCaFile), strCa);
        EXPECT_NE(strOut.find(strCaFile +
                              " was a symbolic link: replaced by the file itself, what it led to is "
                              "untouched\n"),
                  std::string::npos)
            << strOut;
    }
}

// An agent with an identity, a certificate file and a message server: what
// a failed registration must leave as it is.
struct KnownAgentFixture : RegistrationFixture {
    void SetUp() override {
        RegistrationFixture::SetUp();
        agent->m_strId = "keep-id";
        agent->m_strTicket = "keep-tk";
        agent->m_strGuid = "2-keep";
        agent->m_global.SetIdentity("2-keep", "keep-id", "keep-tk");
        std::ofstream(agent->GetPathRecord().m_strCaFile) << "-----KEEP-----\n";
        agent->SetMessageServer("tcp://127.0.0.1:1");
    }
    void TearDown() override {
        agent->DisconnectFromServer("test");
        RegistrationFixture::TearDown();
    }
    // One registration that must fail and change nothing; what it printed.
    std::string FailsAndKeepsAll(const std::string& strWhat) {
        bool bOk = true;
        const uint64_t nAnswers = agent->m_stat[1].m_dwCount;
        const std::string strOut = Printed([&] { bOk = agent->RegisterToServer2(); });
        EXPECT_FALSE(bOk) << strWhat;
        EXPECT_FALSE(g_bRegistering) << strWhat;
        EXPECT_EQ(agent->m_strId, "keep-id") << strWhat;
        EXPECT_EQ(agent->m_strTicket, "keep-tk") << strWhat;
        EXPECT_EQ(agent->m_strGuid, "2-keep") << strWhat;
        EXPECT_EQ(Global()["Agent"]["DeviceId"].asString(), "keep-id") << strWhat;
        EXPECT_EQ(ReadAll(agent->GetPathRecord().m_strCaFile), "-----KEEP-----\n") << strWhat;
        EXPECT_EQ(agent->Server(), "tcp://127.0.0.1:1") << strWhat;
        // Counted as one answer (its status may be 0), never as more.
        EXPECT_LE(agent->m_stat[1].m_dwCount, nAnswers + 1) << strWhat;
        return strOut;
    }
};

TEST_F(KnownAgentFixture, AnswersThatAreNotRegistrationDocumentsFail) {
    const char* answers[] = {
        "[1,2]",
        "\"text\"",
        "5",
        "{\"id\": {\"a\": 1}}",
        "{\"id\": \"d\", \"guid\": [1]}",
        "{\"id\": \"d\", \"ticket\": {\"t\": 5}}",
        "{\"id\": \"d\", \"Profile\": \"x\"}",
        "{\"id\": \"d\", \"Profile\": {\"Server\": []}}",
        "{\"id\": \"d\", \"Settings\": 3}",
        "<html>not json</html>",
    };
    std::string strOut;
    for (const char* pszAnswer : answers) {
        server.Answer(200, pszAnswer);
        strOut += FailsAndKeepsAll(pszAnswer);
    }
    EXPECT_NE(strOut.find("answer 200 is not a registration document"), std::string::npos) << strOut;
}

// The device id becomes the MQTT client id and a level of the agent's
// topics: one that MQTT cannot carry there fails the registration, so no
// subscription turns into a wildcard over other agents' topics.
TEST_F(KnownAgentFixture, DeviceIdsThatMqttCannotCarryFail) {
    const struct {
        std::string strAnswer;
        const char* pszWhy;
    } cases[] = {
        {"", "is empty"},
        {"{}", "is empty"},
        {"{\"id\": null, \"ticket\": \"t\"}", "is empty"},
        {"{\"id\": \"\"}", "is empty"},
        {"{\"id\": \"+\"}", "wildcard"},
        {"{\"id\": \"dev/#\"}", "wildcard"},
        {"{\"id\": \"a+b\"}", "wildcard"},
        {"{\"id\": \"dev\\u0000x\"}", "NUL"},
        {"{\"id\": \"dev\xff\"}", "not UTF-8"},
        {"{\"id\": \"" + std::string(70000, 'd') + "\"}", "too long"},
    };
    for (const auto& c : cases) {
        server.Answer(200, c.strAnswer);
        const std::string strOut = FailsAndKeepsAll(c.strAnswer.substr(0, 40));
        EXPECT_NE(strOut.find(c.pszWhy), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("registration failed"), std::string::npos) << strOut;
    }
}

// A 200 whose body does not arrive whole is no registration answer.
TEST_F(KnownAgentFixture, AnswersThatDoNotArriveWholeChangeNothing) {
    const std::string strDocument = R"({"id": "dev-new", "guid": "2-new", "ticket": "tk-new"})";
    auto response = [](const std::string& strBody) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
    };
    const struct {
        const char* pszName;
        std::string strResponse;
        RAW_ANSWER answer;
    } cases[] = {
        {"cut off after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n",
         RAW_ANSWER::THEN_CLOSE},
        {"cut off in the body", response(strDocument + std::string(50, ' ')).substr(0, 120),
         RAW_ANSWER::THEN_CLOSE},
        {"over the size cap", response(strDocument + std::string(CHttpClient::kMaxResponse, ' ')),
         RAW_ANSWER::WHOLE},
    };
    for (const auto& c : cases) {
        RawHttpServer raw(c.strResponse, c.answer);
        agent->m_strUrl = raw.Url();
        FailsAndKeepsAll(c.pszName);
    }
}

// A server that sends its answer one byte a second holds one registration,
// and with it every agent's, only up to the deadline.
TEST_F(KnownAgentFixture, ATricklingServerHoldsTheRegistrationOnlyToTheDeadline) {
    RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"id\": \"dev-late\"}   ",
                      RAW_ANSWER::ONE_BYTE_A_SECOND);
    agent->m_strUrl = raw.Url();
    agent->m_registrationDeadline = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    FailsAndKeepsAll("trickling");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// "id", "guid" and "ticket" as numbers or booleans are taken as the JSON
// library's text of them.
TEST_F(RegistrationFixture, NumbersAndBooleansInTheIdentityAreTakenAsText) {
    const struct {
        const char* pszAnswer;
        const char* pszId;
        const char* pszGuid;
        const char* pszTicket;
    } cases[] = {
        {R"({"id": 123, "guid": true, "ticket": false})", "123", "true", "false"},
        {R"({"id": -7, "guid": "2-g", "ticket": 18446744073709551615})", "-7", "2-g", "18446744073709551615"},
        {R"({"id": 1.5, "ticket": null})", "1.5", "", ""},
        {R"({"id": true})", "true", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszAnswer);
        server.Answer(200, c.pszAnswer);
        EXPECT_TRUE(agent->RegisterToServer2());
        EXPECT_EQ(agent->m_strId, c.pszId);
        EXPECT_EQ(agent->m_strGuid, c.pszGuid);
        EXPECT_EQ(agent->m_strTicket, c.pszTicket);
        const Json::Value global = Global();
        EXPECT_EQ(global["Agent"]["DeviceId"].asString(), c.pszId);
        EXPECT_EQ(global["Agent"]["DeviceTicket"].asString(), c.pszTicket);
    }
    // The next registration sends them back as text.
    const auto wire = server.Requests().back().headers;
    std::map<std::string, std::string> headers(wire.begin(), wire.end());
    EXPECT_EQ(headers["Q-AGENT-ID"], "1.5");
}

// The answer reader on the bytes of a body, as a fuzzer drives it.
TEST(RegistrationAnswer, ReadsTheBytesOfABody) {
    const std::string strUrl = "http://x:1";
    const struct {
        std::string strBody;
        bool bRead;
        const char* pszServer; // null: none chosen
    } cases[] = {
        {"", false, nullptr},
        {"{\"id\": \"d\"", false, nullptr},
        {"{\"id\": \"d\"} trailing", true, nullptr},
        {R"({"id": "d", "Settings": {"Servers": [{"api": "x:1", "message": 5}, {"api": "http://x:1",
            "message": "tcp://m:1"}]}})",
         true, "tcp://m:1"},
        {std::string("{\"id\": \"d\0\"}", 12), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strBody);
        REGISTRATION_ANSWER answer;
        std::string strWhy;
        EXPECT_EQ(ReadRegistrationAnswer(c.strBody.data(), c.strBody.size(), strUrl, answer, &strWhy),
                  c.bRead)
            << strWhy;
        EXPECT_EQ(answer.bMessageServer, c.pszServer != nullptr);
        if (c.pszServer) {
            EXPECT_EQ(answer.strMessageServer, c.pszServer);
        }
    }
}

TEST_F(RegistrationFixture, OneRegistrationAtATimeAndNoUrlSaysWhy) {
    bool bOk = true;
    g_bRegistering = true;
    EXPECT_EQ(Printed([&] { bOk = agent->RegisterToServer2(); }), "");
    EXPECT_FALSE(bOk);
    EXPECT_TRUE(g_bRegistering);
    g_bRegistering = false;
    EXPECT_TRUE(server.Requests().empty());

    agent->m_strUrl.clear();
    EXPECT_EQ(Printed([&] { bOk = agent->RegisterToServer2(); }),
              "             RESTAPI \n    m_config.bServer true\n");
    EXPECT_FALSE(bOk);
    agent->m_strUrl = server.Url();
    agent->m_config.bServer = false;
    EXPECT_NE(Printed([&] { bOk = agent->RegisterToServer2(); }).find("m_config.bServer false"),
              std::string::npos);
    EXPECT_FALSE(bOk);
    EXPECT_TRUE(server.Requests().empty());

    // A server that is not there: false, nothing counted as answered.
    agent->m_config.bServer = true;
    agent->m_strUrl = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    EXPECT_FALSE(agent->RegisterToServer2());
    EXPECT_EQ(agent->m_stat[0].m_dwCount, 0u);
    EXPECT_EQ(agent->m_stat[1].m_dwCount, 0u);
}

TEST_F(RegistrationFixture, TwoAgentsOnTwoThreadsPostOneAtATime) {
    CProbeAgent other(4, dir.Path());
    other.m_strUrl = server.Url();
    server.Delay(500);
    server.Answer(200, "{\"id\": \"d\"}");
    std::atomic<bool> bFirst{false};
    std::thread first([&] { bFirst = agent->RegisterToServer2(); });
    ASSERT_TRUE(WaitUntil([] { return g_bRegistering.load(); }));
    // The flag is taken: the second agent skips this turn without a request.
    EXPECT_FALSE(other.RegisterToServer2());
    first.join();
    EXPECT_TRUE(bFirst);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(other.m_stat[0].m_dwCount, 0u);
    server.Delay(0);
    EXPECT_TRUE(other.RegisterToServer2());
    EXPECT_EQ(server.Requests().size(), 2u);
}

// A connect to a broker that never answers stays pending: the agent's next
// passes wait for it instead of registering again.
TEST_F(RegistrationFixture, RunLoopDoesNotRegisterAgainWhileTheConnectIsPending) {
    int nPort = 0;
    const int nListener = ListenOnLoopback(4, &nPort);
    ASSERT_GE(nListener, 0);
    const std::string strBroker = "tcp://127.0.0.1:" + std::to_string(nPort);

    Json::Value answer;
    answer["id"] = "dev-p";
    answer["ticket"] = "tk-p";
    Json::Value entry;
    entry["api"] = agent->m_strUrl;
    entry["message"] = strBroker;
    answer["Settings"]["Servers"].append(entry);
    server.Answer(200, JsonUtil::Json2CompactString(answer));
    const int nRestApi = g_nRestApiCount;
    Printed([&] { agent->RunLoop(); });
    ASSERT_EQ(g_nRestApiCount, nRestApi + 1);
    ASSERT_TRUE(agent->IsConnectPending());
    for (int n = 0; n < 5; ++n)
        agent->RunLoop();
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(g_nRestApiCount, nRestApi + 1);
    agent->DisconnectFromServer("test");
    close(nListener);
    // With the connect gone the agent registers again.
    Printed([&] { agent->RunLoop(); });
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(RegistrationFixture, RunLoopRegistersAnUnconnectedAgent) {
    const int nRestApi = g_nRestApiCount;
    agent->m_strUrl.clear();
    Json::Value global = *agent->m_global.Source();
    global["System"]["CPU"]["rate"] = -1;
    agent->m_global.SetSource(std::make_shared<const Json::Value>(global));
    Printed([&] { agent->RunLoop(); });
    // The address is looked up on every pass, connected or not.
    EXPECT_NE(agent->m_szIpAddress[0], '\0');
    EXPECT_EQ(g_nRestApiCount, nRestApi);
    EXPECT_EQ(agent->m_tRegistered, 0u);

    agent->m_strUrl = server.Url();
    server.Answer(200, "{\"id\": \"dev-9\", \"ticket\": \"t\"}");
    const uint32_t tBefore = static_cast<uint32_t>(time(nullptr));
    agent->RunLoop();
    EXPECT_EQ(g_nRestApiCount, nRestApi + 1);
    EXPECT_GE(agent->m_tRegistered, tBefore);
    EXPECT_LE(agent->m_tRegistered, tBefore + 5);
    EXPECT_EQ(agent->m_strId, "dev-9");
    // The body carried the cached address and the pass's processor figure.
    const Json::Value sent = Parse(server.Requests()[0].strBody);
    EXPECT_EQ(sent["System"]["ip"].asString(), agent->m_szIpAddress);
    EXPECT_GE(sent["System"]["CPU"]["rate"].asInt(), 0);
    EXPECT_LE(sent["System"]["CPU"]["rate"].asInt(), 99);
    // No message server in the answer: the agent stays unconnected and registers again.
    agent->RunLoop();
    EXPECT_EQ(g_nRestApiCount, nRestApi + 2);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// A CA file that cannot be written fails the registration (the agent has
// nothing to connect with) but keeps the identity the server issued; the
// first failure is one line that names the file, every one is counted, and
// the server's part counts as answered.
TEST_F(RegistrationFixture, ACaFileThatCannotBeWrittenFailsTheRegistrationOnceSaid) {
    CTesterMetrics metrics;
    agent->m_pMetrics = &metrics;
    const std::string strCaFile = agent->GetPathRecord().m_strCaFile;
    // Root passes every mode bit: a folder in the file's place stops the rename.
    ASSERT_EQ(mkdir(strCaFile.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((strCaFile + "/held").c_str(), 0755), 0);
    Json::Value answer;
    answer["id"] = "dev-nospace";
    answer["Profile"]["Server"]["ca"] = "-----BEGIN CERTIFICATE-----\nX\n";
    std::string strOut;
    for (int i = 0; i < 2; ++i) {
        server.Answer(200, JsonUtil::Json2CompactString(answer));
        bool bRegistered = true;
        strOut += Printed([&] { bRegistered = agent->RegisterToServer2(); });
        EXPECT_FALSE(bRegistered);
    }
    EXPECT_EQ(strOut,
              "        write failed " + strCaFile +
                  ": 21 Is a directory; further failures of agents' certificate files are counted, not "
                  "shown\n");
    EXPECT_EQ(metrics.writeFailures.Total(), 2u);
    EXPECT_EQ(metrics.registrations[CTesterMetrics::REGISTRATION_OK].load(), 2u);
    EXPECT_EQ(agent->m_strId, "dev-nospace");
    EXPECT_EQ(agent->SessionState(), CServer2::SESSION_STATE::kIdle);
    agent->m_pMetrics = nullptr;
}
