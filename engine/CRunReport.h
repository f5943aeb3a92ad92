#pragma once
#include "engine/RunReading.h"
#include "engine/RunSummary.h"
#include "engine/Threshold.h"
#include "platform/Event.h"

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The report of one run of the agents: a reading at the start, one row per
// second taken by a thread of its own while the agents run, a last row when
// the stop has ended; then, once the operator's settings are safe, the
// summary on the console and the folder with series.csv and summary.json,
// written by another thread so that a slow or full disk never holds up a
// stop or a close.
//
// Start, StopBegun, Stop, Finish and Wait are called from one thread (the
// dialog's); the sampler and the writer share nothing with it while they run.
class CRunReport {
public:
    using READ_FIGURES = std::function<RUN_READING()>;
    // Writes a whole file; false with errno set when it could not.
    using WRITE_FILE = std::function<bool(const std::string& strPath, const std::string& strText)>;

    // A day of rows is about 20 MB; two days are kept, the latest.
    static constexpr size_t kDefaultMaxRows = 2 * 86400;

    explicit CRunReport(READ_FIGURES fnRead);
    ~CRunReport();
    CRunReport(const CRunReport&) = delete;
    CRunReport& operator=(const CRunReport&) = delete;

    // A run begins: the reading all its figures are counted from. A report
    // that was stopped and never finished is finished first.
    void Start(uint64_t nAgents, unsigned nThreads);
    // The stop has begun: the agents still connected are counted now.
    void StopBegun();
    // The stop has ended: the sampler takes its last row and ends.
    void Stop();
    // Stopped and not yet handed to the writer.
    bool Pending() const { return m_state == STATE::STOPPED; }
    // Prints the summary and hands the files to the writer; returns at once.
    // The writer prints one line: the folder written, or the folder and why not.
    void Finish();
    // Waits until the report handed over last is written (or given up).
    void Wait();

    // Where the report folders go (the program's "Data" folder).
    std::string m_strRoot;
    // The atomic write into the report's folder as it was made and opened
    // (CFolder::WriteFile) unless a test puts its own here (set it before
    // Finish); a test's gets the file's path.
    WRITE_FILE m_fnWriteFile;
    size_t m_nMaxRows = kDefaultMaxRows;
    // Checked by Finish against each run's summary (set before Finish).
    std::vector<THRESHOLD> m_thresholds;
    // Runs finished so far, and whether a threshold of one of them failed.
    unsigned RunsFinished() const { return m_nRunsFinished; }
    bool ThresholdFailed() const { return m_bThresholdFailed; }

private:
    enum class STATE { IDLE, SAMPLING, STOPPED };

    void SampleThread();
    void AddRow(uint32_t nElapsed, const RUN_READING& reading);

    READ_FIGURES m_fnRead;
    STATE m_state = STATE::IDLE;
    bool m_bStopBegun = false;
    RUN_RECORD m_record;
    RUN_READING m_previous;
    uint32_t m_nLastElapsed = 0;
    unsigned m_nRunsFinished = 0;
    bool m_bThresholdFailed = false;
    Event m_hSamplerStop{true, false};
    std::thread m_hSampler;
    std::thread m_hWriter;
};
