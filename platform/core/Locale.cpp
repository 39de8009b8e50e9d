#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/core/WinNls.h"
#include "platform/core/WinTime.h"

#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace {

// The locale name the C library takes for one category from the environment.
std::string LocaleName(const char* category)
{
    for (const char* name : {"LC_ALL", category, "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != 0) return value;
    }
    return "C";
}

std::string NumericLocaleName()
{
    return LocaleName("LC_NUMERIC");
}

bool IsPlainLocale(const std::string& name)
{
    return name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

// Text of the locale's own character set in UTF-8.
std::string ToUtf8FromCodeset(std::string value, const std::string& codeset, bool& ok)
{
    ok = false;
    if (codeset != "UTF-8" && !value.empty()) {
        iconv_t cd = iconv_open("UTF-8", codeset.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) return {};
        char out[32] = {0};
        char* in = value.data();
        size_t inLeft = value.size();
        char* outPtr = out;
        size_t outLeft = sizeof out - 1;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        iconv_close(cd);
        if (r == static_cast<size_t>(-1)) return {};
        value.assign(out, outPtr);
    }
    ok = true;
    return value;
}

// The item in UTF-8, converted from the locale's own character set when that is another.
std::string ReadItem(nl_item item, const std::string& name, bool& ok, int mask = LC_NUMERIC_MASK)
{
    ok = false;
    locale_t loc = newlocale(mask | LC_CTYPE_MASK, name.c_str(), nullptr);
    if (loc == nullptr) return {};
    std::string value = nl_langinfo_l(item, loc);
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return ToUtf8FromCodeset(std::move(value), codeset, ok);
}

// "0" for a metric locale, "1" for one that measures in inches; an unknown locale is metric
// like the C locale.
std::string MeasurementSystem()
{
    std::string name = LocaleName("LC_MEASUREMENT");
    if (IsPlainLocale(name)) return "0";
    locale_t loc = newlocale(LC_MEASUREMENT_MASK, name.c_str(), nullptr);
    if (loc == nullptr) return "0";
    const char* value = nl_langinfo_l(_NL_MEASUREMENT_MEASUREMENT, loc);
    constexpr char kUsMeasurement = 2;
    bool us = value != nullptr && value[0] == kUsMeasurement;
    freelocale(loc);
    return us ? "1" : "0";
}

// Copies the wide form of value as the national-language functions do: the characters written
// with the terminator, or with cch 0 the size needed.
int CopyOut(const std::string& value, LPWSTR out, int cch)
{
    std::u16string wide = Utf8ToUtf16String(value);
    int needed = static_cast<int>(wide.size()) + 1;
    if (cch == 0) return needed;
    if (cch < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, wide.c_str(), static_cast<size_t>(needed) * sizeof(WCHAR));
    return needed;
}

// A date or time in the LC_TIME locale's format item (D_FMT, T_FMT).
int FormatTimeItem(nl_item item, const SYSTEMTIME* st, LPWSTR out, int cch)
{
    if (cch < 0 || (cch > 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SYSTEMTIME now{};
    if (st == nullptr) {
        GetLocalTime(&now);
        st = &now;
    }
    struct tm t {};
    t.tm_year = st->wYear - 1900;
    t.tm_mon = st->wMonth - 1;
    t.tm_mday = st->wDay;
    t.tm_hour = st->wHour;
    t.tm_min = st->wMinute;
    t.tm_sec = st->wSecond;
    t.tm_wday = st->wDayOfWeek;
    t.tm_isdst = -1;
    std::string name = LocaleName("LC_TIME");
    locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, name.c_str(), nullptr);
    if (loc == nullptr) loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", nullptr);
    if (loc == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    char buf[256];
    size_t n = strftime_l(buf, sizeof buf, nl_langinfo_l(item, loc), &t, loc);
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    bool ok = false;
    std::string value = ToUtf8FromCodeset(std::string(buf, n), codeset, ok);
    if (!ok) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return CopyOut(value, out, cch);
}

} // namespace

int GetLocaleInfoW(LCID /*Locale*/, LCTYPE LCType, LPWSTR lpLCData, int cchData)
{
    if (cchData < 0 || (cchData > 0 && lpLCData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name = NumericLocaleName();
    std::string value;
    bool plain = IsPlainLocale(name);
    if (LCType == LOCALE_STHOUSAND || LCType == LOCALE_SDECIMAL) {
        bool thousands = LCType == LOCALE_STHOUSAND;
        bool ok = false;
        if (!plain) value = ReadItem(thousands ? THOUSEP : RADIXCHAR, name, ok);
        // An unknown locale falls back to the C locale, as setlocale leaves it.
        if (plain || !ok) value = thousands ? "," : ".";
    } else if (LCType == LOCALE_IMEASURE) {
        value = MeasurementSystem();
    } else {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return CopyOut(value, lpLCData, cchData);
}

int GetDateFormatW(LCID /*Locale*/, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                   LPWSTR lpDateStr, int cchDate)
{
    if (dwFlags != DATE_SHORTDATE || lpFormat != nullptr) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return FormatTimeItem(D_FMT, lpDate, lpDateStr, cchDate);
}

int GetTimeFormatW(LCID /*Locale*/, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                   LPWSTR lpTimeStr, int cchTime)
{
    if (dwFlags != 0 || lpFormat != nullptr) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return FormatTimeItem(T_FMT, lpTime, lpTimeStr, cchTime);
}
