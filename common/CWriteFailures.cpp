#include "common/CWriteFailures.h"

#include "platform/ErrorText.h"

#include <cstdio>
#include <iterator>

namespace {
constexpr const char* kKindNames[] = {"agents' certificate files", "message templates", "settings files",
                                      "run reports"};
static_assert(std::size(kKindNames) == static_cast<size_t>(WRITE_KIND::COUNT));
} // namespace

void CWriteFailures::Count(WRITE_KIND eKind, const std::string& strPath, int nError) {
    m_nTotal.fetch_add(1, std::memory_order_relaxed);
    const auto nKind = static_cast<size_t>(eKind);
    if (nKind >= m_bSaid.size() || m_bSaid[nKind].exchange(true))
        return;
    std::printf("%20s %s: %d %s; further failures of %s are counted, not shown\n", "write failed",
                strPath.c_str(), nError, ErrorText(nError).c_str(), kKindNames[nKind]);
    std::fflush(stdout);
}

void CWriteFailures::CountSaid(WRITE_KIND eKind) {
    m_nTotal.fetch_add(1, std::memory_order_relaxed);
    const auto nKind = static_cast<size_t>(eKind);
    if (nKind < m_bSaid.size())
        m_bSaid[nKind] = true;
}
