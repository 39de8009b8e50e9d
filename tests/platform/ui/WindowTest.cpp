// Windows, classes, message queues, timers, subclassing, focus, monitors and DPI.
#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Exercises the window layer the way a program would: making, moving, subclassing and destroying
// windows, pumping messages, and reading back text, pixels and settings. RecordingProc writes
// chosen messages into this list, which SetUp empties, and tests compare it whole. Tests that need
// another window procedure or a built-in control register or create it themselves. Several tests
// change settings shared by the whole process, such as the monitor, the DPI functions or the wheel
// lines, and put them back at the end because later tests rely on the usual values.
std::vector<UINT> g_seenMessages;

// Records a short list of messages so that exact comparisons are not disturbed by others, and
// serves two commands: WM_USER + 1 answers wp + lp, and WM_APP + 1 ends the message loop with wp
// as exit code. Neither command is itself recorded.
LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE || msg == WM_CREATE || msg == WM_DESTROY || msg == WM_NCDESTROY ||
        msg == WM_USER || msg == WM_TIMER || msg == WM_APP)
        g_seenMessages.push_back(msg);
    // A sum proves that both parameters arrived: 40 and 2 sent from another thread must come back
    // as 42.
    if (msg == WM_USER + 1) return static_cast<LRESULT>(wp + lp);
    if (msg == WM_APP + 1) {
        PostQuitMessage(static_cast<int>(wp));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Registers the class once for the suite and starts each test with an empty record. Windows are
// not tracked here, so a test has to destroy those it makes.
class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{sizeof(WNDCLASSEXW),
                       0,
                       RecordingProc,
                       0,
                       0,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       u"ZelvaneTestWindow",
                       nullptr};
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    void SetUp() override { g_seenMessages.clear(); }
    // The size is that of the whole window, frame included, so the client area of a framed style
    // is smaller than 300 x 200. A WS_CHILD style needs a parent, or creation fails.
    HWND Create(DWORD style = WS_OVERLAPPEDWINDOW, HWND parent = nullptr)
    {
        return CreateWindowExW(0, u"ZelvaneTestWindow", u"Title", style, 10, 20, 300, 200, parent,
                               nullptr, nullptr, nullptr);
    }
};

TEST_F(WindowTest, LifecycleSendsCreationAndDestructionMessagesInOrder)
{
    HWND h = Create();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(IsWindow(h));
    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_FALSE(IsWindow(h));
    // WM_NCCREATE comes first and WM_NCDESTROY last; the subclass procedure further down relies on
    // the latter to clean up.
    EXPECT_EQ(g_seenMessages,
              (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    // A second class of the same name is refused; an unknown class gives the documented error.
    WNDCLASSEXW wc{sizeof(WNDCLASSEXW),
                   0,
                   RecordingProc,
                   0,
                   0,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   u"zelvanetestwindow",
                   nullptr};
    // The name differs from the registered one in case alone, so the refusal shows that class
    // names are compared without regard to case.
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                              nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // A child window without a parent is refused, with an error of its own rather than the one for
    // an unknown class.
    EXPECT_EQ(CreateWindowExW(0, u"ZelvaneTestWindow", nullptr, WS_CHILD, 0, 0, 1, 1, nullptr,
                              nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
}

TEST_F(WindowTest, ChildGeometryFollowsTheParentsClientArea)
{
    HWND top = Create(WS_POPUP | WS_CAPTION | WS_SYSMENU);
    HWND child = Create(WS_CHILD | WS_VISIBLE | WS_BORDER, top);
    ASSERT_NE(child, nullptr);
    RECT client, wr;
    GetClientRect(top, &client);
    GetWindowRect(top, &wr);
    // Frame 3 and caption 23 at 96 DPI.
    EXPECT_EQ(client.right, 300 - 2 * 3);
    // 200 less two frames of 3 and the caption of 23 leaves 171; the width has no caption and
    // comes to 294.
    EXPECT_EQ(client.bottom, 200 - 2 * 3 - 23);
    POINT origin{0, 0};
    ClientToScreen(child, &origin);
    // Outward in: the top window's frame 3, the child's x of 10, and the child's own border of 1,
    // 14 in all. The vertical offset adds the caption: 3 + 23 + 20 + 1 = 47.
    EXPECT_EQ(origin.x, wr.left + 3 + 10 + 1);
    EXPECT_EQ(origin.y, wr.top + 3 + 23 + 20 + 1);
    // SWP_NOSIZE makes the two zeros for the size irrelevant. Only the parent is moved; the
    // child's place on the screen has to follow from it.
    ASSERT_TRUE(SetWindowPos(top, nullptr, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    POINT moved{0, 0};
    ClientToScreen(child, &moved);
    EXPECT_EQ(moved.x, 100 + 3 + 10 + 1);
    EXPECT_EQ(GetParent(child), top);
    EXPECT_TRUE(IsChild(top, child));
    DestroyWindow(top);
    // The child was not destroyed by name: it goes with its parent.
    EXPECT_FALSE(IsWindow(child));
}

// A window made on its own and then taken into another as a child (as a control takes a viewer
// frame) is a top-level window no more; UpdateWindow paints the window and its children there and
// then.
TEST_F(WindowTest, AWindowTakenIntoAnotherIsItsChildAndUpdatesWithIt)
{
    HWND top = Create(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HWND frame = Create(WS_POPUP);
    ASSERT_TRUE(top != nullptr && frame != nullptr);
    HWND inner = Create(WS_CHILD | WS_VISIBLE, frame);
    // SetParent does not touch the style bits, so the popup is turned into a child first. The new
    // style has no WS_VISIBLE, which is why the frame is shown further down.
    SetWindowLongPtrW(frame, GWL_STYLE, WS_CHILD);
    // The answer is the former parent, and for a top-level window that is the desktop.
    EXPECT_EQ(GetDesktopWindow(), SetParent(frame, top));
    EXPECT_EQ(top, GetParent(frame));
    // The way up from inner now runs through frame to top; before, frame itself was the root.
    EXPECT_EQ(top, GetAncestor(inner, GA_ROOT));
    // First and last among the top-level windows are both top, so frame has left their list. This
    // also requires that no earlier test left a top-level window behind.
    EXPECT_EQ(top, GetWindow(top, GW_HWNDFIRST));
    EXPECT_EQ(top, GetWindow(top, GW_HWNDLAST));
    // Taken again: the old parent is answered.
    HWND other = Create(WS_CHILD | WS_VISIBLE, top);
    EXPECT_EQ(top, SetParent(frame, other));
    SetParent(frame, top);
    ShowWindow(frame, SW_SHOW);
    InvalidateRect(top, nullptr, TRUE);
    // The invalidation of top has to reach a window two levels down.
    EXPECT_TRUE(GetUpdateRect(inner, nullptr, FALSE));
    UpdateWindow(top);
    for (HWND h : {top, frame, inner})
        EXPECT_FALSE(GetUpdateRect(h, nullptr, FALSE)) << h;
    DestroyWindow(top);
    EXPECT_FALSE(IsWindow(inner));
}

TEST_F(WindowTest, PostedMessagesArriveInOrderAndQuitEndsTheLoop)
{
    HWND h = Create();
    PostMessageW(h, WM_USER, 0, 0);
    PostMessageW(h, WM_APP, 0, 0);
    // RecordingProc turns this into PostQuitMessage(7); without it the loop below would wait for
    // ever.
    PostMessageW(h, WM_APP + 1, 7, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0))
        DispatchMessageW(&msg);
    // GetMessageW returns 0 for WM_QUIT but still fills in the message, with the exit code in
    // wParam.
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(g_seenMessages, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_USER, WM_APP}));
    // The quit has been consumed with the rest. Were it still queued, the message loop of a later
    // test would end too early.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(h);
}

TEST_F(WindowTest, SendMessageFromAnotherThreadRunsOnTheWindowsThread)
{
    HWND h = Create();
    DWORD owner = GetWindowThreadProcessId(h, nullptr);
    LRESULT result = 0;
    DWORD ranOn = 0;
    // The worker's SendMessageW waits until the owning thread handles the message, so that thread
    // must pump messages before it joins. Joining first would leave both waiting for each other.
    std::thread worker([&] {
        result = SendMessageW(h, WM_USER + 1, 40, 2);
        ranOn = GetCurrentUiThreadId();
        // Posted once the answer is in, this ends the loop on the owning thread.
        PostMessageW(h, WM_APP + 1, 0, 0);
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0))
        DispatchMessageW(&msg);
    // The join makes result and ranOn, both written by the worker, ready to read here. ranOn holds
    // the worker's own id.
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_NE(ranOn, owner);
    EXPECT_EQ(GetCurrentUiThreadId(), owner);
    DestroyWindow(h);
}

TEST_F(WindowTest, APointOnAStaticOrGroupBoxBelongsToTheWindowBeneath)
{
    // A popup without a frame, so the client area starts at the window's corner: the client point
    // {50, 20} is 3050, 2020 on the screen.
    HWND top = CreateWindowExW(0, u"ZelvaneTestWindow", u"", WS_POPUP | WS_VISIBLE, 3000, 2000, 300,
                               100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    // A box's border made first, so above the box inside it (as a dialog's first control is).
    auto child = [top](const char16_t* cls, DWORD style, int x) {
        return CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE | style, x, 10, 100, 30, top,
                               nullptr, nullptr, nullptr);
    };
    // Covers x 10 to 110 and y 10 to 40, with the edit field made next lying wholly inside it.
    // Without SS_NOTIFY it must let the mouse through.
    HWND border = child(u"Static", 0, 10);
    HWND box = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE, 12, 12, 96, 26, top, nullptr,
                               nullptr, nullptr);
    // SS_NOTIFY makes a static a target in its own right.
    HWND notifying = child(u"Static", SS_NOTIFY, 150);
    ASSERT_NE(border, nullptr);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(notifying, nullptr);
    // A group box is no target either: its radio buttons take the clicks; a push button does.
    auto at = [top](DWORD style, int x, int y, int cx, int cy) {
        return CreateWindowExW(0, u"Button", u"", WS_CHILD | WS_VISIBLE | style, x, y, cx, cy, top,
                               nullptr, nullptr, nullptr);
    };
    HWND group = at(BS_GROUPBOX, 10, 50, 120, 45);
    HWND radio = at(BS_AUTORADIOBUTTON, 20, 65, 80, 20);
    HWND push = at(BS_PUSHBUTTON, 150, 55, 100, 30);
    ASSERT_NE(group, nullptr);
    // {50, 20} lies on the border and the edit field, and the field gets it; {10, 10} touches the
    // border alone and falls to top. In the same way {30, 75} goes through the group box to the
    // radio button, while {12, 90} finds nothing but the group box and ends at top.
    const struct {
        POINT pt; // in the client area of top
        HWND expected;
    } cases[] = {{{50, 20}, box},   {{10, 10}, top}, {{160, 20}, notifying},
                 {{30, 75}, radio}, {{12, 90}, top}, {{160, 60}, push}};
    for (const auto& c : cases) {
        POINT p = c.pt;
        ClientToScreen(top, &p);
        EXPECT_EQ(c.expected, WindowFromPoint(p)) << c.pt.x << "," << c.pt.y;
    }
    DestroyWindow(top);
}

TEST_F(WindowTest, TimersFireUntilKilled)
{
    HWND h = Create();
    // For a timer that belongs to a window the answer just says that it worked; the id, 5, comes
    // back in wParam of WM_TIMER.
    ASSERT_EQ(SetTimer(h, 5, 10, nullptr), 1u);
    int ticks = 0;
    MSG msg;
    // The count is taken before dispatching. GetMessageW waits between ticks, so the loop takes as
    // long as the timer needs and no sleep is required.
    while (ticks < 3 && GetMessageW(&msg, nullptr, 0, 0)) {
        if (msg.message == WM_TIMER && msg.wParam == 5) ++ticks;
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(KillTimer(h, 5));
    // Nothing is left to kill, so the second call reports failure.
    EXPECT_FALSE(KillTimer(h, 5));
    DestroyWindow(h);
}

// Not a plain count: CountingSubclass adds id * 10 + ref, so the sum tells which subclasses ran.
int g_subclassCalls = 0;
// A subclass that notes one message and passes all of them on. Ending without DefSubclassProc
// would cut off the older subclasses and the window procedure.
LRESULT CountingSubclass(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR ref)
{
    if (msg == WM_USER + 1) g_subclassCalls += static_cast<int>(id * 10 + ref);
    // The last message a window gets, so the last chance to remove the subclass; procedure and id
    // together say which one.
    if (msg == WM_NCDESTROY) RemoveWindowSubclass(hwnd, CountingSubclass, id);
    return DefSubclassProc(hwnd, msg, wp, lp);
}

TEST_F(WindowTest, SubclassesChainNewestFirstAndFallThroughToTheWindowProcedure)
{
    HWND h = Create();
    g_subclassCalls = 0;
    ASSERT_TRUE(SetWindowSubclass(h, CountingSubclass, 1, 1));
    // The same procedure with another id is a second subclass, not a change to the first.
    ASSERT_TRUE(SetWindowSubclass(h, CountingSubclass, 2, 2));
    EXPECT_EQ(SendMessageW(h, WM_USER + 1, 1, 2), 3); // the window procedure's answer
    // (1, 1) adds 11 and (2, 2) adds 22, so 33 means both ran once. After the second is removed,
    // 11 remains.
    EXPECT_EQ(g_subclassCalls, 11 + 22);
    DWORD_PTR ref = 0;
    EXPECT_TRUE(GetWindowSubclass(h, CountingSubclass, 2, &ref));
    EXPECT_EQ(ref, 2u);
    EXPECT_TRUE(RemoveWindowSubclass(h, CountingSubclass, 2));
    g_subclassCalls = 0;
    SendMessageW(h, WM_USER + 1, 0, 0);
    EXPECT_EQ(g_subclassCalls, 11);
    EXPECT_TRUE(DestroyWindow(h));
    // A destroyed window has no window procedure to report.
    EXPECT_EQ(GetWindowLongPtrW(h, GWLP_WNDPROC), 0);
}

// EnableWindow answers whether the window was disabled before the call, which is why disabling an
// enabled window gives FALSE.
TEST_F(WindowTest, FocusAndEnablingMoveTogether)
{
    HWND top = Create(WS_POPUP | WS_VISIBLE);
    HWND a = CreateWindowExW(0, WC_EDITW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 50, 20, top,
                             nullptr, nullptr, nullptr);
    EXPECT_EQ(GetActiveWindow(), top);
    EXPECT_EQ(GetForegroundWindow(), top);
    SetFocus(a);
    EXPECT_EQ(GetFocus(), a);
    EXPECT_FALSE(EnableWindow(a, FALSE)); // was enabled
    // Disabling the window that has the focus takes the focus away, and enabling it again would
    // not bring it back by itself.
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_EQ(SetFocus(a), nullptr); // a disabled window takes no focus
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_TRUE(EnableWindow(a, TRUE)); // was disabled
    DestroyWindow(top);
    // With top gone no window takes over the activation, which requires that no other top-level
    // window is alive.
    EXPECT_EQ(GetActiveWindow(), nullptr);
}

// A press asks the clicked child, which asks its parents: the answer nearest the top that is
// not 0 decides whether the top-level window is activated and whether the press arrives.
LRESULT g_parentAnswer = 0;
std::vector<std::pair<UINT, LPARAM>> g_activateSeen; // (message, lParam) in order

// Stands for both the middle and the top window. With an answer of 0 it falls through to
// DefWindowProcW, which asks the next parent; any other answer ends the asking there.
LRESULT AnsweringParentProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_MOUSEACTIVATE) {
        g_activateSeen.emplace_back(msg, lp);
        // The parameter names the top-level window that would be activated, whichever level is
        // being asked.
        EXPECT_EQ(reinterpret_cast<HWND>(wp), GetAncestor(hwnd, GA_ROOT));
        if (g_parentAnswer != 0) return g_parentAnswer;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Records the press alone. The child is asked about activation too, but leaves that to
// DefWindowProcW and does not appear in the list for it.
LRESULT ClickedChildProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_LBUTTONDOWN) g_activateSeen.emplace_back(msg, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST_F(WindowTest, APressAsksTheWindowAndItsParentsWhetherToActivate)
{
    for (auto [name, proc] : {std::pair{u"ZelvaneAnsweringParent", &AnsweringParentProc},
                              std::pair{u"ZelvaneClickedChild", &ClickedChildProc}}) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = proc;
        wc.lpszClassName = name;
        RegisterClassExW(&wc);
    }
    // The four MA_ answers combine two separate decisions, whether to activate and whether to
    // swallow the press; the row with 0 shows what happens when no parent decides.
    const struct {
        LRESULT parentAnswer;
        bool activated, pressArrives;
    } rows[] = {
        {0, true, true}, // nobody objects: the default
        {MA_ACTIVATE, true, true},
        {MA_ACTIVATEANDEAT, true, false},
        {MA_NOACTIVATE, false, true},
        {MA_NOACTIVATEANDEAT, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.parentAnswer);
        HWND other = Create(WS_POPUP | WS_VISIBLE);
        HWND top = CreateWindowExW(0, u"ZelvaneAnsweringParent", u"", WS_POPUP | WS_VISIBLE, 3000,
                                   2000, 300, 200, nullptr, nullptr, nullptr, nullptr);
        HWND middle = CreateWindowExW(0, u"ZelvaneAnsweringParent", u"", WS_CHILD | WS_VISIBLE, 10,
                                      10, 200, 150, top, nullptr, nullptr, nullptr);
        HWND child = CreateWindowExW(0, u"ZelvaneClickedChild", u"", WS_CHILD | WS_VISIBLE, 10, 10,
                                     100, 100, middle, nullptr, nullptr, nullptr);
        ASSERT_NE(child, nullptr);
        // The windows made after other are visible and may have become active, so other is made
        // active again. Otherwise an activation by the press could not be noticed.
        SetActiveWindow(other);
        ASSERT_EQ(other, GetActiveWindow());
        g_parentAnswer = row.parentAnswer;
        g_activateSeen.clear();
        POINT p{5, 6};
        ClientToScreen(child, &p);
        EXPECT_TRUE(DeliverMouseInput(WM_LBUTTONDOWN, p));
        MSG msg;
        // Messages the input has left in the queue are dispatched before the record is compared.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        // Both parents asked (the middle one first), with the hit-test and the press.
        const LPARAM asked = MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN);
        std::vector<std::pair<UINT, LPARAM>> expected{{WM_MOUSEACTIVATE, asked}};
        // With 0 the middle window passes the question on and top is asked as well, giving two
        // entries. With another answer the middle window settles it and one entry remains.
        if (row.parentAnswer == 0) expected.emplace_back(WM_MOUSEACTIVATE, asked);
        // The press arrives in the child's client coordinates, so the 5, 6 converted to screen
        // coordinates above must come back unchanged.
        if (row.pressArrives) expected.emplace_back(WM_LBUTTONDOWN, MAKELPARAM(5, 6));
        EXPECT_EQ(expected, g_activateSeen);
        EXPECT_EQ(row.activated ? top : other, GetActiveWindow());
        DestroyWindow(top);
        DestroyWindow(other);
    }
    // A press on a child's scroll bar asks as well, with the bar's hit-test; eaten, it starts
    // no tracking.
    HWND top = CreateWindowExW(0, u"ZelvaneAnsweringParent", u"", WS_POPUP | WS_VISIBLE, 3000, 2000,
                               300, 200, nullptr, nullptr, nullptr, nullptr);
    HWND child = CreateWindowExW(0, u"ZelvaneClickedChild", u"", WS_CHILD | WS_VISIBLE | WS_VSCROLL,
                                 10, 10, 100, 100, top, nullptr, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    RECT bar{};
    GetWindowRect(child, &bar);
    g_parentAnswer = MA_NOACTIVATEANDEAT;
    g_activateSeen.clear();
    // Three pixels in from the right edge and half way down is on the vertical scroll bar, not in
    // the client area.
    EXPECT_TRUE(
        DeliverMouseInput(WM_LBUTTONDOWN, POINT{bar.right - 3, (bar.top + bar.bottom) / 2}));
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    const std::vector<std::pair<UINT, LPARAM>> onTheBar{
        {WM_MOUSEACTIVATE, MAKELPARAM(HTVSCROLL, WM_LBUTTONDOWN)}};
    // One entry: the child's parent here is top itself, which answers at once and swallows the
    // press.
    EXPECT_EQ(onTheBar, g_activateSeen);
    DestroyWindow(top);
    // The answer is a global used by the window procedure, so it goes back to the neutral 0.
    g_parentAnswer = 0;
}

TEST_F(WindowTest, TheVirtualMonitorAndDpiFunctions)
{
    HMONITOR m = MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    ASSERT_TRUE(GetMonitorInfoW(m, &mi));
    EXPECT_EQ(mi.rcMonitor.right, 1920);
    EXPECT_EQ(mi.rcMonitor.bottom, 1080);
    EXPECT_EQ(mi.dwFlags, MONITORINFOF_PRIMARY);
    EXPECT_EQ(GetDpiForSystem(), 96u);
    EXPECT_EQ(GetSystemMetricsForDpi(SM_CYDLGFRAME, 144), 5); // 3 x 1.5, rounded as MulDiv does
    EXPECT_EQ(GetSystemMetricsForDpi(SM_CXICON, 144), 48);

    auto getDpi = reinterpret_cast<UINT (*)(HWND)>(GetUser32ProcAddress("GetDpiForWindow"));
    ASSERT_NE(getDpi, nullptr);
    HWND h = Create();
    SetVirtualMonitor(1280, 720, 144);
    // The window was made at 96 DPI and must report the new value without being recreated. The
    // monitor handle taken earlier also stays good and shows the new size.
    EXPECT_EQ(getDpi(h), 144u);
    GetMonitorInfoW(m, &mi);
    EXPECT_EQ(mi.rcMonitor.bottom, 720);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 720);
    // 17 x 144 / 96 is 25.5, which is rounded up to 26.
    EXPECT_EQ(GetSystemMetrics(SM_CXVSCROLL), 26); // 17 at 96 dpi
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
    SetVirtualRemoteSession(true);
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 1); // a flag: not scaled with the DPI
    SetVirtualRemoteSession(false);
    // The sizes expected by other tests, such as the frame of 3 and the caption of 23, hold at 96
    // DPI, so the monitor has to be put back.
    SetVirtualMonitor(1920, 1080, 96);
    // Makes the lookup by name behave like a system without these functions, so callers can be
    // tested on their fallback. It stays in force until it is switched on again below.
    SetDpiFunctionsAvailable(false);
    EXPECT_EQ(GetUser32ProcAddress("GetDpiForWindow"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetUser32ProcAddress("GetSystemMetricsForDpi"), nullptr);
    SetDpiFunctionsAvailable(true);
    EXPECT_EQ(GetUser32ProcAddress("NoSuchFunction"), nullptr);
    DestroyWindow(h);
}

// The attributes can be set once the window has WS_EX_LAYERED, and can be read once they have been
// set.
TEST_F(WindowTest, LayeredAttributesNeedTheStyleAndGoWithIt)
{
    HWND h = Create(WS_POPUP);
    ASSERT_NE(h, nullptr);
    BYTE alpha = 0;
    // Not layered yet: neither call takes the window.
    SetLastError(0);
    EXPECT_FALSE(SetLayeredWindowAttributes(h, 0, 240, LWA_ALPHA));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) | WS_EX_LAYERED);
    SetLastError(0);
    // The style alone is not enough: no attributes have been given yet, so there is nothing to
    // read.
    EXPECT_FALSE(GetLayeredWindowAttributes(h, nullptr, &alpha, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // One call and whether it should be accepted; the rows build on each other because the window
    // is the same throughout.
    struct Row {
        COLORREF key;
        BYTE alpha;
        DWORD flags;
        BOOL taken;
    } rows[] = {
        {0, 240, LWA_ALPHA, TRUE},
        {RGB(255, 0, 255), 0, LWA_COLORKEY, TRUE},
        {RGB(1, 2, 3), 128, LWA_ALPHA | LWA_COLORKEY, TRUE},
        {0, 255, 0, TRUE},
        {0, 10, 0x4, FALSE},
    };
    COLORREF lastKey = 0;
    BYTE lastAlpha = 0;
    DWORD lastFlags = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        EXPECT_EQ(row.taken, SetLayeredWindowAttributes(h, row.key, row.alpha, row.flags));
        // Remembers the last accepted values. After the refused flags of 0x4 the window must still
        // report the row before: key 0, alpha 255, flags 0.
        if (row.taken) lastKey = row.key, lastAlpha = row.alpha, lastFlags = row.flags;
        // Filled with values that no row uses, so an output the call failed to write would show
        // up.
        COLORREF key = 0xFFFFFFFF;
        DWORD flags = 0xFFFFFFFF;
        ASSERT_TRUE(GetLayeredWindowAttributes(h, &key, &alpha, &flags));
        EXPECT_EQ(lastKey, key);
        EXPECT_EQ(lastAlpha, alpha);
        EXPECT_EQ(lastFlags, flags);
    }

    // Taking the style away makes the window opaque again; setting it anew starts afresh.
    SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) & ~WS_EX_LAYERED);
    EXPECT_FALSE(GetLayeredWindowAttributes(h, nullptr, &alpha, nullptr));
    SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) | WS_EX_LAYERED);
    EXPECT_FALSE(GetLayeredWindowAttributes(h, nullptr, &alpha, nullptr));
    DestroyWindow(h);
    // The handle is dead by now, and the call has to fail instead of acting on it.
    EXPECT_FALSE(SetLayeredWindowAttributes(h, 0, 240, LWA_ALPHA));
}

TEST_F(WindowTest, User32LoadedByNameOffersTheLayersFunctions)
{
    HMODULE user32 = LoadLibraryW(u"user32.DLL");
    ASSERT_NE(user32, nullptr);
    // The same library under another spelling gives the same handle, so the name is compared
    // without regard to case. It still counts as a second load, which is why FreeLibrary is called
    // twice below.
    EXPECT_EQ(LoadLibraryW(u"User32.dll"), user32);
    EXPECT_EQ(GetProcAddress(user32, "GetDpiForWindow"),
              reinterpret_cast<FARPROC>(&GetDpiForWindow));
    EXPECT_EQ(GetProcAddress(user32, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The switch also governs lookups through the library handle, not just GetUser32ProcAddress.
    SetDpiFunctionsAvailable(false);
    EXPECT_EQ(GetProcAddress(user32, "GetSystemMetricsForDpi"), nullptr);
    SetDpiFunctionsAvailable(true);
    EXPECT_TRUE(FreeLibrary(user32));
    EXPECT_TRUE(FreeLibrary(user32));
    // One name, one library.
    EXPECT_FALSE(RegisterBuiltinLibrary(u"USER32.dll", GetUser32ProcAddress));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(WindowTest, ToolTipsFollowTheRelayedMouse)
{
    HWND top = Create(WS_POPUP | WS_VISIBLE);
    HWND list = CreateWindowExW(0, WC_LISTBOXW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, top,
                                nullptr, nullptr, nullptr);
    HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0, list,
                               nullptr, nullptr, nullptr);
    ASSERT_NE(tip, nullptr);
    // With TTF_IDISHWND the tool is a whole window, list, and uId carries its handle; top is the
    // window the tool is registered under.
    TOOLINFOW ti{sizeof ti,
                 TTF_IDISHWND,
                 top,
                 reinterpret_cast<UINT_PTR>(list),
                 {},
                 nullptr,
                 const_cast<LPWSTR>(u""),
                 0,
                 nullptr};
    ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
    SendMessageW(tip, TTM_ACTIVATE, TRUE, 0);
    ti.lpszText = const_cast<LPWSTR>(u"Alice");
    // The tip finds the tool by hwnd and uId. The query below therefore fills in those two and a
    // buffer, and leaves the rest empty.
    SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    WCHAR buf[256] = {};
    TOOLINFOW query{sizeof query, 0, top,    reinterpret_cast<UINT_PTR>(list), {}, nullptr,
                    buf,          0, nullptr};
    SendMessageW(tip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&query));
    EXPECT_EQ(std::u16string(buf), u"Alice");
    // Relaying a copy of the mouse message is how the tip learns of the mouse, as this tool is not
    // subclassed. The window in the message is the tool's, so the tip appears.
    MSG move{list, WM_MOUSEMOVE, 0, MAKELPARAM(10, 10), 0, {}};
    SendMessageW(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&move));
    EXPECT_TRUE(IsWindowVisible(tip));
    // A move over top is outside the tool, which hides the tip again.
    MSG other{top, WM_MOUSEMOVE, 0, 0, 0, {}};
    SendMessageW(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&other));
    EXPECT_FALSE(IsWindowVisible(tip));
    DestroyWindow(top);
    EXPECT_FALSE(IsWindow(tip)); // owned by a window of the tree
}

// A WS_CLIPCHILDREN window's painting leaves its shown children's areas alone (also after a
// clip region is chosen); a window without it paints across them.
TEST_F(WindowTest, ClipChildrenKeepsTheParentOffItsShownChildren)
{
    for (bool clip : {true, false}) {
        SCOPED_TRACE(clip ? "WS_CLIPCHILDREN" : "no WS_CLIPCHILDREN");
        HWND top = Create(WS_POPUP | WS_VISIBLE | (clip ? WS_CLIPCHILDREN : 0));
        HWND shown = Create(WS_CHILD | WS_VISIBLE, top);
        HWND hidden = Create(WS_CHILD, top);
        // Both children get 40 x 40: the shown one from 10, 10 and the hidden one from 100, 10.
        // The pixels read below lie inside these areas or clear of them.
        SetWindowPos(shown, nullptr, 10, 10, 40, 40, SWP_NOZORDER);
        SetWindowPos(hidden, nullptr, 100, 10, 40, 40, SWP_NOZORDER);
        HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        HDC child = GetDC(shown);
        RECT box{0, 0, 40, 40};
        // The child is painted first, so any green that survives shows that the parent's filling
        // stayed off it.
        FillRect(child, &box, green);
        ReleaseDC(shown, child);

        HDC parent = GetDC(top);
        RECT all{0, 0, 300, 200};
        FillRect(parent, &all, red);
        HRGN rgn = CreateRectRgn(0, 0, 300, 200);
        SelectClipRgn(parent, rgn);
        // SelectClipRgn works with a copy, so the region can go at once.
        DeleteObject(rgn);
        // The second filling runs with a clip region chosen. The region has to narrow the drawing
        // area further, not replace the exclusion of the children.
        FillRect(parent, &all, red);
        EXPECT_EQ(RGB(255, 0, 0), GetPixel(parent, 5, 5));
        EXPECT_EQ(RGB(255, 0, 0), GetPixel(parent, 110, 20)); // the hidden child's place
        EXPECT_EQ(clip ? RGB(0, 255, 0) : RGB(255, 0, 0), GetPixel(parent, 20, 20));
        ReleaseDC(top, parent);
        DeleteObject(green);
        DeleteObject(red);
        DestroyWindow(top);
    }
}

// A window without WS_CLIPCHILDREN paints the bounds of all that was invalidated since its last
// paint: a child inside those bounds that no invalidated part touched paints itself again after
// it, and stays seen.
TEST_F(WindowTest, ChildrenUnderTheBoundsOfAPaintAreDrawnAgainAfterIt)
{
    HWND top = Create(WS_POPUP | WS_VISIBLE);
    HWND parent = CreateWindowExW(0, u"Static", nullptr, WS_CHILD | WS_VISIBLE | SS_BLACKRECT, 0, 0,
                                  200, 40, top, nullptr, nullptr, nullptr);
    HWND child = CreateWindowExW(0, u"Static", nullptr, WS_CHILD | WS_VISIBLE | SS_WHITERECT, 90, 0,
                                 20, 40, parent, nullptr, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    // Paints all three windows and leaves nothing invalid, so the next paint is due to the two
    // corners alone.
    UpdateWindow(top);
    // The two corners together have bounds from x 0 to 200. The child, at 90 to 110, lies within
    // them but is touched by neither.
    const RECT left{0, 0, 10, 10}, right{190, 0, 200, 10};
    InvalidateRect(parent, &left, TRUE);
    InvalidateRect(parent, &right, TRUE);
    UpdateWindow(top);
    HDC dc = GetDC(top);
    // x 100 is in the middle of the white child; x 5 belongs to the black parent. White here means
    // the child was drawn after the parent's paint went over it.
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 100, 5));
    EXPECT_NE(RGB(255, 255, 255), GetPixel(dc, 5, 5));
    ReleaseDC(top, dc);
    DestroyWindow(top);
}

TEST_F(WindowTest, SubclassingToolTipsSeeTheToolsMouseThemselves)
{
    HWND top = Create(WS_POPUP | WS_VISIBLE);
    HWND area = CreateWindowExW(0, u"Static", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 200, 200, top,
                                nullptr, nullptr, nullptr);
    HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0, area,
                               nullptr, nullptr, nullptr);
    ASSERT_NE(tip, nullptr);
    // TTF_SUBCLASS lets the tip watch the messages of area by itself. The tool is a rectangle in
    // area's client coordinates, named by hwnd and the id 0.
    TOOLINFOW ti{
        sizeof ti, TTF_SUBCLASS, area, 0, {10, 10, 50, 50}, nullptr, const_cast<LPWSTR>(u"first"),
        0,         nullptr};
    ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
    // The window's own mouse moves reach the tip, nobody relays them.
    SendMessageW(area, WM_MOUSEMOVE, 0, MAKELPARAM(20, 20));
    EXPECT_TRUE(IsWindowVisible(tip));
    // Outside the rectangle 10 to 50, so the tip goes away.
    SendMessageW(area, WM_MOUSEMOVE, 0, MAKELPARAM(100, 100));
    EXPECT_FALSE(IsWindowVisible(tip));
    // A new rectangle for the tool.
    ti.rect = RECT{90, 90, 120, 120};
    SendMessageW(tip, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&ti));
    // The same point as before, but now it lies in the new rectangle, 90 to 120.
    SendMessageW(area, WM_MOUSEMOVE, 0, MAKELPARAM(100, 100));
    EXPECT_TRUE(IsWindowVisible(tip));
    // The callback marker is no text to read.
    ti.lpszText = reinterpret_cast<LPWSTR>(static_cast<LONG_PTR>(-1));
    SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    // Starts with a character in it, so an empty result proves that the tip wrote a terminator.
    WCHAR buf[64] = {u'x'};
    TOOLINFOW query{sizeof query, 0, area, 0, {}, nullptr, buf, 0, nullptr};
    SendMessageW(tip, TTM_GETTEXTW, 64, reinterpret_cast<LPARAM>(&query));
    EXPECT_EQ(std::u16string(buf), u"");
    // Deleting the tool ends the subclass: the tip no longer sees the moves.
    SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    EXPECT_FALSE(IsWindowVisible(tip));
    ti.lpszText = const_cast<LPWSTR>(u"second");
    // Without TTF_SUBCLASS the tool added again is not watched. The move to 100, 100 falls within
    // its rectangle, yet the tip stays hidden because nobody relays it.
    ti.uFlags = 0;
    SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    SendMessageW(area, WM_MOUSEMOVE, 0, MAKELPARAM(100, 100));
    EXPECT_FALSE(IsWindowVisible(tip));
    DestroyWindow(top);
}

TEST_F(WindowTest, MouseSettingsAndKeyState)
{
    EXPECT_EQ(4, GetSystemMetrics(SM_CXDRAG));
    EXPECT_EQ(4, GetSystemMetrics(SM_CYDRAG));
    UINT lines = 0;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0));
    EXPECT_EQ(3u, lines);
    // A change with SPIF_SENDCHANGE is told to the top-level windows.
    HWND top = Create(WS_POPUP);
    // WHEEL_PAGESCROLL is a marker for scrolling by pages rather than a number of lines, and has
    // to come back unchanged.
    ASSERT_TRUE(
        SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, WHEEL_PAGESCROLL, nullptr, SPIF_SENDCHANGE));
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0));
    EXPECT_EQ(WHEEL_PAGESCROLL, lines);
    MSG msg;
    bool told = false;
    // Takes all waiting messages for top without dispatching them and looks for the one that names
    // the changed setting.
    while (PeekMessageW(&msg, top, 0, 0, PM_REMOVE))
        told = told || (msg.message == WM_SETTINGCHANGE && msg.wParam == SPI_SETWHEELSCROLLLINES);
    EXPECT_TRUE(told);
    // Back to the 3 checked at the start, this time without a flag, so no window is told.
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, 3, nullptr, 0);
    SystemParametersInfoW(SPI_SETDRAGWIDTH, 10, nullptr, 0);
    EXPECT_EQ(10, GetSystemMetrics(SM_CXDRAG));
    SystemParametersInfoW(SPI_SETDRAGWIDTH, 4, nullptr, 0);
    // There is nowhere to put the answer, so the call must fail and not write.
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, nullptr, 0));
    // The key state as a whole.
    BYTE keys[256] = {};
    // The high bit means the key is down, the low bit that it is toggled on. GetKeyState returns a
    // signed value, so a key that is down reads as negative and one that is merely toggled as 1.
    keys[VK_CONTROL] = 0x80;
    keys[0x14] = 0x01;
    ASSERT_TRUE(SetKeyboardState(keys));
    EXPECT_LT(GetKeyState(VK_CONTROL), 0);
    EXPECT_EQ(1, GetKeyState(0x14));
    BYTE back[256] = {};
    ASSERT_TRUE(GetKeyboardState(back));
    EXPECT_EQ(0x80, back[VK_CONTROL]);
    keys[VK_CONTROL] = 0;
    keys[0x14] = 0;
    // The key state outlives the test, so both keys are released again.
    SetKeyboardState(keys);
    EXPECT_GE(GetKeyState(VK_CONTROL), 0);
    DestroyWindow(top);
}

} // namespace

namespace {

// Copy, cut and paste between edit fields through the clipboard; a password field gives nothing.
TEST(EditNotifications, UpdateModifyAndFormattingRectangle)
{
    // The window procedure below is a lambda without captures, as a plain function pointer is
    // needed, and it can reach this list because it is static.
    static std::vector<WORD> codes;
    codes.clear();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        // The high word of wParam holds the notification code, the low word the control's id.
        if (m == WM_COMMAND) codes.push_back(HIWORD(w));
        return DefWindowProcW(h, m, w, l);
    };
    wc.lpszClassName = u"EditNotificationsParent";
    RegisterClassExW(&wc);
    HWND parent = CreateWindowExW(0, u"EditNotificationsParent", u"", WS_POPUP, 0, 0, 300, 200,
                                  nullptr, nullptr, nullptr, nullptr);
    HWND edit = CreateWindowExW(0, WC_EDITW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, parent,
                                nullptr, nullptr, nullptr);
    // Set by the program: not modified; typed: modified, with EN_UPDATE before EN_CHANGE.
    SetWindowTextW(edit, u"abc");
    EXPECT_EQ(0, SendMessageW(edit, EM_GETMODIFY, 0, 0));
    // Text set by the program sends the same two notifications as typing does; the modify flag is
    // what tells them apart.
    EXPECT_EQ((std::vector<WORD>{EN_UPDATE, EN_CHANGE}), codes);
    codes.clear();
    SendMessageW(edit, WM_CHAR, u'd', 1);
    EXPECT_NE(0, SendMessageW(edit, EM_GETMODIFY, 0, 0));
    EXPECT_EQ((std::vector<WORD>{EN_UPDATE, EN_CHANGE}), codes);
    SendMessageW(edit, EM_SETMODIFY, FALSE, 0);
    EXPECT_EQ(0, SendMessageW(edit, EM_GETMODIFY, 0, 0));
    SendMessageW(edit, EM_SETMODIFY, TRUE, 0);
    EXPECT_NE(0, SendMessageW(edit, EM_GETMODIFY, 0, 0));

    // The formatting rectangle is the client area until one is set.
    RECT r{};
    SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(0, r.left);
    EXPECT_EQ(100, r.right);
    // The bottom of 23 lies below the 20-pixel field; the checks cover the other three sides.
    RECT margins{4, 3, 98, 23};
    SendMessageW(edit, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&margins));
    SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(4, r.left);
    EXPECT_EQ(3, r.top);
    EXPECT_EQ(98, r.right);
    DestroyWindow(parent);

    // Without a display the bell is a line of the automation log.
    ClearAutomationLog();
    MessageBeep(MB_ICONINFORMATION);
    // The log was emptied first, so the comparison requires exactly one line. 0x40 is the value of
    // MB_ICONINFORMATION.
    EXPECT_EQ(std::vector<std::string>{"beep 0x40"}, GetAutomationLog());
}

// A single-line field's text at its left, in its middle or at its right edge, as its style says,
// while all of it fits.
TEST(EditAlignment, TextStandsWhereTheStyleSays)
{
    // The ranges are wide on purpose of the check: they separate the three alignments without
    // depending on the exact width of the digits.
    const struct {
        const char* name;
        DWORD style;
        int inkFrom, inkTo; // where the text's columns lie, of 100
    } rows[] = {
        {"left", 0, 0, 30}, {"ES_CENTER", ES_CENTER, 35, 65}, {"ES_RIGHT", ES_RIGHT, 70, 100}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HWND parent = CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200,
                                      nullptr, nullptr, nullptr, nullptr);
        HWND edit = CreateWindowExW(0, WC_EDITW, u"12", WS_CHILD | WS_VISIBLE | row.style, 0, 0,
                                    100, 20, parent, nullptr, nullptr, nullptr);
        // The field must have painted before its pixels are read.
        UpdateWindow(parent);
        HDC dc = GetDC(edit);
        // Scanning column by column, the first dark pixel sets the left edge of the text and the
        // last one found sets its right edge. -1 means no text was found.
        int first = -1, last = -1;
        for (int x = 0; x < 100; ++x)
            for (int y = 0; y < 20; ++y)
                if (GetRValue(GetPixel(dc, x, y)) < 0x80) {
                    if (first < 0) first = x;
                    last = x;
                }
        ReleaseDC(edit, dc);
        EXPECT_GE(first, row.inkFrom);
        EXPECT_LE(last, row.inkTo);
        // Also fails when nothing was drawn, since both are still -1 then.
        EXPECT_LT(first, last);
        DestroyWindow(parent);
    }
}

TEST(EditClipboard, CopiesCutsAndPastesButNeverAPassword)
{
    HWND parent = CreateWindowExW(0, WC_DIALOGW, u"clipboard", WS_POPUP, 0, 0, 300, 200, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    auto edit = [&](DWORD style) {
        return CreateWindowExW(0, WC_EDITW, nullptr, WS_CHILD | WS_VISIBLE | style, 0, 0, 100, 20,
                               parent, nullptr, nullptr, nullptr);
    };
    // Three fields with separate roles: one to copy from, one that must give nothing away, and one
    // whose text shows what the clipboard holds.
    HWND plain = edit(0), secret = edit(ES_PASSWORD), target = edit(0);
    auto text = [](HWND h) {
        WCHAR buf[64];
        GetWindowTextW(h, buf, 64);
        return std::u16string(buf);
    };
    SetWindowTextW(plain, u"public");
    // Selects the first three characters, "pub"; an end of -1, as used below, reaches to the end
    // of the text.
    SendMessageW(plain, EM_SETSEL, 0, 3);
    SendMessageW(plain, WM_COPY, 0, 0);
    SetWindowTextW(secret, u"1234");
    SendMessageW(secret, EM_SETSEL, 0, -1);
    // The whole text is selected, so a copy or cut that went through would change the clipboard,
    // and a cut would empty the field. Both are checked, the field here and the clipboard by the
    // paste below.
    for (UINT msg : {WM_COPY, WM_CUT}) {
        SCOPED_TRACE(msg);
        SendMessageW(secret, msg, 0, 0);
        EXPECT_EQ(text(secret), u"1234");
    }
    SendMessageW(target, WM_PASTE, 0, 0);
    EXPECT_EQ(text(target), u"pub"); // the clipboard still holds what the plain field gave
    SendMessageW(plain, EM_SETSEL, 3, -1);
    SendMessageW(plain, WM_CUT, 0, 0);
    EXPECT_EQ(text(plain), u"pub");
    // The caret stands behind the earlier paste, so "lic" is added to "pub".
    SendMessageW(target, WM_PASTE, 0, 0);
    EXPECT_EQ(text(target), u"public");
    // Pasted into a password field, text stays in it, masked like the rest.
    SendMessageW(secret, WM_PASTE, 0, 0);
    // The text of the password field was still selected from before, so the paste replaces 1234
    // instead of adding to it.
    EXPECT_EQ(text(secret), u"lic");
    // The masking character is a filled circle, U+25CF.
    EXPECT_EQ(SendMessageW(secret, EM_GETPASSWORDCHAR, 0, 0), 0x25CF);
    DestroyWindow(parent);
}

} // namespace

namespace {

TEST(Monitors, RectanglesAndTheWorkArea)
{
    RECT inside{100, 100, 200, 200};
    RECT outside{5000, 5000, 5100, 5100};
    HMONITOR primary = MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY);
    // The flag matters when the rectangle touches no monitor: MONITOR_DEFAULTTONULL then gives
    // null and MONITOR_DEFAULTTONEAREST the closest one. Without a rectangle the answer is null
    // even with the latter.
    EXPECT_EQ(primary, MonitorFromRect(&inside, MONITOR_DEFAULTTONULL));
    EXPECT_EQ(nullptr, MonitorFromRect(&outside, MONITOR_DEFAULTTONULL));
    EXPECT_EQ(primary, MonitorFromRect(&outside, MONITOR_DEFAULTTONEAREST));
    EXPECT_EQ(nullptr, MonitorFromRect(nullptr, MONITOR_DEFAULTTONEAREST));

    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ASSERT_TRUE(GetMonitorInfoW(primary, &mi));
    // The work area can be asked for in two ways, and the two must agree, both by default and
    // after it is placed elsewhere.
    EXPECT_TRUE(EqualRect(&work, &mi.rcWork));
    EXPECT_LT(work.bottom, mi.rcMonitor.bottom); // the task bar

    RECT placed{10, 20, 800, 600};
    SetVirtualWorkArea(&placed);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_TRUE(EqualRect(&placed, &work));
    ASSERT_TRUE(GetMonitorInfoW(primary, &mi));
    EXPECT_TRUE(EqualRect(&placed, &mi.rcWork));
    SetVirtualWorkArea(nullptr);
    // An action that is not supported has to fail with an error, so that a caller does not take
    // the old content of work for an answer.
    EXPECT_FALSE(SystemParametersInfoW(0x0029, 0, &work, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

} // namespace
