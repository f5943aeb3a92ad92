/*
 * Decides which failures get a line and returns an empty string for the rest. Fail remembers when
 * it last saw a cause and counts what went unsaid; Succeed reports the total and clears both. One
 * mutex guards this state.
 */
#include "common/CCauseLines.h"

#include <cctype>
#include <utility>

CCauseLines::CCauseLines(std::string strWhat, CLOCK::duration tallyEvery, CLOCK::duration forgetAfter)
    : m_strWhat(std::move(strWhat)), m_tallyEvery(tallyEvery), m_forgetAfter(forgetAfter) {}

std::string CCauseLines::Fail(const std::string& strCause, const std::string& strLine,
                              CLOCK::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nFailures;
    m_strLastLine = strLine;
    auto it = m_causes.find(strCause);
    // Tested before lastSeen is refreshed. With ten minutes to forget, a cause seen at minutes 0,
    // 6 and 12 stays known, and is new again at 22. Once the map is full, an unknown cause is not
    // new and goes to the tally.
    const bool bNew =
        it == m_causes.end() ? m_causes.size() < kMaxCauses : now - it->second.lastSeen >= m_forgetAfter;
    if (it != m_causes.end())
        it->second.lastSeen = now;
    else if (bNew)
        m_causes.emplace(strCause, CAUSE{now});
    if (bNew) {
        m_lastLine = now;
        return strLine;
    }
    ++m_nUnsaid;
    // After a line at 0 s, failures at 10, 30 and 60 s with a one-minute tally return nothing
    // twice, then "failed 3 more times".
    if (m_tallyEvery <= CLOCK::duration::zero() || now - m_lastLine < m_tallyEvery)
        return {};
    const uint64_t nUnsaid = std::exchange(m_nUnsaid, 0);
    m_lastLine = now;
    return m_strWhat + " failed " + std::to_string(nUnsaid) + " more time" + (nUnsaid == 1 ? "" : "s") +
           " since the last line; last: " + strLine;
}

std::string CCauseLines::Succeed(CLOCK::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nFailures == 0)
        return {};
    const uint64_t nFailures = std::exchange(m_nFailures, 0);
    m_nUnsaid = 0;
    m_causes.clear();
    m_lastLine = now;
    return m_strWhat + " work again, after " + std::to_string(nFailures) + " failure" +
           (nFailures == 1 ? "" : "s");
}

std::string CauseKey(const std::string& strMessage) {
    std::string strKey;
    strKey.reserve(strMessage.size());
    for (const char c : strMessage) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            if (strKey.empty() || strKey.back() != '#')
                strKey += '#';
        } else {
            strKey += c;
        }
    }
    return strKey;
}
