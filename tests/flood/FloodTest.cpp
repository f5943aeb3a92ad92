#include "bench/flood/CFlood.h"
#include "bench/flood/CMqttStreamReader.h"
#include "bench/flood/MqttPackets.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/broker/TestSubscriber.h"
#include "tests/fixtures/pki/TestPki.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PACKET {
    uint8_t nType = 0;
    uint8_t nFlags = 0;
    std::vector<uint8_t> body;
    bool operator==(const PACKET&) const = default;
};

// Feeds the stream in pieces of nChunk bytes; false once the reader refused it.
bool Split(const std::vector<uint8_t>& stream, size_t nChunk, std::vector<PACKET>& packets) {
    CMqttStreamReader reader;
    for (size_t i = 0; i < stream.size(); i += nChunk) {
        const size_t n = std::min(nChunk, stream.size() - i);
        const bool bOk = reader.Feed(
            stream.data() + i, n, [&](uint8_t nType, uint8_t nFlags, const uint8_t* p, size_t nBody) {
                packets.push_back({nType, nFlags, std::vector<uint8_t>(p, p + nBody)});
            });
        if (!bOk)
            return false;
    }
    return reader.Pending() == 0;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

// Whatever the reads cut the broker's stream into, the same packets come out:
// CONNACK, PUBACKs, PINGRESP, and a packet whose remaining length takes two
// bytes.
TEST(FloodStream, PacketsSurviveEverySplit) {
    std::vector<uint8_t> stream{0x20, 0x02, 0x00, 0x00};
    for (int nId = 1; nId <= 300; ++nId)
        Append(stream, {0x40, 0x02, static_cast<uint8_t>(nId >> 8), static_cast<uint8_t>(nId & 0xff)});
    Append(stream, {0xd0, 0x00});
    Append(stream, MqttPackets::EncodePublish("a/b", std::string(300, 'p'), 7));
    Append(stream, {0x40, 0x02, 0xff, 0xff});

    std::vector<PACKET> whole;
    ASSERT_TRUE(Split(stream, stream.size(), whole));
    ASSERT_EQ(whole.size(), 304u);
    EXPECT_EQ(whole.front(), (PACKET{2, 0, {0x00, 0x00}}));
    EXPECT_EQ(whole[300], (PACKET{4, 0, {0x01, 0x2c}}));
    EXPECT_EQ(whole[301], (PACKET{13, 0, {}}));
    EXPECT_EQ(whole[302].nType, 3);
    EXPECT_EQ(whole[302].body.size(), 2 + 3 + 2 + 300u);
    for (size_t nChunk : {1, 2, 3, 5, 7, 64, 301, 4096}) {
        std::vector<PACKET> pieces;
        EXPECT_TRUE(Split(stream, nChunk, pieces)) << nChunk;
        EXPECT_EQ(pieces, whole) << "read size " << nChunk;
    }
}

TEST(FloodStream, MalformedLengthsStopTheStream) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0x40, 0xff, 0xff, 0xff, 0xff, 0x01}, // remaining length in five bytes
        {0x30, 0xff, 0xff, 0xff, 0x7f},       // 256 MiB announced
    };
    for (const auto& stream : bad) {
        CMqttStreamReader reader;
        int nPackets = 0;
        auto count = [&](uint8_t, uint8_t, const uint8_t*, size_t) { ++nPackets; };
        EXPECT_FALSE(reader.Feed(stream.data(), stream.size(), count));
        const std::vector<uint8_t> puback{0x40, 0x02, 0x00, 0x01};
        EXPECT_FALSE(reader.Feed(puback.data(), puback.size(), count)) << "a broken stream stays broken";
        EXPECT_EQ(nPackets, 0);
    }
}

// The pre-encoded PUBLISH: QoS 1, topic and payload intact, and the packet id
// where PatchPacketId writes it, across the remaining length's byte counts.
TEST(FloodPackets, PublishCarriesTopicIdAndPayload) {
    const std::string strTopic = "public/node/system";
    for (size_t nPayload : {0, 105, 106, 16361, 16362, 2000000}) {
        const std::string strPayload(nPayload, 'x');
        std::vector<uint8_t> packet = MqttPackets::EncodePublish(strTopic, strPayload, 1);
        MqttPackets::PatchPacketId(packet.data(), MqttPackets::PublishIdOffset(strTopic, nPayload), 0xbeef);
        std::vector<PACKET> packets;
        if (nPayload > CMqttStreamReader::MAX_PACKET) {
            // Larger than the reader takes: the header alone must still add up.
            EXPECT_EQ(MqttPackets::PublishIdOffset(strTopic, nPayload) + 2 + nPayload, packet.size());
            continue;
        }
        ASSERT_TRUE(Split(packet, packet.size(), packets)) << nPayload;
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].nType, 3);
        EXPECT_EQ(packets[0].nFlags, 0x02) << "QoS 1, not retained, not a duplicate";
        const std::vector<uint8_t>& body = packets[0].body;
        ASSERT_EQ(body.size(), 2 + strTopic.size() + 2 + nPayload);
        EXPECT_EQ(std::string(body.begin() + 2, body.begin() + 2 + static_cast<long>(strTopic.size())),
                  strTopic);
        EXPECT_EQ(body[2 + strTopic.size()], 0xbe);
        EXPECT_EQ(body[3 + strTopic.size()], 0xef);
        EXPECT_EQ(std::string(body.end() - static_cast<long>(nPayload), body.end()), strPayload);
    }
}

namespace {

FLOOD_SETTINGS Settings(const TestBroker& broker, bool bTls) {
    FLOOD_SETTINGS settings;
    settings.strHost = bTls ? "localhost" : "127.0.0.1";
    settings.strPort = std::to_string(bTls ? broker.TlsPort() : broker.PlainPort());
    settings.bTls = bTls;
    settings.strCaFile = broker.CaFile();
    settings.strPayload = "{\"command\":\"SYSTEM\",\"n\":" + std::string(1000, '7') + "}";
    settings.nConnections = 3;
    settings.nDepth = 20;
    settings.nBatch = 4;
    settings.nLoops = 2;
    settings.strClientPrefix = "flood-test";
    return settings;
}

// Runs the flood until every connection is up and nAcked acknowledgements
// came back, or the time is up. Under a sanitizer one slow TLS handshake can
// finish after the others already carried nAcked messages.
FLOOD_TOTALS FloodUntil(CFlood& flood, uint64_t nConnections, uint64_t nAcked, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    FLOOD_TOTALS totals = flood.Totals();
    while ((totals.nAcked < nAcked || totals.nConnected + totals.nFailures < nConnections) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        totals = flood.Totals();
    }
    flood.Stop();
    return flood.Totals();
}

} // namespace

// Against a real mosquitto: the broker takes the flood's packets (a subscriber
// receives the exact payload on the topic) and every acknowledgement counted
// is one for a message in flight.
TEST(FloodBroker, AcknowledgementsAreCountedPlainAndTls) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(broker.HasTls());
    for (bool bTls : {false, true}) {
        SCOPED_TRACE(bTls ? "tls" : "plain");
        TestSubscriber subscriber;
        ASSERT_TRUE(subscriber.Start(broker.ObserverUrl(), "public/node/system"));
        const FLOOD_SETTINGS settings = Settings(broker, bTls);
        CFlood flood;
        std::string strError;
        ASSERT_TRUE(flood.Start(settings, strError)) << strError;
        const FLOOD_TOTALS totals = FloodUntil(flood, 3, 600, std::chrono::seconds(30));
        EXPECT_GE(totals.nAcked, 600u);
        EXPECT_LE(totals.nAcked, totals.nSent);
        // A connection keeps at most its window unacknowledged.
        EXPECT_LE(totals.nSent - totals.nAcked,
                  static_cast<uint64_t>(settings.nConnections * settings.nDepth));
        EXPECT_EQ(totals.nConnected, 3u);
        EXPECT_EQ(totals.nFailures, 0u);
        EXPECT_EQ(totals.nUnexpected, 0u);
        EXPECT_TRUE(flood.Errors().empty());
        ASSERT_TRUE(subscriber.WaitForTopic("public/node/system", 50));
        EXPECT_EQ(subscriber.OnTopic("public/node/system").front().strPayload, settings.strPayload);
        EXPECT_NE(broker.LogText().find("flood-test-2"), std::string::npos);
    }
}

// A broker the flood cannot verify gets no messages: wrong trust anchor, or a
// certificate without the expected name.
TEST(FloodBroker, TlsRefusesABrokerItCannotVerify) {
    TestBroker broker;
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(broker.HasTls());
    struct CASE {
        const char* pszName;
        std::string strCaFile;
        std::string strVerifyName;
        const char* pszReason;
    } cases[] = {
        {"not our CA", TestPki().strServerCert, "", "certificate"},
        {"wrong name", broker.CaFile(), "broker.invalid", "hostname mismatch"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        FLOOD_SETTINGS settings = Settings(broker, true);
        settings.strCaFile = c.strCaFile;
        settings.strVerifyName = c.strVerifyName;
        CFlood flood;
        std::string strError;
        ASSERT_TRUE(flood.Start(settings, strError)) << strError;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (flood.Totals().nFailures < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flood.Stop();
        const FLOOD_TOTALS totals = flood.Totals();
        EXPECT_EQ(totals.nFailures, 3u);
        EXPECT_EQ(totals.nConnected, 0u);
        EXPECT_EQ(totals.nAcked, 0u);
        const std::vector<std::string> errors = flood.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.pszReason), std::string::npos) << errors[0];
    }
}

TEST(FloodBroker, MissingCaFileIsAnError) {
    FLOOD_SETTINGS settings;
    settings.bTls = true;
    settings.strCaFile = "/nonexistent/ca.pem";
    settings.strPayload = "x";
    CFlood flood;
    std::string strError;
    EXPECT_FALSE(flood.Start(settings, strError));
    EXPECT_NE(strError.find("/nonexistent/ca.pem"), std::string::npos) << strError;
}
