// Locale information in the terms of the national-language functions, read from the
// environment's locale (LC_ALL, LC_NUMERIC, LANG) as the C library defines it.
#pragma once

#include "platform/core/WinTypes.h"

using LCTYPE = DWORD;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

inline constexpr LCTYPE LOCALE_SDECIMAL = 0x0000000E;
inline constexpr LCTYPE LOCALE_STHOUSAND = 0x0000000F;

// The separators of the locale's numbers; the C and POSIX locales read "," and ".". Returns
// the characters written with the terminator, or with cchData 0 the size needed; 0 with
// ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_FLAGS (an item not offered here).
int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
