#pragma once
#include "agent/BACKOFF_POLICY.h"

#include <string>
#include <vector>

#include <json/json.h>

// How the agents put load on the server: the "load" member of the settings
// file or of the policy document. Every field at its default is the
// unshaped load: every turn publishes, agents start as fast as they can
// register, one registration at a time, the system's own source address.
struct LOAD_SHAPE {
    // Seconds between two SYSTEM documents of one connected agent; 0: every turn.
    double dInterval = 0;
    // Agents started a second; 0: all at once.
    double dRamp = 0;
    // Registrations in flight at once across the process, 1 to 64.
    int nRegistrations = 1;
    // Local addresses the MQTT sockets are bound to, CIDR ranges expanded,
    // as text ("127.0.0.2", "::1"); empty: the system chooses.
    std::vector<std::string> sources;
    // The wait before an agent registers again after a failure.
    BACKOFF_POLICY backoff;
    // Each agent keeps its TLS session and resumes it at its next connect;
    // false: a full handshake at every connect.
    bool bResume = false;

    bool operator==(const LOAD_SHAPE&) const = default;
};

// Reads a "load" member. Absent or null gives the default shape. A member of
// the wrong type or out of range is left at its default and one text saying
// so is appended to complaints; the others are still read.
LOAD_SHAPE ReadLoadShape(const Json::Value& load, std::vector<std::string>& complaints);

// One line for the console, the metrics and the run report:
// "flood" for the default shape, else e.g.
// "interval 10 s, ramp 200/s, registrations 8, sources 9, backoff 0.5-30 s, resume"
// ("backoff 0": none).
std::string DescribeLoadShape(const LOAD_SHAPE& shape);
