// The editor detection over a registry of its own and program files in a temporary folder.
#include "pdf/engine/InverseSearch.h"

#include "platform/core/StringConv.h"
#include "platform/registry/Registry.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/support/RegistryText.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Tests AutoDetectInverseSearchCommands by planting registry values and small files, then
// comparing the command it returns and the rows it puts in a combo box. Each test starts with new
// temporary folders and a new combo box, so a detected program must come from what that test
// wrote. Registry values go in through SetRegText and program files through Touch; both have to be
// in place before detection is called. ComboRows then reads the list back in display order.
void Touch(const std::string& path)
{
    std::ofstream(path) << "editor";
}

std::vector<std::u16string> ComboRows(HWND combo)
{
    std::vector<std::u16string> rows;
    auto n = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        // CB_GETLBTEXTLEN leaves out the terminating null, so the string has exactly the text's
        // length and CB_GETLBTEXT writes its null over the string's own terminator.
        std::u16string text(static_cast<size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, i, 0)), u'\0');
        SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        rows.push_back(text);
    }
    return rows;
}

class InverseSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // WS_POPUP lets the box exist without a parent window. CBS_SORT is left out, so rows stay
        // in the order they were added, which the order checks rely on.
        m_combo = CreateWindowExW(0, u"ComboBox", nullptr, WS_POPUP | CBS_DROPDOWNLIST, 0, 0, 200,
                                  100, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, m_combo);
    }
    void TearDown() override { DestroyWindow(m_combo); }

    TempDir m_home;
    // Must stay below m_home: members are built in order, and this one reads the folder's path.
    // Destruction runs in reverse, so the setting goes before the folder.
    ScopedSetting m_root{"ZELVANE_HOME", m_home.Path().c_str()};
    TempDir m_programs;
    HWND m_combo = nullptr;
};

const char16_t kUninstall[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

TEST_F(InverseSearchTest, NothingInstalledOffersNotepad)
{
    // A row whose program is missing counts for nothing.
    SetRegText(HKEY_LOCAL_MACHINE, u"Software\\Vim\\Gvim", u"path",
               U16(m_programs.Path() + "/gvim.exe"));
    WCHAR* cmd = AutoDetectInverseSearchCommands(m_combo);
    ASSERT_NE(nullptr, cmd);
    EXPECT_EQ(u"notepad %f", std::u16string(cmd));
    // The returned string belongs to the caller and is released with free, not delete.
    free(cmd);
    EXPECT_EQ(std::vector<std::u16string>{u"notepad %f"}, ComboRows(m_combo));
    cmd = AutoDetectInverseSearchCommands(nullptr);
    EXPECT_EQ(u"notepad %f", std::u16string(cmd));
    free(cmd);
}

TEST_F(InverseSearchTest, EachProgramOnceInTableOrder)
{
    const std::string dir = m_programs.Path();
    // Two names of one program that differ only in case, from rows 3 and 5.
    Touch(dir + "/notepad++.exe");
    Touch(dir + "/NOTEPAD++.EXE");
    SetRegText(HKEY_LOCAL_MACHINE,
               u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\notepad++.exe", nullptr,
               U16(dir + "/notepad++.exe"));
    SetRegText(HKEY_LOCAL_MACHINE, std::u16string(kUninstall) + u"Notepad++", u"DisplayIcon",
               U16(dir + "/NOTEPAD++.EXE"));
    // Rows 12 and 13 share their program: the first row's arguments win.
    Touch(dir + "/gvim.exe");
    SetRegText(HKEY_LOCAL_MACHINE, u"Software\\Vim\\Gvim", u"path", U16(dir + "/gvim.exe"));
    // Kind 1 (the folder), kind 2 (a file in the folder), and a user-hive row.
    Touch(dir + "/TeXworks.exe");
    SetRegText(HKEY_LOCAL_MACHINE,
               std::u16string(kUninstall) + u"{41DA4817-4D2A-4D83-AD02-6A2D95DC8DCB}_is1",
               u"InstallLocation", U16(dir));
    Touch(dir + "/texmaker.exe");
    // The value names uninstall.exe, which is never created. Only its folder counts:
    // dir/uninstall.exe leads to dir/texmaker.exe.
    SetRegText(HKEY_LOCAL_MACHINE, std::u16string(kUninstall) + u"Texmaker", u"UninstallString",
               U16(dir + "/uninstall.exe"));
    Touch(dir + "/WinEdt.exe");
    // Written last but expected first, which shows that the rows don't follow the order of the
    // writes.
    SetRegText(HKEY_CURRENT_USER, u"Software\\WinEdt", u"Install Root", U16(dir));

    WCHAR* first = AutoDetectInverseSearchCommands(m_combo);
    ASSERT_NE(nullptr, first);
    const std::u16string d = U16(dir);
    // The notepad fallback is absent because programs were found. %f and %l stay unexpanded.
    const std::vector<std::u16string> expected = {
        u"\"" + d + u"/WinEdt.exe\" \"[Open(|%f|);SelPar(%l,8)]\"",
        u"\"" + d + u"/notepad++.exe\" -n%l \"%f\"",
        u"\"" + d + u"/gvim.exe\" \"%f\" +%l",
        u"\"" + d + u"/texmaker.exe\" \"%f\" -line %l",
        u"\"" + d + u"/TeXworks.exe\" -p=%l \"%f\"",
    };
    EXPECT_EQ(expected, ComboRows(m_combo));
    EXPECT_EQ(expected[0], std::u16string(first));
    free(first);

    // Without a combo box the first command comes back at once.
    WCHAR* only = AutoDetectInverseSearchCommands(nullptr);
    EXPECT_EQ(expected[0], std::u16string(only));
    free(only);
}

} // namespace
