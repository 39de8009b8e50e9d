// Number separators from the environment's locale. The locales other than C are compared with
// printf in the viewer base's tests, which compile them into the build tree.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/core/WinNls.h"
#include "tests/support/ScopedSetting.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::u16string Read(LCTYPE type)
{
    WCHAR buf[8] = {0};
    return GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buf, 8) > 0 ? buf : u"<failed>";
}

TEST(Locale, PlainLocalesReadCommaAndPoint)
{
    ScopedSetting numeric("LC_NUMERIC", nullptr);
    ScopedSetting lang("LANG", nullptr);
    for (const char* name : {"C", "POSIX", "C.UTF-8", "xx_NOWHERE.UTF-8"}) {
        SCOPED_TRACE(name);
        ScopedSetting all("LC_ALL", name);
        EXPECT_EQ(u",", Read(LOCALE_STHOUSAND));
        EXPECT_EQ(u".", Read(LOCALE_SDECIMAL));
    }
}

TEST(Locale, SizesAndItems)
{
    ScopedSetting all("LC_ALL", "C");
    EXPECT_EQ(2, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, nullptr, 0));
    WCHAR one[1];
    EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, one, 1));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    WCHAR buf[4];
    EXPECT_EQ(0, GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x1001, buf, 4));
    EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
}

} // namespace
