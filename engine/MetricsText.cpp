#include "engine/MetricsText.h"

#include "common/Globals.h"
#include "engine/CAgentFactory.h"
#include "platform/OpenFileLimit.h"
#include "platform/ProcessFigures.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace {
// The dialog's counters only grow from 0; a scraper reads them as unsigned.
uint64_t Counted(int64_t n) {
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

class CTextWriter {
public:
    void Header(const char* pszName, const char* pszType, const char* pszHelp) {
        Line("# HELP %s %s\n", pszName, pszHelp);
        Line("# TYPE %s %s\n", pszName, pszType);
    }
    void Value(const char* pszName, uint64_t n) { Line("%s %" PRIu64 "\n", pszName, n); }
    void Signed(const char* pszName, int64_t n) { Line("%s %" PRId64 "\n", pszName, n); }
    void Labelled(const char* pszName, const char* pszLabel, const char* pszValue, uint64_t n) {
        Line("%s{%s=\"%s\"} %" PRIu64 "\n", pszName, pszLabel, pszValue, n);
    }
    void Counter(const char* pszName, const char* pszHelp, uint64_t n) {
        Header(pszName, "counter", pszHelp);
        Value(pszName, n);
    }
    void Gauge(const char* pszName, const char* pszHelp, int64_t n) {
        Header(pszName, "gauge", pszHelp);
        Signed(pszName, n);
    }
    // Seventeen significant digits give back the double that was written.
    void RealGauge(const char* pszName, const char* pszHelp, double d) {
        Header(pszName, "gauge", pszHelp);
        Line("%s %.17g\n", pszName, d);
    }
    void Histogram(const char* pszName, const char* pszHelp, const CLatencyHistogram::SNAPSHOT& histogram) {
        Header(pszName, "histogram", pszHelp);
        uint64_t nBelow = 0;
        int nCounted = 0;
        for (int nShown = kFirstShownBucket; nShown <= kLastShownBucket; nShown += kShownBucketStep) {
            for (; nCounted <= nShown; ++nCounted)
                nBelow += histogram.buckets[static_cast<size_t>(nCounted)];
            // Bounds are whole microseconds, so six decimals write them exactly.
            Line("%s_bucket{le=\"%.6f\"} %" PRIu64 "\n", pszName,
                 static_cast<double>(CLatencyHistogram::UpperBoundMicros(nShown)) / 1e6, nBelow);
        }
        Line("%s_bucket{le=\"+Inf\"} %" PRIu64 "\n", pszName, histogram.count);
        Line("%s_sum %.6f\n", pszName, histogram.SumSeconds());
        Line("%s_count %" PRIu64 "\n", pszName, histogram.count);
    }
    std::string& Text() { return m_strText; }

private:
    template <typename... ARGS> void Line(const char* pszFormat, ARGS... args) {
        char szLine[512];
        const int n = std::snprintf(szLine, sizeof(szLine), pszFormat, args...);
        if (n > 0)
            m_strText.append(szLine, std::min(static_cast<size_t>(n), sizeof(szLine) - 1));
    }

    std::string m_strText;
};
} // namespace

METRICS_FIGURES CollectMetricsFigures(const CAgentFactory& factory) {
    METRICS_FIGURES figures;
    figures.tester = factory.m_metrics.Snapshot();
    figures.policyReads = Counted(g_nPolicyReadCount.load(std::memory_order_relaxed));
    figures.statusDocuments = Counted(g_nStatusCount.load(std::memory_order_relaxed));
    figures.systemDocuments = Counted(g_nSystemCount.load(std::memory_order_relaxed));
    figures.turns = factory.TurnsTotal();
    figures.agents = g_nAgentInstances.load(std::memory_order_relaxed);
    figures.runningThreads = g_nRunningThreads.load(std::memory_order_relaxed);
    figures.residentBytes = ProcessResidentBytes();
    figures.openFiles = ProcessOpenFiles();
    figures.maxFiles = OpenFileLimit();
    return figures;
}

std::string RenderMetricsText(const METRICS_FIGURES& figures) {
    const CTesterMetrics::SNAPSHOT& tester = figures.tester;
    CTextWriter out;
    out.Text().reserve(16384);
    uint64_t nRegistrations = 0;
    for (uint64_t n : tester.registrations)
        nRegistrations += n;
    out.Counter(
        "plinta_registrations_total",
        "Registration requests, whatever their outcome (plinta_registration_outcomes_total by outcome).",
        nRegistrations);
    out.Counter("plinta_policy_reads_total",
                "Policy reads answered (the dialog's RESTAPI counter adds them to the registrations that "
                "succeeded).",
                figures.policyReads);
    out.Header(
        "plinta_documents_sent_total", "counter",
        "Documents the clients took, by kind: status (on public/node/status), status_copies (their "
        "copies on the user output topic) and system (SYSTEM); together plinta_documents_published_total.");
    out.Labelled("plinta_documents_sent_total", "kind", "status", figures.statusDocuments);
    out.Labelled("plinta_documents_sent_total", "kind", "status_copies", tester.documentsStatusCopies);
    out.Labelled("plinta_documents_sent_total", "kind", "system", figures.systemDocuments);
    out.Counter("plinta_turns_total", "Run-loop turns of the agents, all starts together.", figures.turns);
    out.Gauge("plinta_agents", "Virtual agents in existence.", figures.agents);
    out.Gauge("plinta_running_threads", "Worker and monitor threads running.", figures.runningThreads);
    out.Gauge("plinta_connected_agents", "Agents whose MQTT session has its CONNACK and is still up.",
              tester.connectedAgents);

    out.Header("plinta_registration_outcomes_total", "counter",
               "Registration requests by outcome: ok (200, answer taken), status (another HTTP status), "
               "no_answer (none came whole), unreadable (200, answer not usable).");
    const char* const outcomes[] = {"ok", "status", "no_answer", "unreadable"};
    static_assert(std::size(outcomes) == CTesterMetrics::REGISTRATION_OUTCOME_COUNT);
    for (size_t i = 0; i < std::size(outcomes); ++i)
        out.Labelled("plinta_registration_outcomes_total", "outcome", outcomes[i], tester.registrations[i]);
    out.Header("plinta_connects_total", "counter",
               "MQTT connects by outcome: ok (CONNACK accepted) or failed (refused, or ended before it).");
    out.Labelled("plinta_connects_total", "outcome", "ok", tester.connectsOk);
    out.Labelled("plinta_connects_total", "outcome", "failed", tester.connectsFailed);
    out.Counter("plinta_connections_lost_total",
                "Connected sessions that ended without a disconnect asked for.", tester.connectionsLost);
    out.Counter("plinta_tls_handshakes_total", "TLS handshakes finished with the broker.",
                tester.tlsHandshakes);
    out.Counter("plinta_tls_resumed_total", "TLS handshakes that resumed the agent's session (load resume).",
                tester.tlsResumed);
    out.Counter("plinta_documents_published_total",
                "QoS 1 documents the clients took (a status document and its copy are two).",
                tester.documentsPublished);
    out.Counter("plinta_documents_acknowledged_total", "Documents whose PUBACK came.",
                tester.documentsAcknowledged);
    out.Counter("plinta_documents_failed_total", "Documents in flight when their connection broke.",
                tester.documentsFailed);
    out.Counter("plinta_documents_abandoned_total",
                "Documents unacknowledged when their session let the client go (a stop that waited its "
                "3 s, an agent gone); an acknowledgement after that is not counted.",
                tester.documentsAbandoned);
    out.Gauge("plinta_documents_in_flight",
              "Documents published and awaiting their PUBACK now: published is acknowledged, failed, "
              "abandoned and these together.",
              tester.documentsInFlight);
    out.Counter("plinta_documents_late_total",
                "Paced load: documents sent after they were due (window full or session not open when due).",
                tester.documentsLate);
    out.Counter("plinta_documents_skipped_total",
                "Paced load: documents that were due and never sent, their session having ended first.",
                tester.documentsSkipped);
    out.Counter("plinta_write_failures_total",
                "Files of the Data folder that could not be written (certificate files, templates, "
                "settings, reports).",
                tester.writeFailures);
    out.Counter("plinta_retries_total",
                "Registrations made after a failed registration, connect, or a session that ended before it "
                "was online.",
                tester.retries);
    out.Gauge("plinta_agents_waiting", "Agents waiting for their backoff to pass before they register again.",
              tester.agentsWaiting);
    out.RealGauge(
        "plinta_load_interval_seconds",
        "Seconds between two SYSTEM documents of one agent in the load shape in force; 0: every turn.",
        tester.loadIntervalSeconds);
    out.RealGauge("plinta_load_ramp", "Agents started a second in the load shape in force; 0: all at once.",
                  tester.loadRamp);

    out.Histogram("plinta_registration_duration_seconds", "Registration request sent to its answer read.",
                  tester.latency[CTesterMetrics::LATENCY_REGISTRATION]);
    out.Histogram("plinta_connect_duration_seconds", "MQTT connect started to its CONNACK, TLS included.",
                  tester.latency[CTesterMetrics::LATENCY_CONNECT]);
    out.Histogram("plinta_publish_ack_duration_seconds",
                  "Document to its PUBACK: from the time it was due while a load interval is in force, else "
                  "from its hand-over to the MQTT client.",
                  tester.latency[CTesterMetrics::LATENCY_PUBLISH]);
    out.Histogram("plinta_offline_ack_duration_seconds", "The \"offline\" of a disconnect to its PUBACK.",
                  tester.latency[CTesterMetrics::LATENCY_OFFLINE]);

    out.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
              static_cast<int64_t>(figures.residentBytes));
    out.Gauge("process_open_fds", "Number of open file descriptors.",
              static_cast<int64_t>(figures.openFiles));
    out.Gauge("process_max_fds", "Maximum number of open file descriptors.",
              static_cast<int64_t>(figures.maxFiles));
    return std::move(out.Text());
}
