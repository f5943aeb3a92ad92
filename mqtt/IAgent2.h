#pragma once
#include <string>

// Through this an agent may hand its MQTT client a place for diagnostic
// lines. No agent of the tester implements it, so a client normally has no
// log source and writes nothing; tests implement it to read the lines.
class IAgent2 {
public:
    virtual ~IAgent2() = default;
    // One diagnostic line of the agent's MQTT client, without a line end.
    virtual void MqttTrace(const std::string& strLine) = 0;
};
