/*
 * Plays MQTT sessions between CMqttClientCodec and a TestBroker over loopback. The codec has no
 * socket of its own: CodecConnection sends what it queues, feeds it what arrives and passes in the
 * time, while the codec reports packets to a CodecEventLog that the tests read. Nothing moves
 * between calls, so a test has to flush or pump before it can expect a reaction. A TestSubscriber
 * watches the will topics to show what the broker publishes once a connection is gone.
 */
#include "mqtt/CMqttClientCodec.h"
#include "platform/CUniqueFd.h"
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/broker/TestSubscriber.h"
#include "tests/mqtt/CodecEventLog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

// The codec on a plain TCP socket, driven in one thread as a loop would:
// write what it queued, read, feed, tick.
namespace {

// A steady clock, so a change of the system time cannot disturb keep-alive or deadlines. Its zero
// point is arbitrary: only differences between two readings mean anything.
uint64_t NowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

class CodecConnection {
public:
    // A failed connect does not throw; it only leaves Connected() false, which the fixture's
    // Connect() checks first.
    explicit CodecConnection(int nPort) : m_codec(m_events) {
        m_socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected =
            ::connect(m_socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        // Small packets leave at once instead of waiting for the acknowledgement of earlier data.
        int nOne = 1;
        ::setsockopt(m_socket.Get(), IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    }

    bool Connected() const { return m_bConnected; }
    CMqttClientCodec& Codec() { return m_codec; }
    CodecEventLog& Events() { return m_events; }
    int Sends() const { return m_nSends; }

    // Everything queued, one send per Output() (the kernel takes a few KiB on
    // loopback at once).
    bool Flush() {
        while (m_codec.HasOutput()) {
            const auto out = m_codec.Output();
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test program.
            const ssize_t n = ::send(m_socket.Get(), out.data(), out.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            ++m_nSends;
            // The kernel may take less than was offered. Only the bytes sent are consumed, and the
            // loop offers the rest again, which counts as another send.
            m_codec.Consume(static_cast<size_t>(n), NowMicros());
        }
        return true;
    }

    // Reads, feeds, ticks and writes until done() holds; false when the time
    // ran out or the connection ended.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t buffer[65536];
        // The condition is tested before the first read, so one that already holds costs no more
        // than the final flush.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !Flush())
                return false;
            pollfd poll{m_socket.Get(), POLLIN, 0};
            // The wait is cut at 50 ms so that a quiet connection still reaches OnTick(); a ping
            // queued there goes out with the next turn's Flush().
            if (::poll(&poll, 1, 50) > 0) {
                const ssize_t n = ::recv(m_socket.Get(), buffer, sizeof(buffer), 0);
                // A result of 0 is the broker closing the connection. It ends the pump like an
                // error, even if the condition would have come true later.
                if (n <= 0 || !m_codec.OnBytes(buffer, static_cast<size_t>(n), NowMicros()))
                    return false;
            }
            if (!m_codec.OnTick(NowMicros()))
                return false;
        }
        // Sends what the last bytes made the codec queue. When an incoming message ends the wait,
        // its PUBACK is still unsent here, and nothing else would write it before the next pump.
        return Flush();
    }

    // As a crash would: no DISCONNECT, a reset.
    void Abort() {
        // Linger switched on with a time of 0 makes the close send a reset and drop unsent data,
        // instead of ending the connection in order.
        linger hard{1, 0};
        ::setsockopt(m_socket.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        m_socket.Reset();
    }
    void Close() { m_socket.Reset(); }

private:
    // Declared before the codec, which is constructed with a reference to it and must be destroyed
    // first.
    CodecEventLog m_events;
    CMqttClientCodec m_codec;
    CUniqueFd m_socket;
    bool m_bConnected = false;
    int m_nSends = 0;
};

// The will topic comes from the identifier: "codec-a" gives "codec/will/codec-a", which the
// fixture's subscription to "codec/will/#" covers.
MQTT_CONNECT_OPTIONS Options(const std::string& strId, uint16_t nKeepAlive = 10) {
    MQTT_CONNECT_OPTIONS options;
    options.strClientId = strId;
    options.nKeepAliveSeconds = nKeepAlive;
    options.strWillTopic = "codec/will/" + strId;
    options.strWillPayload = "offline";
    options.nWillQos = 1;
    return options;
}

// Searches the whole log each time, older lines included, so the text should name the client to
// avoid matching another one's line.
bool WaitForLog(const TestBroker& broker, const std::string& strText) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (broker.LogText().find(strText) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class CodecBroker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_broker.Start(false));
        // Subscribed before a test connects, so that a will cannot be published ahead of its
        // observer.
        ASSERT_TRUE(m_wills.Start(m_broker.ObserverUrl(), "codec/will/#"));
    }

    // CONNECT and its CONNACK, accepted.
    void Connect(CodecConnection& connection, const MQTT_CONNECT_OPTIONS& options) {
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop as well.
        ASSERT_TRUE(connection.Connected());
        ASSERT_TRUE(connection.Codec().Connect(options, NowMicros()));
        ASSERT_TRUE(connection.PumpUntil([&] { return connection.Events().nConnacks == 1; }));
        ASSERT_EQ(connection.Events().lines.back(), "connack 0 0");
    }

    // Declared before the subscriber, so the broker is destroyed after it.
    TestBroker m_broker;
    TestSubscriber m_wills;
};

} // namespace

// A whole session: CONNECT with a will, SUBSCRIBE at QoS 1, a PUBLISH at QoS 1
// acknowledged and received back (and acknowledged to the broker), PINGREQ
// answered, and a DISCONNECT after which the broker keeps the will.
TEST_F(CodecBroker, SessionSubscribesPublishesPingsAndDisconnectsWithoutItsWill) {
    CodecConnection connection(m_broker.PlainPort());
    ASSERT_NO_FATAL_FAILURE(Connect(connection, Options("codec-a", 1)));
    CMqttClientCodec& codec = connection.Codec();
    CodecEventLog& events = connection.Events();

    const MqttWire::SUBSCRIPTION topics[] = {{"codec/echo", 1}};
    // MQTT has no packet identifier 0, so that value can stand for a request that was not queued.
    const uint16_t nSubscribe = codec.Subscribe(topics, 1);
    ASSERT_NE(nSubscribe, 0);
    ASSERT_TRUE(connection.PumpUntil([&] { return events.lines.size() == 2; }));
    EXPECT_EQ(events.lines.back(), "suback " + std::to_string(nSubscribe) + " 1");

    uint16_t nId = 0;
    ASSERT_EQ(codec.Publish("codec/echo", "hello", 1, true, 777, &nId), CMqttClientCodec::PUBLISH_QUEUED);
    // The PUBACK and the echo may arrive in either order, so the test waits for both and then
    // searches the log instead of looking at its last line. The 777 given to Publish() comes back
    // with the acknowledgement.
    ASSERT_TRUE(connection.PumpUntil([&] { return events.nPubacks == 1 && events.messages.size() == 1; }));
    EXPECT_NE(std::find(events.lines.begin(), events.lines.end(), "puback " + std::to_string(nId) + " 777 b"),
              events.lines.end());
    EXPECT_NE(std::find(events.lines.begin(), events.lines.end(), "message codec/echo 5 q1"),
              events.lines.end());
    EXPECT_EQ(events.messages[0], "hello");
    EXPECT_EQ(codec.InFlight(), 0);
    EXPECT_TRUE(WaitForLog(m_broker, "Received PUBACK from codec-a")) << "the echo was acknowledged";

    // Keep-alive 1 s: with nothing to say, the codec pings.
    ASSERT_TRUE(connection.PumpUntil([&] { return events.nPingresps >= 1; }, std::chrono::seconds(5)));
    EXPECT_TRUE(WaitForLog(m_broker, "Received PINGREQ from codec-a"));

    ASSERT_TRUE(codec.Disconnect());
    // Disconnect() only queues its packet; this sends it. The codec refuses to publish from then
    // on, although the socket is still open.
    ASSERT_TRUE(connection.Flush());
    EXPECT_EQ(codec.Publish("codec/echo", "late", 1, true, 0), CMqttClientCodec::PUBLISH_NOT_CONNECTED);
    ASSERT_TRUE(WaitForLog(m_broker, "Received DISCONNECT from codec-a"));
    connection.Close();
    ASSERT_TRUE(WaitForLog(m_broker, "Client codec-a disconnected."));
    // Something that must not happen cannot be waited for, so a wrongly published will gets 300 ms
    // to arrive before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(m_wills.OnTopic("codec/will/codec-a").empty());
}

// A connection that ends without DISCONNECT leaves its will, at its QoS.
TEST_F(CodecBroker, AbruptCloseHasTheBrokerPublishTheWill) {
    CodecConnection connection(m_broker.PlainPort());
    ASSERT_NO_FATAL_FAILURE(Connect(connection, Options("codec-b")));
    connection.Abort();
    ASSERT_TRUE(m_wills.WaitForTopic("codec/will/codec-b"));
    const auto wills = m_wills.OnTopic("codec/will/codec-b");
    ASSERT_EQ(wills.size(), 1u);
    EXPECT_EQ(wills[0].strPayload, "offline");
    EXPECT_EQ(wills[0].nQos, 1);
}

// Eight documents queued in one pass leave in one write, and the broker
// takes every one of them.
TEST_F(CodecBroker, DocumentsQueuedInOnePassLeaveInOneWrite) {
    CodecConnection connection(m_broker.PlainPort());
    ASSERT_NO_FATAL_FAILURE(Connect(connection, Options("codec-c")));
    // Connecting has already cost sends, so only the difference counts.
    const int nBefore = connection.Sends();
    const std::string strDoc(1000, 'd');
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(connection.Codec().Publish("codec/docs", strDoc, 1, true, NowMicros()),
                  CMqttClientCodec::PUBLISH_QUEUED);
    ASSERT_TRUE(connection.Flush());
    // Eight documents of 1000 bytes and their headers come to a little over 8000 bytes. They must
    // lie in one Output() and be taken by one send(), or the difference exceeds 1.
    EXPECT_EQ(connection.Sends() - nBefore, 1);
    ASSERT_TRUE(connection.PumpUntil([&] { return connection.Events().nPubacks == 8; }));
    EXPECT_EQ(connection.Codec().InFlight(), 0);
}
