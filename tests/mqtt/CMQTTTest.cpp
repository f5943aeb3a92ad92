/*
 * Covers how a client is prepared: parsing the server address, choosing a TLS context by CA file,
 * refusals at construction and the trace lines sent to an IAgent2. LineSink takes the place of the
 * session and keeps those lines; tests that need no trace pass nullptr. The test of unusable CA
 * files asks CTlsContexts first and then constructs a client with the same file, so that the error
 * text can be compared with the console line. The last test opens its own TLS connection to a
 * TestBroker to look at the resulting session.
 */
#include "mqtt/CMQTT.h"
#include "mqtt/CMqttEngine.h"
#include "mqtt/CTlsContexts.h"
#include "mqtt/CTlsSessionSlot.h"
#include "mqtt/IAgent2.h"

#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/pki/TestPki.h"
#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Keeps the trace lines in order of arrival. It must outlive a client that has not been released,
// because the client's destructor still writes to it.
class LineSink : public IAgent2 {
public:
    void MqttTrace(const std::string& strLine) override { m_lines.push_back(strLine); }
    // The names (first word) of the lines, in order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        // In a line without a space, such as "~CMQTT", find() gives npos and substr() takes the
        // whole line as the name.
        for (const auto& strLine : m_lines)
            names.push_back(strLine.substr(0, strLine.find(' ')));
        return names;
    }
    // The name must be the whole first word, while the value need only end the line: "port" with
    // "1883" would also accept "port 21883". The size check comes first because the subtraction
    // would wrap round for a value longer than the line.
    bool Has(const std::string& strName, const std::string& strValue) const {
        for (const auto& strLine : m_lines) {
            if (strLine.rfind(strName + " ", 0) == 0 && strLine.size() >= strValue.size() &&
                strLine.compare(strLine.size() - strValue.size(), strValue.size(), strValue) == 0)
                return true;
        }
        return false;
    }
    std::vector<std::string> m_lines;
};

// A regular file that is not empty but holds only the opening marker, so no certificate can be
// read from it. The temporary stream closes at the end of its statement, so the text is on disk
// before the path is returned.
std::string WriteCaFile(const TempDir& dir) {
    const std::string strPath = dir.Path() + "/0007.ca";
    std::ofstream(strPath) << "-----BEGIN CERTIFICATE-----\n";
    return strPath;
}
} // namespace

TEST(CMQTT, ParseServerAddressMatchesTheWholeText) {
    struct CASE {
        const char* pszAddress;
        int32_t nPort;
        const char* pszHost;
        bool bSsl;
    };
    const CASE cases[] = {
        {"tcp://127.0.0.1:1883", 1883, "127.0.0.1", false},
        {"ssl://broker.example:8883", 8883, "broker.example", true},
        {"localhost:1883", 1883, "localhost", false},
        {"tcp://h:0", 0, "h", false},
        {"ssl://h:2147483647", 2147483647, "h", true},
        {"ssl://h:00042", 42, "h", true},
        // The scheme in any letter case.
        {"SSL://h:8883", 8883, "h", true},
        {"Tcp://h:1883", 1883, "h", false},
        {"[::1]:1883", 1883, "::1", false},
        {"ssl://host", -1, "", false},
        {"ssl://:1", -1, "", false},
        {"ws://host:80", -1, "", false},
        {"tcp://a:b:1", -1, "", false},
        {"tcp://h:1 ", -1, "", false},
        {"", -1, "", false},
    };
    for (const CASE& c : cases) {
        const ServerAddress address = CMQTT::ParseServerAddress(c.pszAddress);
        EXPECT_EQ(address.port, c.nPort) << c.pszAddress;
        EXPECT_EQ(address.host, c.pszHost) << c.pszAddress;
        EXPECT_EQ(address.ssl, c.bSsl) << c.pszAddress;
    }
    // Text of the right form whose port exceeds int32_t throws instead of giving -1; 2147483648 is
    // the first such value.
    EXPECT_THROW(CMQTT::ParseServerAddress("ssl://h:2147483648"), std::out_of_range);
    EXPECT_THROW(CMQTT::ParseServerAddress("tcp://h:12345678901"), std::out_of_range);
}

// A constructor that throws leaves no object, so there is no rc to look at: the caller has to
// catch around the construction.
TEST(CMQTT, PortBeyondIntLeavesTheConstructor) {
    EXPECT_THROW(CMQTT("ssl://h:12345678901", "id", "", nullptr), std::out_of_range);
}

TEST(CMQTT, ParseServerAddressTakesAddressesOfAnyLength) {
    // One look at each character: a megabyte of host or of port digits
    // neither recurses nor takes long.
    const std::string strHost(1 << 20, 'h');
    const ServerAddress longHost = CMQTT::ParseServerAddress("ssl://" + strHost + ":8883");
    EXPECT_EQ(longHost.port, 8883);
    EXPECT_EQ(longHost.host.size(), strHost.size());
    // Leading zeros do not count towards the range: a million of them before the 7 still give 7.
    EXPECT_EQ(CMQTT::ParseServerAddress("tcp://h:" + std::string(1 << 20, '0') + "7").port, 7);
    EXPECT_EQ(CMQTT::ParseServerAddress(std::string(1 << 20, ':')).port, -1);
    // The form is decided before the range: the trailing "x" spoils the match, so these digits
    // give -1, while the same length without it throws on the next line.
    EXPECT_EQ(CMQTT::ParseServerAddress("tcp://h:" + std::string(1 << 20, '1') + "x").port, -1);
    EXPECT_THROW(CMQTT::ParseServerAddress("tcp://h:" + std::string(1 << 20, '9')), std::out_of_range);
}

TEST(CMQTT, TlsContextsAreSharedByCaContent) {
    TempDir dir;
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    const std::string strCa = ReadFileText(pki.strCaFile);
    const std::string strA = dir.Path() + "/0001.ca";
    const std::string strB = dir.Path() + "/0002.ca";
    const std::string strOther = dir.Path() + "/0003.ca";
    std::ofstream(strA) << strCa;
    std::ofstream(strB) << strCa;
    // Other bytes are another context, even for the same certificate.
    std::ofstream(strOther) << strCa << "\n";

    CTlsContexts contexts;
    const CTlsContexts::CONTEXT_FOR_CA a = contexts.ForCaFile(strA);
    EXPECT_TRUE(a.bWithCa);
    ASSERT_NE(a.pCtx, nullptr);
    EXPECT_EQ(contexts.ForCaFile(strB).pCtx, a.pCtx);
    const CTlsContexts::CONTEXT_FOR_CA other = contexts.ForCaFile(strOther);
    EXPECT_NE(other.pCtx, nullptr);
    EXPECT_NE(other.pCtx, a.pCtx);
    // Three files but two contexts, because the first two hold the same bytes. The count is taken
    // before the cases without a CA file are asked for.
    EXPECT_EQ(contexts.Count(), 2u);
    // No CA file (no name, none there, an empty one): the system's store, verified as strictly.
    std::ofstream(dir.Path() + "/empty.ca").flush();
    // These cases return a context, bWithCa false and no error text. That sets them apart from a
    // CA file that is there but unusable, where pCtx is null and strError says why.
    for (const std::string& strNone : {std::string(), dir.Path() + "/missing.ca", dir.Path() + "/empty.ca"}) {
        const CTlsContexts::CONTEXT_FOR_CA none = contexts.ForCaFile(strNone);
        EXPECT_NE(none.pCtx, nullptr) << strNone;
        EXPECT_FALSE(none.bWithCa) << strNone;
        EXPECT_EQ(none.strError, "") << strNone;
    }
    // The verify mode is a set of bits, so the test masks out the one it needs and leaves the
    // others free.
    EXPECT_EQ(SSL_CTX_get_verify_mode(a.pCtx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

TEST(CMQTT, ACaFileThatIsThereButCannotBeUsedFailsTheConnectWithALine) {
    TempDir dir;
    const TEST_PKI& pki = TestPki();
    ASSERT_TRUE(pki.bOk);
    const std::string strCa = ReadFileText(pki.strCaFile);
    // Read by its size: a bundle right at the cap still counts.
    const std::string strAtCap = dir.Path() + "/0001.ca";
    // The newlines only fill the file up to exactly 1048576 bytes. The next file gets one more,
    // 1048577, and the expected message names both figures.
    std::ofstream(strAtCap) << strCa << std::string(CTlsContexts::kMaxCaBytes - strCa.size(), '\n');
    const std::string strTooLarge = dir.Path() + "/0002.ca";
    std::ofstream(strTooLarge) << strCa << std::string(CTlsContexts::kMaxCaBytes - strCa.size() + 1, '\n');
    const std::string strFolder = dir.Path() + "/0003.ca";
    ASSERT_EQ(mkdir(strFolder.c_str(), 0755), 0);
    const std::string strNoCertificate = WriteCaFile(dir);

    CTlsContexts contexts;
    const CTlsContexts::CONTEXT_FOR_CA atCap = contexts.ForCaFile(strAtCap);
    EXPECT_NE(atCap.pCtx, nullptr) << atCap.strError;
    EXPECT_TRUE(atCap.bWithCa);

    const struct {
        std::string strPath;
        const char* pszWhy;
    } cases[] = {
        {strTooLarge, " has 1048577 bytes, more than 1048576"},
        {strFolder, " is not a regular file"},
        {strNoCertificate, " holds no certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strPath);
        const CTlsContexts::CONTEXT_FOR_CA failed = contexts.ForCaFile(c.strPath);
        EXPECT_EQ(failed.pCtx, nullptr);
        EXPECT_EQ(failed.strError, "CA file " + c.strPath + c.pszWhy);

        // Never the system's store in its place: no client, and the console says why.
        testing::internal::CaptureStdout();
        // Construction does not throw here: the failure shows in rc and in one console line, which
        // must carry the same text as strError.
        CMQTT client("ssl://localhost:8883", "dev-ca", c.strPath, nullptr);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_NE(client.rc, 0);
        EXPECT_EQ(strOut, "        CMQTT::CMQTT ssl://localhost:8883: " + failed.strError + "\n");
    }
}

TEST(CMQTT, DiagnosticLinesOnlyWithALogSource) {
    LineSink sink;
    {
        CMQTT mqtt("tcp://127.0.0.1:1883", "device-9", "", &sink);
        // The vectors are compared element by element, so the order counts as well: a trace line
        // added to or moved in the constructor needs the same change here.
        const std::vector<std::string> expected = {"INIT", "client", "handle", "rc", "cause", "address",
                                                   "ssl",  "host",   "port",   "ca", "id"};
        EXPECT_EQ(sink.Names(), expected);
        EXPECT_TRUE(sink.Has("port", "1883"));
        EXPECT_TRUE(sink.Has("id", "device-9"));
        // Cleared before the block ends, so that what is left afterwards comes from the
        // destructor.
        sink.m_lines.clear();
    }
    // And one as it goes.
    const std::vector<std::string> gone = {"~CMQTT"};
    EXPECT_EQ(sink.Names(), gone);

    // A released client writes nothing more (its session, the sink, may go first).
    sink.m_lines.clear();
    {
        CMQTT released("tcp://127.0.0.1:1883", "device-9", "", &sink);
        sink.m_lines.clear();
        released.Release();
        EXPECT_TRUE(released.Released());
    }
    // The construction lines were cleared before Release(), so an empty list shows that neither
    // Release() nor the destructor wrote anything.
    EXPECT_TRUE(sink.m_lines.empty());
}

TEST(CMQTT, AddressOrIdentifierThatCannotConnectIsRefusedAtCreation) {
    // The scheme counts in any letter case; a port it must have.
    CMQTT capitals("SSL://localhost:8883", "id", "", nullptr);
    EXPECT_TRUE(capitals.bSSL);
    EXPECT_EQ(capitals.rc, 0);
    // A missing port is reported through rc, unlike a port beyond the range, which throws.
    CMQTT noPort("ssl://localhost", "id", "", nullptr);
    EXPECT_NE(noPort.rc, 0);
    // Clean session off needs an identifier.
    CMQTT noId("tcp://127.0.0.1:1883", "", "", nullptr);
    EXPECT_NE(noId.rc, 0);
    EXPECT_EQ(noId.Failure(), "no client identifier");
}

// A connection asks the broker for a session ticket only when its agent
// resumes: a ticket nobody offers back would stay with every connection.
TEST(CMQTT, TlsTicketIsAskedForOnlyByAConnectionThatResumes) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start());
    CTlsContexts contexts;
    const CTlsContexts::CONTEXT_FOR_CA ctx = contexts.ForCaFile(broker.CaFile());
    ASSERT_NE(ctx.pCtx, nullptr) << ctx.strError;
    // Both rounds share the context but have their own socket, SSL and slot, so that a ticket from
    // one cannot show up in the other.
    for (const bool bResume : {false, true}) {
        SCOPED_TRACE(bResume ? "resumes" : "does not resume");
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(broker.TlsPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.pCtx), &SSL_free);
        ASSERT_TRUE(ssl);
        CTlsSessionSlot slot;
        // Has to come before SSL_connect(): the client asks for a ticket in its first handshake
        // message, so a later change to the SSL would come too late for this connection.
        if (bResume)
            slot.Offer(ssl.get(), "localhost", broker.CaFile());
        ASSERT_EQ(SSL_set_fd(ssl.get(), fd), 1);
        ASSERT_EQ(SSL_set_tlsext_host_name(ssl.get(), "localhost"), 1);
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        // Looked up right after SSL_connect() with no read in between, so the ticket has to arrive
        // within the handshake. TLS 1.2 sends it there; TLS 1.3 sends tickets only afterwards.
        EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get_session(ssl.get())), bResume ? 1 : 0);
        EXPECT_EQ(slot.Holds(), bResume);
        SSL_shutdown(ssl.get());
        // SSL_set_fd() does not hand over the descriptor: SSL_free() leaves it open, so it is
        // closed here.
        close(fd);
    }
}
