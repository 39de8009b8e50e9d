// Normalisation forms against Unicode's own examples, and the detector's answers.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/loader/LibLoader.h"
#include "platform/nls/MLang.h"
#include "platform/nls/Normalization.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Works in two calls: the first, without a buffer, asks for the size, and the second writes the
// text. The first answer may be larger than needed, so out is cut to the length the second call
// reports. The marker <failed> equals no expected text, so a failure shows up as a mismatch.
std::u16string Normalize(NORM_FORM form, const std::u16string& s)
{
    int n = NormalizeString(form, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return u"<failed>";
    std::u16string out(static_cast<size_t>(n), u'\0');
    n = NormalizeString(form, s.c_str(), static_cast<int>(s.size()), out.data(), n);
    if (n <= 0) return u"<failed>";
    out.resize(static_cast<size_t>(n));
    return out;
}

// The examples of Unicode Standard Annex #15 (figures 3 to 6).
TEST(Normalization, FormsOfTheAnnexExamples)
{
    struct Row {
        std::u16string source, nfd, nfc, nfkd, nfkc;
    };
    // Compatibility characters such as the ligature, the superscript and the full-width letter
    // change in the two K forms only. In the second row the dot below sorts before the dot above,
    // so D gives 017F 0323 0307, while KC turns the long s into s and joins all three into 1E69.
    const Row rows[] = {
        {u"\u212B", u"A\u030A", u"\u00C5", u"A\u030A", u"\u00C5"}, // angstrom sign
        {u"\u1E9B\u0323", u"\u017F\u0323\u0307", u"\u1E9B\u0323", u"s\u0323\u0307", u"\u1E69"},
        {u"\uFB01", u"\uFB01", u"\uFB01", u"fi", u"fi"}, // ligature
        {u"\u2075", u"\u2075", u"\u2075", u"5", u"5"},   // superscript
        {u"\uFF21", u"\uFF21", u"\uFF21", u"A", u"A"},   // full width
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        EXPECT_EQ(row.nfd, Normalize(NormalizationD, row.source));
        EXPECT_EQ(row.nfc, Normalize(NormalizationC, row.source));
        EXPECT_EQ(row.nfkd, Normalize(NormalizationKD, row.source));
        EXPECT_EQ(row.nfkc, Normalize(NormalizationKC, row.source));
    }
}

TEST(Normalization, LengthsAndFailures)
{
    // -1 counts the terminator too.
    EXPECT_EQ(3, NormalizeString(NormalizationKC, u"fi", -1, nullptr, 0));
    WCHAR out[8];
    // One ligature becomes two letters, and the counted terminator makes 3.
    EXPECT_EQ(3, NormalizeString(NormalizationKC, u"\uFB01", -1, out, 8));
    EXPECT_EQ(std::u16string(u"fi"), std::u16string(out));
    // An explicit length leaves the terminator out: two ligatures need four places, and only three
    // are offered.
    EXPECT_EQ(0, NormalizeString(NormalizationKC, u"\uFB01\uFB01", 2, out, 3));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    // A low surrogate with no high one before it. The array has no terminator, so its length must
    // be passed.
    const WCHAR lone[] = {u'a', 0xDC00};
    EXPECT_EQ(0, NormalizeString(NormalizationC, lone, 2, out, 8));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    EXPECT_EQ(0, NormalizeString(NormalizationOther, u"a", 1, out, 8));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    EXPECT_EQ(0, NormalizeString(NormalizationC, nullptr, 1, out, 8));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // The library the callers load by name.
    HMODULE lib = LoadLibraryW(u"normaliz.dll");
    ASSERT_NE(nullptr, lib);
    // The lookup by name has to give the same function that this test is linked with, so both ways
    // of calling run the same code.
    EXPECT_EQ(reinterpret_cast<FARPROC>(&NormalizeString), GetProcAddress(lib, "NormalizeString"));
    EXPECT_EQ(nullptr, GetProcAddress(lib, "IsNormalizedString"));
}

TEST(MLang, DetectsAndRefuses)
{
    const std::string utf8 = "Zelvane \xE6\xB1\x89\xE5\xAD\x97 \xE6\xB5\x8B\xE8\xAF\x95 text "
                             "\xE4\xB8\xAD\xE6\x96\x87\xE5\x86\x85\xE5\xAE\xB9";
    INT cb = static_cast<INT>(utf8.size());
    DetectEncodingInfo info{};
    // On input this is the number of results info has room for, on output the number found. That
    // is why 0 is refused further down.
    INT scores = 1;
    ASSERT_EQ(S_OK, DetectInputCodepage(MLDETECTCP_NONE, 0, utf8.c_str(), &cb, &info, &scores));
    EXPECT_EQ(1, scores);
    // 65001 is the code page number of UTF-8.
    EXPECT_EQ(65001u, info.nCodePage);
    scores = 0;
    EXPECT_EQ(E_INVALIDARG,
              DetectInputCodepage(MLDETECTCP_NONE, 0, utf8.c_str(), &cb, &info, &scores));
    // Room for a result is given again, so the next refusal comes from the empty input.
    scores = 1;
    cb = 0;
    EXPECT_EQ(E_INVALIDARG,
              DetectInputCodepage(MLDETECTCP_NONE, 0, utf8.c_str(), &cb, &info, &scores));
}

} // namespace
