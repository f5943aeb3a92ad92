#pragma once
#include "common/CCauseLines.h"
#include "common/CFailureNotes.h"
#include "common/CLatencyHistogram.h"
#include "common/CWriteFailures.h"

#include <array>
#include <atomic>
#include <cstdint>

// What the tester measures of the server beyond the dialog's counters: the
// outcome of each registration and connect, lost connections, the broker's
// acknowledgements, and how long each kind of answer took. One object per
// factory (so for the process), kept across starts: the counters only grow,
// as a metrics scraper expects; a run's figures are the difference of two
// snapshots. Every member is safe to update from any thread.
class CTesterMetrics {
public:
    enum LATENCY {
        LATENCY_REGISTRATION, // registration request sent to its answer read
        LATENCY_CONNECT,      // connect started to the broker's CONNACK (TLS included)
        LATENCY_PUBLISH,      // a document handed to the client to its PUBACK
        LATENCY_OFFLINE,      // the "offline" of an orderly disconnect to its PUBACK
        LATENCY_COUNT
    };
    enum REGISTRATION_OUTCOME {
        REGISTRATION_OK,         // 200 with an answer that was taken
        REGISTRATION_STATUS,     // another HTTP status
        REGISTRATION_NO_ANSWER,  // nothing (whole) came back: refused, timed out, cut off
        REGISTRATION_UNREADABLE, // 200 with an answer that could not be used
        REGISTRATION_OUTCOME_COUNT
    };

    CTesterMetrics() = default;
    CTesterMetrics(const CTesterMetrics&) = delete;
    CTesterMetrics& operator=(const CTesterMetrics&) = delete;

    std::array<CLatencyHistogram, LATENCY_COUNT> latency;
    std::array<std::atomic<uint64_t>, REGISTRATION_OUTCOME_COUNT> registrations{};
    std::atomic<uint64_t> connectsOk{0};
    std::atomic<uint64_t> connectsFailed{0};
    std::atomic<uint64_t> connectionsLost{0};
    // TLS handshakes finished, and those of them that resumed the agent's session.
    std::atomic<uint64_t> tlsHandshakes{0};
    std::atomic<uint64_t> tlsResumed{0};
    // Per document, from the workers and the loops: sharded. Published
    // counts every QoS 1 message the client took (a status document goes out
    // twice: on the status topic and as its copy on the user output topic).
    CShardedCounter documentsPublished;
    // The copies of status documents on the user output topic that the
    // client took: with the dialog's status and SYSTEM counters they make up
    // the documents published, each kind named.
    CShardedCounter documentsStatusCopies;
    // Every document published ends in one of these: acknowledged (its
    // PUBACK came), failed (its connection ended first), or abandoned (its
    // session let the client go first: a stop that waited long enough, an
    // agent replaced or gone; an acknowledgement after that is not counted).
    // Until then it is in flight.
    CShardedCounter documentsAcknowledged;
    CShardedCounter documentsFailed;
    CShardedCounter documentsAbandoned;
    CShardedGauge documentsInFlight;
    // Paced load only: documents that were due while their window was full
    // or their session was not open, and sent when they could (late), or
    // never, their session having ended first (skipped).
    CShardedCounter documentsLate;
    CShardedCounter documentsSkipped;
    // The shape in force: seconds between an agent's documents (0: every
    // turn) and agents started a second (0: all at once).
    std::atomic<double> loadIntervalSeconds{0};
    std::atomic<double> loadRamp{0};
    // Sessions whose CONNACK came and whose connection has not ended.
    std::atomic<int64_t> connectedAgents{0};
    // Files of "Data" that could not be written.
    CWriteFailures writeFailures;
    // Backoff: registrations made after a failure (with or without a wait),
    // agents parked in a wait now, and the microseconds of the waits that ended.
    std::atomic<uint64_t> retries{0};
    std::atomic<int64_t> agentsWaiting{0};
    std::atomic<uint64_t> backoffWaitMicros{0};
    // Why agents back off: the failures by kind and the last one's text.
    CFailureNotes failureNotes;
    // Each cause of a failed registration or connect said once on the
    // console; what follows is counted in failureNotes.
    CCauseLines registrationLines{"registrations", CCauseLines::CLOCK::duration::zero()};
    CCauseLines connectLines{"connects", CCauseLines::CLOCK::duration::zero()};

    // Everything at one moment, for a report or a scrape.
    struct SNAPSHOT {
        std::array<CLatencyHistogram::SNAPSHOT, LATENCY_COUNT> latency;
        std::array<uint64_t, REGISTRATION_OUTCOME_COUNT> registrations{};
        uint64_t connectsOk = 0;
        uint64_t connectsFailed = 0;
        uint64_t connectionsLost = 0;
        uint64_t tlsHandshakes = 0;
        uint64_t tlsResumed = 0;
        uint64_t documentsPublished = 0;
        uint64_t documentsStatusCopies = 0;
        uint64_t documentsAcknowledged = 0;
        uint64_t documentsFailed = 0;
        uint64_t documentsAbandoned = 0;
        int64_t documentsInFlight = 0;
        uint64_t documentsLate = 0;
        uint64_t documentsSkipped = 0;
        double loadIntervalSeconds = 0;
        double loadRamp = 0;
        int64_t connectedAgents = 0;
        uint64_t writeFailures = 0;
        uint64_t retries = 0;
        int64_t agentsWaiting = 0;
        uint64_t backoffWaitMicros = 0;
    };
    SNAPSHOT Snapshot() const;
};
