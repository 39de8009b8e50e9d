// The viewer window's record, headless: initial values, what its destructor releases and in
// which order, the window list and its look-ups, the selection, the page-change callback over a
// fake engine, the scroll bars, the delayed canvas repaint and opening links (also a help file's).
#include "pdf/signing/WindowInfo.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/TextSelection.h"
#include "platform/core/StringConv.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/ebook/EbookFixtures.h"
#include "tests/pdf/viewer/LabelledEngine.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/StubOpener.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Stub destructors add their name here as they run, so the order of the entries is the order of
// release. It lives outside the stubs because the check comes after they are gone. SetUp empties
// it before each test.
std::vector<std::string> g_log;

// Replaces one part that a window holds by base pointer. The entry appears only when the window
// deletes that pointer, so a part that is never released shows up as a missing line. The stubs
// below work the same way.
struct LoggingLinkHandler : WindowLinkHandler {
    ~LoggingLinkHandler() override { g_log.push_back("linkHandler"); }
};
struct LoggingSync : WindowSynchronizer {
    ~LoggingSync() override { g_log.push_back("pdfSync"); }
};
struct LoggingStress : WindowStressTest {
    ~LoggingStress() override { g_log.push_back("stressTest"); }
};
struct LoggingEbook : WindowEbookController {
    ~LoggingEbook() override { g_log.push_back("ebookController"); }
};
struct LoggingDownload : WindowDownloadProgress {
    // Made in place: GCC 12 at -O3 takes the move of a 16-character temporary for an overread.
    ~LoggingDownload() override { g_log.emplace_back("downloadProgress"); }
};
struct LoggingCursor : WindowSealCursor {
    ~LoggingCursor() override { g_log.push_back("cursorInfo"); }
};
// Unlike the other stubs it ends through Release, not delete. It keeps no reference count: the
// first Release destroys it, so it must come from new and may not be touched afterwards.
struct LoggingUia : WindowUiaProvider {
    void OnDocumentUnload() override { g_log.push_back("uia unload"); }
    ULONG Release() override
    {
        g_log.push_back("uia release");
        delete this;
        return 0;
    }
};
// An engine whose deletion (with its display model) is logged.
struct LoggingEngine : FakeEngine {
    // Three equal pages of 612 by 792, enough for a display model to be built over the engine.
    LoggingEngine() : FakeEngine(std::vector<RectD>(3, RectD{0, 0, 612, 792})) {}
    ~LoggingEngine() override { g_log.push_back("dm"); }
};

// One line of text per page: "ab", each letter 10 units wide.
struct TwoLetters : PageTextSource {
    // The same answer for every page. Both out pointers are optional. The length is 2, without the
    // terminator, and the boxes handed out are the member array, so they stay valid only as long
    // as this object and are not the caller's to free.
    const WCHAR* GetData(int /*pageNo*/, int* lenOut, RectI** coordsOut) override
    {
        if (lenOut != nullptr) *lenOut = 2;
        if (coordsOut != nullptr) *coordsOut = boxes;
        return u"ab";
    }
    bool HasData(int /*pageNo*/) override { return true; }
    // One box per letter, in text order: the first starts at x 10 and is 10 wide, so the second
    // starts at 20 with no gap between them.
    RectI boxes[2] = {{10, 10, 10, 12}, {20, 10, 10, 12}};
};

// ToWide returns a malloc'ed buffer, so it is copied into the string and then given back with
// free. Callers pass Wide(...).c_str() straight into a call: the temporary lives until that full
// expression ends, so the pointer must not be kept longer.
std::u16string Wide(const std::string& s)
{
    WCHAR* w = str::ToWide(s.c_str(), CP_UTF8);
    std::u16string r = w;
    std::free(w);
    return r;
}

// Gives each test a visible frame with a canvas inside and owns the window records the tests make.
// The paint counter, the time of the last paint and the window served by the repaint timer are
// static, because the canvas's window procedure is called without a fixture object.
class WindowInfoTest : public ::testing::Test {
protected:
    // Runs once for the suite, since a window class stays registered for the whole process. Only
    // the canvas needs a class of its own, with CanvasProc counting its paints; the frame uses the
    // built-in Static class.
    static void SetUpTestSuite()
    {
        RegisterNotificationWndClass(GetModuleHandleW(nullptr));
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = CanvasProc;
        wc.lpszClassName = u"WindowInfoTestCanvas";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        g_log.clear();
        s_paints = 0;
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600,
                                  nullptr, nullptr, nullptr, nullptr);
        // The scroll bar styles give the canvas the two bars that ScrollBarsPageStep reads back.
        m_canvas = CreateWindowExW(0, u"WindowInfoTestCanvas", u"",
                                   WS_CHILD | WS_VISIBLE | WS_HSCROLL | WS_VSCROLL, 0, 40, 780, 500,
                                   m_frame, nullptr, nullptr, nullptr);
        // Showing the frame makes the canvas due for a first paint. Pumping delivers it now and
        // the counter is zeroed after it, so a test counts only the paints it causes itself.
        ShowWindow(m_frame, SW_SHOW);
        Pump();
        s_paints = 0;
    }
    void TearDown() override
    {
        for (WindowInfo* win : m_wins) {
            // Out of the list before the delete, so the list never holds a pointer to a deleted
            // window. Remove only returns false for a window that is not in the list.
            WindowList().Remove(win);
            delete win;
        }
        // Takes the canvas and the other child windows along, after the records that refer to them
        // are gone.
        DestroyWindow(m_frame);
        s_win = nullptr;
    }
    // The window belongs to the fixture: TearDown deletes it, so a test must not. All windows made
    // here share one frame and one canvas, so a look-up by window handle is unambiguous only while
    // a single one is in the list.
    WindowInfo* NewWindow()
    {
        auto* win = new WindowInfo(m_frame);
        win->hwndCanvas = m_canvas;
        WindowList().Append(win);
        m_wins.push_back(win);
        return win;
    }
    static LRESULT CanvasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
    {
        if (msg == WM_PAINT) {
            PAINTSTRUCT ps;
            // BeginPaint marks the canvas as painted. Without the pair Windows would keep
            // producing WM_PAINT, and the loop in Pump would not come to an end.
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
            s_paints++;
            s_lastPaint = std::chrono::steady_clock::now();
            return 0;
        }
        // Passes the delayed repaint on to the window under test. Only tests that set s_win get
        // this; for the others the timer message takes the default path.
        if (msg == WM_TIMER && wp == kRepaintTimerId && s_win != nullptr) {
            OnCanvasRepaintTimer(s_win);
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    // Handles what is waiting and returns when the queue is empty; it does not wait for timers
    // that are not due yet.
    static void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    // Keeps the thread's tasks and messages running for a stretch of real time, which timers need.
    // Tasks go first, so a timer or paint request made by a task can already be served by the Pump
    // of the same round. The 5 ms sleep keeps the loop from spinning.
    static void PumpFor(std::chrono::milliseconds ms)
    {
        auto end = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < end) {
            uitask::DrainQueue();
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    HWND m_frame = nullptr;
    HWND m_canvas = nullptr;
    std::vector<WindowInfo*> m_wins;
    static inline int s_paints = 0;
    static inline std::chrono::steady_clock::time_point s_lastPaint;
    static inline WindowInfo* s_win = nullptr;
};

// The record is built on the stack and not put in the window list, so it needs no clean-up beyond
// its own destructor.
TEST_F(WindowInfoTest, InitialValues)
{
    WindowInfo win(m_frame);
    EXPECT_EQ(m_frame, win.hwndFrame);
    EXPECT_EQ(nullptr, win.loadedFilePath);
    EXPECT_EQ(nullptr, win.sourceUrl);
    EXPECT_EQ(nullptr, win.dm);
    EXPECT_EQ(nullptr, win.hwndCanvas);
    EXPECT_TRUE(win.cueBannerEnabled);
    EXPECT_FALSE(win.cueBannerVisible);
    EXPECT_EQ(0, win.worstSignatureStatus);
    EXPECT_EQ(kSidebarPolicyAuto, win.sidebarPolicy);
    EXPECT_EQ(kSidebarHidden, win.sidebarMode);
    EXPECT_EQ(2, win.signatureAreaMode);
    EXPECT_EQ(INVALID_ZOOM, win.prevZoomVirtual);
    EXPECT_EQ(0, win.currPageNo);
    EXPECT_EQ(0u, win.delayedRepaintTimer);
    EXPECT_EQ(nullptr, win.selectionOnPage);
    EXPECT_EQ(0u, win.bookmarksExpanded.Size());
    EXPECT_FALSE(win.fwdSearchMark.show);
    ASSERT_NE(nullptr, win.notifications);
    EXPECT_GT(win.dpi, 0);
    EXPECT_GE(win.uiDpiFactor, 1.0f);
    // No factory is set at this point, so the constructor has nothing to make a link handler with.
    EXPECT_EQ(nullptr, win.linkHandler);
}

TEST_F(WindowInfoTest, DestructorReleasesInOrder)
{
    // The constructor asks the factory for the link handler, so it is set for just this one
    // construction and cleared again. Otherwise the second window below would log a link handler
    // too.
    WindowInfo::linkHandlerFactory = [](WindowInfo*) -> WindowLinkHandler* {
        return new LoggingLinkHandler();
    };
    auto* win = new WindowInfo(m_frame);
    WindowInfo::linkHandlerFactory = nullptr;
    win->stressTest = new LoggingStress();
    win->uiaProvider = new LoggingUia();
    win->pdfSync = new LoggingSync();
    // The logging engine goes into the display model, so the "dm" entry stands for the model's
    // release.
    win->dm = new DisplayModel(new LoggingEngine(), kEngineTypePdf, win);
    win->ebookController = new LoggingEbook();
    win->downloadProgress = new LoggingDownload();
    win->cursorInfo = new LoggingCursor();
    // The strings, the selection and the expanded bookmarks write nothing to g_log. They give the
    // destructor something to release, but the comparison below does not cover them.
    win->loadedFilePath = str::Dup(u"/tmp/x.pdf");
    win->sourceUrl = str::Dup(u"https://example.invalid/x.pdf");
    win->selectionOnPage = new Vec<SelectionOnPage>();
    win->selectionOnPage->Append(SelectionOnPage{1, RectD{0, 0, 5, 5}});
    win->bookmarksExpanded.Append(3);
    delete win;
    // The provider hears of the unload before the "dm" entry, while the document still exists, and
    // is released right after. Comparing whole vectors also catches an entry that is missing or
    // logged twice, not just a wrong order.
    const std::vector<std::string> expected = {"stressTest",      "uia unload",       "uia release",
                                               "pdfSync",         "linkHandler",      "dm",
                                               "ebookController", "downloadProgress", "cursorInfo"};
    EXPECT_EQ(expected, g_log);

    // Without a document the provider is only released.
    g_log.clear();
    win = new WindowInfo(m_frame);
    win->uiaProvider = new LoggingUia();
    delete win;
    EXPECT_EQ(std::vector<std::string>{"uia release"}, g_log);
}

// A window counts as valid when it is in the list, not when its memory is alive: the stranger is a
// living record on the same frame and is still refused. That lets code holding an old pointer ask
// before using it.
TEST_F(WindowInfoTest, ListLookUps)
{
    WindowInfo* a = NewWindow();
    WindowInfo stranger(m_frame);
    EXPECT_TRUE(IsWindowInfoValid(a));
    EXPECT_FALSE(IsWindowInfoValid(&stranger));
    EXPECT_FALSE(IsWindowInfoValid(nullptr));
    const size_t before = WindowList().Size();
    // Removing a window that is not listed reports false and leaves the others in place.
    EXPECT_FALSE(WindowList().Remove(&stranger));
    EXPECT_EQ(before, WindowList().Size());

    // By window: the frame itself, and a child of the canvas, of the toolbar or of the rebar.
    HWND toolbar = CreateWindowExW(0, u"Static", u"", WS_CHILD, 0, 0, 400, 30, m_frame, nullptr,
                                   nullptr, nullptr);
    // The find box is a child of the toolbar and the next window a child of the canvas, so neither
    // has the frame as its direct parent and the look-up has to go through the window's own parts.
    HWND findBox = CreateWindowExW(0, u"Edit", u"", WS_CHILD, 200, 2, 100, 20, toolbar, nullptr,
                                   nullptr, nullptr);
    HWND inCanvas = CreateWindowExW(0, u"Static", u"", WS_CHILD, 0, 0, 10, 10, m_canvas, nullptr,
                                    nullptr, nullptr);
    HWND other = CreateWindowExW(0, u"Static", u"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                 nullptr, nullptr, nullptr);
    a->hwndToolbar = toolbar;
    a->findBox = findBox;
    EXPECT_EQ(a, FindWindowInfoByHwnd(m_frame));
    EXPECT_EQ(a, FindWindowInfoByHwnd(m_canvas));
    EXPECT_EQ(a, FindWindowInfoByHwnd(findBox));
    EXPECT_EQ(a, FindWindowInfoByHwnd(inCanvas));
    EXPECT_EQ(nullptr, FindWindowInfoByHwnd(other));
    EXPECT_EQ(nullptr, FindWindowInfoByHwnd(nullptr));
    // Only this one has no parent; the others go with the frame in TearDown.
    DestroyWindow(other);
}

TEST_F(WindowInfoTest, FindByFileSkipsStartPagesAndMatchesOtherSpellingsAndLinks)
{
    namespace fs = std::filesystem;
    // The process id in the folder's name keeps test runs side by side apart.
    const fs::path dir = fs::temp_directory_path() / ("wininfo-" + std::to_string(getpid()));
    fs::create_directories(dir / "sub");
    const fs::path file = dir / "doc.pdf";
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the links and look-ups use it.
    std::ofstream(file) << "%PDF-1.4\n";
    fs::create_symlink(file, dir / "link.pdf");
    fs::create_directory_symlink(dir / "sub", dir / "to-sub");

    // Has no file path at all. It is first in the list, so the search has to step over a null path
    // before it reaches the document.
    WindowInfo* startPage = NewWindow();
    WindowInfo* other = NewWindow();
    // A path that exists but is another one, so a match must depend on which file it is and not
    // just on a path being there.
    other->loadedFilePath = str::Dup(Wide((dir / "sub").string()).c_str());
    WindowInfo* withDoc = NewWindow();
    withDoc->loadedFilePath = str::Dup(Wide(file.string()).c_str());
    (void)startPage;

    EXPECT_EQ(withDoc, FindWindowInfoByFile(Wide(file.string()).c_str()));
    EXPECT_EQ(withDoc,
              FindWindowInfoByFile(Wide((dir / "sub" / ".." / "doc.pdf").string()).c_str()));
    // The same document through a symbolic link, and through a linked folder and "..".
    EXPECT_EQ(withDoc, FindWindowInfoByFile(Wide((dir / "link.pdf").string()).c_str()));
    // Traced: "to-sub" leads to "sub", ".." from there is the test's folder, and "link.pdf" in it
    // leads to "doc.pdf", the file that withDoc has loaded.
    EXPECT_EQ(withDoc,
              FindWindowInfoByFile(Wide((dir / "to-sub" / ".." / "link.pdf").string()).c_str()));
    EXPECT_EQ(nullptr, FindWindowInfoByFile(Wide((dir / "none.pdf").string()).c_str()));
    EXPECT_EQ(nullptr, FindWindowInfoByFile(nullptr));
    // Deletes the links themselves, not what they point to. The checks above are all EXPECT, which
    // do not leave the test, so this line is reached even when one fails.
    fs::remove_all(dir);
}

// The page selection and the showSelection flag go in both rounds; the second argument decides
// only whether the text selection in the display model is emptied as well.
TEST_F(WindowInfoTest, DeleteSelectionInfoKeepsOrEmptiesTheTextSelection)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset);
        WindowInfo* win = NewWindow();
        win->dm = new DisplayModel(new LabelledEngine(2, false), kEngineTypePdf, win);
        // The two-letter source goes in before the selection starts, so the selection has text to
        // work on. From 0 up to 2 on page 1 covers both letters.
        win->dm->SetTextCache(new TwoLetters());
        win->dm->textSelection->StartAt(1, 0);
        win->dm->textSelection->SelectUpTo(1, 2);
        ASSERT_GT(win->dm->textSelection->result.len, 0);
        win->selectionOnPage = new Vec<SelectionOnPage>();
        win->showSelection = true;
        DeleteSelectionInfo(win, reset);
        EXPECT_EQ(nullptr, win->selectionOnPage);
        EXPECT_FALSE(win->showSelection);
        // With reset false the length must still be above 0, with reset true it must be 0; one
        // comparison covers both rounds.
        EXPECT_EQ(reset, win->dm->textSelection->result.len == 0);
    }
    // Without a display model only the page selection goes.
    WindowInfo* bare = NewWindow();
    bare->selectionOnPage = new Vec<SelectionOnPage>();
    // Asks for the reset although there is no text selection to empty, so the missing display
    // model has to be noticed first.
    DeleteSelectionInfo(bare, true);
    EXPECT_EQ(nullptr, bare->selectionOnPage);
}

// Page 3 of 10 is shown once without and once with page labels. The box takes the label alone,
// "iii", while the notification adds the number behind it, "iii (3 / 10)"; without labels both
// show the plain 3.
TEST_F(WindowInfoTest, PageChangedUpdatesPageBoxAndPageNotification)
{
    struct Case {
        bool labelled;
        const WCHAR* box;
        const WCHAR* notification;
    };
    const Case cases[] = {
        {false, u"3", u"Page: 3 / 10"},
        {true, u"iii", u"Page: iii (3 / 10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.labelled);
        WindowInfo* win = NewWindow();
        win->pageBox = CreateWindowExW(0, u"Edit", u"", WS_CHILD, 0, 0, 50, 20, m_frame, nullptr,
                                       nullptr, nullptr);
        win->dm = new DisplayModel(new LabelledEngine(10, c.labelled), kEngineTypePdf, win);
        NotificationWnd* n = ShowNotification(*win->notifications, m_canvas, u"x", false, false,
                                              NG_PAGE_INFO_HELPER);
        ASSERT_NE(nullptr, n);
        // Switches the notification to right-to-left layout beforehand, so the check after the
        // call can tell that the page text put it back to left-to-right.
        SetWindowLongPtrW(n->hwnd, GWL_EXSTYLE,
                          GetWindowLongPtrW(n->hwnd, GWL_EXSTYLE) | WS_EX_LAYOUTRTL);
        win->PageNoChanged(3);
        std::unique_ptr<WCHAR, decltype(&free)> box(str::Dup(u""), &free);
        WCHAR buf[64] = {};
        GetWindowTextW(win->pageBox, buf, 64);
        EXPECT_EQ(std::u16string(c.box), std::u16string(buf));
        EXPECT_EQ(3, win->currPageNo);
        GetWindowTextW(n->hwnd, buf, 64);
        EXPECT_EQ(std::u16string(c.notification), std::u16string(buf));
        EXPECT_EQ(0, GetWindowLongPtrW(n->hwnd, GWL_EXSTYLE) & WS_EX_LAYOUTRTL);

        // The same page again: the box is refreshed, the notification left alone.
        SetWindowTextW(win->pageBox, u"");
        // Marker texts show who writes: the emptied box must be filled again, while "kept"
        // survives only if the notification is not touched.
        SetWindowTextW(n->hwnd, u"kept");
        win->PageNoChanged(3);
        GetWindowTextW(win->pageBox, buf, 64);
        EXPECT_EQ(std::u16string(c.box), std::u16string(buf));
        GetWindowTextW(n->hwnd, buf, 64);
        EXPECT_EQ(std::u16string(u"kept"), std::u16string(buf));
    }
}

// The bar's range has to follow its page step. The last position a bar reaches is nMax - nPage +
// 1: fitting the page gives 7999 - 400 + 1 = 7600, and the shorter step gives 7979 - 380 + 1 =
// 7600 as well. Both equal the content height less the view port, 8000 - 400, so the end of the
// document can be reached but not passed.
TEST_F(WindowInfoTest, ScrollBarsPageStep)
{
    WindowInfo* win = NewWindow();
    win->dm = new DisplayModel(new LabelledEngine(10, false), kEngineTypePdf, win);
    // The view port starts 100 down the content, which becomes the bar's position, and is 400
    // high, which is the base of the page step.
    win->dm->viewPort = RectI{0, 100, 600, 400};
    for (float zoom : {ZOOM_FIT_PAGE, 100.0f}) {
        SCOPED_TRACE(zoom);
        win->dm->zoomVirtual = zoom;
        win->UpdateScrollbars(SizeI{500, 8000});
        SCROLLINFO si{};
        si.cbSize = sizeof si;
        si.fMask = SIF_ALL;
        ASSERT_TRUE(GetScrollInfo(m_canvas, SB_VERT, &si));
        EXPECT_EQ(100, si.nPos);
        if (zoom == ZOOM_FIT_PAGE) {
            EXPECT_EQ(400u, si.nPage);
            EXPECT_EQ(7999, si.nMax);
        } else {
            // At a fixed zoom a page step is 20 less than the view port's height, so a strip of
            // the old view stays visible after it.
            EXPECT_EQ(380u, si.nPage);
            EXPECT_EQ(8000 + 380 - 400 - 1, si.nMax);
        }
        // The view port is wider than the canvas: the horizontal bar is hidden.
        ASSERT_TRUE(GetScrollInfo(m_canvas, SB_HORZ, &si));
        // A page of 100 covers the whole range 0 to 99. With nothing left to scroll, Windows hides
        // the bar.
        EXPECT_EQ(99, si.nMax);
        EXPECT_EQ(100u, si.nPage);
    }
}

// Two requests end in a single paint, and the later one with the shorter delay does not bring it
// forward: it still comes after the 100 ms of the first.
TEST_F(WindowInfoTest, DelayedRepaintPaintsOnceAfterTheFirstDelay)
{
    WindowInfo* win = NewWindow();
    s_win = win;
    const auto start = std::chrono::steady_clock::now();
    RepaintAsync(win, 100);
    RepaintAsync(win, 50);
    PumpFor(std::chrono::milliseconds(400));
    EXPECT_EQ(1, s_paints);
    // Measured from before the first request; 95 instead of 100 leaves a little room for timer
    // rounding.
    EXPECT_GE(s_lastPaint - start, std::chrono::milliseconds(95));
    // Back to 0 once the timer has fired, the same value a new window starts with.
    EXPECT_EQ(0u, win->delayedRepaintTimer);

    // A task for a window that closed meanwhile does nothing.
    s_paints = 0;
    RepaintAsync(win, 0);
    // Taken out after the request but before PumpFor runs the task, so the task meets a window
    // that is no longer listed, although the record still exists.
    WindowList().Remove(win);
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(0, s_paints);
    // Restores the list to what NewWindow set up; TearDown deletes the record through m_wins in
    // either case.
    WindowList().Append(win);
}

TEST_F(WindowInfoTest, ANewPictureRepaintsOnlyWhileItsPageIsOnScreen)
{
    WindowInfo* win = NewWindow();
    s_win = win;
    win->dm = new DisplayModel(new LabelledEngine(10, false), kEngineTypePdf, win);
    // A 600 by 400 view with pages below each other, starting on page 1. The layout has to exist
    // before GoToPage can scroll in it and before PageVisible can tell page 1 from page 9.
    win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{600, 400}, 72);
    win->dm->Relayout(100.0f, 0);
    win->dm->GoToPage(1, 0);
    // Serves paints that the layout and the scrolling may have asked for, so that they are not
    // counted as the picture's.
    Pump();
    s_paints = 0;
    // Both are preconditions of the test: if page 9 were on screen or page 1 were not, the paint
    // counts below would say nothing.
    ASSERT_TRUE(win->dm->PageVisible(1));
    ASSERT_FALSE(win->dm->PageVisible(9));
    win->PageRendered(9);
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(0, s_paints);
    win->PageRendered(1);
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(1, s_paints);
}

// In plug-in mode a link goes to the host window (the frame's parent) as WM_COPYDATA "URL" with
// the UTF-8 text and its terminator; the host's answer is the result.
TEST_F(WindowInfoTest, LaunchBrowserHandsLinksToTheHostInPluginMode)
{
    struct Received {
        HWND from = nullptr;
        ULONG_PTR tag = 0;
        std::string bytes;
        int count = 0;
    };
    // Static because the window procedure below is a lambda turned into a plain function pointer,
    // which allows no captures. Statics outlive the test, hence the reset before use.
    static Received got;
    static LRESULT answer = 1;
    got = {};
    answer = 1;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wp, lp);
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        got.from = reinterpret_cast<HWND>(wp);
        got.tag = cds->dwData;
        // The data belongs to the sender and is valid only while the message is handled, so the
        // bytes are copied. The length is taken from cbData, which keeps the terminator in the
        // copy.
        got.bytes.assign(static_cast<const char*>(cds->lpData), cds->cbData);
        got.count++;
        return answer;
    };
    wc.lpszClassName = u"LaunchBrowserHost";
    RegisterClassExW(&wc);
    HWND host = CreateWindowExW(0, u"LaunchBrowserHost", u"host", WS_OVERLAPPEDWINDOW, 0, 0, 400,
                                300, nullptr, nullptr, nullptr, nullptr);
    // A child of the host, so the host is the parent the link is sent to.
    HWND frame = CreateWindowExW(0, u"Static", u"frame", WS_CHILD, 0, 0, 300, 200, host, nullptr,
                                 nullptr, nullptr);
    const bool savedMode = gPluginMode;
    gPluginMode = true;

    EXPECT_FALSE(LaunchBrowser(u"https://example.org/")); // no window yet
    // Made by hand, as NewWindow would use the fixture's frame, which has no host. Adding it to
    // m_wins leaves the deletion to TearDown.
    auto* win = new WindowInfo(frame);
    WindowList().Append(win);
    m_wins.push_back(win);

    const std::string longest = "https://example.org/" + std::string(kMaxHostUrlBytes - 22, 'a') +
                                "\xC3\xA9"; // 4096 bytes, the last character two of them
    ASSERT_EQ(kMaxHostUrlBytes, longest.size());
    EXPECT_TRUE(LaunchBrowser(Wide(longest).c_str()));
    EXPECT_EQ(1, got.count);
    EXPECT_EQ(frame, got.from);
    EXPECT_EQ(kCopyDataUrl, got.tag);
    // The terminator is sent on top of the limit: 4096 bytes of text arrive as 4097.
    EXPECT_EQ(longest + std::string(1, '\0'), got.bytes);

    EXPECT_FALSE(LaunchBrowser(Wide(longest + "b").c_str())); // 4097 bytes: never sent
    EXPECT_EQ(1, got.count);
    answer = 0; // a host that does not open it
    EXPECT_FALSE(LaunchBrowser(u"mailto:a@example.org"));
    // The host did get the link; the false comes from its answer and not from a refusal to send.
    EXPECT_EQ(2, got.count);
    // Any scheme goes to the host: it decides.
    answer = 1;
    EXPECT_TRUE(LaunchBrowser(u"javascript:alert(1)"));

    // A help file's web links reach the host through the window's navigation slot, which gives
    // the host's answer; a link that would open a new window goes out and is never followed
    // inside, whatever the host answers.
    std::unique_ptr<ChmEngine> chm(ChmEngine::CreateFromFile(Fixture("book.chm").c_str()));
    auto* html = dynamic_cast<HtmlWindowCallback*>(chm.get());
    EXPECT_NE(nullptr, html);
    // A test for null instead of an ASSERT, which would leave the function before gPluginMode is
    // put back and the host destroyed.
    if (html != nullptr) {
        // The window is itself the callback the engine takes. The engine is a local of this test
        // and gone before TearDown deletes the window, so it is never left with a dangling
        // callback.
        ChmNavigationCallback* nav = win;
        chm->SetNavigationCallback(nav);
        // Keeps the contents tree alive during the call, since the link is taken from one of its
        // items, the second at the top level.
        std::unique_ptr<DocTocItem> toc(chm->GetTocTree());
        chm->GoToDestination(toc->next->GetLink()); // "Web"
        // 19 characters and the terminator; the explicit length of 20 is what keeps the terminator
        // in the expected string.
        EXPECT_EQ(std::string("http://example.org/", 20), got.bytes);
        EXPECT_TRUE(nav->LaunchBrowser(u"https://example.org/opened"));
        answer = 0;
        EXPECT_FALSE(nav->LaunchBrowser(u"https://example.org/refused"));
        const int before = got.count;
        for (LRESULT a : {0, 1}) {
            answer = a;
            EXPECT_FALSE(html->OnBeforeNavigate(u"https://example.org/new", true));
            EXPECT_EQ(std::string("https://example.org/new", 24), got.bytes);
        }
        // One message for each of the two answers, so the link went out both times even though the
        // navigation was refused.
        EXPECT_EQ(before + 2, got.count);
        EXPECT_TRUE(html->OnBeforeNavigate(u"its://1/a.htm", false)); // inside: followed
        EXPECT_EQ(before + 2, got.count);
    }

    gPluginMode = savedMode;
    // Destroys the frame with it. The window's record is still there and is deleted in TearDown.
    DestroyWindow(host);
}

// Outside plug-in mode the allowed schemes open with the desktop's handler; a file link only when
// the file is safe to open, and nothing without disk access.
TEST_F(WindowInfoTest, LaunchBrowserOpensAllowedLinksOnly)
{
    TempDir dir;
    const std::string tools = MakeOpener(dir.Path());
    const std::string opened = tools + "/opened";
    const char* oldPath = std::getenv("PATH");
    ScopedSetting path("PATH", (tools + ":" + (oldPath != nullptr ? oldPath : "")).c_str());
    std::ofstream(dir.Path() + "/doc a.pdf") << "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n";
    std::ofstream(dir.Path() + "/run.sh") << "#!/bin/sh\necho hi\n";

    const bool savedMode = gPluginMode;
    const uint32_t savedPolicy = gPolicyRestrictions;
    gPluginMode = false;
    gPolicyRestrictions = Perm_All;
    // Emptied first, so exactly these four protocols count in the cases below.
    gAllowedLinkProtocols.FreeAll();
    gAllowedLinkProtocols.Split(u"http,https,mailto,file", u",");

    const std::string docUrl = "file://" + dir.Path() + "/doc%20a.pdf";
    // Each case is a link, the policy in force and whether it opens. The first shows that the
    // protocol is compared without regard to case, and the last that clearing the disk access bit
    // alone stops even an allowed https link.
    struct Case {
        std::string url;
        uint32_t policy;
        bool opens;
    } const cases[] = {
        {"HTTPS://example.org/a?b#c", Perm_All, true},
        {"mailto:a@example.org", Perm_All, true},
        {docUrl, Perm_All, true},
        {"file://localhost" + dir.Path() + "/doc%20a.pdf", Perm_All, true},
        {"file://" + dir.Path() + "/run.sh", Perm_All, false},      // a script
        {"file://" + dir.Path() + "/missing.pdf", Perm_All, false}, // nothing there
        {"file://server/share/doc.pdf", Perm_All, false},           // another host
        {"ftp://example.org/", Perm_All, false},                    // not in the list
        {"javascript:alert(1)", Perm_All, false},
        {"no scheme at all", Perm_All, false},
        {":empty", Perm_All, false},
        {"https://example.org/", Perm_All & ~static_cast<uint32_t>(Perm_DiskAccess), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Removes the record of the case before, which would otherwise end the wait below at once
        // with the old link.
        std::filesystem::remove(opened);
        gPolicyRestrictions = c.policy;
        EXPECT_EQ(c.opens, LaunchBrowser(Wide(c.url).c_str()));
        // A refused link starts nothing, so there is no record to wait for and only the return
        // value is checked.
        if (!c.opens) continue;
        std::string arg;
        // The opener runs as a process of its own and may finish after LaunchBrowser has returned,
        // so the test waits up to 200 times 10 ms, 2 seconds, for its record.
        for (int i = 0; i < 200 && !std::filesystem::exists(opened); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::getline(std::ifstream(opened), arg);
        // The "%20" of the file link must still be there: the decoded path serves only the check
        // of the file, not the hand-over.
        EXPECT_EQ(c.url, arg); // the link itself, untouched
    }
    gAllowedLinkProtocols.FreeAll();
    gPluginMode = savedMode;
    gPolicyRestrictions = savedPolicy;
}

} // namespace
