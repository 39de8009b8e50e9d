// Menus as the viewer builds them (tables of items, sub-menus, check and radio marks), pop-ups
// and menu bars answered by the automation headless, the thread's message-filter hooks in the
// menu loop, and the virtual monitors.
#include "platform/core/LastError.h"
#include "platform/ui/Automation.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/WinGdi.h"

#include <cairo.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The fixture's window procedure records the menu-related messages it receives, and the tests
// compare that record, the automation log and the results of the calls with what a menu should do.
// Tracking a menu does not return until the menu has closed, so a test queues its answers, or
// posts its keys, before it opens one. Commands may come back as a result, be posted or be sent;
// the posted ones show up in the record only after the queue is pumped. The record, the log and
// the counters used by the callbacks are shared by the tests, so they are cleared before each
// measured step.
struct MenuSeen {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};
// Messages in order of arrival; several tests rely on the order, not just on the counts.
std::vector<MenuSeen> g_menuSeen;

// Records and then still passes every message to DefWindowProcW, since the default handling is
// what opens the menu bar and turns keys into context menu requests.
LRESULT OwnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_INITMENU:
    case WM_INITMENUPOPUP:
    case WM_ENTERMENULOOP:
    case WM_EXITMENULOOP:
    case WM_CONTEXTMENU:
    case WM_COMMAND: g_menuSeen.push_back(MenuSeen{msg, wp, lp}); break;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Reads an item's text by command or by position, as flags say. The buffer holds 63 characters and
// the terminator; an item that isn't found gives length 0 and so an empty string.
std::u16string Text(HMENU m, UINT item, UINT flags)
{
    WCHAR buf[64];
    int n = GetMenuStringW(m, item, buf, 64, flags);
    return std::u16string(buf, static_cast<size_t>(n));
}

size_t Count(UINT msg)
{
    size_t n = 0;
    for (const MenuSeen& s : g_menuSeen)
        n += s.msg == msg ? 1 : 0;
    return n;
}

// Gives each test a fresh visible owner window and a pop-up of six items, with a sub-menu at
// position 4. The tests count on these positions and ids, so an item added here moves the numbers
// they expect.
class MenuTest : public testing::Test {
protected:
    // The window class is registered once for the whole suite; SetUp then creates a window of it
    // for each test.
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = OwnerProc;
        wc.lpszClassName = u"MenuTestOwner";
        wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        g_menuSeen.clear();
        // Answers and log lines outlive a test, so leftovers of an earlier one are dropped before
        // the menu is built.
        ClearAutomationAnswers();
        ClearAutomationLog();
        m_owner = CreateWindowExW(0, u"MenuTestOwner", u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  100, 100, 500, 400, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_owner, nullptr);
        // File-like pop-up: commands, a separator, a sub-menu, a grayed item, marks.
        m_popup = CreatePopupMenu();
        m_sub = CreatePopupMenu();
        AppendMenuW(m_sub, MF_STRING, 426, u"Confirm Removal");
        AppendMenuW(m_sub, MF_STRING, 424, u"Confirm &Deletion");
        AppendMenuW(m_popup, MF_STRING, 397, u"&Open...\tCtrl+O");
        AppendMenuW(m_popup, MF_STRING | MF_GRAYED, 399, u"&Save As...\tCtrl+S");
        AppendMenuW(m_popup, MF_STRING | MF_CHECKED, 415, u"Show &Toolbar");
        AppendMenuW(m_popup, MF_SEPARATOR, 0, nullptr);
        // With MF_POPUP the id parameter carries the sub-menu's handle. From here on m_sub belongs
        // to m_popup and is destroyed with it.
        AppendMenuW(m_popup, MF_POPUP, reinterpret_cast<UINT_PTR>(m_sub), u"&Remove Signature");
        AppendMenuW(m_popup, MF_STRING, 401, u"E&xit\tCtrl+Q");
    }
    void TearDown() override
    {
        // Takes m_sub along if it is still attached. Tests that have destroyed m_owner themselves
        // leave a dead handle for the next line, whose result is ignored.
        DestroyMenu(m_popup);
        DestroyWindow(m_owner);
        ClearAutomationAnswers();
    }
    // Runs m_popup to its end. With TPM_RETURNCMD the result is the chosen command, 0 if there was
    // none; without it, only whether the call succeeded.
    UINT Track(UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON, TPMPARAMS* params = nullptr,
               POINT at = {200, 200})
    {
        return static_cast<UINT>(TrackPopupMenuEx(m_popup, flags, at.x, at.y, m_owner, params));
    }
    HWND m_owner = nullptr;
    HMENU m_popup = nullptr;
    HMENU m_sub = nullptr;
};

TEST_F(MenuTest, ItemsAreBuiltQueriedAndMarked)
{
    EXPECT_EQ(GetMenuItemCount(m_popup), 6);
    EXPECT_EQ(GetMenuItemID(m_popup, 0), 397u);
    EXPECT_EQ(GetMenuItemID(m_popup, 3), 0u) << "a separator";
    EXPECT_EQ(GetMenuItemID(m_popup, 4), static_cast<UINT>(-1)) << "a sub-menu";
    EXPECT_EQ(GetSubMenu(m_popup, 4), m_sub);
    EXPECT_EQ(GetSubMenu(m_popup, 0), nullptr);
    EXPECT_EQ(Text(m_popup, 397, MF_BYCOMMAND), u"&Open...\tCtrl+O");
    // By command the sub-menus are searched too.
    EXPECT_EQ(Text(m_popup, 424, MF_BYCOMMAND), u"Confirm &Deletion");
    // Without a buffer the call returns the length alone: 5 for "E&xit", 1 for the tab and 6 for
    // "Ctrl+Q". The ampersand counts.
    EXPECT_EQ(GetMenuStringW(m_popup, 401, nullptr, 0, MF_BYCOMMAND), 12);
    // For a sub-menu the high byte of the state is its number of items, here 2, and the low byte
    // its flags.
    EXPECT_EQ(GetMenuState(m_popup, 4, MF_BYPOSITION), (2u << 8) | MF_POPUP);
    EXPECT_EQ(GetMenuState(m_popup, 399, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(GetMenuState(m_popup, 3, MF_BYPOSITION), MF_SEPARATOR);

    // Recent files go before Exit, as the File menu inserts them.
    ASSERT_TRUE(InsertMenuW(m_popup, 401, MF_BYCOMMAND | MF_STRING, 510, u"&1) a&&b.pdf"));
    // Both insertions go directly before Exit, so they keep their order: 510 at position 5, the
    // separator at 6, and Exit moved from 5 to 7.
    ASSERT_TRUE(InsertMenuW(m_popup, 401, MF_BYCOMMAND | MF_SEPARATOR, 0, nullptr));
    EXPECT_EQ(GetMenuItemID(m_popup, 5), 510u);
    EXPECT_EQ(GetMenuItemID(m_popup, 7), 401u);
    ASSERT_TRUE(InsertMenuW(m_popup, 0, MF_BYPOSITION | MF_STRING, 500, u"Open in X"));
    // A position past the end appends.
    ASSERT_TRUE(InsertMenuW(m_popup, 99, MF_BYPOSITION | MF_STRING, 502, u"Last"));
    EXPECT_EQ(GetMenuItemID(m_popup, 0), 500u);
    EXPECT_EQ(GetMenuItemID(m_popup, GetMenuItemCount(m_popup) - 1), 502u);
    // Before a command of a sub-menu: into the sub-menu.
    ASSERT_TRUE(InsertMenuW(m_popup, 424, MF_BYCOMMAND | MF_STRING, 425, u"Remove"));
    // The sub-menu held 426 and 424, so the new item, put before 424, is at position 1.
    EXPECT_EQ(GetMenuItemID(m_sub, 1), 425u);
    EXPECT_FALSE(InsertMenuW(m_popup, 9999, MF_BYCOMMAND | MF_STRING, 1, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_MENU_ITEM_NOT_FOUND);

    // The modification replaces the id as well, so from here on the item is found as 503 and no
    // longer as 502.
    ASSERT_TRUE(ModifyMenuW(m_popup, 502, MF_BYCOMMAND | MF_STRING | MF_GRAYED, 503, u"Changed"));
    EXPECT_EQ(Text(m_popup, 503, MF_BYCOMMAND), u"Changed");
    // The result is the state before the call: grayed at first, then enabled, which is 0. An
    // unknown item gives -1, which can't be mistaken for a state.
    EXPECT_EQ(EnableMenuItem(m_popup, 503, MF_BYCOMMAND | MF_ENABLED), MF_GRAYED);
    EXPECT_EQ(EnableMenuItem(m_popup, 503, MF_BYCOMMAND | MF_GRAYED), 0u);
    EXPECT_EQ(EnableMenuItem(m_popup, 7777, MF_BYCOMMAND), static_cast<UINT>(-1));

    // Likewise returns the previous mark, so the second call reports the unchecking done by the
    // first.
    EXPECT_EQ(CheckMenuItem(m_popup, 415, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
    EXPECT_EQ(CheckMenuItem(m_popup, 415, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
    EXPECT_EQ(CheckMenuItem(m_popup, 7777, MF_BYCOMMAND), static_cast<DWORD>(-1));

    // The View menu's radio range 406 to 410: one mark, moved.
    HMENU view = CreatePopupMenu();
    for (UINT id = 406; id <= 410; ++id)
        AppendMenuW(view, MF_STRING, id, u"mode");
    AppendMenuW(view, MF_STRING | MF_CHECKED, 415, u"Show &Toolbar");
    // Marked twice, so that the loop below shows the mark on 407 being taken away and not just 408
    // gaining one.
    ASSERT_TRUE(CheckMenuRadioItem(view, 406, 410, 407, MF_BYCOMMAND));
    ASSERT_TRUE(CheckMenuRadioItem(view, 406, 410, 408, MF_BYCOMMAND));
    for (UINT id = 406; id <= 410; ++id) {
        SCOPED_TRACE(id);
        UINT state = GetMenuState(view, id, MF_BYCOMMAND);
        EXPECT_EQ((state & MF_CHECKED) != 0, id == 408);
    }
    EXPECT_EQ(GetMenuState(view, 408, MF_BYCOMMAND), MF_CHECKED | MFT_RADIOCHECK);
    EXPECT_EQ(GetMenuState(view, 415, MF_BYCOMMAND), MF_CHECKED) << "outside the range";
    // Positions 0 and 1 are the items 406 and 407. Only marks within the given range are cleared,
    // so the item at position 2 is not part of this call.
    ASSERT_TRUE(CheckMenuRadioItem(view, 0, 1, 0, MF_BYPOSITION));
    EXPECT_EQ(GetMenuState(view, 406, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
    // The item to be marked has to be in the menu.
    EXPECT_FALSE(CheckMenuRadioItem(view, 406, 410, 9999, MF_BYCOMMAND));

    // Remove keeps a sub-menu, Delete destroys it.
    HMENU kept = GetSubMenu(m_popup, 5);
    ASSERT_EQ(kept, m_sub);
    ASSERT_TRUE(RemoveMenu(m_popup, 5, MF_BYPOSITION));
    EXPECT_TRUE(IsMenu(m_sub));
    // After the removal m_sub has no owner. Appending it to another menu hands it over, so
    // deleting that item destroys it and the fixture's pop-up no longer refers to it.
    AppendMenuW(view, MF_POPUP, reinterpret_cast<UINT_PTR>(m_sub), u"sub");
    ASSERT_TRUE(DeleteMenu(view, GetMenuItemCount(view) - 1, MF_BYPOSITION));
    EXPECT_FALSE(IsMenu(m_sub));
    EXPECT_TRUE(DestroyMenu(view));
    // A destroyed menu's handle has to be recognised as such: destroying it again fails with an
    // error and counting its items gives -1, not 0.
    EXPECT_FALSE(DestroyMenu(view));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
    EXPECT_EQ(GetMenuItemCount(view), -1);
}

TEST_F(MenuTest, APopUpIsAnsweredByTheAutomation)
{
    struct Row {
        const char* name;
        std::vector<AutomationAction> answer;
        UINT result;
        const char* log;
    };
    // In the arrows row nothing is hot at first. Four Downs go to Open, Save As, Show Toolbar and,
    // past the separator, Remove Signature, so a grayed item is stepped on, not over. Right then
    // makes the sub-menu's first item, 426, hot. In the mnemonics row R opens the sub-menu and D
    // picks "Confirm &Deletion". The keys appear in the log as decimal key codes: 13 is Return, 27
    // Escape, 68 D.
    const Row rows[] = {
        {"command of a sub-menu", {PressButton(424)}, 424, "menu: press 424"},
        {"grayed", {PressButton(399)}, 0, "menu: press 399 failed: disabled"},
        {"no such item", {PressButton(12345)}, 0, "menu: press 12345 failed: no such item"},
        // Down skips the separator, Right opens the sub-menu at its first item.
        {"arrows",
         {PressKey(VK_DOWN), PressKey(VK_DOWN), PressKey(VK_DOWN), PressKey(VK_DOWN),
          PressKey(VK_RIGHT), PressKey(VK_RETURN)},
         426,
         "menu: key 13"},
        {"mnemonics", {PressKey('R'), PressKey('D')}, 424, "menu: key 68"},
        {"escape", {PressKey(VK_ESCAPE)}, 0, "menu: key 27"},
        {"close", {CloseDialog()}, 0, "menu: close"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_menuSeen.clear();
        ClearAutomationLog();
        // Queued first, because Track returns only when the menu has closed.
        QueueAutomationAnswer(AUTOMATION_MENU, row.answer);
        EXPECT_EQ(Track(), row.result);
        std::vector<std::string> log = GetAutomationLog();
        // Searched for among all lines, since a row with several keys can log more than the
        // expected one.
        EXPECT_NE(std::find(log.begin(), log.end(), row.log), log.end());
        ASSERT_FALSE(g_menuSeen.empty());
        // The loop is entered and left exactly around everything else, including when the choice
        // is refused or the menu is closed without one.
        EXPECT_EQ(g_menuSeen.front().msg, static_cast<UINT>(WM_ENTERMENULOOP));
        EXPECT_EQ(g_menuSeen.back().msg, static_cast<UINT>(WM_EXITMENULOOP));
        EXPECT_EQ(Count(WM_COMMAND), 0u) << "TPM_RETURNCMD posts nothing";
    }
    // Without an answer, headless: cancelled.
    ClearAutomationLog();
    g_menuSeen.clear();
    EXPECT_EQ(Track(), 0u);
    EXPECT_EQ(GetAutomationLog(), std::vector<std::string>{"menu: cancelled (no answer)"});
    ASSERT_GE(g_menuSeen.size(), 2u);
    // The pop-up is announced directly after the loop is entered, with its handle in wParam, which
    // gives an owner the chance to update the items before they are seen.
    EXPECT_EQ(g_menuSeen[1].msg, static_cast<UINT>(WM_INITMENUPOPUP));
    EXPECT_EQ(g_menuSeen[1].wp, reinterpret_cast<WPARAM>(m_popup));
    // Answers for "any dialog" are not a menu's.
    QueueAutomationAnswer(AUTOMATION_ANY_DIALOG, {PressButton(397)});
    EXPECT_EQ(Track(), 0u);
    // The answer is still waiting, so it was passed over and not used up. It has to be cleared
    // before the next menu is tracked.
    EXPECT_EQ(GetQueuedAutomationAnswerCount(), 1u);
    ClearAutomationAnswers();
    // The script form.
    ASSERT_TRUE(QueueAutomationScript("menu:press=401"));
    EXPECT_EQ(Track(), 401u);
}

TEST_F(MenuTest, WithoutReturnCmdTheCommandIsPosted)
{
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(397)});
    EXPECT_TRUE(Track(TPM_RIGHTBUTTON));
    MSG m;
    // The command is posted, not sent, so the window procedure sees it only when the queue is
    // emptied here.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
    ASSERT_EQ(Count(WM_COMMAND), 1u);
    for (const MenuSeen& s : g_menuSeen)
        if (s.msg == WM_COMMAND) {
            // The whole wParam is compared: its high word is 0 for a command from a menu, while an
            // accelerator's is 1.
            EXPECT_EQ(s.wp, 397u);
        }
    // The only answer was used by the first call, so this menu is cancelled and the result is
    // false.
    EXPECT_FALSE(Track(TPM_RIGHTBUTTON)) << "cancelled";
}

TEST_F(MenuTest, ThePopUpStaysOnTheMonitorAndOffTheExcludedRectangle)
{
    SetVirtualWorkArea(nullptr);
    // The positions below are derived from the work area, so the test holds for whatever size the
    // screen has.
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    struct Row {
        const char* name;
        POINT at;
        UINT flags;
        bool exclude;
        // The rectangle the pop-up must not cover; used only when exclude is set.
        RECT button;
    };
    // A drop-down under a toolbar button near the bottom opens above it instead.
    const Row rows[] = {
        {"below the button", {300, 130}, TPM_VERTICAL, true, {300, 100, 340, 130}},
        {"above the button",
         {300, work.bottom - 2},
         TPM_VERTICAL,
         true,
         {300, work.bottom - 30, 340, work.bottom - 2}},
        {"kept on the screen", {work.right - 5, 300}, 0, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RECT shown{};
        // The rectangle is taken while the pop-up is open, since its window is gone once Track
        // returns.
        QueueAutomationAnswer(AUTOMATION_MENU,
                              {InspectDialog([&](HWND popup) { GetWindowRect(popup, &shown); })});
        TPMPARAMS params{sizeof params, row.button};
        Track(TPM_RETURNCMD | row.flags, row.exclude ? &params : nullptr, row.at);
        // Still empty if the inspection never ran, and a zero rectangle would pass the comparisons
        // below.
        ASSERT_FALSE(IsRectEmpty(&shown));
        EXPECT_LE(shown.right, work.right);
        EXPECT_LE(shown.bottom, work.bottom);
        RECT overlap;
        if (row.exclude) {
            EXPECT_FALSE(IntersectRect(&overlap, &shown, &row.button));
            EXPECT_EQ(shown.left, row.button.left);
        }
    }
}

int g_hookCalls = 0;
int g_nextCalls = 0;
// Each hook passes its own handle to CallNextHookEx, which is why both handles are globals the
// procedures can reach.
HHOOK g_first = nullptr;
HHOOK g_second = nullptr;

// Counts each key pressed in a menu, then swallows Down by returning nonzero, which keeps it from
// the other hook and from the menu. Everything else is passed on.
LRESULT EatDown(int code, WPARAM wp, LPARAM lp)
{
    auto* m = reinterpret_cast<MSG*>(lp);
    if (code == MSGF_MENU && m->message == WM_KEYDOWN) {
        ++g_hookCalls;
        if (m->wParam == VK_DOWN) return 1;
    }
    return CallNextHookEx(g_second, code, wp, lp);
}

// Counts the keys that get as far as this hook, so the difference from g_hookCalls is what EatDown
// held back.
LRESULT CountNext(int code, WPARAM wp, LPARAM lp)
{
    if (reinterpret_cast<MSG*>(lp)->message == WM_KEYDOWN) ++g_nextCalls;
    return CallNextHookEx(g_first, code, wp, lp);
}

TEST_F(MenuTest, MessageFilterHooksSeeTheMenuLoop)
{
    g_first = SetWindowsHookExW(WH_MSGFILTER, CountNext, nullptr, GetCurrentUiThreadId());
    // The hook installed last is called first, so EatDown, installed second, decides what
    // CountNext gets to see.
    g_second = SetWindowsHookExW(WH_MSGFILTER, EatDown, nullptr, GetCurrentUiThreadId());
    ASSERT_NE(g_first, nullptr);
    ASSERT_NE(g_second, nullptr);
    // Keys the person pressed reach the loop as messages: the newest hook eats Down, so Right
    // opens nothing, and Return chooses the first item.
    PostMessageW(m_owner, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageW(m_owner, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageW(m_owner, WM_KEYDOWN, VK_RETURN, 1);
    // Posting doesn't run the hooks, so the counters can be reset after it and before the loop
    // starts reading the queue.
    g_hookCalls = g_nextCalls = 0;
    EXPECT_EQ(Track(), 0u) << "nothing was hot";
    // Down, Down and Return all reach EatDown. Both Downs stop there, so no item becomes hot, only
    // Return gets on to CountNext, and the menu ends with 0.
    EXPECT_EQ(g_hookCalls, 3);
    EXPECT_EQ(g_nextCalls, 1) << "only what the first hook passed on";
    EXPECT_TRUE(UnhookWindowsHookEx(g_second));
    EXPECT_FALSE(UnhookWindowsHookEx(g_second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
    PostMessageW(m_owner, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageW(m_owner, WM_KEYDOWN, VK_RETURN, 1);
    g_nextCalls = 0;
    // With EatDown gone the same kind of input works: Down makes the first item hot, Return
    // chooses it, and both are counted.
    EXPECT_EQ(Track(), 397u);
    EXPECT_EQ(g_nextCalls, 2);
    EXPECT_TRUE(UnhookWindowsHookEx(g_first));
    // Only this thread's hooks, of the types offered.
    EXPECT_EQ(SetWindowsHookExW(WH_MSGFILTER, CountNext, nullptr, 0), nullptr);
    EXPECT_EQ(SetWindowsHookExW(12345, CountNext, nullptr, GetCurrentUiThreadId()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_FILTER);
}

TEST_F(MenuTest, AMenuBarTakesItsRowAndOpensOnClicksAndKeys)
{
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    HMENU view = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, 397, u"&Open...\tCtrl+O");
    AppendMenuW(file, MF_STRING, 401, u"E&xit\tCtrl+Q");
    AppendMenuW(view, MF_STRING, 406, u"&Single Page\tCtrl+6");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), u"&File");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(view), u"&View");
    RECT before, after;
    GetClientRect(m_owner, &before);
    // The bar takes its row from the client area, so the window keeps its size and the client
    // height shrinks by SM_CYMENU.
    ASSERT_TRUE(SetMenu(m_owner, bar));
    EXPECT_EQ(GetMenu(m_owner), bar);
    GetClientRect(m_owner, &after);
    EXPECT_EQ(before.bottom - after.bottom, GetSystemMetrics(SM_CYMENU));
    EXPECT_TRUE(DrawMenuBar(m_owner));

    // Empties the queue. A key or click that opens the menu runs the whole menu loop inside one
    // dispatch, and the command it posts is picked up by a later turn of this loop.
    auto pump = [] {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    };
    auto commands = [] {
        std::vector<WPARAM> ids;
        for (const MenuSeen& s : g_menuSeen)
            if (s.msg == WM_COMMAND) ids.push_back(s.wp);
        return ids;
    };
    // A click on "&View" (the second item, right of "&File" on the bar's row).
    POINT client{0, 0};
    ClientToScreen(m_owner, &client);
    // The bar lies directly above the client area, so half a row up from the client's top is its
    // middle.
    int y = client.y - GetSystemMetrics(SM_CYMENU) / 2;
    int viewX = -1;
    // Looks along the bar for the first menu hit more than 40 pixels in, which is taken to be past
    // "&File", and then goes 10 pixels further so as not to click on the very edge.
    for (int x = client.x; x < client.x + 200 && viewX < 0; ++x)
        if (SendMessageW(m_owner, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTMENU && x > client.x + 40)
            viewX = x + 10;
    QueueAutomationAnswer(AUTOMATION_MENU, {PressButton(406)});
    DeliverMouseInput(WM_LBUTTONDOWN, POINT{viewX, y});
    pump();
    EXPECT_EQ(commands(), std::vector<WPARAM>{406});
    EXPECT_EQ(Count(WM_INITMENU), 1u);
    // Alt+F opens "&File", where x chooses Exit.
    g_menuSeen.clear();
    QueueAutomationAnswer(AUTOMATION_MENU, {PressKey('X')});
    // Bit 29 of lParam says that Alt is held down; F10 is later posted without it.
    PostMessageW(m_owner, WM_SYSKEYDOWN, VK_MENU, 1 << 29);
    PostMessageW(m_owner, WM_SYSKEYDOWN, 'F', 1 << 29);
    pump();
    EXPECT_EQ(commands(), std::vector<WPARAM>{401});
    // Alt or F10 alone selects the bar's first item and waits: nothing is open until a key
    // says which drop-down; Escape in a drop-down goes back to the bar, and Escape, Alt or F10
    // on the bar leave it.
    auto dropDownsOpen = [] { return FindWindowExW(nullptr, nullptr, u"#32768", nullptr); };
    struct KeyRow {
        const char* name;
        UINT key;
        std::vector<AutomationAction> answer;
        std::vector<WPARAM> commands;
        size_t popups; // WM_INITMENUPOPUP
    };
    // A drop-down opened from the bar by key starts with its first item hot, so Enter, Enter gives
    // 397. Left from File wraps to View, the last. The row with an Escape inside a drop-down opens
    // two of them, File and then View. The three rows that leave the bar end with a Return: were
    // the bar still active, it would open a drop-down and the count would not be 0.
    const KeyRow keyRows[] = {
        {"Alt, Enter opens the first",
         VK_MENU,
         {PressKey(VK_RETURN), PressKey(VK_RETURN)},
         {397},
         1},
        {"F10, Right, Down",
         VK_F10,
         {PressKey(VK_RIGHT), PressKey(VK_DOWN), PressKey(VK_RETURN)},
         {406},
         1},
        {"F10, Left wraps round",
         VK_F10,
         {PressKey(VK_LEFT), PressKey(VK_RETURN), PressKey(VK_RETURN)},
         {406},
         1},
        {"Alt, a letter", VK_MENU, {PressKey('V'), PressKey(VK_RETURN)}, {406}, 1},
        {"Escape goes back to the bar",
         VK_MENU,
         {PressKey(VK_DOWN), PressKey(VK_ESCAPE), PressKey(VK_RIGHT), PressKey(VK_DOWN),
          PressKey(VK_RETURN)},
         {406},
         2},
        {"Alt, Escape", VK_MENU, {PressKey(VK_ESCAPE), PressKey(VK_RETURN)}, {}, 0},
        {"Alt, Alt", VK_MENU, {PressKey(VK_MENU), PressKey(VK_RETURN)}, {}, 0},
        {"F10, F10", VK_F10, {PressKey(VK_F10), PressKey(VK_RETURN)}, {}, 0},
        {"a command chosen on the bar", VK_MENU, {PressButton(401)}, {401}, 0},
    };
    for (const KeyRow& row : keyRows) {
        SCOPED_TRACE(row.name);
        g_menuSeen.clear();
        // Null is the expected value, so it starts as something else; otherwise an inspection that
        // never ran would pass.
        HWND openAtFirst = reinterpret_cast<HWND>(1);
        std::vector<AutomationAction> answer{
            InspectDialog([&](HWND) { openAtFirst = dropDownsOpen(); })};
        // The row's keys follow the inspection, which therefore sees the bar just selected and
        // before any key has opened something.
        answer.insert(answer.end(), row.answer.begin(), row.answer.end());
        QueueAutomationAnswer(AUTOMATION_MENU, answer);
        PostMessageW(m_owner, WM_SYSKEYDOWN, row.key, row.key == VK_MENU ? 1 << 29 : 0);
        // Press and release are both posted, so that the key is complete, as it would be from a
        // keyboard.
        PostMessageW(m_owner, WM_SYSKEYUP, row.key, row.key == VK_MENU ? 1 << 29 : 0);
        pump();
        EXPECT_EQ(openAtFirst, nullptr);
        EXPECT_EQ(commands(), row.commands);
        EXPECT_EQ(Count(WM_INITMENUPOPUP), row.popups);
        EXPECT_EQ(Count(WM_EXITMENULOOP), 1u);
        EXPECT_EQ(dropDownsOpen(), nullptr);
        // Keys a row didn't use up must not answer the next row's menu.
        ClearAutomationAnswers();
    }
    // The window's menu goes with it.
    DestroyWindow(m_owner);
    // The bar and the drop-downs attached to it were destroyed with the window, so the test has no
    // menu of its own left to destroy.
    EXPECT_FALSE(IsMenu(bar));
    EXPECT_FALSE(IsMenu(file));
}

TEST_F(MenuTest, ShiftF10AndTheMenuKeyAskForTheContextMenuAtNoPoint)
{
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_STRING, 397, u"&Open");
    // The bar is there for the row with F10 alone, which has to go to the bar and not ask for a
    // context menu.
    ASSERT_TRUE(SetMenu(m_owner, bar));
    // A child without a menu of its own leaves the request to its parent, naming itself.
    HWND child = CreateWindowExW(0, WC_STATICW, u"child", WS_CHILD | WS_VISIBLE, 0, 0, 50, 20,
                                 m_owner, nullptr, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    struct Row {
        const char* name;
        UINT down, up, key;
        bool shift;
        size_t menus;     // WM_CONTEXTMENU
        size_t menuLoops; // the menu bar taking the keyboard
    };
    const Row rows[] = {
        {"Shift+F10", WM_SYSKEYDOWN, WM_SYSKEYUP, VK_F10, true, 1, 0},
        {"the menu key", WM_KEYDOWN, WM_KEYUP, VK_APPS, false, 1, 0},
        {"F10 alone", WM_SYSKEYDOWN, WM_SYSKEYUP, VK_F10, false, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_menuSeen.clear();
        BYTE keys[256] = {};
        // The key message itself says nothing about Shift; it is read from the keyboard state,
        // where 0x80 means held down.
        if (row.shift) keys[VK_SHIFT] = 0x80;
        SetKeyboardState(keys);
        // Without an answer the bar's loop ends at once.
        QueueAutomationAnswer(AUTOMATION_MENU, {CloseDialog()});
        SendMessageW(child, row.down, row.key, 0);
        // Shift is let go before the key's release is sent, and no modifier stays held for the
        // next row.
        keys[VK_SHIFT] = 0;
        SetKeyboardState(keys);
        SendMessageW(child, row.up, row.key, 0);
        ClearAutomationAnswers();
        EXPECT_EQ(Count(WM_CONTEXTMENU), row.menus);
        EXPECT_EQ(Count(WM_ENTERMENULOOP), row.menuLoops);
        for (const MenuSeen& seen : g_menuSeen)
            if (seen.msg == WM_CONTEXTMENU) {
                // The owner gets the request, but wParam still names the child it came from. An
                // lParam of -1 says that it came from the keyboard, so there is no mouse position.
                EXPECT_EQ(seen.wp, reinterpret_cast<WPARAM>(child));
                EXPECT_EQ(seen.lp, -1);
            }
    }
    DestroyWindow(m_owner);
}

TEST_F(MenuTest, AnOpenPopUpIsRenderedWithItsMarks)
{
    std::string path = testing::TempDir() + "menu-popup.png";
    RECT shown{};
    // Down first, so that an item is hot when the picture is taken. The rendering has to happen in
    // the inspection, while the pop-up's window exists.
    QueueAutomationAnswer(AUTOMATION_MENU, {PressKey(VK_DOWN), InspectDialog([&](HWND popup) {
                                                GetWindowRect(popup, &shown);
                                                EXPECT_TRUE(RenderWindowToPng(popup, path.c_str()));
                                            })});
    Track();
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), shown.right - shown.left);
    auto* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    // True if any pixel in the rectangle has the colour; y1 and x1 are exclusive. The top byte of
    // cairo's pixels is masked off, leaving 0xRRGGBB.
    auto rowHas = [&](int y0, int y1, int x0, int x1, uint32_t colour) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if ((reinterpret_cast<uint32_t*>(data + y * stride)[x] & 0xFFFFFF) == colour)
                    return true;
        return false;
    };
    // Five items and a separator (9 pixels) inside a 2-pixel border.
    int h = (cairo_image_surface_get_height(s) - 4 - 9) / 5;
    // The first item is hot (the highlight); the check column of the third has its mark, the
    // first's is empty.
    EXPECT_TRUE(rowHas(3, 2 + h, 3, 20, 0x0078D7));
    // The third item has two items above it, and the separator comes only after it, so it starts
    // at 2 + 2 * h with no separator height to add.
    EXPECT_FALSE(rowHas(2 + 2 * h, 2 + 3 * h, 3, 24, 0x0078D7));
    EXPECT_TRUE(rowHas(2 + 2 * h, 2 + 3 * h, 3, 24, 0x000000)) << "check mark";
    EXPECT_FALSE(rowHas(2, 2 + h, 3, 24, 0x000000));
    cairo_surface_destroy(s);
    std::remove(path.c_str());
}

int g_monitorCount = 0;
RECT g_monitorRects[4];
// Notes each monitor's rectangle in turn and adds to the counter behind data if it is the primary
// one. It returns false once four are noted, which ends the enumeration before the array would
// overflow. The caller has to zero g_monitorCount before each enumeration.
BOOL CountMonitor(HMONITOR monitor, HDC, LPRECT rect, LPARAM data)
{
    g_monitorRects[g_monitorCount++] = *rect;
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    GetMonitorInfoW(monitor, &mi);
    *reinterpret_cast<int*>(data) += (mi.dwFlags & MONITORINFOF_PRIMARY) ? 1 : 0;
    return g_monitorCount < 4;
}

// A key with exactly an entry's modifiers becomes its command, sent with HIWORD 1; other keys,
// other modifiers and other messages pass. A destroyed table's handle fails and names nothing.
TEST_F(MenuTest, AcceleratorsTurnKeysWithTheirModifiersIntoCommands)
{
    // Command 416 has two keys, while Plus and F3 each occur twice with different modifiers and
    // commands, so a lookup by key alone would pick wrongly.
    ACCEL keys[] = {
        {FVIRTKEY | FCONTROL, 'C', 416},
        {FVIRTKEY | FCONTROL, VK_INSERT, 416},
        {FVIRTKEY | FCONTROL | FSHIFT, VK_OEM_PLUS, 412},
        {FVIRTKEY | FCONTROL, VK_OEM_PLUS, 3012},
        {FVIRTKEY, VK_F1 + 2, 436},
        {FVIRTKEY | FSHIFT, VK_F1 + 2, 437},
        {FVIRTKEY | FALT, VK_LEFT, 558},
    };
    HACCEL table = CreateAcceleratorTableW(keys, static_cast<int>(std::size(keys)));
    ASSERT_NE(table, nullptr);
    // Without a buffer the call returns the number of entries, here 7; with one it copies as many
    // as fit.
    EXPECT_EQ(CopyAcceleratorTableW(table, nullptr, 0), static_cast<int>(std::size(keys)));
    ACCEL copy[2]{};
    EXPECT_EQ(CopyAcceleratorTableW(table, copy, 2), 2);
    EXPECT_EQ(copy[1].cmd, 416);

    // Modifiers must match exactly: Ctrl+Shift+C is no command, although Ctrl+C is one. A key's
    // release is not translated, and Alt with Left arrives as WM_SYSKEYDOWN.
    const struct {
        UINT message;
        UINT vk;
        std::vector<UINT> down; // modifiers held
        int command;            // 0: not translated
    } kCases[] = {
        {WM_KEYDOWN, 'C', {VK_CONTROL}, 416},
        {WM_KEYDOWN, 'C', {}, 0},
        {WM_KEYDOWN, 'C', {VK_CONTROL, VK_SHIFT}, 0},
        {WM_KEYUP, 'C', {VK_CONTROL}, 0},
        {WM_KEYDOWN, VK_INSERT, {VK_CONTROL}, 416},
        {WM_KEYDOWN, VK_OEM_PLUS, {VK_CONTROL}, 3012},
        {WM_KEYDOWN, VK_OEM_PLUS, {VK_CONTROL, VK_SHIFT}, 412},
        {WM_KEYDOWN, VK_F1 + 2, {}, 436},
        {WM_KEYDOWN, VK_F1 + 2, {VK_SHIFT}, 437},
        {WM_SYSKEYDOWN, VK_LEFT, {VK_MENU}, 558},
        {WM_KEYDOWN, VK_LEFT, {}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.message) + " " + std::to_string(c.vk));
        BYTE state[256]{};
        for (UINT vk : c.down)
            state[vk] = 0x80;
        ASSERT_TRUE(SetKeyboardState(state));
        g_menuSeen.clear();
        MSG msg{m_owner, c.message, c.vk, 1, 0, {}};
        EXPECT_EQ(TranslateAcceleratorW(m_owner, table, &msg), c.command != 0 ? 1 : 0);
        if (c.command == 0) {
            EXPECT_EQ(Count(WM_COMMAND), 0u);
            continue;
        }
        // Checked without pumping, since the command is sent during the translation and not
        // posted.
        ASSERT_EQ(Count(WM_COMMAND), 1u);
        EXPECT_EQ(g_menuSeen[0].wp, MAKEWPARAM(c.command, 1));
        EXPECT_EQ(g_menuSeen[0].lp, 0);
    }
    // The keyboard state outlasts the loop, so the held modifiers are released for what follows.
    BYTE none[256]{};
    SetKeyboardState(none);

    EXPECT_TRUE(DestroyAcceleratorTable(table));
    EXPECT_FALSE(DestroyAcceleratorTable(table));
    // A new table must not get the destroyed one's handle, or the old handle would quietly work
    // with the new table's keys.
    HACCEL next = CreateAcceleratorTableW(keys, 1);
    EXPECT_NE(next, table);
    MSG msg{m_owner, WM_KEYDOWN, 'C', 1, 0, {}};
    // A key that isn't in the table gives 0 as well, so the error code has to tell the cases apart
    // and is cleared first to be sure that it comes from this call.
    SetLastError(0);
    EXPECT_EQ(TranslateAcceleratorW(m_owner, table, &msg), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCEL_HANDLE);
    EXPECT_EQ(CopyAcceleratorTableW(table, nullptr, 0), 0);
    EXPECT_EQ(CreateAcceleratorTableW(keys, 0), nullptr);
    DestroyAcceleratorTable(next);
}

TEST(Monitors, TwoVirtualMonitorsAreEnumerated)
{
    // Right and bottom edges are exclusive, so x = 1920 already belongs to the second monitor.
    RECT two[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
    SetVirtualMonitors(two, 2);
    int primaries = 0;
    g_monitorCount = 0;
    ASSERT_TRUE(
        EnumDisplayMonitors(nullptr, nullptr, CountMonitor, reinterpret_cast<LPARAM>(&primaries)));
    EXPECT_EQ(g_monitorCount, 2);
    EXPECT_EQ(primaries, 1);
    EXPECT_TRUE(EqualRect(&g_monitorRects[1], &two[1]));
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
    HMONITOR second = MonitorFromPoint(POINT{2000, 10}, MONITOR_DEFAULTTONULL);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL));
    // A clip across the border meets both, each cut to it.
    RECT clip{1900, 100, 1940, 200};
    g_monitorCount = 0;
    EnumDisplayMonitors(nullptr, &clip, CountMonitor, reinterpret_cast<LPARAM>(&primaries));
    ASSERT_EQ(g_monitorCount, 2);
    // The clip spans 1900 to 1940 and is cut at the border into 1900 to 1920 and 1920 to 1940. The
    // callback gets these pieces, not the monitors' full rectangles.
    EXPECT_EQ(g_monitorRects[0].right, 1920);
    EXPECT_EQ(g_monitorRects[1].left, 1920);
    EXPECT_EQ(g_monitorRects[1].right, 1940);
    // Goes back to the single monitor, which the next count confirms, so that the two don't stay
    // in place for other tests.
    SetVirtualMonitors(nullptr, 0);
    g_monitorCount = 0;
    EnumDisplayMonitors(nullptr, nullptr, CountMonitor, reinterpret_cast<LPARAM>(&primaries));
    EXPECT_EQ(g_monitorCount, 1);
    EXPECT_FALSE(EnumDisplayMonitors(nullptr, nullptr, nullptr, 0));
}

} // namespace
