// The handwriting pad and the extend window on a real X display split into two monitors
// (ZELVANE_XVFB_SCREEN=3200x1080 and ZELVANE_UI_MONITORS, set by the ctest entry): where they
// show, the pad's opacity as the window manager sees it, a stroke drawn and OK clicked with
// xdotool, the mirror's picture and a drag on it that scrolls the view.
#include "pdf/control/HandwritingMethods.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ExtendWindow.h"
#include "platform/ui/Automation.h"
#include "sdk/codec/Misc.h"
#include "tests/pdf/viewer/LabelledEngine.h"
#include "tests/support/XDesktop.h"

#include <atomic>
#include <cairo.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <png.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The second monitor, where the pad and the mirror go.
constexpr RECT kSecond{1920, 0, 3200, 1080};
// The mirror test looks for this colour as 0xC81E28, which is 200, 30, 40 in red, green, blue
// order. A COLORREF keeps red in the lowest byte, so the two numbers differ.
constexpr COLORREF kCanvasColour = RGB(200, 30, 40);

std::string PictureDir()
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    std::filesystem::path dir =
        std::filesystem::path(bin != nullptr ? bin : ".") / "pad-on-display";
    std::filesystem::create_directories(dir);
    return dir.string();
}

bool Xdotool(const std::vector<std::string>& args)
{
    std::vector<std::string> cmd{"xdotool"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return RunProgram(cmd) == 0;
}

// Runs the thread's messages until done() or the deadline.
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so one that already holds returns true without
    // dispatching anything.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG m;
        // A null window takes messages for all windows of this thread. Their window procedures run
        // inside this loop, so done() can read state they change without a lock.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// BeginPaint and EndPaint validate the painted area; without the pair WM_PAINT would keep coming.
// The flat fill gives the mirror test one known colour at whatever scale it is shown.
LRESULT CanvasProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT rc;
        GetClientRect(hwnd, &rc);
        HBRUSH b = CreateSolidBrush(kCanvasColour);
        FillRect(dc, &rc, b);
        DeleteObject(b);
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class PadOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* monitors = std::getenv("ZELVANE_UI_MONITORS");
        if (monitors == nullptr || *monitors == '\0')
            GTEST_SKIP() << "runs under its own ctest entry, with two monitors";
        std::string missing = XDesktop::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        // IsHeadless is asked after a window has been created, so a display that opens with the
        // first window has had its chance.
        HWND probe = CreateWindowExW(0, WC_DIALOGW, u"probe", WS_POPUP, 0, 0, 10, 10, nullptr,
                                     nullptr, nullptr, nullptr);
        DestroyWindow(probe);
        ASSERT_FALSE(IsHeadless()) << "the display did not open";
        XDesktop::MovePointerToScreen(0, 0);
        ClearAutomationAnswers();
    }
};

// OpenHandwritingDialog holds the test's thread until the dialog closes, so a second thread acts
// as the user: it waits for the pad's position, checks the window, draws and clicks OK. The
// results are checked after both have ended.
TEST_F(PadOnDisplayTest, AStrokeDrawnOnThePadComesBackAsItsInk)
{
    ControlHandwriting state;
    // Carries the pad's screen rectangle from the dialog callback to the person thread, whose
    // get() blocks until the pad has been measured.
    std::promise<RECT> padOnScreen;
    QueueAutomationAnswer(IDD_HANDWRITING, {InspectDialog([&](HWND hDlg) {
                              RECT r{};
                              GetWindowRect(
                                  FindWindowExW(hDlg, nullptr, HANDWRITING_PAD_CLASS, nullptr), &r);
                              padOnScreen.set_value(r);
                          })});
    std::thread person([&] {
        RECT pad = padOnScreen.get_future().get();
        std::optional<XWindowId> xid = XDesktop::WaitForWindow(getpid(), "^Handwriting$");
        ASSERT_TRUE(xid.has_value());
        std::optional<XWindowGeometry> g = XDesktop::Geometry(*xid);
        ASSERT_TRUE(g.has_value());
        // The second monitor's bottom-right corner.
        EXPECT_EQ(kSecond.right - 400, g->x);
        EXPECT_EQ(kSecond.bottom - 250, g->y);
        EXPECT_EQ(400, g->width);
        EXPECT_EQ(250, g->height);
        std::string opacity;
        RunProgram({"xprop", "-id", std::to_string(*xid), "_NET_WM_WINDOW_OPACITY"}, &opacity);
        // 80 % of 0xFFFFFFFF.
        EXPECT_NE(std::string::npos, opacity.find("= 3435973836")) << opacity;
        std::string state;
        RunProgram({"xprop", "-id", std::to_string(*xid), "_NET_WM_STATE"}, &state);
        EXPECT_NE(std::string::npos, state.find("_NET_WM_STATE_ABOVE")) << state;
        // A stroke from (40, 40) to (200, 100) on the pad, then OK.
        auto at = [&](int x, int y) {
            return std::vector<std::string>{"mousemove", std::to_string(pad.left + x),
                                            std::to_string(pad.top + y)};
        };
        EXPECT_TRUE(Xdotool(at(40, 40)));
        EXPECT_TRUE(Xdotool({"mousedown", "1"}));
        for (int i = 1; i <= 8; ++i) {
            // Integer division rounds the slope down: step 1 goes to (60, 47), step 4 to (120, 70)
            // and step 8 ends on (200, 100).
            EXPECT_TRUE(Xdotool(at(40 + 20 * i, 40 + 60 * i / 8)));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        EXPECT_TRUE(Xdotool({"mouseup", "1"}));
        // OK: the first of the three buttons, 80 x 25 at y = H - 35.
        int x0 = (g->width - 2 - 260) / 2;
        // For a width of 400, x0 is (400 - 2 - 260) / 2 = 69, so the click lands at (110, 226),
        // the middle of OK. The 260 holds three buttons of 80 and the gaps between them; the 1 and
        // 2 leave out one pixel at each side.
        EXPECT_TRUE(XDesktop::Click(*xid, 1 + x0 + 40, 1 + (g->height - 2) - 35 + 12));
        EXPECT_TRUE(XDesktop::WaitUntilGone(*xid));
    });
    BSTR image = nullptr;
    ErrorCode result = OpenHandwritingDialog(&state, nullptr, 0, &image);
    // Joined before any ASSERT below can leave the test: destroying a joinable std::thread ends
    // the whole process.
    person.join();
    ASSERT_EQ(VELM_OK, result);
    ASSERT_NE(nullptr, image);
    std::string base64;
    for (const WCHAR* p = image; *p != 0; ++p)
        base64 += static_cast<char>(*p);
    SysFreeString(image);
    BYTE* png = nullptr;
    DWORD cbPng = 0;
    ASSERT_EQ(VELM_OK,
              Base64DecodeEx(static_cast<int>(base64.size()), &png, base64.c_str(), &cbPng));
    std::unique_ptr<BYTE[]> ownedPng(png);
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    // This libpng call reads the header, which is enough for the size. The pixels are not decoded,
    // so png_image_free has to release the reader.
    ASSERT_TRUE(png_image_begin_read_from_memory(&info, png, cbPng));
    png_image_free(&info);
    // The ink from (40, 40) to (200, 100) and 5 pixels around it.
    EXPECT_EQ(170u, info.width);
    EXPECT_EQ(70u, info.height);
    ASSERT_NE(nullptr, state.m_pbyHandwritingData);
    EXPECT_EQ(0, std::memcmp(state.m_pbyHandwritingData, "Handwriting", 11));
    // The data is an 11-byte mark without a terminator followed by 13-byte records, and the stroke
    // has to leave at least one.
    EXPECT_EQ(0u, (state.m_nHandwritingDataLen - 11) % 13);
    EXPECT_GE(state.m_nHandwritingDataLen, 11u + 13u);
}

// The mirror's messages are handled on the test's thread, so that thread pumps while the person
// thread finds the window, captures it and drags. The view is set by hand, and its viewPort shows
// whether the drag arrived.
TEST_F(PadOnDisplayTest, TheMirrorShowsTheCanvasOnTheSecondMonitorAndADragScrolls)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CanvasProc;
    wc.lpszClassName = u"PadOnDisplayCanvas";
    RegisterClassExW(&wc);
    HWND frame = CreateWindowExW(0, u"Static", u"frame", WS_POPUP | WS_VISIBLE, 0, 0, 1100, 700,
                                 nullptr, nullptr, nullptr, nullptr);
    auto win = std::make_unique<WindowInfo>(frame);
    win->hwndCanvas = CreateWindowExW(0, u"PadOnDisplayCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 0,
                                      1000, 600, frame, nullptr, nullptr, nullptr);
    UpdateWindow(frame);
    UpdateWindow(win->hwndCanvas);
    win->dm = new DisplayModel(new LabelledEngine(10), kEngineTypePdf, win.get());
    win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{1000, 600}, 96);
    // A canvas far larger than the 1000 x 600 view, entered at (100, 100), leaves room to scroll
    // either way.
    win->dm->canvasSize = SizeI{3000, 9000};
    win->dm->viewPort = RectI{100, 100, 1000, 600};

    ASSERT_EQ(VELM_OK, DuplicateDocToExtendScreen(win.get()));
    ASSERT_NE(nullptr, win->hwndExtend);
    std::vector<XWindowId> known = XDesktop::WindowsOf(getpid());

    std::atomic<bool> dragged{false};
    std::string shot = PictureDir() + "/mirror.png";
    std::thread person([&] {
        std::optional<XWindowId> xid;
        const auto end = std::chrono::steady_clock::now() + kWindowDeadline;
        while (!xid && std::chrono::steady_clock::now() < end) {
            for (XWindowId w : XDesktop::WindowsOf(getpid())) {
                std::optional<XWindowGeometry> g = XDesktop::Geometry(w);
                // The mirror is recognised by its place, left edge 1920 and width 1280, which the
                // 1100 pixel frame at 0 cannot match.
                if (g && g->x == kSecond.left && g->width == kSecond.right - kSecond.left) xid = w;
            }
            if (!xid) std::this_thread::sleep_for(kLookInterval);
        }
        ASSERT_TRUE(xid.has_value()) << "no window over the second monitor";
        std::optional<XWindowGeometry> g = XDesktop::Geometry(*xid);
        EXPECT_EQ(0, g->y);
        EXPECT_EQ(kSecond.bottom - kSecond.top, g->height);
        // The canvas' colour in the middle of the mirror, the window colour at its edge.
        bool pictured = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The first captures may come before the mirror has painted, so capture and test repeat
        // for up to 10 seconds.
        do {
            ASSERT_TRUE(XDesktop::Capture(*xid, shot));
            cairo_surface_t* s = cairo_image_surface_create_from_png(shot.c_str());
            if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
                auto px = [s](int x, int y) {
                    // The stride is in bytes, so the row is found before the cast to 32-bit
                    // pixels. The mask then drops the top byte, which is alpha or unused.
                    const unsigned char* row =
                        cairo_image_surface_get_data(s) +
                        static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
                    return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFFu;
                };
                pictured = px(640, 540) == 0xC81E28u && px(2, 540) == 0xFFFFFFu;
            }
            cairo_surface_destroy(s);
            if (!pictured) std::this_thread::sleep_for(kLookInterval);
        } while (!pictured && std::chrono::steady_clock::now() < until);
        EXPECT_TRUE(pictured) << shot;
        // 20 pixels to the left.
        EXPECT_TRUE(Xdotool({"mousemove", "2500", "500"}));
        EXPECT_TRUE(Xdotool({"mousedown", "1"}));
        EXPECT_TRUE(Xdotool({"mousemove", "2490", "500"}));
        EXPECT_TRUE(Xdotool({"mousemove", "2480", "500"}));
        EXPECT_TRUE(Xdotool({"mouseup", "1"}));
        dragged = true;
    });
    // If an ASSERT ends the person thread early, dragged stays false and this runs the full 90
    // seconds before the join.
    bool scrolled =
        PumpUntil([&] { return dragged && win->dm->viewPort.x != 100; }, std::chrono::seconds(90));
    person.join();
    // The rest of the drag may still be on its way from the X server.
    PumpUntil([&] { return win->dm->viewPort.x == 120; }, std::chrono::seconds(5));
    EXPECT_TRUE(scrolled);
    // Dragging from 2500 to 2480 moves the view right by the same 20 pixels, from 100 to 120; the
    // level drag leaves y alone.
    EXPECT_EQ(120, win->dm->viewPort.x);
    EXPECT_EQ(100, win->dm->viewPort.y);
    EXPECT_EQ(VELM_OK, RemoveDocOnExtendScreen(win.get()));
    EXPECT_EQ(nullptr, win->hwndExtend);
    win.reset();
    DestroyWindow(frame);
}

} // namespace
