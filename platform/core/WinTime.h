// Time: FILETIME (100 ns ticks since 1601-01-01 UTC), SYSTEMTIME, OLE automation dates, the
// time-zone conversions (the current zone is the process's TZ), and a clock tests can set.
#pragma once

#include "platform/core/WinTypes.h"

#include <time.h>

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;     // 1-12
    WORD wDayOfWeek; // 0 = Sunday; ignored on input
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

// A zone as Windows describes it: UTC = local + Bias (minutes). When StandardDate.wMonth is 0
// the zone has no daylight saving time; otherwise each date names the wDay-th (5 = last)
// wDayOfWeek of wMonth at wHour:wMinute local time (wYear 0), when that period begins.
struct TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

// Ticks per second of FILETIME, and FILETIME <-> 64-bit tick count.
inline constexpr ULONGLONG FILETIME_TICKS_PER_SECOND = 10000000ULL;
inline ULONGLONG FileTimeToTicks(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME TicksToFileTime(ULONGLONG ticks)
{
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
// A POSIX time (the clock, a file's times) as a FILETIME.
FILETIME TimespecToFileTime(const struct timespec& ts);

// The clock. Every function below that reads the current time reads this one.
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
// Test hook: fixes the clock of the whole process at *pft; null gives the real clock back.
void SetSystemTimeOverride(const FILETIME* pft);

// Milliseconds since an arbitrary start, from a clock that never goes back and ignores the
// clock above (and its test hook); the 32-bit form wraps after 49.7 days.
ULONGLONG GetTickCount64();
DWORD GetTickCount();

// Calendar conversions; FALSE with ERROR_INVALID_PARAMETER for a field out of range or a
// FILETIME with its top bit set. Years 1601-30827.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

// UTC to local time. The offset is the one in force at the converted instant in the current
// zone (Windows applies today's offset in FileTimeToLocalFileTime; this gives the true local
// time for a date in the other half of the year).
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
// lpTimeZone null: the current zone.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZone,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime);

// OLE dates, to the second (milliseconds are ignored going in and 0 coming out); years
// 100-9999. INT: TRUE or FALSE.
INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime);
INT VariantTimeToSystemTime(DATE vtime, LPSYSTEMTIME lpSystemTime);
