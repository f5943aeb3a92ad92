/*
 * Checks the development server from the outside: its exit codes, its answers over HTTPS and plain
 * HTTP, its counters, and what it keeps over a stop or a kill. Tests about options and
 * configuration run the built binary themselves and read its log or ready file, while the others
 * talk to a TestServer. Registrations go through REGISTRATION, which posts its headers and body
 * with a new CHttpClient and hands back an ANSWER filled by the client's callback. Raw httplib
 * clients stand in where a request must not come from the agent's own client. Ports are mostly
 * asked for as 0, so the real ones have to be read after the start.
 */
#include "agent/JsonFile.h"
#include "module/CHttpClient.h"
#include "module/DownloadToFile.h"
#include "tests/fixtures/pki/TestPki.h"
#include "tests/fixtures/server/TestServer.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <set>
#include <thread>

namespace {

const std::string kDevServer = std::string(PLINTA_BINARY_DIR) + "/bin/plinta-devserver";

// A file that cannot be opened reads as an empty text, with no error. Callers that use it in a
// failure message or a comparison therefore get "" and not an exception.
std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Collects what one request's callback delivers. The callback holds this object's address, so the
// ANSWER must stay where it is until the request has returned; copying it afterwards is fine, as
// Send does.
struct ANSWER {
    // Stays 0 when no answer came, which tells a refused connection apart from an answer with an
    // error status.
    int nCalls = 0;
    uint32_t dwStatus = 0;
    Json::Value doc;
    CHttpClient::ResultCallback Callback() {
        // The parameter dwStatus hides the member of the same name, so the member is reached
        // through this->. The document is copied because the callback only gets a reference to it.
        return [this](const char*, const char*, uint32_t dwStatus, Json::Value& response) {
            ++nCalls;
            this->dwStatus = dwStatus;
            doc = response;
        };
    }
};

// A registration as an agent sends it: empty values where it has no identity yet.
struct REGISTRATION {
    // The first three start empty, which is how a new agent registers. The second ticket has a
    // value from the start because a registration without it is answered with 400.
    std::string strGuid, strTicket, strId, strTicket2 = "6f1c1f0e-6a53-4c1e-9d7b-0c2b1e4f5a6b";
    Json::Value body;
    // Builds a body the server accepts as it is. The guid and ticket appear here and in the
    // headers, so a test that sets a guid must set it in both places: a difference is a 400.
    REGISTRATION() {
        body["command"] = "GLOBAL";
        body["count"] = 0;
        body["health"] = 3;
        body["status"] = "online";
        body["vm"] = false;
        body["cause"] = "VAGENT";
        body["guid"] = "";
        body["ticket"] = "";
    }
    // Posts over HTTPS with a client of its own, so no connection or header carries over between
    // registrations. Request counts as successful for a 400 too, as the malformed cases rely on;
    // without an answer the expectation fails and the returned status is 0.
    ANSWER Send(const TestServer& server) {
        CHttpClient client(server.HttpsUrl().c_str(), nullptr);
        client.SetCaFile(server.CaFile());
        client.SetHeader("Q-AGENT-GUID", "%s", strGuid.c_str());
        client.SetHeader("Q-AGENT-TICKET", "%s", strTicket.c_str());
        client.SetHeader("Q-AGENT-ID", "%s", strId.c_str());
        client.SetHeader("Q-AGENT-TICKET2", "%s", strTicket2.c_str());
        ANSWER answer;
        EXPECT_TRUE(client.Request("/api/v2/node", "POST", body, answer.Callback()));
        return answer;
    }
};

} // namespace

// Pins the exit codes: 0 for the help, 2 for options or a configuration that cannot be used, and 1
// when the options are well formed but the server cannot serve with them.
TEST(DevServer, HelpAndBadOptions) {
    TempDir dir;
    const std::string strLog = dir.Path() + "/out";
    EXPECT_EQ(RunProgram({kDevServer, "--help"}, strLog), 0);
    const std::string strHelp = ReadFile(strLog);
    for (const char* pszOption :
         {"--tls-port", "--http-port", "--cert", "--key", "--policy", "--update", "--server", "--broker-ca",
          "--state", "--workers", "/api/v1/plinta", "/api/v2/node"})
        EXPECT_NE(strHelp.find(pszOption), std::string::npos) << pszOption;
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // program reads it.
    std::ofstream(dir.Path() + "/no-workers.json") << R"({"httpPort": 0, "workers": 0})";
    // Rows that test a single option pass a matching certificate and key, or a plain port, along
    // with it, so that the option alone is the reason for the refusal. For example, 70000 is above
    // the highest port 65535, and 513 workers is one more than the 512 allowed.
    const std::vector<std::vector<std::string>> bad{
        {kDevServer},
        {kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--bogus", "1"},
        {kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--tls-port", "70000"},
        {kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--server", "no-equals-sign"},
        {kDevServer, "--cert", pki.strServerCert, "--key", pki.strServerKey, "--tls-port"},
        {kDevServer, "--config", dir.Path() + "/missing.json"},
        // A certificate without its key, and an HTTPS port without either.
        {kDevServer, "--cert", pki.strServerCert, "--http-port", "0"},
        {kDevServer, "--http-port", "0", "--tls-port", "0"},
        // Workers: at least one, no more than a listener's connections.
        {kDevServer, "--http-port", "0", "--workers", "0"},
        {kDevServer, "--http-port", "0", "--workers", "513"},
        {kDevServer, "--http-port", "0", "--workers", "8x"},
        {kDevServer, "--config", dir.Path() + "/no-workers.json"},
    };
    // The last argument names the failing row in the message; the log is shared by all runs.
    for (const auto& argv : bad)
        EXPECT_EQ(RunProgram(argv, strLog), 2) << argv.back();
    // A key that does not belong to the certificate: it cannot serve.
    EXPECT_EQ(RunProgram({kDevServer, "--cert", pki.strServerCert, "--key", pki.strCaKey, "--tls-port", "0"},
                         strLog),
              1);
}

TEST(DevServer, PolicyOverHttpsFollowsTheFile) {
    TestServer server;
    TEST_SERVER_OPTIONS options;
    // The port is not known when this text is written, so {https} holds its place; the
    // expectations below want the server's real URL there, also inside the nested object.
    options.strPolicyJson = R"({"url": "{https}/update/plinta", "version": "0.2.0.5",
                                "VAgent": {"run": true, "restapi": "{https}"}})";
    ASSERT_TRUE(server.Start(options));

    CHttpClient client(server.HttpsUrl().c_str(), nullptr);
    client.SetCaFile(server.CaFile());
    Json::Value body;
    ANSWER first;
    ASSERT_TRUE(client.Request("/api/v1/plinta", "GET", body, first.Callback()));
    EXPECT_EQ(first.dwStatus, 200u);
    EXPECT_EQ(first.doc["url"].asString(), server.HttpsUrl() + "/update/plinta");
    EXPECT_EQ(first.doc["version"].asString(), "0.2.0.5");
    EXPECT_TRUE(first.doc["VAgent"]["run"].asBool());
    EXPECT_EQ(first.doc["VAgent"]["restapi"].asString(), server.HttpsUrl());

    // A changed file is read at the next request, on the same client.
    ASSERT_TRUE(
        server.SetPolicy(R"({"url": "", "version": "0.2.0.4", "VAgent": {"run": false, "restapi": ""}})"));
    ANSWER second;
    ASSERT_TRUE(client.Request("/api/v1/plinta", "GET", body, second.Callback()));
    EXPECT_EQ(second.dwStatus, 200u);
    EXPECT_EQ(second.doc["version"].asString(), "0.2.0.4");
    EXPECT_FALSE(second.doc["VAgent"]["run"].asBool());

    // A broken file keeps the last good document.
    ASSERT_TRUE(server.SetPolicy("{ not json"));
    // The whole document is compared with the second answer, so a policy that was partly replaced
    // or emptied by the broken file would show. The request still counts, which makes three.
    ANSWER third;
    ASSERT_TRUE(client.Request("/api/v1/plinta", "GET", body, third.Callback()));
    EXPECT_EQ(third.doc, second.doc);
    EXPECT_EQ(server.Stats()["policy"].asInt(), 3);
}

TEST(DevServer, CertificateIsVerified) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    Json::Value body;
    // The same server is reached under two URLs, and one CA file has to be enough for both.
    for (const std::string& strUrl :
         {server.HttpsUrl(), "https://127.0.0.1:" + std::to_string(server.TlsPort())}) {
        // Trusting the development CA: answered.
        CHttpClient trusted(strUrl.c_str(), nullptr);
        trusted.SetCaFile(server.CaFile());
        ANSWER answer;
        EXPECT_TRUE(trusted.Request("/api/v1/plinta", "GET", body, answer.Callback())) << strUrl;
        EXPECT_EQ(answer.dwStatus, 200u);
    }
    // The system store does not know the development CA: the request is not sent.
    CHttpClient untrusted(server.HttpsUrl().c_str(), nullptr);
    // Shared by both refused requests below. Its call count is never reset, so a 0 after the
    // second also covers the first.
    ANSWER refused;
    EXPECT_FALSE(untrusted.Request("/api/v1/plinta", "GET", body, refused.Callback()));
    EXPECT_EQ(refused.nCalls, 0);
    // Another CA does not do either.
    CHttpClient wrongCa(server.HttpsUrl().c_str(), nullptr);
    TempDir dir;
    const std::string strOtherCa = dir.Path() + "/other";
    // Creates a second, unrelated CA. It is a valid one, so the refusal comes from the mismatch
    // with the server's certificate and not from an unreadable file.
    ASSERT_EQ(RunProgram({std::string(PLINTA_SOURCE_DIR) + "/scripts/devpki", strOtherCa}), 0);
    wrongCa.SetCaFile(strOtherCa + "/ca.pem");
    EXPECT_FALSE(wrongCa.Request("/api/v1/plinta", "GET", body, refused.Callback()));
    EXPECT_EQ(refused.nCalls, 0);
}

// Follows one agent through its first registration, its return and a restart of the server. The id
// and guid must stay, while the ticket has to change with the second registration.
TEST(DevServer, RegistrationGivesStableIdsAndFreshTickets) {
    TempDir dir;
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.servers = {{"{https}", "ssl://localhost:8883"}, {"http://other:3181", "tcp://other:1883"}};
    options.strStateFile = dir.Path() + "/state.json";
    ASSERT_TRUE(server.Start(options));

    REGISTRATION newAgent;
    const ANSWER first = newAgent.Send(server);
    ASSERT_EQ(first.dwStatus, 200u) << first.doc;
    const std::string strGuid = first.doc["guid"].asString();
    const std::string strId = first.doc["id"].asString();
    // A guid is "2-" followed by 36 characters, which gives the 38 checked next.
    EXPECT_EQ(strGuid.rfind("2-", 0), 0u);
    EXPECT_EQ(strGuid.size(), 38u);
    EXPECT_FALSE(strId.empty());
    EXPECT_EQ(first.doc["ticket"].asString().size(), 32u);
    EXPECT_EQ(first.doc["Profile"]["Server"]["ca"].asString(), ReadFile(server.CaFile()));
    const Json::Value& servers = first.doc["Settings"]["Servers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["api"].asString(), server.HttpsUrl());
    EXPECT_EQ(servers[0]["message"].asString(), "ssl://localhost:8883");
    EXPECT_EQ(servers[1]["api"].asString(), "http://other:3181");

    // The agent comes back with what it was given: same id, new ticket.
    REGISTRATION known;
    // Identity goes into the headers and, further down, into the body as well, since the two have
    // to agree.
    known.strGuid = strGuid;
    known.strId = strId;
    known.strTicket = first.doc["ticket"].asString();
    known.body["guid"] = strGuid;
    known.body["ticket"] = known.strTicket;
    const ANSWER again = known.Send(server);
    ASSERT_EQ(again.dwStatus, 200u);
    EXPECT_EQ(again.doc["id"].asString(), strId);
    EXPECT_EQ(again.doc["guid"].asString(), strGuid);
    EXPECT_NE(again.doc["ticket"].asString(), known.strTicket);

    // Another new agent gets another id; after a restart the ids stay.
    const ANSWER other = newAgent.Send(server);
    // newAgent was never given the identity it received, so its second Send again carries an empty
    // guid and is treated as another agent.
    EXPECT_NE(other.doc["id"].asString(), strId);
    EXPECT_NE(other.doc["guid"].asString(), strGuid);
    EXPECT_EQ(server.Stop(), 0);
    // Starts with the same options and so on the same state file, which is where the ids must come
    // from now.
    ASSERT_TRUE(server.Start(options));
    EXPECT_EQ(known.Send(server).doc["id"].asString(), strId);
    // The counters begin anew with each start: three registrations came before the restart, and
    // only the one after it is counted.
    EXPECT_EQ(server.Stats()["registration"].asInt(), 1);
}

// Killed right after its answers, the stand-in comes back with every id it
// gave: the guids keep theirs, and new guids get ids never handed out.
TEST(DevServer, KilledAfterAnsweringIssuesNoIdTwice) {
    // Declared before the server, so it is destroyed after it and the state file's directory
    // outlives the process using it.
    TempDir dir;
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.strStateFile = dir.Path() + "/state.json";
    std::map<std::string, std::string> issued; // guid -> id
    std::set<std::string> ids;
    // Registers nAgents new agents and adds their ids to the sets that span all rounds, so a
    // repeat from an earlier round is found too. A failed ASSERT in here leaves only this lambda,
    // not the test.
    auto RegisterNew = [&](int nAgents) {
        // Eight at a time, as a tester's parallel registrations come.
        std::vector<ANSWER> answers(static_cast<size_t>(nAgents));
        std::vector<std::thread> threads;
        std::atomic<int> nNext{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // Each thread draws the next free index until they run out, so every slot is
                // written by exactly one thread and needs no lock. With 40 agents the counter ends
                // at 48, as each of the eight threads draws one index too many.
                for (int i; (i = nNext++) < nAgents;)
                    answers[static_cast<size_t>(i)] = REGISTRATION().Send(server);
            });
        // The answers may be read only after all threads have ended; the threads also use locals
        // of this lambda by reference.
        for (auto& thread : threads)
            thread.join();
        for (const ANSWER& answer : answers) {
            ASSERT_EQ(answer.dwStatus, 200u) << answer.doc;
            const std::string strId = answer.doc["id"].asString();
            EXPECT_TRUE(ids.insert(strId).second) << "id " << strId << " issued twice";
            issued[answer.doc["guid"].asString()] = strId;
        }
    };
    for (int nRound = 0; nRound < 3; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        ASSERT_TRUE(server.Start(options));
        RegisterNew(40);
        // Comes straight after the last answer, with no orderly stop, so an id that was answered
        // but not yet stored would be missing in the next round.
        server.Kill();
    }
    ASSERT_TRUE(server.Start(options));
    // Agents come back with their guid alone, without id or ticket. The server has to find the id
    // by the guid, and none of these registrations may use up a new one.
    for (const auto& [strGuid, strId] : issued) {
        REGISTRATION known;
        known.strGuid = strGuid;
        known.body["guid"] = strGuid;
        EXPECT_EQ(known.Send(server).doc["id"].asString(), strId) << strGuid;
    }
    RegisterNew(8);
    // Three rounds of 40 and the final 8 make 128 ids, all different.
    EXPECT_EQ(ids.size(), 128u);
    // The stop writes the state file readable as ever: every guid with its id.
    EXPECT_EQ(server.Stop(), 0);
    Json::Value state;
    ASSERT_TRUE(JsonUtil::File2Json(options.strStateFile, state)) << ReadFile(options.strStateFile);
    // The map is keyed by guid, so coming back with a known guid must not have added a node.
    EXPECT_EQ(state["nodes"].size(), issued.size());
    for (const auto& [strGuid, strId] : issued)
        EXPECT_EQ(state["nodes"][strGuid].asString(), strId);
}

// Several message servers for one API: each answer lists them one further
// on, so agents taking the first entry for their URL spread over them.
TEST(DevServer, MessageServersOfOneApiTakeTurns) {
    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.servers = {{"{https}", "ssl://a:8883"},
                       {"http://other:3181", "tcp://other:1883"},
                       {"{https}", "ssl://b:8883"},
                       {"{https}", "ssl://c:8883"}};
    ASSERT_TRUE(server.Start(options));
    // Three servers share the API and four agents register, so the fourth answer has to begin with
    // the first server again. The "other" server takes no turn although it stands second in the
    // options.
    const char* const kExpected[] = {"ssl://a:8883", "ssl://b:8883", "ssl://c:8883", "ssl://a:8883"};
    for (const char* pszFirst : kExpected) {
        REGISTRATION agent;
        const ANSWER answer = agent.Send(server);
        ASSERT_EQ(answer.dwStatus, 200u) << answer.doc;
        const Json::Value& servers = answer.doc["Settings"]["Servers"];
        ASSERT_EQ(servers.size(), 4u) << answer.doc;
        EXPECT_EQ(servers[0]["api"].asString(), server.HttpsUrl());
        EXPECT_EQ(servers[0]["message"].asString(), pszFirst) << answer.doc;
        // Every one of them is still listed, the other API's pair after them.
        std::set<std::string> messages;
        for (Json::ArrayIndex i = 0; i < 3; ++i)
            messages.insert(servers[i]["message"].asString());
        EXPECT_EQ(messages.size(), 3u);
        // Second in the options but last in each answer: the entries for the server's own API come
        // first.
        EXPECT_EQ(servers[3]["api"].asString(), "http://other:3181");
        EXPECT_EQ(servers[3]["message"].asString(), "tcp://other:1883");
    }
}

// Each case spoils one thing in a registration that would otherwise be accepted, and must get a
// 400 with an error text. Afterwards the counters and a good registration show that the server has
// carried on.
TEST(DevServer, MalformedRegistrationsAre400) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    const struct {
        const char* pszName;
        std::function<void(REGISTRATION&)> change;
        const char* pszBody; // replaces the body text when set
    } cases[] = {
        {"no TICKET2", [](REGISTRATION& r) { r.strTicket2.clear(); }, nullptr},
        {"guid of 39 characters",
         [](REGISTRATION& r) {
             // One character more than the 38 of an issued guid. The body gets the same value, so
             // the length is what is wrong and not a difference between header and body.
             r.strGuid = std::string(39, 'g');
             r.body["guid"] = r.strGuid;
         },
         nullptr},
        {"body guid differs", [](REGISTRATION& r) { r.body["guid"] = "2-other"; }, nullptr},
        {"ticket missing in body", [](REGISTRATION& r) { r.body.removeMember("ticket"); }, nullptr},
        {"wrong cause", [](REGISTRATION& r) { r.body["cause"] = "AGENT"; }, nullptr},
        {"vm not boolean", [](REGISTRATION& r) { r.body["vm"] = "false"; }, nullptr},
        {"body an array", [](REGISTRATION& r) { r.body = Json::Value(Json::arrayValue); }, nullptr},
        {"body null", [](REGISTRATION& r) { r.body = Json::Value(); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        REGISTRATION registration;
        c.change(registration);
        const ANSWER answer = registration.Send(server);
        EXPECT_EQ(answer.dwStatus, 400u);
        EXPECT_TRUE(answer.doc["error"].isString());
    }
    // Bytes that are no JSON at all, and a body far too large.
    httplib::SSLClient raw("localhost", server.TlsPort());
    // An httplib client is used here because CHttpClient takes its body as a Json::Value and could
    // not send these bytes.
    raw.set_ca_cert_path(server.CaFile().c_str());
    raw.enable_server_certificate_verification(true);
    // The second ticket is present, so its absence cannot be the reason for the refusal.
    httplib::Headers headers{{"Q-AGENT-TICKET2", "t2"}};
    const auto garbage =
        raw.Post("/api/v2/node", headers, std::string("\x01\xff{\"guid\":", 9), "text/plain");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 400);
    EXPECT_NE(garbage->body.find("\"error\""), std::string::npos);
    const auto huge = raw.Post("/api/v2/node", headers, std::string(2u << 20, '{'), "application/json");
    // The body is 2 << 20, or 2097152 bytes. The server may close the connection while the client
    // is still sending, so no answer at all is accepted as well as a 413.
    EXPECT_TRUE(!huge || huge->status == 413);

    EXPECT_TRUE(server.Running());
    const Json::Value stats = server.Stats();
    // The eight cases and the garbage make nine; the oversized body is not among them.
    EXPECT_EQ(stats["rejected"].asInt(), static_cast<int>(std::size(cases)) + 1);
    EXPECT_EQ(stats["registration"].asInt(), 0);
    // Every request that reached the handler arrived, refused or not; the
    // one too large is refused before it.
    uint64_t nArrived = 0;
    // Arrivals are kept per second, and the requests may fall into more than one, so the entries
    // are added up.
    for (const Json::Value& n : stats["registration_arrivals"]["per_second"])
        nArrived += n.asUInt64();
    EXPECT_EQ(nArrived, std::size(cases) + 1);
    // Still serving after all of it.
    EXPECT_EQ(REGISTRATION().Send(server).dwStatus, 200u);
}

TEST(DevServer, UpdateIsServedAtThePolicyUrl) {
    TempDir dir;
    const std::string strUpdate = dir.Path() + "/plinta-new";
    // Large enough to need many reads and writes. The step of 7 runs through all 256 byte values
    // before it repeats, zero and line ends included, so a transfer that treats the content as
    // text or stops at a zero byte is caught.
    std::string strContent(300000, '\0');
    for (size_t i = 0; i < strContent.size(); ++i)
        strContent[i] = static_cast<char>(i * 7);
    std::ofstream(strUpdate, std::ios::binary) << strContent;

    TestServer server;
    TEST_SERVER_OPTIONS options;
    options.bPlainHttp = true;
    options.strUpdateFile = strUpdate;
    options.strPolicyJson = R"({"url": "{https}/update/plinta", "version": "9"})";
    ASSERT_TRUE(server.Start(options));

    const std::string strTarget = dir.Path() + "/downloaded";
    uint32_t dwWritten = 0;
    // The CA file is the last argument; the plain HTTP download below does without it.
    ASSERT_TRUE(DownloadToFile((server.HttpsUrl() + "/update/plinta").c_str(), strTarget.c_str(), &dwWritten,
                               0, nullptr, nullptr, server.CaFile().c_str()));
    EXPECT_EQ(dwWritten, strContent.size());
    EXPECT_EQ(ReadFile(strTarget), strContent);
    // The plain port serves the same.
    ASSERT_TRUE(DownloadToFile((server.HttpUrl() + "/update/plinta").c_str(), strTarget.c_str(), &dwWritten,
                               0, nullptr, nullptr));
    EXPECT_EQ(dwWritten, strContent.size());

    // The downloader reports a missing file on standard output, so the output is captured around
    // this call to check the message.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(DownloadToFile((server.HttpsUrl() + "/update/other").c_str(), (dir.Path() + "/x").c_str(),
                                nullptr, 0, nullptr, nullptr, server.CaFile().c_str()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("is not found."), std::string::npos);
    const Json::Value stats = server.Stats();
    // One download over HTTPS and one over plain HTTP are counted together; the unknown name
    // counts only as not found.
    EXPECT_EQ(stats["update"].asInt(), 2);
    EXPECT_EQ(stats["not found"].asInt(), 1);
}

// Everything comes from a configuration file here, and the ready file is how the test learns which
// ports were chosen.
TEST(DevServer, ConfigFileWithPlainPortAndChosenPorts) {
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    TempDir dir;
    Json::Value config;
    config["cert"] = pki.strServerCert;
    config["key"] = pki.strServerKey;
    config["tlsPort"] = 0;
    config["httpPort"] = 0;
    config["quiet"] = true;
    config["workers"] = 64;
    config["readyFile"] = dir.Path() + "/ready.json";
    // The port is still 0 at this point, so the entry carries a placeholder; the answer must show
    // the port actually in use.
    config["servers"][0]["api"] = "http://localhost:{http-port}";
    config["servers"][0]["message"] = "tcp://localhost:1883";
    std::ofstream(dir.Path() + "/config.json") << JsonUtil::Json2CompactString(config);

    TestProcess process;
    ASSERT_TRUE(process.Start({kDevServer, "--config", dir.Path() + "/config.json"}, dir.Path() + "/log"));
    Json::Value ready;
    // The file appears some time after the start, so reading is repeated until it succeeds. If it
    // never does, the server's log goes into the message.
    ASSERT_TRUE(WaitUntil([&] { return JsonUtil::File2Json(dir.Path() + "/ready.json", ready); }))
        << ReadFile(dir.Path() + "/log");
    const int nHttpPort = ready["http"].asInt();
    ASSERT_GT(nHttpPort, 0);
    ASSERT_GT(ready["https"].asInt(), 0);
    // "workers" for each of the two listeners.
    int nWorkers = 0;
    // Linux lists each thread of a process as a directory under task, and its comm file holds the
    // thread's name with a line end. Each match adds 1, so 64 workers on two listeners give 128.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process.Pid()) + "/task"))
        nWorkers += ReadFile(task.path().string() + "/comm") == "http-worker\n";
    EXPECT_EQ(nWorkers, 2 * 64);

    const std::string strApi = "http://localhost:" + std::to_string(nHttpPort);
    CHttpClient client(strApi.c_str(), nullptr);
    // Only the second ticket is sent. The guid and ticket headers are left out, which has to be
    // accepted together with the empty values in the body.
    client.SetHeader("Q-AGENT-TICKET2", "%s", "t2");
    REGISTRATION registration;
    ANSWER answer;
    ASSERT_TRUE(client.Request("/api/v2/node", "POST", registration.body, answer.Callback()));
    ASSERT_EQ(answer.dwStatus, 200u) << answer.doc;
    EXPECT_EQ(answer.doc["Settings"]["Servers"][0]["api"].asString(), strApi);
    // No broker CA configured: an empty text, which makes the agent delete its file.
    EXPECT_EQ(answer.doc["Profile"]["Server"]["ca"].asString(), "");
    EXPECT_EQ(process.Stop(), 0);
}

// Without a certificate the server must run on the plain port alone, and neither the ready file
// nor the log may speak of an HTTPS address.
TEST(DevServer, PlainHttpAloneNeedsNoCertificate) {
    TempDir dir;
    std::ofstream(dir.Path() + "/policy.json") << R"({"url": "", "version": "7", "VAgent": {"run": true}})";
    TestProcess process;
    ASSERT_TRUE(process.Start({kDevServer, "--http-port", "0", "--ready-file", dir.Path() + "/ready.json",
                               "--policy", dir.Path() + "/policy.json", "--quiet"},
                              dir.Path() + "/log"));
    Json::Value ready;
    ASSERT_TRUE(WaitUntil([&] { return JsonUtil::File2Json(dir.Path() + "/ready.json", ready); }))
        << ReadFile(dir.Path() + "/log");
    // -1 marks a listener that does not exist; a 0 would look like a port still to be chosen.
    EXPECT_EQ(ready["https"].asInt(), -1);
    ASSERT_GT(ready["http"].asInt(), 0);

    httplib::Client client("127.0.0.1", ready["http"].asInt());
    const auto answer = client.Get("/api/v1/plinta");
    ASSERT_TRUE(answer) << ReadFile(dir.Path() + "/log");
    EXPECT_EQ(answer->status, 200);
    Json::Value policy;
    ASSERT_TRUE(
        JsonUtil::String2Json(answer->body.data(), static_cast<uint32_t>(answer->body.size()), &policy));
    EXPECT_EQ(policy["version"].asString(), "7");
    EXPECT_EQ(policy["VAgent"]["run"].asBool(), true);
    // Read while the server runs and after it has answered a request, so the lines of its start
    // are covered.
    EXPECT_EQ(ReadFile(dir.Path() + "/log").find("https://"), std::string::npos);
    EXPECT_EQ(process.Stop(), 0);
}
