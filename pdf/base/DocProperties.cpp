/*
 * Turns raw document values into text for display. Date strings are parsed into SYSTEMTIME and
 * formatted separately, while byte counts, page sizes, structure flags and denied permissions go
 * straight to strings, using the user's locale or translated words where these apply. Page sizes
 * are brought to inches first, matched against a paper table, and only then converted to the
 * user's unit. Intermediate strings live on the C heap and are freed once the result has been
 * built from them.
 */
#include "pdf/base/DocProperties.h"

#include "pdf/base/EngineTypes.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinNls.h"

#include <cmath>
#include <cstdlib>

namespace {

inline constexpr size_t kDateBufSize = 512;
inline constexpr ULONGLONG kKiB = 1ULL << 10;
inline constexpr ULONGLONG kMiB = 1ULL << 20;
inline constexpr ULONGLONG kGiB = 1ULL << 30;
inline constexpr double kCmPerInch = 2.54;

struct PaperSize {
    PaperKind kind;
    const WCHAR* name;
    // Bounds in inches: the dx pair limits the shorter side and the dy pair the longer one.
    double minDx, maxDx, minDy, maxDy;
};

// Tested in order, bounds inclusive, against the shorter side first.
const PaperSize kPaperSizes[] = {
    {PaperKind::A4, u" (A4)", 8.26, 8.28, 11.68, 11.70},
    {PaperKind::A3, u" (A3)", 11.68, 11.70, 16.53, 16.55},
    {PaperKind::A5, u" (A5)", 5.82, 5.85, 8.26, 8.28},
    {PaperKind::Letter, u" (Letter)", 8.49, 8.51, 10.99, 11.01},
    {PaperKind::Legal, u" (Legal)", 8.49, 8.51, 13.99, 14.01},
    {PaperKind::Tabloid, u" (Tabloid)", 10.99, 11.01, 16.99, 17.01},
    {PaperKind::Statement, u" (Statement)", 5.49, 5.51, 8.49, 8.51},
};

// Returns static text that must not be freed. Each name starts with a blank so it can follow the
// unit directly; a kind without a row, such as Other, gives an empty string and adds nothing.
const WCHAR* PaperName(PaperKind kind)
{
    for (const PaperSize& p : kPaperSizes)
        if (p.kind == kind) return p.name;
    return u"";
}

// Page sizes are computed in floating point: a width that lands a hair below a whole
// hundredth (20.9999 cm for A4) is shown as the size it was meant to be.
WCHAR* FormatDimension(double value)
{
    if (static_cast<long long>(value * 100) % 100 == 99) value += 0.01;
    return str::FormatFloatWithThousandSep(value);
}

bool UsesMetricSystem()
{
    // Room for one digit and its terminator. Windows reports "0" for metric and "1" for U.S.
    // measure; a failed call counts as not metric.
    WCHAR unit[2] = {};
    return GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IMEASURE, unit, 2) > 0 && unit[0] == '0';
}

} // namespace

bool ParsePdfDate(const WCHAR* text, SYSTEMTIME* st)
{
    if (text == nullptr || st == nullptr) return false;
    if (str::StartsWith(text, u"D:")) text += 2;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Reads into locals, so a failed parse leaves *st untouched. "D:20240131093000" gives 31
    // January 2024, 09:30:00; whatever follows the fourteen digits, such as a UTC offset, is
    // ignored.
    if (str::Parse(text, u"%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) ==
        nullptr)
        return false;
    *st = SYSTEMTIME{static_cast<WORD>(year),
                     static_cast<WORD>(month),
                     0,
                     static_cast<WORD>(day),
                     static_cast<WORD>(hour),
                     static_cast<WORD>(minute),
                     static_cast<WORD>(second),
                     0};
    return true;
}

// Unlike ParsePdfDate, this clears *st before parsing, so a failure leaves it zeroed.
bool ParseIsoDate(const WCHAR* text, SYSTEMTIME* st)
{
    if (st == nullptr) return false;
    *st = SYSTEMTIME{};
    int year = 0, month = 0, day = 0;
    const WCHAR* end = str::Parse(text, u"%4d-%2d-%2d", &year, &month, &day);
    if (end == nullptr) return false;
    st->wYear = static_cast<WORD>(year);
    st->wMonth = static_cast<WORD>(month);
    st->wDay = static_cast<WORD>(day);
    int hour = 0, minute = 0, second = 0;
    // Continues where the date ended. The fields are stored only when the whole time matches;
    // otherwise the time stays at midnight and the date still counts, and FormatSystemTime then
    // shows the date alone.
    if (str::Parse(end, u"T%2d:%2d:%2dZ", &hour, &minute, &second) != nullptr) {
        st->wHour = static_cast<WORD>(hour);
        st->wMinute = static_cast<WORD>(minute);
        st->wSecond = static_cast<WORD>(second);
    }
    return true;
}

WCHAR* FormatSystemTime(const SYSTEMTIME& st)
{
    WCHAR buf[kDateBufSize];
    int n = GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buf,
                           static_cast<int>(kDateBufSize));
    // The count includes the terminator, so 0 means failure and 1 an empty text.
    if (n < 2) return nullptr;
    if (st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0) return str::Dup(buf);
    // n counts the terminator, which the blank takes the place of.
    buf[n - 1] = ' ';
    // The time is written right after the blank. With an eight-character date n is 9: the blank
    // goes to index 8 and the time starts at index 9, with the rest of the buffer as its limit.
    int m = GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, buf + n,
                           static_cast<int>(kDateBufSize) - n);
    // Without a time, the blank is turned back into the terminator so that the date stands alone.
    if (m == 0) buf[n - 1] = 0;
    return str::Dup(buf);
}

WCHAR* FormatSizeInUnits(ULONGLONG size)
{
    double value = static_cast<double>(size) / static_cast<double>(kMiB);
    const char* unit = "MB";
    // Both limits belong to the smaller unit. For example, 1572864 bytes is above 1 MiB and gives
    // 1.5 MB, while 1536 bytes gives 1.5 KB.
    if (size > kGiB) {
        value = static_cast<double>(size) / static_cast<double>(kGiB);
        unit = "GB";
    } else if (size <= kMiB) {
        value = static_cast<double>(size) / static_cast<double>(kKiB);
        unit = "KB";
    }
    WCHAR* number = str::FormatFloatWithThousandSep(value);
    WCHAR* result = str::Format(u"%s %s", number, TranslateString(unit));
    free(number);
    return result;
}

WCHAR* FormatFileSize(ULONGLONG size)
{
    WCHAR* inUnits = FormatSizeInUnits(size);
    WCHAR* exact = str::FormatNumWithThousandSep(size);
    WCHAR* result = str::Format(u"%s (%s %s)", inUnits, exact, TranslateString("Bytes"));
    free(inUnits);
    free(exact);
    return result;
}

PaperKind GetPaperKind(double dx, double dy)
{
    // Sorting the sides makes orientation irrelevant: 11.69 x 8.27 is tested as 8.27 x 11.69 and
    // matches A4.
    double shorter = std::min(dx, dy), longer = std::max(dx, dy);
    for (const PaperSize& p : kPaperSizes) {
        if (shorter >= p.minDx && shorter <= p.maxDx && longer >= p.minDy && longer <= p.maxDy)
            return p.kind;
    }
    return PaperKind::Other;
}

WCHAR* FormatPageSize(BaseEngine* engine, int pageNo, int rotation)
{
    if (engine == nullptr) return nullptr;
    RectD box = engine->PageMediabox(pageNo);
    // A zoom of one over the file's DPI turns file units into inches: 612 units at 72 DPI are 8.5
    // inches. The rotation is applied here too, so a quarter turn swaps width and height.
    RectD inches = engine->Transform(box, pageNo, 1.0f / engine->GetFileDPI(), rotation);
    // The lookup needs inches, so it precedes the conversion to centimetres.
    const WCHAR* paper = PaperName(GetPaperKind(inches.dx, inches.dy));
    bool metric = UsesMetricSystem();
    double factor = metric ? kCmPerInch : 1.0;
    WCHAR* width = FormatDimension(inches.dx * factor);
    WCHAR* height = FormatDimension(inches.dy * factor);
    WCHAR* result = str::Format(u"%s x %s %s%s", width, height, metric ? u"cm" : u"in", paper);
    free(width);
    free(height);
    return result;
}

WCHAR* FormatPdfFileStructure(BaseEngine* engine)
{
    if (engine == nullptr) return nullptr;
    WCHAR* structure = engine->GetProperty(DocProperty::PdfFileStructure);
    if (structure == nullptr || *structure == 0) {
        free(structure);
        return nullptr;
    }
    WStrList flags;
    flags.Split(structure, u",", true);
    free(structure);
    // Each row sets exactly one of english and fixed; the append below takes fixed whenever
    // english is null.
    struct Known {
        const WCHAR* flag;
        const char* english; // translated
        const WCHAR* fixed;  // shown as it is
    };
    const Known known[] = {
        {u"linearized", "Fast Web View", nullptr}, {u"tagged", "Tagged PDF", nullptr},
        {u"PDFX", nullptr, u"PDF/X (ISO 15930)"},  {u"PDFA1", nullptr, u"PDF/A (ISO 19005)"},
        {u"PDFE1", nullptr, u"PDF/E (ISO 24517)"},
    };
    WStrList shown;
    // Walking the known flags rather than the engine's list fixes the order of the result, shows a
    // repeated flag once and drops unknown ones. "tagged,linearized" gives "Fast Web View, Tagged
    // PDF" before translation.
    for (const Known& k : known) {
        bool present = false;
        for (WCHAR* f : flags)
            present = present || str::Eq(f, k.flag);
        if (present)
            shown.Append(str::Dup(k.english != nullptr ? TranslateString(k.english) : k.fixed));
    }
    return shown.Join(u", ");
}

WCHAR* FormatPermissions(BaseEngine* engine)
{
    if (engine == nullptr) return nullptr;
    // Collects only what is refused, printing first, then copying.
    WStrList denied;
    if (!engine->AllowsPrinting()) denied.Append(str::Dup(TranslateString("printing document")));
    if (!engine->AllowsCopyingText()) denied.Append(str::Dup(TranslateString("copying text")));
    return denied.Join(u", ");
}
