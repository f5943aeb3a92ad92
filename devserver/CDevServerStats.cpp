/*
 * Keeps named running totals behind one mutex, so threads can add to them while another reads a
 * snapshot or the text line.
 */
#include "devserver/CDevServerStats.h"

void CDevServerStats::Add(const std::string& strKind, uint64_t nCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts[strKind] += nCount;
    ++m_nChanges;
}

uint64_t CDevServerStats::Get(const std::string& strKind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_counts.find(strKind);
    // An unknown kind reads as 0 without being inserted, so asking never adds an entry to
    // Snapshot().
    return it == m_counts.end() ? 0 : it->second;
}

Json::Value CDevServerStats::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value doc(Json::objectValue);
    for (const auto& [strKind, nCount] : m_counts)
        doc[strKind] = static_cast<Json::UInt64>(nCount);
    return doc;
}

std::string CDevServerStats::ChangedLine() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Compares numbers of Add calls, not totals: the same total after a new Add still prints.
    if (m_nChanges == m_nChangesShown)
        return {};
    m_nChangesShown = m_nChanges;
    std::string strLine;
    for (const auto& [strKind, nCount] : m_counts)
        strLine += (strLine.empty() ? "" : ", ") + strKind + " " + std::to_string(nCount);
    return strLine;
}
