#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Text inside the program is UTF-8; UTF-16 appears only at the dialog
// boundary. Malformed input never fails a conversion: each bad sequence
// becomes U+FFFD, as the original system's converters did.
std::u16string Utf8ToWide(std::string strText);
std::string WideToUtf8(std::u16string strText);

// Code pages the tester meets: 65001 (UTF-8), 0 and 1 (the system's "ANSI" and
// "OEM" page, which is UTF-8 on Linux), 20127 (ASCII), 28591 (ISO-8859-1);
// any other number is tried as iconv's "CP<n>". Null input, an unknown code
// page or an empty text give null; otherwise a zero-terminated text that the
// caller releases with free().
char16_t* AnsiToWide(const char* pszText, uint32_t nCodePage);

// Cuts in place to at most nMaxBytes bytes, backing off to the start of a
// UTF-8 sequence so no character is split. Returns true when something was cut.
bool CutUtf8(std::string& strText, size_t nMaxBytes);
// Cuts in place to at most nMaxChars characters (code points).
bool CutUtf8Chars(std::string& strText, size_t nMaxChars);
// Length of the longest prefix of at most nMaxBytes bytes that ends on a
// character boundary.
size_t Utf8PrefixLength(std::string_view text, size_t nMaxBytes);
// Bounded copy into a fixed buffer of cbDest bytes: always terminated (when
// cbDest > 0), cut on a character boundary. Returns false when it was cut.
bool CopyUtf8(char* pszDest, size_t cbDest, std::string_view text);
