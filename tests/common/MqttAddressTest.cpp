#include "common/MqttAddress.h"

#include <gtest/gtest.h>

#include <string>

TEST(MqttAddress, ReadsSchemeHostAndPortAsAWhole) {
    struct CASE {
        std::string strText;
        bool bParsed;
        MQTT_SCHEME scheme;
        const char* pszHost;
        bool bPort;
        uint64_t nPort;
    };
    const uint64_t kOver = MQTT_ADDRESS::kPortOverflow;
    const CASE cases[] = {
        {"tcp://127.0.0.1:1883", true, MQTT_SCHEME::TCP, "127.0.0.1", true, 1883},
        {"ssl://broker.example:8883", true, MQTT_SCHEME::SSL, "broker.example", true, 8883},
        {"SSL://h:8883", true, MQTT_SCHEME::SSL, "h", true, 8883},
        {"sSl://h:8883", true, MQTT_SCHEME::SSL, "h", true, 8883},
        {"TCP://h:1", true, MQTT_SCHEME::TCP, "h", true, 1},
        {"localhost:1883", true, MQTT_SCHEME::NONE, "localhost", true, 1883},
        {"ssl://host", true, MQTT_SCHEME::SSL, "host", false, 0},
        {"ssl://[::1]:8883", true, MQTT_SCHEME::SSL, "::1", true, 8883},
        {"tcp://[::1]", true, MQTT_SCHEME::TCP, "::1", false, 0},
        {"h:00042", true, MQTT_SCHEME::NONE, "h", true, 42},
        {"h:0", true, MQTT_SCHEME::NONE, "h", true, 0},
        {"h:4294967295", true, MQTT_SCHEME::NONE, "h", true, 4294967295u},
        {"h:4294967296", true, MQTT_SCHEME::NONE, "h", true, kOver},
        {"h:99999999999999999999999", true, MQTT_SCHEME::NONE, "h", true, kOver},
        // "tcp:" without "//" is a host named tcp.
        {"tcp:1883", true, MQTT_SCHEME::NONE, "tcp", true, 1883},
        {"ws://host:80", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://a:b:1", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://h:1 ", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://h:", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://h:-1", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://:1883", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://[::1", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://[]:1", false, MQTT_SCHEME::NONE, "", false, 0},
        {"tcp://[::1]x:1", false, MQTT_SCHEME::NONE, "", false, 0},
        {"", false, MQTT_SCHEME::NONE, "", false, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.strText);
        MQTT_ADDRESS address;
        address.strHost = "left over";
        EXPECT_EQ(ParseMqttAddress(c.strText, address), c.bParsed);
        EXPECT_EQ(address.scheme, c.scheme);
        EXPECT_EQ(address.strHost, c.pszHost);
        EXPECT_EQ(address.bPort, c.bPort);
        EXPECT_EQ(address.nPort, c.nPort);
    }
}

TEST(MqttAddress, TakesAddressesOfAnyLength) {
    MQTT_ADDRESS address;
    const std::string strHost(1 << 20, 'h');
    ASSERT_TRUE(ParseMqttAddress("ssl://" + strHost + ":8883", address));
    EXPECT_EQ(address.strHost.size(), strHost.size());
    ASSERT_TRUE(ParseMqttAddress("tcp://h:" + std::string(1 << 20, '0') + "7", address));
    EXPECT_EQ(address.nPort, 7u);
    ASSERT_TRUE(ParseMqttAddress("tcp://h:" + std::string(1 << 20, '9'), address));
    EXPECT_EQ(address.nPort, MQTT_ADDRESS::kPortOverflow);
    EXPECT_FALSE(ParseMqttAddress(std::string(1 << 20, ':'), address));
    EXPECT_FALSE(ParseMqttAddress("[" + std::string(1 << 20, '['), address));
}

TEST(MqttAddress, TheSessionPutsTcpInFrontOfAnAddressWithoutScheme) {
    const struct {
        const char* pszText;
        const char* pszUrl;
    } cases[] = {
        {"127.0.0.1:1883", "tcp://127.0.0.1:1883"},
        {"tcp://h:1", "tcp://h:1"},
        {"SSL://h:8883", "SSL://h:8883"},
        {"mqtt://h:1", "tcp://mqtt://h:1"},
        // Shorter than a scheme: compared only as far as it goes.
        {"ss", "ss"},
        {"ssl:/", "ssl:/"},
        {"x", "tcp://x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MqttUrlWithScheme(c.pszText), c.pszUrl) << c.pszText;

    size_t nLength = 99;
    EXPECT_EQ(ReadMqttScheme("Ssl://h:1", &nLength), MQTT_SCHEME::SSL);
    EXPECT_EQ(nLength, 6u);
    EXPECT_EQ(ReadMqttScheme("ssl:/", &nLength), MQTT_SCHEME::NONE);
    EXPECT_EQ(nLength, 0u);
}
