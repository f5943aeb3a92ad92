#pragma once
// CMessageServerRotation: the "Settings"."Servers" list of the registration
// answers. An agent takes the first entry whose "api" is its own URL, so
// several message servers for one API would all but the first go unused:
// each answer lists them starting one further on, and the agents spread
// over the brokers in turn. Thread-safe (one atomic counter).
#include "devserver/CDevServerConfig.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CMessageServerRotation {
public:
    explicit CMessageServerRotation(std::vector<SERVER_PAIR> servers);

    // The pairs of the next answer: APIs in their first order, the message
    // servers of each API rotated by one more than in the answer before.
    std::vector<SERVER_PAIR> Next();

private:
    struct API_GROUP {
        std::string strApi;
        std::vector<std::string> messages;
    };
    std::vector<API_GROUP> m_groups;
    std::atomic<uint64_t> m_nAnswers{0};
};
