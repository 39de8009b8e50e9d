// The device-library binding with the stand-in library, and its failures.
#include "skf/base/DeviceLibrary.h"

#include "skf/base/SkfLog.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Pins the log clock to midnight on 1 January 2020. The fields that clearing leaves at zero give
// hour 00 and, since tm_mon counts from 0, January, so the file Log() reads ends in
// "2020-01-01-00".
void FirstOf2020Clock(struct tm* pNow)
{
    *pNow = {};
    pNow->tm_year = 2020 - 1900;
    // tm_mday counts from 1, so the zero left by clearing would name no day of the month.
    pNow->tm_mday = 1;
}

class DeviceLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        ASSERT_EQ(mkdir((m_dir.Path() + "/morrelsoft").c_str(), 0700), 0);
        SetLogClock(FirstOf2020Clock);
        SetLogConfig(LOG_LEVEL_ALL, "WEXO_DLL", "C:\\morrelsoft\\WEXO_Monitor");
    }
    void TearDown() override
    {
        // The binding is global, so a test that ends with the table bound would hand it on to the
        // next one.
        UnloadDeviceLibrary();
        SetLogClock(nullptr);
    }
    std::string Log() const
    {
        return ReadFile(m_dir.Path() + "/morrelsoft/WEXO_Monitor_2020-01-01-00.log");
    }

    TempDir m_dir;
    // Must stay below m_dir: members are built in declaration order, and this one reads the
    // directory's path.
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
};

// Tries both ways to bind. The unload between them shows that InitDevEnv() binds by itself instead
// of finding the table LoadDeviceLibrary() left.
TEST_F(DeviceLibrary, BindsTheStandInByName)
{
    LoadDeviceLibrary();
    ASSERT_NE(g_FuncList, nullptr);
    ULONG count = 0;
    EXPECT_EQ(g_FuncList->uk_EnumToken(nullptr, &count), UK_OK);
    UnloadDeviceLibrary();
    EXPECT_EQ(g_FuncList, nullptr);

    EXPECT_EQ(InitDevEnv(), 0u);
    EXPECT_EQ(g_initTrue, 1);
    EXPECT_NE(g_FuncList, nullptr);
    // Again, as an export does after a failure: the binding holds.
    EXPECT_EQ(InitDevEnv(), 0u);
    EXPECT_EQ(g_initTrue, 1);
    EXPECT_EQ(Log(), "");
}

TEST_F(DeviceLibrary, AMissingLibraryIsLoggedAndLeavesNothingBound)
{
    // The temporary directory is fresh, so this path names no file and the load has to fail.
    ScopedSetting library("ZELVANE_UKEY_LIBRARY", (m_dir.Path() + "/missing.so").c_str());
    LoadDeviceLibrary();
    EXPECT_EQ(g_FuncList, nullptr);
    EXPECT_NE(Log().find("[ERROR] WEXO_DLL "), std::string::npos);

    EXPECT_NE(InitDevEnv(), 0u);
    EXPECT_EQ(g_initTrue, 0);
    EXPECT_EQ(g_FuncList, nullptr);
    EXPECT_NE(Log().find("LoadLibrary[VELM_WEXO_LIB.so] err[0x"), std::string::npos);
}

TEST_F(DeviceLibrary, ALibraryWithoutTheTableIsUnloaded)
{
    // A shared object that exists but exports no table.
    ScopedSetting library("ZELVANE_UKEY_LIBRARY", "/lib/x86_64-linux-gnu/libz.so.1");
    if (!Exists("/lib/x86_64-linux-gnu/libz.so.1")) GTEST_SKIP() << "no libz to load";
    EXPECT_NE(InitDevEnv(), 0u);
    EXPECT_EQ(g_initTrue, 0);
    EXPECT_EQ(g_FuncList, nullptr);
    EXPECT_NE(Log().find("GetProcAddress[ukGetFunctionList] err[0x"), std::string::npos);
}

} // namespace
