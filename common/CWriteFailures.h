#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

// Files that the tester writes into its "Data" folder, by kind.
enum class WRITE_KIND {
    CA_FILE,  // an agent's copy of the broker's certificate ("%04d.ca")
    TEMPLATE, // the GLOBAL and SYSTEM message templates
    SETTINGS, // the settings file
    REPORT,   // a run's report folder
    COUNT
};

// Writes into "Data" that failed (a full disk, a read-only mount, a folder
// that is not the tester's). The first failure of each kind is one console
// line that names the file and the error; every failure is counted, so that
// thousands of agents on a full disk say so once and show in the figures.
// Safe from any thread.
class CWriteFailures {
public:
    void Count(WRITE_KIND eKind, const std::string& strPath, int nError);
    // Counts a failure that its caller says on a line of its own, every
    // time (a settings save, a report: rare, and each one matters).
    void CountSaid(WRITE_KIND eKind);
    uint64_t Total() const { return m_nTotal.load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<bool>, static_cast<size_t>(WRITE_KIND::COUNT)> m_bSaid{};
    std::atomic<uint64_t> m_nTotal{0};
};
