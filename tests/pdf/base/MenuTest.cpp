// Menus from definition tables, the e-book window's File menu with its recent files and
// external viewers, and the arguments an external viewer gets; built headless and read back.
#include "pdf/base/Menu.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/StrUtil.h"
#include "platform/ui/Automation.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/pdf/base/TestPaths.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// "id text" per item, "-----" for a separator, "[text]" for a sub-menu.
std::vector<std::string> Items(HMENU menu)
{
    std::vector<std::string> out;
    for (int i = 0; i < GetMenuItemCount(menu); i++) {
        // Cleared for each item, so an item without text reads as an empty string and not as the
        // text before it.
        WCHAR buf[256] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), buf, 256, MF_BYPOSITION);
        UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        // The order of the tests matters: a separator has no text to show, and a sub-menu has no
        // id of its own, so both are sorted out before GetMenuItemID is asked.
        if ((state & MF_SEPARATOR) != 0)
            out.push_back("-----");
        else if (GetSubMenu(menu, i) != nullptr)
            out.push_back("[" + Utf16ToUtf8String(buf) + "]");
        else
            out.push_back(std::to_string(GetMenuItemID(menu, i)) + " " + Utf16ToUtf8String(buf));
    }
    return out;
}

class MenuTest : public ::testing::Test {
protected:
    // Preferences, policy and plug-in mode are globals that the menu code reads, so each test
    // starts from new preferences, full permissions and no plug-in mode.
    void SetUp() override
    {
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        gPolicyRestrictions = Perm_All;
        gPluginMode = false;
    }
    // Puts the globals back, since the tests here change them and some stop with a restricted
    // policy.
    void TearDown() override
    {
        DeleteGlobalPrefs();
        gPolicyRestrictions = Perm_All;
        gPluginMode = false;
    }
    static void AddViewer(const char16_t* cmdLine, const char16_t* name, const char16_t* filter)
    {
        // Zeroed memory, so fields not set below read as zero or null.
        auto* ev = static_cast<ExternalViewer*>(calloc(1, sizeof(ExternalViewer)));
        ev->CommandLine = str::Dup(cmdLine);
        ev->Name = str::Dup(name);
        ev->Filter = str::Dup(filter);
        gGlobalPrefs->ExternalViewers->Append(ev);
    }
};

TEST_F(MenuTest, BuildMenuFromDefsFiltersAndSeparators)
{
    // The low 32 bits hold the command id and the high 32 bits the conditions for showing the
    // item. The shift binds tighter than the "|", so 397 | 0x80 << 32 is command 397 with flag
    // 0x80.
    const MenuDef defs[] = {
        {kMenuSeparator, 0},
        {"&Open...", 397 | uint64_t{0x80} << 32}, // DiskAccess
        {kMenuSeparator, 0},
        {kMenuSeparator, 0},
        {"&Print...", 400 | uint64_t{0x400} << 32},      // PrinterAccess
        {"Plain \xE6\x96\x87", 1 | uint64_t{0x1} << 32}, // untranslated UTF-8
        {"Not in plug-in", 2 | uint64_t{0x2} << 32},
        {"Not for e-books", 3 | uint64_t{0x8} << 32},
        {kMenuSeparator, 0},
        {"Remove", 4 | uint64_t{0x2000} << 32}, // the host's remove bit
    };
    // The cases show each condition at work: 0x80 and 0x400 need a permission, 0x2 hides an item
    // in plug-in mode, 0x8 hides it when the filter has that bit, and 0x2000 needs its own
    // permission. Separators at the top or next to each other collapse, even when the items
    // between them were filtered out. One at the end stays, as the second case shows once "Remove"
    // is gone.
    struct Case {
        const char* name;
        uint32_t policy;
        bool plugin;
        uint32_t filter;
        std::vector<std::string> items;
    } const cases[] = {
        {"everything",
         Perm_All | Perm_RemoveSignature,
         false,
         0,
         {"397 &Open...", "-----", "400 &Print...", "1 Plain \xE6\x96\x87", "2 Not in plug-in",
          "3 Not for e-books", "-----", "4 Remove"}},
        {"no disk, no printer",
         Perm_All & ~(Perm_DiskAccess | Perm_PrinterAccess | Perm_RemoveSignature),
         false,
         8,
         {"1 Plain \xE6\x96\x87", "2 Not in plug-in", "-----"}},
        {"plug-in",
         Perm_All & ~static_cast<uint32_t>(Perm_RemoveSignature),
         true,
         0,
         {"397 &Open...", "-----", "400 &Print...", "1 Plain \xE6\x96\x87", "3 Not for e-books",
          "-----"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gPolicyRestrictions = c.policy;
        gPluginMode = c.plugin;
        // Each case fills a new pop-up menu, so no items carry over from the case before.
        HMENU m = BuildMenuFromDefs(defs, std::size(defs), CreatePopupMenu(), c.filter);
        EXPECT_EQ(c.items, Items(m));
        DestroyMenu(m);
    }
}

TEST_F(MenuTest, EbookMenusAndRecentFiles)
{
    // The File menu without history or document. Recent files go in before "E&xit", at index 5,
    // which is why the checks below count from there.
    const std::vector<std::string> plainFile = {
        "397 &Open...\tCtrl+O", "398 &Close\tCtrl+W", "-----", "405 P&roperties\tCtrl+D", "-----",
        "401 E&xit\tCtrl+Q"};
    HMENU bar = BuildEbookMenu(nullptr);
    EXPECT_EQ((std::vector<std::string>{"[&File]", "[&View]", "[&Go To]", "[&Settings]"}),
              Items(bar));
    EXPECT_EQ(plainFile, Items(GetSubMenu(bar, 0)));
    EXPECT_EQ((std::vector<std::string>{"406 &Single Page\tCtrl+6", "407 &Facing\tCtrl+7", "-----",
                                        "417 F&ullscreen\tCtrl+L"}),
              Items(GetSubMenu(bar, 1)));
    EXPECT_EQ(5u, Items(GetSubMenu(bar, 2)).size()); // Back, Forward and Find are left out
    EXPECT_EQ(4u, Items(GetSubMenu(bar, 3)).size());
    // The last argument picks the checked layout: false marks 407, true marks 406.
    UpdateEbookMenu(GetSubMenu(bar, 1), nullptr, false);
    EXPECT_NE(0u, GetMenuState(GetSubMenu(bar, 1), 407, MF_BYCOMMAND) & MF_CHECKED);
    UpdateEbookMenu(GetSubMenu(bar, 1), nullptr, true);
    EXPECT_NE(0u, GetMenuState(GetSubMenu(bar, 1), 406, MF_BYCOMMAND) & MF_CHECKED);
    // The earlier mark has to go, as the two entries exclude each other.
    EXPECT_EQ(0u, GetMenuState(GetSubMenu(bar, 1), 407, MF_BYCOMMAND) & MF_CHECKED);

    // Twelve history entries: ten are shown, the tenth with the digit 0.
    for (int i = 1; i <= 12; i++) {
        // The "&" in the name matters: a menu would take a single one as the mark for the access
        // key.
        std::u16string path = U("/docs/R&D " + std::to_string(i) + ".pdf");
        FileHistory::Append(NewDisplayState(path.c_str()));
    }
    HMENU file = GetSubMenu(bar, 0);
    UpdateEbookMenu(file, nullptr, true); // rebuilt on opening
    std::vector<std::string> items = Items(file);
    // Ten entries and one separator, so 6 + 11 = 17 items: the files at 5 to 14, the separator at
    // 15 and "E&xit" at 16.
    ASSERT_EQ(plainFile.size() + 11, items.size());
    // Ids count up from 510, and the digit after "&" is the access key. The "&" of the file name
    // is doubled, so the menu shows it as one.
    EXPECT_EQ("510 &1) R&&D 1.pdf", items[5]);
    EXPECT_EQ("519 &0) R&&D 10.pdf", items[14]);
    EXPECT_EQ("-----", items[15]);
    EXPECT_EQ("401 E&xit\tCtrl+Q", items[16]);

    // A missing entry ends the list.
    static_cast<DisplayState*>(gGlobalPrefs->FileStates->At(3))->IsMissing = true;
    // Index 3 is the fourth entry, so three files and a separator remain, and entries 5 to 12 are
    // dropped although they are not missing. The menu is rebuilt in place, so the same handle is
    // read again.
    RebuildFileMenu(file, nullptr);
    items = Items(file);
    ASSERT_EQ(plainFile.size() + 4, items.size());
    EXPECT_EQ("512 &3) R&&D 3.pdf", items[7]);

    // Without DiskAccess neither the open entries nor recent files.
    gPolicyRestrictions = Perm_All & ~static_cast<uint32_t>(Perm_DiskAccess);
    RebuildFileMenu(file, nullptr);
    EXPECT_EQ((std::vector<std::string>{"405 P&roperties\tCtrl+D", "-----", "401 E&xit\tCtrl+Q"}),
              Items(file));
    // Destroys the sub-menus too, so the File menu needs no call of its own.
    DestroyMenu(bar);
}

// The e-book window's File menu shown as a pop-up with three history entries, rendered to a
// picture kept with the run's artefacts.
TEST_F(MenuTest, EbookFileMenuWithHistoryRendered)
{
    // The history is filled before the menu is built, because BuildEbookMenu already puts the
    // recent files in.
    for (const char16_t* path :
         {u"/books/Moby Dick.epub", u"/books/R&D notes.pdf", u"/papers/Signatures.pdf"})
        FileHistory::Append(NewDisplayState(path));
    // A pop-up menu needs an owner window; this one is never shown.
    HWND owner = CreateWindowExW(0, u"Static", u"e-book", WS_OVERLAPPEDWINDOW, 0, 0, 600, 400,
                                 nullptr, nullptr, nullptr, nullptr);
    HMENU bar = BuildEbookMenu(nullptr);
    HMENU file = GetSubMenu(bar, 0);
    const std::vector<std::string> items = Items(file);
    ASSERT_EQ(10u, items.size());
    EXPECT_EQ("510 &1) Moby Dick.epub", items[5]);
    EXPECT_EQ("511 &2) R&&D notes.pdf", items[6]);
    EXPECT_EQ("512 &3) Signatures.pdf", items[7]);
    EXPECT_EQ("-----", items[8]);
    EXPECT_EQ("401 E&xit\tCtrl+Q", items[9]);

    const std::string png = ArtefactDir() + "/ebook-file-menu.png";
    // Removes the picture of an earlier run, so finding the file later proves that this run wrote
    // it.
    std::remove(png.c_str());
    bool rendered = false;
    // Queued before the menu opens, because TrackPopupMenuEx does not return until the menu is
    // closed. The first answer draws the pop-up and the second closes it. The lambda refers to
    // local variables, which stay alive during that call.
    QueueAutomationAnswer(AUTOMATION_MENU, {InspectDialog([&](HWND popup) {
                                                rendered = RenderWindowToPng(popup, png.c_str());
                                            }),
                                            CloseDialog()});
    TrackPopupMenuEx(file, TPM_RETURNCMD, 100, 100, owner, nullptr);
    EXPECT_TRUE(rendered);
    // Opening the file confirms that the picture exists, not just that the drawing call reported
    // success.
    FILE* f = std::fopen(png.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    DestroyMenu(bar);
    DestroyWindow(owner);
}

TEST_F(MenuTest, ExternalViewers)
{
    TempDir dir;
    // Blanks and double quotes in the path would break a command line that was put together and
    // split again carelessly.
    const std::string doc = dir.Path() + "/my \"odd\" doc.pdf";
    WriteFile(doc, "%PDF-1.4\n");
    const std::string prog = dir.Path() + "/show it";
    const std::string out = dir.Path() + "/args.txt";
    // Writes its arguments one per line, then renames the list into place.
    WriteFile(prog, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out +
                        ".tmp' && mv '" + out + ".tmp' '" + out + "'\n");
    // The script has to be executable before a viewer entry can start it.
    chmod(prog.c_str(), 0755);
    const std::u16string p = U(prog);
    // "%p" stands for the page and "%1" for the document. The program path contains a blank and is
    // therefore quoted.
    AddViewer((u"\"" + p + u"\" --page=%p \"%1\"").c_str(), u"Reader", u"*.pdf");
    AddViewer((u"\"" + p + u"\" -x").c_str(), u"", u"*.epub"); // another type: not counted
    AddViewer(nullptr, u"Nothing", nullptr);                   // no command line
    // The filter is a list separated by semicolons and ignores case, so "*.PDF" fits "doc.pdf".
    // With an empty name the menu shows the program's file name instead.
    AddViewer((u"\"" + p + u"\"").c_str(), u"", u"*.PDF;*.xps");
    // An empty filter accepts the document. The menu lists the entry without looking for its
    // program, whose absence shows when the arguments are asked for.
    AddViewer(u"/no/such/program %1", u"Gone", u"");

    const std::u16string d = U(doc);
    HMENU file = CreatePopupMenu();
    RebuildFileMenu(file, d.c_str());
    std::vector<std::string> items = Items(file);
    // Ids count up from 500 over the viewers that apply. Of the five added, the epub one and the
    // one without a command line take no number, so "Gone" is 502 and not 504.
    const std::vector<std::string> expected = {"397 &Open...\tCtrl+O",
                                               "398 &Close\tCtrl+W",
                                               "-----",
                                               "500 Open in Reader",
                                               "501 Open in show it",
                                               "502 Open in Gone",
                                               "-----",
                                               "405 P&roperties\tCtrl+D",
                                               "-----",
                                               "401 E&xit\tCtrl+Q"};
    EXPECT_EQ(expected, items);

    // The index counts the viewers shown in the menu, not those in the preferences. A refusal
    // comes back as an empty list.
    auto args = [&](size_t index, int page) {
        WStrList argv;
        std::vector<std::string> out;
        if (!GetExternalViewerArgs(index, d.c_str(), page, argv)) return out;
        for (size_t i = 0; i < argv.Size(); i++)
            out.push_back(Utf16ToUtf8String(argv.At(i)));
        return out;
    };
    // Quotes group the words but are not passed on, while the quotes inside the document's own
    // path survive.
    EXPECT_EQ((std::vector<std::string>{prog, "--page=7", doc}), args(0, 7));
    EXPECT_EQ((std::vector<std::string>{prog, doc}), args(1, 7)); // a bare program
    EXPECT_TRUE(args(2, 1).empty());                              // its program is missing
    EXPECT_TRUE(args(3, 1).empty());                              // no such viewer

    // Started without a shell, each argument arrives whole: blanks and quotes of the path too.
    ASSERT_TRUE(ViewWithExternalViewer(0, d.c_str(), 12));
    // The viewer runs as a separate process, so its output is awaited for up to 100 times 100 ms.
    // The script renames the finished list into place, so a file that exists is complete.
    for (int i = 0; i < 100 && !std::filesystem::exists(out); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("--page=12\n" + doc + "\n", ReadFile(out));
    EXPECT_FALSE(ViewWithExternalViewer(2, d.c_str(), 1));

    // Nothing for a folder, a missing file, or without DiskAccess.
    for (const std::string& target : {dir.Path(), dir.Path() + "/none.pdf"}) {
        // Six items are the plain File menu, with no viewer entries and no separator for them.
        RebuildFileMenu(file, U(target).c_str());
        EXPECT_EQ(6u, Items(file).size());
        WStrList argv;
        EXPECT_FALSE(GetExternalViewerArgs(0, U(target).c_str(), 1, argv));
    }
    // TearDown restores the policy, so it is not reset here.
    gPolicyRestrictions = Perm_All & ~static_cast<uint32_t>(Perm_DiskAccess);
    WStrList none;
    EXPECT_FALSE(GetExternalViewerArgs(0, d.c_str(), 1, none));
    DestroyMenu(file);
}

} // namespace
