// Thread hooks on the message queue: which calls run the WH_GETMESSAGE chain, with what remove
// flag, in what order, and what a hook's changes do to the message the caller gets.
#include "platform/core/LastError.h"
#include "platform/ui/WinUser.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Posts messages through the calling thread's queue and compares what the hooks, the caller and
// the window procedure each saw. HookA and HookB append to g_seen, HookTestProc appends to
// g_dispatched, and Trail turns g_seen into a short string to compare. g_action picks what HookA
// does to WM_USER + 1, and both hooks need their own handle in g_a or g_b to pass a call on, so
// these are set before a message is fetched. The last test records focus events the same way,
// through OnWinEvent into g_winEvents. The records are shared globals, so a test clears the ones
// it reads before it starts.
struct Seen {
    char hook;
    WPARAM removeFlag;
    UINT message;
};
std::vector<Seen> g_seen;
std::vector<UINT> g_dispatched;
HHOOK g_a = nullptr;
HHOOK g_b = nullptr;
// What hook A does to the message: nothing, change it, void it, or unhook B before passing on.
enum class Action { Pass, Change, Void, UnhookB, Stop } g_action = Action::Pass;

// The message is recorded before it is acted on, so the trail shows it as it reached A. Only
// WM_USER + 1 triggers the action; other messages are recorded and passed on.
LRESULT HookA(int code, WPARAM wParam, LPARAM lParam)
{
    auto* msg = reinterpret_cast<MSG*>(lParam);
    g_seen.push_back({'A', wParam, msg->message});
    if (code == HC_ACTION && msg->message == WM_USER + 1) {
        switch (g_action) {
        case Action::Change: msg->message = WM_USER + 2; break;
        // With no window and message 0, DispatchMessageW has nothing to deliver; the time and
        // point are kept.
        case Action::Void: *msg = MSG{nullptr, 0, 0, 0, msg->time, msg->pt}; break;
        case Action::UnhookB:
            // B is next in the chain at this moment, so the CallNextHookEx below has to cope with
            // its successor having just gone.
            EXPECT_TRUE(UnhookWindowsHookEx(g_b));
            g_b = nullptr;
            break;
        case Action::Stop: return 0;
        case Action::Pass: break;
        }
    }
    return CallNextHookEx(g_a, code, wParam, lParam);
}

// B reads the same MSG that A was given, so it sees A's changes: after Action::Change it records
// WM_USER + 2.
LRESULT HookB(int code, WPARAM wParam, LPARAM lParam)
{
    g_seen.push_back({'B', wParam, reinterpret_cast<MSG*>(lParam)->message});
    return CallNextHookEx(g_b, code, wParam, lParam);
}

LRESULT HookTestProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // Messages below WM_USER, such as those sent while the window is created, would otherwise mix
    // with the posted ones.
    if (msg >= WM_USER) g_dispatched.push_back(msg);
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// One entry per hook call, each ending in a space: hook A seeing WM_USER + 1 with PM_REMOVE gives
// "Ar1 ". Message 0 is written as "-", since subtracting WM_USER from it would wrap around.
std::string Trail()
{
    std::string s;
    for (const Seen& x : g_seen)
        s += std::string(1, x.hook) + (x.removeFlag == PM_REMOVE ? "r" : "n") +
             (x.message == 0 ? std::string("-") : std::to_string(x.message - WM_USER)) + " ";
    return s;
}

TEST(HookTest, GetMessageChainRunsOnGetAndPeekAndMayChangeTheMessage)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = HookTestProc;
    wc.lpszClassName = u"ZelvaneHookTest";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND hwnd = CreateWindowExW(0, u"ZelvaneHookTest", u"", WS_POPUP, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);

    enum class Call { Get, PeekRemove, PeekKeep };
    const struct {
        const char* name;
        Call call;
        Action action;
        const char* trail; // what the hooks saw: hook, remove flag, message - WM_USER
        UINT got;          // the message the caller received
        UINT dispatched;   // what DispatchMessageW delivered (0: nothing)
    } cases[] = {
        {"get, both hooks, newest first", Call::Get, Action::Pass, "Ar1 Br1 ", WM_USER + 1,
         WM_USER + 1},
        {"peek with PM_REMOVE", Call::PeekRemove, Action::Pass, "Ar1 Br1 ", WM_USER + 1,
         WM_USER + 1},
        {"peek with PM_NOREMOVE", Call::PeekKeep, Action::Pass, "An1 Bn1 ", WM_USER + 1,
         WM_USER + 1},
        {"a changed message", Call::Get, Action::Change, "Ar1 Br2 ", WM_USER + 2, WM_USER + 2},
        {"a voided message dispatches nothing", Call::Get, Action::Void, "Ar1 Br- ", 0, 0},
        {"a hook that does not pass on ends the chain", Call::Get, Action::Stop, "Ar1 ",
         WM_USER + 1, WM_USER + 1},
        {"a hook removed while the chain runs is skipped", Call::Get, Action::UnhookB, "Ar1 ",
         WM_USER + 1, WM_USER + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        g_dispatched.clear();
        g_action = c.action;
        // B goes in first because the newest hook is called first, which puts A ahead of B.
        g_b = SetWindowsHookExW(WH_GETMESSAGE, HookB, nullptr, GetCurrentUiThreadId());
        g_a = SetWindowsHookExW(WH_GETMESSAGE, HookA, nullptr, GetCurrentUiThreadId());
        ASSERT_NE(g_a, nullptr);
        ASSERT_NE(g_b, nullptr);
        ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 7, 8));
        MSG msg{};
        // The range keeps system messages out of the trail. A voided message still makes
        // GetMessageW return true, as only WM_QUIT gives zero.
        if (c.call == Call::Get)
            ASSERT_TRUE(GetMessageW(&msg, nullptr, WM_USER, WM_USER + 10));
        else
            ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 10,
                                     c.call == Call::PeekRemove ? PM_REMOVE : PM_NOREMOVE));
        EXPECT_EQ(Trail(), c.trail);
        EXPECT_EQ(msg.message, c.got);
        // After PM_NOREMOVE this dispatches the caller's copy while the queue still holds the
        // message.
        DispatchMessageW(&msg);
        EXPECT_EQ(g_dispatched,
                  c.dispatched ? std::vector<UINT>{c.dispatched} : std::vector<UINT>{});
        EXPECT_TRUE(UnhookWindowsHookEx(g_a));
        if (c.action != Action::UnhookB) {
            EXPECT_TRUE(UnhookWindowsHookEx(g_b));
        } else {
            EXPECT_EQ(g_b, nullptr);
        }
        // A kept message is still there, and now no hook sees it.
        g_seen.clear();
        // Taking the kept message out also leaves the queue empty for the next case.
        if (c.call == Call::PeekKeep) {
            EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 10, PM_REMOVE));
            EXPECT_EQ(Trail(), "");
        }
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 10, PM_REMOVE));
    }

    SetLastError(0);
    // g_a still holds the last case's handle, which was already unhooked in the loop.
    EXPECT_FALSE(UnhookWindowsHookEx(g_a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
    DestroyWindow(hwnd);
    UnregisterClassW(u"ZelvaneHookTest", nullptr);
}

TEST(HookTest, AnotherThreadsQueueIsUntouchedAndOnlyThreadHooksAreMade)
{
    g_seen.clear();
    g_a = SetWindowsHookExW(WH_GETMESSAGE, HookA, nullptr, GetCurrentUiThreadId());
    ASSERT_NE(g_a, nullptr);
    std::thread other([] {
        MSG msg{};
        // Touching the queue first makes sure it exists before a message is posted to this thread.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue
        ASSERT_TRUE(PostThreadMessageW(GetCurrentUiThreadId(), WM_USER + 3, 0, 0));
        EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
        EXPECT_EQ(msg.message, WM_USER + 3);
    });
    // Joining before Trail reads g_seen means the two threads never use it at once.
    other.join();
    EXPECT_EQ(Trail(), "");
    EXPECT_TRUE(UnhookWindowsHookEx(g_a));

    const struct {
        int id;
        HOOKPROC proc;
        DWORD thread;
        DWORD error;
    } refused[] = {
        {WH_GETMESSAGE, HookA, 0, ERROR_HOOK_NEEDS_HMOD},
        {WH_GETMESSAGE, HookA, GetCurrentUiThreadId() + 1000, ERROR_INVALID_PARAMETER},
        {WH_GETMESSAGE, nullptr, GetCurrentUiThreadId(), ERROR_INVALID_FILTER_PROC},
        {2 /* WH_KEYBOARD */, HookA, GetCurrentUiThreadId(), ERROR_INVALID_HOOK_FILTER},
    };
    // Each row spoils one argument and keeps the others usable, so the error code can be tied to
    // that argument.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.error);
        SetLastError(0);
        EXPECT_EQ(SetWindowsHookExW(r.id, r.proc, nullptr, r.thread), nullptr);
        EXPECT_EQ(GetLastError(), r.error);
    }
}

} // namespace

namespace {

std::vector<std::pair<DWORD, HWND>> g_winEvents;

void OnWinEvent(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG idObject, LONG idChild, DWORD, DWORD)
{
    // Events about parts of a window or its child elements are dropped, leaving those for the
    // client area itself.
    if (idObject == OBJID_CLIENT && idChild == CHILDID_SELF) g_winEvents.emplace_back(event, hwnd);
}

} // namespace

// The focus moving to a window is an accessibility event, seen by the process's hooks for its
// range only while they are set; giving the focus to the window that has it says nothing.
TEST(HookTest, FocusMovesRaiseTheAccessibilityEvent)
{
    HWND a = CreateWindowExW(0, u"Static", u"a", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
    HWND b = CreateWindowExW(0, u"Static", u"b", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    g_winEvents.clear();
    // A range whose lower end lies above its upper end is refused.
    EXPECT_EQ(nullptr, SetWinEventHook(EVENT_OBJECT_FOCUS, EVENT_OBJECT_FOCUS - 1, nullptr,
                                       OnWinEvent, 0, 0, WINEVENT_OUTOFCONTEXT));
    // This range starts just above EVENT_OBJECT_FOCUS (0x8005) and shares the callback, so if it
    // wrongly matched, focus events would be recorded twice.
    HWINEVENTHOOK other = SetWinEventHook(0x8006, 0x8007, nullptr, OnWinEvent, 0, 0, 0);
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_FOCUS, EVENT_OBJECT_FOCUS, nullptr,
                                         OnWinEvent, 0, 0, WINEVENT_OUTOFCONTEXT);
    ASSERT_NE(nullptr, hook);
    SetFocus(a);
    // The window already has the focus, so this must add no second entry for a.
    SetFocus(a);
    SetFocus(b);
    EXPECT_TRUE(UnhookWinEvent(hook));
    EXPECT_FALSE(UnhookWinEvent(hook));
    // The focus really moves back here, but the hook is gone, so the expected list still ends with
    // b.
    SetFocus(a);
    EXPECT_EQ(
        (std::vector<std::pair<DWORD, HWND>>{{EVENT_OBJECT_FOCUS, a}, {EVENT_OBJECT_FOCUS, b}}),
        g_winEvents);
    EXPECT_TRUE(UnhookWinEvent(other));
    DestroyWindow(a);
    DestroyWindow(b);
}
