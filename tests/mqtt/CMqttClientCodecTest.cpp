#include "mqtt/CMqttClientCodec.h"
#include "mqtt/MqttWire.h"
#include "tests/mqtt/CodecEventLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using BYTES = std::vector<uint8_t>;

BYTES Bytes(std::initializer_list<int> values) {
    BYTES out;
    for (int n : values)
        out.push_back(static_cast<uint8_t>(n));
    return out;
}

BYTES Text(const std::string& str) {
    return BYTES(str.begin(), str.end());
}

BYTES Cat(std::initializer_list<BYTES> parts) {
    BYTES out;
    for (const BYTES& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

BYTES Take(CMqttClientCodec& codec, uint64_t nNow = 0) {
    const auto out = codec.Output();
    BYTES bytes(out.begin(), out.end());
    codec.Consume(bytes.size(), nNow);
    return bytes;
}

const BYTES kConnackOk = Bytes({0x20, 0x02, 0x00, 0x00});

// A codec past its CONNACK, with what it wrote so far taken.
void Connected(CMqttClientCodec& codec, uint16_t nKeepAlive = 10) {
    MQTT_CONNECT_OPTIONS options;
    options.strClientId = "c";
    options.nKeepAliveSeconds = nKeepAlive;
    ASSERT_TRUE(codec.Connect(options, 0));
    Take(codec);
    ASSERT_TRUE(codec.OnBytes(kConnackOk.data(), kConnackOk.size(), 0));
    ASSERT_EQ(codec.State(), CMqttClientCodec::STATE_CONNECTED);
}

} // namespace

// Every packet the client writes, against bytes written out by hand from the
// protocol's tables.
TEST(MqttWire, EncodesEachPacketAsTheProtocolSpellsIt) {
    MQTT_CONNECT_OPTIONS plain;
    plain.strClientId = "ab";
    plain.nKeepAliveSeconds = 10;
    plain.bCleanSession = true;

    MQTT_CONNECT_OPTIONS full;
    full.strClientId = "id";
    full.nKeepAliveSeconds = 300;
    full.strWillTopic = "w/t";
    full.strWillPayload = "off";
    full.nWillQos = 1;
    full.bWillRetain = true;
    full.bUser = true;
    full.strUser = "u";
    full.bPassword = true;
    full.strPassword = "pw";

    const MqttWire::SUBSCRIPTION topics[] = {{"a/b", 1}, {"c", 0}};
    struct CASE {
        const char* pszName;
        BYTES actual;
        BYTES expected;
    } cases[] = {
        {"CONNECT, clean, no will",
         [&] {
             BYTES b;
             MqttWire::AppendConnect(b, plain);
             return b;
         }(),
         Cat({Bytes({0x10, 14, 0, 4}), Text("MQTT"), Bytes({4, 0x02, 0, 10, 0, 2}), Text("ab")})},
        {"CONNECT, will QoS 1 retained, user, password",
         [&] {
             BYTES b;
             MqttWire::AppendConnect(b, full);
             return b;
         }(),
         Cat({Bytes({0x10, 31, 0, 4}), Text("MQTT"), Bytes({4, 0xec, 0x01, 0x2c, 0, 2}), Text("id"),
              Bytes({0, 3}), Text("w/t"), Bytes({0, 3}), Text("off"), Bytes({0, 1}), Text("u"), Bytes({0, 2}),
              Text("pw")})},
        {"PUBLISH QoS 0",
         [] {
             BYTES b;
             MqttWire::AppendPublish(b, "t", "xy", 0, 0);
             return b;
         }(),
         Cat({Bytes({0x30, 5, 0, 1}), Text("t"), Text("xy")})},
        {"PUBLISH QoS 1",
         [] {
             BYTES b;
             MqttWire::AppendPublish(b, "t/1", "p", 1, 0x1234);
             return b;
         }(),
         Cat({Bytes({0x32, 8, 0, 3}), Text("t/1"), Bytes({0x12, 0x34}), Text("p")})},
        {"PUBLISH with a two-byte remaining length",
         [] {
             BYTES b;
             MqttWire::AppendPublish(b, "t", std::string(200, 'z'), 1, 7);
             return BYTES(b.begin(), b.begin() + 8);
         }(),
         // 2 + 1 + 2 + 200 = 205 = 0x4d + 1 * 128
         Bytes({0x32, 0xcd, 0x01, 0, 1, 't', 0, 7})},
        {"SUBSCRIBE, two topics",
         [&] {
             BYTES b;
             MqttWire::AppendSubscribe(b, 9, topics, 2);
             return b;
         }(),
         Cat({Bytes({0x82, 12, 0, 9, 0, 3}), Text("a/b"), Bytes({1, 0, 1}), Text("c"), Bytes({0})})},
        {"PUBACK",
         [] {
             BYTES b;
             MqttWire::AppendPuback(b, 0xbeef);
             return b;
         }(),
         Bytes({0x40, 2, 0xbe, 0xef})},
        {"PINGREQ",
         [] {
             BYTES b;
             MqttWire::AppendPingReq(b);
             return b;
         }(),
         Bytes({0xc0, 0})},
        {"DISCONNECT",
         [] {
             BYTES b;
             MqttWire::AppendDisconnect(b);
             return b;
         }(),
         Bytes({0xe0, 0})},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.pszName;

    for (size_t nLength : {0u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u, 268435455u}) {
        BYTES header{0x30};
        size_t n = nLength;
        do {
            header.push_back(static_cast<uint8_t>((n % 128) | (n >= 128 ? 0x80 : 0)));
            n /= 128;
        } while (n > 0);
        size_t nHeader = 0, nRemaining = 0;
        ASSERT_EQ(MqttWire::ReadFixedHeader(header.data(), header.size(), nHeader, nRemaining),
                  MqttWire::HEADER_OK);
        EXPECT_EQ(nRemaining, nLength);
        EXPECT_EQ(nHeader, 1 + MqttWire::LengthBytes(nLength));
    }
}

// The broker's stream, cut at every offset and fed in small pieces, gives the
// same events as in one read: CONNACK, SUBACK, PUBACKs with their send times,
// messages at QoS 0 and 1 (one with a two-byte length) and PINGRESP; the QoS 1
// message is acknowledged by the client on its own.
TEST(MqttClientCodec, StreamGivesTheSameEventsWhateverTheReadsCutItInto) {
    const BYTES stream = [] {
        BYTES incoming;
        MqttWire::AppendPublish(incoming, "in/1", std::string(300, 'm'), 1, 0x0102);
        BYTES qos0;
        MqttWire::AppendPublish(qos0, "in/0", "zero", 0, 0);
        return Cat({kConnackOk, Bytes({0x90, 0x04, 0x00, 0x01, 0x01, 0x80}), Bytes({0x40, 0x02, 0x00, 0x02}),
                    Bytes({0x40, 0x02, 0x00, 0x04}), incoming, Bytes({0xd0, 0x00}),
                    Bytes({0x40, 0x02, 0x00, 0x03}), qos0});
    }();

    struct RUN {
        std::vector<std::string> lines;
        BYTES out;
    };
    auto run = [&](const std::vector<size_t>& cuts) {
        CodecEventLog events;
        CMqttClientCodec codec(events);
        MQTT_CONNECT_OPTIONS options;
        options.strClientId = "c";
        EXPECT_TRUE(codec.Connect(options, 0));
        const MqttWire::SUBSCRIPTION topics[] = {{"in/1", 1}, {"in/x", 1}};
        EXPECT_EQ(codec.Subscribe(topics, 2), 1);
        for (uint64_t nSent : {200, 300, 400})
            EXPECT_EQ(codec.Publish("out", "doc", 1, true, nSent), CMqttClientCodec::PUBLISH_QUEUED);
        Take(codec);
        size_t nAt = 0;
        for (size_t nCut : cuts) {
            EXPECT_TRUE(codec.OnBytes(stream.data() + nAt, nCut - nAt, 1));
            nAt = nCut;
        }
        EXPECT_TRUE(codec.OnBytes(stream.data() + nAt, stream.size() - nAt, 1));
        EXPECT_EQ(codec.InFlight(), 0);
        return RUN{events.lines, Take(codec)};
    };

    const RUN whole = run({});
    const std::vector<std::string> expected = {"connack 0 0",    "suback 1 1 128",      "puback 2 200 b",
                                               "puback 4 400 b", "message in/1 300 q1", "pingresp",
                                               "puback 3 300 b", "message in/0 4 q0"};
    EXPECT_EQ(whole.lines, expected);
    EXPECT_EQ(whole.out, Bytes({0x40, 0x02, 0x01, 0x02}));
    for (size_t nCut = 1; nCut < stream.size(); ++nCut) {
        const RUN split = run({nCut});
        EXPECT_EQ(split.lines, expected) << "cut at " << nCut;
        EXPECT_EQ(split.out, whole.out) << "cut at " << nCut;
    }
    for (size_t nPiece : {1u, 2u, 3u, 7u, 64u}) {
        std::vector<size_t> cuts;
        for (size_t n = nPiece; n < stream.size(); n += nPiece)
            cuts.push_back(n);
        EXPECT_EQ(run(cuts).lines, expected) << "pieces of " << nPiece;
    }
}

// A claim beyond 1 MiB ends the connection at its header, before a byte of it
// is held, whether the header came whole or byte by byte; a claim within the
// bound is waited for.
TEST(MqttClientCodec, OversizeClaimIsRefusedBeforeAnythingIsHeld) {
    const BYTES claims[] = {
        Bytes({0x30, 0xff, 0xff, 0xff, 0x7f, 0, 1, 't'}), // 268,435,455
        Bytes({0x30, 0x81, 0x80, 0x40, 0, 1, 't'}),       // 1 MiB + 1
    };
    for (const BYTES& claim : claims) {
        for (size_t nPiece : {claim.size(), size_t{1}}) {
            CodecEventLog events;
            CMqttClientCodec codec(events);
            ASSERT_NO_FATAL_FAILURE(Connected(codec));
            bool bOk = true;
            for (size_t i = 0; i < claim.size() && bOk; i += nPiece)
                bOk = codec.OnBytes(claim.data() + i, std::min(nPiece, claim.size() - i), 0);
            EXPECT_FALSE(bOk);
            EXPECT_EQ(events.nLastError, MQTT_CLIENT_OVERSIZE);
            EXPECT_EQ(codec.State(), CMqttClientCodec::STATE_CLOSED);
            EXPECT_LT(codec.BufferBytes(), 64u) << "pieces of " << nPiece;
        }
    }

    CodecEventLog events;
    CMqttClientCodec codec(events);
    ASSERT_NO_FATAL_FAILURE(Connected(codec));
    BYTES big;
    MqttWire::AppendPublish(big, "t", std::string(CMqttClientCodec::kMaxIncoming - 3, 'b'), 0, 0);
    ASSERT_TRUE(codec.OnBytes(big.data(), big.size() / 2, 0));
    ASSERT_TRUE(codec.OnBytes(big.data() + big.size() / 2, big.size() - big.size() / 2, 0));
    EXPECT_EQ(events.lines.back(), "message t " + std::to_string(CMqttClientCodec::kMaxIncoming - 3) + " q0");
    EXPECT_LE(codec.BufferBytes(), CMqttClientCodec::kDefaultKeepBytes)
        << "the held packet goes once handled";
}

// Bytes no server may send this client end the connection with an error; a
// closed codec takes nothing more and writes nothing more.
TEST(MqttClientCodec, GarbageEndsTheConnection) {
    const struct CASE {
        const char* pszName;
        bool bConnacked;
        BYTES bytes;
        MQTT_CLIENT_ERROR nError;
    } cases[] = {
        {"remaining length in five bytes", true, Bytes({0x40, 0xff, 0xff, 0xff, 0xff, 0x01}),
         MQTT_CLIENT_MALFORMED},
        {"PUBACK with flags", true, Bytes({0x41, 0x02, 0x00, 0x01}), MQTT_CLIENT_MALFORMED},
        {"PUBACK of three bytes", true, Bytes({0x40, 0x03, 0x00, 0x01, 0x00}), MQTT_CLIENT_MALFORMED},
        {"PINGRESP with a body", true, Bytes({0xd0, 0x01, 0x00}), MQTT_CLIENT_MALFORMED},
        {"PUBLISH at QoS 3", true, Cat({Bytes({0x36, 0x05, 0x00, 0x01}), Text("t"), Bytes({0, 1})}),
         MQTT_CLIENT_MALFORMED},
        {"PUBLISH QoS 0 marked duplicate", true, Cat({Bytes({0x38, 0x03, 0x00, 0x01}), Text("t")}),
         MQTT_CLIENT_MALFORMED},
        {"PUBLISH whose topic runs past its body", true, Cat({Bytes({0x30, 0x03, 0x00, 0x09}), Text("t")}),
         MQTT_CLIENT_MALFORMED},
        {"PUBLISH QoS 1 with packet id 0", true,
         Cat({Bytes({0x32, 0x05, 0x00, 0x01}), Text("t"), Bytes({0, 0})}), MQTT_CLIENT_MALFORMED},
        {"PUBLISH at QoS 2", true, Cat({Bytes({0x34, 0x05, 0x00, 0x01}), Text("t"), Bytes({0, 1})}),
         MQTT_CLIENT_UNEXPECTED},
        {"CONNACK with reserved flags", false, Bytes({0x20, 0x02, 0x02, 0x00}), MQTT_CLIENT_MALFORMED},
        {"CONNACK twice", true, kConnackOk, MQTT_CLIENT_UNEXPECTED},
        {"PUBLISH before the CONNACK", false, Cat({Bytes({0x30, 0x03, 0x00, 0x01}), Text("t")}),
         MQTT_CLIENT_UNEXPECTED},
        {"PINGRESP before the CONNACK", false, Bytes({0xd0, 0x00}), MQTT_CLIENT_UNEXPECTED},
        {"a CONNECT", true, Cat({Bytes({0x10, 0x0d, 0, 4}), Text("MQTT"), Bytes({4, 2, 0, 10, 0, 1, 'x'})}),
         MQTT_CLIENT_UNEXPECTED},
        {"a SUBSCRIBE", true, Bytes({0x82, 0x06, 0, 1, 0, 1, 't', 1}), MQTT_CLIENT_UNEXPECTED},
        {"a PINGREQ", true, Bytes({0xc0, 0x00}), MQTT_CLIENT_UNEXPECTED},
        {"a PUBREL", true, Bytes({0x62, 0x02, 0, 1}), MQTT_CLIENT_UNEXPECTED},
        {"type 0", true, Bytes({0x00, 0x00}), MQTT_CLIENT_UNEXPECTED},
        {"type 15", true, Bytes({0xf0, 0x00}), MQTT_CLIENT_UNEXPECTED},
        {"SUBACK nobody asked for", true, Bytes({0x90, 0x03, 0x00, 0x07, 0x01}), MQTT_CLIENT_UNEXPECTED},
    };
    for (const CASE& c : cases) {
        CodecEventLog events;
        CMqttClientCodec codec(events);
        if (c.bConnacked) {
            ASSERT_NO_FATAL_FAILURE(Connected(codec));
        } else {
            MQTT_CONNECT_OPTIONS options;
            options.strClientId = "c";
            ASSERT_TRUE(codec.Connect(options, 0));
        }
        // Something in flight and queued, which the error must drop too.
        ASSERT_EQ(codec.Publish("t", "p", 1, true, 0), CMqttClientCodec::PUBLISH_QUEUED);
        EXPECT_FALSE(codec.OnBytes(c.bytes.data(), c.bytes.size(), 0)) << c.pszName;
        EXPECT_EQ(events.nLastError, c.nError) << c.pszName;
        EXPECT_EQ(codec.State(), CMqttClientCodec::STATE_CLOSED) << c.pszName;
        EXPECT_FALSE(codec.HasOutput()) << c.pszName;
        const size_t nEvents = events.lines.size();
        const BYTES puback = Bytes({0x40, 0x02, 0x00, 0x01});
        EXPECT_FALSE(codec.OnBytes(puback.data(), puback.size(), 0)) << c.pszName;
        EXPECT_EQ(events.lines.size(), nEvents) << c.pszName;
        EXPECT_EQ(codec.Publish("t", "p", 1, true, 0), CMqttClientCodec::PUBLISH_NOT_CONNECTED);
    }
}

// The window of today: ten documents, ten more places for what must not be
// refused; a PUBACK frees its place and gives back the time it was sent with;
// ids skip 0 and any still in flight when they wrap.
TEST(MqttClientCodec, WindowRefusesBeyondItsPlacesAndIdsSkipThoseInFlight) {
    CodecEventLog events;
    CMqttClientCodec codec(events);
    ASSERT_EQ(codec.Publish("t", "p", 1, true, 0), CMqttClientCodec::PUBLISH_NOT_CONNECTED);
    ASSERT_NO_FATAL_FAILURE(Connected(codec));
    std::vector<uint16_t> ids;
    for (int i = 0; i < CMqttClientCodec::kDefaultWindow; ++i) {
        uint16_t nId = 0;
        ASSERT_EQ(codec.Publish("t", "p", 1, true, 1000 + i, &nId), CMqttClientCodec::PUBLISH_QUEUED);
        ids.push_back(nId);
    }
    EXPECT_EQ(codec.Publish("t", "p", 1, true, 0), CMqttClientCodec::PUBLISH_WINDOW_FULL);
    EXPECT_FALSE(codec.HasRoom(true));
    EXPECT_EQ(codec.Publish("t", "p", 0, true, 0), CMqttClientCodec::PUBLISH_QUEUED)
        << "QoS 0 takes no place";
    for (int i = 0; i < CMqttClientCodec::kDefaultReserve; ++i)
        ASSERT_EQ(codec.Publish("t", "p", 1, false, 5000, nullptr), CMqttClientCodec::PUBLISH_QUEUED);
    EXPECT_EQ(codec.Publish("t", "p", 1, false, 0), CMqttClientCodec::PUBLISH_WINDOW_FULL);
    EXPECT_EQ(codec.InFlight(), 20);

    const BYTES ack = Bytes({0x40, 0x02, ids[3] >> 8, ids[3] & 0xff});
    ASSERT_TRUE(codec.OnBytes(ack.data(), ack.size(), 0));
    EXPECT_EQ(events.lines.back(), "puback " + std::to_string(ids[3]) + " 1003 b");
    ASSERT_TRUE(codec.OnBytes(ack.data(), ack.size(), 0)) << "a second PUBACK is no error";
    EXPECT_EQ(events.lines.back(), "stray " + std::to_string(ids[3]));
    EXPECT_EQ(codec.InFlight(), 19);
    EXPECT_EQ(codec.Publish("t", "p", 1, true, 0), CMqttClientCodec::PUBLISH_WINDOW_FULL)
        << "bounded messages count the reserve's too";
    EXPECT_EQ(codec.Publish("t", "p", 1, false, 0), CMqttClientCodec::PUBLISH_QUEUED);

    // One message never acknowledged while 65,535 others come and go.
    CodecEventLog wrapEvents;
    CMqttClientCodec wrap(wrapEvents, 2, 0);
    ASSERT_NO_FATAL_FAILURE(Connected(wrap));
    uint16_t nHeld = 0;
    ASSERT_EQ(wrap.Publish("t", "p", 1, true, 0, &nHeld), CMqttClientCodec::PUBLISH_QUEUED);
    EXPECT_EQ(nHeld, 1);
    for (int i = 0; i < 70000; ++i) {
        uint16_t nId = 0;
        ASSERT_EQ(wrap.Publish("t", "p", 1, true, 0, &nId), CMqttClientCodec::PUBLISH_QUEUED);
        ASSERT_NE(nId, 0);
        ASSERT_NE(nId, nHeld);
        const BYTES puback = Bytes({0x40, 0x02, nId >> 8, nId & 0xff});
        ASSERT_TRUE(wrap.OnBytes(puback.data(), puback.size(), 0));
        Take(wrap);
    }
    EXPECT_EQ(wrap.InFlight(), 1);
    EXPECT_LT(wrap.BufferBytes(), 1024u) << "acknowledged entries do not pile up behind the held one";
}

// PINGREQ once nothing was written for the keep-alive interval, none while
// traffic flows; the connection is lost after one and a half intervals in
// which nothing came.
TEST(MqttClientCodec, KeepAlivePingsWhenIdleAndGivesUpOnASilentBroker) {
    constexpr uint64_t kSecond = 1000000;
    CodecEventLog events;
    CMqttClientCodec codec(events);
    ASSERT_NO_FATAL_FAILURE(Connected(codec, 10));
    const BYTES ping = Bytes({0xc0, 0x00});

    EXPECT_TRUE(codec.OnTick(9 * kSecond));
    EXPECT_FALSE(codec.HasOutput());
    EXPECT_TRUE(codec.OnTick(10 * kSecond));
    EXPECT_EQ(Take(codec, 10 * kSecond), ping);
    EXPECT_TRUE(codec.OnTick(11 * kSecond));
    EXPECT_FALSE(codec.HasOutput()) << "one PINGREQ an interval";

    const BYTES pingresp = Bytes({0xd0, 0x00});
    ASSERT_TRUE(codec.OnBytes(pingresp.data(), pingresp.size(), 12 * kSecond));
    EXPECT_EQ(events.nPingresps, 1);

    ASSERT_EQ(codec.Publish("t", "p", 1, true, 0), CMqttClientCodec::PUBLISH_QUEUED);
    Take(codec, 15 * kSecond);
    EXPECT_TRUE(codec.OnTick(24 * kSecond));
    EXPECT_FALSE(codec.HasOutput()) << "the PUBLISH at 15 s counts as traffic";
    EXPECT_TRUE(codec.OnTick(25 * kSecond));
    EXPECT_EQ(Take(codec, 25 * kSecond), ping);

    // Heard last at 12 s: lost once 15 s have gone by without a byte.
    EXPECT_TRUE(codec.OnTick(27 * kSecond));
    EXPECT_FALSE(codec.OnTick(27 * kSecond + 1));
    EXPECT_EQ(events.nLastError, MQTT_CLIENT_KEEPALIVE);
    EXPECT_EQ(codec.State(), CMqttClientCodec::STATE_CLOSED);
}

// What one pass queues leaves as one buffer, taken 16 KiB at a time for TLS
// when asked; once written, the buffers go back (an idle connection holds
// only the object), and the object itself stays small.
TEST(MqttClientCodec, OnePassLeavesAsOneBufferThatIsFreedOnceWritten) {
    CodecEventLog events;
    CMqttClientCodec codec(events, 40, 0);
    ASSERT_NO_FATAL_FAILURE(Connected(codec));
    const std::string strDoc(1000, 'd');
    BYTES expected;
    for (uint16_t nId = 1; nId <= 30; ++nId) {
        ASSERT_EQ(codec.Publish("public/node/system", strDoc, 1, true, 0), CMqttClientCodec::PUBLISH_QUEUED);
        MqttWire::AppendPublish(expected, "public/node/system", strDoc, 1, nId);
    }
    const auto all = codec.Output();
    EXPECT_EQ(BYTES(all.begin(), all.end()), expected);

    BYTES written;
    while (codec.HasOutput()) {
        const auto chunk = codec.Output(16384);
        EXPECT_LE(chunk.size(), 16384u);
        written.insert(written.end(), chunk.begin(), chunk.end());
        codec.Consume(chunk.size(), 0);
    }
    EXPECT_EQ(written, expected);
    EXPECT_EQ(codec.InFlight(), 30);

    for (uint16_t nId = 1; nId <= 30; ++nId) {
        const BYTES puback = Bytes({0x40, 0x02, 0, nId});
        ASSERT_TRUE(codec.OnBytes(puback.data(), puback.size(), 0));
    }
    EXPECT_EQ(codec.InFlight(), 0);
    // What stays is no more than the small buffers kept for the next packet.
    EXPECT_LE(codec.BufferBytes(), 2 * CMqttClientCodec::kDefaultKeepBytes);
    EXPECT_LE(sizeof(CMqttClientCodec), 128u);
}

// A refused CONNACK is reported with its code and closes the codec; it can
// connect again afterwards (a new socket).
TEST(MqttClientCodec, RefusedConnackClosesAndAllowsAnotherConnect) {
    CodecEventLog events;
    CMqttClientCodec codec(events);
    MQTT_CONNECT_OPTIONS options;
    options.strClientId = "c";
    ASSERT_TRUE(codec.Connect(options, 0));
    EXPECT_FALSE(codec.Connect(options, 0)) << "one CONNECT a connection";
    const BYTES refused = Bytes({0x20, 0x02, 0x00, 0x05});
    EXPECT_FALSE(codec.OnBytes(refused.data(), refused.size(), 0));
    EXPECT_EQ(events.lines.back(), "connack 0 5");
    EXPECT_EQ(codec.State(), CMqttClientCodec::STATE_CLOSED);
    EXPECT_FALSE(codec.HasOutput()) << "the CONNECT not yet written has no connection left to go to";
    ASSERT_TRUE(codec.Connect(options, 0));
    EXPECT_TRUE(codec.HasOutput());
    const BYTES accepted = Bytes({0x20, 0x02, 0x01, 0x00});
    EXPECT_TRUE(codec.OnBytes(accepted.data(), accepted.size(), 0));
    EXPECT_EQ(events.lines.back(), "connack 1 0");
}
