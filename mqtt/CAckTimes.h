#pragma once
#include <array>
#include <atomic>
#include <cstdint>

// When each message of one client was handed to the library, kept until its
// acknowledgement, without a lock and without an allocation per message.
//
// The acknowledgement can reach the loop before the publishing thread has
// got the message id back from the library, so either side may come first:
// the first leaves its time in the slot of the id, the second takes it out
// and has the sample. A slot is the id's low bits: a client with more than
// kSlots messages in flight overwrites an older entry and that sample is
// lost, which the window of the client (far smaller) never asks for.
class CAckTimes {
public:
    static constexpr int kSlots = 64;

    // A measured round trip: which kind of message, and how long it took.
    struct SAMPLE {
        int nKind = 0;
        uint64_t nMicros = 0;
    };

    // Microseconds since the first call in this process (fits the slots'
    // 46 bits for two years).
    static uint64_t Now();

    // The message nMid of kind nKind (0 or 1) was handed over at nSentMicros.
    // True with the sample when its acknowledgement had come already.
    bool Sent(int nMid, int nKind, uint64_t nSentMicros, SAMPLE& sample);
    // The acknowledgement of nMid came at nAckMicros. True with the sample
    // when the handing over was noted already.
    bool Acknowledged(int nMid, uint64_t nAckMicros, SAMPLE& sample);

private:
    std::array<std::atomic<uint64_t>, kSlots> m_slots{};
};
