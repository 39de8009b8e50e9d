/*
 * Checks the texts that describe a document's properties: page size, paper kind, file size, PDF
 * structure, denied permissions and dates. Most tests walk a table of rows, set LC_ALL for a row
 * where the result depends on the locale, and compare the returned text. FakeEngine supplies the
 * page box, structure string and permissions, which a test changes between calls.
 */
#include "pdf/base/DocProperties.h"

#include "pdf/base/Translations.h"
#include "tests/pdf/base/FakeEngine.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/pdf/base/TestPaths.h"
#include "tests/support/ScopedSetting.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// The settings are members, so they are in force before SetUp runs and are undone after TearDown.
// Translations are dropped on both sides of a test because the chosen language is shared state:
// FileSizes switches it to "cn".
class DocPropertiesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(TestLocales().empty());
        FreeTranslations();
    }
    void TearDown() override { FreeTranslations(); }
    ScopedSetting m_locpath{"LOCPATH", TestLocales().c_str()};
    ScopedSetting m_lang{"LANG", nullptr};
};

TEST_F(DocPropertiesTest, PageSizeInMetricAndInchLocales)
{
    FakeEngine engine;
    struct Row {
        const char* locale;
        RectD box;
        int rotation;
        const WCHAR* text;
    };
    // The engine reports 72 units per inch, so a width of 595 is 595 / 72 = 8.26 in, or 20.99 cm,
    // shown as 21,0. Values are rounded to two decimals and a trailing zero is dropped, but one
    // decimal always stays. A rotation of 90 swaps the sides without changing the paper name.
    const Row rows[] = {
        {"de_DE.UTF-8", {0, 0, 595, 842}, 0, u"21,0 x 29,7 cm (A4)"},
        {"en_US.UTF-8", {0, 0, 595, 842}, 0, u"8.26 x 11.69 in (A4)"},
        {"en_US.UTF-8", {0, 0, 595, 842}, 90, u"11.69 x 8.26 in (A4)"},
        {"en_US.UTF-8", {0, 0, 612, 792}, 0, u"8.5 x 11.0 in (Letter)"},
        {"en_US.UTF-8", {0, 0, 612, 1008}, 0, u"8.5 x 14.0 in (Legal)"},
        {"de_DE.UTF-8", {0, 0, 842, 1191}, 0, u"29,7 x 42,02 cm (A3)"},
        {"de_DE.UTF-8", {0, 0, 420, 595}, 0, u"14,82 x 21,0 cm (A5)"},
        {"de_DE.UTF-8", {0, 0, 500, 500}, 0, u"17,64 x 17,64 cm"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        SCOPED_TRACE(row.box.dx);
        ScopedSetting all("LC_ALL", row.locale);
        engine.mediabox = row.box;
        EXPECT_EQ(std::u16string(row.text), Take(FormatPageSize(&engine, 1, row.rotation)));
    }
    EXPECT_EQ(nullptr, FormatPageSize(nullptr, 1, 0));
}

TEST_F(DocPropertiesTest, PaperKinds)
{
    struct Row {
        double dx, dy;
        PaperKind kind;
    };
    // Sizes are in inches, and A4 is recognised in both orientations. The tolerance is narrow: a
    // width of 8.29 instead of 8.27 is already Other.
    const Row rows[] = {
        {8.27, 11.69, PaperKind::A4},    {11.69, 8.27, PaperKind::A4},
        {11.69, 16.54, PaperKind::A3},   {5.83, 8.27, PaperKind::A5},
        {8.5, 11, PaperKind::Letter},    {8.5, 14, PaperKind::Legal},
        {11, 17, PaperKind::Tabloid},    {5.5, 8.5, PaperKind::Statement},
        {8.29, 11.69, PaperKind::Other}, {8.5, 12, PaperKind::Other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dx);
        EXPECT_EQ(row.kind, GetPaperKind(row.dx, row.dy));
    }
}

TEST_F(DocPropertiesTest, FileSizes)
{
    struct Row {
        const char* locale;
        ULONGLONG size;
        const WCHAR* units;
        const WCHAR* full;
    };
    // A unit is left only above its limit: exactly 1 << 20 bytes is still 1,024.0 KB, and one byte
    // more is 1.0 MB. Sizes below a kilobyte are shown as a fraction, 512 as 0.5 KB. Rows with a
    // null full text check only the short form.
    const Row rows[] = {
        {"de_DE.UTF-8", 1572864, u"1,5 MB", u"1,5 MB (1.572.864 Bytes)"},
        {"en_US.UTF-8", 1572864, u"1.5 MB", u"1.5 MB (1,572,864 Bytes)"},
        {"en_US.UTF-8", 1ULL << 20, u"1,024.0 KB", u"1,024.0 KB (1,048,576 Bytes)"},
        {"en_US.UTF-8", (1ULL << 20) + 1, u"1.0 MB", nullptr},
        {"en_US.UTF-8", 1ULL << 30, u"1,024.0 MB", nullptr},
        {"en_US.UTF-8", (1ULL << 30) * 3, u"3.0 GB", nullptr},
        {"en_US.UTF-8", 512, u"0.5 KB", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        ScopedSetting all("LC_ALL", row.locale);
        EXPECT_EQ(std::u16string(row.units), Take(FormatSizeInUnits(row.size)));
        if (row.full != nullptr) {
            EXPECT_EQ(std::u16string(row.full), Take(FormatFileSize(row.size)));
        }
    }
    // The language changes only the word for bytes; the separators still follow LC_ALL, here
    // en_US.
    SetTranslationsLanguage("cn");
    ScopedSetting all("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ(u"1.5 MB (1,572,864 字节)", Take(FormatFileSize(1572864)));
}

TEST_F(DocPropertiesTest, FileStructureAndPermissions)
{
    FakeEngine engine;
    struct Row {
        const WCHAR* structure;
        const WCHAR* shown;
    };
    // The output has its own fixed order: linearized comes before tagged, and PDFX before PDFE,
    // however the input lists them. Empty and unknown names are skipped.
    const Row rows[] = {
        {u"tagged,linearized", u"Fast Web View, Tagged PDF"},
        {u"PDFA1,,tagged,unknown", u"Tagged PDF, PDF/A (ISO 19005)"},
        {u"PDFE1,PDFX", u"PDF/X (ISO 15930), PDF/E (ISO 24517)"},
        {u"unknown", u""},
        {u"", nullptr},
        {nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf16ToUtf8String(W(row.structure)));
        engine.structure = row.structure;
        EXPECT_EQ(W(row.shown), Take(FormatPdfFileStructure(&engine)));
    }
    // The text lists what is denied, so an engine that allows both printing and copying gives an
    // empty one.
    EXPECT_EQ(u"", Take(FormatPermissions(&engine)));
    engine.printing = false;
    EXPECT_EQ(u"printing document", Take(FormatPermissions(&engine)));
    engine.copying = false;
    EXPECT_EQ(u"printing document, copying text", Take(FormatPermissions(&engine)));
    engine.printing = true;
    EXPECT_EQ(u"copying text", Take(FormatPermissions(&engine)));
    EXPECT_EQ(nullptr, FormatPermissions(nullptr));
}

TEST_F(DocPropertiesTest, PdfAndIsoDates)
{
    struct Row {
        const WCHAR* text;
        bool pdf;
        bool ok;
        SYSTEMTIME st;
    };
    // The third number of a SYSTEMTIME is the day of the week, which the parsers leave at 0. The
    // PDF form needs its seconds and takes an optional upper-case "D:"; its zone offset is not
    // applied, so 14:30 with +01'00' stays 14:30. An ISO time without seconds is dropped and the
    // date alone kept.
    const Row rows[] = {
        {u"D:20231105143007+01'00'", true, true, {2023, 11, 0, 5, 14, 30, 7, 0}},
        {u"19991231235959", true, true, {1999, 12, 0, 31, 23, 59, 59, 0}},
        {u"D:202311051430", true, false, {}},
        {u"d:20231105143007", true, false, {}},
        {u"2021-03-04", false, true, {2021, 3, 0, 4, 0, 0, 0, 0}},
        {u"2021-03-04T05:06:07Z", false, true, {2021, 3, 0, 4, 5, 6, 7, 0}},
        {u"2021-03-04T05:06", false, true, {2021, 3, 0, 4, 0, 0, 0, 0}},
        {u"2021/03/04", false, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf16ToUtf8String(W(row.text)));
        // Filled with nines so that each 0 expected below must have been written by the parser.
        SYSTEMTIME st{9, 9, 9, 9, 9, 9, 9, 9};
        bool ok = row.pdf ? ParsePdfDate(row.text, &st) : ParseIsoDate(row.text, &st);
        ASSERT_EQ(row.ok, ok);
        if (!ok) continue;
        EXPECT_EQ(row.st.wYear, st.wYear);
        EXPECT_EQ(row.st.wMonth, st.wMonth);
        EXPECT_EQ(row.st.wDay, st.wDay);
        EXPECT_EQ(row.st.wHour, st.wHour);
        EXPECT_EQ(row.st.wMinute, st.wMinute);
        EXPECT_EQ(row.st.wSecond, st.wSecond);
        EXPECT_EQ(0, st.wDayOfWeek);
        EXPECT_EQ(0, st.wMilliseconds);
    }
}

TEST_F(DocPropertiesTest, SystemTimeInTheUsersFormats)
{
    struct Row {
        const char* locale;
        SYSTEMTIME st;
        const WCHAR* text;
    };
    // A time of exactly midnight counts as no time and only the date is shown; a single second
    // past it brings the time back, as in the "C" row.
    const Row rows[] = {
        {"de_DE.UTF-8", {2023, 11, 0, 5, 14, 30, 7, 0}, u"05.11.2023 14:30:07"},
        {"de_DE.UTF-8", {2023, 11, 0, 5, 0, 0, 0, 0}, u"05.11.2023"},
        {"en_US.UTF-8", {2023, 11, 0, 5, 14, 30, 7, 0}, u"11/05/2023 02:30:07 PM"},
        {"C", {2023, 11, 0, 5, 0, 0, 1, 0}, u"11/05/23 00:00:01"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        ScopedSetting all("LC_ALL", row.locale);
        EXPECT_EQ(std::u16string(row.text), Take(FormatSystemTime(row.st)));
    }
}

} // namespace
