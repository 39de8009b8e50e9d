// The default printer comes from CUPS, which reads the user's settings first.
#include "platform/print/WinSpool.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/support/ScopedSetting.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(WinSpool, DefaultPrinterFromTheSettings)
{
    ScopedSetting lpdest("LPDEST", "Front_Desk");
    WCHAR buf[64];
    DWORD cch = 64;
    ASSERT_TRUE(GetDefaultPrinterW(buf, &cch));
    EXPECT_EQ(u"Front_Desk", std::u16string(buf));
    // The count includes the terminating NUL: the ten characters of Front_Desk plus one.
    EXPECT_EQ(11u, cch);

    DWORD small = 4;
    // With room for only 4, the call fails but overwrites the count with the 11 it needs, so a
    // caller can allocate and retry.
    EXPECT_FALSE(GetDefaultPrinterW(buf, &small));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(11u, small);
    EXPECT_FALSE(GetDefaultPrinterW(buf, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

} // namespace
