/*
 * Checks that a sizer installed on a dialog moves and stretches its controls as the dialog grows,
 * keeps a minimum size and provides a grip in the corner. The fixture builds a plain window with
 * eight child controls, and each test passes Install a table of control ids and flags closed by
 * DS_EndList. The tests then resize the window or send it messages directly and read back
 * positions, hit codes or pixels. The window procedure counts erase messages, which shows whether
 * the sizer still passes them on.
 */
#include "pdf/base/DialogSizer.h"

#include "platform/ui/WinGdi.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

int g_erased = 0;

LRESULT DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_ERASEBKGND) {
        ++g_erased;
        return 1;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class DialogSizerTest : public testing::Test {
protected:
    // Runs once for the whole suite, because a class name can be registered only once.
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DialogProc;
        wc.lpszClassName = u"DialogSizerTestDialog";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        m_dlg = CreateWindowExW(0, u"DialogSizerTestDialog", u"Dialog",
                                WS_POPUP | WS_CAPTION | WS_SYSMENU, 100, 100, 300, 200, nullptr,
                                nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, m_dlg);
        // Control n sits at (10n, 5n) and measures 20 by 10, so control 3 is at (30, 15). For a
        // child window the menu argument carries its id, which is how GetDlgItem finds it.
        for (int id = 1; id <= 8; ++id)
            CreateWindowExW(0, u"DialogSizerTestDialog", u"", WS_CHILD | WS_VISIBLE, 10 * id,
                            5 * id, 20, 10, m_dlg,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    }
    void TearDown() override
    {
        // The last test destroys the dialog itself, so the handle may already be dead here.
        if (IsWindow(m_dlg)) DestroyWindow(m_dlg);
    }
    RECT ControlRect(int id)
    {
        RECT r{};
        GetWindowRect(GetDlgItem(m_dlg, id), &r);
        // Converts from screen to client coordinates, so that the dialog's own position plays no
        // part. The 2 is there because a RECT is mapped as two points.
        MapWindowPoints(nullptr, m_dlg, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }
    // Changes the outer size. The frame stays as it is, so the client area grows by the same
    // amount, and the 0, 0 is ignored because of SWP_NOMOVE.
    void GrowBy(int dx, int dy)
    {
        RECT r;
        GetWindowRect(m_dlg, &r);
        SetWindowPos(m_dlg, nullptr, 0, 0, r.right - r.left + dx, r.bottom - r.top + dy,
                     SWP_NOMOVE | SWP_NOZORDER);
    }
    HWND m_dlg = nullptr;
};

TEST_F(DialogSizerTest, ControlsFollowTheirFlags)
{
    const DialogSizerItem items[] = {
        {1, 0},
        {2, DS_MoveX},
        {3, DS_MoveY},
        {4, DS_SizeX},
        {5, DS_SizeY},
        {6, DS_MoveX | DS_SizeY},
        {7, DS_MoveY | DS_SizeX},
        {8, DS_MoveX | DS_MoveY | DS_SizeX | DS_SizeY},
        {0, DS_EndList},
    };
    // The positions are taken before Install and before any growth, as the starting point for the
    // sums below.
    std::vector<RECT> before;
    for (int id = 1; id <= 8; ++id)
        before.push_back(ControlRect(id));
    ASSERT_TRUE(DialogSizer::Install(m_dlg, items));
    GrowBy(50, 30);
    for (const DialogSizerItem& item : items) {
        // Must come before the lookup: the closing entry has id 0, which would index before the
        // first element.
        if (item.flags == DS_EndList) break;
        SCOPED_TRACE(item.id);
        const RECT& b = before[static_cast<size_t>(item.id - 1)];
        RECT a = ControlRect(item.id);
        // Control 6 has DS_MoveX and DS_SizeY: from (60, 30) at 20 by 10 it goes to (110, 30) at
        // 20 by 40.
        EXPECT_EQ(b.left + ((item.flags & DS_MoveX) ? 50 : 0), a.left);
        EXPECT_EQ(b.top + ((item.flags & DS_MoveY) ? 30 : 0), a.top);
        EXPECT_EQ(20 + ((item.flags & DS_SizeX) ? 50 : 0), a.right - a.left);
        EXPECT_EQ(10 + ((item.flags & DS_SizeY) ? 30 : 0), a.bottom - a.top);
    }
}

TEST_F(DialogSizerTest, MinimumSizeAndGrip)
{
    const DialogSizerItem items[] = {{1, DS_MoveX}, {0, DS_EndList}};
    RECT w;
    GetWindowRect(m_dlg, &w);
    ASSERT_TRUE(DialogSizer::Install(m_dlg, items));
    GrowBy(50, 30);
    MINMAXINFO info{};
    EXPECT_EQ(0, SendMessageW(m_dlg, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info)));
    // The minimum is the size at the time of Install, not the larger one the dialog has now.
    EXPECT_EQ(w.right - w.left, info.ptMinTrackSize.x);
    EXPECT_EQ(w.bottom - w.top, info.ptMinTrackSize.y);

    RECT c;
    GetClientRect(m_dlg, &c);
    // Right and bottom lie just outside the client area, so the last pixel is one less. The edge
    // point is the grip's own top left corner, one scroll bar's width and height in.
    POINT corner{c.right - 1, c.bottom - 1},
        edge{c.right - GetSystemMetrics(SM_CXVSCROLL), c.bottom - GetSystemMetrics(SM_CYHSCROLL)},
        middle{c.right / 2, c.bottom / 2};
    // WM_NCHITTEST carries screen coordinates.
    for (POINT* p : {&corner, &edge, &middle})
        ClientToScreen(m_dlg, p);
    auto hit = [&](POINT p) {
        return SendMessageW(m_dlg, WM_NCHITTEST, 0,
                            MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y)));
    };
    EXPECT_EQ(HTBOTTOMRIGHT, hit(corner));
    EXPECT_EQ(HTBOTTOMRIGHT, hit(edge)); // edges of the grip included
    EXPECT_EQ(HTCLIENT, hit(middle));
}

TEST_F(DialogSizerTest, GripIsDrawnUnlessMaximisedOrHidden)
{
    const DialogSizerItem items[] = {{0, DS_EndList}};
    RECT c;
    GetClientRect(m_dlg, &c);
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(nullptr, c.right, c.bottom);
    HGDIOBJ old = SelectObject(dc, bmp);
    // Starts from white each time, so a corner pixel that isn't white afterwards can only be the
    // grip. The counter is reset just before the message, so earlier erasing isn't counted.
    auto gripInk = [&]() {
        RECT all{0, 0, c.right, c.bottom};
        FillRect(dc, &all, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        g_erased = 0;
        SendMessageW(m_dlg, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        EXPECT_EQ(1, g_erased); // the dialog's own erasing still runs first
        return GetPixel(dc, c.right - 2, c.bottom - 2) != RGB(255, 255, 255);
    };
    ASSERT_TRUE(DialogSizer::Install(m_dlg, items));
    EXPECT_TRUE(gripInk());
    // The dialog isn't really maximised. The sizer goes by the state that the message reports, and
    // the restored state below brings the grip back.
    SendMessageW(m_dlg, WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(c.right, c.bottom));
    EXPECT_FALSE(gripInk());
    SendMessageW(m_dlg, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
    EXPECT_TRUE(gripInk());
    ASSERT_TRUE(DialogSizer::Install(m_dlg, items, false));
    EXPECT_FALSE(gripInk());
    // A bitmap can't be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
}

TEST_F(DialogSizerTest, ASecondSizerReplacesTheFirst)
{
    const DialogSizerItem first[] = {{1, DS_MoveX}, {0, DS_EndList}};
    const DialogSizerItem second[] = {{2, DS_MoveY}, {0, DS_EndList}};
    WNDPROC original = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(m_dlg, GWLP_WNDPROC));
    ASSERT_TRUE(DialogSizer::Install(m_dlg, first));
    // Makes the size at the second Install differ from that at the first, so the new sizer has to
    // start from the current positions.
    GrowBy(10, 0);
    ASSERT_TRUE(DialogSizer::Install(m_dlg, second));
    RECT one = ControlRect(1), two = ControlRect(2);
    GrowBy(50, 30);
    // Control 1 was only in the first table, so it staying put shows that the first sizer no
    // longer acts.
    EXPECT_EQ(one.left, ControlRect(1).left);
    EXPECT_EQ(two.top + 30, ControlRect(2).top);
    // Only one sizer is chained in: its predecessor is the dialog's own procedure.
    EXPECT_NE(original, reinterpret_cast<WNDPROC>(GetWindowLongPtrW(m_dlg, GWLP_WNDPROC)));
    DestroyWindow(m_dlg);
    EXPECT_FALSE(IsWindow(m_dlg));
}

} // namespace
