// Integer settings from initialisation files, as configuration files beside the libraries hold
// them.
#include "platform/core/Profile.h"

#include "platform/core/StringConv.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>

namespace {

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
        WriteFile(path, c.text);
        EXPECT_EQ(ReadLevel(path), c.expected);
    }
    EXPECT_EQ(ReadLevel(dir.Path() + "/missing.ini"), static_cast<UINT>(DEFAULT_LEVEL));
}

} // namespace
