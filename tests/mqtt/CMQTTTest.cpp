#include "mqtt/CMQTT.h"
#include "mqtt/IAgent2.h"

#include "tests/fixtures/process/TestProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {
class LineSink : public IAgent2 {
public:
    void MqttTrace(const std::string& strLine) override { m_lines.push_back(strLine); }
    // The names (first word) of the lines, in order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& strLine : m_lines)
            names.push_back(strLine.substr(0, strLine.find(' ')));
        return names;
    }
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
        // Case-sensitive scheme: "SSL" is taken for a host, then "//h" is no port.
        {"SSL://h:8883", -1, "", false},
        {"ssl://host", -1, "", false},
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
    EXPECT_THROW(CMQTT::ParseServerAddress("ssl://h:2147483648"), std::out_of_range);
    EXPECT_THROW(CMQTT::ParseServerAddress("tcp://h:12345678901"), std::out_of_range);
}

TEST(CMQTT, PortBeyondIntLeavesTheConstructor) {
    EXPECT_THROW(CMQTT("ssl://h:12345678901", "id", "", nullptr), std::out_of_range);
}

TEST(CMQTT, OptionRecordsStartFromTheLibraryValues) {
    CMQTT mqtt("tcp://127.0.0.1:1883", "device-1", "/nonexistent/0001.ca", nullptr);
    EXPECT_EQ(mqtt.rc, 0);
    EXPECT_NE(mqtt.handle.load(), nullptr);
    EXPECT_FALSE(mqtt.bSSL);
    EXPECT_EQ(mqtt.address, "tcp://127.0.0.1:1883");
    EXPECT_EQ(mqtt.clientId, "device-1");
    EXPECT_EQ(mqtt.caFile, "/nonexistent/0001.ca");
    EXPECT_FALSE(mqtt.bConnecting);
    EXPECT_FALSE(mqtt.bDisconnecting);
    EXPECT_FALSE(mqtt.bReserved);

    const MQTTAsync_connectOptions& c = mqtt.connectOptions;
    EXPECT_EQ(std::memcmp(c.struct_id, "MQTC", 4), 0);
    EXPECT_EQ(c.struct_version, 8);
    EXPECT_EQ(c.keepAliveInterval, 60);
    EXPECT_EQ(c.cleansession, 1);
    EXPECT_EQ(c.maxInflight, 65535);
    EXPECT_EQ(c.will, nullptr);
    EXPECT_EQ(c.username, nullptr);
    EXPECT_EQ(c.password, nullptr);
    EXPECT_EQ(c.connectTimeout, 30);
    EXPECT_EQ(c.retryInterval, 0);
    EXPECT_EQ(c.ssl, nullptr);
    EXPECT_EQ(c.onSuccess, nullptr);
    EXPECT_EQ(c.context, nullptr);
    EXPECT_EQ(c.serverURIcount, 0);
    EXPECT_EQ(c.MQTTVersion, MQTTVERSION_DEFAULT);
    EXPECT_EQ(c.automaticReconnect, 0);
    EXPECT_EQ(c.minRetryInterval, 1);
    EXPECT_EQ(c.maxRetryInterval, 60);
    EXPECT_EQ(c.cleanstart, 0);

    const MQTTAsync_willOptions& w = mqtt.willOptions;
    EXPECT_EQ(std::memcmp(w.struct_id, "MQTW", 4), 0);
    EXPECT_EQ(w.struct_version, 1);
    EXPECT_EQ(w.topicName, nullptr);
    EXPECT_EQ(w.message, nullptr);
    EXPECT_EQ(w.retained, 0);
    EXPECT_EQ(w.qos, 0);
    EXPECT_EQ(w.payload.len, 0);

    const MQTTAsync_disconnectOptions& d = mqtt.disconnectOptions;
    EXPECT_EQ(std::memcmp(d.struct_id, "MQTD", 4), 0);
    EXPECT_EQ(d.struct_version, 0);
    EXPECT_EQ(d.timeout, 0);
}

TEST(CMQTT, TlsOptionsUseTheCaFileOnlyWhenItExists) {
    TempDir dir;
    const std::string strCa = WriteCaFile(dir);
    struct CASE {
        const char* pszAddress;
        bool bCaExists;
        bool bSsl;
        bool bTrustCa;
    };
    const CASE cases[] = {
        {"ssl://localhost:8883", true, true, true},
        {"ssl://localhost:8883", false, true, false},
        {"tcp://localhost:1883", true, false, false},
        {"localhost:1883", true, false, false},
    };
    for (const CASE& c : cases) {
        LineSink sink;
        const std::string strCaPath = c.bCaExists ? strCa : dir.Path() + "/0008.ca";
        CMQTT mqtt(c.pszAddress, "id", strCaPath, &sink);
        const MQTTAsync_SSLOptions& s = mqtt.sslOptions;
        EXPECT_EQ(mqtt.bSSL, c.bSsl) << c.pszAddress;
        EXPECT_EQ(std::memcmp(s.struct_id, "MQTS", 4), 0);
        EXPECT_EQ(s.struct_version, 5);
        EXPECT_EQ(s.keyStore, nullptr);
        EXPECT_EQ(s.privateKey, nullptr);
        EXPECT_EQ(s.privateKeyPassword, nullptr);
        EXPECT_EQ(s.enabledCipherSuites, nullptr);
        EXPECT_EQ(s.enableServerCertAuth, 1);
        EXPECT_EQ(s.CApath, nullptr);
        EXPECT_EQ(s.ssl_error_cb, nullptr);
        EXPECT_EQ(s.disableDefaultTrustStore, 0);
        EXPECT_EQ(s.protos, nullptr);
        if (c.bTrustCa) {
            ASSERT_NE(s.trustStore, nullptr);
            EXPECT_STREQ(s.trustStore, strCa.c_str());
            EXPECT_EQ(s.verify, 1);
            EXPECT_EQ(s.sslVersion, MQTT_SSL_VERSION_TLS_1_2);
            EXPECT_FALSE(sink.Has("INIT", "Non SSL MQTT"));
        } else {
            EXPECT_EQ(s.trustStore, nullptr) << c.pszAddress;
            EXPECT_EQ(s.verify, 0);
            EXPECT_EQ(s.sslVersion, MQTT_SSL_VERSION_DEFAULT);
            EXPECT_TRUE(sink.Has("INIT", "Non SSL MQTT")) << c.pszAddress;
        }
    }
}

TEST(CMQTT, DiagnosticLinesOnlyWithALogSource) {
    LineSink sink;
    {
        CMQTT mqtt("tcp://127.0.0.1:1883", "device-9", "", &sink);
        const std::vector<std::string> expected = {
            "INIT", "MQTTAsync_create", "handle", "rc", "cause", "address", "ssl", "host", "port", "ca",
            "id"};
        EXPECT_EQ(sink.Names(), expected);
        EXPECT_TRUE(sink.Has("port", "1883"));
        EXPECT_TRUE(sink.Has("id", "device-9"));

        sink.m_lines.clear();
        EXPECT_FALSE(mqtt.IsPending());
        EXPECT_TRUE(sink.m_lines.empty());
        mqtt.bConnecting = true;
        EXPECT_TRUE(mqtt.IsPending());
        mqtt.bDisconnecting = true;
        EXPECT_TRUE(mqtt.IsPending());
        mqtt.bConnecting = false;
        EXPECT_TRUE(mqtt.IsPending());
        mqtt.bDisconnecting = false;
        EXPECT_FALSE(mqtt.IsPending());
        const std::vector<std::string> pending = {"PENDING", "PENDING", "PENDING", "PENDING"};
        EXPECT_EQ(sink.Names(), pending);
        EXPECT_TRUE(sink.Has("PENDING", "bConnecting"));
        EXPECT_TRUE(sink.Has("PENDING", "bDisconnecting"));
    }
    CMQTT quiet("tcp://127.0.0.1:1883", "device-9", "", nullptr);
    quiet.bConnecting = true;
    EXPECT_TRUE(quiet.IsPending());
}

TEST(CMQTT, AddressTheLibraryRefusesLeavesNoHandle) {
    // The expression does not see TLS in capitals; the library refuses the scheme.
    CMQTT mqtt("SSL://localhost:8883", "id", "", nullptr);
    EXPECT_FALSE(mqtt.bSSL);
    EXPECT_NE(mqtt.rc, 0);
    EXPECT_EQ(mqtt.handle.load(), nullptr);
}
