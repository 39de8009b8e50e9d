// The canvas on an X server of its own (on-xvfb.sh): a window of the test hands the mouse the
// presenter delivers to the canvas handlers; xdotool drags across a page and turns the wheels as
// a person would, and what the selection copies is read back from the X clipboard with xclip.
#include "pdf/base/AppPrefs.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "tests/pdf/engine/TextFixtures.h"
#include "tests/pdf/viewer/AsPerson.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

WindowInfo* g_win = nullptr;

// The canvas procedure's mouse rows, as the viewer's canvas has them.
LRESULT CanvasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (g_win != nullptr && g_win->dm != nullptr) {
        int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
        switch (msg) {
        case WM_LBUTTONDOWN: OnLeftButtonDown(g_win, x, y, wp); return 0;
        case WM_LBUTTONUP: OnLeftButtonUp(g_win, x, y, wp); return 0;
        case WM_MOUSEMOVE: OnMouseMove(g_win, x, y, wp); return 0;
        case WM_RBUTTONDOWN: OnRightButtonDown(g_win, x, y, wp); return 0;
        case WM_RBUTTONUP: OnRightButtonUp(g_win, x, y, wp); return 0;
        case WM_TIMER: OnTimer(g_win, hwnd, wp); return 0;
        case WM_MOUSEWHEEL: return OnMouseWheel(g_win, msg, wp, lp);
        case WM_MOUSEHWHEEL: return OnMouseHWheel(g_win, msg, wp, lp);
        default: break;
        }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

class CanvasInputOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = XDesktop::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (RunProgram({"sh", "-c", "command -v xclip >/dev/null"}) != 0)
            GTEST_SKIP() << "xclip is missing";
        if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = CanvasProc;
        wc.lpszClassName = u"CanvasOnDisplay";
        RegisterClassExW(&wc);
        m_canvas = CreateWindowExW(0, u"CanvasOnDisplay", u"Canvas on display", WS_POPUP, 0, 0, 700,
                                   500, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, m_canvas);
        ASSERT_FALSE(IsHeadless()) << "the display did not open";
        XDesktop::MovePointerToScreen(0, 0);

        std::vector<TextPage> pages(1);
        pages[0].content = TextLines({"Copied from the screen", "second line"}, 72, 700, 12);
        // A link where the page has no text (page units 60 to 400, 342 to 392 from the top).
        pages[0].extra = "/Annots [<< /Type /Annot /Subtype /Link /Rect [60 400 400 450] "
                         "/Border [0 0 0] /A << /S /URI /URI (https://example.org/menu) >> >>]";
        m_path = m_dir.Path() + "/display.pdf";
        ASSERT_TRUE(TextPages(pages).Write(m_path));
        win = new WindowInfo(m_canvas);
        win->hwndCanvas = m_canvas;
        WindowList().Append(win);
        g_win = win;
        BaseEngine* engine = PdfEngine::CreateFromFile(Utf8ToUtf16String(m_path).c_str());
        ASSERT_NE(nullptr, engine);
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        win->dm->SetTextCache(new PageTextCache(engine));
        win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{700, 500}, 72);
        win->dm->Relayout(100, 0);
        win->dm->GoToPage(1, 0);
        engine->LoadPage(1);
        win->dm->TextCache()->GetData(1);
        ShowWindow(m_canvas, SW_SHOW);
    }
    void TearDown() override
    {
        g_win = nullptr;
        if (win != nullptr) {
            WindowList().Remove(win);
            delete win;
        }
        if (m_canvas != nullptr) DestroyWindow(m_canvas);
    }

    // A press at one page point, moves to the other and the release there, through XTEST.
    void DragOnScreen(PointI from, PointI to, bool ctrl)
    {
        POINT a{from.x, from.y}, b{to.x, to.y};
        ClientToScreen(m_canvas, &a);
        ClientToScreen(m_canvas, &b);
        bool ok = AsPerson([&] {
            // The window is on the screen before the hand moves.
            if (!XDesktop::WaitForWindow(getpid(), "^Canvas on display$")) return false;
            std::vector<std::string> steps = {"xdotool", "mousemove", std::to_string(a.x),
                                              std::to_string(a.y)};
            if (RunProgram(steps) != 0) return false;
            if (ctrl && RunProgram({"xdotool", "keydown", "ctrl"}) != 0) return false;
            if (RunProgram({"xdotool", "mousedown", "1"}) != 0) return false;
            for (int i = 1; i <= 5; i++) {
                int x = a.x + (b.x - a.x) * i / 5, y = a.y + (b.y - a.y) * i / 5;
                if (RunProgram({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}) != 0)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            bool up = RunProgram({"xdotool", "mouseup", "1"}) == 0;
            if (ctrl) RunProgram({"xdotool", "keyup", "ctrl"});
            return up;
        });
        ASSERT_TRUE(ok);
        // The release may still be on its way through the presenter: the drag has ended once a
        // selection is there and the canvas is idle again.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((win->selectionOnPage == nullptr || win->mouseAction != MA_IDLE) &&
               std::chrono::steady_clock::now() < deadline) {
            AsPerson([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        }
    }

    std::string XClip(const std::string& target)
    {
        return AsPerson([&] {
            std::string out;
            RunProgram({"xclip", "-o", "-selection", "clipboard", "-t", target}, &out);
            return out;
        });
    }

    TempDir m_dir;
    std::string m_path;
    HWND m_canvas = nullptr;
    WindowInfo* win = nullptr;
};

TEST_F(CanvasInputOnDisplayTest, SelectionReachesTheXClipboard)
{
    // Over the first line, from "Copied" to the end of "screen" (baseline 92 from the top).
    PointI from = win->dm->CvtToScreen(1, PointD{73, 88});
    PointI to = win->dm->CvtToScreen(1, PointD{205, 88});
    DragOnScreen(from, to, false);
    ASSERT_NE(nullptr, win->selectionOnPage) << "the drag selected nothing";
    CopySelection(win);
    EXPECT_EQ("Copied from the screen", XClip("UTF8_STRING"));
}

TEST_F(CanvasInputOnDisplayTest, LinkMenuCopiesTheAddress)
{
    gCanvasInputHooks.documentContextMenu = ShowCanvasContextMenu;
    POINT on{0, 0};
    PointI at = win->dm->CvtToScreen(1, PointD{100, 370});
    on = POINT{at.x, at.y};
    ClientToScreen(m_canvas, &on);
    const std::string shot = m_dir.Path() + "/menu.png";
    bool ok = AsPerson([&] {
        if (!XDesktop::WaitForWindow(getpid(), "^Canvas on display$")) return false;
        std::vector<XWindowId> before = XDesktop::WindowsOf(getpid());
        if (RunProgram({"xdotool", "mousemove", std::to_string(on.x), std::to_string(on.y), "click",
                        "3"}) != 0)
            return false;
        auto menu = XDesktop::WaitForNewWindowOf(getpid(), before);
        if (!menu) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        XDesktop::Capture(*menu, shot);
        // "Copy &Link Address" by its mnemonic.
        bool chosen = RunProgram({"xdotool", "key", "l"}) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return chosen;
    });
    ResetCanvasInputHooks();
    ASSERT_TRUE(ok) << "the menu did not open";
    EXPECT_TRUE(access(shot.c_str(), R_OK) == 0) << "no screenshot of the menu";
    EXPECT_EQ("https://example.org/menu", XClip("UTF8_STRING"));
}

TEST_F(CanvasInputOnDisplayTest, CtrlDragGivesWordsAndPicture)
{
    PointI from = win->dm->CvtToScreen(1, PointD{60, 72});
    PointI to = win->dm->CvtToScreen(1, PointD{300, 98});
    DragOnScreen(from, to, true);
    ASSERT_NE(nullptr, win->selectionOnPage) << "the drag selected nothing";
    CopySelection(win);
    EXPECT_EQ(0u, XClip("UTF8_STRING").rfind("Copied from the screen", 0));
    std::string png = XClip("image/png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ("\x89PNG", png.substr(0, 4));
    // The picture's size from its header: the rectangle dragged at 100%.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_NEAR(240, static_cast<int>(be32(16)), 2);
    EXPECT_NEAR(26, static_cast<int>(be32(20)), 2);
}

TEST_F(CanvasInputOnDisplayTest, WheelButtonsScrollBothWays)
{
    // At 200% the page is wider and taller than the window: both bars are there.
    win->dm->ZoomTo(200);
    POINT middle{350, 250};
    ClientToScreen(m_canvas, &middle);
    auto turn = [&](const char* button) {
        ASSERT_TRUE(AsPerson([&] {
            if (!XDesktop::WaitForWindow(getpid(), "^Canvas on display$")) return false;
            bool ok = RunProgram({"xdotool", "mousemove", std::to_string(middle.x),
                                  std::to_string(middle.y), "click", button}) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return ok;
        }));
    };
    // Button 5 is a notch towards the person: three 16-pixel lines down; 4 back up. 7 and 6 are
    // the tilt wheel, right and left.
    const struct {
        const char* button;
        int dx;
        int dy;
    } turns[] = {{"5", 0, 48}, {"4", 0, -48}, {"7", 48, 0}, {"6", -48, 0}};
    for (const auto& t : turns) {
        SCOPED_TRACE(t.button);
        RectI before = win->dm->viewPort;
        turn(t.button);
        EXPECT_EQ(t.dx, win->dm->viewPort.x - before.x);
        EXPECT_EQ(t.dy, win->dm->viewPort.y - before.y);
    }
}

} // namespace
