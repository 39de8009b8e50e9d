// Locale information in the terms of the national-language functions, read from the
// environment's locale (LC_ALL, LC_NUMERIC, LANG) as the C library defines it.
#pragma once

#include "platform/core/WinTime.h"
#include "platform/core/WinTypes.h"

using LCTYPE = DWORD;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

inline constexpr LCTYPE LOCALE_SDECIMAL = 0x0000000E;
inline constexpr LCTYPE LOCALE_STHOUSAND = 0x0000000F;
// "0" metric, "1" U.S. measures (from LC_MEASUREMENT).
inline constexpr LCTYPE LOCALE_IMEASURE = 0x0000000D;

inline constexpr DWORD DATE_SHORTDATE = 0x00000001;

// The separators of the locale's numbers; the C and POSIX locales read "," and ".". Returns
// the characters written with the terminator, or with cchData 0 the size needed; 0 with
// ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_FLAGS (an item not offered here).
int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);

// The date in the LC_TIME locale's short date format (DATE_SHORTDATE, no picture of one's own),
// and the time in its time format (no flags); a null date or time is now. Counts as for
// GetLocaleInfoW.
int GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                   LPWSTR lpDateStr, int cchDate);
int GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                   LPWSTR lpTimeStr, int cchTime);
