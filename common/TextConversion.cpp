#include "common/TextConversion.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Sequence length announced by a lead byte; 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char c) {
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return 2;
    if (c >= 0xE0 && c <= 0xEF)
        return 3;
    if (c >= 0xF0 && c <= 0xF4)
        return 4;
    return 0;
}

// Decodes one code point at text[i], advancing i. A malformed sequence yields
// U+FFFD and consumes its maximal valid prefix (at least one byte), so the
// next character is never swallowed.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
    const auto c0 = static_cast<unsigned char>(text[i]);
    const size_t n = SequenceLength(c0);
    if (n == 1) {
        ++i;
        return c0;
    }
    if (n == 0) {
        ++i;
        return kReplacement;
    }
    char32_t cp = c0 & (0xFF >> (n + 1));
    size_t k = 1;
    for (; k < n; ++k) {
        if (i + k >= text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i + k]);
        // The second byte's range excludes overlongs, surrogates and values past U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (c0 == 0xE0)
                lo = 0xA0;
            else if (c0 == 0xED)
                hi = 0x9F;
            else if (c0 == 0xF0)
                lo = 0x90;
            else if (c0 == 0xF4)
                hi = 0x8F;
        }
        if (c < lo || c > hi)
            break;
        cp = (cp << 6) | (c & 0x3F);
    }
    i += k;
    return k == n ? cp : kReplacement;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string DecodeUtf8All(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
        AppendUtf16(out, DecodeUtf8(text, i));
    return out;
}

const char* IconvName(uint32_t nCodePage, char* pszBuffer, size_t cbBuffer) {
    switch (nCodePage) {
    case 20127:
        return "ASCII";
    case 28591:
        return "ISO-8859-1";
    default:
        std::snprintf(pszBuffer, cbBuffer, "CP%u", nCodePage);
        return pszBuffer;
    }
}

// Single-byte and double-byte pages through iconv; a byte it cannot convert
// becomes U+FFFD and the conversion goes on after it.
bool DecodeWithIconv(std::string_view text, uint32_t nCodePage, std::u16string& out) {
    char szName[32];
    iconv_t cd = iconv_open("UTF-16LE", IconvName(nCodePage, szName, sizeof(szName)));
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    char* pIn = const_cast<char*>(text.data());
    size_t cbIn = text.size();
    while (cbIn > 0) {
        char16_t chunk[256];
        char* pOut = reinterpret_cast<char*>(chunk);
        size_t cbOut = sizeof(chunk);
        const size_t r = iconv(cd, &pIn, &cbIn, &pOut, &cbOut);
        const int nError = errno;
        const size_t nUnits = (sizeof(chunk) - cbOut) / sizeof(char16_t);
        for (size_t i = 0; i < nUnits; ++i) {
            char16_t u;
            std::memcpy(&u, reinterpret_cast<const char*>(chunk) + i * sizeof(char16_t), sizeof(u));
            out.push_back(u);
        }
        if (r == static_cast<size_t>(-1) && nError != E2BIG) {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++pIn;
            --cbIn;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return true;
}

} // namespace

std::u16string Utf8ToWide(std::string strText) {
    return DecodeUtf8All(strText);
}

std::string WideToUtf8(std::u16string strText) {
    std::string out;
    out.reserve(strText.size() * 3);
    for (size_t i = 0; i < strText.size(); ++i) {
        char32_t cp = strText[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < strText.size() && strText[i + 1] >= 0xDC00 &&
            strText[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (strText[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

char16_t* AnsiToWide(const char* pszText, uint32_t nCodePage) {
    if (!pszText)
        return nullptr;
    const std::string_view text(pszText);
    std::u16string wide;
    if (nCodePage == 65001 || nCodePage == 0 || nCodePage == 1)
        wide = DecodeUtf8All(text);
    else if (!DecodeWithIconv(text, nCodePage, wide))
        return nullptr;
    // The original asked for the needed size first, and a size of 0 (nothing
    // to convert) meant no result.
    if (wide.empty())
        return nullptr;
    auto* pResult = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
    if (!pResult)
        return nullptr;
    std::memcpy(pResult, wide.data(), wide.size() * sizeof(char16_t));
    pResult[wide.size()] = u'\0';
    return pResult;
}

size_t Utf8PrefixLength(std::string_view text, size_t nMaxBytes) {
    if (text.size() <= nMaxBytes)
        return text.size();
    // Find the lead byte of the character that the cut falls into.
    size_t nLead = nMaxBytes;
    while (nLead > 0 && nMaxBytes - nLead < 3 && IsContinuation(static_cast<unsigned char>(text[nLead])))
        --nLead;
    if (nLead == nMaxBytes)
        return nMaxBytes;
    const size_t n = SequenceLength(static_cast<unsigned char>(text[nLead]));
    return (n > 1 && nLead + n > nMaxBytes) ? nLead : nMaxBytes;
}

bool CutUtf8(std::string& strText, size_t nMaxBytes) {
    const size_t n = Utf8PrefixLength(strText, nMaxBytes);
    if (n == strText.size())
        return false;
    strText.resize(n);
    return true;
}

bool CutUtf8Chars(std::string& strText, size_t nMaxChars) {
    size_t nChars = 0;
    for (size_t i = 0; i < strText.size(); ++i) {
        if (IsContinuation(static_cast<unsigned char>(strText[i])))
            continue;
        if (nChars == nMaxChars) {
            strText.resize(i);
            return true;
        }
        ++nChars;
    }
    return false;
}

bool CopyUtf8(char* pszDest, size_t cbDest, std::string_view text) {
    if (!pszDest || cbDest == 0)
        return text.empty();
    const size_t n = Utf8PrefixLength(text, cbDest - 1);
    std::memcpy(pszDest, text.data(), n);
    pszDest[n] = '\0';
    return n == text.size();
}
