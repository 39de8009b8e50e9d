/*
 * Checks that a setting decides which Windows version is reported, and that reading the version
 * and asking for a minimum version agree. Each case puts the setting in place through a scoped
 * object and then makes the calls, so a new value has to take effect within the running process.
 * Failed questions are also checked for the error they leave.
 */
#include "platform/core/WinVersion.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "tests/support/ScopedSetting.h"

#include <gtest/gtest.h>

namespace {

// Whether the setting's system meets "at least MAJOR.MINOR with service pack SP", the way a
// program asks.
bool AtLeast(DWORD major, DWORD minor, WORD sp)
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = major;
    wanted.dwMinorVersion = minor;
    wanted.wServicePackMajor = sp;
    ULONGLONG mask = 0;
    // Each pass adds the condition for one field to the mask. The same three fields must be named
    // in the call below, or the two masks would not match.
    for (DWORD type : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR})
        mask = VerSetConditionMask(mask, type, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != FALSE;
}

TEST(WinVersion, TheSettingIsTheSystem)
{
    // A null setting means that none is set. The fields are compared in order of rank: 5.2 without
    // a service pack passes 5.1 SP3, while 5.0.4 fails despite its higher service pack. An unknown
    // word after a good number, as in "6.1 desktop", discards the whole setting.
    const struct {
        const char* setting;
        DWORD major, minor;
        WORD sp;
        BYTE product;
        bool atLeastXpSp3;
    } rows[] = {
        {nullptr, 10, 0, 0, VER_NT_WORKSTATION, true},
        {"5.1.2", 5, 1, 2, VER_NT_WORKSTATION, false},
        {"5.1.3", 5, 1, 3, VER_NT_WORKSTATION, true},
        // The minor version outranks the service pack.
        {"5.2", 5, 2, 0, VER_NT_WORKSTATION, true},
        {"6.0.1 server", 6, 0, 1, VER_NT_SERVER, true},
        {"5.0.4", 5, 0, 4, VER_NT_WORKSTATION, false},
        // Not a version: the default stays.
        {"ten", 10, 0, 0, VER_NT_WORKSTATION, true},
        {"6.1 desktop", 10, 0, 0, VER_NT_WORKSTATION, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting != nullptr ? row.setting : "(unset)");
        ScopedSetting setting("ZELVANE_WINDOWS_VERSION", row.setting);
        OSVERSIONINFOEXW info{};
        // The size tells GetVersionExW that the longer structure was passed, with room for the
        // service pack and product type.
        info.dwOSVersionInfoSize = sizeof info;
        ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
        EXPECT_EQ(info.dwMajorVersion, row.major);
        EXPECT_EQ(info.dwMinorVersion, row.minor);
        EXPECT_EQ(info.wServicePackMajor, row.sp);
        EXPECT_EQ(info.wProductType, row.product);
        EXPECT_EQ(AtLeast(5, 1, 3), row.atLeastXpSp3);
        if (!row.atLeastXpSp3) {
            // The error comes from the question asked in AtLeast, so no other API call may be put
            // in between.
            EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
        }
    }
}

TEST(WinVersion, ProductTypeAndBadArguments)
{
    ScopedSetting setting("ZELVANE_WINDOWS_VERSION", "6.0 server");
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.wProductType = VER_NT_WORKSTATION;
    EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE,
                                    VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)));
    wanted.wProductType = VER_NT_SERVER;
    EXPECT_TRUE(VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE,
                                   VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)));
    // A mask that names no field leaves nothing to compare and counts as a bad argument, not as a
    // match.
    EXPECT_FALSE(VerifyVersionInfoW(&wanted, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    OSVERSIONINFOW small{};
    small.dwOSVersionInfoSize = sizeof small;
    EXPECT_TRUE(GetVersionExW(&small));
    // 3 is the size of neither structure, so the call must fail.
    small.dwOSVersionInfoSize = 3;
    EXPECT_FALSE(GetVersionExW(&small));
}

} // namespace
