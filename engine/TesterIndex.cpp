#include "engine/TesterIndex.h"

#include "common/TextConversion.h"

#include <optional>

namespace {
constexpr size_t kMaxDigits = 6;

std::optional<unsigned> WholeNumber(const std::string& strText) {
    if (strText.empty() || strText.size() > kMaxDigits ||
        strText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(strText));
}

std::string Chosen(unsigned nIndex, const std::string& strFrom) {
    return "Tester index " + std::to_string(nIndex) + " (" + strFrom + "): \"-" + std::to_string(nIndex) +
           "\" is appended to the agents' domain";
}
} // namespace

TESTER_INDEX ChooseTesterIndex(const char* pszEnvironment, const std::string& strHostName) {
    TESTER_INDEX index;
    std::string strPassedOver;
    if (pszEnvironment && *pszEnvironment) {
        if (const auto nValue = WholeNumber(pszEnvironment)) {
            index = {true, *nValue, Chosen(*nValue, "PLINTA_TESTER_INDEX")};
            return index;
        }
        strPassedOver = "PLINTA_TESTER_INDEX \"" + std::string(pszEnvironment) +
                        "\" is not a whole number from 0 to 999999 and is not used. ";
    }
    const size_t nDash = strHostName.rfind('-');
    const auto nValue =
        nDash == std::string::npos ? std::nullopt : WholeNumber(strHostName.substr(nDash + 1));
    if (nValue)
        index = {true, *nValue, strPassedOver + Chosen(*nValue, "host name " + strHostName)};
    else
        index.strLine = strPassedOver + "No tester index (no usable PLINTA_TESTER_INDEX, and the host name " +
                        strHostName + " does not end in -<number>): the agents' domain is used as set";
    return index;
}

std::string AgentDomain(const std::string& strDomain, const TESTER_INDEX& index, size_t nMaxChars) {
    std::string strResult = strDomain;
    if (!index.bKnown) {
        CutUtf8Chars(strResult, nMaxChars);
        return strResult;
    }
    const std::string strSuffix = "-" + std::to_string(index.nIndex);
    CutUtf8Chars(strResult, nMaxChars > strSuffix.size() ? nMaxChars - strSuffix.size() : 0);
    return strResult + strSuffix;
}
