// The seal cursor on an X server of its own (on-xvfb.sh): while a seal is placed by clicking, the
// pointer over the page is the seal at the zoom, as the X server shows it (read back through
// XFixes: size and hot spot), and a click there raises NotifyClickPoint at the page point under
// the pointer; a click beside the pages brings the "Signing Tips" box instead.
#include "pdf/base/AppPrefs.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SealCursor.h"
#include "pdf/signing/SignatureHandlers.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "platform/core/StringConv.h"
#include "platform/ui/Automation.h"
#include "platform/ui/GdiPlus.h"
#include "tests/pdf/control/RgbaPng.h"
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
#include <vector>
// Last: the X headers' macros would spoil the others.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Bool
#undef None
#undef Status
#undef Success
#undef True
#undef False

namespace {

// CanvasProc handles mouse and cursor messages only while both this and its dm are set, so
// messages sent during window creation, before the document is laid out, go to DefWindowProcW.
WindowInfo* g_win = nullptr;
std::vector<std::string> g_clicks;

ErrorCode RecordClickPoint(void*, int page, float x, float y)
{
    // Adding 0.5 before the cast rounds to the nearest whole point for coordinates that are not
    // negative: 199.6 becomes 200, where a bare cast would give 199. The spaces let the test read
    // the entry back with sscanf.
    g_clicks.push_back(std::to_string(page) + " " + std::to_string(static_cast<int>(x + 0.5f)) +
                       " " + std::to_string(static_cast<int>(y + 0.5f)));
    return 0;
}

// The canvas procedure's mouse and cursor rows, as the viewer's canvas has them.
LRESULT CanvasProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (g_win != nullptr && g_win->dm != nullptr) {
        // For WM_SETCURSOR lp holds a hit-test code, not a position, so x and y mean something
        // only in the mouse rows.
        int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
        switch (msg) {
        case WM_SETCURSOR:
            // TRUE ends the handling, so the default procedure does not put the class cursor back
            // over the seal. Outside the client area, or when OnSetCursor declines, the default
            // procedure decides.
            if (LOWORD(lp) == HTCLIENT && OnSetCursor(g_win, hwnd)) return TRUE;
            break;
        case WM_LBUTTONDOWN: OnLeftButtonDown(g_win, x, y, wp); return 0;
        case WM_LBUTTONUP: OnLeftButtonUp(g_win, x, y, wp); return 0;
        case WM_MOUSEMOVE: OnMouseMove(g_win, x, y, wp); return 0;
        default: break;
        }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

struct XCursorShape {
    int width = 0, height = 0, xhot = 0, yhot = 0;
};

// Asks over a connection of its own, so the answer is the server's and not the toolkit's idea of
// the cursor. When the display or the image cannot be had, the shape stays all zeros, which fails
// the size checks.
XCursorShape PointerShape()
{
    XCursorShape s;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return s;
    if (XFixesCursorImage* image = XFixesGetCursorImage(d)) {
        s = XCursorShape{image->width, image->height, image->xhot, image->yhot};
        XFree(image);
    }
    XCloseDisplay(d);
    return s;
}

class SealCursorOnDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = XDesktop::Missing();
        // Skipping leaves SetUp at once, but TearDown still runs, hence its checks for a null
        // window, a null canvas and a zero GDI+ token.
        if (!missing.empty()) GTEST_SKIP() << missing;
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&m_gdiplus, &input, nullptr));
        if (gGlobalPrefs == nullptr) CreateGlobalPrefs();
        uitask::Initialize();
        g_clicks.clear();
        g_PluginCallbackTable = {};
        SetupSignatureHandlers(&g_PluginCallbackTable);
        // Goes in after SetupSignatureHandlers, so that nothing the setup writes to the table can
        // replace the recorder.
        g_PluginCallbackTable.pfnFireEventClickPoint = reinterpret_cast<void*>(&RecordClickPoint);
        gCanvasInputHooks.setSignatureCursor = GetSignatureCursor;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = CanvasProc;
        wc.lpszClassName = u"SealCursorOnDisplay";
        RegisterClassExW(&wc);
        m_canvas = CreateWindowExW(0, u"SealCursorOnDisplay", u"Seal cursor on display", WS_POPUP,
                                   0, 0, 700, 500, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, m_canvas);
        ASSERT_FALSE(IsHeadless()) << "the display did not open";
        XDesktop::MovePointerToScreen(0, 0);
        std::vector<TextPage> pages(1);
        pages[0].content = TextLines({"A page to seal"}, 72, 700, 12);
        const std::string path = m_dir.Path() + "/seal.pdf";
        ASSERT_TRUE(TextPages(pages).Write(path));
        win = new WindowInfo(m_canvas);
        win->hwndCanvas = m_canvas;
        WindowList().Append(win);
        g_win = win;
        BaseEngine* engine = PdfEngine::CreateFromFile(Utf8ToUtf16String(path).c_str());
        ASSERT_NE(nullptr, engine);
        win->dm = new DisplayModel(engine, kEngineTypePdf, win);
        // At 72 dpi and 100 percent one page point is one pixel, the real zoom 1 that the expected
        // seal size is worked out from.
        win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{700, 500}, 72);
        win->dm->Relayout(100, 0);
        win->dm->GoToPage(1, 0);
        ShowWindow(m_canvas, SW_SHOW);
    }
    void TearDown() override
    {
        // Cleared first: DestroyWindow sends messages through CanvasProc, which would otherwise
        // reach the WindowInfo deleted just before.
        g_win = nullptr;
        if (win != nullptr) {
            WindowList().Remove(win);
            delete win;
        }
        if (m_canvas != nullptr) DestroyWindow(m_canvas);
        ResetCanvasInputHooks();
        g_PluginCallbackTable = {};
        if (m_gdiplus != 0) Gdiplus::GdiplusShutdown(m_gdiplus);
    }

    TempDir m_dir;
    HWND m_canvas = nullptr;
    WindowInfo* win = nullptr;
    ULONG_PTR m_gdiplus = 0;
};

} // namespace

TEST_F(SealCursorOnDisplay, OverThePageThePointerIsTheSealAndAClickPlacesIt)
{
    // 100 x 100 pixels at 96 dpi at real zoom 1: a 75-pixel seal, hot spot in the middle.
    const auto png = PlainPng(100, 100, 0xFFC02020);
    CursorInfo* info = nullptr;
    ASSERT_EQ(VELM_OK, CreateCursorInfo(png.data(), static_cast<UINT>(png.size()), &info));
    win->cursorInfo = info;
    win->mouseAction = MA_PLACING_SIGNATURE;
    win->signatureAreaMode = 3;
    // Comes after the record is attached, because the cursor is built from win->cursorInfo.
    UpdateSealCursor(win);

    const PointI on = win->dm->CvtToScreen(1, PointD{200, 150});
    POINT at{on.x, on.y};
    // CvtToScreen gives pixels within the canvas, while xdotool moves the pointer in coordinates
    // of the whole display.
    ClientToScreen(m_canvas, &at);
    XCursorShape shape;
    // The steps report through a bool because the ASSERT macros work only in functions returning
    // void. A false ok means a step could not be carried out, not that the cursor was wrong.
    const bool ok = AsPerson([&] {
        if (!XDesktop::WaitForWindow(getpid(), "^Seal cursor on display$")) return false;
        // Stops five pixels short first, so that the next move is a real motion over the canvas
        // even if the pointer already stood at the target; without motion no cursor message would
        // follow.
        if (RunProgram({"xdotool", "mousemove", std::to_string(at.x - 5), std::to_string(at.y)}) !=
            0)
            return false;
        if (RunProgram({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y)}) != 0)
            return false;
        // Gives the canvas time to answer the motion with its cursor. The shape has to be read
        // before the click, since an accepted click ends the placing.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        shape = PointerShape();
        if (RunProgram({"xdotool", "click", "1"}) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return true;
    });
    ASSERT_TRUE(ok);
    // 100 pixels x 72 / 96 = 75, and the hot spot is the whole-number half, 75 / 2 = 37.
    EXPECT_EQ(75, shape.width);
    EXPECT_EQ(75, shape.height);
    EXPECT_EQ(37, shape.xhot);
    EXPECT_EQ(37, shape.yhot);
    ASSERT_EQ(1u, g_clicks.size());
    int page = 0, x = 0, y = 0;
    ASSERT_EQ(3, sscanf(g_clicks[0].c_str(), "%d %d %d", &page, &x, &y));
    EXPECT_EQ(1, page);
    // One point of tolerance, as the position went through whole pixels and back and was then
    // rounded by the recorder.
    EXPECT_NEAR(200, x, 1);
    EXPECT_NEAR(150, y, 1);
    // An accepted click ends the placing; the refused one in the next test leaves the mode on.
    EXPECT_EQ(0, win->mouseAction);
}

TEST_F(SealCursorOnDisplay, AClickBesideThePagesIsRefusedWithTheTipsBox)
{
    win->mouseAction = MA_PLACING_SIGNATURE;
    win->signatureAreaMode = 3;
    // No seal record is attached here: whether a click is refused depends on where it falls, not
    // on the picture.
    UpdateSealCursor(win);
    const PointI corner = win->dm->CvtToScreen(1, PointD{0, 0});
    // The click goes to half of corner.x, so more than 20 pixels of margin keep it at least 10
    // from both the canvas edge and the page: a corner at 50 gives a click at 25.
    ASSERT_GT(corner.x, 20); // a margin beside the page
    POINT at{corner.x / 2, corner.y + 100};
    ClientToScreen(m_canvas, &at);
    bool boxed = false;
    const bool ok = AsPerson([&] {
        if (!XDesktop::WaitForWindow(getpid(), "^Seal cursor on display$")) return false;
        if (RunProgram({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y)}) != 0)
            return false;
        if (RunProgram({"xdotool", "click", "1"}) != 0) return false;
        const auto box = XDesktop::WaitForWindow(getpid(), "^Signing Tips$");
        // Kept apart from ok, so a box that never came fails its own expectation. Return is sent
        // only to a box that was found; otherwise the key would go to whatever window has the
        // focus.
        boxed = box.has_value();
        if (boxed) RunProgram({"xdotool", "key", "Return"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(boxed);
    EXPECT_TRUE(g_clicks.empty());
    // Placing goes on.
    EXPECT_EQ(MA_PLACING_SIGNATURE, win->mouseAction);
}
