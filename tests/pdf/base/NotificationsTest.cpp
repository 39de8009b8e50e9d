// Notification windows on a canvas, headless: their sizes, the stack, groups, progress and the
// close box clicked through the layer's input.
#include "pdf/base/Notifications.h"

#include "pdf/base/StrUtil.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

namespace {

class NotificationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterNotificationWndClass(GetModuleHandleW(nullptr)); }
    void SetUp() override
    {
        m_top = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 50, 50, 800, 600,
                                nullptr, nullptr, nullptr, nullptr);
        m_canvas = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 780, 560, m_top,
                                   nullptr, nullptr, nullptr);
        ShowWindow(m_top, SW_SHOW);
    }
    void TearDown() override
    {
        m_stack.reset();
        DestroyWindow(m_top);
    }
    // The window's rectangle in the canvas's coordinates.
    RectI Pos(NotificationWnd* n) const
    {
        RECT r{};
        GetWindowRect(n->hwnd, &r);
        return MapRectToWindow(RectI::FromRECT(r), nullptr, m_canvas);
    }
    static SIZE TextSize(NotificationWnd* n, const WCHAR* text)
    {
        HDC hdc = GetDC(n->hwnd);
        HGDIOBJ old = SelectObject(hdc, n->font);
        RECT r{};
        DrawTextW(hdc, text, -1, &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(hdc, old);
        ReleaseDC(n->hwnd, hdc);
        return SIZE{r.right - r.left, r.bottom - r.top};
    }
    static void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }

    HWND m_top = nullptr;
    HWND m_canvas = nullptr;
    std::unique_ptr<Notifications> m_stack = std::make_unique<Notifications>();
};

TEST_F(NotificationsTest, SizesOfMessagesAndProgress)
{
    const WCHAR* text = u"Select content with Ctrl+left mouse button";
    NotificationWnd* closing = ShowNotification(*m_stack, m_canvas, text, false, false, 0);
    NotificationWnd* dismissed = ShowNotification(*m_stack, m_canvas, text, true, false, 0);
    const SIZE t = TextSize(closing, text);
    EXPECT_EQ((RectI{8, 8, static_cast<int>(t.cx) + 32, std::max<int>(t.cy, 16) + 12}),
              Pos(closing));
    EXPECT_EQ(Pos(closing).dx - 20, Pos(dismissed).dx); // no close box: 20 narrower
    EXPECT_EQ(t.cy + 12, Pos(dismissed).dy);

    // A progress notification is at least as wide as its bar and 20 taller than its text.
    auto* progress =
        new NotificationWnd(m_stack.get(), true, true, false, u"Searching %d of %d...");
    ASSERT_TRUE(progress->Create(m_canvas, u""));
    m_stack->Add(progress, NG_FIND_PROGRESS);
    EXPECT_EQ(188, progress->progressWidth);
    const RectI first = Pos(progress);
    EXPECT_EQ(200, first.dx);
    EXPECT_EQ(std::max<int>(TextSize(progress, u"").cy, 16) + 20, first.dy);
    // Short progress texts keep the size; a long one widens it and keeps the height.
    progress->UpdateProgress(3, 10);
    EXPECT_EQ(30, progress->progress);
    EXPECT_EQ(first, Pos(progress));
    progress->UpdateProgress(3, 0);
    EXPECT_EQ(100, progress->progress);
    str::ReplacePtr(&progress->progressMessage, u"Searching the whole document, page %d of %d...");
    progress->UpdateProgress(123456, 999999);
    const RectI later = Pos(progress);
    EXPECT_GT(later.dx, 200);
    EXPECT_EQ(first.dy, later.dy);
    EXPECT_FALSE(progress->WasCanceled());
}

// A message wider than the canvas (a settings file's long path, one word without spaces)
// breaks into lines inside it, with and without a close box.
TEST_F(NotificationsTest, LongMessageWrapsInsideTheCanvas)
{
    std::u16string text = u"The settings file /home/person/";
    text.append(300, u'x');
    text += u"/settings.txt could not be read whole. It was kept unchanged.";
    for (bool autoDismiss : {false, true}) {
        SCOPED_TRACE(autoDismiss);
        NotificationWnd* n =
            ShowNotification(*m_stack, m_canvas, text.c_str(), autoDismiss, false, 0);
        const RectI pos = Pos(n);
        EXPECT_LE(pos.x + pos.dx, 780 - 8);
        EXPECT_GT(pos.dx, 600);
        EXPECT_GE(pos.dy, 2 * TextSize(n, u"x").cy);
    }
}

TEST_F(NotificationsTest, StackGroupsAndRemoval)
{
    NotificationWnd* a = ShowNotification(*m_stack, m_canvas, u"one", false, false, 0);
    NotificationWnd* b = ShowNotification(*m_stack, m_canvas, u"two", false, true, 0);
    NotificationWnd* c = ShowNotification(*m_stack, m_canvas, u"three", false, false, 0);
    EXPECT_EQ(8, Pos(a).y);
    EXPECT_EQ(Pos(a).y + Pos(a).dy + 8, Pos(b).y);
    EXPECT_EQ(Pos(b).y + Pos(b).dy + 8, Pos(c).y);

    // Closing the first moves the others up.
    m_stack->RemoveNotification(a);
    ASSERT_EQ(2u, m_stack->wnds.Size());
    EXPECT_EQ(8, Pos(b).y);
    EXPECT_EQ(Pos(b).y + Pos(b).dy + 8, Pos(c).y);

    // A second page indicator replaces the first.
    NotificationWnd* p1 =
        ShowNotification(*m_stack, m_canvas, u"Page: 1 / 9", false, false, NG_PAGE_INFO_HELPER);
    NotificationWnd* p2 =
        ShowNotification(*m_stack, m_canvas, u"Page: 2 / 9", false, false, NG_PAGE_INFO_HELPER);
    EXPECT_FALSE(m_stack->Contains(p1));
    EXPECT_EQ(p2, m_stack->GetForGroup(NG_PAGE_INFO_HELPER));
    EXPECT_EQ(3u, m_stack->wnds.Size());

    // Moved aside, the stack comes back to the margin keeping the heights.
    const int y = Pos(c).y;
    SetWindowPos(c->hwnd, nullptr, 40, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    m_stack->Relayout();
    EXPECT_EQ(8, Pos(c).x);
    EXPECT_EQ(y, Pos(c).y);
    m_stack->RemoveForGroup(NG_PAGE_INFO_HELPER);
    EXPECT_EQ(2u, m_stack->wnds.Size());
}

TEST_F(NotificationsTest, TheCloseBoxAndTheTimerRemoveOne)
{
    NotificationWnd* a = ShowNotification(*m_stack, m_canvas, u"first", false, false, 0);
    NotificationWnd* b = ShowNotification(*m_stack, m_canvas, u"second", false, false, 0);
    RECT client{};
    GetClientRect(b->hwnd, &client);
    POINT off{client.right - 30, 12}; // beside the box: nothing
    ClientToScreen(b->hwnd, &off);
    DeliverMouseInput(WM_LBUTTONDOWN, off);
    DeliverMouseInput(WM_LBUTTONUP, off);
    Pump();
    EXPECT_EQ(2u, m_stack->wnds.Size());
    POINT box{client.right - 14, 14};
    ClientToScreen(b->hwnd, &box);
    DeliverMouseInput(WM_LBUTTONDOWN, box);
    DeliverMouseInput(WM_LBUTTONUP, box);
    Pump();
    ASSERT_EQ(1u, m_stack->wnds.Size());
    EXPECT_EQ(a, m_stack->wnds.At(0));

    // The dismiss timer goes to the owner as well.
    SendMessageW(a->hwnd, WM_TIMER, kNotificationTimeoutTimer, 0);
    EXPECT_TRUE(m_stack->wnds.IsEmpty());
}

} // namespace
