// A window's own scroll bars, headless: shown and hidden by their range (the client area gives
// way), drawn in the non-client area, and a press on an arrow, the track or the thumb reported
// as WM_VSCROLL / WM_HSCROLL codes ending in SB_ENDSCROLL.
#include "platform/ui/Automation.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct ScrollEvent {
    UINT msg;
    int code;
    int trackPos;
};
std::vector<ScrollEvent> g_events;
std::vector<RECT> g_sizes;

LRESULT ScrollingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_VSCROLL || msg == WM_HSCROLL) {
        SCROLLINFO si{sizeof si, SIF_TRACKPOS, 0, 0, 0, 0, 0};
        GetScrollInfo(hwnd, msg == WM_VSCROLL ? SB_VERT : SB_HORZ, &si);
        g_events.push_back({msg, LOWORD(wp), si.nTrackPos});
        return 0;
    }
    if (msg == WM_SIZE) {
        RECT rc;
        GetClientRect(hwnd, &rc);
        g_sizes.push_back(rc);
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

class ScrollBarTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ScrollingProc;
        wc.lpszClassName = u"ZelvaneScrollBarTest";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        g_events.clear();
        g_sizes.clear();
        m_hwnd = CreateWindowExW(0, u"ZelvaneScrollBarTest", u"", WS_POPUP, 100, 100, 300, 417,
                                 nullptr, nullptr, nullptr, nullptr);
        ShowWindow(m_hwnd, SW_SHOW);
        Pump();
    }
    void TearDown() override { DestroyWindow(m_hwnd); }
    static void Pump()
    {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
    }
    // Range 0..999, a page of 100, at pos.
    void SetVert(int pos, UINT page = 100)
    {
        SCROLLINFO si{sizeof si, SIF_ALL, 0, 999, page, pos, 0};
        SetScrollInfo(m_hwnd, SB_VERT, &si, TRUE);
    }
    RECT Client() const
    {
        RECT rc;
        GetClientRect(m_hwnd, &rc);
        return rc;
    }
    // A press at a point of the bar (window coordinates), then the given moves and the release.
    void Press(POINT at, std::vector<POINT> moves = {})
    {
        POINT screen{at.x + 100, at.y + 100};
        DeliverMouseInput(WM_LBUTTONDOWN, screen);
        POINT last = at;
        for (POINT m : moves) {
            PostMessageW(m_hwnd, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(m.x, m.y));
            last = m;
        }
        PostMessageW(m_hwnd, WM_LBUTTONUP, 0, MAKELPARAM(last.x, last.y));
        Pump();
    }
    std::vector<int> Codes() const
    {
        std::vector<int> codes;
        for (const ScrollEvent& e : g_events)
            codes.push_back(e.code);
        return codes;
    }
    HWND m_hwnd = nullptr;
};

TEST_F(ScrollBarTest, RangeShowsAndHidesTheBarAndTheClientAreaGivesWay)
{
    const int bar = GetSystemMetrics(SM_CXVSCROLL);
    EXPECT_EQ(300, Client().right);
    SetVert(0);
    EXPECT_TRUE(GetWindowLongW(m_hwnd, GWL_STYLE) & WS_VSCROLL);
    EXPECT_EQ(300 - bar, Client().right);
    ASSERT_FALSE(g_sizes.empty());
    EXPECT_EQ(300 - bar, g_sizes.back().right);

    // A page that covers the range hides it (the canvas's "not needed": 0..99, page 100).
    SCROLLINFO hide{sizeof hide, SIF_ALL, 0, 99, 100, 0, 0};
    SetScrollInfo(m_hwnd, SB_VERT, &hide, TRUE);
    EXPECT_FALSE(GetWindowLongW(m_hwnd, GWL_STYLE) & WS_VSCROLL);
    EXPECT_EQ(300, Client().right);

    // With SIF_DISABLENOSCROLL the bar stays; the horizontal bar takes height.
    SetVert(0);
    hide.fMask |= SIF_DISABLENOSCROLL;
    SetScrollInfo(m_hwnd, SB_VERT, &hide, TRUE);
    EXPECT_TRUE(GetWindowLongW(m_hwnd, GWL_STYLE) & WS_VSCROLL);
    SCROLLINFO horz{sizeof horz, SIF_ALL, 0, 599, 300, 0, 0};
    SetScrollInfo(m_hwnd, SB_HORZ, &horz, TRUE);
    EXPECT_EQ(417 - GetSystemMetrics(SM_CYHSCROLL), Client().bottom);

    // The position stays where a whole page fits.
    SetVert(5000);
    EXPECT_EQ(900, GetScrollPos(m_hwnd, SB_VERT));
}

TEST_F(ScrollBarTest, ArrowsTrackAndThumbReportTheirCodes)
{
    SetVert(0);
    const int x = Client().right + GetSystemMetrics(SM_CXVSCROLL) / 2;
    const int arrow = GetSystemMetrics(SM_CXVSCROLL);
    // Track 417 - 2 x 17 = 383 pixels, thumb 383 x 100 / 1000 = 38 at the top.
    struct Case {
        const char* what;
        POINT at;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"down arrow", {x, 417 - 3}, {SB_LINEDOWN, SB_ENDSCROLL}},
        {"up arrow", {x, 3}, {SB_LINEUP, SB_ENDSCROLL}},
        {"track below the thumb", {x, 300}, {SB_PAGEDOWN, SB_ENDSCROLL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_events.clear();
        Press(c.at);
        EXPECT_EQ(c.codes, Codes());
        for (const ScrollEvent& e : g_events)
            EXPECT_EQ(static_cast<UINT>(WM_VSCROLL), e.msg);
    }
    // Above the thumb at position 500: a page up.
    SetVert(500);
    g_events.clear();
    Press({x, arrow + 5});
    EXPECT_EQ((std::vector<int>{SB_PAGEUP, SB_ENDSCROLL}), Codes());

    // The thumb dragged to the end: tracked positions up to the last page, then the position.
    SetVert(0);
    g_events.clear();
    Press({x, arrow + 10}, {{x, 200}, {x, 1000}});
    ASSERT_EQ(4u, g_events.size());
    EXPECT_EQ(SB_THUMBTRACK, g_events[0].code);
    EXPECT_GT(g_events[0].trackPos, 0);
    EXPECT_LT(g_events[0].trackPos, 900);
    EXPECT_EQ(SB_THUMBTRACK, g_events[1].code);
    EXPECT_EQ(900, g_events[1].trackPos);
    EXPECT_EQ(SB_THUMBPOSITION, g_events[2].code);
    EXPECT_EQ(SB_ENDSCROLL, g_events[3].code);
    // Once the press is over the track position is the position again.
    SCROLLINFO si{sizeof si, SIF_TRACKPOS | SIF_POS, 0, 0, 0, 0, 0};
    GetScrollInfo(m_hwnd, SB_VERT, &si);
    EXPECT_EQ(si.nPos, si.nTrackPos);
}

TEST_F(ScrollBarTest, HorizontalBarAndDrawing)
{
    SCROLLINFO horz{sizeof horz, SIF_ALL, 0, 599, 300, 0, 0};
    SetScrollInfo(m_hwnd, SB_HORZ, &horz, TRUE);
    const int y = Client().bottom + GetSystemMetrics(SM_CYHSCROLL) / 2;
    Press({300 - 3, y});
    EXPECT_EQ((std::vector<int>{SB_LINERIGHT, SB_ENDSCROLL}), Codes());
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(static_cast<UINT>(WM_HSCROLL), g_events[0].msg);

    // The bar is drawn below the client area: its background, and the thumb's grey at the left.
    UpdateWindow(m_hwnd);
    HDC dc = GetWindowDC(m_hwnd);
    ASSERT_NE(nullptr, dc);
    const int arrow = GetSystemMetrics(SM_CYHSCROLL);
    EXPECT_EQ(RGB(205, 205, 205), GetPixel(dc, arrow + 5, y));
    EXPECT_EQ(RGB(240, 240, 240), GetPixel(dc, 300 - arrow - 5, y));
    ReleaseDC(m_hwnd, dc);
}

// A change of range, page or position draws the bar at once and nothing else: the client area is
// not to be painted again (what it shows is its owner's), and setting what is already there draws
// nothing at all.
TEST_F(ScrollBarTest, ABarChangeDrawsTheBarAloneAtOnce)
{
    SetVert(0);
    Pump();
    const int arrow = GetSystemMetrics(SM_CXVSCROLL);
    const int track = 417 - 2 * arrow;
    const int x = Client().right + arrow / 2;
    struct Case {
        int pos;
        UINT page;
        bool drawn;
    };
    // The thumb moving alone, then a page that changes its length too, then nothing new.
    for (const Case c : {Case{0, 100, false}, Case{450, 100, true}, Case{900, 100, true},
                         Case{800, 200, true}, Case{800, 200, false}}) {
        // Marks the thumb's place in a colour the bar never has, to see whether it is drawn.
        const int thumb = track * static_cast<int>(c.page) / 1000;
        const int at =
            arrow + (track - thumb) * c.pos / (1000 - static_cast<int>(c.page)) + thumb / 2;
        HDC dc = GetWindowDC(m_hwnd);
        ASSERT_NE(nullptr, dc);
        SetPixel(dc, x, at, RGB(255, 0, 0));
        ReleaseDC(m_hwnd, dc);
        SetVert(c.pos, c.page);
        SCOPED_TRACE(c.pos);
        EXPECT_FALSE(GetUpdateRect(m_hwnd, nullptr, FALSE));
        dc = GetWindowDC(m_hwnd);
        EXPECT_EQ(c.drawn ? RGB(205, 205, 205) : RGB(255, 0, 0), GetPixel(dc, x, at));
        ReleaseDC(m_hwnd, dc);
    }
    // What the moves left behind (the last one over the thumb marked above) is the bar as a
    // whole paint draws it.
    SetVert(0, 200);
    HDC dc = GetWindowDC(m_hwnd);
    std::vector<COLORREF> moved;
    for (int y = 0; y < 417; ++y)
        moved.push_back(GetPixel(dc, x, y));
    ReleaseDC(m_hwnd, dc);
    RedrawWindow(m_hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_UPDATENOW);
    dc = GetWindowDC(m_hwnd);
    for (int y = 0; y < 417; ++y)
        EXPECT_EQ(moved[static_cast<size_t>(y)], GetPixel(dc, x, y)) << y;
    ReleaseDC(m_hwnd, dc);
}

} // namespace
