// The file dialogs answered by script over a temporary folder, and the controls the viewer's
// dialogs rely on: the editable combo box, digits-only edits and group boxes around controls.
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommDlg.h"
#include "platform/ui/WinGdi.h"
#include "tests/support/TempDir.h"

#include <cairo.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each dialog test queues its scripted answers first and then makes the blocking call, so the
// steps run while the dialog is open and the result is read from the shared OPENFILENAMEW and its
// buffer afterwards. The fixture gives every test a fresh folder with known files and checks at
// the end that no queued answer was left over. The remaining tests send messages straight to combo
// boxes, an edit and a painted group box, with no dialog or script involved.
std::u16string U(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Answers and log lines live outside the fixture, so what an earlier test left would
        // otherwise be taken as this test's own.
        ClearAutomationAnswers();
        ClearAutomationLog();
        std::filesystem::create_directory(m_dir.Path() + "/sub");
        // The mixed case of b.PDF checks that the filter ignores case, notes.txt that it leaves
        // other types out.
        for (const char* name : {"a.pdf", "b.PDF", "notes.txt", "sub/c.pdf"})
            std::ofstream(m_dir.Path() + "/" + name) << "x";
        m_ofn.lStructSize = sizeof m_ofn;
        // The list is pairs of label and pattern closed by an extra null: the last one written
        // plus the literal's own terminator.
        m_ofn.lpstrFilter = u"PDF documents\0*.pdf\0All files\0*.*\0";
        // Filters are counted from 1, so this is the PDF entry.
        m_ofn.nFilterIndex = 1;
        m_ofn.lpstrFile = m_file;
        m_ofn.nMaxFile = 260;
        // The structure keeps only a pointer into this string, so m_folder has to stay alive and
        // unchanged while m_ofn is in use.
        m_folder = U(m_dir.Path());
        m_ofn.lpstrInitialDir = m_folder.c_str();
    }
    void TearDown() override
    {
        // An answer still queued means that an expected dialog or message box never came up.
        EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
        ClearAutomationAnswers();
    }
    // Reads the file list as the user sees it, folders in brackets included. LB_GETTEXT takes no
    // buffer length, so buf must be large enough for the longest row.
    std::vector<std::u16string> Rows(HWND hDlg)
    {
        std::vector<std::u16string> rows;
        auto n = static_cast<int>(SendDlgItemMessageW(hDlg, lst1, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            WCHAR buf[260] = {};
            SendDlgItemMessageW(hDlg, lst1, LB_GETTEXT, i, reinterpret_cast<LPARAM>(buf));
            rows.push_back(buf);
        }
        return rows;
    }

    TempDir m_dir;
    std::u16string m_folder;
    WCHAR m_file[260] = {};
    OPENFILENAMEW m_ofn{};
};

TEST_F(FileDialogTest, OpenListsTheFilterAndTakesATypedName)
{
    m_ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    // The steps run in the order given, against one open dialog; queueing has to come before the
    // call, which returns only when the dialog closes.
    QueueAutomationAnswer(
        FILEOPENORD,
        {InspectDialog([&](HWND hDlg) {
             EXPECT_EQ(u"Open", [&] {
                 WCHAR t[64] = {};
                 GetWindowTextW(hDlg, t, 64);
                 return std::u16string(t);
             }());
             // Folders come before files, and notes.txt is missing because the PDF filter is
             // active.
             EXPECT_EQ((std::vector<std::u16string>{u"[..]", u"[sub]", u"a.pdf", u"b.PDF"}),
                       Rows(hDlg));
             // OFN_HIDEREADONLY hides the read-only check box, though the control still exists in
             // the dialog.
             EXPECT_FALSE(IsWindowVisible(GetDlgItem(hDlg, chx1)));
             EXPECT_EQ(GetDlgItem(hDlg, edt1), GetFocus());
         }),
         ChooseRow(1, cmb1),
         InspectDialog([&](HWND hDlg) { EXPECT_EQ(5u, Rows(hDlg).size()) << "all files"; }),
         TypeText(edt1, u"notes.txt"), PressButton(IDOK)});
    ASSERT_TRUE(GetOpenFileNameW(&m_ofn));
    // The typed name had no folder, so the result joins it to the folder being shown.
    const std::u16string expected = m_folder + u"/notes.txt";
    EXPECT_EQ(expected, std::u16string(m_file));
    // Both offsets count units from the start of the path: the name begins just after the slash,
    // and the extension just after the dot, three units before the end for "txt".
    EXPECT_EQ(m_folder.size() + 1, m_ofn.nFileOffset);
    EXPECT_EQ(expected.size() - 3, m_ofn.nFileExtension);
    // Row 1 of the combo box counts from 0, while the filter index counts from 1, so the second
    // filter comes back as 2.
    EXPECT_EQ(2u, m_ofn.nFilterIndex);
    EXPECT_EQ(0u, CommDlgExtendedError());
}

TEST_F(FileDialogTest, OpenWalksFoldersAndRefusesAMissingFile)
{
    m_ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    // A missing name warns and keeps the dialog; a folder's row opens it; a file's double click
    // takes it.
    QueueAutomationAnswer(
        FILEOPENORD, {TypeText(edt1, u"missing.pdf"), PressButton(IDOK), TypeText(edt1, u"sub"),
                      PressButton(IDOK), InspectDialog([&](HWND hDlg) {
                          EXPECT_EQ((std::vector<std::u16string>{u"[..]", u"c.pdf"}), Rows(hDlg));
                          HWND list = GetDlgItem(hDlg, lst1);
                          // Row 0 is the parent folder, so row 1 is c.pdf. Setting the selection
                          // by message sends no notification, which is why the double click is
                          // sent to the dialog by hand.
                          SendMessageW(list, LB_SETCURSEL, 1, 0);
                          SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(lst1, LBN_DBLCLK),
                                       reinterpret_cast<LPARAM>(list));
                      })});
    // The warning is a dialog of its own, opened while the file dialog's steps are still running,
    // so it takes its answer under a separate key.
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDOK)});
    ASSERT_TRUE(GetOpenFileNameW(&m_ofn));
    EXPECT_EQ(m_folder + u"/sub/c.pdf", std::u16string(m_file));
    bool warned = false;
    // The log shows that the warning was really answered; the returned path alone would look the
    // same if the missing name had been silently ignored.
    for (const std::string& line : GetAutomationLog())
        warned = warned || line.rfind("msgbox: press", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST_F(FileDialogTest, SaveAddsTheExtensionAndAsksBeforeReplacing)
{
    m_ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    // The default extension is given without a dot; the dialog puts the dot in, so "new" becomes
    // "new.pdf".
    m_ofn.lpstrDefExt = u"pdf";
    std::u16string start = m_folder + u"/new";
    // The copy brings no terminator; the zeroed buffer behind it supplies one.
    std::copy(start.begin(), start.end(), m_file);
    // The starting path is split: its folder part becomes the folder shown and only the last part
    // appears in the edit field.
    QueueAutomationAnswer(FILEOPENORD, {InspectDialog([](HWND hDlg) {
                                            WCHAR t[64] = {};
                                            GetDlgItemTextW(hDlg, edt1, t, 64);
                                            EXPECT_EQ(u"new", std::u16string(t));
                                        }),
                                        PressButton(IDOK)});
    ASSERT_TRUE(GetSaveFileNameW(&m_ofn));
    EXPECT_EQ(m_folder + u"/new.pdf", std::u16string(m_file));

    // An existing file: No keeps the dialog open, Yes takes the name.
    QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, u"a"), PressButton(IDOK),
                                        TypeText(edt1, u"a"), PressButton(IDOK)});
    // The two message box answers are used in the order queued. Typing "a" gives a.pdf, which
    // exists, so the first press of OK meets No and the second, after retyping, meets Yes.
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDNO)});
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    ASSERT_TRUE(GetSaveFileNameW(&m_ofn));
    EXPECT_EQ(m_folder + u"/a.pdf", std::u16string(m_file));

    // A folder that does not exist.
    QueueAutomationAnswer(
        FILEOPENORD, {TypeText(edt1, u"nowhere/x.pdf"), PressButton(IDOK), PressButton(IDCANCEL)});
    // Acknowledging the warning returns to the dialog, so the script still needs its own Cancel to
    // end the call.
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDOK)});
    EXPECT_FALSE(GetSaveFileNameW(&m_ofn));
    // A cancelled dialog and a failed one both return FALSE; only the zero here tells that the
    // user cancelled.
    EXPECT_EQ(0u, CommDlgExtendedError());
}

TEST_F(FileDialogTest, ErrorsOfTheCaller)
{
    // A copy is spoiled so that m_ofn stays valid for the rest of the test.
    OPENFILENAMEW bad = m_ofn;
    bad.lStructSize = 12;
    EXPECT_FALSE(GetOpenFileNameW(&bad));
    EXPECT_EQ(CDERR_STRUCTSIZE, CommDlgExtendedError());

    // The chosen path does not fit: the size needed is in the buffer's first unit.
    m_ofn.nMaxFile = static_cast<DWORD>(m_folder.size() + 4);
    QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, u"a.pdf"), PressButton(IDOK)});
    EXPECT_FALSE(GetOpenFileNameW(&m_ofn));
    EXPECT_EQ(FNERR_BUFFERTOOSMALL, CommDlgExtendedError());
    // The path needs the folder, six units for "/a.pdf" and one for the terminator. With a folder
    // of 10 units that is 17, while the stated buffer held 14.
    EXPECT_EQ(m_folder.size() + 7, static_cast<size_t>(m_file[0]));

    // Without an answer and without a display the dialog is cancelled.
    m_ofn.nMaxFile = 260;
    EXPECT_FALSE(GetOpenFileNameW(&m_ofn));
    EXPECT_EQ(0u, CommDlgExtendedError());
}

// The dialog comes up over the middle of its owner, and wholly on the owner's monitor when the
// owner hangs over the monitor's corner.
TEST_F(FileDialogTest, ComesUpOverItsOwner)
{
    // The structure's size must be filled in before the call, as GetMonitorInfoW uses it to tell
    // which variant it was given.
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi));
    // Positions are taken from the work area, which can start away from 0,0 when the desktop
    // reserves space at an edge.
    const RECT work = mi.rcWork;
    const struct {
        int x, y;
        // The first owner has its centre at 600,400 within the work area, so the dialog can be
        // centred on it. The second shows only a 50 by 50 corner and its centre lies 250 left of
        // and 150 above the work area, so the dialog has to be moved in to the corner.
        bool centred;
    } rows[] = {{work.left + 300, work.top + 200, true}, {work.left - 550, work.top - 350, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.x);
        HWND owner = CreateWindowExW(0, u"Static", u"owner", WS_POPUP | WS_VISIBLE, row.x, row.y,
                                     600, 400, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, owner);
        m_ofn.hwndOwner = owner;
        RECT box{};
        // The rectangle is taken while the dialog is open, since its window is gone by the time
        // the call returns; box outlives the call, so capturing it by reference is sound.
        QueueAutomationAnswer(FILEOPENORD,
                              {InspectDialog([&box](HWND hDlg) { GetWindowRect(hDlg, &box); }),
                               PressButton(IDCANCEL)});
        EXPECT_FALSE(GetOpenFileNameW(&m_ofn));
        RECT under{};
        GetWindowRect(owner, &under);
        if (row.centred) {
            // Halving whole numbers can round the two centres differently, hence the tolerance of
            // one pixel.
            EXPECT_NEAR((under.left + under.right) / 2, (box.left + box.right) / 2, 1);
            EXPECT_NEAR((under.top + under.bottom) / 2, (box.top + box.bottom) / 2, 1);
        } else {
            EXPECT_EQ(work.left, box.left);
            EXPECT_EQ(work.top, box.top);
        }
        DestroyWindow(owner);
    }
}

TEST(DropDownListTest, LettersChooseRowsByTheirBeginning)
{
    HWND parent = CreateWindowExW(0, u"Static", nullptr, WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                                  nullptr, nullptr);
    // Repeating one letter steps through the rows that begin with it and wraps: "kk" goes from 2
    // to 3, and "kkkk" passes 4 and returns to 2. Different letters add up to a beginning, so "ka"
    // finds Kappa at 4, ignoring case. A letter that extends to no match leaves the choice alone:
    // "kz" stays at 2, and "z" by itself stays at -1.
    struct Row {
        const char16_t* typed; // within a second
        int chosen;
    };
    // alpha 0, beta 1, keep1 2, keep2 3, Kappa 4
    const Row rows[] = {
        {u"k", 2}, {u"kk", 3}, {u"kkk", 4}, {u"kkkk", 2}, {u"keep2", 3},
        {u"B", 1}, {u"z", -1}, {u"kz", 2},  {u"ka", 4},   {u"a", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::u16string(row.typed).size());
        // Each row gets a new combo box, so neither the selection nor the letters collected so far
        // carry over from the row before.
        HWND combo =
            CreateWindowExW(0, u"ComboBox", nullptr, WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 5, 5,
                            150, 120, parent, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, combo);
        // A dialog leaves its characters to it: no letter is taken for an access key.
        EXPECT_NE(0, SendMessageW(combo, WM_GETDLGCODE, 0, 0) & DLGC_WANTCHARS);
        for (const char16_t* s : {u"alpha", u"beta", u"keep1", u"keep2", u"Kappa"})
            SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        // The characters are sent without a pause, so they count as one run of typing.
        for (const char16_t* c = row.typed; *c != 0; ++c)
            SendMessageW(combo, WM_CHAR, *c, 1);
        EXPECT_EQ(row.chosen, SendMessageW(combo, CB_GETCURSEL, 0, 0));
        DestroyWindow(combo);
    }
    DestroyWindow(parent);
}

TEST(EditableComboTest, FieldFollowsTheRowsAndTypingLeavesNone)
{
    HWND parent = CreateWindowExW(0, u"Static", nullptr, WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                                  nullptr, nullptr);
    HWND combo = CreateWindowExW(0, u"ComboBox", nullptr, WS_CHILD | WS_VISIBLE | CBS_DROPDOWN, 5,
                                 5, 150, 120, parent, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, combo);
    for (const char16_t* s : {u"one", u"Two", u"three"})
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    // The combo box's window text is the text of its edit field.
    auto field = [&] {
        WCHAR t[64] = {};
        GetWindowTextW(combo, t, 64);
        return std::u16string(t);
    };
    SendMessageW(combo, CB_SETCURSEL, 1, 0);
    EXPECT_EQ(u"Two", field());
    EXPECT_EQ(1, SendMessageW(combo, CB_GETCURSEL, 0, 0));
    // Starting after row -1 searches from the top. The match ignores case but must cover the whole
    // row, so "THREE" finds row 2 and "thre" below finds nothing.
    EXPECT_EQ(2, SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                              reinterpret_cast<LPARAM>(u"THREE")));
    EXPECT_EQ(CB_ERR, SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                   reinterpret_cast<LPARAM>(u"thre")));
    // The chosen row's text is selected in the field: typing replaces it.
    SendMessageW(combo, WM_CHAR, u'!', 1);
    EXPECT_EQ(u"!", field());
    // Typed text belongs to no row, so the earlier selection must be dropped; otherwise a caller
    // would read row 1 beside a field that says something else.
    EXPECT_EQ(CB_ERR, SendMessageW(combo, CB_GETCURSEL, 0, 0));
    // The field accepts text that is in none of the rows, as a zoom box needs.
    SetWindowTextW(combo, u"42%");
    EXPECT_EQ(u"42%", field());
    EXPECT_EQ(3, GetWindowTextLengthW(combo));
    // Clearing the selection empties the field too, even though its text had been set by hand.
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    EXPECT_EQ(u"", field());
    // The focus goes to the field.
    SetFocus(combo);
    // The combo box hands the focus on to its inner edit, whose parent it is.
    EXPECT_EQ(combo, GetParent(GetFocus()));
    DestroyWindow(parent);
}

TEST(EditStyleTest, DigitsOnlyCanBeSwitchedOff)
{
    HWND edit = CreateWindowExW(0, u"Edit", nullptr, WS_POPUP | ES_NUMBER, 0, 0, 100, 20, nullptr,
                                nullptr, nullptr, nullptr);
    // With ES_NUMBER set the letter is dropped, leaving "12".
    for (char16_t c : std::u16string(u"1a2"))
        SendMessageW(edit, WM_CHAR, c, 1);
    // Only the digits bit is cleared and the other style bits are kept. The edit has to look at
    // its style for each character for the change to take effect on the next one.
    SetWindowLongW(edit, GWL_STYLE,
                   static_cast<LONG>(GetWindowLongW(edit, GWL_STYLE) & ~ES_NUMBER));
    for (char16_t c : std::u16string(u"b3"))
        SendMessageW(edit, WM_CHAR, c, 1);
    WCHAR t[16] = {};
    GetWindowTextW(edit, t, 16);
    // The second run adds both "b" and "3" to the "12" from the first.
    EXPECT_EQ(u"12b3", std::u16string(t));
    DestroyWindow(edit);
}

TEST(GroupBoxTest, ControlsInsideStayVisible)
{
    TempDir dir;
    HWND parent = CreateWindowExW(0, u"Static", nullptr, WS_POPUP | WS_VISIBLE, 0, 0, 200, 120,
                                  nullptr, nullptr, nullptr, nullptr);
    // The group box comes first, as in a template: above the controls it surrounds.
    CreateWindowExW(0, u"Button", u"Group", WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 5, 5, 190, 110,
                    parent, nullptr, nullptr, nullptr);
    CreateWindowExW(0, u"Static", nullptr, WS_CHILD | WS_VISIBLE | SS_BLACKRECT, 40, 40, 30, 30,
                    parent, nullptr, nullptr, nullptr);
    const std::string path = dir.Path() + "/group.png";
    // Painting to a file tests the combined result of parent and children, which checking
    // visibility flags would not.
    ASSERT_TRUE(RenderWindowToPng(parent, path.c_str()));
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(png));
    // Cairo asks for a flush before a surface's memory is read directly.
    cairo_surface_flush(png);
    // The black square covers 40 to 70 both ways, so its middle is pixel 55,55. Rows are stepped
    // by the stride in bytes, which may exceed the width times four.
    const unsigned char* row = cairo_image_surface_get_data(png) +
                               static_cast<ptrdiff_t>(55) * cairo_image_surface_get_stride(png);
    // The mask drops the top byte, which is not part of the colour.
    uint32_t centre = reinterpret_cast<const uint32_t*>(row)[55] & 0xFFFFFF;
    // GDI colours keep red in the low byte and cairo's pixels keep blue there, so the ends are
    // swapped: 0x112233 becomes 0x332211.
    EXPECT_EQ(GetSysColor(COLOR_3DDKSHADOW) & 0xFFFFFF,
              (centre >> 16 & 0xFF) | (centre & 0xFF00) | (centre & 0xFF) << 16);
    // The row pointer looks into this surface's memory, so the surface may go only after the pixel
    // has been read.
    cairo_surface_destroy(png);
    DestroyWindow(parent);
}

} // namespace
