#pragma once
#include "mqtt/CMqttClientCodec.h"

#include <cstdint>
#include <string>
#include <vector>

// Records what a codec reports, one line per event, so that runs can be
// compared as a whole.
class CodecEventLog : public IMqttClientEvents {
public:
    void OnConnack(bool bSessionPresent, uint8_t nReturnCode) override {
        Add("connack " + std::to_string(bSessionPresent) + " " + std::to_string(nReturnCode));
        nConnacks++;
    }
    void OnSuback(uint16_t nPacketId, const uint8_t* pGranted, size_t nGranted) override {
        std::string strLine = "suback " + std::to_string(nPacketId);
        for (size_t i = 0; i < nGranted; ++i)
            strLine += " " + std::to_string(pGranted[i]);
        Add(strLine);
    }
    void OnPuback(uint16_t nPacketId, uint64_t nSentMicros, bool bBounded) override {
        Add("puback " + std::to_string(nPacketId) + " " + std::to_string(nSentMicros) +
            (bBounded ? " b" : " r"));
        nPubacks++;
    }
    void OnMessage(std::string_view strTopic, std::string_view strPayload, uint8_t nQos) override {
        Add("message " + std::string(strTopic) + " " + std::to_string(strPayload.size()) + " q" +
            std::to_string(nQos));
        messages.emplace_back(strPayload);
    }
    void OnError(MQTT_CLIENT_ERROR nError) override {
        Add("error " + std::to_string(nError));
        nLastError = nError;
    }
    void OnStrayPuback(uint16_t nPacketId) override { Add("stray " + std::to_string(nPacketId)); }
    void OnPingresp() override {
        Add("pingresp");
        nPingresps++;
    }

    void Add(const std::string& strLine) { lines.push_back(strLine); }

    std::vector<std::string> lines;
    std::vector<std::string> messages;
    int nConnacks = 0;
    int nPubacks = 0;
    int nPingresps = 0;
    MQTT_CLIENT_ERROR nLastError = MQTT_CLIENT_OK;
};
