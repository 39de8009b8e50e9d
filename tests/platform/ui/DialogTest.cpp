// Dialogs from templates, keyboard navigation, controls, message boxes and the automation.
#include "platform/core/LastError.h"
#include "platform/ui/Automation.h"
#include "platform/ui/DialogTemplate.h"
#include "platform/ui/WinGdi.h"
#include "tests/platform/ui/TestDialogs.h"
#include "tests/support/DialogKeys.h"
#include "tests/support/TempDir.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// What one run of the dialog leaves for the test. The dialog holds only its address, in DWLP_USER,
// so it must outlive the dialog. selChanges counts while the dialog runs; typed and selected are
// filled once, when it ends, and a selected of -1 means no row.
struct DialogResult {
    std::u16string typed;
    int selected = -1;
    int selChanges = 0;
    std::vector<int> measured;
};

INT_PTR TestDialogProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    // Reads as null until WM_INITDIALOG has stored lp, so only the WM_COMMAND case may go through
    // it.
    auto* r = reinterpret_cast<DialogResult*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG: {
        SetWindowLongPtrW(hDlg, DWLP_USER, lp);
        HWND list = GetDlgItem(hDlg, IDC_TEST_LIST);
        // Six rows, numbered from 0 to 5; the tests rely on 4 being a valid row and 6 being one
        // past the last valid count.
        for (const char16_t* s : {u"alpha", u"beta", u"gamma", u"delta", u"epsilon", u"zeta"})
            SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        SendDlgItemMessageW(hDlg, IDC_TEST_EDIT, EM_LIMITTEXT, 8, 0);
        // TRUE leaves the first focus to the dialog manager, which gives it to the edit; the
        // keyboard test starts from there.
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_TEST_LIST && HIWORD(wp) == LBN_SELCHANGE) ++r->selChanges;
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
            // The controls are read before EndDialog, while they surely exist. Cancelling fills
            // the result too, so the tests can look at it after either button.
            WCHAR buf[64];
            GetDlgItemTextW(hDlg, IDC_TEST_EDIT, buf, 64);
            r->typed = buf;
            r->selected =
                static_cast<int>(SendDlgItemMessageW(hDlg, IDC_TEST_LIST, LB_GETCURSEL, 0, 0));
            EndDialog(hDlg, LOWORD(wp));
        }
        return TRUE;
    default: return FALSE;
    }
}

class DialogTest : public ::testing::Test {
protected:
    // Queued answers and the log outlast a single dialog, so what an earlier test left would
    // otherwise be taken by the next dialog or shift the log lines that are checked by index.
    void SetUp() override
    {
        ClearAutomationAnswers();
        ClearAutomationLog();
    }
    // Blocks until the dialog has ended, so r is complete on return. The result is the button ID
    // that TestDialogProc hands to EndDialog, which is why the tests compare it with IDOK or
    // IDCANCEL.
    INT_PTR Run(DialogResult& r)
    {
        return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), nullptr, TestDialogProc,
                               reinterpret_cast<LPARAM>(&r));
    }
};

TEST_F(DialogTest, AnAnswerTypesChoosesAndPresses)
{
    // The answer is queued first because Run does not return while the dialog is open. Typing goes
    // through the edit's limit of 8, so ten digits leave "01234567", while the log counts the ten
    // that were asked for.
    QueueAutomationAnswer(IDD_TEST, {TypeText(IDC_TEST_EDIT, u"0123456789"),
                                     ChooseRow(4, IDC_TEST_LIST), PressButton(IDOK)});
    DialogResult r;
    EXPECT_EQ(Run(r), IDOK);
    EXPECT_EQ(r.typed, u"01234567"); // the field's limit holds for typing
    EXPECT_EQ(r.selected, 4);
    // One chosen row gives one LBN_SELCHANGE, as a click by a person would.
    EXPECT_EQ(r.selChanges, 1);
    // The dialog takes its answer off the queue, so none is left for a later one.
    EXPECT_EQ(GetQueuedAutomationAnswerCount(), 0u);
    std::vector<std::string> log = GetAutomationLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "500: type 100 (10 characters)"); // never the text
    EXPECT_EQ(log[2], "500: press 1");
}

TEST_F(DialogTest, WithoutAnAnswerTheDialogIsCancelled)
{
    DialogResult r;
    EXPECT_EQ(Run(r), IDCANCEL);
    ASSERT_FALSE(GetAutomationLog().empty());
    EXPECT_EQ(GetAutomationLog()[0], "500: cancelled (no answer)");
}

TEST_F(DialogTest, AnActionAPersonCouldNotTakeCancels)
{
    // One action that must fail, with the log line that gives the reason.
    struct Row {
        AutomationAction action;
        const char* line;
    };
    const Row rows[] = {
        {PressButton(IDC_TEST_DISABLED), "500: press 102 failed: disabled"},
        {PressButton(999), "500: press 999 failed: no such control"},
        {ChooseRow(6, IDC_TEST_LIST), "500: row 6 failed: the list has 6 rows"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ClearAutomationLog();
        // The press of OK after the failing action must not be carried out: if it were, the dialog
        // would return IDOK instead of IDCANCEL.
        QueueAutomationAnswer(IDD_TEST, {row.action, PressButton(IDOK)});
        DialogResult r;
        EXPECT_EQ(Run(r), IDCANCEL);
        std::vector<std::string> log = GetAutomationLog();
        // The size is asserted before indexing, so a missing line ends the test rather than
        // reading past the vector.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], row.line);
        EXPECT_EQ(log[1], "500: cancelled (answer failed)");
    }
}

TEST_F(DialogTest, KeysWorkThroughTheDialogManager)
{
    // Enter presses the default button; Escape cancels; Tab moves between tab stops.
    std::vector<int> focusOrder;
    // The focus is noted before and after Tab. Enter is then pressed with the focus in the list,
    // so IDOK can only come from the default button. The lambdas capture focusOrder by reference,
    // which holds because they run inside Run below.
    QueueAutomationAnswer(
        IDD_TEST, {InspectDialog([&](HWND) { focusOrder.push_back(GetDlgCtrlID(GetFocus())); }),
                   PressKey(VK_TAB),
                   InspectDialog([&](HWND) { focusOrder.push_back(GetDlgCtrlID(GetFocus())); }),
                   PressKey(VK_RETURN)});
    DialogResult r;
    EXPECT_EQ(Run(r), IDOK);
    ASSERT_EQ(focusOrder.size(), 2u);
    EXPECT_EQ(focusOrder[0], IDC_TEST_EDIT);
    EXPECT_EQ(focusOrder[1], IDC_TEST_LIST);
    QueueAutomationAnswer(IDD_TEST, {PressKey(VK_ESCAPE)});
    EXPECT_EQ(Run(r), IDCANCEL);
    // Closing the window has to reach the procedure as IDCANCEL, the same way out as Escape.
    QueueAutomationAnswer(IDD_TEST, {CloseDialog()});
    EXPECT_EQ(Run(r), IDCANCEL);
}

TEST_F(DialogTest, TemplatesAreCheckedAndScaledByTheirFont)
{
    // A dialog that can't be created gives -1, which no button ID equals. The parameter may be 0
    // here because no dialog comes up whose WM_COMMAND would write through it.
    EXPECT_EQ(
        DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST_MALFORMED), nullptr, TestDialogProc, 0),
        -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(4242), nullptr, TestDialogProc, 0), -1);
    DialogResult r;
    HWND h = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), nullptr, TestDialogProc,
                                reinterpret_cast<LPARAM>(&r));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetDialogTemplateId(h), IDD_TEST);
    // A rectangle of 4 by 8 dialog units maps to exactly one base unit each way, so dlu.right and
    // dlu.bottom become the font's base width and height. With a base of 7 by 13, the 45 by 14
    // button is 78.75 by 22.75 pixels, which MulDiv rounds to 79 by 23.
    RECT dlu{0, 0, 4, 8}, ok, client;
    MapDialogRect(h, &dlu);
    GetWindowRect(GetDlgItem(h, IDOK), &ok);
    EXPECT_EQ(ok.right - ok.left, MulDiv(45, dlu.right, 4));
    EXPECT_EQ(ok.bottom - ok.top, MulDiv(14, dlu.bottom, 8));
    GetClientRect(h, &client);
    EXPECT_EQ(client.right, MulDiv(160, dlu.right, 4));
    // The low word is the ID of the default button and the high word the mark that there is one.
    EXPECT_EQ(SendMessageW(h, DM_GETDEFID, 0, 0), MAKELONG(IDOK, DC_HASDEFID));
    // Changing the default has to restyle both buttons: Cancel gains BS_DEFPUSHBUTTON and OK goes
    // back to BS_PUSHBUTTON, so that the two never look like the default together.
    SendMessageW(h, DM_SETDEFID, IDCANCEL, 0);
    EXPECT_EQ(GetWindowLongW(GetDlgItem(h, IDCANCEL), GWL_STYLE) & BS_TYPEMASK,
              static_cast<LONG>(BS_DEFPUSHBUTTON));
    EXPECT_EQ(GetWindowLongW(GetDlgItem(h, IDOK), GWL_STYLE) & BS_TYPEMASK,
              static_cast<LONG>(BS_PUSHBUTTON));
    DestroyWindow(h);
}

// A template's font is given in points: the dialog units come from that font at the system DPI,
// about 13 pixels tall for 8 points at 96 DPI as on Windows, the character height plus the
// face's ascent and descent and no line gap.
TEST_F(DialogTest, TemplateFontsGiveDialogUnitsOfTheirPointSize)
{
    struct Row {
        const char16_t* face;
        int points;
        UINT dpi;
        LONG height; // tmHeight on Windows, give or take a pixel for the face standing in
    };
    const Row rows[] = {
        {u"MS Shell Dlg", 8, 96, 13},  {u"MS Shell Dlg", 9, 96, 15}, {u"宋体", 9, 96, 15},
        {u"MS Shell Dlg", 8, 144, 20}, {u"宋体", 9, 144, 22},
    };
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.points << " pt at " << row.dpi << " DPI, face "
                                        << (row.face[0] == u'M' ? "MS Shell Dlg" : "SimSun"));
        // Points are 1/72 inch, so pixels are points * dpi / 72, rounded: 8 points at 96 DPI is
        // 10.67, so 11; 9 points at 144 DPI is 18.
        int em = MulDiv(row.points, static_cast<int>(row.dpi), 72);
        // A negative height asks for the character height, without internal leading. A positive
        // one would ask for the whole cell and give a smaller face than the heights in the table.
        HFONT font =
            CreateFontW(-em, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, row.face);
        HGDIOBJ old = SelectObject(dc, font);
        TEXTMETRICW tm{};
        ASSERT_TRUE(GetTextMetricsW(dc, &tm));
        // The old font goes back in first, since a font must not be deleted while it is selected
        // into a device context.
        SelectObject(dc, old);
        DeleteObject(font);
        EXPECT_NEAR(tm.tmHeight, row.height, 1);
        // The cell is made of ascent and descent alone; a line gap counted into tmHeight would
        // make dialogs too tall.
        EXPECT_EQ(tm.tmAscent + tm.tmDescent, tm.tmHeight);
        EXPECT_GT(tm.tmAscent, em * 3 / 4);
    }
    DeleteDC(dc);

    // The test template's font, 8 pt "MS Shell Dlg", at 96 and at 144 DPI.
    for (UINT dpi : {96u, 144u}) {
        SCOPED_TRACE(testing::Message() << dpi << " DPI");
        // The DPI is set before the dialog is created, so that its font and units are worked out
        // from it.
        SetVirtualMonitor(1920, 1080, dpi);
        DialogResult r;
        HWND h = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), nullptr, TestDialogProc,
                                    reinterpret_cast<LPARAM>(&r));
        ASSERT_NE(h, nullptr);
        RECT units{0, 0, 4, 8};
        MapDialogRect(h, &units);
        DestroyWindow(h);
        // At 96 DPI the base is 13 high and 7 wide. At 144 it is 19.5 and 10.5, which MulDiv
        // rounds to 20 and 11; one pixel either way is allowed for the face.
        EXPECT_NEAR(units.bottom, MulDiv(13, static_cast<int>(dpi), 96), 1);
        EXPECT_NEAR(units.right, MulDiv(7, static_cast<int>(dpi), 96), 1);
    }
    // The monitor setting is not tied to this dialog, so it is put back for the tests that follow.
    SetVirtualMonitor(1920, 1080, 96);
}

TEST_F(DialogTest, MessageBoxesAnswerWithTheirButtons)
{
    // A message box type, the actions to queue for it, and the button it must return. No actions
    // means that nothing is queued, and the box has to fall back on an answer of its own.
    struct Row {
        UINT type;
        std::vector<AutomationAction> answer;
        int expected;
    };
    std::vector<Row> rows;
    rows.push_back({MB_RETRYCANCEL | MB_ICONQUESTION, {PressButton(IDRETRY)}, IDRETRY});
    // Without an answer the box takes the button that declines: Cancel here, No for MB_YESNO, and
    // OK where it is the only one.
    rows.push_back({MB_RETRYCANCEL | MB_ICONQUESTION, {}, IDCANCEL});
    rows.push_back({MB_OK, {}, IDOK});
    rows.push_back({MB_YESNO, {}, IDNO});
    rows.push_back({MB_YESNO, {PressKey(VK_RETURN)}, IDYES});
    // MB_DEFBUTTON2 makes Cancel the default, so Enter gives IDCANCEL; in the row before, with no
    // such flag, Enter takes the first button, Yes.
    rows.push_back({MB_OKCANCEL | MB_DEFBUTTON2, {PressKey(VK_RETURN)}, IDCANCEL});
    for (Row& row : rows) {
        SCOPED_TRACE(row.type);
        if (!row.answer.empty()) QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, row.answer);
        EXPECT_EQ(MessageBoxW(nullptr, u"Ukey password is incorrect. Try again?", u"", row.type),
                  row.expected);
    }
}

TEST_F(DialogTest, ScriptsFromTheEnvironmentFormParse)
{
    // A script names a dialog by ID, "*" or "msgbox", then a colon and its actions. Commas part
    // the actions and semicolons the dialogs; a backslash keeps either as text. An empty script is
    // valid.
    const char* good[] = {"500:type=100/ab\\,c,row=2,press=ok", "*:press=cancel;msgbox:press=retry",
                          "500:row=101/3,key=enter", "500:close", ""};
    for (const char* s : good) {
        SCOPED_TRACE(s);
        ClearAutomationAnswers();
        EXPECT_TRUE(QueueAutomationScript(s));
    }
    ClearAutomationAnswers();
    // The escaped text comes out as "ab,c;d", six characters, so the edit's limit of 8 does not
    // cut it and a wrong unescaping would show. The row is given without a list ID here.
    ASSERT_TRUE(QueueAutomationScript("500:type=100/ab\\,c\\;d,row=2,press=ok"));
    DialogResult r;
    EXPECT_EQ(Run(r), IDOK);
    EXPECT_EQ(r.typed, u"ab,c;d");
    EXPECT_EQ(r.selected, 2);
    // Each entry breaks one rule: no actions, a row that is no number, an unknown button, text
    // without a control ID, IDs of 0 and beyond 16 bits, an unknown action, a key out of range,
    // and one slash too many.
    const char* bad[] = {"500",         "500:row=x", "500:press=maybe", "500:type=ab",  "0:close",
                         "70000:close", "500:jump",  "500:key=99999",   "500:row=1/2/3"};
    for (const char* s : bad) {
        SCOPED_TRACE(s);
        ClearAutomationAnswers();
        EXPECT_FALSE(QueueAutomationScript(s));
        // A refused script must leave the queue empty, so no half-read answer can steer a later
        // dialog.
        EXPECT_EQ(GetQueuedAutomationAnswerCount(), 0u);
    }
}

TEST_F(DialogTest, PasswordFieldsHideTheirTextAndNarrowCopiesAreCut)
{
    HWND top = CreateWindowExW(0, WC_DIALOGW, nullptr, WS_POPUP, 0, 0, 200, 100, nullptr, nullptr,
                               nullptr, nullptr);
    HWND edit = CreateWindowExW(0, WC_EDITW, nullptr, WS_CHILD | WS_VISIBLE | ES_PASSWORD, 0, 0,
                                150, 20, top, nullptr, nullptr, nullptr);
    // U+25CF, the black circle, is the mask an ES_PASSWORD edit starts with. The mask changes the
    // drawing only: GetWindowTextA below still gets the digits.
    EXPECT_EQ(SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0x25CF);
    SetWindowTextW(edit, u"1234567890");
    // Room for four characters and the terminator, so ten digits are cut to "1234" and 4 is
    // returned.
    char narrow[5];
    EXPECT_EQ(GetWindowTextA(edit, narrow, 5), 4);
    EXPECT_STREQ(narrow, "1234");
    SetWindowTextW(edit, u"密码ab");
    // Five bytes are usable beside the terminator. The first character takes three, and the second
    // would need bytes four to six, so the copy stops after 3.
    char cut[6];
    // Never half a character: 密 and 码 take three bytes each.
    EXPECT_EQ(GetWindowTextA(edit, cut, 6), 3);
    EXPECT_STREQ(cut, "密");
    DestroyWindow(top);
}

// OwnerDrawProc gets no result object, so it counts in these globals; a test has to reset them
// just before the messages it wants to count.
UINT g_measured = 0;
std::vector<UINT> g_drawn;

INT_PTR OwnerDrawProc(HWND, UINT msg, WPARAM, LPARAM lp)
{
    if (msg == WM_MEASUREITEM) {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
        // Each row gets a height of its own, 30 plus its index, so a list that measured just once
        // and reused the answer would put the later rows in the wrong place.
        mis->itemHeight = 30 + mis->itemID;
        ++g_measured;
        return TRUE;
    }
    if (msg == WM_DRAWITEM) {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        // The selected state is folded into bit 0x100 above the row index: row 1 drawn as selected
        // is recorded as 0x101.
        g_drawn.push_back(dis->itemID | (dis->itemState & ODS_SELECTED ? 0x100u : 0u));
        return TRUE;
    }
    return FALSE;
}

TEST_F(DialogTest, OwnerDrawnListsMeasureEachRowAndDrawTheVisibleOnes)
{
    // The template has no controls; the list is made by hand as a child of the dialog, whose
    // procedure then gets its measure and draw messages.
    DIALOG_TEMPLATE_DESC tpl{
        DIALOG_TEMPLATE_SIGNATURE, WS_POPUP, 0, 0, 0, 100, 100, nullptr, nullptr, 0, nullptr, 0};
    HWND dlg = CreateDialogIndirectParamW(nullptr, &tpl, nullptr, OwnerDrawProc, 0);
    HWND list = CreateWindowExW(0, WC_LISTBOXW, nullptr,
                                WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_OWNERDRAWVARIABLE |
                                    LBS_NOINTEGRALHEIGHT,
                                0, 0, 120, 100, dlg, reinterpret_cast<HMENU>(7), nullptr, nullptr);
    g_measured = 0;
    // The list has no LBS_HASSTRINGS, so the last argument is stored as the row's data and is not
    // read as a string pointer.
    for (int i = 0; i < 5; ++i)
        SendMessageW(list, LB_ADDSTRING, 0, i);
    EXPECT_EQ(g_measured, 5u);
    RECT r;
    SendMessageW(list, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r));
    // Rows 0 and 1 are 30 and 31 pixels high, so row 2 starts at 61; its own height is 32.
    EXPECT_EQ(r.top, 30 + 31);
    EXPECT_EQ(r.bottom - r.top, 32);
    EXPECT_TRUE(GetWindowLongW(list, GWL_STYLE) & WS_VSCROLL); // 160 pixels of rows in 100
    SendMessageW(list, LB_SETCURSEL, 1, 0);
    ShowWindow(dlg, SW_SHOW);
    // Cleared after showing the window, so that only the painting done by UpdateWindow is
    // recorded.
    g_drawn.clear();
    UpdateWindow(list);
    // The rows start at 0, 30, 61, 93 and 126. Row 3 shows in part within the 100 pixels and is
    // drawn; row 4 starts below the edge and is not.
    EXPECT_EQ(g_drawn, (std::vector<UINT>{0, 0x101, 2, 3}));
    // Rows 2 to 4 need 32 + 33 + 34 = 99 pixels, which fit into 100, so row 2 can be the top one.
    // Item rectangles follow the scrolling: its top goes from 61 to 0.
    SendMessageW(list, LB_SETTOPINDEX, 2, 0);
    EXPECT_EQ(SendMessageW(list, LB_GETTOPINDEX, 0, 0), 2);
    SendMessageW(list, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(r.top, 0);
    DestroyWindow(dlg);
}

TEST_F(DialogTest, AnyWindowRendersToAPng)
{
    TempDir dir;
    std::string path = dir.Path() + "/dialog.png";
    RECT wr{};
    // The picture has to be taken while the modal dialog is open, so it is done from an inspecting
    // action between typing and pressing OK. The window's size is noted at the same moment, as the
    // handle is gone once Run returns.
    QueueAutomationAnswer(IDD_TEST, {TypeText(IDC_TEST_EDIT, u"abc"), InspectDialog([&](HWND h) {
                                         GetWindowRect(h, &wr);
                                         EXPECT_TRUE(RenderWindowToPng(h, path.c_str()));
                                     }),
                                     PressButton(IDOK)});
    DialogResult r;
    EXPECT_EQ(Run(r), IDOK);
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    // Cairo hands back a surface in an error state rather than null when the file can't be read,
    // so the status is what tells.
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    // The size is that of the whole window with its frame, not of the client area.
    EXPECT_EQ(cairo_image_surface_get_width(png), wr.right - wr.left);
    EXPECT_EQ(cairo_image_surface_get_height(png), wr.bottom - wr.top);
    cairo_surface_destroy(png);
    EXPECT_FALSE(RenderWindowToPng(reinterpret_cast<HWND>(0x1234), path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

} // namespace

namespace {

// The IDs of the radio buttons clicked, in order, and the check states of 110 to 114 as read when
// the dialog ends.
struct RadioResult {
    std::vector<int> clicked;
    std::vector<UINT> checks;
};

INT_PTR RadioDialogProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* r = reinterpret_cast<RadioResult*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(hDlg, DWLP_USER, lp);
        // The start for every case is 111 checked in the first group and 113 in the second, which
        // reads as {0, 1, 0, 1, 0}.
        CheckRadioButton(hDlg, IDC_TEST_RADIO_FIRST, IDC_TEST_RADIO_FIRST + 2,
                         IDC_TEST_RADIO_FIRST + 1);
        CheckDlgButton(hDlg, IDC_TEST_RADIO_PLAIN, BST_CHECKED);
        return TRUE;
    case WM_COMMAND:
        // Clicks on other controls are left out, so the closing press of OK does not appear in
        // clicked and the list can be compared with the presses directly.
        if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) >= IDC_TEST_RADIO_FIRST &&
            LOWORD(wp) <= IDC_TEST_RADIO_PLAIN + 1)
            r->clicked.push_back(LOWORD(wp));
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
            for (int id = IDC_TEST_RADIO_FIRST; id <= IDC_TEST_RADIO_PLAIN + 1; ++id)
                r->checks.push_back(IsDlgButtonChecked(hDlg, id));
            EndDialog(hDlg, LOWORD(wp));
        }
        return TRUE;
    default: return FALSE;
    }
}

} // namespace

// An automatic radio button clears the others of its group only; a plain one only notifies.
TEST_F(DialogTest, RadioButtonsCheckWithinTheirGroup)
{
    // Pressing 112 clears 111 but leaves 113, which belongs to the next group. Pressing 110 twice
    // notifies twice and leaves it checked, as an automatic radio button never toggles off.
    const struct {
        std::vector<int> presses;
        std::vector<UINT> checks; // 110, 111, 112, 113, 114
    } kCases[] = {
        {{}, {0, 1, 0, 1, 0}},
        {{IDC_TEST_RADIO_FIRST + 2}, {0, 0, 1, 1, 0}},
        {{IDC_TEST_RADIO_FIRST, IDC_TEST_RADIO_FIRST}, {1, 0, 0, 1, 0}},
        // The plain button does not check itself, and the next group is left alone.
        {{IDC_TEST_RADIO_PLAIN + 1}, {0, 1, 0, 1, 0}},
    };
    for (const auto& c : kCases) {
        std::vector<AutomationAction> actions;
        for (int id : c.presses)
            actions.push_back(PressButton(id));
        // OK comes last because the check states are collected only when the dialog ends.
        actions.push_back(PressButton(IDOK));
        QueueAutomationAnswer(IDD_TEST_RADIO, actions);
        RadioResult r;
        EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST_RADIO), nullptr,
                                  RadioDialogProc, reinterpret_cast<LPARAM>(&r)),
                  IDOK);
        EXPECT_EQ(r.checks, c.checks);
        EXPECT_EQ(r.clicked, c.presses);
    }
}

namespace {

// A dialog of the shape of a print dialog: its own controls, then a property page (a child
// dialog that is a control parent) with two radio groups and a check box.
constexpr DWORD kKeyRadio = WS_VISIBLE | BS_AUTORADIOBUTTON;
// WS_GROUP opens a group that runs to the next control with that style: 210 to 212, then 220 and
// 221, and the one on 230 ends the second group. Only the first button of each group starts as a
// tab stop; the style has to move along with the check.
const DIALOG_ITEM_DESC kKeyPageItems[] = {
    {u"Button", u"Range", -1, 4, 4, 120, 44, WS_VISIBLE | BS_GROUPBOX, 0},
    {u"Button", u"&All pages", 210, 8, 14, 100, 10, kKeyRadio | WS_GROUP | WS_TABSTOP, 0},
    {u"Button", u"&Odd pages only", 211, 8, 24, 100, 10, kKeyRadio, 0},
    {u"Button", u"&Even pages only", 212, 8, 34, 100, 10, kKeyRadio, 0},
    {u"Button", u"&Shrink", 220, 8, 52, 100, 10, kKeyRadio | WS_GROUP | WS_TABSTOP, 0},
    {u"Button", u"&Fit", 221, 8, 62, 100, 10, kKeyRadio, 0},
    {u"Button", u"As &image", 230, 8, 76, 100, 10,
     WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 0},
};
// DS_CONTROL makes the page a control parent, so the keyboard can pass from the outer dialog into
// its controls. It covers y 40 to 130 in dialog units, between the check box that ends at 30 and
// the buttons that start at 140.
const DIALOG_TEMPLATE_DESC kKeyPage = {DIALOG_TEMPLATE_SIGNATURE,
                                       WS_CHILD | WS_VISIBLE | DS_CONTROL | DS_SETFONT,
                                       0,
                                       4,
                                       40,
                                       130,
                                       90,
                                       nullptr,
                                       u"MS Shell Dlg",
                                       8,
                                       kKeyPageItems,
                                       static_cast<UINT>(std::size(kKeyPageItems))};
// The order matters: an access key on a label goes to the control after it, so "&Name:" has to
// stand right before edit 200. Tab follows this order as well.
const DIALOG_ITEM_DESC kKeyItems[] = {
    {u"Static", u"&Name:", -1, 4, 6, 30, 8, WS_VISIBLE, 0},
    {u"Edit", nullptr, 200, 36, 4, 60, 12, WS_VISIBLE | WS_TABSTOP | WS_BORDER, 0},
    {u"Button", u"&Match case", 201, 4, 20, 80, 10, WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0},
    {u"Button", u"&Go", IDOK, 100, 140, 40, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {u"Button", u"Cancel", IDCANCEL, 100, 156, 40, 14, WS_VISIBLE | WS_TABSTOP, 0},
};
const DIALOG_TEMPLATE_DESC kKeyDialog = {DIALOG_TEMPLATE_SIGNATURE,
                                         WS_POPUP | WS_CAPTION | DS_SETFONT,
                                         0,
                                         0,
                                         0,
                                         160,
                                         172,
                                         u"Keys",
                                         u"MS Shell Dlg",
                                         8,
                                         kKeyItems,
                                         static_cast<UINT>(std::size(kKeyItems))};

// The two windows of a keyboard test and the IDs clicked in the outer dialog. Clicks in the page
// go to PageProc and are not recorded here.
struct KeyDialog {
    HWND dlg = nullptr;
    HWND page = nullptr;
    std::vector<int> commands;
};

INT_PTR KeyDialogProc(HWND hDlg, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hDlg, DWLP_USER, lp);
        return TRUE;
    }
    auto* d = reinterpret_cast<KeyDialog*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    // BN_CLICKED is 0, the same code that the dialog manager sends with IDOK for Enter and
    // IDCANCEL for Escape, so those are recorded as well. Notifications of an edit have other
    // codes and drop out.
    if (msg == WM_COMMAND && d != nullptr && HIWORD(wp) == BN_CLICKED)
        d->commands.push_back(LOWORD(wp));
    // IDOK and IDCANCEL are recorded but do not end the dialog, so a test can send several such
    // keys to the same window.
    return msg == WM_COMMAND;
}

// Checks the first button of both groups. FALSE from WM_INITDIALOG keeps the dialog manager from
// moving the focus into the page as it is created.
INT_PTR PageProc(HWND hDlg, UINT msg, WPARAM, LPARAM)
{
    if (msg == WM_INITDIALOG) {
        CheckRadioButton(hDlg, 210, 212, 210);
        CheckRadioButton(hDlg, 220, 221, 220);
        return FALSE;
    }
    return FALSE;
}

} // namespace

// Tab runs into the property page and back out; a radio group is one stop, at its checked
// button; arrows move and check within the group; access keys focus, click or press; a letter
// is an access key only where the focus takes no text; Enter presses the default button.
TEST_F(DialogTest, TheKeyboardReachesEveryControlOfADialogAndItsPage)
{
    KeyDialog d;
    d.dlg = CreateDialogIndirectParamW(nullptr, &kKeyDialog, nullptr, KeyDialogProc,
                                       reinterpret_cast<LPARAM>(&d));
    ASSERT_NE(d.dlg, nullptr);
    // Created after the outer dialog's own controls, the page comes last among them, so Tab gets
    // to it after Cancel.
    d.page = CreateDialogIndirectParamW(nullptr, &kKeyPage, d.dlg, PageProc, 0);
    ASSERT_NE(d.page, nullptr);
    EXPECT_TRUE(GetWindowLongW(d.page, GWL_EXSTYLE) & WS_EX_CONTROLPARENT);
    ShowWindow(d.dlg, SW_SHOW);
    SetFocus(GetDlgItem(d.dlg, 200));
    auto focusId = [] { return GetDlgCtrlID(GetFocus()); };

    std::vector<int> order;
    // Seven steps from edit 200 lead once round and back to it. 211, 212 and 221 do not appear,
    // since each group stops at its checked button, 210 and 220.
    for (int i = 0; i < 7; ++i) {
        PressInDialog(d.dlg, WM_KEYDOWN, VK_TAB);
        order.push_back(focusId());
    }
    EXPECT_EQ(order, (std::vector<int>{201, IDOK, IDCANCEL, 210, 220, 230, 200}));
    PressInDialog(d.dlg, WM_KEYDOWN, VK_TAB, {VK_SHIFT});
    EXPECT_EQ(focusId(), 230);
    // FALSE asks for the next item: after 212 the search wraps to 210 and does not run on into the
    // group that starts at 220.
    EXPECT_EQ(GetNextDlgGroupItem(d.page, GetDlgItem(d.page, 212), FALSE), GetDlgItem(d.page, 210));

    // The steps build on each other: each starts from the focus and checks that the one before
    // left, so they can't be reordered or removed singly. For example Shift+Tab from 221 lands on
    // 210 because that is still the checked button of its group.
    const struct {
        const char* name;
        UINT message;
        WPARAM key;
        std::vector<UINT> held;
        int focus;                // the control that has the focus afterwards
        std::vector<int> checked; // of the page: 210..212, 220, 221, 230
    } kSteps[] = {
        {"Alt+F clicks Fit", WM_SYSCHAR, 'f', {VK_MENU}, 221, {210, 221}},
        {"Up goes back to Shrink", WM_KEYDOWN, VK_UP, {}, 220, {210, 220}},
        {"Up wraps round the group", WM_KEYDOWN, VK_UP, {}, 221, {210, 221}},
        {"Shift+Tab to the range group's choice", WM_KEYDOWN, VK_TAB, {VK_SHIFT}, 210, {210, 221}},
        {"Down checks Odd", WM_KEYDOWN, VK_DOWN, {}, 211, {211, 221}},
        {"a bare letter outside an edit", WM_CHAR, 'e', {}, 212, {212, 221}},
        {"Alt+N: the label's edit", WM_SYSCHAR, 'n', {VK_MENU}, 200, {212, 221}},
        {"a letter in the edit is text", WM_CHAR, 'i', {}, 200, {212, 221}},
        {"Alt+I toggles the check box", WM_SYSCHAR, 'i', {VK_MENU}, 230, {212, 221, 230}},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        PressInDialog(d.dlg, step.message, step.key, step.held);
        EXPECT_EQ(focusId(), step.focus);
        std::vector<int> checked;
        for (int id : {210, 211, 212, 220, 221, 230})
            if (IsDlgButtonChecked(d.page, id) == BST_CHECKED) checked.push_back(id);
        EXPECT_EQ(checked, step.checked);
    }
    WCHAR typed[16]{};
    GetDlgItemTextW(d.dlg, 200, typed, 16);
    // A single letter: the characters sent with Alt held acted as access keys and did not end up
    // in the edit.
    EXPECT_EQ(std::u16string(typed), u"i");
    // The page's radio groups stop Tab at their checked buttons only.
    EXPECT_FALSE(GetWindowLongW(GetDlgItem(d.page, 210), GWL_STYLE) & WS_TABSTOP);
    EXPECT_TRUE(GetWindowLongW(GetDlgItem(d.page, 212), GWL_STYLE) & WS_TABSTOP);

    d.commands.clear();
    // The focus is in the page at this point, so the key has to be found in the outer dialog. It
    // also moves the focus to a check box, from which Enter presses the default button; hence IDOK
    // appears twice below, for Enter and for Alt+G.
    PressInDialog(d.dlg, WM_SYSCHAR, 'm', {VK_MENU});
    EXPECT_EQ(IsDlgButtonChecked(d.dlg, 201), static_cast<UINT>(BST_CHECKED));
    PressInDialog(d.dlg, WM_KEYDOWN, VK_RETURN);
    PressInDialog(d.dlg, WM_SYSCHAR, 'g', {VK_MENU});
    PressInDialog(d.dlg, WM_KEYDOWN, VK_ESCAPE);
    EXPECT_EQ(d.commands, (std::vector<int>{201, IDOK, IDOK, IDCANCEL}));
    DestroyWindow(d.dlg);
}

namespace {

// Access keys several controls share, as a label and the default button both with P.
const DIALOG_ITEM_DESC kSharedKeyItems[] = {
    {u"Static", u"&Printer:", -1, 4, 6, 30, 8, WS_VISIBLE, 0},
    {u"Edit", nullptr, 300, 36, 4, 60, 12, WS_VISIBLE | WS_TABSTOP | WS_BORDER, 0},
    {u"Button", u"&Apply", 301, 4, 20, 40, 14, WS_VISIBLE | WS_TABSTOP, 0},
    {u"Button", u"&Print", IDOK, 50, 20, 40, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {u"Button", u"&All", 302, 4, 40, 40, 10, WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0},
    {u"Button", u"&Unique", 303, 50, 40, 40, 14, WS_VISIBLE | WS_TABSTOP, 0},
};
const DIALOG_TEMPLATE_DESC kSharedKeyDialog = {DIALOG_TEMPLATE_SIGNATURE,
                                               WS_POPUP | WS_CAPTION | DS_SETFONT,
                                               0,
                                               0,
                                               0,
                                               100,
                                               60,
                                               u"Shared keys",
                                               u"MS Shell Dlg",
                                               8,
                                               kSharedKeyItems,
                                               static_cast<UINT>(std::size(kSharedKeyItems))};

} // namespace

// A letter several controls share only moves the focus along them, whatever they are; it never
// presses the button or ticks the box. A letter of one control still does.
TEST_F(DialogTest, ASharedAccessKeyOnlyMovesTheFocus)
{
    KeyDialog d;
    d.dlg = CreateDialogIndirectParamW(nullptr, &kSharedKeyDialog, nullptr, KeyDialogProc,
                                       reinterpret_cast<LPARAM>(&d));
    ASSERT_NE(d.dlg, nullptr);
    ShowWindow(d.dlg, SW_SHOW);
    SetFocus(GetDlgItem(d.dlg, 300));
    // The search starts behind the focused control and wraps round. From edit 300, P finds the
    // Print button first, then the label, which passes the focus on to 300. A goes from 301 to 302
    // and back.
    const struct {
        WPARAM key;
        int focus;
    } kSteps[] = {{'p', IDOK}, {'p', 300}, {'a', 301}, {'a', 302}, {'a', 301}};
    for (const auto& step : kSteps) {
        SCOPED_TRACE(testing::Message() << static_cast<char>(step.key) << " " << step.focus);
        PressInDialog(d.dlg, WM_SYSCHAR, step.key, {VK_MENU});
        EXPECT_EQ(GetDlgCtrlID(GetFocus()), step.focus);
    }
    EXPECT_TRUE(d.commands.empty());
    EXPECT_EQ(IsDlgButtonChecked(d.dlg, 302), static_cast<UINT>(BST_UNCHECKED));
    // Only one control has U, so the key presses it, and 303 is the first command to be recorded.
    PressInDialog(d.dlg, WM_SYSCHAR, 'u', {VK_MENU});
    EXPECT_EQ(d.commands, std::vector<int>{303});
    DestroyWindow(d.dlg);
}

// After a modal dialog its owner is active again and the child that had the keyboard has it.
TEST_F(DialogTest, TheOwnersFocusedChildHasTheKeyboardAfterAModalDialog)
{
    HWND owner = CreateWindowExW(0, u"Static", u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 300, 200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    HWND first = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 100, 20,
                                 owner, nullptr, nullptr, nullptr);
    HWND second = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 30, 100,
                                  20, owner, nullptr, nullptr, nullptr);
    // The second child has the focus, so putting it on the owner's first child afterwards would be
    // noticed.
    SetFocus(second);
    // Both ways out are tried, by key and by button, as the focus has to come back after either.
    for (auto answer : {PressKey(VK_ESCAPE), PressButton(IDOK)}) {
        QueueAutomationAnswer(IDD_TEST, {answer});
        DialogResult r;
        DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), owner, TestDialogProc,
                        reinterpret_cast<LPARAM>(&r));
        EXPECT_EQ(GetActiveWindow(), owner);
        EXPECT_EQ(GetFocus(), second);
    }
    // A message box too; and a focused child that went meanwhile leaves the owner itself keyed.
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDOK)});
    MessageBoxW(owner, u"Done", u"Test", MB_OK);
    EXPECT_EQ(GetFocus(), second);
    // The first edit is still there, so this also shows that the focus goes to the owner and not
    // to another child.
    DestroyWindow(second);
    QueueAutomationAnswer(IDD_TEST, {PressKey(VK_ESCAPE)});
    DialogResult r;
    DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), owner, TestDialogProc,
                    reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(GetFocus(), owner);
    DestroyWindow(first);
    DestroyWindow(owner);
}

// LoadImageW(IMAGE_ICON) picks the group's nearest image and scales it; an icon control shows
// the icon it is given.
TEST_F(DialogTest, IconsLoadAtTheSizeAskedAndShowInIconControls)
{
    // The colour tells which stored image was used: 16 and 20 have to come from the red one, 32
    // and 64 from the blue one, while the bitmap has the size asked for.
    struct Case {
        int cx;
        COLORREF colour;
    };
    for (const Case& c : {Case{16, RGB(255, 0, 0)}, Case{20, RGB(255, 0, 0)},
                          Case{32, RGB(0, 0, 255)}, Case{64, RGB(0, 0, 255)}}) {
        HICON icon = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(IDI_TEST_TWO_SIZES),
                                                   IMAGE_ICON, c.cx, c.cx, LR_DEFAULTCOLOR));
        ASSERT_NE(icon, nullptr) << c.cx;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm{};
        GetObjectW(info.hbmColor, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, c.cx);
        EXPECT_EQ(bm.bmHeight, c.cx);
        // GetIconInfo makes new bitmaps that belong to the caller; deleting them does not touch
        // the icon, which is used further on.
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);

        // No RadioResult is passed because the test presses no button that would be recorded in
        // one.
        HWND h = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST_RADIO), nullptr,
                                    RadioDialogProc, 0);
        ASSERT_NE(h, nullptr);
        HWND control = GetDlgItem(h, IDC_TEST_ICON);
        // STM_SETICON returns the icon it replaces, which is 0 for a control that had none.
        EXPECT_EQ(SendMessageW(control, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0), 0);
        EXPECT_EQ(SendMessageW(control, STM_GETICON, 0, 0), reinterpret_cast<LRESULT>(icon));
        ShowWindow(h, SW_SHOW);
        // Both windows are painted at once, so that the pixel read below is already the icon's.
        UpdateWindow(h);
        UpdateWindow(control);
        HDC dc = GetDC(control);
        EXPECT_EQ(GetPixel(dc, 5, 5), c.colour) << c.cx;
        ReleaseDC(control, dc);
        DestroyWindow(h);
        // The control only borrows the icon: it is still there to destroy after the window has
        // gone, and the test has to do so itself.
        EXPECT_TRUE(DestroyIcon(icon));
    }
    // The ID exists, but as a dialog; the lookup goes by type as well, so it must fail as a name
    // not found.
    EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(IDD_TEST_RADIO), IMAGE_ICON, 16, 16, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}
