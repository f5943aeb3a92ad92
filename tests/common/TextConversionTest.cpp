#include "common/TextConversion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct ROUND_TRIP {
    std::string strUtf8;
    std::u16string strWide;
};

TEST(TextConversion, ValidTextRoundTrips) {
    const ROUND_TRIP cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xED\x95\x9C\xEA\xB8\x80", u"\uD55C\uAE00"}, // two Hangul syllables
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},         // outside the BMP: a surrogate pair
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E9\u20AC\xD83D\xDE00z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.strUtf8), c.strWide) << c.strUtf8;
        EXPECT_EQ(WideToUtf8(c.strWide), c.strUtf8) << c.strUtf8;
    }
}

TEST(TextConversion, MalformedInputBecomesReplacementCharacters) {
    const ROUND_TRIP cases[] = {
        {"\xFF", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},                             // sequence cut off at the end
        {"\xE2\x82z", u"\uFFFDz"},                         // the next character survives
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // past U+10FFFF
        {"\x80\x80x", u"\uFFFD\uFFFDx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToWide(c.strUtf8), c.strWide) << c.strUtf8;
    EXPECT_EQ(WideToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(WideToUtf8(u"x\xDC00"), "x\xEF\xBF\xBD");
}

TEST(TextConversion, AnsiToWideByCodePage) {
    struct CASE {
        const char* pszText;
        uint32_t nCodePage;
        const char16_t* pszExpected; // null: no result
    };
    const CASE cases[] = {
        {nullptr, 65001, nullptr},
        {"", 65001, nullptr},
        {"192.168.0.10", 0, u"192.168.0.10"},
        {"caf\xC3\xA9", 65001, u"caf\u00E9"},
        {"caf\xE9", 65001, u"caf\uFFFD"},
        {"caf\xE9", 28591, u"caf\u00E9"},
        {"abc", 20127, u"abc"},
        {"a\x80", 20127, u"a\uFFFD"},
        {"\x80", 1252, u"\u20AC"},
        {"\xC7\xD1x", 949, u"\uD55Cx"},
        {"abc", 12345, nullptr}, // no such code page
    };
    for (const auto& c : cases) {
        const std::unique_ptr<char16_t, decltype(&std::free)> pResult(AnsiToWide(c.pszText, c.nCodePage),
                                                                      &std::free);
        if (!c.pszExpected) {
            EXPECT_EQ(pResult, nullptr) << c.nCodePage;
            continue;
        }
        ASSERT_NE(pResult, nullptr) << c.pszText << " " << c.nCodePage;
        EXPECT_EQ(std::u16string(pResult.get()), std::u16string(c.pszExpected))
            << c.pszText << " " << c.nCodePage;
    }
}

TEST(TextConversion, CutsNeverSplitACharacter) {
    // 1-, 3-, 4- and 2-byte characters.
    const std::string strText = "a\xED\x95\x9C\xF0\x9F\x98\x80\xC3\xA9";
    const size_t expected[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 8, 10, 10};
    for (size_t n = 0; n < std::size(expected); ++n) {
        std::string s = strText;
        EXPECT_EQ(CutUtf8(s, n), expected[n] != strText.size()) << n;
        EXPECT_EQ(s, strText.substr(0, expected[n])) << n;

        char szBuffer[16];
        std::memset(szBuffer, 'x', sizeof(szBuffer));
        EXPECT_EQ(CopyUtf8(szBuffer, n + 1, strText), expected[n] == strText.size()) << n;
        EXPECT_EQ(std::string(szBuffer), strText.substr(0, expected[n])) << n;
    }

    const size_t expectedChars[] = {0, 1, 4, 8, 10, 10};
    for (size_t n = 0; n < std::size(expectedChars); ++n) {
        std::string s = strText;
        CutUtf8Chars(s, n);
        EXPECT_EQ(s, strText.substr(0, expectedChars[n])) << n;
    }
}

TEST(TextConversion, CutOfMalformedTextStaysInBounds) {
    const std::string strText = "\x80\x80\x80\x80\x80\xF0\x9F";
    for (size_t n = 0; n <= strText.size(); ++n) {
        std::string s = strText;
        CutUtf8(s, n);
        EXPECT_LE(s.size(), n);
    }
    char szBuffer[1] = {'x'};
    EXPECT_FALSE(CopyUtf8(szBuffer, sizeof(szBuffer), "abc"));
    EXPECT_EQ(szBuffer[0], '\0');
}

} // namespace
