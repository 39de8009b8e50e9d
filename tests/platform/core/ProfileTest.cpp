// Integer settings from initialisation files, as configuration files beside the libraries hold
// them.
#include "platform/core/Profile.h"

#include "platform/core/StringConv.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// None of the files below sets a level to 5, so a result of 5 can only be the default.
constexpr INT DEFAULT_LEVEL = 5;

UINT ReadLevel(const std::string& path)
{
    std::u16string wide = Utf8ToUtf16String(path);
    return GetPrivateProfileIntW(u"exe_config", u"loglevel", DEFAULT_LEVEL, wide.c_str());
}

TEST(GetPrivateProfileIntW, ReadsTheKeyOfItsSection)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string path = dir.Path() + "/config.ini";
    struct Case {
        const char* name;
        const char* text;
        UINT expected;
    };
    // The default stands in for a missing key, not for a bad value: "high" and "-1" are found and
    // read as 0. In "2 ; two" the number ends at the first character that is no digit. The
    // malformed case has a header without its bracket, a key without "=" and a value without a
    // key, and none of them counts.
    const Case cases[] = {
        {"plain", "[exe_config]\nloglevel=3\n", 3},
        {"names in another case", "[EXE_CONFIG]\nLogLevel = 4\r\n", 4},
        {"comments and other sections",
         "; level\n[other]\nloglevel=1\n[exe_config]\n"
         ";loglevel=2\nloglevel=0\n",
         0},
        {"key only in another section", "[other]\nloglevel=1\n", DEFAULT_LEVEL},
        {"no key", "[exe_config]\nlevel=1\n", DEFAULT_LEVEL},
        {"negative", "[exe_config]\nloglevel=-1\n", 0},
        {"not a number", "[exe_config]\nloglevel=high\n", 0},
        {"digits then text", "[exe_config]\nloglevel=2 ; two\n", 2},
        {"malformed lines", "[exe_config\nloglevel\n=3\n", DEFAULT_LEVEL},
        {"empty file", "", DEFAULT_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is used for every case, so contents remembered from an earlier read would
        // show up as a failure.
        WriteFile(path, c.text);
        EXPECT_EQ(ReadLevel(path), c.expected);
    }
    EXPECT_EQ(ReadLevel(dir.Path() + "/missing.ini"), static_cast<UINT>(DEFAULT_LEVEL));
}

} // namespace

namespace {

TEST(WritePrivateProfileStringW, EditsTheKeyInPlace)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string path = dir.Path() + "/config.ini";
    std::u16string wide = Utf8ToUtf16String(path);
    struct Case {
        const char* name;
        const char* before; // null: no file
        const WCHAR* key;
        const WCHAR* value;
        const char* after;
    };
    // Names match in any case: [CFG] is found and keeps its spelling, while the key's line is
    // written anew, so "Level = 1" becomes "level=2". The same key in [b] stays untouched. A last
    // line without a line break gets one. A null value removes the key, and a null key removes the
    // whole section with its header.
    const Case cases[] = {
        {"new file", nullptr, u"level", u"3", "[cfg]\nlevel=3\n"},
        {"replaced in place, other lines kept", "; c\n[CFG]\nLevel = 1\nname=x\n[b]\nlevel=9\n",
         u"level", u"2", "; c\n[CFG]\nlevel=2\nname=x\n[b]\nlevel=9\n"},
        {"added at the section's end", "[cfg]\na=1\n[b]\nc=2", u"level", u"5",
         "[cfg]\na=1\nlevel=5\n[b]\nc=2\n"},
        {"new section", "[b]\nc=2\n", u"level", u"5", "[b]\nc=2\n[cfg]\nlevel=5\n"},
        {"key removed", "[cfg]\nlevel=1\na=1\n", u"level", nullptr, "[cfg]\na=1\n"},
        {"section removed", "[a]\nx=1\n[cfg]\nlevel=1\n[b]\ny=2\n", nullptr, nullptr,
         "[a]\nx=1\n[b]\ny=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file the one before it left behind, and a null before keeps
        // it that way.
        std::remove(path.c_str());
        if (c.before != nullptr) WriteFile(path, c.before);
        ASSERT_TRUE(WritePrivateProfileStringW(u"cfg", c.key, c.value, wide.c_str()));
        EXPECT_EQ(c.after, ReadFile(path));
    }
    // A missing file is created, as the first case shows, but a missing folder is not.
    EXPECT_FALSE(WritePrivateProfileStringW(u"cfg", u"k", u"v", u"/nonexistent-folder/x.ini"));
}

} // namespace
