/*
 * Checks UTF-16 string functions against fixed tables: case mapping, comparison that ignores case,
 * substring search, length, and letter or digit tests. Results are compared by value or, for
 * searches, as pointers into the searched string. The tests share no state, so their order does
 * not matter.
 */
#include "platform/core/WideString.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The comparison functions with the _wcs prefix promise only the sign of their result, so it is
// brought to -1, 0 or 1 before it meets a table row.
int Sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST(WideString, CaseMappingsPairUp)
{
    // The distance between the two cases varies: 0x00C0 to 0x00E0 adds 0x20, 0x0139 to 0x013A adds
    // 1, and 0x0178 goes down to 0x00FF, so no single offset can serve.
    struct Case {
        char16_t upper;
        char16_t lower;
    } cases[] = {
        {u'A', u'a'},     {u'Z', u'z'},     {0x00C0, 0x00E0}, // A grave
        {0x00DE, 0x00FE},                                     // thorn
        {0x0100, 0x0101}, {0x0139, 0x013A}, {0x0178, 0x00FF}, // Y diaeresis
        {0x017D, 0x017E}, {0x0386, 0x03AC}, {0x038F, 0x03CE}, {0x0391, 0x03B1},
        {0x03A9, 0x03C9}, {0x0401, 0x0451}, {0x0416, 0x0436}, {0xFF21, 0xFF41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<int>(c.upper));
        EXPECT_EQ(c.lower, ToLowerW(c.upper));
        EXPECT_EQ(c.upper, ToUpperW(c.lower));
    }
    // Units without a simple pair map to themselves.
    const char16_t unchanged[] = {u'1',   u'_',   0x00D7, 0x00F7, 0x00DF,
                                  0x0138, 0x03A2, 0x8BC1, 0xD800};
    // 0x00D7 and 0x00F7 lie 0x20 apart like a letter pair, but they are the multiplication and
    // division signs. 0xD800 is half of a surrogate pair.
    for (char16_t c : unchanged) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<int>(c));
        EXPECT_EQ(c, ToLowerW(c));
        EXPECT_EQ(c, ToUpperW(c));
    }
    EXPECT_EQ(u'i', ToLowerW(0x0130)); // capital I with dot folds one way only
    EXPECT_EQ(u'I', ToUpperW(u'i'));
}

TEST(WideString, CaseInsensitiveComparison)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int sign;
    } cases[] = {
        {u"", u"", 0},
        {u".EXE", u".exe", 0},
        {u"Ärger Éclair", u"äRGER éCLAIR", 0},
        {u"ΑΛΦΑ", u"αλφα", 0},
        {u"ПРИВЕТ", u"привет", 0},
        {u"abc", u"abd", -1},
        {u"abc", u"ab", 1},
        {u"ab", u"ABC", -1},
        {u"_", u"a", -1}, // lower-case folding: '_' (0x5F) sorts before 'a'
        {u"Z", u"a", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::u16string(c.a).size());
        EXPECT_EQ(c.sign, Sign(_wcsicmp(c.a, c.b)));
        // Swapping the arguments must flip the sign.
        EXPECT_EQ(-c.sign, Sign(_wcsicmp(c.b, c.a)));
        // lstrcmpiW is held to exactly -1, 0 or 1, without the help of Sign.
        EXPECT_EQ(c.sign, lstrcmpiW(c.a, c.b));
    }
    // The strings first differ at the fourth unit, so the limit of 3 or 4 decides the result.
    EXPECT_EQ(0, _wcsnicmp(u"ABCx", u"abcy", 3));
    EXPECT_GT(0, _wcsnicmp(u"ABCx", u"abcy", 4));
    EXPECT_EQ(0, _wcsnicmp(u"ab", u"AB", 10));
    EXPECT_EQ(_NLSCMPERROR, _wcsicmp(nullptr, u"a"));
}

TEST(WideString, Search)
{
    const char16_t* hay = u"/home/User/.config/AUTOSTART/x.desktop";
    struct Case {
        const char16_t* needle;
        bool ignoreCase;
        int at; // -1: not found
    } cases[] = {
        {u"/.config/autostart", true, 10},
        {u"/.config/autostart", false, -1},
        {u"/.config/AUTOSTART", false, 10},
        {u"user", true, 6},
        {u".DESKTOP", true, 30},
        {u"x.desktop/", true, -1},
        {u"", true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::u16string(c.needle).size());
        PWSTR found = c.ignoreCase ? StrStrIW(hay, c.needle) : StrStrW(hay, c.needle);
        // A row with -1 expects a null pointer, and the empty needle counts as not found.
        EXPECT_EQ(c.at < 0 ? nullptr : hay + c.at, found);
    }
    EXPECT_EQ(nullptr, StrStrIW(nullptr, u"a"));
    const char16_t* twice = u"a.Tar.TAR";
    EXPECT_EQ(twice + 5, StrRStrIW(twice, nullptr, u".tar"));
    // The second argument bounds the search: index 5 shuts out the later .TAR and leaves the match
    // at index 1.
    EXPECT_EQ(twice + 1, StrRStrIW(twice, twice + 5, u".tar"));
    EXPECT_EQ(nullptr, StrRStrIW(twice, twice + 1, u".tar"));
}

TEST(WideString, LengthAndInPlaceFolding)
{
    EXPECT_EQ(0, lstrlenW(nullptr));
    EXPECT_EQ(5, lstrlenW(u"Hallo"));
    char16_t text[] = u"Straße ÄÖÜ Ωmega";
    EXPECT_EQ(text, CharLowerW(text));
    EXPECT_EQ(std::u16string(u"straße äöü ωmega"), text);
    // The sharp s stays as it is, because folding in place cannot turn one unit into two.
    CharUpperW(text);
    EXPECT_EQ(std::u16string(u"STRAßE ÄÖÜ ΩMEGA"), text);
}

TEST(WideString, LettersAndDigits)
{
    for (char16_t c : std::u16string(u"aZ09äßΩж中٣")) {
        EXPECT_TRUE(IsCharAlphaNumericW(c)) << static_cast<int>(c);
    }
    for (char16_t c : std::u16string(u" -_'\u2019\u2013,.?\n\u00a0")) {
        EXPECT_FALSE(IsCharAlphaNumericW(c)) << static_cast<int>(c);
    }
    EXPECT_FALSE(IsCharAlphaNumericW(0xD800));
}

} // namespace
