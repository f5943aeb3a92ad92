#include "engine/CRunReport.h"

#include "common/CFolder.h"
#include "engine/ReportFolder.h"
#include "engine/ReportTime.h"
#include "platform/ErrorText.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

namespace {
constexpr char kNotWritten[] = "report not written";

struct REPORT_JOB {
    std::string strRoot;
    std::chrono::system_clock::time_point start;
    std::deque<RUN_ROW> rows;
    Json::Value summary;
    CRunReport::WRITE_FILE fnWrite;
};

int WriteOne(const REPORT_JOB& job, const CFolder& folder, const char* pszName, const std::string& strText) {
    errno = 0;
    const bool bWritten = job.fnWrite ? job.fnWrite(folder.Path() + "/" + pszName, strText)
                                      : folder.WriteFile(pszName, strText.data(), strText.size());
    if (bWritten)
        return 0;
    return errno != 0 ? errno : EIO;
}

void WriteReport(const REPORT_JOB& job) {
    std::string strFolder = job.strRoot + "/report-" + LocalStampText(job.start);
    int nError = 0;
    try {
        CFolder folder;
        nError = CreateReportFolder(job.strRoot, job.start, &strFolder, &folder);
        if (nError == 0)
            nError = WriteOne(job, folder, "series.csv", SeriesCsvText(job.rows));
        if (nError == 0)
            nError = WriteOne(job, folder, "summary.json", RunSummaryText(job.summary));
    } catch (const std::bad_alloc&) {
        nError = ENOMEM;
    } catch (const std::exception& e) {
        std::printf("%20s %s: %s\n", kNotWritten, strFolder.c_str(), e.what());
        std::fflush(stdout);
        return;
    }
    if (nError != 0)
        std::printf("%20s %s: %d %s\n", kNotWritten, strFolder.c_str(), nError, ErrorText(nError).c_str());
    else
        std::printf("%20s %s\n", "report written", strFolder.c_str());
    std::fflush(stdout);
}
} // namespace

CRunReport::CRunReport(READ_FIGURES fnRead) : m_fnRead(std::move(fnRead)) {}

CRunReport::~CRunReport() {
    // A stopped report that nobody finished is dropped: only an orderly stop
    // writes one, after the settings.
    m_hSamplerStop.Set();
    if (m_hSampler.joinable())
        m_hSampler.join();
    Wait();
}

void CRunReport::Start(uint64_t nAgents, unsigned nThreads) {
    if (m_state == STATE::SAMPLING)
        Stop();
    if (m_state == STATE::STOPPED)
        Finish();
    m_record = RUN_RECORD{};
    m_record.nAgents = nAgents;
    m_record.nThreads = nThreads;
    m_record.start = m_fnRead();
    m_previous = m_record.start;
    m_nLastElapsed = 0;
    m_bStopBegun = false;
    m_state = STATE::SAMPLING;
    m_hSamplerStop.Reset();
    try {
        m_hSampler = std::thread(&CRunReport::SampleThread, this);
    } catch (const std::system_error& e) {
        // The run goes on; its report then has the stop's row alone.
        std::printf("%d %s\n", e.code().value(), ErrorText(e.code().value()).c_str());
    }
}

void CRunReport::StopBegun() {
    if (m_state != STATE::SAMPLING)
        return;
    m_record.stopBegun = m_fnRead();
    m_bStopBegun = true;
}

void CRunReport::Stop() {
    if (m_state != STATE::SAMPLING)
        return;
    m_hSamplerStop.Set();
    if (m_hSampler.joinable())
        m_hSampler.join();
    m_record.end = m_fnRead();
    if (!m_bStopBegun)
        m_record.stopBegun = m_record.end;
    // The second in progress is a row of its own, so that the series ends on
    // the summary's figures; a run shorter than a second has none.
    const auto elapsed = m_record.end.steady - m_record.start.steady;
    if (elapsed >= std::chrono::seconds(1)) {
        const auto nElapsed = static_cast<uint32_t>(std::chrono::ceil<std::chrono::seconds>(elapsed).count());
        if (nElapsed > m_nLastElapsed)
            AddRow(nElapsed, m_record.end);
    }
    m_state = STATE::STOPPED;
}

void CRunReport::Finish() {
    if (m_state != STATE::STOPPED)
        return;
    m_state = STATE::IDLE;
    Json::Value summary = BuildRunSummary(m_record);
    std::string strLines = RunSummaryLines(summary);
    if (!m_thresholds.empty()) {
        summary["thresholds"] = EvaluateThresholds(m_thresholds, summary);
        strLines += ThresholdLines(summary["thresholds"], m_thresholds);
        if (!ThresholdsHeld(summary["thresholds"]))
            m_bThresholdFailed = true;
    }
    ++m_nRunsFinished;
    std::printf("%s", strLines.c_str());
    std::fflush(stdout);
    // One writer at a time: two could pick the same folder name.
    Wait();
    REPORT_JOB job{m_strRoot, m_record.start.wall, std::move(m_record.rows), std::move(summary),
                   m_fnWriteFile};
    m_record.rows.clear();
    try {
        m_hWriter = std::thread([job = std::move(job)] { WriteReport(job); });
    } catch (const std::system_error& e) {
        std::printf("%20s %s/report-%s: %d %s\n", kNotWritten, m_strRoot.c_str(),
                    LocalStampText(m_record.start.wall).c_str(), e.code().value(),
                    ErrorText(e.code().value()).c_str());
        std::fflush(stdout);
    }
}

void CRunReport::Wait() {
    if (m_hWriter.joinable())
        m_hWriter.join();
}

void CRunReport::SampleThread() {
    const auto start = m_record.start.steady;
    uint32_t nNext = 1;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto due = start + std::chrono::seconds(nNext);
        if (now < due) {
            if (m_hSamplerStop.Wait(std::chrono::ceil<std::chrono::milliseconds>(due - now)))
                return;
            continue;
        }
        const RUN_READING reading = m_fnRead();
        // A sampler held up past a whole second labels its row with the
        // second it is in: rows keep their times, a second may be missing.
        const auto nElapsed =
            static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(reading.steady - start).count());
        AddRow(std::max(nElapsed, nNext), reading);
        nNext = std::max(nElapsed, nNext) + 1;
        if (m_hSamplerStop.IsSet())
            return;
    }
}

void CRunReport::AddRow(uint32_t nElapsed, const RUN_READING& reading) {
    if (m_nMaxRows == 0)
        return;
    while (m_record.rows.size() >= m_nMaxRows) {
        m_record.rows.pop_front();
        ++m_record.nDroppedRows;
    }
    m_record.rows.push_back(MakeRunRow(nElapsed, m_record.start, m_previous, reading));
    m_previous = reading;
    m_nLastElapsed = nElapsed;
}
