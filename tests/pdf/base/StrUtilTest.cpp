/*
 * Exercises the string helpers: copying, comparing, formatting, parsing, editing in place, code
 * page conversion, logging and URL names. Most tests walk a table of inputs with expected results,
 * and several take their expectation from an independent source instead: ICU for character
 * classes, printf for separators, iconv for decoding and Python for UTF-8 validity. Those that run
 * programs need the tools installed and compare their captured output. Strings returned by the
 * helpers live on the C heap, so a test either passes them to Take or frees them itself.
 */
#include "pdf/base/StrUtil.h"

#include "platform/core/StringConv.h"
#include "platform/trace/EventTrace.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <unicode/uchar.h>
#include <vector>

namespace {

TEST(StrTest, CopiesAndTests)
{
    // Null is accepted as input: a copy of null is null, and its length is 0.
    EXPECT_EQ(nullptr, str::Dup(static_cast<const char*>(nullptr)));
    EXPECT_EQ(u"ab", Take(str::DupN(u"abc", 2)));
    EXPECT_EQ("abc", Take(str::Dup("abc")));
    EXPECT_EQ(0u, str::Len(static_cast<const WCHAR*>(nullptr)));

    struct Row {
        const WCHAR* a;
        const WCHAR* b;
        bool eq, eqSpaceCase, startsWith, startsWithI, endsWithI;
    };
    // Ignoring space removes white space at any position, the wide ideographic space U+3000
    // included, so "a b" and "ab" are equal there but not for Eq. A null text equals, starts and
    // ends nothing in this table.
    const Row rows[] = {
        {u"Fit Page", u"fitpage", false, true, false, false, false},
        {u" FIT  PAGE", u"fitpage", false, true, false, false, false},
        {u"fit", u"fitpage", false, false, false, false, false},
        {u"fitpage", u"fit", false, false, true, true, false},
        {u"Report.PDF", u".pdf", false, false, false, false, true},
        {u"ÄBC", u"äbc", false, true, false, true, true}, // Unicode case, not the C locale
        {u"a\u3000b", u"ab", false, true, false, false, false},
        {u"same", u"same", true, true, true, true, true},
        {nullptr, u"x", false, false, false, false, false},
    };
    for (const Row& row : rows) {
        // The row number identifies a failure, since the row's texts can be null and are wide.
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        EXPECT_EQ(row.eq, str::Eq(row.a, row.b));
        EXPECT_EQ(row.eqSpaceCase, str::EqIgnoringSpaceAndCase(row.a, row.b));
        EXPECT_EQ(row.startsWith, str::StartsWith(row.a, row.b));
        EXPECT_EQ(row.startsWithI, str::StartsWithI(row.a, row.b));
        EXPECT_EQ(row.endsWithI, str::EndsWithI(row.a, row.b));
    }
    const WCHAR* same = u"x";
    EXPECT_TRUE(str::Eq(same, same));
    EXPECT_TRUE(str::EndsWith("AlignRight", "Right"));
    // A suffix longer than the text must give false without reading before the text's start.
    EXPECT_FALSE(str::EndsWith("Right", "AlignRight"));
    EXPECT_TRUE(str::EqIgnoringSpaceAndCase("Fit Page", "fitpage"));
}

// Output of exactly n characters, through the narrow and the wide formatter.
TEST(StrTest, FormatKeepsLongOutputWhole)
{
    // The sizes lie on both sides of powers of two, where a fixed buffer would overflow or lose
    // its terminator, and go up to a length that no small buffer holds.
    for (size_t n : {0u, 1u, 255u, 256u, 511u, 512u, 4095u, 4096u, 5000u, 1000000u}) {
        SCOPED_TRACE(n);
        std::string text(n, 'x');
        // Every 97th character becomes a letter that depends on its position, such as "t" at 97,
        // since 97 % 26 is 19. Output with a piece lost, repeated or shifted then differs, which a
        // run of equal characters would hide.
        for (size_t i = 0; i < n; i += 97)
            text[i] = static_cast<char>('a' + i % 26);
        std::string narrow = Take(str::Format("%s", text.c_str()));
        EXPECT_EQ(text, narrow);
        std::u16string wideText(text.begin(), text.end());
        EXPECT_EQ(wideText, Take(str::Format(u"%s", wideText.c_str())));
        EXPECT_EQ(wideText, Take(str::Format(u"%S", text.c_str())));
    }
    // A format run near the stack buffer's end: the number straddles the boundary.
    std::string pad(250, '-');
    // The digits take offsets 250 to 259 and so cross 256 in the middle of one directive.
    EXPECT_EQ(pad + "1234567890", Take(str::Format("%s%d", pad.c_str(), 1234567890)));
    std::u16string wpad(250, u'-');
    EXPECT_EQ(wpad + u"1234567890", Take(str::Format(u"%s%d", wpad.c_str(), 1234567890)));
}

TEST(StrTest, WideFormatFollowsWindowsConventions)
{
    struct Row {
        std::u16string expected;
        std::u16string actual;
    };
    const char* nullNarrow = nullptr;
    const WCHAR* nullWide = nullptr;
    // In a wide format "%s" takes a wide string, while "%S" and "%hs" take a narrow one. "%lu" and
    // "%ld" read 32-bit arguments, as long is on Windows, so int-sized values are passed here;
    // 64-bit values need "%llu" or "%I64d". Precision cuts before width pads: "%*.*s" with 4 and 2
    // turns "abcd" into two blanks and "ab".
    const Row rows[] = {
        {u"wide", Take(str::Format(u"%s", u"wide"))},
        {u"wide", Take(str::Format(u"%ws", u"wide"))},
        {u"wide", Take(str::Format(u"%ls", u"wide"))},
        {u"narrow 汉", Take(str::Format(u"%S", "narrow 汉"))},
        {u"narrow", Take(str::Format(u"%hs", "narrow"))},
        {u"(null)|(null)", Take(str::Format(u"%s|%S", nullWide, nullNarrow))},
        {u"[  ab]", Take(str::Format(u"[%4s]", u"ab"))},
        {u"[ab  ]", Take(str::Format(u"[%-4s]", u"ab"))},
        {u"[ab]", Take(str::Format(u"[%.2s]", u"abcd"))},
        {u"[  ab]", Take(str::Format(u"[%*.*s]", 4, 2, u"abcd"))},
        {u"x|y|😀", Take(str::Format(u"%c|%hc|%s", u'x', 'y', u"😀"))},
        {u"-42 42 2a 2A 052", Take(str::Format(u"%d %u %x %X %03o", -42, 42u, 42, 42, 42))},
        {u"4294967295 -1", Take(str::Format(u"%lu %ld", 0xFFFFFFFFu, -1))},
        {u"18446744073709551615 -9", Take(str::Format(u"%llu %I64d", ~0ULL, -9LL))},
        {u"123 0x00ff", Take(str::Format(u"%zu 0x%04x", static_cast<size_t>(123), 255))},
        {u"3.14 1.50e+00 2.5", Take(str::Format(u"%.2f %.2e %g", 3.14159, 1.5, 2.5))},
        {u"100%", Take(str::Format(u"%d%%", 100))},
        {u"<null>", W(str::Format(u"%n", nullptr))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        EXPECT_EQ(row.expected, row.actual);
    }
    WCHAR small[4];
    va_list none{};
    // Four characters leave no room for the terminator in a buffer of four. The call reports -1,
    // yet the buffer still ends in a terminator and holds the first three. "abc" fits exactly and
    // returns its length.
    EXPECT_EQ(-1, str::WideVsnprintf(small, 4, u"abcd", none));
    EXPECT_EQ(u"abc", W(small));
    EXPECT_EQ(3, str::WideVsnprintf(small, 4, u"abc", none));
}

// Every UTF-16 unit is classed and lower-cased as ICU's properties say (ASCII is answered without
// loading the library).
TEST(StrTest, CharacterClassesAgreeWithIcu)
{
    // The counter is wider than a UTF-16 unit; a 16-bit one would wrap to 0 and the loop would
    // never end.
    for (UChar32 c = 0; c <= 0xFFFF; ++c) {
        const auto unit = static_cast<WCHAR>(c);
        ASSERT_EQ(u_isUWhiteSpace(c) != 0, str::IsWs(unit)) << c;
        ASSERT_EQ(u_isalnum(c) != 0, str::IsAlnum(unit)) << c;
        ASSERT_EQ(u_isalpha(c) != 0, str::IsAlpha(unit)) << c;
        const UChar32 lower = u_tolower(c);
        // A lower-case form beyond 16 bits does not fit the return type, so such a unit is
        // expected back unchanged.
        ASSERT_EQ(lower <= 0xFFFF ? static_cast<WCHAR>(lower) : unit, str::ToLower(unit)) << c;
    }
}

TEST(StrTest, ParseDirectives)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const char* date = "20240229123456";
    // Success returns the position after the last character read: four digits and five pairs make
    // 14. The widths are what separate the numbers, since the text has nothing between them.
    EXPECT_EQ(date + 14, str::Parse(date, "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s));
    EXPECT_EQ(std::vector<int>({2024, 2, 29, 12, 34, 56}), std::vector<int>({y, mo, d, h, mi, s}));
    EXPECT_NE(nullptr, str::Parse("2024-02-29", "%4d-%2d-%2d", &y, &mo, &d));
    EXPECT_NE(nullptr, str::Parse("T01:02:03Z", "T%2d:%2d:%2dZ", &h, &mi, &s));
    EXPECT_EQ(3, s);

    unsigned u = 0;
    const WCHAR* version = u"1.2";
    // "%?." accepts the dot if it is there. "1.2" is read up to behind the dot, and "1" matches as
    // well and ends after one character.
    EXPECT_EQ(version + 2, str::Parse(version, u"%u%?.", &u));
    EXPECT_EQ(1u, u);
    const WCHAR* one = u"1";
    EXPECT_EQ(one + 1, str::Parse(one, u"%u%?.", &u));

    int n = 0;
    // "%$" matches only at the end of the text, so the same format rejects "=12x". Without it,
    // text left over is no failure.
    EXPECT_NE(nullptr, str::Parse("=12", "=%d%$", &n));
    EXPECT_EQ(12, n);
    EXPECT_EQ(nullptr, str::Parse("=12x", "=%d%$", &n));

    unsigned r = 0, g = 0, b = 0, a = 0;
    EXPECT_NE(nullptr, str::Parse("#ff8000", "#%2x%2x%2x", &r, &g, &b));
    EXPECT_EQ(std::vector<unsigned>({255, 128, 0}), std::vector<unsigned>({r, g, b}));
    EXPECT_NE(nullptr, str::Parse("#80ff8000", "#%2x%2x%2x%2x", &a, &r, &g, &b));
    EXPECT_EQ(0x80u, a);
    EXPECT_EQ(nullptr, str::Parse("#f", "#%2x", &r));  // fewer characters than the width
    EXPECT_EQ(nullptr, str::Parse("#fg", "#%2x", &r)); // not all of them a number
    unsigned esc = 0;
    EXPECT_NE(nullptr, str::Parse("%41", "%%%2x", &esc));
    EXPECT_EQ(0x41u, esc);

    WCHAR* path = nullptr;
    unsigned p1 = 0, p2 = 0, p3 = 0;
    // "%S" reads up to the literal that follows it in the format, here the closing quote, and
    // takes backslashes as they are. The variable must hold null or a heap string, because the
    // next call frees it.
    EXPECT_NE(nullptr, str::Parse(u"[Open(\"C:\\a.pdf\",1,0,1)]", u"[Open(\"%S\",%u,%u,%u)]", &path,
                                  &p1, &p2, &p3));
    EXPECT_EQ(u"C:\\a.pdf", W(path));
    // %S frees what the variable held before.
    EXPECT_NE(nullptr,
              str::Parse(u"[Open(\"b\",0,0,0)]", u"[Open(\"%S\",%u,%u,%u)]", &path, &p1, &p2, &p3));
    EXPECT_EQ(u"b", W(path));
    std::free(path);

    float f = 0;
    struct Unit {
        const char* text;
        const char* fmt;
        float value;
    };
    // The unit follows the number directly, and the "e" of "em" must not be taken for the start of
    // an exponent.
    for (const Unit& unit : {Unit{"1.5em", "%fem", 1.5f}, Unit{"2in", "%fin", 2.0f},
                             Unit{"12.25pt", "%fpt", 12.25f}, Unit{"-3px", "%fpx", -3.0f}}) {
        SCOPED_TRACE(unit.text);
        EXPECT_NE(nullptr, str::Parse(unit.text, unit.fmt, &f));
        EXPECT_FLOAT_EQ(unit.value, f);
    }

    char c = 0;
    char* word = nullptr;
    EXPECT_NE(nullptr, str::Parse("k:v", "%c:%s", &c, &word));
    EXPECT_EQ('k', c);
    EXPECT_STREQ("v", word);
    std::free(word);
    // "% " needs white space in the text, while "%_" accepts any amount, none included.
    EXPECT_NE(nullptr, str::Parse("a b", "a% b", &c));
    EXPECT_EQ(nullptr, str::Parse("ab", "a% b"));
    EXPECT_NE(nullptr, str::Parse("a  \t b", "a%_b"));
    EXPECT_NE(nullptr, str::Parse("ab", "a%_b"));
    EXPECT_NE(nullptr, str::Parse("http://x", "http%?s://"));
    EXPECT_NE(nullptr, str::Parse("https://x", "http%?s://"));
    EXPECT_NE(nullptr, str::Parse("  -7", "%d", &n));
    EXPECT_EQ(-7, n);
    EXPECT_NE(nullptr, str::Parse("0x1F", "0x%x", &u));
    EXPECT_EQ(0x1Fu, u);
}

TEST(StrTest, ParseFailuresKeepEarlierOutputs)
{
    struct Row {
        const char* text;
        const char* fmt;
    };
    // Each format begins with a "%d" that succeeds and fails later, so the first output must be 5
    // although the call returns null. Callers cannot take an unchanged variable as the sign of
    // failure.
    const Row rows[] = {
        {"5:x", "%d:%d"}, // the second number is missing
        {"5:", "%d:%c"},  // %c at the end of the text
        {"5:1", "%d:%$"}, // text left where the end was required
        {"5-", "%d:"},    // a literal that differs
        {"5:", "%d:%q"},  // an unknown directive
        {"5:", "%d:%2s"}, // a width on a directive that takes none
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fmt);
        int first = 0;
        int second = -1;
        EXPECT_EQ(nullptr, str::Parse(row.text, row.fmt, &first, &second));
        EXPECT_EQ(5, first);
    }
    struct StringRow {
        const char* text;
        const char* fmt;
    };
    for (const StringRow& row : {StringRow{"5:abc", "%d:%s;"}, // the ";" never comes
                                 StringRow{"5:", "%d:%s"},     // it would take nothing
                                 StringRow{"5:;", "%d:%s;"}}) {
        SCOPED_TRACE(row.text);
        int first = 0;
        // The pointer starts out as a value that is not null and not from the heap, so a null
        // afterwards must have been written by the call.
        char* s = reinterpret_cast<char*>(&first); // comes back null
        EXPECT_EQ(nullptr, str::Parse(row.text, row.fmt, &first, &s));
        EXPECT_EQ(5, first);
        EXPECT_EQ(nullptr, s);
    }
    // The bounded form reads only the given length, and maps the result back.
    const char* text = "12345678";
    int n = 0;
    // Within the bound of 3 the text ends after "123", so "%$" matches there although more digits
    // follow. The result points into the caller's text.
    EXPECT_EQ(text + 3, str::Parse(text, 3, "%d%$", &n));
    EXPECT_EQ(123, n);
    std::string longText(300, '7');
    longText += "x";
    EXPECT_EQ(longText.c_str() + 3, str::Parse(longText.c_str(), longText.size(), "%3d", &n));
    EXPECT_EQ(777, n);
    char* all = nullptr;
    // "%s" at the end of the format takes everything up to the bound, here 300 digits and the "x",
    // and returns it as a heap copy.
    EXPECT_EQ(longText.c_str() + 301, str::Parse(longText.c_str(), 301, "%s", &all));
    EXPECT_EQ(longText, Take(all));
}

TEST(StrTest, InPlaceEdits)
{
    WCHAR ws[] = u" a \t b ";
    // These two return how many characters they removed. Seven become three in both cases, so the
    // result is 4. Normalizing also reduces inner runs to one blank, while trimming touches only
    // the ends.
    EXPECT_EQ(4u, str::NormalizeWhitespace(ws));
    EXPECT_EQ(u"a b", W(ws));
    WCHAR trim[] = u"\u3000 x y \n";
    EXPECT_EQ(4u, str::TrimWhitespace(trim));
    EXPECT_EQ(u"x y", W(trim));

    char lines[] = "\r\n\nab\r\n\r\ncd\n\n";
    // Here the result is the new length, not the number removed: 13 characters shrink to the 5 of
    // "ab\ncd". Line ends at either edge go, and inner runs collapse into one.
    EXPECT_EQ(5u, str::NormalizeNewlines(lines, lines + sizeof lines - 1));
    EXPECT_STREQ("ab\ncd", lines);

    char url[] = "a%20b%2%zz%";
    // Only "%20" is a complete escape, so two characters go. Incomplete ones, such as "%2%" or a
    // "%" at the end, stay as they are.
    EXPECT_EQ(2u, str::UrlDecodeInPlace(url));
    EXPECT_STREQ("a b%2%zz%", url);
    // Escapes in wide URLs are UTF-8 bytes; a byte that starts no well-formed sequence stays a
    // unit of its own value.
    struct WideRow {
        const WCHAR* escaped;
        const WCHAR* plain;
    };
    // Bytes join into one character only if they form strict UTF-8. Overlong forms (C0 AF),
    // surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80) fall apart into one unit per
    // byte. So does a sequence cut short or interrupted by a plain character, as in "%E8%A1x%A8".
    const WideRow wide[] = {
        {u"%41%4a", u"AJ"},
        {u"%E8%A1%A8%E7%A4%BA.htm", u"\u8868\u793A.htm"},
        {u"dir/%E6%98%BE%E7%A4%BA%20x.htm", u"dir/\u663E\u793A x.htm"},
        {u"%c3%a9%C3%A9", u"\u00E9\u00E9"},
        {u"%F0%9F%98%80!", u"\U0001F600!"},
        {u"%E8%A1.htm", u"\u00E8\u00A1.htm"},
        {u"%C3%41", u"\u00C3A"},
        {u"%C0%AF%ED%A0%80", u"\u00C0\u00AF\u00ED\u00A0\u0080"},
        {u"%F4%90%80%80", u"\u00F4\u0090\u0080\u0080"},
        {u"%E8%A1x%A8", u"\u00E8\u00A1x\u00A8"},
        {u"%95%5C%8E%A6", u"\u0095\\\u008E\u00A6"},
        {u"a%2%zz%", u"a%2%zz%"},
    };
    for (const WideRow& r : wide) {
        std::u16string s = r.escaped;
        const size_t removed = str::UrlDecodeInPlace(s.data());
        // The string object keeps its old size after the edit, so the result is read through
        // c_str() up to the new terminator.
        EXPECT_EQ(r.plain, W(s.c_str())) << Utf16ToUtf8String(r.escaped);
        // The count is in units: "%F0%9F%98%80!" shrinks from 13 to 3, because the character
        // outside the BMP takes two, and 10 are reported.
        EXPECT_EQ(std::u16string(r.escaped).size() - std::u16string(r.plain).size(), removed);
    }
    EXPECT_EQ(u"\u8868\u793A.htm", Take(url::StripAndDecode(u"%E8%A1%A8%E7%A4%BA.htm#top")));
    EXPECT_EQ(u"doc name.pdf", Take(url::StripAndDecode(u"doc%20name.pdf#page=2?x=1")));
    EXPECT_EQ(u"a", Take(url::StripAndDecode(u"a?q#f")));

    EXPECT_EQ(u"|x|y|", Take(str::Replace(u"||x||y||", u"||", u"|")));
    // The replacement contains the pattern. Searching must go on behind the inserted text, or it
    // would find "|" again without end.
    EXPECT_EQ(u"a||b", Take(str::Replace(u"a|b", u"|", u"||")));
    EXPECT_EQ(u"same", Take(str::Replace(u"same", u"zz", u"q")));
}

TEST(StrTest, NumbersForDisplay)
{
    ScopedSetting all("LC_ALL", "C");
    struct Row {
        unsigned long long n;
        const WCHAR* text;
    };
    // The C library's own C locale has no thousands separator, yet a comma is expected under it.
    // The last row is the largest 64-bit value.
    for (const Row& row :
         {Row{0, u"0"}, Row{123, u"123"}, Row{1234, u"1,234"}, Row{1000000, u"1,000,000"},
          Row{18446744073709551615ULL, u"18,446,744,073,709,551,615"}}) {
        EXPECT_EQ(W(row.text), Take(str::FormatNumWithThousandSep(row.n)));
    }
    // At least one decimal is shown and a second only when needed: 3 gives "3.0", and 0.25 keeps
    // both.
    EXPECT_EQ(u"1,234.5", Take(str::FormatFloatWithThousandSep(1234.5)));
    EXPECT_EQ(u"3.0", Take(str::FormatFloatWithThousandSep(3)));
    EXPECT_EQ(u"0.25", Take(str::FormatFloatWithThousandSep(0.25)));
    // Roman numerals have no zero, so the result is null. Thousands simply repeat the "M", which
    // gives four of them in 4999.
    EXPECT_EQ(nullptr, str::FormatRomanNumeral(0));
    EXPECT_EQ(u"IV", Take(str::FormatRomanNumeral(4)));
    EXPECT_EQ(u"MCMXCIV", Take(str::FormatRomanNumeral(1994)));
    EXPECT_EQ(u"MMMMCMXCIX", Take(str::FormatRomanNumeral(4999)));
}

// The separators agree with the C library's own grouping in locales compiled for the test.
TEST(StrTest, SeparatorsMatchTheLocalesPrintf)
{
    const char* binary = std::getenv("ZELVANE_BINARY_DIR");
    // The test stops here if the variable is missing, because a std::string must not be built from
    // null.
    ASSERT_NE(nullptr, binary);
    std::string locales = std::string(binary) + "/tests/pdf/base/locale";
    ScopedSetting locpath("LOCPATH", locales.c_str());
    for (const char* name : {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
        SCOPED_TRACE(name);
        ScopedSetting all("LC_ALL", name);
        std::string env = "LOCPATH='" + locales + "' LC_ALL=" + name + " ";
        // The full path picks the printf program rather than the shell's built-in command. The
        // quote flag in "%'d" asks for the locale's grouping, and the settings before the command
        // apply to that process alone.
        std::string grouped = Capture(env + "/usr/bin/printf \"%'d\" 1234567");
        std::string money = Capture(env + "/usr/bin/printf \"%'.2f\" 1234567.25");
        ASSERT_FALSE(grouped.empty());
        EXPECT_NE("1234567", grouped) << "the locale was not found";
        // Separators may lie outside ASCII, so the captured bytes are converted from UTF-8 before
        // comparing.
        EXPECT_EQ(Utf8ToUtf16String(grouped), Take(str::FormatNumWithThousandSep(1234567)));
        EXPECT_EQ(Utf8ToUtf16String(money), Take(str::FormatFloatWithThousandSep(1234567.25)));
    }
}

TEST(StrTest, CompareNatural)
{
    struct Row {
        const WCHAR* a;
        const WCHAR* b;
        int sign;
    };
    // Runs of digits compare by value, so "file2" comes before "file10". With equal values the run
    // with more leading zeros comes first, as "a01" before "a1". Case is ignored beyond ASCII too,
    // and digits sort before letters.
    const Row rows[] = {
        {u"file2", u"file10", -1}, {u"a01", u"a1", -1},  {u"_x", u"ax", -1},
        {u"abc", u"ABD", -1},      {u"a b", u"a  b", 1}, {u"same", u"same", 0},
        {u"x007", u"x7", -1},      {u"a", u"", 1},       {u"Photo 9", u"photo 10", -1},
        {u"1", u"a", -1},          {u"é2", u"É10", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        int r = str::CompareNatural(row.a, row.b);
        EXPECT_EQ(row.sign, (r > 0) - (r < 0));
        // The swapped call must give the opposite sign, since sorting with an order that
        // contradicts itself is undefined.
        int back = str::CompareNatural(row.b, row.a);
        EXPECT_EQ(-row.sign, (back > 0) - (back < 0));
    }
}

TEST(StrTest, ConversionsAndBoms)
{
    // A length of 0 yields null, while -1 reads up to the terminator and turns an empty text into
    // an empty string, so callers must tell the two apart.
    EXPECT_EQ(nullptr, str::ToWide("abc", CP_UTF8, 0));
    EXPECT_EQ(u"", Take(str::ToWide("", CP_UTF8, -1)));
    EXPECT_EQ("汉字", Take(str::ToMultiByte(u"汉字", CP_UTF8)));
    EXPECT_EQ(u"汉", Take(str::ToWide("\xBA\xBA", 936)));
    EXPECT_EQ("\xE6\xB1\x89", Take(str::ToUtf8("\xE6\xB1\x89", CP_UTF8)));
    EXPECT_EQ("\xE6\xB1\x89", Take(str::ToUtf8("\xBA\xBA", 936)));

    WCHAR buf[str::kUtf8ToWideBufSize];
    std::string longText(600, 'q');
    // 600 characters are cut to 511 units plus the terminator. The result counts units, not bytes:
    // the 4 bytes of the next line make 2.
    EXPECT_EQ(511u, str::Utf8ToWideBuf(longText.c_str(), longText.size(), buf));
    EXPECT_EQ(std::u16string(511, u'q'), W(buf));
    EXPECT_EQ(2u, str::Utf8ToWideBuf("\xE6\xB1\x89z", 4, buf));

    EXPECT_EQ(u"A", Take(str::DecodeWithBom("\xFE\xFF\x00\x41", 4)));
    EXPECT_EQ(u"A", Take(str::DecodeWithBom("\xFF\xFE\x41\x00", 4)));
    EXPECT_EQ(u"é", Take(str::DecodeWithBom("\xEF\xBB\xBF\xC3\xA9", 5)));
    // No mark and no UTF-8: the ANSI code page, which is UTF-8 here, so a replacement.
    EXPECT_EQ(u"\uFFFD", Take(str::DecodeWithBom("\xE9", 1)));
    EXPECT_EQ(nullptr, str::DecodeWithBom("", 0));

    const char* utf8 = "plain é";
    // Pointers are compared here, not texts. Input that needs no conversion is returned as it is,
    // and converted input comes back as a new heap string, so a caller has to compare the pointers
    // before freeing the result.
    EXPECT_EQ(utf8, str::EnsureUtf8(utf8, 0));
    const char* marked = "\xEF\xBB\xBFmarked";
    EXPECT_EQ(marked, str::EnsureUtf8(marked, 0));
    EXPECT_EQ("AB", Take(str::EnsureUtf8("\xFF\xFE\x41\x00\x42\x00", 6)));
    const char* shortText = "a\xE9"; // two bytes or less stay as they are
    EXPECT_EQ(shortText, str::EnsureUtf8(shortText, 2));
    EXPECT_EQ("ab\xEF\xBF\xBD", Take(str::EnsureUtf8("ab\xE9", 3)));
}

// Files made by iconv from one UTF-8 text with characters outside the BMP.
TEST(StrTest, DecodeWithBomMatchesIconv)
{
    TempDir dir;
    const std::string text = "Zelvane 汉字 😀𝄞 ok\n";
    std::string source = dir.Path() + "/text.txt";
    WriteFile(source, text);
    const std::u16string expected = Utf8ToUtf16String(text);
    struct Row {
        const char* encoding;
        std::string mark;
    };
    // With the byte order named in the encoding iconv writes no mark, so the mark is put in front
    // by hand. The last row has none and must be recognised as UTF-8 by its content.
    for (const Row& row : {Row{"UTF-16LE", "\xFF\xFE"}, Row{"UTF-16BE", "\xFE\xFF"},
                           Row{"UTF-8", "\xEF\xBB\xBF"}, Row{"UTF-8", ""}}) {
        SCOPED_TRACE(row.encoding);
        std::string body =
            Capture(std::string("iconv -f UTF-8 -t ") + row.encoding + " '" + source + "'");
        ASSERT_FALSE(body.empty());
        std::string bytes = row.mark + body;
        WCHAR* decoded = str::DecodeWithBom(bytes.data(), bytes.size());
        EXPECT_EQ(expected, W(decoded));
        std::free(decoded);
    }
}

// The validity test against Python's strict UTF-8 decoder on random and crafted byte strings.
TEST(StrTest, IsValidUtf8AgreesWithPython)
{
    // A fixed seed gives the same corpus on each run, so the index in a failure message can be
    // looked up again.
    std::mt19937 rng(20261214);
    std::vector<std::string> corpus;
    // Pairs around the limits of each length: C2 80 is the first valid two-byte form and C1 BF an
    // overlong one, and F4 8F BF BF is the last code point while F4 90 80 80 is beyond it. The
    // five- and six-byte forms are invalid. The last entry gives its length because it contains a
    // zero byte.
    const std::vector<std::string> crafted = {"",
                                              "\x7F",
                                              "\xC2\x80",
                                              "\xC1\xBF",
                                              "\xE0\x9F\xBF",
                                              "\xE0\xA0\x80",
                                              "\xED\x9F\xBF",
                                              "\xED\xA0\x80",
                                              "\xEF\xBF\xBF",
                                              "\xF0\x8F\xBF\xBF",
                                              "\xF0\x90\x80\x80",
                                              "\xF4\x8F\xBF\xBF",
                                              "\xF4\x90\x80\x80",
                                              "\xF5\x80\x80\x80",
                                              "\xF8\x88\x80\x80\x80",
                                              "\xFC\x84\x80\x80\x80\x80",
                                              "\xC2",
                                              "\xE2\x82",
                                              "\x80",
                                              "\xFE",
                                              "\xFF",
                                              std::string("a\0b", 3)};
    corpus.insert(corpus.end(), crafted.begin(), crafted.end());
    // Pieces that make plausible and nearly plausible sequences when glued together.
    const std::vector<std::string> pieces = {"a",    "\xC3\xA9", "\xE6\xB1\x89", "\xF0\x9F\x98\x80",
                                             "\x80", "\xBF",     "\xC0",         "\xE0",
                                             "\xED", "\xF0",     "\xF4",         "\xA0",
                                             "\x90", "\x8F"};
    while (corpus.size() < 100000) {
        std::string s;
        size_t len = rng() % 12;
        // Half of the strings are glued from pieces, since purely random bytes rarely form a
        // longer valid sequence. Lengths run from 0 to 11 pieces or bytes.
        bool fromPieces = rng() % 2 == 0;
        for (size_t i = 0; i < len; ++i) {
            if (fromPieces)
                s += pieces[rng() % pieces.size()];
            else
                s += static_cast<char>(rng() % 256);
        }
        corpus.push_back(s);
    }
    TempDir dir;
    std::string blob;
    for (const std::string& s : corpus) {
        // The strings can contain any byte, zero and newline included, so no separator would work
        // and each is preceded by its length. The number is written in the machine's byte order
        // and the script reads it as little-endian, so the test needs a little-endian machine.
        uint32_t n = static_cast<uint32_t>(s.size());
        blob.append(reinterpret_cast<const char*>(&n), 4);
        blob += s;
    }
    std::string path = dir.Path() + "/corpus.bin";
    WriteFile(path, blob);
    std::string script = dir.Path() + "/check.py";
    WriteFile(script, "import struct, sys\n"
                      "data = open(sys.argv[1], 'rb').read()\n"
                      "i, out = 0, []\n"
                      "while i < len(data):\n"
                      "    n = struct.unpack_from('<I', data, i)[0]\n"
                      "    s = data[i + 4:i + 4 + n]\n"
                      "    i += 4 + n\n"
                      "    try:\n"
                      "        s.decode('utf-8', 'strict')\n"
                      "        out.append('1')\n"
                      "    except UnicodeDecodeError:\n"
                      "        out.append('0')\n"
                      "sys.stdout.write(''.join(out))\n");
    std::string verdicts = Capture("python3 '" + script + "' '" + path + "'");
    // This must hold before the loop, which indexes the verdicts by the position in the corpus.
    ASSERT_EQ(corpus.size(), verdicts.size());
    size_t valid = 0;
    for (size_t i = 0; i < corpus.size(); ++i) {
        bool ours = str::IsValidUtf8(corpus[i].data(), corpus[i].size());
        ASSERT_EQ(verdicts[i] == '1', ours) << "string " << i;
        valid += ours;
    }
    // Both verdicts occur often enough to mean something.
    EXPECT_GT(valid, 5000u);
    EXPECT_LT(valid, 95000u);
}

TEST(StrTest, DebugLogAppendsWholeLinesFromManyThreads)
{
    // Four threads write 200 lines each. The exact total of 800 also requires that nothing else in
    // the same process has written to this log.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                DebugLogF("thread %d line %d", t, i);
        });
    // The log is copied only after the threads have ended, or lines could still be missing.
    for (std::thread& t : threads)
        t.join();
    std::string log = Take(DebugLogCopy());
    size_t lines = 0;
    for (size_t pos = 0; (pos = log.find("\r\n", pos)) != std::string::npos; pos += 2)
        ++lines;
    EXPECT_EQ(800u, lines);
    for (int t = 0; t < 4; ++t)
        EXPECT_NE(std::string::npos, log.find("thread " + std::to_string(t) + " line 199\r\n"));
}

TEST(StrTest, TraceLogWritesOnlyWhenFlagFourIsOn)
{
    TempDir dir;
    std::string file = dir.Path() + "/trace.txt";
    ScopedSetting sink("ZELVANE_TRACE_FILE", file.c_str());
    TraceLogF("registers the provider");
    // The provider is switched on, but with a different flag, so the next line must not be
    // written.
    EnableTrace(TRUE, 0x1, TRACE_LEVEL_VERBOSE, &kViewerTraceProvider, ZELVANE_TRACE_SESSION);
    TraceLogF("hidden %d", 1);
    EnableTrace(TRUE, kViewerTraceFlag, TRACE_LEVEL_VERBOSE, &kViewerTraceProvider,
                ZELVANE_TRACE_SESSION);
    TraceLogF("shown %d", 2);
    TraceLogF(u"wide [%ws]", u"路径");
    std::string longLine(600, 'L');
    TraceLogF("%s", longLine.c_str());
    EnableTrace(FALSE, 0, 0, &kViewerTraceProvider, ZELVANE_TRACE_SESSION);
    TraceLogF("after %d", 3);
    std::string text = ReadFile(file);
    EXPECT_EQ(std::string::npos, text.find("hidden"));
    EXPECT_NE(std::string::npos, text.find("shown 2"));
    EXPECT_NE(std::string::npos, text.find("wide [路径]"));
    // 600 characters are cut to 511. The pair of checks pins the limit from both sides: a run of
    // 511 is present, and one of 512 is not.
    EXPECT_NE(std::string::npos, text.find(std::string(511, 'L')));
    EXPECT_EQ(std::string::npos, text.find(std::string(512, 'L')));
    EXPECT_EQ(std::string::npos, text.find("after"));
}

TEST(UrlTest, GetFileName)
{
    struct Row {
        const WCHAR* url;
        const WCHAR* name; // null: none
    };
    // The query and the fragment are cut before the last separator is sought, or "a.pdf#x/y?z"
    // would yield a piece of its fragment. Decoding happens once, so "%25%2" becomes "%%2" and is
    // not decoded again. A separator that appears only through decoding cuts the name as well, so
    // the result never contains a path.
    const Row rows[] = {
        {u"http://example.test/docs/", nullptr},
        {u"http://example.test/docs/My%20File.pdf?id=3#page=2", u"My File.pdf"},
        {u"http://example.test/docs/a.pdf#x/y?z", u"a.pdf"},
        {u"C:\\Users\\u\\b.pdf", u"b.pdf"},
        {u"http://example.test/%E5%90%88%E5%90%8C.pdf", u"\u5408\u540c.pdf"},
        {u"http://example.test/100%25%2", u"100%%2"},
        // An escaped separator names no folder of the name.
        {u"http://example.test/..%2F..%2Fevil.pdf", u"evil.pdf"},
        {u"plain.pdf", u"plain.pdf"},
        {u"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        EXPECT_EQ(W(row.name), Take(url::GetFileName(row.url)));
    }
    EXPECT_EQ(nullptr, url::GetFileName(nullptr));
}

TEST(StrTest, CopyToBufAndReplacePtr)
{
    WCHAR buf[4] = {u'x', u'x', u'x', u'x'};
    // A size of 1 has room only for the terminator, and the unit behind it must stay untouched.
    // The result counts the copied characters without the terminator.
    EXPECT_EQ(0u, str::CopyToBuf(buf, 1, u"abc"));
    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ(u'x', buf[1]);
    EXPECT_EQ(3u, str::CopyToBuf(buf, 4, u"abcdef"));
    EXPECT_EQ(u"abc", W(buf));
    EXPECT_EQ(1u, str::CopyToBuf(buf, 4, u"z"));
    EXPECT_EQ(u"z", W(buf));

    WCHAR* slot = str::Dup(u"old");
    // The slot receives its own copy of the text and must hold null or a heap string beforehand.
    // Passing null as the new text clears it, so nothing is left to free at the end.
    str::ReplacePtr(&slot, u"new");
    EXPECT_EQ(u"new", W(slot));
    str::ReplacePtr(&slot, nullptr);
    EXPECT_EQ(nullptr, slot);
}

} // namespace
