/*
 * Checks how GUIDs are made and written as text, which temporary folder is reported, and who may
 * use a file created there. The tests of the folder put TMPDIR in a known state through
 * ScopedSetting. The file test works in a fresh directory of its own and removes it at the end.
 */
#include "platform/core/Guid.h"

#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/core/WinFile.h"
#include "tests/support/ScopedSetting.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Cuts each unit down to one char, which is right only for ASCII, as GUID text is.
std::string Narrow(const WCHAR* p)
{
    std::string s;
    for (; *p != 0; ++p)
        s += static_cast<char>(*p);
    return s;
}

TEST(Guid, NewGuidsAreRandomVersionFourInRegistryForm)
{
    // The fixed 4 is the version digit. The digit from 8, 9, A or B carries the variant, whose top
    // two bits are 10.
    const std::regex form(
        "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        GUID guid{};
        ASSERT_EQ(S_OK, CoCreateGuid(&guid));
        WCHAR text[64];
        ASSERT_EQ(GUID_STRING_CHARS + 1, StringFromGUID2(guid, text, 64));
        const std::string s = Narrow(text);
        EXPECT_TRUE(std::regex_match(s, form)) << s;
        seen.insert(s);
    }
    // The set drops duplicates, so 200 entries mean that no GUID came twice.
    EXPECT_EQ(200u, seen.size());
    EXPECT_EQ(E_INVALIDARG, CoCreateGuid(nullptr));
}

TEST(Guid, TextShowsTheFieldsInOrderAndNeedsRoomForAll)
{
    // No byte value repeats, so a swapped byte would show. The first three fields are written as
    // numbers, the last eight bytes in array order: 0x87, 0x96 becomes 8796.
    const GUID guid = {
        0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
    WCHAR text[39];
    ASSERT_EQ(39, StringFromGUID2(guid, text, 39));
    EXPECT_EQ("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", Narrow(text));
    // The text has 38 characters, so a buffer of 38 lacks room for the NUL.
    EXPECT_EQ(0, StringFromGUID2(guid, text, 38));
    EXPECT_EQ(0, StringFromGUID2(guid, nullptr, 39));
}

TEST(TempPath, IsTmpdirOrTmpEndingInASlash)
{
    struct Row {
        const char* tmpdir; // null: unset
        const char16_t* expected;
    };
    // An empty TMPDIR counts as unset, and a slash is added only where there is none. The last row
    // holds one character as three UTF-8 bytes, which must arrive as one UTF-16 unit.
    const Row rows[] = {
        {nullptr, u"/tmp/"},
        {"", u"/tmp/"},
        {"/var/tmp", u"/var/tmp/"},
        {"/home/u/tmp/", u"/home/u/tmp/"},
        {"/tmp/\xE4\xBD\xA0", u"/tmp/\u4F60/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tmpdir != nullptr ? row.tmpdir : "(unset)");
        ScopedSetting setting("TMPDIR", row.tmpdir);
        WCHAR buffer[MAX_PATH + 1] = {0};
        const DWORD cch = GetTempPathW(MAX_PATH, buffer);
        ASSERT_NE(0u, cch);
        EXPECT_EQ(0, buffer[cch]);
        EXPECT_EQ(std::u16string(row.expected), std::u16string(buffer, cch));
    }
}

TEST(TempPath, ASmallBufferGetsTheLengthNeeded)
{
    ScopedSetting setting("TMPDIR", "/var/tmp");
    WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(10u, GetTempPathW(4, buffer)); // "/var/tmp/" and the NUL
    // The first unit is still the filler, so no beginning of the path was written.
    EXPECT_EQ(u'x', buffer[0]);
}

TEST(TempPath, TemporaryFilesAreTheOwnersAlone)
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/zelvane-guid-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string path = std::string(tmpl) + "/f";
    std::u16string wpath(path.begin(), path.end());
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A second creation never replaces the first.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr,
                                                CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    EXPECT_EQ(ERROR_FILE_EXISTS, GetLastError());
    // rmdir removes only an empty directory, so the file goes first.
    unlink(path.c_str());
    rmdir(tmpl);
}

} // namespace
