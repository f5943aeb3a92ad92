#include "common/CTesterMetrics.h"

CTesterMetrics::SNAPSHOT CTesterMetrics::Snapshot() const {
    SNAPSHOT out;
    for (size_t i = 0; i < latency.size(); ++i)
        out.latency[i] = latency[i].Snapshot();
    for (size_t i = 0; i < registrations.size(); ++i)
        out.registrations[i] = registrations[i].load(std::memory_order_relaxed);
    out.connectsOk = connectsOk.load(std::memory_order_relaxed);
    out.connectsFailed = connectsFailed.load(std::memory_order_relaxed);
    out.connectionsLost = connectionsLost.load(std::memory_order_relaxed);
    out.tlsHandshakes = tlsHandshakes.load(std::memory_order_relaxed);
    out.tlsResumed = tlsResumed.load(std::memory_order_relaxed);
    out.documentsPublished = documentsPublished.Load();
    out.documentsStatusCopies = documentsStatusCopies.Load();
    out.documentsAcknowledged = documentsAcknowledged.Load();
    out.documentsFailed = documentsFailed.Load();
    out.documentsAbandoned = documentsAbandoned.Load();
    out.documentsInFlight = documentsInFlight.Load();
    out.documentsLate = documentsLate.Load();
    out.documentsSkipped = documentsSkipped.Load();
    out.loadIntervalSeconds = loadIntervalSeconds.load(std::memory_order_relaxed);
    out.loadRamp = loadRamp.load(std::memory_order_relaxed);
    out.connectedAgents = connectedAgents.load(std::memory_order_relaxed);
    out.writeFailures = writeFailures.Total();
    out.retries = retries.load(std::memory_order_relaxed);
    out.agentsWaiting = agentsWaiting.load(std::memory_order_relaxed);
    out.backoffWaitMicros = backoffWaitMicros.load(std::memory_order_relaxed);
    return out;
}
