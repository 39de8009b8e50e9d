/*
 * Registers a small string table and one binary resource with the test program, then looks them up
 * through Windows-style resource calls. Strings are picked by id and by a language that comes from
 * the thread's own choice or, without one, from the locale; binary entries are picked by type and
 * id. The last test loads a library that uses the same ids and checks that a lookup stays inside
 * the module whose handle it gets. LC_ALL belongs to the process and the UI language to the
 * thread, so both outlive a test and are cleared again after use.
 */
#include "platform/resources/Resources.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// 9001 has a Chinese row and 9002 has none, which lets one table show both the choice of language
// and the fall back to English.
const RESOURCE_STRING_ENTRY kStrings[] = {
    {9001, LANG_ENGLISH_US, u"Hello"},
    {9001, LANG_CHINESE_SIMPLIFIED, u"\u4F60\u597D"},
    {9002, LANG_ENGLISH_US, u"English only"},
};
const unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
const RESOURCE_DATA_ENTRY kData[] = {{u"PNG", 105, 0, kPng, sizeof kPng}};
// Built during static initialization, so before the tests run. The counts 3 and 1 are written by
// hand and must follow the arrays above.
const ResourceRegistration kRegistration(kStrings, 3, kData, 1);

TEST(Resources, LanguageFollowsLocaleUnlessTheThreadChooses)
{
    // 0 drops the thread's own choice; otherwise it would hide the locale set next.
    SetThreadUILanguage(0);
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(LANG_CHINESE_SIMPLIFIED, GetUserDefaultUILanguage());
    // German stands for a locale without a language of its own here: the answer is English.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(LANG_ENGLISH_US, GetUserDefaultUILanguage());
    unsetenv("LC_ALL");
    EXPECT_EQ(LANG_CHINESE_SIMPLIFIED, SetThreadUILanguage(LANG_CHINESE_SIMPLIFIED));
    SetThreadUILanguage(0);
}

TEST(Resources, LoadStringPicksLanguageAndFallsBackToEnglish)
{
    WCHAR buf[16];
    SetThreadUILanguage(LANG_CHINESE_SIMPLIFIED);
    // The result counts characters without the NUL, so the two Chinese characters give 2.
    EXPECT_EQ(2, LoadStringW(nullptr, 9001, buf, 16));
    EXPECT_EQ(std::u16string(buf), u"\u4F60\u597D");
    EXPECT_EQ(12, LoadStringW(nullptr, 9002, buf, 16));
    SetThreadUILanguage(LANG_ENGLISH_US);
    EXPECT_EQ(3, LoadStringW(nullptr, 9001, buf, 4)); // truncated, NUL-terminated
    EXPECT_EQ(std::u16string(buf), u"Hel");
    LPCWSTR direct = nullptr;
    // With size 0 the buffer argument is taken as the address of a pointer, which receives the
    // text's own location. The length 5 then bounds the string, so no NUL is relied on.
    EXPECT_EQ(5, LoadStringW(nullptr, 9001, reinterpret_cast<LPWSTR>(&direct), 0));
    EXPECT_EQ(std::u16string(direct, 5), u"Hello");
    EXPECT_EQ(0, LoadStringW(nullptr, 9999, buf, 16));
    EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
    SetThreadUILanguage(0);
}

TEST(Resources, EveryChineseReadsTheChineseTable)
{
    struct Row {
        const char* locale;
        LANGID language;
    };
    // The table has only a simplified row, so Taiwan and Hong Kong must find that one instead of
    // falling back to "Hello".
    const Row rows[] = {{"zh_CN.UTF-8", LANG_CHINESE_SIMPLIFIED},
                        {"zh_SG.UTF-8", LANG_CHINESE_SIMPLIFIED},
                        {"zh_TW.UTF-8", LANG_CHINESE_TAIWAN},
                        {"zh_HK.UTF-8", LANG_CHINESE_HONG_KONG}};
    SetThreadUILanguage(0);
    WCHAR buf[16];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        setenv("LC_ALL", row.locale, 1);
        EXPECT_EQ(row.language, GetUserDefaultUILanguage());
        EXPECT_EQ(2, LoadStringW(nullptr, 9001, buf, 16));
        EXPECT_EQ(std::u16string(buf), u"\u4F60\u597D");
    }
    unsetenv("LC_ALL");
}

TEST(Resources, BinaryResourcesAreFoundByTypeAndId)
{
    HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(105), u"PNG");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(sizeof kPng, SizeofResource(nullptr, r));
    // Compared as unsigned char, since 0x89 would be negative in a signed char and never equal.
    EXPECT_EQ(0x89, static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, r)))[0]);
    EXPECT_EQ(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(106), u"PNG"));
    EXPECT_EQ(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(105), u"GIF"));
}

} // namespace

// Each module sees its own table: the same id names different texts in the program and in a
// library it loads, and neither sees the other's entries.
TEST(Resources, TablesBelongToTheirModule)
{
    // The empty u"" literal joins the macro's narrow literal and makes the whole name UTF-16.
    HMODULE hLibrary = LoadLibraryW(u"" RESOURCES_TEST_MODULE);
    ASSERT_NE(nullptr, hLibrary);
    SetThreadUILanguage(LANG_ENGLISH_US);
    WCHAR buf[32];
    EXPECT_EQ(22, LoadStringW(hLibrary, 9001, buf, 32));
    EXPECT_EQ(std::u16string(buf), u"Hello from the library");
    EXPECT_EQ(5, LoadStringW(nullptr, 9001, buf, 32));
    EXPECT_EQ(5, LoadStringW(GetModuleHandleW(nullptr), 9001, buf, 32));
    EXPECT_EQ(std::u16string(buf), u"Hello");
    // 9100 is registered by the library alone and 9002 by the program alone, so each lookup asks
    // the wrong module.
    EXPECT_EQ(0, LoadStringW(nullptr, 9100, buf, 32));
    EXPECT_EQ(0, LoadStringW(hLibrary, 9002, buf, 32));
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
    EXPECT_EQ(FindResourceString(9001, LANG_ENGLISH_US), std::u16string(u"Hello"));

    HRSRC hProgramPng = FindResourceW(nullptr, MAKEINTRESOURCEW(105), u"PNG");
    HRSRC hLibraryPng = FindResourceW(hLibrary, MAKEINTRESOURCEW(105), u"PNG");
    ASSERT_NE(nullptr, hProgramPng);
    ASSERT_NE(nullptr, hLibraryPng);
    // Both resources begin with 0x89; the second byte, 'P' or 'L', tells whose data was found.
    EXPECT_EQ('P', static_cast<const char*>(LockResource(LoadResource(nullptr, hProgramPng)))[1]);
    EXPECT_EQ('L', static_cast<const char*>(LockResource(LoadResource(hLibrary, hLibraryPng)))[1]);
    SetThreadUILanguage(0);
    EXPECT_TRUE(FreeLibrary(hLibrary));
}
