// The application helpers: window placement on virtual monitors, the edit-box extension driven
// through the message queue, files with streams, and the interface language.
#include "pdf/base/AppUtil.h"

#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "platform/ui/Automation.h"
#include "tests/pdf/base/HeapText.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class MonitorsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetVirtualMonitors(nullptr, 0);
        SetVirtualWorkArea(nullptr);
    }
};

TEST_F(MonitorsTest, EnsureRectVisible)
{
    // Two monitors side by side; the primary's work area leaves a 40-pixel task bar.
    const RECT monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
    SetVirtualMonitors(monitors, 2);
    const RECT work{0, 0, 1920, 1040};
    SetVirtualWorkArea(&work);
    const int caption = GetSystemMetrics(SM_CYCAPTION);
    struct Case {
        const char* name;
        RectI in;
        RectI out;
    } const cases[] = {
        {"fits", {100, 100, 800, 600}, {100, 100, 800, 600}},
        {"too narrow", {100, 100, 10, 600}, {100, 100, 1040 * 17 / 22, 600}},
        {"too tall", {100, 100, 800, 5000}, {100, 100, 800, 1040}},
        {"second monitor", {2000, 50, 600, 400}, {2000, 50, 600, 400}},
        {"caption off the top", {100, -caption, 800, 600}, {0, 0, 800, 600}},
        {"on no monitor", {-5000, -4000, 800, 600}, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RectI r = c.in;
        EnsureRectVisible(r);
        EXPECT_EQ(c.out, r);
    }
    // The work area's height, 17/22 of it wide, centred without the left edge's offset.
    const RECT shifted{100, 20, 1920, 1040};
    SetVirtualWorkArea(&shifted);
    const int width = static_cast<int>(1020 * 17.0 / 22.0);
    EXPECT_EQ((RectI{(1820 - width) / 2, 20, width, 1020}), GetDefaultWindowRect());
}

WNDPROC gEditProc = nullptr;

LRESULT ExtendedEdit(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (ExtendedEditWndProc(hwnd, msg, wp)) return 0;
    return CallWindowProcW(gEditProc, hwnd, msg, wp, lp);
}

void Pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

std::u16string Text(HWND h)
{
    return Take(win::GetText(h));
}

TEST(ExtendedEditTest, CtrlBackspaceAndClickFocus)
{
    HWND top = CreateWindowExW(0, u"Static", u"", WS_OVERLAPPEDWINDOW, 0, 0, 400, 200, nullptr,
                               nullptr, nullptr, nullptr);
    HWND edit = CreateWindowExW(0, WC_EDITW, u"one two  ", WS_CHILD | WS_VISIBLE, 10, 10, 300, 24,
                                top, nullptr, nullptr, nullptr);
    HWND other = CreateWindowExW(0, WC_EDITW, u"x", WS_CHILD | WS_VISIBLE, 10, 50, 300, 24, top,
                                 nullptr, nullptr, nullptr);
    ShowWindow(top, SW_SHOW);
    gEditProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ExtendedEdit)));
    auto selection = [&] {
        DWORD s = 0, e = 0;
        SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
        return std::pair<DWORD, DWORD>(s, e);
    };

    // Focus from the keyboard selects everything.
    SetFocus(other);
    SetFocus(edit);
    Pump();
    EXPECT_EQ((std::pair<DWORD, DWORD>(0, 9)), selection());

    // Backspace without Ctrl is the box's own; Ctrl+Backspace posts the word deletion, which
    // with the caret after two words and two blanks takes the second word and both blanks.
    EXPECT_FALSE(ExtendedEditWndProc(edit, WM_KEYDOWN, VK_BACK));
    SendMessageW(edit, EM_SETSEL, 9, 9);
    PostMessageW(edit, WM_EDIT_DELETE_WORD, 0, 0);
    Pump();
    EXPECT_EQ(u"one ", Text(edit));
    // The character U+007F that Ctrl+Backspace can type goes as well.
    SetWindowTextW(edit, u"a b\x7F");
    SendMessageW(edit, EM_SETSEL, 4, 4);
    PostMessageW(edit, WM_EDIT_DELETE_WORD, 0, 0);
    Pump();
    EXPECT_EQ(u"a ", Text(edit));

    // A click into the unfocused box with no selection selects all; into the focused one not.
    SetWindowTextW(edit, u"find me");
    SetFocus(other);
    Pump();
    POINT pt{20, 12};
    ClientToScreen(top, &pt);
    DeliverMouseInput(WM_LBUTTONDOWN, pt);
    DeliverMouseInput(WM_LBUTTONUP, pt);
    Pump();
    EXPECT_EQ(edit, GetFocus());
    EXPECT_EQ((std::pair<DWORD, DWORD>(0, 7)), selection());
    SendMessageW(edit, EM_SETSEL, 2, 2);
    DeliverMouseInput(WM_LBUTTONDOWN, pt);
    DeliverMouseInput(WM_LBUTTONUP, pt);
    Pump();
    auto [s, e] = selection();
    EXPECT_EQ(s, e);
    DestroyWindow(top);
}

TEST(AppUtilTest, FileOrStreamExists)
{
    TempDir dir;
    const std::string file = dir.Path() + "/doc.pdf";
    WriteFile(file, "%PDF");
    struct Case {
        std::string path;
        bool exists;
    } const cases[] = {
        {file, true},
        {dir.Path(), true},
        {file + ":Zone.Identifier", true},
        {dir.Path() + ":stream", false}, // a folder has no streams
        {dir.Path() + "/none.pdf:stream", false},
        {dir.Path() + "/none.pdf", false},
        {"C:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.exists, FileOrStreamExists(U(c.path).c_str()));
    }
    // A name with a colon of its own is a file.
    WriteFile(dir.Path() + "/a:b.pdf", "x");
    EXPECT_TRUE(FileOrStreamExists(U(dir.Path() + "/a:b.pdf").c_str()));
    EXPECT_FALSE(FileOrStreamExists(nullptr));
}

TEST(AppUtilTest, SetCurrentLanguage)
{
    DeleteGlobalPrefs();
    CreateGlobalPrefs();
    SetCurrentLanguage("cn");
    EXPECT_STREQ("cn", gGlobalPrefs->UiLanguage);
    SetCurrentLanguage(gGlobalPrefs->UiLanguage); // the same pointer: nothing copied
    EXPECT_STREQ("cn", gGlobalPrefs->UiLanguage);
    SetCurrentLanguage(nullptr);
    EXPECT_STREQ("cn", gGlobalPrefs->UiLanguage);
    SetCurrentLanguage("en");
    EXPECT_STREQ("en", gGlobalPrefs->UiLanguage);
    DeleteGlobalPrefs();
}

} // namespace
