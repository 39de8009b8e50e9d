// The find box, the find commands and the search thread headless: typing, Enter and Shift+Enter,
// wrapping round the document, the status texts and the beep, cancelling, stale end tasks, and
// closing a window while its search runs.
#include "pdf/viewer/Find.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/TextSearch.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/ViewerStartup.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/viewer/LabelledEngine.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

LRESULT FindCanvasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A help document whose own view notes the find and the messages the frame hands it.
struct FakeChmEngine : ChmEngine {
    BaseEngine* Clone() override { return nullptr; }
    const WCHAR* FileName() const override { return u"help.chm"; }
    int PageCount() const override { return 3; }
    RectD PageMediabox(int /*pageNo*/) override { return {}; }
    unsigned char* GetFileData(size_t* /*cbCount*/) override { return nullptr; }
    WCHAR* GetProperty(DocProperty /*prop*/) override { return nullptr; }
    bool CheckPageRefs(bool /*forSaving*/) override { return true; }
    const WCHAR* GetDefaultFileExt() const override { return u".chm"; }
    Vec<PageElement*>* GetElements(int /*pageNo*/) override { return nullptr; }
    bool LoadPage(int /*pageNo*/) override { return true; }
    bool CreateHtmlWindow(HWND /*parent*/) override { return true; }
    void DisplayPage(int /*pageNo*/) override {}
    void SetNavigationCallback(ChmNavigationCallback* /*cb*/) override {}
    void GoToDestination(PageDestination* /*link*/) override {}
    RenderedBitmap* TakeScreenshot(RectI /*area*/, SizeI /*size*/) override { return nullptr; }
    void PrintCurrentPage(bool /*showUI*/) override {}
    void FindInCurrentPage() override { finds++; }
    bool CanNavigate(int /*dir*/) override { return false; }
    void Navigate(int /*dir*/) override {}
    void ZoomTo(float /*zoomLevel*/) override {}
    void SelectAll() override {}
    void CopySelection() override {}
    int CurrentPageNo() override { return 1; }
    LRESULT PassUIMsg(UINT msg, WPARAM /*wParam*/, LPARAM /*lParam*/) override
    {
        messages.push_back(msg);
        return 7;
    }
    int finds = 0;
    std::vector<UINT> messages;
};

class FindTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterNotificationWndClass(GetModuleHandleW(nullptr));
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = FindCanvasProc;
        wc.lpszClassName = u"FindTestCanvas";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        CreateGlobalPrefs();
        ResetToolbarButtons();
        ClearAutomationLog();
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 0, 0, 1000, 700,
                                  nullptr, nullptr, nullptr, nullptr);
        ShowWindow(m_frame, SW_SHOW);
    }
    void TearDown() override
    {
        for (WindowInfo* win : m_wins)
            Close(win);
        m_wins.clear();
        Settle();
        DestroyWindow(m_frame);
        ResetToolbarButtons();
        DeleteGlobalPrefs();
        ClearAutomationAnswers();
    }

    // A window with a toolbar and a canvas, showing a document of these page texts at page 1.
    WindowInfo* NewWindow(std::vector<std::u16string> pages, TextEngine** engineOut = nullptr)
    {
        auto* win = new WindowInfo(m_frame);
        win->hwndCanvas = CreateWindowExW(0, u"FindTestCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 60,
                                          800, 500, m_frame, nullptr, nullptr, nullptr);
        CreateMainToolbar(win);
        auto* engine = new TextEngine(std::move(pages));
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        win->dm->SetTextCache(new PageTextCache(engine));
        win->dm->SetInitialViewSettings(DM_SINGLE_PAGE, 1, SizeI{800, 500}, 72);
        win->dm->Relayout(100.0f, 0);
        win->dm->GoToPage(1, 0);
        UpdateToolbarButtonsState(win, true);
        AddWindowInfo(win);
        m_wins.push_back(win);
        if (engineOut != nullptr) *engineOut = engine;
        return win;
    }
    // What the frame does when it closes: out of the list, the search stopped, then freed.
    static void Close(WindowInfo* win)
    {
        RemoveWindowInfo(win);
        AbortFinding(win);
        HWND canvas = win->hwndCanvas;
        HWND rebar = win->hwndReBar;
        delete win;
        DestroyWindow(rebar);
        DestroyWindow(canvas);
    }
    static void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    static void Settle()
    {
        uitask::DrainQueue();
        Pump();
    }
    // Runs the window thread until the window's search has ended.
    static bool WaitForSearch(WindowInfo* win)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (win->findThread != nullptr && std::chrono::steady_clock::now() < end) {
            Settle();
            std::this_thread::sleep_for(1ms);
        }
        Settle();
        return win->findThread == nullptr;
    }
    // The find box's text as a person leaves it: set (a search as it is typed runs to its end)
    // and marked changed.
    static void SetFindText(WindowInfo* win, const char16_t* text)
    {
        SetWindowTextW(win->findBox, text);
        ASSERT_TRUE(WaitForSearch(win));
        SendMessageW(win->findBox, EM_SETMODIFY, TRUE, 0);
    }
    static void Char(HWND hwnd, WCHAR c) { SendMessageW(hwnd, WM_CHAR, c, 1); }
    static void Type(HWND hwnd, const std::u16string& text)
    {
        for (char16_t c : text)
            Char(hwnd, c);
    }
    static std::u16string Text(HWND hwnd)
    {
        WCHAR buf[256] = {};
        GetWindowTextW(hwnd, buf, 256);
        return buf;
    }
    static int HitPage(WindowInfo* win)
    {
        const TextSel& r = win->dm->textSelection->result;
        return win->showSelection && r.len > 0 ? r.pages[0] : 0;
    }
    static std::u16string FindStatus(WindowInfo* win)
    {
        NotificationWnd* wnd = win->notifications->GetForGroup(NG_FIND_PROGRESS);
        return wnd != nullptr ? Text(wnd->hwnd) : u"";
    }
    static int Beeps()
    {
        auto log = GetAutomationLog();
        return static_cast<int>(std::count(log.begin(), log.end(), std::string("beep 0x40")));
    }
    static void PressShift(bool down)
    {
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        keys[VK_SHIFT] = down ? 0x80 : 0;
        SetKeyboardState(keys);
    }

    HWND m_frame = nullptr;
    std::vector<WindowInfo*> m_wins;
};

const std::vector<std::u16string> kPages = {
    u"first page", u"a needle here", u"NEEDLE in capitals", u"hay and needle", u"the end",
};

TEST_F(FindTest, StepsThroughTheHits)
{
    WindowInfo* win = NewWindow(kPages);
    struct Step {
        const char* what;
        std::function<void()> act;
        int page;               // of the selected hit; 0: none
        const char16_t* status; // the find notification's text; empty: none
        int beeps;              // beeps so far
    };
    HWND box = win->findBox;
    auto enter = [&](bool shift) {
        PressShift(shift);
        Char(box, VK_RETURN);
        PressShift(false);
    };
    const Step steps[] = {
        {"typing finds as it goes, silently", [&] { Type(box, u"needle"); }, 2, u"", 0},
        {"Enter goes on", [&] { enter(false); }, 3, u"Found text at page iii", 0},
        {"and on", [&] { enter(false); }, 4, u"Found text at page iv", 0},
        {"past the last hit wraps round", [&] { enter(false); }, 2,
         u"Found text at page ii (again)", 1},
        {"Shift+Enter goes back round", [&] { enter(true); }, 4, u"Found text at page iv (again)",
         2},
        {"direction changed: continues from the hit", [&] { enter(false); }, 2,
         u"Found text at page ii (again)", 3},
        {"match case restarts from the current page",
         [&] {
             SendMessageW(win->hwndToolbar, TB_CHECKBUTTON, CmdMatchCase, TRUE);
             OnMatchCaseCommand(win);
             enter(false);
         },
         2, u"Found text at page ii", 3},
        {"with case the capitals are skipped", [&] { enter(false); }, 4, u"Found text at page iv",
         3},
        {"Find Next command", [&] { OnFindNextCommand(win, kFindForward); }, 2,
         u"Found text at page ii (again)", 4},
        {"nothing found",
         [&] {
             SetWindowTextW(box, u"absent");
             SendMessageW(box, EM_SETMODIFY, TRUE, 0);
             enter(false);
         },
         0, u"No matches were found", 4},
        {"an empty box starts nothing",
         [&] {
             SetWindowTextW(box, u"");
             enter(false);
             EXPECT_EQ(nullptr, win->findThread);
         },
         0, u"", 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        ASSERT_TRUE(WaitForSearch(win));
        EXPECT_EQ(s.page, HitPage(win));
        EXPECT_EQ(std::u16string(s.status), FindStatus(win));
        EXPECT_EQ(s.beeps, Beeps());
        if (s.page != 0) {
            EXPECT_EQ(s.page, win->dm->CurrentPageNo());
        }
    }
    // Typing made the buttons follow the box; a search puts them back afterwards.
    SetWindowTextW(box, u"x");
    Char(box, u'y');
    EXPECT_TRUE(SendMessageW(win->hwndToolbar, TB_ISBUTTONENABLED, CmdFindNext, 0));
    ASSERT_TRUE(WaitForSearch(win));
    SendMessageW(box, EM_SETSEL, 0, -1);
    SendMessageW(box, WM_CLEAR, 0, 0);
    EXPECT_FALSE(SendMessageW(win->hwndToolbar, TB_ISBUTTONENABLED, CmdFindNext, 0));
    EXPECT_FALSE(SendMessageW(win->hwndToolbar, TB_ISBUTTONENABLED, CmdFindPrev, 0));
}

TEST_F(FindTest, StatusDisappearsAfterThreeSeconds)
{
    WindowInfo* win = NewWindow(kPages);
    SetFindText(win, u"needle");
    OnFindNextCommand(win, kFindForward);
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_EQ(u"Found text at page ii", FindStatus(win));
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end && !FindStatus(win).empty()) {
        Settle();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(u"", FindStatus(win));
}

TEST_F(FindTest, SelectedTextAndTheFindDialog)
{
    WindowInfo* win = NewWindow(kPages);
    // A selection of "needle" on page 2, on screen: 581 searches on from it.
    win->dm->GoToPage(2, 0);
    TextSelection* sel = win->dm->textSelection;
    sel->StartAt(2, 2);
    sel->SelectUpTo(2, 8);
    win->showSelection = true;
    FindSelectedText(win, kFindForward);
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_EQ(u"needle", Text(win->findBox));
    EXPECT_EQ(3, HitPage(win));
    FindSelectedText(win, kFindBackward);
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_EQ(2, HitPage(win));

    // With the toolbar hidden the "Find" dialog asks for the text.
    gGlobalPrefs->ShowToolbar = false;
    SetWindowTextW(win->findBox, u"");
    QueueAutomationAnswer(IDD_FIND, {TypeText(IDC_FIND_EDIT, u"hay"), PressButton(IDOK)});
    OnFindCommand(win);
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_EQ(u"hay", Text(win->findBox));
    EXPECT_EQ(4, HitPage(win));
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());

    // With the toolbar shown the find box takes the selection and the focus instead.
    gGlobalPrefs->ShowToolbar = true;
    SetWindowTextW(win->findBox, u"");
    sel->StartAt(5, 0);
    sel->SelectUpTo(5, 3);
    win->showSelection = true;
    OnFindCommand(win);
    EXPECT_EQ(u"the", Text(win->findBox));
    EXPECT_EQ(win->findBox, GetFocus());
    EXPECT_TRUE(SendMessageW(win->findBox, EM_GETMODIFY, 0, 0));
}

TEST_F(FindTest, ClosingTheNotificationStopsTheSearch)
{
    std::vector<std::u16string> pages(300, u"hay");
    pages[299] = u"needle";
    TextEngine* engine = nullptr;
    WindowInfo* win = NewWindow(pages, &engine);
    // The search waits at page 11 until it is stopped: however busy the machine, it cannot run
    // to the end before the closed notification is seen.
    engine->holdPage = [win](int page) { return page == 11 && !win->findCanceled; };
    // Set without a search as it is typed, so that no page text is known yet.
    gGlobalPrefs->ShowToolbar = false;
    SetWindowTextW(win->findBox, u"needle");
    SendMessageW(win->findBox, EM_SETMODIFY, TRUE, 0);
    StartFindThread(win, kFindForward, false);
    NotificationWnd* wnd = win->notifications->GetForGroup(NG_FIND_PROGRESS);
    ASSERT_NE(nullptr, wnd);
    // A few pages in, the user closes it; the progress the search reported meanwhile comes next.
    while (engine->extracted < 11)
        std::this_thread::sleep_for(1ms);
    win->notifications->RemoveNotification(wnd);
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_LT(engine->extracted.load(), 300);
    EXPECT_EQ(u"", FindStatus(win));
    EXPECT_EQ(0, HitPage(win));
    // The next search is not stopped by the last one's end.
    engine->holdPage = nullptr;
    StartFindThread(win, kFindForward, true);
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_EQ(300, HitPage(win));
}

TEST_F(FindTest, AStaleEndTaskIsIgnored)
{
    std::vector<std::u16string> pages(300, u"hay");
    TextEngine* engine = nullptr;
    WindowInfo* win = NewWindow(pages, &engine);
    // Each search waits at its first page until it is cancelled, so neither ends on its own
    // while the test looks, however busy the machine.
    engine->holdPage = [win](int) { return !win->findCanceled; };
    gGlobalPrefs->ShowToolbar = false;
    SetWindowTextW(win->findBox, u"needle");
    StartFindThread(win, kFindForward, false);
    HANDLE first = win->findThread;
    ASSERT_NE(nullptr, first);
    // A second search cancels the first; the first's end task, run now, leaves the second be.
    SetWindowTextW(win->findBox, u"straw");
    StartFindThread(win, kFindForward, false);
    HANDLE second = win->findThread;
    ASSERT_NE(nullptr, second);
    uitask::DrainQueue();
    EXPECT_EQ(second, win->findThread);
    AbortFinding(win);
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_EQ(nullptr, win->findThread);
}

TEST_F(FindTest, ClosingTheWindowDuringASearch)
{
    std::vector<std::u16string> pages(300, u"hay");
    pages[299] = u"needle";
    for (int i = 0; i < 100; i++) {
        TextEngine* engine = nullptr;
        WindowInfo* win = NewWindow(pages, &engine);
        m_wins.pop_back();
        engine->delayMs = i % 3;
        SetWindowTextW(win->findBox, u"needle");
        SendMessageW(win->findBox, EM_SETMODIFY, TRUE, 0);
        StartFindThread(win, i % 2 == 0 ? kFindForward : kFindBackward, i % 4 == 0);
        // Let some progress tasks queue up, sometimes none.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
        if (i % 5 == 0) uitask::DrainQueue();
        Close(win);
        // What the thread posted runs against a window that has gone.
        Settle();
    }
}

TEST_F(FindTest, ToolbarHiddenOrNoDocumentStartsNothing)
{
    WindowInfo* win = NewWindow(kPages);
    // Find as you type only while the toolbar is shown.
    gGlobalPrefs->ShowToolbar = false;
    Type(win->findBox, u"ne");
    EXPECT_EQ(nullptr, win->findThread);
    gGlobalPrefs->ShowToolbar = true;
    Char(win->findBox, u'e');
    EXPECT_NE(nullptr, win->findThread);
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_EQ(2, HitPage(win));
    // Without a document the box takes no keys.
    delete win->dm;
    win->dm = nullptr;
    DeleteSelectionInfo(win, false);
    Char(win->findBox, u'x');
    EXPECT_EQ(nullptr, win->findThread);
    EXPECT_EQ(u"nee", Text(win->findBox));
}

TEST_F(FindTest, FindBoxKeysAndMargins)
{
    std::vector<std::u16string> pages(300, u"hay");
    TextEngine* engine = nullptr;
    WindowInfo* win = NewWindow(pages, &engine);
    HWND box = win->findBox;
    // Tab moves on along the window's focus ring.
    SetFocus(box);
    EXPECT_EQ(1, SendMessageW(box, WM_CHAR, VK_TAB, 1));
    EXPECT_NE(box, GetFocus());
    // Keys the box does not use go to the frame's handler first: Ctrl+Page Down turns the page.
    ASSERT_EQ(1, win->dm->CurrentPageNo());
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    SendMessageW(box, WM_KEYDOWN, VK_NEXT, 1);
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
    EXPECT_EQ(2, win->dm->CurrentPageNo());

    // Escape stops a running search; without one it hands the focus to the frame.
    engine->delayMs = 2;
    gGlobalPrefs->ShowToolbar = false;
    SetWindowTextW(box, u"needle");
    StartFindThread(win, kFindForward, false);
    ASSERT_NE(nullptr, win->findThread);
    SetFocus(box);
    EXPECT_EQ(1, SendMessageW(box, WM_CHAR, VK_ESCAPE, 1));
    EXPECT_LT(engine->extracted.load(), 300);
    EXPECT_FALSE(win->findCanceled);
    EXPECT_EQ(box, GetFocus());
    ASSERT_TRUE(WaitForSearch(win));
    EXPECT_EQ(1, SendMessageW(box, WM_CHAR, VK_ESCAPE, 1));
    EXPECT_EQ(m_frame, GetFocus());

    // Erasing the background gives the text its inner margin, once.
    RECT before{};
    GetClientRect(box, &before);
    SendMessageW(box, WM_ERASEBKGND, 0, 0);
    SendMessageW(box, WM_ERASEBKGND, 0, 0);
    RECT r{};
    SendMessageW(box, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(4, r.left);
    EXPECT_EQ(3, r.top);
    EXPECT_EQ(before.right - 2, r.right);
    EXPECT_EQ(before.bottom + 3, r.bottom);
}

// A help document finds and scrolls in its own view: the frame hands both to it.
TEST_F(FindTest, HelpDocumentFindsAndScrollsInItsOwnView)
{
    auto* engine = new FakeChmEngine();
    WindowInfo win(m_frame);
    win.dm = new DisplayModel(engine, kEngineTypeChm, &win);
    OnFindCommand(&win);
    EXPECT_EQ(1, engine->finds);
    EXPECT_EQ(7, OnFrameMouseWheel(&win, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0));
    EXPECT_EQ(7, OnFrameMouseWheel(&win, WM_MOUSEHWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0));
    EXPECT_EQ((std::vector<UINT>{WM_MOUSEWHEEL, WM_MOUSEHWHEEL}), engine->messages);
}

} // namespace
