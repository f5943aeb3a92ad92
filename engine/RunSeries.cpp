#include "engine/RunSeries.h"

#include "engine/ReportTime.h"
#include "engine/RunLatency.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {
uint64_t Grown(uint64_t nNow, uint64_t nStart) {
    return nNow >= nStart ? nNow - nStart : 0;
}

void AppendNumber(std::string& strOut, uint64_t n) {
    char szText[24];
    std::snprintf(szText, sizeof(szText), ",%" PRIu64, n);
    strOut += szText;
}

void AppendSigned(std::string& strOut, int64_t n) {
    char szText[24];
    std::snprintf(szText, sizeof(szText), ",%" PRId64, n);
    strOut += szText;
}

// Microseconds are what the histograms hold: six decimals lose nothing.
void AppendSeconds(std::string& strOut, double dSeconds) {
    strOut += ',';
    if (std::isnan(dSeconds))
        return;
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%.6f", dSeconds);
    strOut += szText;
}
} // namespace

RUN_ROW MakeRunRow(uint32_t nElapsed, const RUN_READING& start, const RUN_READING& previous,
                   const RUN_READING& now) {
    RUN_ROW row;
    row.nElapsed = nElapsed;
    row.tWall = std::chrono::duration_cast<std::chrono::seconds>(now.wall.time_since_epoch()).count();
    row.nAgents = now.nAgents;
    row.nRunningThreads = now.nRunningThreads;
    row.nConnected = now.metrics.connectedAgents;
    row.nTurns = Grown(now.nTurns, start.nTurns);
    for (size_t i = 0; i < row.registrations.size(); ++i) {
        row.registrations[i] = Grown(now.metrics.registrations[i], start.metrics.registrations[i]);
        row.nRegistrations += row.registrations[i];
    }
    row.nPolicyReads = Grown(now.nPolicyReads, start.nPolicyReads);
    row.nConnectsOk = Grown(now.metrics.connectsOk, start.metrics.connectsOk);
    row.nConnectsFailed = Grown(now.metrics.connectsFailed, start.metrics.connectsFailed);
    row.nConnectionsLost = Grown(now.metrics.connectionsLost, start.metrics.connectionsLost);
    row.nStatusDocuments = Grown(now.nStatusDocuments, start.nStatusDocuments);
    row.nSystemDocuments = Grown(now.nSystemDocuments, start.nSystemDocuments);
    row.nAcknowledged = Grown(now.metrics.documentsAcknowledged, start.metrics.documentsAcknowledged);
    row.nPublished = Grown(now.metrics.documentsPublished, start.metrics.documentsPublished);
    row.nDocumentsFailed = Grown(now.metrics.documentsFailed, start.metrics.documentsFailed);
    row.nLate = Grown(now.metrics.documentsLate, start.metrics.documentsLate);
    row.nSkipped = Grown(now.metrics.documentsSkipped, start.metrics.documentsSkipped);
    row.dInterval = now.metrics.loadIntervalSeconds;
    for (size_t i = 0; i < row.p50.size(); ++i) {
        const CLatencyHistogram::SNAPSHOT second =
            LatencySince(now.metrics.latency[i], previous.metrics.latency[i]);
        const bool bAny = second.count > 0;
        row.p50[i] = bAny ? second.Quantile(0.5) : std::numeric_limits<double>::quiet_NaN();
        row.p99[i] = bAny ? second.Quantile(0.99) : std::numeric_limits<double>::quiet_NaN();
    }
    row.nRssBytes = now.nRssBytes;
    row.nOpenFiles = now.nOpenFiles;
    return row;
}

const char* SeriesCsvHeader() {
    return "elapsed_s,timestamp,agents,running_threads,connected_agents,turns,registrations,registrations_ok,"
           "registrations_status,registrations_no_answer,registrations_unreadable,connects_ok,connects_"
           "failed,"
           "connections_lost,status_documents,system_documents,documents_acknowledged,documents_failed,"
           "registration_p50_s,registration_p99_s,connect_p50_s,connect_p99_s,publish_p50_s,publish_p99_s,"
           "offline_p50_s,offline_p99_s,rss_bytes,open_files,documents_published,documents_late,documents_"
           "skipped,load_interval_s,policy_reads\n";
}

std::string SeriesCsvText(const std::deque<RUN_ROW>& rows) {
    std::string strText = SeriesCsvHeader();
    strText.reserve(strText.size() + rows.size() * 200);
    for (const RUN_ROW& row : rows) {
        strText += std::to_string(row.nElapsed);
        strText += ',';
        strText += IsoUtcText(std::chrono::system_clock::time_point(std::chrono::seconds(row.tWall)));
        AppendSigned(strText, row.nAgents);
        AppendSigned(strText, row.nRunningThreads);
        AppendSigned(strText, row.nConnected);
        AppendNumber(strText, row.nTurns);
        AppendNumber(strText, row.nRegistrations);
        for (uint64_t n : row.registrations)
            AppendNumber(strText, n);
        for (uint64_t n : {row.nConnectsOk, row.nConnectsFailed, row.nConnectionsLost, row.nStatusDocuments,
                           row.nSystemDocuments, row.nAcknowledged, row.nDocumentsFailed})
            AppendNumber(strText, n);
        for (size_t i = 0; i < row.p50.size(); ++i) {
            AppendSeconds(strText, row.p50[i]);
            AppendSeconds(strText, row.p99[i]);
        }
        AppendNumber(strText, row.nRssBytes);
        AppendNumber(strText, row.nOpenFiles);
        AppendNumber(strText, row.nPublished);
        AppendNumber(strText, row.nLate);
        AppendNumber(strText, row.nSkipped);
        char szInterval[32];
        std::snprintf(szInterval, sizeof(szInterval), ",%g", row.dInterval);
        strText += szInterval;
        AppendNumber(strText, row.nPolicyReads);
        strText += '\n';
    }
    return strText;
}
