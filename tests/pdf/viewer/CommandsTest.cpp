// The frame's commands, headless: a document made here shown in a viewer window whose frame is
// the child of a host window, as inside the control; commands handed to OnFrameCommand as the
// frame's WM_COMMAND hands them over; links followed; "Save As" answered by script and its files
// checked with qpdf, pdftotext and cmp; the menus' entries and states.
#include "pdf/viewer/Commands.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileBeside.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/FileModifications.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PendingSeals.h"
#include "pdf/signing/HandwritingDialog.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/ProgressDialog.h"
#include "pdf/signing/SigningDialogs.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/CommDlg.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/pdf/engine/TextFixtures.h"
#include "tests/pdf/viewer/OwnSettings.h"
#include "tests/pdf/viewer/ViewerWindowsFixture.h"
#include "tests/support/DialogKeys.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"
#include "tests/support/WideText.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The exit status of a command line the test writes itself.
int ExitStatus(const std::string& command)
{
    // The shell drops both output streams and echoes $?, so the captured text is just the number.
    // For a pipeline such as "ls ... | grep part" it is grep's status, which is not 0 when no line
    // matches; the checks for leftover files rely on that.
    return std::atoi(Capture(command + " >/dev/null 2>&1; echo $?").c_str());
}

// The distinct words of a text, split at white space. Order, repeats and line ends are lost on
// purpose: two extractions of the same page may lay the words out differently and still compare
// equal.
std::set<std::string> Words(const std::string& text)
{
    std::set<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        words.insert(w);
    return words;
}

// Addresses the host window has received, in order of arrival. SetUp clears the list, and so does
// each row of the link table, because the list outlives a single test.
std::vector<std::string> g_urls;

// Window procedure of the host, the place where links to the web end up. WM_COPYDATA is sent
// rather than posted, so an address is in g_urls by the time the call that followed the link
// returns.
LRESULT CommandsHostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_COPYDATA) {
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        // The data belongs to the sender and is valid just during the message, so the text is
        // copied into a string here. It is read up to its terminating zero, and messages with
        // another dwData are acknowledged but not recorded.
        if (cds != nullptr && cds->dwData == kCopyDataUrl && cds->lpData != nullptr)
            g_urls.emplace_back(static_cast<const char*>(cds->lpData));
        return 1;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A copy on the C heap, as the engine hands out values.
WCHAR* DupOrNull(const char16_t* value)
{
    // Null stays null, so a destination without a value can be told from one with an empty value.
    if (value == nullptr) return nullptr;
    // The count includes the terminating zero: u"ab" gives n = 3, and all three units are copied.
    // The caller owns the result and releases it with free.
    size_t n = std::char_traits<char16_t>::length(value) + 1;
    auto* copy = static_cast<WCHAR*>(malloc(n * sizeof(WCHAR)));
    std::copy_n(value, n, copy);
    return copy;
}

// A destination of any kind, as the engine hands them out.
class TestDest : public PageDestination {
public:
    // The value is kept as a pointer and not copied, so it has to outlive the object; the tests
    // pass string literals. GetDestValue makes a fresh copy at each call.
    TestDest(DestKind kind, int pageNo, RectD rect, const char16_t* value = nullptr)
        : kind(kind), pageNo(pageNo), rect(rect), value(value)
    {
    }
    DestKind GetDestType() const override { return kind; }
    int GetDestPageNo() const override { return pageNo; }
    RectD GetDestRect() const override { return rect; }
    WCHAR* GetDestValue() const override { return DupOrNull(value); }
    // Takes the place of unpacking an attachment: it hands the saver 8 fixed bytes, the length of
    // "attached", and keeps the saver's answer. If the method is not reached, saved stays false,
    // which is how a test sees that saving was refused.
    bool SaveEmbeddedFile(LinkSaverUI* saver) override
    {
        saved = saver->SaveBytes(reinterpret_cast<const unsigned char*>("attached"), 8);
        return saved;
    }

    DestKind kind;
    int pageNo;
    RectD rect;
    const char16_t* value;
    bool saved = false;
};

// An element of any kind under the mouse.
class TestElement : public PageElement {
public:
    // The kind, value and flags are what the context menu tests vary; the page and rectangle are
    // fixed. As in TestDest, the value is a borrowed pointer.
    TestElement(PageElementType type, const char16_t* value = nullptr, int flags = 0)
        : type(type), value(value), flags(flags)
    {
    }
    PageElementType GetType() const override { return type; }
    int GetPageNo() const override { return 1; }
    RectD GetRect() override { return RectD{0, 0, 10, 10}; }
    WCHAR* GetValue() const override { return DupOrNull(value); }
    int GetFlags() const override { return flags; }

    PageElementType type;
    const char16_t* value;
    int flags;
};

// Fixture with the window tree host, frame, canvas and a WindowInfo for the frame. After SetUp
// there is no document: a test calls Show or ShowDocument before it uses dm() or Page(). Policy,
// plug-in mode, hooks, callback table and queued dialog answers belong to the whole process, so
// they are put back around each test.
class CommandsTest : public ::testing::Test {
protected:
    // Runs once for the suite. The host gets its own window procedure to collect addresses; frame
    // and canvas share a class that does nothing of its own, so a command posted to the frame
    // stays in the queue until PostedCommand fetches it.
    static void SetUpTestSuite()
    {
        RegisterNotificationWndClass(GetModuleHandleW(nullptr));
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = CommandsHostProc;
        wc.lpszClassName = u"CommandsTestHost";
        RegisterClassExW(&wc);
        // The same structure is used again with another procedure and name, which works because
        // RegisterClassExW copies what it needs.
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"CommandsTestWindow";
        RegisterClassExW(&wc);
        // The preferences are global and may exist already from another suite in the same program,
        // so they are created just when absent.
        if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
    }

    void SetUp() override
    {
        ResetCanvasInputHooks();
        ResetCommandHooks();
        g_urls.clear();
        g_PluginCallbackTable = {};
        // The policy is remembered before it is opened up completely; tests then take single
        // rights away, and TearDown puts the remembered value back.
        m_policy = gPolicyRestrictions;
        gPolicyRestrictions = Perm_All;
        m_host = CreateWindowExW(0, u"CommandsTestHost", u"host", WS_OVERLAPPEDWINDOW, 0, 0, 1000,
                                 800, nullptr, nullptr, nullptr, nullptr);
        m_frame = CreateWindowExW(0, u"CommandsTestWindow", u"frame", WS_CHILD | WS_VISIBLE, 0, 0,
                                  900, 700, m_host, nullptr, nullptr, nullptr);
        // The canvas has both scroll bars from the start, so its client area is smaller than its
        // 800 by 500; Show makes up for that.
        m_canvas = CreateWindowExW(0, u"CommandsTestWindow", u"",
                                   WS_CHILD | WS_VISIBLE | WS_HSCROLL | WS_VSCROLL, 0, 0, 800, 500,
                                   m_frame, nullptr, nullptr, nullptr);
        ShowWindow(m_host, SW_SHOW);
        win = new WindowInfo(m_frame);
        win->hwndCanvas = m_canvas;
        WindowList().Append(win);
        m_path = m_dir.Path() + "/doc.pdf";
    }

    // The window leaves the global list before it is deleted, so the list does not keep a dangling
    // pointer. The host is destroyed last and takes its children, frame and canvas, with it.
    void TearDown() override
    {
        gPluginMode = false;
        gPolicyRestrictions = m_policy;
        WindowList().Remove(win);
        delete win;
        DestroyWindow(m_host);
        ClearAutomationAnswers();
        ClearAutomationLog();
        ResetCanvasInputHooks();
        ResetCommandHooks();
        g_PluginCallbackTable = {};
    }

    // Opens a file in the fixture's window with a given layout and zoom, starting at page 1. It
    // overwrites win->dm without freeing it, so a test that shows a second document deletes the
    // first model beforehand.
    void Show(const std::string& path, DisplayMode mode = DM_CONTINUOUS, float zoom = 100)
    {
        BaseEngine* engine = PdfEngine::CreateFromFile(W(path).c_str());
        ASSERT_NE(nullptr, engine);
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        win->dm->SetTextCache(new PageTextCache(engine));
        RECT rc{};
        GetClientRect(m_canvas, &rc);
        // The client rectangle leaves out the scroll bars, so their width and height are added
        // back to give the size of the view with the bars included.
        win->dm->SetInitialViewSettings(mode, 1,
                                        SizeI{rc.right + GetSystemMetrics(SM_CXVSCROLL),
                                              rc.bottom + GetSystemMetrics(SM_CYHSCROLL)},
                                        72);
        win->dm->Relayout(zoom, 0);
        win->dm->GoToPage(1, 0);
    }
    // Writes a document to m_path and shows it. Each page carries its own number in its text,
    // counted from 1, and the file stays on disk so that tests can compare saved copies with it.
    void ShowDocument(int pages, DisplayMode mode = DM_CONTINUOUS, const std::string& extra = "")
    {
        std::vector<TextPage> list;
        for (int i = 0; i < pages; i++) {
            TextPage p;
            p.content = TextLines(
                {"Page " + std::to_string(i + 1) + " saved words here", "second line of text"});
            list.push_back(p);
        }
        // Extra page entries, such as link annotations, go to the first page; there has to be at
        // least one page for this.
        list[0].extra = extra;
        ASSERT_TRUE(TextPages(list).Write(m_path));
        Show(m_path, mode);
    }

    // Calls the dispatcher directly, so a command has run to its end when this returns, modal
    // dialogs included. That is why dialog answers are queued before the call. For signature
    // commands lp carries the pointer to the element.
    LRESULT Command(int cmd, LPARAM lp = 0)
    {
        return OnFrameCommand(win, m_frame, static_cast<WPARAM>(cmd), lp);
    }
    // The command last posted to the frame, or 0.
    int PostedCommand()
    {
        MSG msg;
        int cmd = 0;
        // The loop empties the queue of the frame's commands and keeps the last one, so a command
        // left over from one table row cannot be taken for the next row's.
        while (PeekMessageW(&msg, m_frame, WM_COMMAND, WM_COMMAND, PM_REMOVE))
            cmd = LOWORD(msg.wParam);
        return cmd;
    }
    // The save dialog answered with a full path.
    void AnswerSave(const std::string& path)
    {
        // edt1 is the file name field of the common dialog. The answer waits in the queue until a
        // save dialog opens.
        QueueAutomationAnswer(FILEOPENORD, {TypeText(edt1, W(path)), PressButton(IDOK)});
    }
    // Whether a line of the automation log starts with the prefix: rfind with position 0 can match
    // just at the beginning of the line.
    bool LogHas(const std::string& prefix)
    {
        for (const std::string& line : GetAutomationLog())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    DisplayModel* dm() const { return win->dm; }
    int Page() const { return win->dm->CurrentPageNo(); }

    TempDir m_dir;
    // The settings the options and language commands save.
    OwnSettings m_ownSettings;
    // The document ShowDocument writes, which the save tests use as the reference for their
    // copies.
    std::string m_path;
    HWND m_host = nullptr;
    HWND m_frame = nullptr;
    HWND m_canvas = nullptr;
    WindowInfo* win = nullptr;
    // The policy as it was before the test.
    uint32_t m_policy = 0;
};

// --- Commands ---

TEST_F(CommandsTest, CommandTable)
{
    ShowDocument(4);
    struct Case {
        const char* name;
        int cmd;
        int page;
        // Compared with the virtual zoom: a positive number is a percentage, and the negative ones
        // are the fit settings the rows name, -1 for page, -2 for width and -3 for content.
        float zoom;
        int rotation;
        // The rows check that layout and continuity are separate: from continuous, 407 gives
        // continuous facing, 409 then turns just the continuous part off, 408 picks book view
        // without turning it on again, and a second 409 makes it continuous book view.
        DisplayMode mode;
    };
    // Each row starts where the previous ended.
    const Case cases[] = {
        {"next page", 430, 2, 100, 0, DM_CONTINUOUS},
        {"last page", 433, 4, 100, 0, DM_CONTINUOUS},
        {"previous page", 431, 3, 100, 0, DM_CONTINUOUS},
        {"first page", 432, 1, 100, 0, DM_CONTINUOUS},
        {"rotate right", 412, 1, 100, 90, DM_CONTINUOUS},
        {"rotate left", 411, 1, 100, 0, DM_CONTINUOUS},
        {"facing stays continuous", 407, 1, 100, 0, DM_CONTINUOUS_FACING},
        {"continuous off", 409, 1, 100, 0, DM_FACING},
        {"single page", 406, 1, 100, 0, DM_SINGLE_PAGE},
        {"book view", 408, 1, 100, 0, DM_BOOK_VIEW},
        {"continuous on", 409, 1, 100, 0, DM_CONTINUOUS_BOOK_VIEW},
        {"200%", 448, 1, 200, 0, DM_CONTINUOUS_BOOK_VIEW},
        {"actual size", 441, 1, 100, 0, DM_CONTINUOUS_BOOK_VIEW},
        {"12.5%", 454, 1, 12.5f, 0, DM_CONTINUOUS_BOOK_VIEW},
        {"fit width, continuous", 3026, 1, -2, 0, DM_CONTINUOUS},
        {"fit page, single page", 3027, 1, -1, 0, DM_SINGLE_PAGE},
        {"fit content", 456, 1, -3, 0, DM_SINGLE_PAGE},
        {"100%", 451, 1, 100, 0, DM_SINGLE_PAGE},
        {"zoom in", 3012, 1, 125, 0, DM_SINGLE_PAGE},
        {"zoom out", 3013, 1, 100, 0, DM_SINGLE_PAGE},
        // Refused in plug-in mode, and other commands that change nothing here.
        {"menu-bar drop-down", 390, 1, 100, 0, DM_SINGLE_PAGE},
        {"open", 397, 1, 100, 0, DM_SINGLE_PAGE},
        {"create shortcut", 403, 1, 100, 0, DM_SINGLE_PAGE},
        {"rename", 580, 1, 100, 0, DM_SINGLE_PAGE},
        {"settings file", 597, 1, 100, 0, DM_SINGLE_PAGE},
        {"other file of the history", 510, 1, 100, 0, DM_SINGLE_PAGE},
    };
    // Set before the loop because the last rows, such as 390 and 397, are expected to be refused
    // in plug-in mode.
    gPluginMode = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, Command(c.cmd));
        EXPECT_EQ(c.page, Page());
        // The virtual zoom is compared because it keeps the setting: after "fit width" it is -2
        // and not the percentage that the width happens to give.
        EXPECT_FLOAT_EQ(c.zoom, dm()->GetZoomVirtual());
        EXPECT_EQ(c.rotation, dm()->Rotation());
        EXPECT_EQ(c.mode, dm()->GetDisplayMode());
    }
    // An open menu or dialog would have left a line in the log, so an empty log covers the rows
    // whose page, zoom and mode stay the same.
    EXPECT_TRUE(GetAutomationLog().empty()) << "no menu or dialog was opened";
}

// The dialog-level control that holds the focus (an editable combo box's edit field stands for
// its combo box), or null.
HWND FocusedControl(HWND dlg)
{
    // Climbs from the focused window until its parent is the dialog. With the focus in a combo
    // box's edit field, the first parent is the combo box and the second the dialog, so the combo
    // box is returned. A focus outside the dialog runs up to null.
    HWND h = GetFocus();
    while (h != nullptr && GetParent(h) != dlg)
        h = GetParent(h);
    return h;
}

// A Tab, or Shift+Tab, as the dialog's message loop gets it.
void PressTab(HWND dlg, bool shift)
{
    PressInDialog(dlg, WM_KEYDOWN, VK_TAB,
                  shift ? std::vector<UINT>{VK_SHIFT} : std::vector<UINT>{});
}

// Dialogs run without their own logic here. TRUE on WM_INITDIALOG lets the dialog manager place
// the first focus, and all else is left to its default handling.
INT_PTR PlainDialogProc(HWND, UINT msg, WPARAM, LPARAM)
{
    return msg == WM_INITDIALOG ? TRUE : FALSE;
}

// Tab and Shift+Tab go round every control of each of the viewer's and the signing's dialogs
// in order and back to the first, editable combo boxes (zoom factor, options) included: their
// edit field is their place in the order.
TEST(DialogTabOrder, TabAndShiftTabGoRoundEveryDialog)
{
    HWND owner = CreateWindowExW(0, u"Static", u"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 800, 600, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, owner);
    // The dialogs covered are the ones listed; a new template has to be added here to have its tab
    // order checked.
    const UINT templates[] = {IDD_DIALOG_GOTO_PAGE,
                              IDD_DIALOG_GET_PASSWORD,
                              IDD_CHANGE_LANGUAGE,
                              IDD_DIALOG_NEW_VERSION,
                              IDD_DIALOG_SETTINGS,
                              IDD_FIND,
                              IDD_DIALOG_CUSTOM_ZOOM,
                              IDD_PROPSHEET_PRINT_ADVANCED,
                              IDD_DIALOG_FAV_ADD,
                              IDD_SIGNATURE_STATUS,
                              IDD_SIGNATURE_PROPERTIES,
                              IDD_SIGNATURE_APPEARANCE,
                              IDD_SIGNING_TIPS,
                              IDD_SIGN_DOCUMENT_SEAL,
                              IDD_SIGN_DOCUMENT_SEAL_ONLY,
                              IDD_TIMESTAMP_SETTINGS,
                              IDD_PROGRESS,
                              IDD_HANDWRITING,
                              IDD_ABOUT};
    // Counts the editable combo boxes met on the way, so the test notices if the case it cares
    // about most is no longer among the dialogs.
    int combos = 0;
    for (UINT id : templates) {
        SCOPED_TRACE("dialog " + std::to_string(id));
        HWND dlg = CreateDialogParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(id), owner,
                                      PlainDialogProc, 0);
        ASSERT_NE(nullptr, dlg);
        ShowWindow(dlg, SW_SHOW);
        std::vector<HWND> stops;
        // Children come in z-order, which is also the order the dialog manager uses for Tab.
        // Hidden and disabled controls are passed over by Tab, so they are no stops either.
        for (HWND h = GetWindow(dlg, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
            const auto style = static_cast<DWORD>(GetWindowLongW(h, GWL_STYLE));
            if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED))
                stops.push_back(h);
            WCHAR cls[32]{};
            GetClassNameW(h, cls, 32);
            // An editable combo box has a child window, its edit field; a plain drop-down list has
            // none.
            if (std::u16string(cls) == u"ComboBox" && GetWindow(h, GW_CHILD) != nullptr) ++combos;
        }
        // Without a stop there is no round to walk, and stops[0] below would be out of range. The
        // dialog is destroyed here because the continue skips the call at the end.
        if (stops.empty()) {
            DestroyWindow(dlg);
            continue;
        }
        for (bool shift : {false, true}) {
            SCOPED_TRACE(shift ? "Shift+Tab" : "Tab");
            SetFocus(stops[0]);
            std::vector<HWND> seen, want;
            for (size_t i = 1; i <= stops.size(); ++i) {
                PressTab(dlg, shift);
                seen.push_back(FocusedControl(dlg));
                // With three stops, Tab expects 1, 2, 0 for i = 1, 2, 3, and Shift+Tab expects (3
                // - i) % 3, that is 2, 1, 0. Both walks end at the first stop, which proves that
                // the order closes.
                want.push_back(stops[(shift ? stops.size() - i : i) % stops.size()]);
            }
            // Comparing whole sequences shows the complete walk when it fails, not just the first
            // wrong step.
            EXPECT_EQ(want, seen);
        }
        DestroyWindow(dlg);
    }
    EXPECT_GE(combos, 2) << "the zoom factor and options dialogs' editable combo boxes";
    DestroyWindow(owner);
}

TEST_F(CommandsTest, DialogsAndToggles)
{
    ShowDocument(3);
    // 457: the custom zoom dialog answered "200".
    QueueAutomationAnswer(IDD_DIALOG_CUSTOM_ZOOM,
                          {InspectDialog([](HWND hDlg) {
                               // The list selection is cleared first, so that the typed "200"
                               // counts and not a row that was chosen when the dialog opened.
                               SendDlgItemMessageW(hDlg, IDC_DEFAULT_ZOOM, CB_SETCURSEL,
                                                   static_cast<WPARAM>(-1), 0);
                               SetDlgItemTextW(hDlg, IDC_DEFAULT_ZOOM, u"200");
                           }),
                           PressButton(IDOK)});
    Command(CmdZoomCustom);
    EXPECT_FLOAT_EQ(200, dm()->GetZoomVirtual());
    // Cancelled: the zoom stays.
    QueueAutomationAnswer(IDD_DIALOG_CUSTOM_ZOOM, {PressButton(IDCANCEL)});
    // The zoom is 200 from the step before, so a cancelled dialog that still applied something
    // would show.
    Command(CmdZoomCustom);
    EXPECT_FLOAT_EQ(200, dm()->GetZoomVirtual());

    // 410: right-to-left order, zoom and page kept.
    dm()->GoToPage(2, 0);
    // Run from page 2 at 200%, since page 1 at 100% could not tell "kept" from "reset". The second
    // call turns the order back.
    Command(410);
    EXPECT_TRUE(dm()->displayR2L);
    EXPECT_EQ(2, Page());
    EXPECT_FLOAT_EQ(200, dm()->GetZoomVirtual());
    Command(410);
    EXPECT_FALSE(dm()->displayR2L);

    // 415: the preference flips.
    bool shown = gGlobalPrefs->ShowToolbar;
    // The preference is global, so it is flipped twice and ends as it was found.
    Command(415);
    EXPECT_NE(shown, gGlobalPrefs->ShowToolbar);
    Command(415);
    EXPECT_EQ(shown, gGlobalPrefs->ShowToolbar);

    // 802: the appearance dialog, unless cancelled, puts "Sign File" back.
    static bool answer = false;
    // The hook's lambda captures nothing and reads a static, so the test can change the answer
    // between two calls without setting the hook again.
    gCommandHooks.signatureAppearanceDialog = [](WindowInfo*) { return answer; };
    win->mouseAction = MA_PLACING_SIGNATURE;
    // False stands for a cancelled dialog: the placing of a signature that was under way has to go
    // on.
    answer = false;
    Command(802);
    EXPECT_EQ(MA_PLACING_SIGNATURE, win->mouseAction);
    answer = true;
    Command(802);
    EXPECT_EQ(MA_IDLE, win->mouseAction);

    // Print and reload reach their hooks.
    static int printed = 0, reloaded = 0;
    gCommandHooks.print = [](WindowInfo*) { printed++; };
    auto keepReload = gReloadDocument;
    // An automatic refresh would add 10 and a reload asked for by the user adds 1, so the total of
    // 1 proves a single call of the right kind.
    gReloadDocument = [](WindowInfo*, bool autoRefresh) { reloaded += autoRefresh ? 10 : 1; };
    Command(400);
    Command(3023);
    Command(402);
    EXPECT_EQ(2, printed);
    EXPECT_EQ(1, reloaded);
    // The reload hook is a variable of its own, kept before and put back here by hand.
    gReloadDocument = keepReload;

    // Copy without a selection: the notification.
    Command(416);
    // The notifications object may not exist, so it is tested before the group is looked up;
    // either way a missing message ends in the assertion below.
    NotificationWnd* note = win->notifications != nullptr
                                ? win->notifications->GetForGroup(NG_RESPONSE_TO_ACTION)
                                : nullptr;
    ASSERT_NE(nullptr, note);
    WCHAR text[128]{};
    GetWindowTextW(note->hwnd, text, 128);
    EXPECT_EQ(std::u16string(u"Select content with Ctrl+left mouse button"), text);

    // A null window: only the default procedure.
    int page = Page();
    // 430 is "next page", so with a window it would move from page 2 to page 3; the unchanged page
    // shows that nothing was dispatched.
    EXPECT_EQ(0, OnFrameCommand(nullptr, m_frame, 430, 0));
    EXPECT_EQ(page, Page());
}

TEST_F(CommandsTest, CallbackTableCommands)
{
    ShowDocument(1);
    // Static because the callbacks are lambdas without captures. It is cleared at the start since
    // it keeps its contents if the test runs again.
    static std::vector<std::string> calls;
    calls.clear();
    TestElement preview(PageElementType::PreviewSignature);
    using ElementFn = void (*)(WindowInfo*, PageElement*);
    using WindowFn = void (*)(WindowInfo*);
    // Records whether the element sent along in lParam arrived, not merely that the call was made.
    ElementFn confirm = [](WindowInfo*, PageElement* e) {
        calls.push_back(e != nullptr ? "confirm" : "confirm null");
    };
    ElementFn remove = [](WindowInfo*, PageElement*) { calls.push_back("remove"); };
    WindowFn sign = [](WindowInfo*) { calls.push_back("sign"); };
    // The table stores untyped pointers, so the compiler cannot check them. The function types
    // declared above must match the ones the commands call through.
    g_PluginCallbackTable.pfnSignatureHandler13 = reinterpret_cast<void*>(confirm);
    g_PluginCallbackTable.pfnSlot12 = reinterpret_cast<void*>(remove);
    g_PluginCallbackTable.pfnOnButtonSignDocument = reinterpret_cast<void*>(sign);
    // The expected order ties each command to its slot: 420 to pfnSignatureHandler13, 426 to
    // pfnSlot12 and 439 to pfnOnButtonSignDocument, the last without an element.
    Command(420, reinterpret_cast<LPARAM>(&preview));
    Command(426, reinterpret_cast<LPARAM>(&preview));
    Command(439);
    EXPECT_EQ((std::vector<std::string>{"confirm", "remove", "sign"}), calls);
}

TEST_F(CommandsTest, SealPreviewRotateAndDelete)
{
    ShowDocument(1);
    struct Case {
        int flags;
        int rotationAfterRight; // 422
        int rotationAfterLeft;  // then 421 twice
    };
    // One turn right gives 90; two turns left from there go through 0 to 270, so the angle wraps
    // and does not become -90. With kSigPosNoMove the seal stays at 0 throughout.
    const Case cases[] = {{0, 90, 270}, {kSigPosNoMove, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        SigPos pos{};
        pos.pageNo = 1;
        pos.flags = c.flags;
        // The element works on pos itself, so the result of a command is read from pos afterwards.
        PdfPreviewSig element(&pos);
        Command(422, reinterpret_cast<LPARAM>(&element));
        EXPECT_EQ(c.rotationAfterRight, pos.rotation);
        Command(421, reinterpret_cast<LPARAM>(&element));
        Command(421, reinterpret_cast<LPARAM>(&element));
        EXPECT_EQ(c.rotationAfterLeft, pos.rotation);
    }
    // Another kind of element is left alone.
    TestElement link(PageElementType::Link);
    // Both commands get an element that has no seal position. There is nothing to compare; the
    // calls just have to return.
    Command(422, reinterpret_cast<LPARAM>(&link));
    Command(424, reinterpret_cast<LPARAM>(&link));
}

// --- Links ---

TEST_F(CommandsTest, LinkTable)
{
    ShowDocument(4);
    gPluginMode = true;
    // The cast gives access to GotoLink and ScrollTo. The handler is stored in the window and not
    // deleted by the test.
    auto* handler = static_cast<LinkHandler*>(MakeLinkHandler(win));
    win->linkHandler = handler;
    // An unset coordinate, as a null in a PDF destination array leaves it.
    const double U = kDestUnset;
    struct Case {
        const char* name;
        DestKind kind;
        int destPage;
        RectD rect;
        const char16_t* value;
        // Rows build on each other: the explicit destinations lead to 3, 2 and 4, page 0 is
        // ignored, the addresses leave page 4, then first, next, last and previous give 1, 2, 4
        // and 3. The remaining rows post a command and stay on page 3.
        int page;        // afterwards
        int posted;      // command posted to the frame, or 0
        // Just the web address is expected at the host. The two relative addresses and the "GoToR"
        // file must not reach it, even when a colon in the fragment makes "a.pdf#x:y" look as if
        // it had a scheme.
        const char* url; // handed to the host, or null
    };
    const Case cases[] = {
        {"XYZ with null coordinates", DestKind::GoToPosition, 3, RectD{U, U, 0, 0}, nullptr, 3, 0,
         nullptr},
        {"FitH", DestKind::GoToPosition, 2, RectD{U, 100, U, 0}, nullptr, 2, 0, nullptr},
        {"FitR", DestKind::GoToPosition, 4, RectD{10, 20, 100, 100}, nullptr, 4, 0, nullptr},
        {"below page 1", DestKind::GoToPosition, 0, RectD{0, 0, 0, 0}, nullptr, 4, 0, nullptr},
        {"web address with fragment",
         DestKind::OpenUrl,
         0,
         {},
         u"https://example.org/x#frag",
         4,
         0,
         "https://example.org/x#frag"},
        {"relative file with fragment",
         DestKind::OpenUrl,
         0,
         {},
         u"other.pdf#page=2",
         4,
         0,
         nullptr},
        {"fragment before a colon", DestKind::OpenUrl, 0, {}, u"a.pdf#x:y", 4, 0, nullptr},
        {"GoToR", DestKind::OpenFile, 0, {}, u"other.pdf", 4, 0, nullptr},
        {"first page", DestKind::FirstPage, 0, {}, nullptr, 1, 0, nullptr},
        {"next page", DestKind::NextPage, 0, {}, nullptr, 2, 0, nullptr},
        {"last page", DestKind::LastPage, 0, {}, nullptr, 4, 0, nullptr},
        {"previous page", DestKind::PrevPage, 0, {}, nullptr, 3, 0, nullptr},
        {"find", DestKind::Find, 0, {}, nullptr, 3, 435, nullptr},
        {"presentation", DestKind::FullScreen, 0, {}, nullptr, 3, 414, nullptr},
        {"go to page", DestKind::GoToPage, 0, {}, nullptr, 3, 434, nullptr},
        {"print", DestKind::Print, 0, {}, nullptr, 3, 400, nullptr},
        {"save as", DestKind::SaveAs, 0, {}, nullptr, 3, 399, nullptr},
        {"zoom", DestKind::ZoomTo, 0, {}, nullptr, 3, 457, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_urls.clear();
        TestDest dest(c.kind, c.destPage, c.rect, c.value);
        handler->GotoLink(&dest);
        EXPECT_EQ(c.page, Page());
        // Menu-like links do not act at once: they post their command to the frame, so the page is
        // unchanged and the number waits in the queue.
        EXPECT_EQ(c.posted, PostedCommand());
        if (c.url != nullptr) {
            ASSERT_EQ(1u, g_urls.size());
            EXPECT_EQ(c.url, g_urls[0]);
        } else {
            EXPECT_TRUE(g_urls.empty());
        }
    }
    // Back and forward through the history the links recorded.
    TestDest back(DestKind::GoBack, 0, {});
    // The third argument records the place being left. From page 3 this goes to page 1, so going
    // back gives 3 and going forward gives 1 again.
    dm()->GoToPage(1, 0, true);
    handler->GotoLink(&back);
    EXPECT_EQ(3, Page());
    TestDest forward(DestKind::GoForward, 0, {});
    handler->GotoLink(&forward);
    EXPECT_EQ(1, Page());
    // A null link has to be ignored; the call passes by returning.
    handler->GotoLink(nullptr);
}

TEST_F(CommandsTest, ScrollToOffsets)
{
    ShowDocument(3, DM_SINGLE_PAGE);
    auto* handler = static_cast<LinkHandler*>(MakeLinkHandler(win));
    win->linkHandler = handler;
    const double U = kDestUnset;
    // Where a page's top shows after going to it.
    dm()->GoToPage(2, 0);
    // The screen height at which a page's top appears after a plain page change. The checks below
    // compare against it, so no margin or canvas size has to be written into the test.
    const int topAt = dm()->CvtToScreen(2, PointD{0, 0}).y;
    // A rectangle: its top-left corner where the page's top would be.
    TestDest fitR(DestKind::GoToPosition, 2, RectD{0, 300, 100, 100});
    // The target point (0, 300) of page 2 must appear where the page's top was. One pixel of
    // tolerance covers the rounding from page to screen coordinates.
    handler->ScrollTo(&fitR);
    EXPECT_EQ(2, Page());
    EXPECT_NEAR(topAt, dm()->CvtToScreen(2, PointD{0, 300}).y, 1);
    // A horizontal line: the same for its height.
    TestDest fitH(DestKind::GoToPosition, 3, RectD{U, 200, U, 0});
    // With x unset and y = 200 just the height counts; the point at 200 moves to the top.
    handler->ScrollTo(&fitH);
    EXPECT_EQ(3, Page());
    EXPECT_NEAR(topAt, dm()->CvtToScreen(3, PointD{0, 200}).y, 1);
    // A point without coordinates keeps the place within the page.
    const int before = dm()->CvtToScreen(3, PointD{0, 0}).y;
    // Page 3 is still scrolled by 200 here. With both coordinates unset, page 1 must appear
    // shifted by the same amount, not at its top.
    TestDest keep(DestKind::GoToPosition, 1, RectD{U, U, 0, 0});
    handler->ScrollTo(&keep);
    EXPECT_EQ(1, Page());
    EXPECT_NEAR(before, dm()->CvtToScreen(1, PointD{0, 0}).y, 1);
    // A line above the page's top is not scrolled beyond it.
    TestDest above(DestKind::GoToPosition, 2, RectD{U, -500, U, 0});
    // A y of -500 would leave empty space above the page if it were followed literally. The result
    // has to be the same as for going to the page's top.
    handler->ScrollTo(&above);
    EXPECT_EQ(2, Page());
    EXPECT_NEAR(topAt, dm()->CvtToScreen(2, PointD{0, 0}).y, 1);
}

TEST_F(CommandsTest, GoToBookmarkByTitle)
{
    // Outline "Intro" (page 2), "Chapter 1 Intro" (page 3), "Nintro" (page 4); a named
    // destination "intro2" to page 4.
    std::vector<TextPage> list(4);
    for (TextPage& p : list)
        p.content = TextLines({"outline"});
    PdfWriter w = TextPages(list);
    // The outline root takes the next free object number and its three entries the numbers after
    // it, so they can refer to one another before they are written.
    int outlines = w.Next();
    int intro = outlines + 1, chapter = outlines + 2, nintro = outlines + 3;
    w.Set(outlines, "<< /Type /Outlines /First " + std::to_string(intro) + " 0 R /Last " +
                        std::to_string(nintro) + " 0 R /Count 3 >>");
    // Writes one outline entry, or replaces it when the number is already in use. Zero for prev or
    // next means that there is no such neighbour and leaves the key out, as at both ends of the
    // list.
    auto item = [&](int num, const std::string& title, int pageObj, int prev, int next) {
        std::string s = "<< /Title (" + title + ") /Parent " + std::to_string(outlines) +
                        " 0 R /Dest [" + std::to_string(pageObj) + " 0 R /XYZ null null null]";
        if (prev) s += " /Prev " + std::to_string(prev) + " 0 R";
        if (next) s += " /Next " + std::to_string(next) + " 0 R";
        w.Set(num, s + " >>");
    };
    // The page objects are numbered so that page n is object n + 2: object 4 is page 2, 5 is page
    // 3 and 6 is page 4.
    item(nintro, "Nintro", 6, chapter, 0);
    item(chapter, "Chapter 1   Intro", 5, intro, nintro);
    item(intro, "Intro", 4, 0, chapter);
    // Replaces object 1, the catalog, to hang in the outline and the named destination.
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /Outlines " + std::to_string(outlines) +
                 " 0 R /Names << /Dests << /Names [(intro2) [6 0 R /XYZ null null null]] >> >> >>");
    ASSERT_TRUE(w.Write(m_path));
    Show(m_path, DM_SINGLE_PAGE);
    struct Case {
        const char16_t* title;
        int page;
    };
    // The named destination "intro2" wins page 4. "intro" finds the full title on page 2 before
    // the longer one on page 3. Upper case, outer blanks and the run of blanks in "Chapter 1
    // Intro" do not matter. "tro" lies inside a word and the empty title names nothing, so both
    // stay on page 1.
    const Case cases[] = {
        {u"intro2", 4}, {u"intro", 2}, {u"  CHAPTER 1 intro ", 3}, {u"tro", 1}, {u"", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8String(c.title));
        // Each search starts from page 1, so a title that is not found shows up as 1.
        dm()->GoToPage(1, 0);
        GoToBookmarkByTitle(win, c.title);
        EXPECT_EQ(c.page, Page());
    }
    // Without "Intro", "intro" finds the entry where it starts a word, never "Nintro".
    item(intro, "Preface", 4, 0, chapter);
    // The outline entry is renamed in place and the file written again. The old model is deleted
    // before Show puts a new one into the window.
    ASSERT_TRUE(w.Write(m_path));
    delete win->dm;
    win->dm = nullptr;
    Show(m_path, DM_SINGLE_PAGE);
    GoToBookmarkByTitle(win, u"intro");
    EXPECT_EQ(3, Page());
}

// --- Saving ---

TEST_F(CommandsTest, ProposedNames)
{
    // A ".pdf" ending is dropped in either case, while another ending stays. For a document inside
    // another one, each colon becomes an underscore and the name keeps its ending:
    // "outer.pdf:inner.pdf" gives "outer_inner.pdf".
    struct Case {
        const char16_t* name;
        const char16_t* proposed;
    };
    const Case cases[] = {
        {u"/docs/report.pdf", u"report"},       {u"/docs/REPORT.PDF", u"REPORT"},
        {u"/docs/report.txt", u"report.txt"},   {u"/docs/outer.pdf:inner.pdf", u"outer_inner.pdf"},
        {u"/docs/a.pdf:b:c.pdf", u"a_b_c.pdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::u16string(c.proposed), ProposedSaveName(c.name, u".pdf"));
    // Query and fragment are cut off and escapes decoded. An address ending in a slash has no file
    // name, and a decoded %2F becomes an underscore, so the name cannot turn into a path.
    EXPECT_EQ(u"report final.pdf", FileNameOfUrl(u"https://h/dir/report%20final.pdf?x=1#y"));
    EXPECT_EQ(u"", FileNameOfUrl(u"https://h/dir/"));
    EXPECT_EQ(u"a_b.pdf", FileNameOfUrl(u"https://h/a%2Fb.pdf"));
    // Both steps together, as for a document from the web: address to file name, then file name to
    // proposal.
    EXPECT_EQ(u"report final",
              ProposedSaveName(FileNameOfUrl(u"https://h/report%20final.pdf?x").c_str(), u".pdf"));
}

TEST_F(CommandsTest, SaveAsCopiesByteForByte)
{
    ShowDocument(2);
    gPluginMode = true;
    // The address lives on the C heap and is released with free; null makes this a window without
    // one.
    free(win->sourceUrl);
    win->sourceUrl = nullptr;
    const std::string target = m_dir.Path() + "/copy.pdf";
    // The proposed name is "filename" for a window without an address.
    QueueAutomationAnswer(FILEOPENORD, {InspectDialog([](HWND hDlg) {
                                            // Runs when the dialog is open and before the path is
                                            // typed, so it sees the name the dialog proposes.
                                            WCHAR t[64]{};
                                            GetDlgItemTextW(hDlg, edt1, t, 64);
                                            EXPECT_EQ(u"filename", std::u16string(t));
                                        }),
                                        TypeText(edt1, W(target)), PressButton(IDOK)});
    Command(CmdSaveAs);
    EXPECT_EQ(ReadFile(m_path), ReadFile(target));
    EXPECT_EQ(0, ExitStatus("qpdf --check '" + target + "'"));
    // A local document's copy carries no zone mark.
    EXPECT_LT(file::GetZoneId(W(target).c_str()), 3);

    // Over an existing file, confirmed: replaced; the name without extension gets ".pdf".
    ASSERT_TRUE(file::WriteAll(W(target).c_str(), "old", 3));
    // A mode the file would be unlikely to get by default. It is checked after the save to show
    // that replacing the contents keeps the target's permissions.
    chmod(target.c_str(), 0640);
    QueueAutomationAnswer(FILEOPENORD,
                          {TypeText(edt1, W(m_dir.Path() + "/copy")), PressButton(IDOK)});
    // The completed name "copy.pdf" exists, so the dialog asks before replacing it. The question
    // has a queue of its own and needs its own answer.
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    Command(CmdSaveAs);
    EXPECT_EQ(ReadFile(m_path), ReadFile(target));
    struct stat st {};
    stat(target.c_str(), &st);
    EXPECT_EQ(0640u, st.st_mode & 0777);

    // The source itself: success, nothing written.
    struct stat before {};
    // The inode tells whether the file was replaced: writing a temporary file and renaming it over
    // the document would give a new one, even with identical bytes.
    stat(m_path.c_str(), &before);
    AnswerSave(m_path);
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    Command(CmdSaveAs);
    struct stat after {};
    stat(m_path.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The question about replacing is answered with Yes. A box closed with OK would be a failure
    // message, so there must be no such line in the log.
    EXPECT_FALSE(LogHas("msgbox: press ok"));

    // Cancelled: nothing.
    QueueAutomationAnswer(FILEOPENORD, {PressButton(IDCANCEL)});
    // No file and no message is expected, and the queue holds no further answer; the command just
    // has to return.
    Command(CmdSaveAs);
}

TEST_F(CommandsTest, SaveAsWebDocumentProposesItsNameAndMarksTheCopy)
{
    ShowDocument(1);
    gPluginMode = true;
    // 64 zeroed units hold the 48 of the address, so the copy below stays terminated without
    // writing a zero. It is on the C heap like the address a window owns.
    win->sourceUrl = static_cast<WCHAR*>(calloc(64, sizeof(WCHAR)));
    std::u16string url = u"https://example.org/files/report%20final.pdf?x=1";
    std::copy(url.begin(), url.end(), win->sourceUrl);
    const std::string target = m_dir.Path() + "/web.pdf";
    QueueAutomationAnswer(FILEOPENORD, {InspectDialog([](HWND hDlg) {
                                            WCHAR t[64]{};
                                            GetDlgItemTextW(hDlg, edt1, t, 64);
                                            // The proposal is the last part of the address with
                                            // %20 decoded and without query and ".pdf".
                                            EXPECT_EQ(u"report final", std::u16string(t));
                                        }),
                                        TypeText(edt1, W(target)), PressButton(IDOK)});
    Command(CmdSaveAs);
    EXPECT_EQ(ReadFile(m_path), ReadFile(target));
    // The counterpart of the local document's check: a copy of something from the Internet zone is
    // marked with zone 3.
    EXPECT_EQ(3, file::GetZoneId(W(target).c_str()));
}

TEST_F(CommandsTest, SaveAsTextExport)
{
    ShowDocument(2);
    const std::string target = m_dir.Path() + "/doc.txt";
    // The chosen name ends in ".txt", and that makes the save a text export rather than a copy.
    AnswerSave(target);
    Command(CmdSaveAs);
    std::string text = ReadFile(target);
    ASSERT_GE(text.size(), 3u);
    // The UTF-8 byte order mark comes first; it is cut off again before the words are compared,
    // since it would stick to the first word.
    EXPECT_EQ("\xEF\xBB\xBF", text.substr(0, 3));
    EXPECT_NE(std::string::npos, text.find("\r\n"));
    // Each line feed must follow a carriage return. Looking one byte back is within the text
    // because the three bytes of the mark come before the first line.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        EXPECT_EQ('\r', text[at - 1]) << "at " << at;
    // pdftotext reads the same file independently. It arranges lines in its own way, so the two
    // texts are compared as sets of words.
    std::string words = Capture("pdftotext -enc UTF-8 '" + m_path + "' - 2>/dev/null");
    EXPECT_EQ(Words(words), Words(text.substr(3)));
}

TEST_F(CommandsTest, FailedSaveLeavesTheTargetAndSaysWhy)
{
    ShowDocument(3);
    const std::string target = m_dir.Path() + "/kept.pdf";
    const std::string old = "the old target's bytes";
    // The target exists with known contents, so a failed save that had already truncated or
    // replaced it would show.
    ASSERT_TRUE(file::WriteAll(W(target).c_str(), old.data(), old.size()));
    // The file size limit stops the copy part-way.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error instead, and that is what the save has to handle.
    auto prev = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Just the soft limit is lowered to 200 bytes. The hard limit stays, so the old value can be
    // set again without special rights.
    small.rlim_cur = 200;
    setrlimit(RLIMIT_FSIZE, &small);
    AnswerSave(target);
    std::u16string caption;
    // Two boxes are expected in this order: the question about replacing the target, then the
    // failure message, whose caption is read before it is closed with OK.
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {InspectDialog([&](HWND hDlg) {
                                                       WCHAR t[64]{};
                                                       GetWindowTextW(hDlg, t, 64);
                                                       caption = t;
                                                   }),
                                                   PressButton(IDOK)});
    Command(CmdSaveAs);
    // Limit and signal apply to the whole process, so they go back before the checks, whatever the
    // checks then find.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(u"Warning", caption);
    EXPECT_EQ(old, ReadFile(target));
    // grep finds no name containing "part" and so ends with a status other than 0.
    EXPECT_NE(0, ExitStatus("ls '" + m_dir.Path() + "' | grep part"))
        << "no temporary file is left behind";

    // The message is a fixed first line, a blank line and a text for the error code. With
    // ERROR_SUCCESS there is nothing to add and the first line stands alone.
    std::u16string msg = SaveFailureMessage(ERROR_DISK_FULL);
    EXPECT_EQ(0u, msg.rfind(u"Failed to save a file\n\n", 0));
    EXPECT_GT(msg.size(), std::u16string(u"Failed to save a file\n\n").size());
    EXPECT_EQ(u"Failed to save a file", SaveFailureMessage(ERROR_SUCCESS));
}

// Rename moves the file and its marks, in one rename on the same file system and as a whole copy
// with the originals removed on another (a memory file system beside the build folder's). A
// move that cannot be done whole (onto a folder there) leaves everything as it was, and what it
// says is no "Incorrect function.".
TEST_F(CommandsTest, RenameMovesTheFileWholeAlsoToAnotherFileSystem)
{
    ShowDocument(2);
    const std::string original = ReadFile(m_path);
    const std::string marks = "# the marks\n";
    struct stat here {
    }, shm{};
    // The device numbers of the two folders decide whether a rename between them is possible at
    // all.
    ASSERT_EQ(0, stat(m_dir.Path().c_str(), &here));
    TempDir elsewhere("/dev/shm");
    const bool otherFileSystem = !elsewhere.Path().empty() &&
                                 stat(elsewhere.Path().c_str(), &shm) == 0 &&
                                 shm.st_dev != here.st_dev;
    // With both folders on one file system, the second case would repeat the first and the copying
    // path would go untested, so the test is skipped.
    if (!otherFileSystem) GTEST_SKIP() << "no memory file system at /dev/shm";
    const std::string folder = elsewhere.Path() + "/folder";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string kept = m_dir.Path() + "/kept.pdf";
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before it is moved.
    std::ofstream(kept) << original;
    // A file cannot take the place of a folder. The error must come back as ERROR_DIRECTORY, and
    // the file must still be whole at its old place.
    EXPECT_EQ(ERROR_DIRECTORY, Win32ErrorFromErrno(MoveFileWhole(kept, folder)));
    EXPECT_EQ(original, ReadFile(kept));
    EXPECT_NE(std::u16string::npos, SaveFailureMessage(ERROR_NOT_SAME_DEVICE)
                                        .find(u"cannot move the file to a different disk drive"));

    // The second case starts from the result of the first, so the document goes from doc.pdf to
    // renamed.pdf and from there to the other file system.
    const struct {
        const char* name;
        std::string target;
    } kCases[] = {
        {"same file system", m_dir.Path() + "/renamed.pdf"},
        {"another file system", elsewhere.Path() + "/moved.pdf"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // In the first round the window may have no path yet, and m_path is used; later the path
        // left by the previous rename is the source.
        const std::string from = Utf16ToUtf8String(
            win->loadedFilePath != nullptr ? std::u16string(win->loadedFilePath) : W(m_path));
        free(win->loadedFilePath);
        win->loadedFilePath = str::Dup(W(from).c_str());
        // The marks lie beside the document under its name plus ".smx". Rename has to take this
        // file along, or the marks would lose their document.
        std::ofstream(from + ".smx") << marks;
        chmod(from.c_str(), 0640);
        AnswerSave(c.target);
        bool told = false;
        // An answer for a box that should not appear. If a failure is reported after all, the test
        // is not stuck in it and told becomes true; otherwise the answer stays unused and is
        // cleared below.
        QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX,
                              {InspectDialog([&](HWND) { told = true; }), PressButton(IDOK)});
        // Plug-in mode is off in this test; with it on, this command does nothing.
        Command(580);
        EXPECT_EQ(original, ReadFile(c.target));
        EXPECT_EQ(marks, ReadFile(c.target + ".smx"));
        struct stat st {};
        ASSERT_EQ(0, stat(c.target.c_str(), &st));
        // The permissions must survive on both paths, including the one that creates a new file by
        // copying.
        EXPECT_EQ(0640u, st.st_mode & 0777);
        ASSERT_NE(nullptr, win->loadedFilePath);
        EXPECT_EQ(W(c.target), std::u16string(win->loadedFilePath));
        EXPECT_NE(0, access(from.c_str(), F_OK)) << "the original is gone";
        EXPECT_NE(0, access((from + ".smx").c_str(), F_OK));
        EXPECT_FALSE(told) << "no failure to tell";
        ClearAutomationAnswers();
        // The -a option lists names that begin with a dot as well, so a hidden temporary file
        // would be found too.
        EXPECT_NE(0,
                  ExitStatus("ls -a '" + elsewhere.Path() + "' '" + m_dir.Path() + "' | grep part"))
            << "no copy is left beside a target";
    }
}

TEST_F(CommandsTest, LinkDataOfTheHelpViewerSavedUnderTheAddressFileName)
{
    ShowDocument(1);
    const std::string target = m_dir.Path() + "/chosen.bin";
    QueueAutomationAnswer(FILEOPENORD, {InspectDialog([](HWND hDlg) {
                                            WCHAR t[64]{};
                                            GetDlgItemTextW(hDlg, edt1, t, 64);
                                            // The escapes are UTF-8 bytes: %C3%A9 is one
                                            // character, e with an acute accent. Query and
                                            // fragment are gone, and unlike "Save As" the proposal
                                            // keeps its ending.
                                            EXPECT_EQ(u"r\u00e9sum\u00e9 1.pdf", std::u16string(t));
                                        }),
                                        TypeText(edt1, W(target)), PressButton(IDOK)});
    win->SaveLinkData(u"its://help.chm/files/r%C3%A9sum%C3%A9%201.pdf?dl=1#top",
                      reinterpret_cast<const unsigned char*>("linked"), 6);
    EXPECT_EQ("linked", ReadFile(target));
    // The queued answer was used, which shows that the dialog did appear.
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

TEST_F(CommandsTest, EmbeddedFileSavedThroughTheDialog)
{
    ShowDocument(1);
    const std::string target = m_dir.Path() + "/attached.bin";
    // The destination's value is the attachment's name, and the dialog proposes it with its
    // ending.
    TestDest dest(DestKind::OpenEmbeddedFile, 0, {}, u"attached.bin");
    QueueAutomationAnswer(FILEOPENORD, {InspectDialog([](HWND hDlg) {
                                            WCHAR t[64]{};
                                            GetDlgItemTextW(hDlg, edt1, t, 64);
                                            EXPECT_EQ(u"attached.bin", std::u16string(t));
                                        }),
                                        TypeText(edt1, W(target)), PressButton(IDOK)});
    GotoLinkOfWindow(win, &dest);
    EXPECT_TRUE(dest.saved);
    EXPECT_EQ("attached", ReadFile(target));
    // Without disk access nothing is asked.
    gPolicyRestrictions = Perm_All & ~Perm_DiskAccess;
    TestDest again(DestKind::OpenEmbeddedFile, 0, {}, u"attached.bin");
    GotoLinkOfWindow(win, &again);
    // The destination's own save method was not reached, so the refusal came before any data was
    // unpacked.
    EXPECT_FALSE(again.saved);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

// --- Menus ---

struct MenuEntry {
    // For a sub-menu this is the number of its first entry, because a sub-menu has no command
    // number itself.
    UINT id;
    bool enabled;
    bool popup;
};

// Lists the top level of a menu in order, without separators. The states are asked for by
// position, since sub-menus have no number to ask with.
std::vector<MenuEntry> Entries(HMENU menu)
{
    std::vector<MenuEntry> out;
    for (int i = 0; i < GetMenuItemCount(menu); i++) {
        UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        if (state & MF_SEPARATOR) continue;
        HMENU sub = GetSubMenu(menu, i);
        UINT id = sub != nullptr ? GetMenuItemID(sub, 0) : GetMenuItemID(menu, i);
        out.push_back({id, (state & (MF_GRAYED | MF_DISABLED)) == 0, sub != nullptr});
    }
    return out;
}

// One word for each entry, with ">" before "-": an enabled sub-menu whose first entry is 424 gives
// "424> ", a greyed 425 gives "425- ". The blank after the last entry is part of the expected
// texts.
std::string Describe(const std::vector<MenuEntry>& entries)
{
    std::string s;
    for (const MenuEntry& e : entries)
        s += std::to_string(e.id) + (e.popup ? ">" : "") + (e.enabled ? "" : "-") + " ";
    return s;
}

TEST_F(CommandsTest, CanvasContextMenuByElement)
{
    ShowDocument(1);
    struct Case {
        const char* name;
        PageElementType type;
        const char16_t* value;
        int flags;
        bool none; // no element
        bool selection;
        // Rights taken away for this row; all others are granted.
        uint32_t denied;
        const char* entries; // id, ">" for a sub-menu (named by its entry), "-" for disabled
    };
    const auto L = PageElementType::Link;
    const auto P = PageElementType::PreviewSignature;
    // The seal rows show what each flag bit does: 1 greys 420, 2 greys 421 and 422, and 4 puts a
    // greyed 423 in place of the 424 sub-menu. Flags 5 therefore gives "420- 421 422 423- ".
    // Denied copying empties a link's menu but leaves a seal's alone.
    const Case cases[] = {
        {"plain page", L, nullptr, 0, true, false, 0, "416- 418 "},
        {"plain page, selection", L, nullptr, 0, true, true, 0, "416 418 "},
        {"link with value", L, u"https://example.org", 0, false, false, 0, "416- 428 418 "},
        {"link without value", L, nullptr, 0, false, false, 0, "416- 418 "},
        {"image", PageElementType::Image, nullptr, 0, false, false, 0, "416- 427 418 "},
        {"comment", PageElementType::Comment, u"a note", 0, false, false, 0, "416- 429 418 "},
        {"older signature", PageElementType::Signature, nullptr, 0, false, false, 0, "425- "},
        {"signature, no removal", PageElementType::Signature, nullptr, 0, false, false,
         Perm_RemoveSignature, ""},
        {"seal flags 0", P, nullptr, 0, false, false, 0, "420 421 422 424> "},
        {"seal flags 1", P, nullptr, 1, false, false, 0, "420- 421 422 424> "},
        {"seal flags 2", P, nullptr, 2, false, false, 0, "420 421- 422- 424> "},
        {"seal flags 3", P, nullptr, 3, false, false, 0, "420- 421- 422- 424> "},
        {"seal flags 4", P, nullptr, 4, false, false, 0, "420 421 422 423- "},
        {"seal flags 5", P, nullptr, 5, false, false, 0, "420- 421 422 423- "},
        {"seal flags 6", P, nullptr, 6, false, false, 0, "420 421- 422- 423- "},
        {"seal flags 7", P, nullptr, 7, false, false, 0, "420- 421- 422- 423- "},
        {"copying denied, link", L, u"https://example.org", 0, false, true, Perm_CopySelection, ""},
        {"copying denied, seal", P, nullptr, 0, false, false, Perm_CopySelection,
         "420 421 422 424> "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gPolicyRestrictions = Perm_All & ~c.denied;
        win->showSelection = c.selection;
        TestElement element(c.type, c.value, c.flags);
        HMENU menu = BuildCanvasContextMenu(win, c.none ? nullptr : &element);
        // A missing menu and one without entries count the same, both as the empty text.
        std::string got = menu != nullptr ? Describe(Entries(menu)) : "";
        EXPECT_EQ(c.entries, got);
        if (menu != nullptr) DestroyMenu(menu);
    }
    win->showSelection = false;
}

TEST_F(CommandsTest, CanvasContextMenuCommands)
{
    ShowDocument(1, DM_CONTINUOUS,
                 "/Annots [<< /Type /Annot /Subtype /Link /Rect [60 400 400 450] /Border [0 0 0] "
                 "/A << /S /URI /URI (https://example.org/menu) >> >>]");
    // Loads the page first, so that its link can be found under the point.
    dm()->Engine()->LoadPage(1);
    // PDF rectangles count upwards from the bottom of the page and page points downwards from the
    // top, so y = 370 here falls between 400 and 450 of the annotation's rectangle.
    PointI on = dm()->CvtToScreen(1, PointD{100, 370});
    // "Copy Link Address".
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(428)});
    ShowCanvasContextMenu(win, on.x, on.y);
    std::u16string clip;
    if (OpenClipboard(nullptr)) {
        HANDLE h = GetClipboardData(CF_UNICODETEXT);
        if (h != nullptr) {
            // The text is copied while the memory is locked. The handle belongs to the clipboard
            // and is not freed here. If there is no text, clip stays empty and the comparison
            // below fails.
            clip = static_cast<const WCHAR*>(GlobalLock(h));
            GlobalUnlock(h);
        }
        CloseClipboard();
    }
    EXPECT_EQ(u"https://example.org/menu", clip);
    // Cancelled: nothing; no document: no menu at all.
    QueueAutomationAnswer(AUTOMATION_MENU, {CloseDialog()});
    ShowCanvasContextMenu(win, on.x, on.y);
    // Closing the menu used up the answer, so a menu did appear this time.
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    DisplayModel* keep = win->dm;
    win->dm = nullptr;
    QueueAutomationAnswer(AUTOMATION_MENU, {CloseDialog()});
    ShowCanvasContextMenu(win, on.x, on.y);
    // Without a document the answer is still waiting, which proves that no menu was opened.
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());
    ClearAutomationAnswers();
    // The model goes back into the window, so that it is cleaned up with it.
    win->dm = keep;
}

// Gives the test frame the one thing it lacks: commands sent to it by the key translation reach
// the dispatcher.
static LRESULT FrameCommandsProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_COMMAND) return OnFrameCommand(FindWindowInfoByHwnd(hwnd), hwnd, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Every key a drop-down entry shows is in the frame's table for that entry's command, but the
// bare arrows, Home and End the canvas keeps; a key reaches its command through the frame's
// translation only while the entry would be offered.
// The command of a key in a table, 0 for none.
static int CommandOfKey(const std::vector<ACCEL>& keys, BYTE mods, WORD key)
{
    // The modifiers must match exactly, so Ctrl+L and Ctrl+Shift+L are two different keys and
    // neither is found under the other.
    for (const ACCEL& a : keys)
        if (a.key == key && a.fVirt == (FVIRTKEY | mods)) return static_cast<int>(a.cmd);
    return 0;
}

TEST_F(CommandsTest, TheFramesKeysAreTheMenusHints)
{
    const std::vector<ACCEL> keys = FrameAccelerators();
    auto commandOf = [&](BYTE mods, WORD key) { return CommandOfKey(keys, mods, key); };
    const struct {
        BYTE mods;
        // Function keys are written as an offset from F1: VK_F1 + 1 is F2 and VK_F1 + 11 is F12.
        WORD key;
        // Zero means that the key must not be in the table, as for the bare Right and Home keys at
        // the end.
        int command;
    } kKeys[] = {
        {FCONTROL, 'O', 397},
        {FCONTROL, 'W', 398},
        {FCONTROL, 'S', 399},
        {0, VK_F1 + 1, 580},
        {FCONTROL, 'P', 400},
        {FCONTROL, 'D', 405},
        {FCONTROL, 'Q', 401},
        {FCONTROL, '6', 406},
        {FCONTROL, '7', 407},
        {FCONTROL, '8', 408},
        {FCONTROL | FSHIFT, VK_OEM_MINUS, 411},
        {FCONTROL | FSHIFT, VK_OEM_PLUS, 412},
        {FCONTROL, 'L', 414},
        {FCONTROL | FSHIFT, 'L', 417},
        {0, VK_F1 + 11, 413},
        {FCONTROL, 'A', 418},
        {FCONTROL, 'C', 416},
        {FCONTROL, 'G', 434},
        {FALT, VK_LEFT, 558},
        {FALT, VK_RIGHT, 559},
        {FCONTROL, 'F', 435},
        {FCONTROL, '0', 440},
        {FCONTROL, '1', 441},
        {FCONTROL, '2', 442},
        {FCONTROL, '3', 456},
        {FCONTROL, 'Y', 457},
        {FCONTROL, VK_INSERT, 416},
        {FCONTROL, VK_OEM_PLUS, CmdZoomIn},
        {FCONTROL, VK_ADD, CmdZoomIn},
        {FCONTROL, VK_OEM_MINUS, CmdZoomOut},
        {FCONTROL, VK_SUBTRACT, CmdZoomOut},
        {0, VK_F1 + 2, CmdFindNext},
        {FSHIFT, VK_F1 + 2, CmdFindPrev},
        {0, VK_RIGHT, 0},
        {0, VK_HOME, 0},
    };
    for (const auto& k : kKeys) {
        SCOPED_TRACE(k.command);
        EXPECT_EQ(k.command, commandOf(k.mods, k.key));
    }
    // The two rows with command 0 are not in the table. As the counts are equal, the table holds
    // no key without a row here; a new key needs a new row.
    EXPECT_EQ(std::size(kKeys) - 2, keys.size());

    // Ctrl+A through the frame's translation, and refused with copying denied; Ctrl+P refused
    // while the host hides its toolbar button.
    ShowDocument(2);
    // From here on the frame handles WM_COMMAND, because the translated key has to have its effect
    // and not just be recognised.
    SetWindowLongPtrW(m_frame, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FrameCommandsProc));
    BYTE state[256]{};
    // The high bit marks a key as held down, so the A below arrives as Ctrl+A.
    state[VK_CONTROL] = 0x80;
    SetKeyboardState(state);
    // The key goes to the canvas, where the focus usually is, and must still reach the frame's
    // command.
    MSG selectAll{m_canvas, WM_KEYDOWN, 'A', 1, 0, {}};
    gPolicyRestrictions = Perm_All & ~Perm_CopySelection;
    // With copying denied the key is still taken, so it goes no further, but nothing gets
    // selected.
    EXPECT_TRUE(TranslateFrameAccelerator(&selectAll));
    EXPECT_FALSE(win->showSelection);
    gPolicyRestrictions = Perm_All;
    EXPECT_TRUE(TranslateFrameAccelerator(&selectAll));
    EXPECT_TRUE(win->showSelection);
    // With a second argument that is not this window, the same key is not translated.
    EXPECT_FALSE(TranslateFrameAccelerator(&selectAll, reinterpret_cast<WindowInfo*>(1)));
    // Makes sure that the entry changed below is the print button; otherwise a reordered table
    // would make the next checks meaningless.
    ASSERT_EQ(CmdPrint, gToolbarButtons[1].cmdId);
    const uint32_t print = gToolbarButtons[1].flags;
    // The button table is global, so its flags are kept and put back right after the check.
    gToolbarButtons[1].flags = kToolbarHidden;
    EXPECT_FALSE(IsCommandOfferedToKeys(win, CmdPrint));
    gToolbarButtons[1].flags = print;
    EXPECT_TRUE(IsCommandOfferedToKeys(win, CmdPrint));
    win->sidebarPolicy = kSidebarPolicyNever;
    EXPECT_FALSE(IsCommandOfferedToKeys(win, 413));
    BYTE none[256]{};
    // The keyboard state belongs to the thread; left as it was, Ctrl would still seem to be held
    // in the tests that follow.
    SetKeyboardState(none);
}

// The e-book window's keys are the hints of the entries it shows; the entries it leaves out
// (Save As, Rename, Print, Back, Forward, Find) bring none, and Open's key needs disk access.
TEST(EbookWindowKeys, AreTheHintsOfItsMenus)
{
    const std::vector<ACCEL> keys = EbookAccelerators();
    // The same key can mean something else than in the main frame: Ctrl+L is 417 here and 414
    // there, and Ctrl+Shift+L has no command at all.
    const struct {
        BYTE mods;
        WORD key;
        int command;
    } kKeys[] = {
        {FCONTROL, 'O', 397},        {FCONTROL, 'W', 398}, {FCONTROL, 'D', 405},
        {FCONTROL, 'Q', 401},        {FCONTROL, '6', 406}, {FCONTROL, '7', 407},
        {FCONTROL, 'L', 417},        {FCONTROL, 'G', 434}, {FCONTROL, 'S', 0},
        {0, VK_F1 + 1, 0},           {FCONTROL, 'P', 0},   {FALT, VK_LEFT, 0},
        {FALT, VK_RIGHT, 0},         {FCONTROL, 'F', 0},   {0, VK_RIGHT, 0},
        {FCONTROL | FSHIFT, 'L', 0},
    };
    for (const auto& k : kKeys) {
        SCOPED_TRACE(std::to_string(k.key) + " " + std::to_string(k.command));
        EXPECT_EQ(k.command, CommandOfKey(keys, k.mods, k.key));
    }
    // Eight rows above have a command, so the table has no key beyond them.
    EXPECT_EQ(8u, keys.size());
    // This test has no fixture to restore the policy, so it does so itself.
    const uint32_t policy = gPolicyRestrictions;
    gPolicyRestrictions = Perm_All & ~Perm_DiskAccess;
    EXPECT_FALSE(IsEbookCommandOfferedToKeys(397));
    EXPECT_TRUE(IsEbookCommandOfferedToKeys(434));
    gPolicyRestrictions = policy;
    EXPECT_TRUE(IsEbookCommandOfferedToKeys(397));
}

// The signing tool's visible signature of in, written to out: its command line.
std::string SignCommand(const std::string& in, const std::string& out, const std::string& rect)
{
    // The assignments in front are environment variables for this one command. Leak detection is
    // off, so that a leak report cannot change the exit status the test relies on.
    return std::string("LSAN_OPTIONS=detect_leaks=0 ZELVANE_PFX_PASSWORD=pw ") + ZELVANE_PDFTOOL +
           " sign '" + in + "' '" + out + "' --pfx '" + ZELVANE_SIGN_KEYS +
           "/rsa.p12' --page 1 --rect " + rect + " --text Signer";
}

// Documents signed by the signing tool, once and then again: the newest signature offers
// "Remove Signature" with "Confirm Removal", which reaches the callback with that signature; one
// with a later revision has the entry disabled, in the canvas menu and in the signatures tree.
TEST_F(CommandsTest, RemovalEntriesOfSignaturesWithAndWithoutALaterRevision)
{
    // Three files in a chain: plain, signed once, and that one signed again. The signatures get
    // different rectangles, so each can be found under a point of its own.
    std::vector<TextPage> pages(1);
    pages[0].content = TextLines({"A document to sign"});
    const std::string plain = m_dir.Path() + "/plain.pdf";
    ASSERT_TRUE(TextPages(pages).Write(plain));
    const std::string once = m_dir.Path() + "/once.pdf", twice = m_dir.Path() + "/twice.pdf";
    ASSERT_EQ(0, ExitStatus(SignCommand(plain, once, "72,100,200,60")));
    ASSERT_EQ(0, ExitStatus(SignCommand(once, twice, "72,250,200,60")));
    // The length of the file at the time of signing is the size of that signature's revision,
    // since signing again appends to the file.
    const auto onceSize = static_cast<unsigned int>(ReadFile(once).size());
    const auto twiceSize = static_cast<unsigned int>(ReadFile(twice).size());

    static std::vector<unsigned int> removed; // the revision of each signature the callback got
    using ElementFn = void (*)(WindowInfo*, PageElement*);
    // Zero is recorded when the element is no signature, so a wrong element shows up as a wrong
    // number.
    ElementFn remove = [](WindowInfo*, PageElement* e) {
        auto* sig = dynamic_cast<PdfSignature*>(e);
        removed.push_back(sig != nullptr ? sig->GetRevisionSize() : 0);
    };
    g_PluginCallbackTable.pfnSlot12 = reinterpret_cast<void*>(remove);

    struct Case {
        const std::string* file;
        std::vector<unsigned int> revisions; // of its signatures, oldest first
    } cases[] = {{&once, {onceSize}}, {&twice, {onceSize, twiceSize}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.file);
        // Each file needs a fresh model; the loop deletes the old one at its end.
        Show(*c.file, DM_CONTINUOUS, 50);
        auto* engine = static_cast<PdfEngineImpl*>(dm()->Engine());
        engine->LoadPage(1);
        Vec<PdfSignature*>* signatures = engine->GetSignedSignatures();
        ASSERT_EQ(c.revisions.size(), signatures->Size());
        std::vector<unsigned int> revisions;
        for (PdfSignature* sig : *signatures)
            revisions.push_back(sig->GetRevisionSize());
        // Sorted by size, which is also oldest first, so the test does not depend on the order the
        // engine lists them in.
        std::sort(revisions.begin(), revisions.end());
        ASSERT_EQ(c.revisions, revisions);
        const auto length = static_cast<unsigned int>(ReadFile(*c.file).size());
        std::unique_ptr<DocTosItem> tree(engine->GetTosTree());
        for (PdfSignature* sig : *signatures) {
            // The newest signature covers the file to its end. In the twice signed file the first
            // one has the size of the once signed file, which is less than the length, so it
            // counts as older.
            const bool newest = sig->GetRevisionSize() == length;
            SCOPED_TRACE(newest ? "newest" : "older");
            RectD r = sig->GetRect();
            // The middle of the signature, clear of its borders.
            PointI at = dm()->CvtToScreen(sig->GetPageNo(), PointD{r.x + r.dx / 2, r.y + r.dy / 2});
            std::unique_ptr<PageElement> element(dm()->GetElementAtPos(at));
            ASSERT_NE(nullptr, element);
            ASSERT_EQ(PageElementType::Signature, element->GetType());
            HMENU menu = BuildCanvasContextMenu(win, element.get());
            ASSERT_NE(nullptr, menu);
            EXPECT_EQ(newest ? "426> " : "425- ", Describe(Entries(menu)));
            DestroyMenu(menu);

            // "Confirm Removal" chosen in the canvas menu, then in the signatures tree's.
            removed.clear();
            // For an older signature the menu has no entry 426 to choose, so the same answer leads
            // to no call.
            QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(426)});
            ShowCanvasContextMenu(win, at.x, at.y);
            DocTosItem* node = nullptr;
            // Searches the top level of the tree. The revision size identifies the signature, as
            // each one has a different size.
            for (DocTocItem* i = tree.get(); i != nullptr && node == nullptr; i = i->next) {
                auto* item = dynamic_cast<PdfTosItem*>(i);
                if (item != nullptr && item->field != nullptr &&
                    item->field->GetRevisionSize() == sig->GetRevisionSize())
                    node = item;
            }
            ASSERT_NE(nullptr, node) << "no node in the signatures tree";
            QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(426)});
            ShowSignatureTreeMenu(win, m_frame, node, 10, 10);
            // For the newest signature one call from each of the two menus, both with its
            // revision; for an older one none.
            const std::vector<unsigned int> want =
                newest ? std::vector<unsigned int>{sig->GetRevisionSize(), sig->GetRevisionSize()}
                       : std::vector<unsigned int>{};
            EXPECT_EQ(want, removed);
            ClearAutomationAnswers();
        }
        // The tree goes before the model, since its nodes point to signatures of the engine.
        tree.reset();
        // Without the removal right neither menu offers it.
        gPolicyRestrictions = Perm_All & ~Perm_RemoveSignature;
        RectD r = signatures->At(0)->GetRect();
        std::unique_ptr<PageElement> element(dm()->GetElementAtPos(
            dm()->CvtToScreen(signatures->At(0)->GetPageNo(), PointD{r.x + 1, r.y + 1})));
        // The menu of an older signature loses its greyed entry too, so no menu remains to show.
        EXPECT_EQ(nullptr, BuildCanvasContextMenu(win, element.get()));
        gPolicyRestrictions = Perm_All;
        // Show would overwrite this pointer, so the model is deleted here before the next file is
        // opened.
        delete win->dm;
        win->dm = nullptr;
    }
}

TEST_F(CommandsTest, MenuStates)
{
    // Without a document the 47 commands are disabled wherever they appear.
    for (int cmd = 390; cmd <= 395; cmd++) {
        HMENU menu = BuildMenuBarDropDown(win, cmd);
        ASSERT_NE(nullptr, menu);
        for (int id : kDisabledWithoutDocument) {
            UINT state = GetMenuState(menu, static_cast<UINT>(id), MF_BYCOMMAND);
            // GetMenuState answers -1 for a command the menu does not contain. Those are skipped,
            // as the list covers all six drop-downs together.
            if (state != static_cast<UINT>(-1)) {
                EXPECT_TRUE(state & MF_GRAYED) << cmd << " " << id;
            }
        }
        DestroyMenu(menu);
    }
    // 396 is the first number after the six drop-downs, so there is no menu to build.
    EXPECT_EQ(nullptr, BuildMenuBarDropDown(win, 396));

    ShowDocument(1);
    // With a document, "Send by E-mail..." stays disabled: nothing here takes the document;
    // Rename is there to choose.
    HMENU file = BuildMenuBarDropDown(win, 390);
    ASSERT_NE(nullptr, file);
    EXPECT_TRUE(GetMenuState(file, 404, MF_BYCOMMAND) & MF_GRAYED);
    EXPECT_FALSE(GetMenuState(file, 580, MF_BYCOMMAND) & MF_GRAYED);
    DestroyMenu(file);
    struct Case {
        float zoom;
        std::vector<UINT> checked;
    };
    // 100% marks two entries, "actual size" (441) and 100% (451). 33 equals none of the fixed
    // steps, so the custom entry 457 is marked, and -2 marks "fit width".
    const Case cases[] = {{100, {441, 451}}, {33, {457}}, {200, {448}}, {-2, {442}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        dm()->ZoomTo(c.zoom);
        HMENU menu = BuildMenuBarDropDown(win, 393);
        std::vector<UINT> checked;
        for (const ZoomCommand& z : kZoomCommands)
            if (GetMenuState(menu, static_cast<UINT>(z.cmdId), MF_BYCOMMAND) & MF_CHECKED)
                checked.push_back(static_cast<UINT>(z.cmdId));
        // Sorting brings equal numbers together, which std::unique needs to remove them; a command
        // that occurs more than once in the table then counts once.
        std::sort(checked.begin(), checked.end());
        checked.erase(std::unique(checked.begin(), checked.end()), checked.end());
        EXPECT_EQ(c.checked, checked);
        EXPECT_FALSE(GetMenuState(menu, 441, MF_BYCOMMAND) & MF_GRAYED);
        DestroyMenu(menu);
    }
    // The view menu: the layout's radio mark and the continuous check.
    dm()->ChangeDisplayMode(DM_CONTINUOUS_FACING);
    // The layout and the continuous setting are shown by separate marks: continuous facing has 407
    // and 409 checked, but not 406.
    HMENU view = BuildMenuBarDropDown(win, 391);
    EXPECT_TRUE(GetMenuState(view, 407, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_FALSE(GetMenuState(view, 406, MF_BYCOMMAND) & MF_CHECKED);
    EXPECT_TRUE(GetMenuState(view, 409, MF_BYCOMMAND) & MF_CHECKED);
    DestroyMenu(view);
    // Policies: without FullscreenAccess and CopySelection their entries are not there.
    gPolicyRestrictions = Perm_All & ~(Perm_FullscreenAccess | Perm_CopySelection);
    view = BuildMenuBarDropDown(win, 391);
    std::string got = Describe(Entries(view));
    // The whole list is compared, so this also fixes the order and shows that the denied entries
    // are absent and not merely greyed.
    EXPECT_EQ("406 407 408 409 411 412 413 415 ", got);
    DestroyMenu(view);
}

} // namespace

namespace {

TEST_F(CommandsTest, MenuBarStripSwitchesDropDowns)
{
    ShowDocument(1);
    win->hwndMenuBar = CreateWindowExW(0, TOOLBARCLASSNAMEW, u"", WS_CHILD | WS_VISIBLE, 0, 0, 400,
                                       20, m_frame, nullptr, nullptr, nullptr);
    // A toolbar has to be told the size of the button structure before buttons are added.
    SendMessageW(win->hwndMenuBar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    TBBUTTON buttons[6]{};
    for (int i = 0; i < 6; i++) {
        buttons[i].iBitmap = I_IMAGENONE;
        // The buttons carry the numbers of the six drop-downs, so the strip can be searched by
        // command below.
        buttons[i].idCommand = CmdMenuBarFirst + i;
        buttons[i].fsState = TBSTATE_ENABLED;
        buttons[i].fsStyle = BTNS_BUTTON;
    }
    SendMessageW(win->hwndMenuBar, TB_ADDBUTTONSW, 6, reinterpret_cast<LPARAM>(buttons));
    HWND strip = win->hwndMenuBar;
    // The key is posted, not sent: the menu's own message loop has to pick it up after the
    // inspection has returned.
    auto key = [](UINT vk) {
        return InspectDialog([vk](HWND menu) { PostMessageW(menu, WM_KEYDOWN, vk, 1); });
    };
    struct Case {
        const char* name;
        int open;
        UINT vk;
        int posted;
    };
    // Right in "&Help" opens "&File"; Left in "&File" opens "&Help".
    const Case cases[] = {{"right from help", 395, VK_RIGHT, 390},
                          {"left from file", 390, VK_LEFT, 395},
                          {"right from view", 391, VK_RIGHT, 392}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueAutomationAnswer(AUTOMATION_MENU, {key(c.vk)});
        OpenMenuBarDropDown(win, m_frame, c.open);
        // The neighbouring drop-down is not opened from inside the closing one. Its command is
        // posted to the frame, and the order wraps at both ends.
        EXPECT_EQ(c.posted, PostedCommand());
        // The button is shown as normal again afterwards.
        EXPECT_FALSE(SendMessageW(strip, TB_GETSTATE, static_cast<WPARAM>(c.open), 0) &
                     TBSTATE_PRESSED);
    }
    // Moving the mouse onto another strip button opens its drop-down.
    RECT rc{};
    // The rectangle is asked for by command number, and the middle of that button is where the
    // mouse will be moved to.
    SendMessageW(strip, TB_GETRECT, 393, reinterpret_cast<LPARAM>(&rc));
    QueueAutomationAnswer(AUTOMATION_MENU, {InspectDialog([&](HWND) {
                              PostMessageW(
                                  strip, WM_MOUSEMOVE, 0,
                                  MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2));
                          })});
    OpenMenuBarDropDown(win, m_frame, 390);
    EXPECT_EQ(393, PostedCommand());
    // Through the dispatch only outside plug-in mode.
    gPluginMode = true;
    // The answer stays in the queue, which shows that no drop-down opened; it is then cleared so
    // that nothing later uses it.
    QueueAutomationAnswer(AUTOMATION_MENU, {CloseDialog()});
    Command(390);
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());
    ClearAutomationAnswers();
}

} // namespace

namespace {

TEST_F(CommandsTest, SaveAsWritesModifiedMarksBesideTheNewFile)
{
    ShowDocument(1);
    // Whether marks go into the document is a global preference, so it is kept here and put back
    // at the end.
    bool intoDocument = gGlobalPrefs->AnnotationDefaults.SaveIntoDocument;
    gGlobalPrefs->AnnotationDefaults.SaveIntoDocument = false;
    win->userAnnotations = new Vec<PageAnnotation>();
    PageAnnotation mark;
    mark.type = PageAnnotationType::Highlight;
    mark.pageNo = 1;
    mark.rect = RectD{72, 80, 200, 14};
    mark.color = PageAnnotationColor{255, 255, 0, 128};
    // One highlight stands for the user's unsaved marks; annotationsModified is what tells the
    // save that they are still to be written.
    win->userAnnotations->Append(mark);
    win->annotationsModified = true;

    const std::string target = m_dir.Path() + "/marked.pdf";
    AnswerSave(target);
    Command(CmdSaveAs);
    EXPECT_EQ(ReadFile(m_path), ReadFile(target)) << "the marks stay out of the copy";
    // The loaded list belongs to the caller, hence the unique_ptr.
    std::unique_ptr<Vec<PageAnnotation>> saved{LoadFileModifications(W(target).c_str())};
    ASSERT_NE(nullptr, saved);
    ASSERT_EQ(1u, saved->Size());
    EXPECT_EQ(PageAnnotationType::Highlight, saved->At(0).type);
    // The marks were written beside the copy, not beside the open document, so they still count as
    // unsaved.
    EXPECT_TRUE(win->annotationsModified) << "the document's own file is still behind";

    // Saved over the document itself: the marks are written and no longer pending.
    AnswerSave(m_path);
    // The document itself is an existing file, so the question about replacing it comes up.
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    Command(CmdSaveAs);
    std::unique_ptr<Vec<PageAnnotation>> own{LoadFileModifications(W(m_path).c_str())};
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(1u, own->Size());
    EXPECT_FALSE(win->annotationsModified);

    // Saved into the document: the copy carries the mark as an annotation, no side file.
    gGlobalPrefs->AnnotationDefaults.SaveIntoDocument = true;
    // The save before cleared this flag, so it is set again to give the next save something to
    // write.
    win->annotationsModified = true;
    const std::string inside = m_dir.Path() + "/inside.pdf";
    AnswerSave(inside);
    Command(CmdSaveAs);
    std::string bytes = ReadFile(inside);
    // The copy begins with the unchanged bytes of the original, so what was already in the file, a
    // signature for instance, is not rewritten.
    EXPECT_EQ(0u, bytes.rfind(ReadFile(m_path), 0)) << "an update appended to the original";
    EXPECT_NE(std::string::npos, bytes.find("/Highlight"));
    EXPECT_EQ(0, ExitStatus("qpdf --check '" + inside + "'"));
    // With the mark inside the document, a side file would show it a second time.
    EXPECT_FALSE(file::Exists(W(inside + ".smx").c_str()));
    gGlobalPrefs->AnnotationDefaults.SaveIntoDocument = intoDocument;
}

} // namespace

namespace {

TEST_F(CommandsTest, OptionsAndLanguage)
{
    ShowDocument(1);
    // A copy of the text, because changing the language replaces the string the preference points
    // to.
    char* keep = gGlobalPrefs->UiLanguage != nullptr ? strdup(gGlobalPrefs->UiLanguage) : nullptr;
    // 553: the second language of the list chosen.
    QueueAutomationAnswer(IDD_CHANGE_LANGUAGE, {ChooseRow(1), PressButton(IDOK)});
    // Rows count from 0, so ChooseRow(1) is the second language, the same index that is asked for
    // below.
    Command(553);
    ASSERT_NE(nullptr, gGlobalPrefs->UiLanguage);
    EXPECT_STREQ(GetLanguageCodeByIndex(1), gGlobalPrefs->UiLanguage);
    // Cancelled: nothing changes.
    QueueAutomationAnswer(IDD_CHANGE_LANGUAGE, {ChooseRow(0), PressButton(IDCANCEL)});
    // A different row is chosen before cancelling, so that a dialog applying its choice anyway
    // would be noticed.
    Command(553);
    EXPECT_STREQ(GetLanguageCodeByIndex(1), gGlobalPrefs->UiLanguage);
    SetUILanguage(keep != nullptr ? keep : "en");
    free(keep);

    // 552 needs the right to save preferences: without it no dialog is shown.
    gPolicyRestrictions = Perm_All & ~Perm_SavePreferences;
    QueueAutomationAnswer(IDD_DIALOG_SETTINGS, {PressButton(IDCANCEL)});
    Command(552);
    // The unused answer proves that no dialog appeared. It is left in the queue on purpose: the
    // next call, with the right restored, has to use it up.
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount());
    gPolicyRestrictions = Perm_All;
    Command(552);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
}

} // namespace

namespace {

TEST_F(CommandsTest, SettingDropDownAndPopupStates)
{
    ShowDocument(1);
    HWND toolbar = CreateWindowExW(0, TOOLBARCLASSNAMEW, u"", WS_CHILD | WS_VISIBLE, 0, 0, 400, 30,
                                   m_frame, nullptr, nullptr, nullptr);
    SendMessageW(toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    TBBUTTON button{};
    button.iBitmap = I_IMAGENONE;
    button.idCommand = CmdSetting;
    button.fsState = TBSTATE_ENABLED;
    button.fsStyle = BTNS_BUTTON;
    SendMessageW(toolbar, TB_ADDBUTTONSW, 1, reinterpret_cast<LPARAM>(&button));
    // The notification a toolbar sends when a drop-down button is pressed, filled in by hand.
    NMTOOLBARW tb{};
    tb.hdr.hwndFrom = toolbar;
    tb.hdr.idFrom = IdToolbar;
    tb.hdr.code = TBN_DROPDOWN;
    tb.iItem = CmdSetting;
    // The "Setting" drop-down offers language, time stamp and appearance; the choice is posted.
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(801)});
    EXPECT_EQ(TBDDRET_DEFAULT, OnFrameNotify(win, m_frame, IdToolbar, &tb.hdr));
    // The chosen entry is not carried out inside the notification but posted to the frame.
    EXPECT_EQ(801, PostedCommand());
    // Without InternetAccess "Time Stamp" is not there to choose.
    gPolicyRestrictions = Perm_All & ~Perm_InternetAccess;
    // The same choice again: entry 801 is missing now, so nothing is chosen and nothing posted.
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(801)});
    OnFrameNotify(win, m_frame, IdToolbar, &tb.hdr);
    EXPECT_EQ(0, PostedCommand());
    ClearAutomationAnswers();
    // Notifications of others are passed on.
    NMHDR other{toolbar, IdToolbar, static_cast<UINT>(NM_CLICK)};
    // -1 means that the notification was not handled, so the frame can treat it in its usual way.
    EXPECT_EQ(-1, OnFrameNotify(win, m_frame, IdToolbar, &other));

    // WM_INITMENUPOPUP: a popup of the frame's own menu gets its states; without a document the
    // 47 commands are disabled.
    HMENU popup =
        BuildMenuFromDefs(menuDefEbookGoTo, std::size(menuDefEbookGoTo), CreatePopupMenu(), 0);
    // The states are set when a popup is about to open, so the same menu changes with the window:
    // 430 is enabled with a document and grey without one.
    OnFrameInitMenuPopup(win, popup);
    EXPECT_FALSE(GetMenuState(popup, 430, MF_BYCOMMAND) & MF_GRAYED);
    DisplayModel* keep = win->dm;
    win->dm = nullptr;
    OnFrameInitMenuPopup(win, popup);
    EXPECT_TRUE(GetMenuState(popup, 430, MF_BYCOMMAND) & MF_GRAYED);
    // The model is put back before the fixture cleans up.
    win->dm = keep;
    DestroyMenu(popup);
    DestroyWindow(toolbar);
}

} // namespace

namespace {

TEST_F(CommandsTest, PropertiesWindowOncePerFrame)
{
    ShowDocument(2);
    // The list is global, so the test counts from what is there already.
    const size_t before = gPropertiesWindows.Size();
    Command(405);
    ASSERT_EQ(before + 1, gPropertiesWindows.Size());
    // A new window is added at the end of the list.
    PropertiesLayout* layout = gPropertiesWindows.At(gPropertiesWindows.Size() - 1);
    EXPECT_EQ(m_frame, layout->hwndParent);
    // Again: the open one comes to the front, no second one.
    Command(405);
    EXPECT_EQ(before + 1, gPropertiesWindows.Size());
    DestroyWindow(layout->hwnd);
    // Destroying the window takes it out of the list, which lets the command open a new one later.
    EXPECT_EQ(before, gPropertiesWindows.Size());
}

} // namespace

namespace {

// Documents attached to a document (qpdf --add-attachment), followed from its attachment list in
// viewer windows of their own: an embedded PDF opens in a window that is activated, and again on
// the next click; any other attachment is saved through the save dialog.
class EmbeddedDocuments : public ::testing::Test {
protected:
    static void SetUpTestSuite() { viewer_windows::RegisterClasses(); }
    void SetUp() override
    {
        // Off, because these tests expect further viewer windows to open.
        gPluginMode = false;
        m_policy = gPolicyRestrictions;
        gPolicyRestrictions = Perm_All;

        // Two pages against three: the page count alone tells which document a window shows.
        std::vector<TextPage> outer(2), inner(3);
        for (size_t i = 0; i < outer.size(); i++)
            outer[i].content = TextLines({"Outer page " + std::to_string(i + 1)});
        for (size_t i = 0; i < inner.size(); i++)
            inner[i].content = TextLines({"Inner page " + std::to_string(i + 1)});
        const std::string d = m_dir.Path() + "/";
        ASSERT_TRUE(TextPages(outer).Write(d + "plain.pdf"));
        ASSERT_TRUE(TextPages(inner).Write(d + "inner.pdf"));
        // The length is given explicitly because the data begins with a zero byte, at which a
        // string made from a plain pointer would end. The result is 19 bytes.
        std::string data("\x00\x01attached bytes\r\n\xff", 19);
        // The temporary stream is closed at the end of the statement, so qpdf reads a complete
        // file.
        std::ofstream(d + "data.bin", std::ios::binary) << data;
        m_outer = d + "outer.pdf";
        // Each --add-attachment takes its arguments up to its own "--", and the output file comes
        // last.
        ASSERT_EQ(0, ExitStatus("qpdf '" + d + "plain.pdf' --add-attachment '" + d +
                                "inner.pdf' -- --add-attachment '" + d + "data.bin' -- '" +
                                m_outer + "'"));
        win = CreateAndShowWindowInfo(nullptr, nullptr);
        ASSERT_NE(nullptr, win);
        ASSERT_TRUE(viewer_windows::Load(win, m_outer));
        // The test owns this tree. The links it hands out belong to the tree's items, so they are
        // valid until TearDown.
        m_toc = win->dm->Engine()->GetTocTree();
    }
    void TearDown() override
    {
        // The tree is deleted while the window and its engine still exist, as its items come from
        // that engine.
        delete m_toc;
        viewer_windows::DestroyAll();
        ClearAutomationAnswers();
        gPolicyRestrictions = m_policy;
        gPluginMode = false;
    }
    // Whether the keyboard focus is in the window's frame.
    static bool HasFocus(WindowInfo* w)
    {
        HWND focus = GetFocus();
        // The focus may be in the frame or in a window inside it, such as the canvas.
        return focus != nullptr && (focus == w->hwndFrame || IsChild(w->hwndFrame, focus));
    }
    // The attachment list's entry of that name.
    PageDestination* Attachment(const char16_t* name) const
    {
        // Goes through the top level of the tree, where the attachments are listed; null means
        // that there is no entry of that name.
        for (DocTocItem* i = m_toc; i != nullptr; i = i->next)
            if (i->title != nullptr && std::u16string_view(i->title) == name) return i->GetLink();
        return nullptr;
    }

    TempDir m_dir;
    std::string m_outer;
    viewer_windows::OwnHome m_home;
    WindowInfo* win = nullptr;
    DocTocItem* m_toc = nullptr;
    uint32_t m_policy = 0;
};

TEST_F(EmbeddedDocuments, EmbeddedPdfOpensInAWindowThatIsActivatedAgain)
{
    PageDestination* link = Attachment(u"inner.pdf");
    ASSERT_NE(nullptr, link);
    ASSERT_EQ(DestKind::OpenEmbeddedFile, link->GetDestType());
    GotoLinkOfWindow(win, link);
    ASSERT_EQ(2u, WindowList().Size());
    // A new window is appended to the list, so the last one is the window just opened.
    WindowInfo* shown = WindowList().Last();
    ASSERT_NE(win, shown);
    ASSERT_NE(nullptr, shown->dm);
    EXPECT_EQ(3, shown->dm->PageCount()) << "the attached document, not the outer one";
    // The path of an attached document is the outer file's path, a colon and a further part, which
    // the next click can recognise.
    EXPECT_EQ(0u, std::u16string_view(shown->loadedFilePath).find(W(m_outer) + u":"));
    EXPECT_TRUE(HasFocus(shown));

    // Minimised and left: the next click restores and activates it, and opens nothing more.
    ShowWindow(shown->hwndFrame, SW_MINIMIZE);
    SetFocus(win->hwndFrame);
    // The two assertions make sure that the window really is minimised and without focus;
    // otherwise the checks after the click would prove nothing.
    ASSERT_TRUE(IsIconic(shown->hwndFrame));
    ASSERT_FALSE(HasFocus(shown));
    GotoLinkOfWindow(win, link);
    // Still two windows: the open one was found and used again.
    EXPECT_EQ(2u, WindowList().Size());
    EXPECT_FALSE(IsIconic(shown->hwndFrame));
    EXPECT_TRUE(HasFocus(shown));
}

TEST_F(EmbeddedDocuments, AttachedFileIsSavedWithTheBytesQpdfShows)
{
    PageDestination* link = Attachment(u"data.bin");
    ASSERT_NE(nullptr, link);
    const std::string target = m_dir.Path() + "/saved.bin";
    QueueAutomationAnswer(FILEOPENORD, {InspectDialog([](HWND hDlg) {
                                            WCHAR t[64]{};
                                            GetDlgItemTextW(hDlg, edt1, t, 64);
                                            EXPECT_EQ(u"data.bin", std::u16string(t));
                                        }),
                                        TypeText(edt1, W(target)), PressButton(IDOK)});
    GotoLinkOfWindow(win, link);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    EXPECT_EQ(1u, WindowList().Size()) << "no window for a file that is no PDF";
    const std::string shown = Capture("qpdf --show-attachment=data.bin '" + m_outer + "'");
    // Guards against two empty results passing as equal if qpdf printed nothing.
    ASSERT_EQ(19u, shown.size());
    EXPECT_EQ(shown, ReadFile(target));
}

} // namespace
