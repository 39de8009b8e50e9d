// Dropped files headless: which window a drop reaches, what the drop handle tells and how it is
// released; maximising and restoring a window.
#include "platform/ui/DragDrop.h"

#include "platform/ui/WinUser.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A script-driven drop goes through DeliverFileDrop into the message queue, Pump dispatches it,
// and DropProc stores the handle and the receiving window in the two globals that the tests then
// inspect. The fixture builds one accepting-capable class with a top window and a child inside it,
// and clears the globals last, so creation messages leave no trace. Each test must pump before
// reading the globals and must release the handle it received with DragFinish.
HDROP gReceived = nullptr;
HWND gReceiver = nullptr;

LRESULT DropProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_DROPFILES) {
        gReceived = reinterpret_cast<HDROP>(wp);
        gReceiver = hwnd;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void Pump()
{
    MSG msg{};
    // The bound of 200 messages keeps a window that posts to itself without end from hanging the
    // test.
    for (int i = 0; i < 200 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++)
        DispatchMessageW(&msg);
}

class DragDropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = DropProc;
        wc.lpszClassName = u"DragDropTestWindow";
        RegisterClassExW(&wc);
        m_top = CreateWindowExW(0, u"DragDropTestWindow", u"top", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                100, 100, 400, 300, nullptr, nullptr, nullptr, nullptr);
        m_child = CreateWindowExW(0, u"DragDropTestWindow", u"", WS_CHILD | WS_VISIBLE, 10, 10, 100,
                                  100, m_top, nullptr, nullptr, nullptr);
        gReceived = nullptr;
        gReceiver = nullptr;
    }
    void TearDown() override
    {
        DestroyWindow(m_top);
        UnregisterClassW(u"DragDropTestWindow", nullptr);
    }
    POINT InChild() const
    {
        POINT pt{20, 30};
        ClientToScreen(m_child, &pt);
        return pt;
    }

    HWND m_top = nullptr;
    HWND m_child = nullptr;
};

TEST_F(DragDropTest, DropReachesTheNearestWindowThatAcceptsFiles)
{
    // Neither window accepts files yet, so delivery itself reports failure; an empty list fails
    // below even with an accepting window.
    EXPECT_FALSE(DeliverFileDrop({u"/tmp/a.pdf"}, InChild()));
    DragAcceptFiles(m_top, TRUE);
    EXPECT_FALSE(DeliverFileDrop({}, InChild()));
    ASSERT_TRUE(DeliverFileDrop({u"/tmp/a.pdf", u"/tmp/longer name.pdf"}, InChild()));
    Pump();
    ASSERT_NE(nullptr, gReceived);
    EXPECT_EQ(m_top, gReceiver);
    EXPECT_EQ(2u, DragQueryFileW(gReceived, 0xFFFFFFFF, nullptr, 0));
    // The length leaves out the terminator: five units of folder plus fifteen of name.
    EXPECT_EQ(20u, DragQueryFileW(gReceived, 1, nullptr, 0));
    WCHAR small[8];
    // Eight units hold seven characters and the terminator.
    EXPECT_EQ(7u, DragQueryFileW(gReceived, 1, small, 8));
    EXPECT_EQ(u"/tmp/lo", std::u16string(small));
    EXPECT_EQ(0u, DragQueryFileW(gReceived, 2, small, 8));
    POINT pt{};
    EXPECT_TRUE(DragQueryPoint(gReceived, &pt));
    POINT expected = InChild();
    // The drop point is relative to the window that received it, here the top one, although the
    // cursor was over the child.
    ScreenToClient(m_top, &expected);
    EXPECT_EQ(expected.x, pt.x);
    EXPECT_EQ(expected.y, pt.y);
    DragFinish(gReceived);
    // A released handle tells nothing and may be released again.
    EXPECT_EQ(0u, DragQueryFileW(gReceived, 0xFFFFFFFF, nullptr, 0));
    DragFinish(gReceived);

    // With both accepting, the child wins because it is nearer to the point.
    DragAcceptFiles(m_child, TRUE);
    ASSERT_TRUE(DeliverFileDrop({u"/tmp/a.pdf"}, InChild()));
    Pump();
    EXPECT_EQ(m_child, gReceiver);
    DragFinish(gReceived);
}

TEST_F(DragDropTest, MaximiseAndRestore)
{
    RECT before{};
    GetWindowRect(m_child, &before);
    ShowWindow(m_child, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(m_child));
    RECT parent{}, now{};
    GetClientRect(m_top, &parent);
    GetClientRect(m_child, &now);
    // A maximised child fills its parent's client area, not the monitor.
    EXPECT_EQ(parent.right, now.right);
    EXPECT_EQ(parent.bottom, now.bottom);
    ShowWindow(m_child, SW_RESTORE);
    EXPECT_FALSE(IsZoomed(m_child));
    RECT after{};
    GetWindowRect(m_child, &after);
    EXPECT_EQ(before.left, after.left);
    EXPECT_EQ(before.bottom, after.bottom);
    ShowWindow(m_top, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(m_top));
    ShowWindow(m_top, SW_SHOWNORMAL);
    EXPECT_FALSE(IsIconic(m_top));
}

} // namespace
