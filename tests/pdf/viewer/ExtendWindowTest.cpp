// The extend window headless on virtual monitors: which monitor it covers, the copy of the
// canvas (size, place, background), drags that scroll the view, the wheel going to the canvas,
// and the control's functions over it.
#include "pdf/viewer/ExtendWindow.h"

#include "pdf/control/HandwritingMethods.h"
#include "pdf/signing/WindowInfo.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinUser.h"
#include "tests/pdf/viewer/LabelledEngine.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

// The edges abut and right and bottom are exclusive, so kSecond is 3200 - 1920 = 1280 wide and
// 1024 high, and kThird is 800 x 600. All three sizes differ, so a rectangle taken from the wrong
// monitor shows.
constexpr RECT kPrimary{0, 0, 1920, 1080};
constexpr RECT kSecond{1920, 0, 3200, 1024};
constexpr RECT kThird{3200, 0, 4000, 600};

// Raised by CanvasProc and set back to zero in SetUp, so each test counts only its own messages.
int g_wheelMessages = 0;

LRESULT CanvasProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_MOUSEWHEEL) ++g_wheelMessages;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Packs x into the low word and y into the high word, as mouse messages carry them.
LPARAM Point(int x, int y)
{
    return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y));
}

// Each test starts with two monitors and a frame holding a canvas, but no document: hwndExtend and
// dm stay unset until a test calls for them.
class ExtendWindowTest : public ::testing::Test {
protected:
    // The class is registered once for the suite, before any SetUp creates a canvas of it.
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = CanvasProc;
        wc.lpszClassName = u"ExtendTestCanvas";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        const RECT monitors[] = {kPrimary, kSecond};
        SetVirtualMonitors(monitors, 2);
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_POPUP | WS_VISIBLE, 0, 0, 1100, 700,
                                  nullptr, nullptr, nullptr, nullptr);
        m_win = std::make_unique<WindowInfo>(m_frame);
        m_win->hwndCanvas = CreateWindowExW(0, u"ExtendTestCanvas", u"", WS_CHILD | WS_VISIBLE, 0,
                                            0, 1000, 600, m_frame, nullptr, nullptr, nullptr);
        g_wheelMessages = 0;
    }
    void TearDown() override
    {
        // The extend window goes while the WindowInfo that holds its handle still exists. The
        // frame goes after both and takes its child canvas with it.
        DestroyExtendWindow(m_win.get());
        m_win.reset();
        DestroyWindow(m_frame);
        SetVirtualMonitors(nullptr, 0);
    }
    // A document whose canvas is larger than the view both ways.
    void Open()
    {
        m_win->dm = new DisplayModel(new LabelledEngine(10), kEngineTypePdf, m_win.get());
        m_win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{608, 408}, 96);
        // Set after the initial view settings, so the tests start from a known scroll position: at
        // (100, 100) in a 3000 x 9000 canvas the view has room to move in every direction.
        m_win->dm->canvasSize = SizeI{3000, 9000};
        m_win->dm->viewPort = RectI{100, 100, 608, 408};
    }
    RECT ExtendRect() const
    {
        RECT r{};
        GetWindowRect(m_win->hwndExtend, &r);
        return r;
    }

    HWND m_frame = nullptr;
    std::unique_ptr<WindowInfo> m_win;
};

TEST_F(ExtendWindowTest, TheControlsGuardsComeFirst)
{
    EXPECT_EQ(CONTROL_E_WINDOW_NOT_READY, DuplicateDocToExtendScreen(nullptr));
    EXPECT_EQ(CONTROL_E_WINDOW_NOT_READY, RemoveDocOnExtendScreen(nullptr));
    // Open() has not run, so the window is valid but has no document.
    EXPECT_EQ(CONTROL_E_NO_DOCUMENT, DuplicateDocToExtendScreen(m_win.get()));
    EXPECT_EQ(nullptr, m_win->hwndExtend);
}

TEST_F(ExtendWindowTest, CoversTheLastMonitorAndNeedsASecondOne)
{
    Open();
    SetVirtualMonitors(nullptr, 0);
    EXPECT_EQ(MONITOR_E_NONE, DuplicateDocToExtendScreen(m_win.get()));
    EXPECT_EQ(nullptr, m_win->hwndExtend);

    // With three monitors, covering the last one can be told from covering the second.
    const RECT three[] = {kPrimary, kSecond, kThird};
    SetVirtualMonitors(three, 3);
    ASSERT_EQ(VELM_OK, DuplicateDocToExtendScreen(m_win.get()));
    ASSERT_NE(nullptr, m_win->hwndExtend);
    RECT r = ExtendRect();
    EXPECT_TRUE(EqualRect(&r, &kThird));
    EXPECT_TRUE(IsWindowVisible(m_win->hwndExtend));
    // The frame as owner keeps the extend window above it and ties its lifetime to the frame's.
    EXPECT_EQ(m_frame, GetWindow(m_win->hwndExtend, GW_OWNER));
    WCHAR cls[32] = {};
    GetClassNameW(m_win->hwndExtend, cls, 32);
    EXPECT_EQ(std::u16string(EXTEND_WINDOW_CLASS), std::u16string(cls));
}

TEST_F(ExtendWindowTest, DuplicatingTwiceKeepsOneWindowAndRemovingTwiceIsHarmless)
{
    Open();
    ASSERT_EQ(VELM_OK, DuplicateDocToExtendScreen(m_win.get()));
    HWND first = m_win->hwndExtend;
    RECT r = ExtendRect();
    EXPECT_TRUE(EqualRect(&r, &kSecond));
    ASSERT_EQ(VELM_OK, DuplicateDocToExtendScreen(m_win.get()));
    EXPECT_EQ(first, m_win->hwndExtend);
    EXPECT_EQ(VELM_OK, RemoveDocOnExtendScreen(m_win.get()));
    EXPECT_EQ(nullptr, m_win->hwndExtend);
    // Checks that the window itself is gone, not just that the field was cleared.
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(VELM_OK, RemoveDocOnExtendScreen(m_win.get()));
}

TEST_F(ExtendWindowTest, ADragScrollsTheViewAndAClickDoesNot)
{
    Open();
    ASSERT_EQ(VELM_OK, DuplicateDocToExtendScreen(m_win.get()));
    HWND ext = m_win->hwndExtend;
    DisplayModel* dm = m_win->dm;

    SendMessageW(ext, WM_LBUTTONDOWN, MK_LBUTTON, Point(500, 500));
    EXPECT_EQ(EXTEND_MOUSE_DRAGGING, m_win->mouseAction);
    SendMessageW(ext, WM_LBUTTONUP, 0, Point(500, 500));
    EXPECT_EQ(100, dm->viewPort.x);
    EXPECT_EQ(100, dm->viewPort.y);
    EXPECT_EQ(EXTEND_MOUSE_NONE, m_win->mouseAction);

    // Within the drag distance nothing moves; 20 pixels to the left move the view 20 right.
    SendMessageW(ext, WM_LBUTTONDOWN, MK_LBUTTON, Point(500, 500));
    SendMessageW(ext, WM_MOUSEMOVE, MK_LBUTTON, Point(497, 500));
    EXPECT_EQ(100, dm->viewPort.x);
    // The distance counts from the press, not from the ignored move: 500 - 480 = 20, so the view
    // goes from 100 to 120.
    SendMessageW(ext, WM_MOUSEMOVE, MK_LBUTTON, Point(480, 500));
    EXPECT_EQ(120, dm->viewPort.x);
    // Released where the last move ended, so nothing is added; counting the whole drag again would
    // give 140.
    SendMessageW(ext, WM_LBUTTONUP, 0, Point(480, 500));
    EXPECT_EQ(120, dm->viewPort.x);
    EXPECT_EQ(100, dm->viewPort.y);

    // Released after a last stretch beyond the drag distance: that stretch counts too.
    SendMessageW(ext, WM_LBUTTONDOWN, MK_LBUTTON, Point(400, 400));
    // No move comes before this release: 400 - 370 = 30 pixels up takes the view from 100 to 130.
    SendMessageW(ext, WM_LBUTTONUP, 0, Point(400, 370));
    EXPECT_EQ(130, dm->viewPort.y);
    EXPECT_EQ(EXTEND_MOUSE_NONE, m_win->mouseAction);

    // Moves without a press in the extend window scroll nothing.
    SendMessageW(ext, WM_MOUSEMOVE, 0, Point(100, 100));
    EXPECT_EQ(120, dm->viewPort.x);
}

TEST_F(ExtendWindowTest, TheWheelGoesToTheCanvas)
{
    Open();
    ASSERT_EQ(VELM_OK, DuplicateDocToExtendScreen(m_win.get()));
    // The wheel delta sits in the high word, and -120 is one notch towards the user. The point is
    // in screen coordinates, on the second monitor and outside the canvas, so the count rises only
    // if the extend window passes the message on.
    SendMessageW(m_win->hwndExtend, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)),
                 Point(2000, 300));
    EXPECT_EQ(1, g_wheelMessages);
}

TEST_F(ExtendWindowTest, TheCopyIsScaledToFitAndCentredOnTheWindowColour)
{
    // A plain 400 x 300 popup stands in for the extend window, which keeps the expected numbers
    // small and needs no document.
    HWND ext = CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                               nullptr, nullptr, nullptr);
    HDC canvas = GetDC(m_win->hwndCanvas);
    RECT all{0, 0, 1000, 600};
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    FillRect(canvas, &all, red);
    DeleteObject(red);
    ReleaseDC(m_win->hwndCanvas, canvas);
    COLORREF window = GetSysColor(COLOR_WINDOW);
    struct Case {
        RectI view;
        RECT copy; // where the red lands in the 400 x 300 window
    };
    // First case: 200 x 100 inside the border, at (400 - 200) / 2 = 100 and (300 - 100) / 2 = 100.
    // Second: 800 x 300 is scaled by the smaller ratio, 400 / 800, to 400 x 150, at (300 - 150) /
    // 2 = 75 from the top.
    const Case cases[] = {
        // Smaller than the window: its own size (view less the 4-pixel border), centred.
        {RectI{0, 0, 208, 108}, RECT{100, 100, 300, 200}},
        // Twice as wide, as high: half size, the full width, centred vertically.
        {RectI{0, 0, 808, 308}, RECT{0, 75, 400, 225}},
        // Nothing inside the border: the background only.
        {RectI{0, 0, 8, 300}, RECT{0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view.dx);
        ASSERT_EQ(VELM_OK, DuplicateToExtendWindow(ext, m_win->hwndCanvas, c.view));
        HDC dc = GetDC(ext);
        auto inside = [&](int x, int y) { return GetPixel(dc, x, y) == RGB(255, 0, 0); };
        auto background = [&](int x, int y) { return GetPixel(dc, x, y) == window; };
        // The last red pixel is at right - 1 and bottom - 1. A side that touches the window's edge
        // has no pixel beyond it to test, so that check is skipped.
        if (c.copy.right > c.copy.left) {
            EXPECT_TRUE(inside(c.copy.left, c.copy.top));
            EXPECT_TRUE(inside(c.copy.right - 1, c.copy.bottom - 1));
            EXPECT_TRUE(c.copy.left == 0 || background(c.copy.left - 1, c.copy.top));
            EXPECT_TRUE(c.copy.top == 0 || background(c.copy.left, c.copy.top - 1));
            EXPECT_TRUE(c.copy.bottom == 300 || background(c.copy.left, c.copy.bottom));
        } else {
            // The cases share one window and both earlier copies covered its centre, so this also
            // shows that the old copy is painted over.
            EXPECT_TRUE(background(200, 150));
            EXPECT_TRUE(background(0, 0));
        }
        ReleaseDC(ext, dc);
    }
    DestroyWindow(ext);
}

TEST_F(ExtendWindowTest, TheExtendScreenSizeIsTheLastMonitorsOrThePrimarysAlone)
{
    LONG w = 0, h = 0;
    ASSERT_EQ(VELM_OK, GetExtendScreenWidth(&w));
    ASSERT_EQ(VELM_OK, GetExtendScreenHeight(&h));
    EXPECT_EQ(1280, w);
    EXPECT_EQ(1024, h);
    // The list is emptied first, so that the single monitor set next is the one measured.
    SetVirtualMonitors(nullptr, 0);
    SetVirtualMonitor(1600, 900, 0);
    ASSERT_EQ(VELM_OK, GetExtendScreenWidth(&w));
    ASSERT_EQ(VELM_OK, GetExtendScreenHeight(&h));
    EXPECT_EQ(1600, w);
    EXPECT_EQ(900, h);
    // TearDown clears only the list, so the single monitor is put back to kPrimary's size here for
    // later tests.
    SetVirtualMonitor(1920, 1080, 0);
}

} // namespace
