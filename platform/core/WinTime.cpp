/*
 * Converts between 100-nanosecond tick counts since 1601, calendar fields and OLE day numbers, and
 * supplies the current time and tick counters over POSIX clocks. Calendar work meets in seconds or
 * days since 1970: the helpers at the top turn dates into day counts and back, and the public
 * functions check their input before calling them, because the helpers check nothing themselves.
 * Local times take their offset either from the C library's current zone or from the rules in a
 * TIME_ZONE_INFORMATION. The shared state here is a pair of atomics that can pin the wall clock.
 */
#include "platform/core/WinTime.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <atomic>
#include <cmath>
#include <ctime>

namespace {

constexpr LONGLONG kSecondsPerDay = 86400;
constexpr LONGLONG kTicksPerMillisecond = 10000;
// Days from 1601-01-01 to 1970-01-01, and from 1899-12-30 (the OLE epoch) to 1970-01-01.
constexpr LONGLONG kFileTimeEpochDays = 134774;
constexpr LONGLONG kOleEpochDays = 25569;
// Largest tick count accepted: with the top bit clear a count also fits a LONGLONG, which the
// signed offset arithmetic below relies on.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end, where it shifts no other month.
    y -= m <= 2;
    // Floors rather than truncates, so yoe stays within 0 to 399 for negative years too.
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. 1 January gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 era is 4 and doe is 135080, so 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365; without that the last days of a cycle would
    // land in the following year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February get back the year that the March-based count took from them.
    y = static_cast<LONGLONG>(yoe) + era * 400 + (m <= 2);
}

bool IsLeapYear(LONGLONG y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(LONGLONG y, unsigned m)
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

WORD DayOfWeek(LONGLONG days) // days since 1970-01-01, a Thursday
{
    // The remainder of a negative day count lies between -6 and 0, so 11 (7 + 4 for Thursday)
    // keeps the sum positive: day -1 gives 10 % 7 = 3, a Wednesday.
    return static_cast<WORD>(((days % 7) + 11) % 7);
}

bool ValidClock(const SYSTEMTIME& st)
{
    // The month is tested first because DaysInMonth uses it as an index. wDayOfWeek is not looked
    // at, so a wrong weekday does not fail a time.
    return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 &&
           st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Seconds since 1970 of a UTC calendar time (fields already checked).
LONGLONG UnixSeconds(const SYSTEMTIME& st)
{
    return DaysFromCivil(st.wYear, st.wMonth, st.wDay) * kSecondsPerDay + st.wHour * 3600 +
           st.wMinute * 60 + st.wSecond;
}

SYSTEMTIME FromUnixSeconds(LONGLONG seconds, WORD milliseconds)
{
    // Rounds down for times before 1970, so that rest is never negative: second -1 gives day -1
    // and rest 86399, which is 1969-12-31 23:59:59.
    LONGLONG days = seconds >= 0 ? seconds / kSecondsPerDay
                                 : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
    LONGLONG rest = seconds - days * kSecondsPerDay;
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = DayOfWeek(days);
    st.wHour = static_cast<WORD>(rest / 3600);
    st.wMinute = static_cast<WORD>(rest / 60 % 60);
    st.wSecond = static_cast<WORD>(rest % 60);
    st.wMilliseconds = milliseconds;
    return st;
}

LONGLONG TicksToUnixSeconds(ULONGLONG ticks)
{
    return static_cast<LONGLONG>(ticks / FILETIME_TICKS_PER_SECOND) -
           kFileTimeEpochDays * kSecondsPerDay;
}

BOOL Fail(DWORD dwError)
{
    SetLastError(dwError);
    return FALSE;
}

std::atomic<bool> g_bClockFixed{false};
std::atomic<ULONGLONG> g_ullFixedTicks{0};

// The offset (seconds east of UTC) of the current zone at a UTC instant.
bool LocalOffsetAt(LONGLONG unixSeconds, LONGLONG& offset)
{
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tmLocal {};
    tzset(); // localtime_r need not notice a changed TZ on its own
    if (localtime_r(&t, &tmLocal) == nullptr) return false;
    offset = tmLocal.tm_gmtoff;
    return true;
}

// The start, in local wall-clock seconds since 1970, of a daylight or standard period in year.
LONGLONG TransitionLocalSeconds(const SYSTEMTIME& rule, LONGLONG year)
{
    LONGLONG day;
    if (rule.wYear != 0) {
        day = DaysFromCivil(rule.wYear, rule.wMonth, rule.wDay);
    } else {
        // The wDay-th wDayOfWeek of the month; 5 stands for the last one.
        LONGLONG first = DaysFromCivil(year, rule.wMonth, 1);
        // The first wanted weekday on or after the 1st. For Sundays in October 2024, which began
        // on a Tuesday, (0 + 7 - 2) % 7 = 5 leads to the 6th.
        LONGLONG firstMatch = first + (rule.wDayOfWeek + 7 - DayOfWeek(first)) % 7;
        day = firstMatch + 7 * (rule.wDay - 1);
        // A fifth week may run past the month's end: that same October gives 6 + 28 = day 34, and
        // one step back makes it the 27th, the last Sunday.
        while (day >= first + DaysInMonth(year, rule.wMonth))
            day -= 7;
    }
    return day * kSecondsPerDay + rule.wHour * 3600 + rule.wMinute * 60 + rule.wSecond;
}

bool ValidRule(const SYSTEMTIME& rule)
{
    if (rule.wMonth < 1 || rule.wMonth > 12 || rule.wHour >= 24 || rule.wMinute >= 60) return false;
    // A rule with a year is one exact date; without one, wDay is a week number from 1 to 5 and
    // wDayOfWeek runs from 0, Sunday, to 6.
    if (rule.wYear != 0) return ValidClock(rule);
    return rule.wDay >= 1 && rule.wDay <= 5 && rule.wDayOfWeek <= 6;
}

// Seconds east of UTC in the given zone at a UTC instant (year given for the rules).
bool ZoneOffsetAt(const TIME_ZONE_INFORMATION& tz, LONGLONG unixSeconds, LONGLONG year,
                  LONGLONG& offset)
{
    // Biases are minutes to add to local time to reach UTC, the opposite sign of offset. A Bias of
    // 300 with a DaylightBias of -60 makes 240, hence -14400 seconds in daylight time.
    LONGLONG bias = tz.Bias + tz.StandardBias;
    // A StandardDate without a month means the zone has no daylight time, so its rules are neither
    // checked nor used.
    if (tz.StandardDate.wMonth != 0) {
        if (!ValidRule(tz.StandardDate) || !ValidRule(tz.DaylightDate)) return false;
        // Daylight time begins at a standard-time wall clock and ends at a daylight one.
        LONGLONG dstStart =
            TransitionLocalSeconds(tz.DaylightDate, year) + (tz.Bias + tz.StandardBias) * 60LL;
        LONGLONG dstEnd =
            TransitionLocalSeconds(tz.StandardDate, year) + (tz.Bias + tz.DaylightBias) * 60LL;
        // When daylight time starts later in the year than it ends, as in southern zones, it spans
        // the new year; standard time is then the stretch from dstEnd to dstStart.
        bool daylight = dstStart < dstEnd ? (unixSeconds >= dstStart && unixSeconds < dstEnd)
                                          : !(unixSeconds >= dstEnd && unixSeconds < dstStart);
        if (daylight) bias = tz.Bias + tz.DaylightBias;
    }
    offset = -bias * 60;
    return true;
}

} // namespace

FILETIME TimespecToFileTime(const struct timespec& ts)
{
    ULONGLONG ticks = static_cast<ULONGLONG>(ts.tv_sec + kFileTimeEpochDays * kSecondsPerDay) *
                          FILETIME_TICKS_PER_SECOND +
                      static_cast<ULONGLONG>(ts.tv_nsec / 100);
    return TicksToFileTime(ticks);
}

void SetSystemTimeOverride(const FILETIME* pft)
{
    // The ticks are stored before the flag, so a thread that sees the flag set does not read the
    // value from before the override was turned on.
    if (pft != nullptr) g_ullFixedTicks.store(FileTimeToTicks(*pft));
    g_bClockFixed.store(pft != nullptr);
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    if (lpSystemTimeAsFileTime == nullptr) return;
    if (g_bClockFixed.load()) {
        *lpSystemTimeAsFileTime = TicksToFileTime(g_ullFixedTicks.load());
        return;
    }
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    *lpSystemTimeAsFileTime = TimespecToFileTime(ts);
}

ULONGLONG GetTickCount64()
{
    struct timespec ts {};
    // Monotonic, so neither a change of the system clock nor SetSystemTimeOverride moves the
    // counter.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL +
           static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ULL;
}

DWORD GetTickCount()
{
    // Keeps the low 32 bits, which wrap to 0 after about 49.7 days; intervals come out right
    // across one wrap when subtracted as DWORDs.
    return static_cast<DWORD>(GetTickCount64());
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    if (lpSystemTime == nullptr) return;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    if (lpSystemTime == nullptr) return;
    FILETIME ft, local;
    GetSystemTimeAsFileTime(&ft);
    // Falls back to UTC when the local time cannot be worked out, so the caller still gets a
    // filled structure.
    if (!FileTimeToLocalFileTime(&ft, &local)) local = ft;
    FileTimeToSystemTime(&local, lpSystemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    if (lpFileTime == nullptr || lpSystemTime == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ULONGLONG ticks = FileTimeToTicks(*lpFileTime);
    if (ticks > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
    // Ticks below a whole millisecond are dropped: 12345678 ticks are 1 second and 234
    // milliseconds.
    auto ms = static_cast<WORD>(ticks % FILETIME_TICKS_PER_SECOND / kTicksPerMillisecond);
    *lpSystemTime = FromUnixSeconds(TicksToUnixSeconds(ticks), ms);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime)
{
    if (lpSystemTime == nullptr || lpFileTime == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const SYSTEMTIME& st = *lpSystemTime;
    // 1601 is where ticks begin, and the end of 30827 is the last full year whose ticks stay
    // within kMaxFileTime.
    if (st.wYear < 1601 || st.wYear > 30827 || !ValidClock(st)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    LONGLONG seconds = UnixSeconds(st) + kFileTimeEpochDays * kSecondsPerDay;
    ULONGLONG ticks = static_cast<ULONGLONG>(seconds) * FILETIME_TICKS_PER_SECOND +
                      static_cast<ULONGLONG>(st.wMilliseconds) * kTicksPerMillisecond;
    *lpFileTime = TicksToFileTime(ticks);
    return TRUE;
}

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2)
{
    // Both pointers are read unchecked and must not be null.
    ULONGLONG a = FileTimeToTicks(*lpFileTime1), b = FileTimeToTicks(*lpFileTime2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime)
{
    if (lpFileTime == nullptr || lpLocalFileTime == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ULONGLONG ticks = FileTimeToTicks(*lpFileTime);
    LONGLONG offset;
    if (ticks > kMaxFileTime || !LocalOffsetAt(TicksToUnixSeconds(ticks), offset)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    LONGLONG local =
        static_cast<LONGLONG>(ticks) + offset * static_cast<LONGLONG>(FILETIME_TICKS_PER_SECOND);
    // Close to 1601 a zone west of UTC would give a negative count, which the unsigned cast would
    // turn into a date far in the future.
    if (local < 0) return Fail(ERROR_INVALID_PARAMETER);
    *lpLocalFileTime = TicksToFileTime(static_cast<ULONGLONG>(local));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime)
{
    if (lpLocalFileTime == nullptr || lpFileTime == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    ULONGLONG ticks = FileTimeToTicks(*lpLocalFileTime);
    if (ticks > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
    // The offset of the instant that shows this wall-clock time; a wall-clock time that
    // occurs twice or never at a change of offset takes the offset in force just before it.
    LONGLONG wall = TicksToUnixSeconds(ticks), offset;
    // The first lookup reads the wall clock as if it were UTC, for a rough offset; the second asks
    // again at the instant that offset leads to, which matters when a change of offset lies
    // between the two.
    if (!LocalOffsetAt(wall, offset) || !LocalOffsetAt(wall - offset, offset)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    LONGLONG utc =
        static_cast<LONGLONG>(ticks) - offset * static_cast<LONGLONG>(FILETIME_TICKS_PER_SECOND);
    if (utc < 0) return Fail(ERROR_INVALID_PARAMETER);
    *lpFileTime = TicksToFileTime(static_cast<ULONGLONG>(utc));
    return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZone,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime)
{
    if (lpUniversalTime == nullptr || lpLocalTime == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    FILETIME ft;
    // Only the check is wanted here: it sets the last error for a bad time, and UnixSeconds needs
    // fields already checked. The ticks themselves go unused.
    if (!SystemTimeToFileTime(lpUniversalTime, &ft)) return FALSE;
    LONGLONG seconds = UnixSeconds(*lpUniversalTime), offset;
    // A null zone means the current zone of the process.
    bool ok = lpTimeZone == nullptr
                  ? LocalOffsetAt(seconds, offset)
                  : ZoneOffsetAt(*lpTimeZone, seconds, lpUniversalTime->wYear, offset);
    if (!ok) return Fail(ERROR_INVALID_PARAMETER);
    LONGLONG local = seconds + offset;
    if (local < -kFileTimeEpochDays * kSecondsPerDay) return Fail(ERROR_INVALID_PARAMETER);
    *lpLocalTime = FromUnixSeconds(local, lpUniversalTime->wMilliseconds);
    return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime)
{
    // Failure is reported by the return value alone; the last error is not set.
    if (lpSystemTime == nullptr || pvtime == nullptr) return FALSE;
    const SYSTEMTIME& st = *lpSystemTime;
    if (st.wYear < 100 || st.wYear > 9999 || !ValidClock(st)) return FALSE;
    LONGLONG days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kOleEpochDays;
    // The time of day is a fraction whose size counts forward even before the epoch, so it is
    // subtracted from a negative day: 1899-12-29 06:00 is -1.25. Milliseconds are dropped.
    double time = (st.wHour * 3600 + st.wMinute * 60 + st.wSecond) / double(kSecondsPerDay);
    *pvtime = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE vtime, LPSYSTEMTIME lpSystemTime)
{
    // 0100-01-01 00:00:00 up to 9999-12-31 23:59:59.
    if (lpSystemTime == nullptr || !(vtime > -657435.0 && vtime < 2958466.0)) return FALSE;
    double whole = std::trunc(vtime);
    auto days = static_cast<LONGLONG>(whole);
    // Rounds to the nearest second, undoing the inexactness of the fraction. It may reach 86400,
    // which simply carries into the next day.
    auto seconds = static_cast<LONGLONG>(std::llround(std::fabs(vtime - whole) * kSecondsPerDay));
    // The fraction runs forward in time on both sides of the epoch.
    LONGLONG unix = (days - kOleEpochDays) * kSecondsPerDay + seconds;
    SYSTEMTIME st = FromUnixSeconds(unix, 0);
    // Catches a value in the last half second of 9999 that rounded up into the year 10000; the
    // caller's structure is left untouched.
    if (st.wYear < 100 || st.wYear > 9999) return FALSE;
    *lpSystemTime = st;
    return TRUE;
}
