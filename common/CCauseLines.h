#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The console's account of one kind of failure: each cause is said once,
// with what to do about it; the failures after that are only counted, and
// at most one line every so often (the tally) says how many came and which
// was the last. A cause that stayed away for a while is said again when it
// comes back, and a success says once that the thing works again. The lines
// are returned, not printed, so that each caller keeps its own console form.
// Any thread.
class CCauseLines {
public:
    using CLOCK = std::chrono::steady_clock;

    // strWhat names the failures in the tally and the recovery ("policy
    // reads"). A tally period of zero: no tally lines.
    explicit CCauseLines(std::string strWhat, CLOCK::duration tallyEvery = std::chrono::minutes(1),
                         CLOCK::duration forgetAfter = std::chrono::minutes(10));
    CCauseLines(const CCauseLines&) = delete;
    CCauseLines& operator=(const CCauseLines&) = delete;

    // One failure. strCause tells causes apart (CauseKey makes one from a
    // library's words); strLine is what is said of it. Returns strLine for
    // a cause not said yet (or not seen for forgetAfter), else the tally
    // when one is due, else nothing.
    std::string Fail(const std::string& strCause, const std::string& strLine,
                     CLOCK::time_point now = CLOCK::now());
    // One success: after failures, the line that says so (once); the causes
    // are forgotten, so the next outage is said again.
    std::string Succeed(CLOCK::time_point now = CLOCK::now());

    // Distinct causes kept; the failures of further causes are only counted.
    static constexpr size_t kMaxCauses = 64;

private:
    struct CAUSE {
        CLOCK::time_point lastSeen;
    };
    const std::string m_strWhat;
    const CLOCK::duration m_tallyEvery;
    const CLOCK::duration m_forgetAfter;
    std::mutex m_mutex;
    std::map<std::string, CAUSE> m_causes;
    // Since the first failure after the last success.
    uint64_t m_nFailures = 0;
    // Failures not said by a line of their own since the last line.
    uint64_t m_nUnsaid = 0;
    CLOCK::time_point m_lastLine{};
    std::string m_strLastLine;
};

// A cause's key from a library's message: runs of digits (times, ports,
// byte counts) become "#", so that "after 3001 ms" and "after 3002 ms" are
// one cause.
std::string CauseKey(const std::string& strMessage);
