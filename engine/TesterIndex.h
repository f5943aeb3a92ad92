#pragma once
#include <string>

// Which of several testers that share one settings template this one is:
// its index goes into the agents' domain, so that two testers never
// announce the same agents. A StatefulSet names its pods "<name>-<ordinal>",
// hence the host name as the fallback.
struct TESTER_INDEX {
    bool bKnown = false;
    unsigned nIndex = 0;
    // The console line that says what was chosen and from where.
    std::string strLine;
};

// pszEnvironment: PLINTA_TESTER_INDEX, null or empty when unset; taken when
// it is a whole number from 0 to 999999, else said and passed over. The
// host name counts only by digits after its last '-': a machine that is
// simply called "node7" keeps its agents' domain as it is set.
TESTER_INDEX ChooseTesterIndex(const char* pszEnvironment, const std::string& strHostName);

// The agents' domain: the set one with "-<index>" appended when the index is
// known, cut so that the whole stays within nMaxChars characters.
std::string AgentDomain(const std::string& strDomain, const TESTER_INDEX& index, size_t nMaxChars);
