// Sign times as the signature list and dialogs show them.
#include "pdf/engine/PdfSigInfo.h"

#include <cstring>
#include <ctime>

namespace zelvane {

namespace {

// Turns sign times into one display form, YYYY/MM/DD HH:MM:SS and a zone such as +08'00', from
// either a PDF date string or a time_t. The first is only rearranged; the second is broken down in
// local time and gets its zone from the table. Each formatter returns its own static buffer, which
// its next call overwrites.
constexpr size_t kPdfDateLength = 23; // D:YYYYMMDDHHmmSS+HH'mm'
constexpr size_t kDisplayDateLength = 27;
// Twenty characters with a four-digit year, and the zero.
constexpr size_t kLocalTimeBuffer = 28;
constexpr float kSecondsPerHour = 3600.0f;

struct ZoneText {
    float hoursWest;
    const char* text;
};
// Keys count hours west, so signs are opposite to the text. Halves and quarters are exact in a
// float, which lets the lookup use ==.
constexpr ZoneText kZones[] = {
    {12, "-12'00'"},    {11, "-11'00'"},    {10, "-10'00'"},    {9, "-09'00'"},
    {8, "-08'00'"},     {7, "-07'00'"},     {6, "-06'00'"},     {5, "-05'00'"},
    {4.5f, "-04'30'"},  {4, "-04'00'"},     {3.5f, "-03'30'"},  {3, "-03'00'"},
    {2, "-02'00'"},     {1, "-01'00'"},     {0, "+00'00'"},     {-1, "+01'00'"},
    {-2, "+02'00'"},    {-3, "+03'00'"},    {-3.5f, "+03'30'"}, {-4, "+04'00'"},
    {-4.5f, "+04'30'"}, {-5, "+05'00'"},    {-5.5f, "+05'30'"}, {-5.75f, "+05'45'"},
    {-6, "+06'00'"},    {-6.5f, "+06'30'"}, {-7, "+07'00'"},    {-8, "+08'00'"},
    {-9, "+09'00'"},    {-9.5f, "+09'30'"}, {-10, "+10'00'"},   {-11, "+11'00'"},
    {-12, "+12'00'"},   {-13, "+13'00'"},   {-14, "+14'00'"},
};

} // namespace

// Digits are moved, not checked. Any length but 23 gives null.
const char* FormatPdfDateForDisplay(const char* date)
{
    static char out[kDisplayDateLength + 1];
    if (date == nullptr || std::strlen(date) != kPdfDateLength) return nullptr;
    const char* d = date + 2;
    char* o = out;
    auto put = [&o](const char* from, size_t n, char after) {
        std::memcpy(o, from, n);
        o += n;
        if (after != '\0') *o++ = after;
    };
    put(d, 4, '/');
    put(d + 4, 2, '/');
    put(d + 6, 2, ' ');
    put(d + 8, 2, ':');
    put(d + 10, 2, ':');
    put(d + 12, 2, ' ');
    put(d + 14, 7, '\0');
    *o = '\0';
    return out;
}

// 28800 seconds east arrive as -28800, give -8 and find "+08'00'"; offsets outside the table give
// null.
const char* ConvertTimeZoneToString(long secondsWest)
{
    const float hours = static_cast<float>(secondsWest) / kSecondsPerHour;
    for (const ZoneText& zone : kZones)
        if (zone.hoursWest == hours) return zone.text;
    return nullptr;
}

const char* FormatTimeWithTimeZone(time_t t)
{
    static char out[kLocalTimeBuffer + sizeof "+00'00'"];
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return "";
    size_t n = strftime(out, kLocalTimeBuffer, "%Y/%m/%d %H:%M:%S ", &local);
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
    // ended here.
    out[n] = '\0';
    // The offset of that moment, summer time included: the standard offset would put a summer
    // time beside a winter zone.
    if (const char* zone = ConvertTimeZoneToString(-local.tm_gmtoff)) std::strcat(out + n, zone);
    return out;
}

} // namespace zelvane
