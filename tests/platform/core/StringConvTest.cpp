/*
 * Checks the conversions between UTF-16 and byte code pages in both directions, including what
 * happens to invalid input, short buffers and unknown code pages. ToWide and ToNarrow call the
 * converter twice, first without a buffer to learn the size and then to fill one, and expect both
 * counts to agree. The tests of strict flags and bad arguments call the converters directly,
 * because they need the return value of 0 and the last error. That error is kept per thread, which
 * has a test of its own.
 */
#include "platform/core/StringConv.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// The length is passed explicitly, so neither the count nor the result includes a NUL. An empty
// string also gives "<fail>", because a length of 0 is refused.
std::u16string ToWide(const std::string& s, UINT cp = CP_UTF8, DWORD flags = 0)
{
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return u"<fail>";
    std::u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(n,
              MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n));
    return out;
}

std::string ToNarrow(const std::u16string& s, UINT cp = CP_UTF8, DWORD flags = 0)
{
    int n = WideCharToMultiByte(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return "<fail>";
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(n, WideCharToMultiByte(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n,
                                     nullptr, nullptr));
    return out;
}

TEST(StringConv, Utf8DecodingReplacesEachMaximalInvalidSubpart)
{
    // Bytes that begin a valid sequence are replaced together, others one by one. E8 AF is the
    // start of a three-byte character, so it gives one U+FFFD. C0 can never lead, so C0 AF gives
    // two. After ED only 80 to 9F may follow, and after F4 only 80 to 8F, so ED A0 80 gives three
    // and F4 90 80 80 four.
    struct Case {
        const char* name;
        std::string in;
        std::u16string out;
    } cases[] = {
        {"ascii", "abc", u"abc"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"cjk", "\xE8\xAF\x81\xE4\xB9\xA6", u"\u8BC1\u4E66"},
        {"astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"truncated 3-byte", "\xE8\xAF", u"\uFFFD"},
        {"truncated then ascii", "\xE8\xAFx", u"\uFFFDx"},
        {"surrogate encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead", "\xFF", u"\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToWide(c.in), c.out);
    }
}

TEST(StringConv, StrictFlagsRefuseInvalidInput)
{
    // Without the strict flag this input would convert, with U+FFFD in place of the second byte.
    // With it even the measuring call, which has no buffer, fails.
    const char bad[] = "a\x80";
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, 2, nullptr, 0));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    const char16_t lone[] = {0xD800, u'a'};
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, nullptr, 0, nullptr,
                                     nullptr));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
}

TEST(StringConv, Utf16EncodingReplacesUnpairedSurrogates)
{
    EXPECT_EQ(ToNarrow(u"\u8BC1\U0001F600"), "\xE8\xAF\x81\xF0\x9F\x98\x80");
    const char16_t lone[] = {u'a', 0xDC00, u'b', 0xD800};
    // EF BF BD is U+FFFD in UTF-8. The literal is split because a "b" straight after \xBD would be
    // read as another hex digit.
    EXPECT_EQ(ToNarrow(std::u16string(lone, 4)), "a\xEF\xBF\xBD"
                                                 "b\xEF\xBF\xBD");
}

TEST(StringConv, MinusOneLengthIncludesTheNul)
{
    EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0));
    WCHAR buf[4];
    EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, buf, 4));
    EXPECT_EQ(std::u16string(buf), u"abc");
    // U+00E9 takes two bytes in UTF-8, and the NUL makes three.
    EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr));
}

TEST(StringConv, SmallBufferAndBadArgumentsFail)
{
    WCHAR buf[2];
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", 3, buf, 2));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, buf, 2));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // A length of 0 is an error and not an empty result, so callers have to handle empty strings
    // themselves.
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", 0, buf, 2));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0, MultiByteToWideChar(12345, 0, "abc", 3, buf, 2));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(StringConv, CodePage936RoundTrips)
{
    // "证书" in GBK.
    const std::string gbk = "\xD6\xA4\xCA\xE9";
    EXPECT_EQ(ToWide(gbk, CP_GBK), u"\u8BC1\u4E66");
    EXPECT_EQ(ToNarrow(u"\u8BC1\u4E66", CP_GBK), gbk);
    EXPECT_EQ(ToWide("abc", CP_GBK), u"abc");
}

TEST(StringConv, CodePage936MarksUnmappableCharacters)
{
    BOOL used = FALSE;
    char out[8] = {};
    const char16_t text[] = u"a\U0001F600";
    // The text is three units long, the letter and a surrogate pair. The pair counts as one
    // character and becomes a single "?", the default when no replacement is passed, and used
    // reports that this happened.
    int n = WideCharToMultiByte(CP_GBK, 0, text, 3, out, sizeof out, nullptr, &used);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "a?");
    EXPECT_TRUE(used);

    // An unpaired surrogate stands for itself alone: the unit after it is kept.
    struct Case {
        const char* name;
        std::u16string in;
        std::string out;
    } cases[] = {
        {"high then letter", std::u16string{0xD800, u'b', u'c'}, "?bc"},
        {"high then high", std::u16string{0xD800, 0xD801, u'c'}, "??c"},
        {"low then letter", std::u16string{0xDC00, u'b'}, "?b"},
        {"high at the end", std::u16string{u'a', 0xD800}, "a?"},
        {"unmappable pair", std::u16string(u"\U0001F600b"), "?b"},
    };
    // A high surrogate takes the next unit with it only if that is a low one: D800 D801 gives two
    // marks, while the proper pair in the last row gives one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToNarrow(c.in, CP_GBK), c.out);
    }
}

TEST(StringConv, LastErrorIsPerThread)
{
    SetLastError(5);
    // Starts at 1, so the 0 expected below must have been read in the new thread.
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(0u, other);
    EXPECT_EQ(5u, GetLastError());
}

} // namespace

namespace {

// Every Windows code page that iconv knows as CP<n>, both ways.
TEST(StringConv, IconvCodePagesRoundTrip)
{
    struct Row {
        UINT codePage;
        std::string bytes;
        std::u16string text;
    };
    // The rows for 1251, 28595 and 20866 begin with the same two letters, U+041F and U+0440, but
    // in different bytes: CF F0, BF E0 and F0 D2. A code page taken for another would therefore
    // fail.
    const Row rows[] = {
        {950, "\xA4\xA4\xB5\xD8", u"\u4E2D\u83EF"},
        {932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
        {949, "\xC7\xD1\xB1\xB9", u"\uD55C\uAD6D"},
        {1252, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
        {1251, "\xCF\xF0\xE8", u"\u041F\u0440\u0438"},
        // Code pages that iconv names otherwise, as the text code-page detector reports them.
        {28591, "caf\xE9", u"caf\u00E9"},
        {28595, "\xBF\xE0", u"\u041F\u0440"},
        {20866, "\xF0\xD2", u"\u041F\u0440"},
        {20127, "plain", u"plain"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.codePage);
        EXPECT_EQ(row.text, ToWide(row.bytes, row.codePage));
        EXPECT_EQ(row.bytes, ToNarrow(row.text, row.codePage));
    }
    WCHAR buf[4];
    // A code page that is not known is reported as a bad parameter, not converted as if it were
    // another one.
    EXPECT_EQ(0, MultiByteToWideChar(54321, 0, "abc", 3, buf, 4));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

} // namespace
