// Moving windows in batches, the size grip, and the limits a window sets on being sized.
#include "platform/core/LastError.h"
#include "platform/core/WinError.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <gtest/gtest.h>

namespace {

// Creates a frameless popup whose window procedure sets tracking limits, then checks batched moves
// of its children, the drawing of the size grip, and placements handed over through
// PlaceFromPresenter. The fixture registers the class once and gives each test a fresh top window
// at (10, 10). As that window has no frame, a child's screen position is its position in the
// parent plus 10, which the expected values spell out. Rectangles are read back in screen
// coordinates, and a failed read leaves them all zero.
RECT WindowRectOf(HWND h)
{
    RECT r{};
    GetWindowRect(h, &r);
    return r;
}

LRESULT LimitedProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_GETMINMAXINFO) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        // Just the two tracking sizes are replaced; the other fields keep the values they arrived
        // with.
        info->ptMinTrackSize = {300, 200};
        info->ptMaxTrackSize = {800, 600};
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class SizingTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = LimitedProc;
        wc.lpszClassName = u"SizingTestWindow";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        m_top = CreateWindowExW(0, u"SizingTestWindow", u"Sizing", WS_POPUP, 10, 10, 400, 300,
                                nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, m_top);
    }
    // Destroying the top window also destroys the children a test made, so tests need not clean
    // them up.
    void TearDown() override { DestroyWindow(m_top); }
    HWND Child(int x, int y)
    {
        // The children share LimitedProc, yet they are made 20 x 10, far below its 300 x 200
        // minimum.
        return CreateWindowExW(0, u"SizingTestWindow", u"", WS_CHILD | WS_VISIBLE, x, y, 20, 10,
                               m_top, nullptr, nullptr, nullptr);
    }
    HWND m_top = nullptr;
};

TEST_F(SizingTest, DeferredPositionsApplyTogether)
{
    HWND a = Child(0, 0), b = Child(50, 50);
    HDWP batch = BeginDeferWindowPos(2);
    ASSERT_NE(nullptr, batch);
    // Each call may return a different handle, so the result must replace the old one before the
    // next call.
    batch = DeferWindowPos(batch, a, nullptr, 5, 6, 30, 40, SWP_NOZORDER);
    // SWP_NOSIZE makes the 0 x 0 size ignored: b moves but stays 20 wide.
    batch = DeferWindowPos(batch, b, nullptr, 70, 80, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
    // A second entry for a window replaces its first.
    batch = DeferWindowPos(batch, a, nullptr, 7, 8, 30, 40, SWP_NOZORDER);
    ASSERT_NE(nullptr, batch);
    // Nothing moves before the batch ends.
    EXPECT_EQ(10, WindowRectOf(a).left);
    EXPECT_TRUE(EndDeferWindowPos(batch));
    RECT ra = WindowRectOf(a), rb = WindowRectOf(b);
    EXPECT_EQ(10 + 7, ra.left);
    EXPECT_EQ(10 + 8, ra.top);
    EXPECT_EQ(30, ra.right - ra.left);
    EXPECT_EQ(10 + 70, rb.left);
    EXPECT_EQ(20, rb.right - rb.left);

    // A bad window gives up the whole batch (nothing leaks, nothing moves).
    batch = BeginDeferWindowPos(1);
    batch = DeferWindowPos(batch, a, nullptr, 0, 0, 1, 1, SWP_NOZORDER);
    // The failed call has already released the batch, so the old handle must not be used again,
    // not even to end it.
    EXPECT_EQ(nullptr, DeferWindowPos(batch, reinterpret_cast<HWND>(0x7777), nullptr, 0, 0, 1, 1,
                                      SWP_NOZORDER));
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_EQ(10 + 7, WindowRectOf(a).left);
    EXPECT_FALSE(EndDeferWindowPos(nullptr));
}

TEST_F(SizingTest, SizeGripDrawsInItsCornerOnly)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(nullptr, 40, 40);
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT all{0, 0, 40, 40};
    FillRect(dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    RECT grip{24, 24, 40, 40};
    ASSERT_TRUE(DrawFrameControl(dc, &grip, DFC_SCROLL, DFCS_SCROLLSIZEGRIP));
    int ridges = 0, outside = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            COLORREF c = GetPixel(dc, x, y);
            bool inGrip = x >= 24 && y >= 24;
            if (!inGrip && c != RGB(255, 255, 255)) ++outside;
            // Counts pixels in the 16 x 16 grip that differ from the face colour, which the
            // drawing lays down as its background.
            if (inGrip && c != GetSysColor(COLOR_BTNFACE)) ++ridges;
        }
    EXPECT_EQ(0, outside);
    EXPECT_GT(ridges, 6);
    // The ridges lie along the diagonal: the grip's top-left corner stays the face colour.
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), GetPixel(dc, 25, 25));
    // State 0 is the scroll-up arrow, which this DrawFrameControl is expected to refuse.
    EXPECT_FALSE(DrawFrameControl(dc, &grip, DFC_SCROLL, 0));
    EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
}

TEST_F(SizingTest, SizingByThePersonKeepsTheWindowsLimits)
{
    struct Row {
        RECT content;
        int cx, cy;
    };
    const Row rows[] = {
        {{10, 10, 110, 60}, 300, 200},   // too small both ways
        {{10, 10, 510, 60}, 500, 200},   // too low only
        {{10, 10, 1210, 910}, 800, 600}, // too large
        {{20, 30, 520, 430}, 500, 400},  // within the limits
    };
    for (const Row& row : rows) {
        // The trace packs both sizes into one number: 300 and 200 show as 300200.
        SCOPED_TRACE(row.cx * 1000 + row.cy);
        ui_internal::PlaceFromPresenter(m_top, row.content);
        RECT r = WindowRectOf(m_top);
        // The left edge stays where it was asked for, so a correction of the width moves the right
        // edge: 10 to 110 becomes 10 to 310.
        EXPECT_EQ(row.content.left, r.left);
        EXPECT_EQ(row.cx, r.right - r.left);
        EXPECT_EQ(row.cy, r.bottom - r.top);
    }
}

} // namespace
