/*
 * Checks conversions between FILETIME ticks, calendar fields, POSIX times, OLE dates and local
 * time, then the replaceable system clock and the tick counter. Most tests walk a table, convert
 * each row, compare its text form and, where it makes sense, convert back. The TZ variable and the
 * clock override are shared by the whole process, so a test that changes either one has to restore
 * it before the next test runs.
 */
#include "platform/core/WinTime.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

namespace {

// The weekday, third in SYSTEMTIME, is left at 0 for each date, so conversions that take these
// values must not depend on it.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0)
{
    return SYSTEMTIME{y, mo, 0, d, h, mi, s, ms};
}

// Including the weekday lets one string comparison check the computed day of the week along with
// the date and time.
std::string Text(const SYSTEMTIME& st)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow%u", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
    return buf;
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz)
    {
        // The value is copied at once, because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", tz, 1);
        // The C library need not notice a changed TZ by itself; tzset makes it read the variable
        // again.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            // A variable that was not set before is removed, since an empty TZ is not the same as
            // none.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty if TZ was not set.
    std::optional<std::string> m_old;
};

TEST(WinTime, FileTimeCalendarTable)
{
    // Tick counts from the FILETIME definition: 100 ns units since 1601-01-01 00:00 UTC.
    struct Case {
        // A day has 864000000000 ticks. In the fourth row, 59 days after 2000-01-01 is February
        // 29, and 12345678 more ticks are 1.2345678 s, shown as 01.234.
        ULONGLONG ticks;
        const char* text;
    } cases[] = {
        {0, "1601-01-01 00:00:00.000 dow1"},
        {116444736000000000ULL, "1970-01-01 00:00:00.000 dow4"},
        {125911584000000000ULL, "2000-01-01 00:00:00.000 dow6"},
        {125911584000000000ULL + 864000000000ULL * 59 + 12345678, "2000-02-29 00:00:01.234 dow2"},
        {133537248000000000ULL, "2024-03-01 00:00:00.000 dow5"},
        {133537247999990000ULL, "2024-02-29 23:59:59.999 dow4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SYSTEMTIME st{};
        const FILETIME ft = TicksToFileTime(c.ticks);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(c.text, Text(st));
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        // Milliseconds are the finest unit of SYSTEMTIME.
        EXPECT_EQ(c.ticks - c.ticks % 10000, FileTimeToTicks(back));
    }
    // The last millisecond of the highest year that is accepted; the year 30828 is refused in a
    // later test.
    SYSTEMTIME last = St(30827, 12, 31, 23, 59, 59, 999);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&last, &ft));
    SYSTEMTIME round{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &round));
    EXPECT_EQ("30827-12-31 23:59:59.999 dow5", Text(round));
}

TEST(WinTime, PosixTimesAsFileTimes)
{
    // In the last row, 1700000000 s are 17000000000000000 ticks on top of the 1970 value, and
    // 123456789 ns add 1234567 ticks, with the remaining 89 ns cut off.
    struct Case {
        struct timespec ts;
        ULONGLONG ticks;
    } cases[] = {
        {{0, 0}, 116444736000000000ULL},
        {{0, 99}, 116444736000000000ULL}, // below one tick
        {{1700000000, 123456789}, 133444736001234567ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(c.ticks, FileTimeToTicks(TimespecToFileTime(c.ts)));
    }
}

TEST(WinTime, RejectsOutOfRangeFields)
{
    // Each row breaks one rule by a single step, such as hour 24 or February 29 in a year that is
    // not a leap year, so a missing check shows up as its own failure.
    const SYSTEMTIME bad[] = {
        St(1600, 12, 31),
        St(30828, 1, 1),
        St(2023, 2, 29),
        St(2024, 13, 1),
        St(2024, 0, 1),
        St(2024, 4, 31),
        St(2024, 1, 0),
        St(2024, 1, 1, 24),
        St(2024, 1, 1, 0, 60),
        St(2024, 1, 1, 0, 0, 60),
        St(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : bad) {
        SCOPED_TRACE(Text(st));
        FILETIME ft{};
        // Clears the error left by the row before, which would otherwise satisfy the check below.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    // The high half comes second, so this is 2 to the power of 63 ticks, the first value that no
    // longer fits a signed 64-bit number.
    FILETIME top{0, 0x80000000};
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&top, &st));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // The values are 1 and 4294967296. Comparing the low halves first would put them in the wrong
    // order.
    FILETIME a{1, 0}, b{0, 1};
    EXPECT_EQ(-1, CompareFileTime(&a, &b));
    EXPECT_EQ(1, CompareFileTime(&b, &a));
    EXPECT_EQ(0, CompareFileTime(&a, &a));
}

TEST(WinTime, LocalTimeFollowsTz)
{
    // POSIX zone strings count hours west of UTC as positive, so CST-8 is eight hours ahead: 20:30
    // becomes 04:30 on the next day.
    struct Case {
        const char* tz;
        SYSTEMTIME utc;
        const char* local;
    } cases[] = {
        {"UTC0", St(2024, 6, 1, 0, 0), "2024-06-01 00:00:00.000 dow6"},
        {"CST-8", St(2024, 6, 1, 20, 30), "2024-06-02 04:30:00.000 dow0"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", St(2024, 1, 15, 12), "2024-01-15 13:00:00.000 dow1"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", St(2024, 7, 15, 12), "2024-07-15 14:00:00.000 dow1"},
        // The offset is the one in force at that instant, on both sides of a change.
        {"CET-1CEST,M3.5.0,M10.5.0/3", St(2024, 3, 31, 0, 59), "2024-03-31 01:59:00.000 dow0"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", St(2024, 3, 31, 1, 0), "2024-03-31 03:00:00.000 dow0"},
        {"EST5EDT,M3.2.0,M11.1.0", St(2024, 7, 1, 2, 0, 0, 250), "2024-06-30 22:00:00.250 dow0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + Text(c.utc));
        ScopedTimeZone tz(c.tz);
        SYSTEMTIME local{};
        // A null zone means the zone of the process, here the one taken from TZ.
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local));
        EXPECT_EQ(c.local, Text(local));

        FILETIME ftUtc{}, ftLocal{}, ftBack{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &ftUtc));
        // The route through FILETIME has to agree with the direct one.
        ASSERT_TRUE(FileTimeToLocalFileTime(&ftUtc, &ftLocal));
        SYSTEMTIME viaFileTime{};
        ASSERT_TRUE(FileTimeToSystemTime(&ftLocal, &viaFileTime));
        EXPECT_EQ(c.local, Text(viaFileTime));
        // The way back is unique only because no row falls into the hour that is repeated in
        // autumn, when one local time belongs to two instants.
        ASSERT_TRUE(LocalFileTimeToFileTime(&ftLocal, &ftBack));
        EXPECT_EQ(FileTimeToTicks(ftUtc), FileTimeToTicks(ftBack));
    }
}

TEST(WinTime, ExplicitZoneRules)
{
    TIME_ZONE_INFORMATION berlin{};
    // Bias is what must be added to local time to get UTC, in minutes. Berlin is at -60, and
    // DaylightBias brings it to -120 in summer, two hours ahead.
    berlin.Bias = -60;
    // With year 0 the date is a rule: wDay counts the occurrence of the weekday in the month, and
    // 5 means the last. The hour is local time before the change, so 03:00 in summer is 01:00 UTC.
    berlin.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0}; // last Sunday of October, 03:00
    berlin.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};  // last Sunday of March, 02:00
    berlin.DaylightBias = -60;
    TIME_ZONE_INFORMATION sydney{};
    sydney.Bias = -600;
    sydney.StandardDate = SYSTEMTIME{0, 4, 0, 1, 3, 0, 0, 0};  // first Sunday of April
    // Daylight time starts in October and ends in April, so it spans the new year, and a plain
    // test for "between start and end" would fail for January.
    sydney.DaylightDate = SYSTEMTIME{0, 10, 0, 1, 2, 0, 0, 0}; // first Sunday of October
    sydney.DaylightBias = -60;
    TIME_ZONE_INFORMATION fixed{};
    // A positive bias lies behind UTC: 03:00 less 330 minutes is 21:30 on the day before.
    fixed.Bias = 330; // no daylight time

    struct Case {
        const TIME_ZONE_INFORMATION* tz;
        SYSTEMTIME utc;
        const char* local;
    } cases[] = {
        {&berlin, St(2024, 3, 31, 0, 59), "2024-03-31 01:59:00.000 dow0"},
        {&berlin, St(2024, 3, 31, 1, 0), "2024-03-31 03:00:00.000 dow0"},
        {&berlin, St(2024, 10, 27, 0, 59), "2024-10-27 02:59:00.000 dow0"},
        {&berlin, St(2024, 10, 27, 1, 0), "2024-10-27 02:00:00.000 dow0"},
        {&sydney, St(2024, 1, 15), "2024-01-15 11:00:00.000 dow1"},
        {&sydney, St(2024, 6, 15), "2024-06-15 10:00:00.000 dow6"},
        {&fixed, St(2024, 1, 1, 3), "2023-12-31 21:30:00.000 dow0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.utc));
        SYSTEMTIME local{};
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(c.tz, &c.utc, &local));
        EXPECT_EQ(c.local, Text(local));
    }
    TIME_ZONE_INFORMATION broken = berlin;
    // An occurrence runs from 1 to 5, so 6 makes the whole zone invalid.
    broken.DaylightDate.wDay = 6;
    SYSTEMTIME utc = St(2024, 1, 1), local{};
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&broken, &utc, &local));
}

TEST(WinTime, VariantDates)
{
    // OLE automation dates: day 0 is 1899-12-30, and 36526 is 2000-01-01.
    struct Case {
        // For negative dates the whole part counts days back, but the fraction still runs forward
        // within the day: -1.25 is December 29 at 06:00, not December 28 at 18:00.
        DATE date;
        const char* text;
    } cases[] = {
        {0.0, "1899-12-30 00:00:00.000 dow6"},
        {1.0, "1899-12-31 00:00:00.000 dow0"},
        {2.5, "1900-01-01 12:00:00.000 dow1"},
        {-1.25, "1899-12-29 06:00:00.000 dow5"},
        {36526.0, "2000-01-01 00:00:00.000 dow6"},
        {45292.75, "2024-01-01 18:00:00.000 dow1"},
        {-657434.0, "0100-01-01 00:00:00.000 dow5"},
        {2958465.0 + 86399.0 / 86400.0, "9999-12-31 23:59:59.000 dow5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st));
        EXPECT_EQ(c.text, Text(st));
        DATE back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
        // 1e-9 of a day is about 86 microseconds, well below the whole seconds in the table.
        EXPECT_NEAR(c.date, back, 1e-9);
    }
    // The nearest second: 0.4999 s rounds down, 0.5 s up, and a day's end carries over.
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(1.0 + 0.4999 / 86400, &st));
    EXPECT_EQ("1899-12-31 00:00:00.000 dow0", Text(st));
    ASSERT_TRUE(VariantTimeToSystemTime(1.0 - 0.1 / 86400, &st));
    EXPECT_EQ("1899-12-31 00:00:00.000 dow0", Text(st));
    // In this direction milliseconds are dropped, not rounded: 1.999 s gives 1 s.
    SYSTEMTIME withMs = St(2000, 1, 1, 0, 0, 1, 999);
    DATE d = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&withMs, &d));
    EXPECT_NEAR(36526.0 + 1.0 / 86400, d, 1e-9);

    // The first two lie one day outside the range of the table above. NaN makes every ordered
    // comparison false, so a check written as "too small or too large" would let it through.
    const DATE badDates[] = {-657435.0, 2958466.0, std::nan(""),
                             std::numeric_limits<double>::infinity()};
    for (DATE bad : badDates) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(VariantTimeToSystemTime(bad, &st));
    }
    // The year 99 is refused and not read as a short form of 1999.
    const SYSTEMTIME badTimes[] = {St(99, 12, 31), St(10000, 1, 1), St(2023, 2, 29)};
    for (const SYSTEMTIME& bad : badTimes) {
        SCOPED_TRACE(Text(bad));
        EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
    }
}

TEST(WinTime, ClockCanBeFixedForTests)
{
    ScopedTimeZone tz("CST-8");
    SYSTEMTIME fixed = St(2030, 5, 6, 23, 15, 0, 5);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&fixed, &ft));
    // Up to the reset below only EXPECT checks are used; a failed ASSERT would return with the
    // clock still fixed for later tests.
    SetSystemTimeOverride(&ft);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(FileTimeToTicks(ft), FileTimeToTicks(now));
    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_EQ("2030-05-06 23:15:00.005 dow1", Text(st));
    GetLocalTime(&st);
    EXPECT_EQ("2030-05-07 07:15:00.005 dow2", Text(st));

    SetSystemTimeOverride(nullptr);
    GetSystemTimeAsFileTime(&now);
    // 11644473600 is the number of seconds from 1601 to 1970, which turns the FILETIME count into
    // Unix time.
    long long seconds =
        static_cast<long long>(FileTimeToTicks(now) / FILETIME_TICKS_PER_SECOND) - 11644473600LL;
    EXPECT_LE(std::llabs(seconds - static_cast<long long>(std::time(nullptr))), 2);
}

TEST(WinTime, TickCountIgnoresTheClockAndGoesOn)
{
    ULONGLONG before = GetTickCount64();
    // The clock jumps back to 1601 between the two readings, so a counter derived from it would
    // leave the bounds below.
    FILETIME past = TicksToFileTime(0);
    SetSystemTimeOverride(&past);
    struct timespec pause {
        0, 20 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
    ULONGLONG after = GetTickCount64();
    SetSystemTimeOverride(nullptr);
    EXPECT_GE(after - before, 20u);
    EXPECT_LT(after - before, 10000u);
    DWORD now = GetTickCount();
    // GetTickCount has only 32 bits and wraps after about 49.7 days. The unsigned difference stays
    // right across the wrap: from 0xFFFFFFFF to 4 is 5.
    EXPECT_LE(static_cast<DWORD>(now - static_cast<DWORD>(after)), 1000u);
}

} // namespace
