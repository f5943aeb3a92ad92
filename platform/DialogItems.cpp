#include "platform/DialogItems.h"

#include <cerrno>
#include <limits>

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
} // namespace

bool ParseDlgInt(const std::string& strText, bool bSigned, int64_t* pnValue) {
    size_t i = 0;
    const size_t n = strText.size();
    while (i < n && IsBlank(strText[i]))
        ++i;
    bool bNegative = false;
    if (i < n && strText[i] == '-' && bSigned) {
        bNegative = true;
        ++i;
    }
    const size_t nDigitsBegin = i;
    // Accumulates with a bound well above both 32-bit ranges, so a long run of
    // digits cannot overflow the accumulator.
    int64_t nValue = 0;
    bool bTooLarge = false;
    while (i < n && strText[i] >= '0' && strText[i] <= '9') {
        if (nValue <= (int64_t{1} << 40))
            nValue = nValue * 10 + (strText[i] - '0');
        else
            bTooLarge = true;
        ++i;
    }
    if (i == nDigitsBegin) {
        errno = EINVAL;
        return false;
    }
    while (i < n && IsBlank(strText[i]))
        ++i;
    if (i != n) {
        errno = EINVAL;
        return false;
    }
    if (bNegative)
        nValue = -nValue;
    const int64_t nMin = bSigned ? std::numeric_limits<int32_t>::min() : 0;
    const int64_t nMax =
        bSigned ? std::numeric_limits<int32_t>::max() : int64_t{std::numeric_limits<uint32_t>::max()};
    if (bTooLarge || nValue < nMin || nValue > nMax) {
        errno = ERANGE;
        return false;
    }
    if (pnValue)
        *pnValue = nValue;
    return true;
}

int32_t GetDlgItemSigned(const IDialog* hWnd, int nId, bool* pbTranslated) {
    int64_t nValue = 0;
    const bool bOk = hWnd && ParseDlgInt(hWnd->GetItemText(nId), true, &nValue);
    if (!hWnd)
        errno = EINVAL;
    if (pbTranslated)
        *pbTranslated = bOk;
    return bOk ? static_cast<int32_t>(nValue) : 0;
}

uint32_t GetDlgItemUnsigned(const IDialog* hWnd, int nId, bool* pbTranslated) {
    int64_t nValue = 0;
    const bool bOk = hWnd && ParseDlgInt(hWnd->GetItemText(nId), false, &nValue);
    if (!hWnd)
        errno = EINVAL;
    if (pbTranslated)
        *pbTranslated = bOk;
    return bOk ? static_cast<uint32_t>(nValue) : 0;
}

void SetDlgItemSigned(IDialog* hWnd, int nId, int32_t nValue) {
    if (hWnd)
        hWnd->SetItemText(nId, std::to_string(nValue));
}

void SetDlgItemUnsigned(IDialog* hWnd, int nId, uint32_t nValue) {
    if (hWnd)
        hWnd->SetItemText(nId, std::to_string(nValue));
}

void SetDlgItemSigned64(IDialog* hWnd, int nId, int64_t nValue) {
    if (hWnd)
        hWnd->SetItemText(nId, std::to_string(nValue));
}

namespace {
// The platform layer sits below the text utilities, hence its own cut.
void CutUtf8Characters(std::string& strText, size_t nMaxChars) {
    size_t nChars = 0;
    for (size_t i = 0; i < strText.size(); ++i) {
        if ((static_cast<unsigned char>(strText[i]) & 0xC0) != 0x80) {
            if (nChars == nMaxChars) {
                strText.resize(i);
                return;
            }
            ++nChars;
        }
    }
}

} // namespace

std::string GetDlgItemTextCut(const IDialog* hWnd, int nId, size_t nMaxChars) {
    if (!hWnd)
        return {};
    std::string strText = hWnd->GetItemText(nId);
    CutUtf8Characters(strText, nMaxChars);
    return strText;
}
