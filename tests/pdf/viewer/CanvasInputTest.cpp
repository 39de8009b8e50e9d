// The canvas in a person's hands, headless: documents made here (text, links, labelled pages)
// shown in a viewer window whose frame is the child of a host window, as inside the control;
// keys, characters, wheels, mouse presses and gestures handed to the handlers as the canvas and
// frame procedures hand them over; what the view, the selection, the clipboard and the host
// window see afterwards.
#include "pdf/viewer/CanvasInput.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/viewer/WindowInfo.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "tests/pdf/engine/FakeEngine.h"
#include "tests/pdf/engine/TextFixtures.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using WStrPtr = std::unique_ptr<WCHAR, decltype(&free)>;

std::u16string W(const std::string& s)
{
    return Utf8ToUtf16String(s);
}
std::string U8(const std::u16string& s)
{
    return Utf16ToUtf8String(s);
}

// The modifier keys as the thread's input state holds them.
void SetModifiers(bool ctrl, bool shift, bool alt = false)
{
    BYTE keys[256]{};
    GetKeyboardState(keys);
    keys[VK_CONTROL] = ctrl ? 0x80 : 0;
    keys[VK_SHIFT] = shift ? 0x80 : 0;
    keys[VK_MENU] = alt ? 0x80 : 0;
    SetKeyboardState(keys);
}

// Text lines at 12 points from the baseline (72, 700) down: in page units, whose y grows
// downwards from the top of the 792-point page, the first baseline lies at y 92.
std::string Lines(const std::vector<std::string>& lines)
{
    return TextLines(lines, 72, 700, 12);
}

// Pages of three text lines each; the first page's dictionary may get more entries (links).
bool WriteDocument(const std::string& path, int pages, const std::string& extraFirstPage = "")
{
    std::vector<TextPage> list;
    for (int i = 0; i < pages; i++) {
        TextPage p;
        p.content = Lines({"Page " + std::to_string(i + 1) + " well-known words here",
                           "second line of text", "third line"});
        list.push_back(p);
    }
    list[0].extra = extraFirstPage;
    return TextPages(list).Write(path);
}

struct CopyDataLog {
    std::vector<std::string> urls;
    LRESULT answer = 0;
};
CopyDataLog g_copyData;

LRESULT HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_COPYDATA) {
        auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (cds != nullptr && cds->dwData == kCopyDataUrlTag && cds->lpData != nullptr)
            g_copyData.urls.emplace_back(static_cast<const char*>(cds->lpData));
        return g_copyData.answer;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

class CanvasInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterNotificationWndClass(GetModuleHandleW(nullptr));
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = u"CanvasInputTestHost";
        RegisterClassExW(&wc);
        wc.lpfnWndProc = DefWindowProcW;
        wc.style = CS_DBLCLKS;
        wc.lpszClassName = u"CanvasInputTestCanvas";
        RegisterClassExW(&wc);
        if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
    }

    void SetUp() override
    {
        ResetCanvasInputHooks();
        g_copyData = {};
        g_PluginCallbackTable = {};
        SetModifiers(false, false);
        SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, 3, nullptr, 0);
        SystemParametersInfoW(SPI_SETDRAGWIDTH, 4, nullptr, 0);
        SystemParametersInfoW(SPI_SETDRAGHEIGHT, 4, nullptr, 0);
        UpdateDeltaPerLine();
        m_host = CreateWindowExW(0, u"CanvasInputTestHost", u"host", WS_OVERLAPPEDWINDOW, 0, 0,
                                 1000, 800, nullptr, nullptr, nullptr, nullptr);
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_CHILD | WS_VISIBLE, 0, 0, 900, 700,
                                  m_host, nullptr, nullptr, nullptr);
        m_canvas = CreateWindowExW(0, u"CanvasInputTestCanvas", u"",
                                   WS_CHILD | WS_VISIBLE | WS_HSCROLL | WS_VSCROLL, 0, 0, 800, 500,
                                   m_frame, nullptr, nullptr, nullptr);
        m_tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0,
                                m_canvas, nullptr, nullptr, nullptr);
        ShowWindow(m_host, SW_SHOW);
        win = new WindowInfo(m_frame);
        win->hwndCanvas = m_canvas;
        win->hwndInfotip = m_tip;
        WindowList().Append(win);
        m_path = m_dir.Path() + "/doc.pdf";
    }

    void TearDown() override
    {
        SetModifiers(false, false);
        gPluginMode = false;
        if (GetCapture() != nullptr) ReleaseCapture();
        WindowList().Remove(win);
        delete win;
        DestroyWindow(m_tip);
        DestroyWindow(m_host);
        ClearAutomationAnswers();
        ClearAutomationLog();
        ResetCanvasInputHooks();
        g_PluginCallbackTable = {};
    }

    // The document of path in the window: 1 pixel per point at 100%.
    void Show(BaseEngine* engine, DisplayMode mode, float zoom)
    {
        ASSERT_NE(nullptr, engine);
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        win->dm->SetTextCache(new PageTextCache(engine));
        RECT rc{};
        GetClientRect(m_canvas, &rc);
        win->dm->SetInitialViewSettings(mode, 1,
                                        SizeI{rc.right + GetSystemMetrics(SM_CXVSCROLL),
                                              rc.bottom + GetSystemMetrics(SM_CYHSCROLL)},
                                        72);
        win->dm->Relayout(zoom, 0);
        win->dm->GoToPage(1, 0);
    }
    void ShowDocument(int pages, DisplayMode mode, float zoom, const std::string& extra = "")
    {
        ASSERT_TRUE(WriteDocument(m_path, pages, extra));
        Show(PdfEngine::CreateFromFile(W(m_path).c_str()), mode, zoom);
        // Every page loaded and its text extracted, as showing it would have done.
        for (int p = 1; p <= pages; p++) {
            win->dm->Engine()->LoadPage(p);
            win->dm->TextCache()->GetData(p);
        }
    }

    DisplayModel* dm() const { return win->dm; }
    int Y() const { return win->dm->viewPort.y; }
    int Page() const { return win->dm->CurrentPageNo(); }
    // A point of page units on the canvas.
    PointI At(int pageNo, double x, double y) const
    {
        return win->dm->CvtToScreen(pageNo, PointD{x, y});
    }

    void Drag(PointI from, PointI to, WPARAM keys = 0, int steps = 4)
    {
        OnLeftButtonDown(win, from.x, from.y, MK_LBUTTON | keys);
        for (int i = 1; i <= steps; i++)
            OnMouseMove(win, from.x + (to.x - from.x) * i / steps,
                        from.y + (to.y - from.y) * i / steps, MK_LBUTTON | keys);
        OnLeftButtonUp(win, to.x, to.y, keys);
    }

    std::u16string ClipboardText()
    {
        std::u16string text;
        if (!OpenClipboard(nullptr)) return text;
        HANDLE h = GetClipboardData(CF_UNICODETEXT);
        if (h != nullptr) {
            text = static_cast<const WCHAR*>(GlobalLock(h));
            GlobalUnlock(h);
        }
        CloseClipboard();
        return text;
    }
    bool ClipboardHasBitmap(SIZE* size = nullptr)
    {
        if (!OpenClipboard(nullptr)) return false;
        auto bmp = static_cast<HBITMAP>(GetClipboardData(CF_BITMAP));
        if (bmp != nullptr && size != nullptr) {
            BITMAP bm{};
            GetObjectW(bmp, sizeof bm, &bm);
            *size = SIZE{bm.bmWidth, bm.bmHeight};
        }
        CloseClipboard();
        return bmp != nullptr;
    }
    static void Pump()
    {
        uitask::DrainQueue();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }

    TempDir m_dir;
    std::string m_path;
    HWND m_host = nullptr;
    HWND m_frame = nullptr;
    HWND m_canvas = nullptr;
    HWND m_tip = nullptr;
    WindowInfo* win = nullptr;
};

// --- Keys ---

struct KeyCase {
    const char* name;
    WPARAM key;
    bool ctrl;
    bool shift;
    int page; // after the key
    int dy;   // view-port movement; kAny: not checked
    bool used;
};
constexpr int kAny = 1 << 30;

TEST_F(CanvasInputTest, KeysInContinuousView)
{
    ShowDocument(4, DM_CONTINUOUS, 100);
    const int pageStep = static_cast<int>(dm()->viewPort.dy * 0.95);
    const KeyCase cases[] = {
        {"Down", VK_DOWN, false, false, 2, 16, true},
        {"Shift+Down", VK_DOWN, false, true, 2, pageStep / 2, true},
        {"Up", VK_UP, false, false, 2, -16, true},
        {"PageDown", VK_NEXT, false, false, kAny, pageStep, true},
        {"PageUp", VK_PRIOR, false, false, kAny, -pageStep, true},
        {"Ctrl+Down (page down)", VK_DOWN, true, false, kAny, pageStep, true},
        {"Ctrl+PageDown", VK_NEXT, true, false, 3, kAny, true},
        {"Ctrl+PageUp (to the page's top first)", VK_PRIOR, true, false, 2, -100, true},
        {"Ctrl+Home", VK_HOME, true, false, 1, kAny, true},
        {"Home", VK_HOME, false, false, 1, kAny, true},
        {"End", VK_END, false, false, 4, kAny, true},
        {"Ctrl+End", VK_END, true, false, 4, kAny, true},
        {"Left (no horizontal bar)", VK_LEFT, false, false, 2, -100, true},
        {"Right (no horizontal bar)", VK_RIGHT, false, false, 3, kAny, true},
        {"Ctrl+Shift+Right (refused)", VK_RIGHT, true, true, 2, 0, true},
        {"Escape", VK_ESCAPE, false, false, 2, 0, false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        dm()->GoToPage(2, 0);
        // Some way into page 2, so that both directions can scroll.
        MoveDocBy(win, 0, 100);
        int y = Y();
        SetModifiers(c.ctrl, c.shift);
        EXPECT_EQ(c.used, FrameOnKeydown(win, c.key, 0, false));
        SetModifiers(false, false);
        if (c.page != kAny) {
            EXPECT_EQ(c.page, Page());
        }
        if (c.dy != kAny) {
            EXPECT_EQ(c.dy, Y() - y);
        }
    }
    // Ctrl+End goes to the last page, and from there to its bottom.
    SetModifiers(true, false);
    FrameOnKeydown(win, VK_END, 0, false);
    FrameOnKeydown(win, VK_END, 0, false);
    SetModifiers(false, false);
    EXPECT_EQ(dm()->canvasSize.dy - dm()->viewPort.dy, Y());
    // In a text field only the first rules apply.
    dm()->GoToPage(2, 0);
    EXPECT_FALSE(FrameOnKeydown(win, VK_END, 0, true));
    EXPECT_EQ(2, Page());
    EXPECT_TRUE(FrameOnKeydown(win, VK_NEXT, 0, true));
}

TEST_F(CanvasInputTest, KeysInSinglePageView)
{
    ShowDocument(3, DM_SINGLE_PAGE, ZOOM_FIT_PAGE);
    // A fitted page: no vertical bar, Up and Down turn pages; Up shows the previous page's end.
    dm()->GoToPage(2, 0);
    EXPECT_FALSE(NeedsVScroll(win));
    FrameOnKeydown(win, VK_DOWN, 0, false);
    EXPECT_EQ(3, Page());
    FrameOnKeydown(win, VK_UP, 0, false);
    EXPECT_EQ(2, Page());
    FrameOnKeydown(win, VK_NEXT, 0, false);
    EXPECT_EQ(3, Page());
    FrameOnKeydown(win, VK_PRIOR, 0, false);
    EXPECT_EQ(2, Page());

    // At 100% a page is taller than the view: Up at its top shows the previous page's end.
    ChangeZoomLevel(win, 100, false);
    dm()->GoToPage(2, 0);
    ASSERT_TRUE(NeedsVScroll(win));
    EXPECT_EQ(0, Y());
    FrameOnKeydown(win, VK_PRIOR, 0, false);
    EXPECT_EQ(1, Page());
    EXPECT_EQ(dm()->canvasSize.dy - dm()->viewPort.dy, Y());
    FrameOnKeydown(win, VK_DOWN, 0, false);
    EXPECT_EQ(1, Page());
}

struct CharCase {
    const char* name;
    WPARAM ch;
    bool ctrl;
    bool shift;
    int page;
    int dy;
};

TEST_F(CanvasInputTest, CharactersMoveAndZoom)
{
    ShowDocument(4, DM_CONTINUOUS, 100);
    const int pageStep = static_cast<int>(dm()->viewPort.dy * 0.95);
    const CharCase cases[] = {
        {"j", 'j', false, false, 2, 16},
        {"J (lower-cased)", 'J', false, false, 2, 16},
        {"Shift+j", 'j', false, true, 2, pageStep / 2},
        {"k", 'k', false, false, 2, -16},
        {"Ctrl+j", 'j', true, false, kAny, pageStep},
        {"space", ' ', false, false, kAny, pageStep},
        {"Shift+space", ' ', false, true, kAny, -pageStep},
        {"Ctrl+space", ' ', true, false, 3, kAny},
        {"Ctrl+Shift+enter", '\r', true, true, 2, -100},
        {"n", 'n', false, false, 3, kAny},
        {"p", 'p', false, false, 2, -100},
    };
    for (const CharCase& c : cases) {
        SCOPED_TRACE(c.name);
        dm()->GoToPage(2, 0);
        MoveDocBy(win, 0, 100);
        int y = Y();
        SetModifiers(c.ctrl, c.shift);
        FrameOnChar(win, c.ch);
        SetModifiers(false, false);
        if (c.page != kAny) {
            EXPECT_EQ(c.page, Page());
        }
        if (c.dy != kAny) {
            EXPECT_EQ(c.dy, Y() - y);
        }
    }
    // Backspace goes back in the history, Shift+Backspace forward.
    dm()->GoToPage(1, 0, true);
    dm()->GoToPage(4, 0, true);
    FrameOnChar(win, VK_BACK);
    EXPECT_EQ(1, Page());
    SetModifiers(false, true);
    FrameOnChar(win, VK_BACK);
    EXPECT_EQ(4, Page());
    SetModifiers(false, false);

    // "c" toggles continuous, "z" cycles the fit zooms.
    FrameOnChar(win, 'c');
    EXPECT_EQ(DM_SINGLE_PAGE, dm()->GetDisplayMode());
    FrameOnChar(win, 'c');
    EXPECT_EQ(DM_CONTINUOUS, dm()->GetDisplayMode());
    FrameOnChar(win, 'z');
    EXPECT_EQ(ZOOM_FIT_PAGE, dm()->GetZoomVirtual());
    FrameOnChar(win, 'z');
    EXPECT_EQ(ZOOM_FIT_WIDTH, dm()->GetZoomVirtual());
    FrameOnChar(win, 'z');
    EXPECT_EQ(ZOOM_FIT_CONTENT, dm()->GetZoomVirtual());
}

TEST_F(CanvasInputTest, ZoomStepsStopAtTheLimits)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    FrameOnChar(win, '+');
    EXPECT_FLOAT_EQ(125, dm()->GetZoomVirtual());
    FrameOnChar(win, '-');
    EXPECT_FLOAT_EQ(100, dm()->GetZoomVirtual());
    FrameOnChar(win, '-');
    EXPECT_FLOAT_EQ(75, dm()->GetZoomVirtual());
    for (WPARAM ch : {WPARAM{'+'}, WPARAM{'='}, WPARAM{224}, WPARAM{228}}) {
        ZoomToSelection(win, 6400);
        FrameOnChar(win, ch);
        EXPECT_FLOAT_EQ(6400, dm()->GetZoomVirtual()) << ch;
    }
    ZoomToSelection(win, 10);
    FrameOnChar(win, '-');
    EXPECT_FLOAT_EQ(10, dm()->GetZoomVirtual());
    // Relative zooming stays within the limits too.
    ZoomToSelection(win, 4, false, true);
    EXPECT_FLOAT_EQ(40, dm()->GetZoomVirtual());
    ZoomToSelection(win, 1000, false, true);
    EXPECT_FLOAT_EQ(6400, dm()->GetZoomVirtual());
}

TEST_F(CanvasInputTest, ChangeZoomLevelTwiceReturns)
{
    ShowDocument(3, DM_SINGLE_PAGE, 125);
    ChangeZoomLevel(win, ZOOM_FIT_WIDTH, true);
    EXPECT_EQ(DM_CONTINUOUS, dm()->GetDisplayMode());
    EXPECT_EQ(ZOOM_FIT_WIDTH, dm()->GetZoomVirtual());
    ChangeZoomLevel(win, ZOOM_FIT_WIDTH, true);
    EXPECT_EQ(DM_SINGLE_PAGE, dm()->GetDisplayMode());
    EXPECT_FLOAT_EQ(125, dm()->GetZoomVirtual());
    // A zoom the menu does not list is applied as asked.
    ChangeZoomLevel(win, 137, false);
    EXPECT_FLOAT_EQ(137, dm()->GetZoomVirtual());
    EXPECT_EQ(443, ZoomCommandFor(6400));
    EXPECT_EQ(451, ZoomCommandFor(100));
    EXPECT_EQ(CmdZoomCustom, ZoomCommandFor(137));
    EXPECT_EQ(-3.0f, ZoomForCommand(456));
}

TEST_F(CanvasInputTest, DivideKeyStartsNoFind)
{
    static int finds;
    finds = 0;
    gCanvasInputHooks.startFind = [](WindowInfo*) { finds++; };
    ShowDocument(2, DM_CONTINUOUS, 100);
    EXPECT_TRUE(FrameOnKeydown(win, VK_DIVIDE, 0, false));
    EXPECT_EQ(270, dm()->Rotation());
    FrameOnChar(win, '/');
    EXPECT_EQ(0, finds);
    FrameOnChar(win, '/');
    EXPECT_EQ(1, finds);
    EXPECT_TRUE(FrameOnKeydown(win, VK_MULTIPLY, 0, false));
    EXPECT_EQ(0, dm()->Rotation());
}

TEST_F(CanvasInputTest, QuitAndCloseLeaveTheControlsWindow)
{
    static int closes;
    closes = 0;
    gCanvasInputHooks.closeWindow = [](WindowInfo*) { closes++; };
    ShowDocument(1, DM_CONTINUOUS, 100);
    gPluginMode = true;
    FrameOnChar(win, 'q');
    FrameOnChar(win, 'Q');
    CloseWindowFromUser(win);
    EXPECT_EQ(0, closes);
    EXPECT_TRUE(IsWindowInfoValid(win));
    EXPECT_NE(nullptr, win->dm);
    EXPECT_TRUE(IsWindow(m_frame));
    gPluginMode = false;
    FrameOnChar(win, 'q');
    EXPECT_EQ(1, closes);
}

TEST_F(CanvasInputTest, EscapeClearsTheSelection)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    SelectAll(win);
    ASSERT_TRUE(win->showSelection);
    FrameOnChar(win, VK_ESCAPE);
    EXPECT_FALSE(win->showSelection);
    EXPECT_EQ(nullptr, win->selectionOnPage);
}

// --- Wheel ---

TEST_F(CanvasInputTest, WheelScrollsByLines)
{
    ShowDocument(4, DM_CONTINUOUS, 100);
    MoveDocBy(win, 0, 300);
    // Three lines a notch: 120 / 3 = 40 per 16-pixel line.
    ASSERT_EQ(40, WheelDeltaPerLine());
    int y = Y();
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    EXPECT_EQ(48, Y() - y);
    y = Y();
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    EXPECT_EQ(-48, Y() - y);
    // Two deltas of 20 make one line.
    y = Y();
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-20)), 0);
    EXPECT_EQ(0, Y() - y);
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-20)), 0);
    EXPECT_EQ(16, Y() - y);

    // A page a notch.
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, WHEEL_PAGESCROLL, nullptr, 0);
    UpdateDeltaPerLine();
    EXPECT_EQ(-1, WheelDeltaPerLine());
    y = Y();
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    EXPECT_EQ(static_cast<int>(dm()->viewPort.dy * 0.95), Y() - y);

    // No scrolling at all.
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, 0, nullptr, 0);
    UpdateDeltaPerLine();
    y = Y();
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    EXPECT_EQ(0, Y() - y);
}

TEST_F(CanvasInputTest, SettingChangeReachesTheFrame)
{
    // The system tells every top-level window; the frame reads the step again.
    static bool told;
    told = false;
    HWND listener = CreateWindowExW(0, u"CanvasInputTestHost", u"listener", WS_OVERLAPPEDWINDOW, 0,
                                    0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, 1, nullptr, SPIF_SENDCHANGE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_SETTINGCHANGE && msg.hwnd == listener &&
            msg.wParam == SPI_SETWHEELSCROLLLINES) {
            told = true;
            UpdateDeltaPerLine();
        }
        DispatchMessageW(&msg);
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(120, WheelDeltaPerLine());
    DestroyWindow(listener);
}

TEST_F(CanvasInputTest, CtrlWheelKeepsThePointUnderTheCursor)
{
    ShowDocument(3, DM_CONTINUOUS, 100);
    PointI at = At(1, 300, 400);
    POINT screen{at.x, at.y};
    ClientToScreen(m_canvas, &screen);
    SetCursorPos(screen.x, screen.y);
    Pump();
    PointD before = dm()->CvtFromScreen(at, 1);
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, 120), 0);
    EXPECT_FLOAT_EQ(125, dm()->GetZoomVirtual());
    PointD after = dm()->CvtFromScreen(at, 1);
    EXPECT_NEAR(before.x, after.x, 1.5);
    EXPECT_NEAR(before.y, after.y, 1.5);
    // The right button held zooms as well, and its release opens no menu.
    win->dragStartPending = true;
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(MK_RBUTTON, static_cast<WORD>(-120)), 0);
    EXPECT_FLOAT_EQ(100, dm()->GetZoomVirtual());
    EXPECT_FALSE(win->dragStartPending);
}

TEST_F(CanvasInputTest, WheelInSinglePageViewTurnsPages)
{
    ShowDocument(3, DM_SINGLE_PAGE, ZOOM_FIT_PAGE);
    // Too small a turn to scroll a line turns no page.
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-20)), 0);
    EXPECT_EQ(1, Page());
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-100)), 0);
    EXPECT_EQ(2, Page());
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    EXPECT_EQ(1, Page());
    // At fit content every notch is a page.
    ToggleZoom(win);
    ToggleZoom(win);
    ASSERT_EQ(ZOOM_FIT_CONTENT, dm()->GetZoomVirtual());
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    EXPECT_EQ(2, Page());
}

TEST_F(CanvasInputTest, HorizontalWheel)
{
    ShowDocument(2, DM_CONTINUOUS, 200);
    ASSERT_TRUE(NeedsHScroll(win));
    int x = dm()->viewPort.x;
    EXPECT_EQ(1, OnMouseHWheel(win, WM_MOUSEHWHEEL, MAKEWPARAM(0, 120), 0));
    EXPECT_EQ(48, dm()->viewPort.x - x);
    EXPECT_EQ(1, OnMouseHWheel(win, WM_MOUSEHWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0));
    EXPECT_EQ(0, dm()->viewPort.x - x);
    // Alt turns the vertical wheel sideways; the Alt key-up after it is swallowed once.
    SetModifiers(false, false, true);
    OnMouseWheel(win, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    SetModifiers(false, false);
    EXPECT_EQ(48, dm()->viewPort.x - x);
    EXPECT_TRUE(FrameOnKeyup(win, VK_MENU));
    EXPECT_FALSE(FrameOnKeyup(win, VK_MENU));
}

// --- Mouse ---

TEST_F(CanvasInputTest, ClickOnALinkHandsItsAddressToTheHost)
{
    const std::string link =
        "/Annots [<< /Type /Annot /Subtype /Link /Rect [60 400 400 450] /Border [0 0 0] "
        "/A << /S /URI /URI (https://example.org/a?b=1) >> >>]";
    ShowDocument(3, DM_CONTINUOUS, 100, link);
    gPluginMode = true;
    PointI on = At(1, 100, 370);
    struct Case {
        const char* name;
        int move; // pixels between press and release
        bool followed;
    };
    const Case cases[] = {
        {"still", 0, true}, {"within the threshold", 4, true}, {"beyond the threshold", 30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_copyData.urls.clear();
        dm()->GoToPage(1, 0);
        MoveDocBy(win, 0, 50);
        on = At(1, 100, 370);
        int y = Y();
        Drag(on, PointI{on.x, on.y - c.move});
        if (c.followed) {
            ASSERT_EQ(1u, g_copyData.urls.size());
            EXPECT_EQ("https://example.org/a?b=1", g_copyData.urls[0]);
            // The link's rectangle becomes the selection.
            ASSERT_NE(nullptr, win->selectionOnPage);
            EXPECT_EQ(1, win->selectionOnPage->At(0).pageNo);
            EXPECT_EQ(y, Y());
        } else {
            EXPECT_TRUE(g_copyData.urls.empty());
            EXPECT_EQ(c.move, Y() - y);
        }
        EXPECT_EQ(MA_IDLE, win->mouseAction);
        EXPECT_EQ(nullptr, win->draggedElement);
    }
}

TEST_F(CanvasInputTest, RectangleFromEveryCornerSelectsTheSamePages)
{
    ShowDocument(3, DM_CONTINUOUS, 100);
    // From the lower part of page 1 to the upper part of page 2.
    PointI a = At(1, 100, 600);
    PointI b = At(2, 400, 200);
    const PointI corners[][2] = {
        {a, b}, {b, a}, {PointI{a.x, b.y}, PointI{b.x, a.y}}, {PointI{b.x, a.y}, PointI{a.x, b.y}}};
    std::vector<int> first;
    for (const auto& c : corners) {
        Drag(c[0], c[1], MK_CONTROL);
        ASSERT_NE(nullptr, win->selectionOnPage);
        std::vector<int> pages;
        for (const SelectionOnPage& s : *win->selectionOnPage)
            pages.push_back(s.pageNo);
        if (first.empty()) first = pages;
        EXPECT_EQ(first, pages);
    }
    EXPECT_EQ((std::vector<int>{1, 2}), first);
    // A rectangle without width selects nothing.
    Drag(a, PointI{a.x, b.y}, MK_CONTROL);
    EXPECT_EQ(nullptr, win->selectionOnPage);
}

TEST_F(CanvasInputTest, TextSelectionByDragAndItsCopy)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    // From before "Page" on line 1 (baseline 92 from the top) to the end of "second" on line 2.
    PointI from = At(1, 73, 88);
    PointI to = At(1, 112, 102);
    Drag(from, to);
    ASSERT_NE(nullptr, win->selectionOnPage);
    EXPECT_EQ(2u, win->selectionOnPage->Size());
    CopySelection(win);
    EXPECT_EQ(u"Page 1 well-known words here\r\nsecond", ClipboardText());
    // Text only: no picture for a text selection.
    EXPECT_FALSE(ClipboardHasBitmap());
    // A click clears it.
    Drag(from, from);
    EXPECT_EQ(nullptr, win->selectionOnPage);
}

TEST_F(CanvasInputTest, CtrlDragCopiesTextAndPicture)
{
    ShowDocument(2, DM_CONTINUOUS, 100);
    PointI from = At(1, 60, 72);
    PointI to = At(1, 300, 98);
    Drag(from, to, MK_CONTROL);
    ASSERT_NE(nullptr, win->selectionOnPage);
    CopySelection(win);
    EXPECT_EQ(u"Page 1 well-known words", ClipboardText().substr(0, 23));
    SIZE size{};
    ASSERT_TRUE(ClipboardHasBitmap(&size));
    EXPECT_NEAR(240, size.cx, 2);
    EXPECT_NEAR(26, size.cy, 2);
}

TEST_F(CanvasInputTest, DoubleClickSelectsAWordNeverTheHyphen)
{
    ShowDocument(1, DM_CONTINUOUS, 100);
    // "Page 1 well-known": the hyphen lies between x 72 + width("Page 1 well").
    const WCHAR* text = nullptr;
    int len = 0;
    RectI* boxes = nullptr;
    text = dm()->TextCache()->GetData(1, &len, &boxes);
    ASSERT_NE(nullptr, text);
    std::u16string s(text, static_cast<size_t>(len));
    size_t hyphen = s.find(u'-');
    ASSERT_NE(std::u16string::npos, hyphen);
    RectI h = boxes[hyphen];
    for (double x = h.x - 2; x <= h.x + h.dx + 2; x += 0.5) {
        DeleteSelectionInfo(win, true);
        PointI at = At(1, x, h.y + h.dy / 2.0);
        OnLeftButtonDblClk(win, at.x, at.y, MK_LBUTTON);
        ASSERT_NE(nullptr, dm()->textSelection);
        WStrPtr word(dm()->textSelection->ExtractText(u" "), &free);
        ASSERT_TRUE(word);
        std::u16string got = word.get();
        EXPECT_TRUE(got == u"well" || got == u"known") << U8(got) << " at " << x;
    }
}

TEST_F(CanvasInputTest, SelectAllSelectsTheShownPages)
{
    ShowDocument(3, DM_SINGLE_PAGE, ZOOM_FIT_PAGE);
    dm()->GoToPage(2, 0);
    SelectAll(win);
    ASSERT_NE(nullptr, win->selectionOnPage);
    ASSERT_EQ(1u, win->selectionOnPage->Size());
    EXPECT_EQ(2, win->selectionOnPage->At(0).pageNo);
    EXPECT_NEAR(612, win->selectionOnPage->At(0).rect.dx, 1);
    EXPECT_NEAR(792, win->selectionOnPage->At(0).rect.dy, 1);
    ToggleContinuous(win);
    SelectAll(win);
    ASSERT_NE(nullptr, win->selectionOnPage);
    EXPECT_EQ(3u, win->selectionOnPage->Size());
    // Without the copy permission nothing is selected.
    SetCopySelectionAllowed(false);
    DeleteSelectionInfo(win, true);
    SelectAll(win);
    EXPECT_EQ(nullptr, win->selectionOnPage);
    SetCopySelectionAllowed(true);
}

} // namespace
