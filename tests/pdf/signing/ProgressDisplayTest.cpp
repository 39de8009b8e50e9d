// Byte sizes as the progress line shows them, under locales compiled into the build tree; the
// progress painted headless into a PNG and measured there; when a report repaints.
#include "pdf/signing/ProgressDisplay.h"

#include "pdf/signing/HttpTransfer.h"
#include "platform/ui/Automation.h"
#include "platform/ui/WinGdi.h"
#include "tests/pdf/base/TestPaths.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"

#include <cairo.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <type_traits>

namespace {

// Checks size formatting against a table of locales, then paints progress in a real window and
// measures the result. ProgressWindow ties a ProgressData to a window whose procedure calls
// PaintProgress. One test renders that window to a PNG, which Png reads and FindBar measures; the
// other counts WM_PAINT messages in g_paints to see when UpdateProgressDisplay repaints. The
// ProgressData must outlive its window, so the tests declare it first.
TEST(FormatByteSize, UnitsAndSeparatorsOfTheUsersLocale)
{
    ScopedSetting locpath("LOCPATH", TestLocales().c_str());
    ScopedSetting lang("LANG", nullptr);
    // A unit is kept up to and including 1024 of it: 1048576 bytes give 1,024.00 KB and one byte
    // more gives 1.00 MB. GB is the largest unit used here, so 5 << 40 bytes read 5,120.00 GB.
    struct Row {
        const char* locale;
        ULONGLONG bytes;
        std::u16string text;
    } rows[] = {
        {"en_US.UTF-8", 0, u"0.00 KB"},
        {"en_US.UTF-8", 1536, u"1.50 KB"},
        {"en_US.UTF-8", 1048576, u"1,024.00 KB"},
        {"en_US.UTF-8", 1048577, u"1.00 MB"},
        {"en_US.UTF-8", 1073741824, u"1,024.00 MB"},
        {"en_US.UTF-8", 1073741825, u"1.00 GB"},
        {"en_US.UTF-8", 5ULL << 40, u"5,120.00 GB"},
        {"de_DE.UTF-8", 1048576, u"1.024,00 KB"},
        {"de_DE.UTF-8", 3 * 1048576 / 2, u"1,50 MB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.locale) + " " + std::to_string(row.bytes));
        ScopedSetting all("LC_ALL", row.locale);
        // The text is allocated with malloc's family, so it is released with free and not delete.
        std::unique_ptr<WCHAR, decltype(&std::free)> text(FormatByteSize(row.bytes), std::free);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(row.text, std::u16string(text.get()));
    }
}

} // namespace

// A window that paints a transfer's progress, as the dialog and the viewer's canvas do.
namespace paint {

int g_paints = 0;

LRESULT ProgressWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_PAINT) {
        ++g_paints;
        // BeginPaint validates the window's update region; without it WM_PAINT would keep coming
        // back and the paint count would mean nothing.
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        PaintProgress(reinterpret_cast<ProgressData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)));
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

struct WindowDeleter {
    void operator()(HWND hwnd) const { DestroyWindow(hwnd); }
};
using WindowPtr = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDeleter>;

constexpr int kClientHeight = 66;

WindowPtr ProgressWindow(ProgressData* progress, int width)
{
    // A class name can be registered only once, so the static runs this on the first call and
    // later windows reuse the atom.
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ProgressWndProc;
        wc.lpszClassName = u"ProgressDisplayTestWindow";
        return RegisterClassExW(&wc);
    }();
    if (atom == 0) return nullptr;
    WindowPtr window(CreateWindowExW(0, u"ProgressDisplayTestWindow", u"", WS_POPUP, 0, 0, width,
                                     kClientHeight, nullptr, nullptr, nullptr, nullptr));
    if (window) {
        // The pointer is stored only after creation, which works because the window is created
        // without WS_VISIBLE and is not painted before this.
        SetWindowLongPtrW(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(progress));
        // Gives UpdateProgressDisplay its window; the "no window" case clears it again.
        progress->hWnd = window.get();
    }
    return window;
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
};

class Png {
public:
    // On a failed load cairo returns a surface in an error state, not null, so Ok() has to be
    // checked before any pixel is read.
    explicit Png(const std::string& path)
        : m_surface(cairo_image_surface_create_from_png(path.c_str()))
    {
    }
    bool Ok() const { return cairo_surface_status(m_surface.get()) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(m_surface.get()); }
    int Height() const { return cairo_image_surface_get_height(m_surface.get()); }
    Pixel At(int x, int y) const
    {
        // Rows are stepped by the stride, which may exceed four bytes times the width.
        const unsigned char* row = cairo_image_surface_get_data(m_surface.get()) +
                                   y * cairo_image_surface_get_stride(m_surface.get());
        // Cairo stores a pixel as one 32-bit value in native byte order, with red in bits 16 to
        // 23. Reading it whole and shifting works on either endianness, and memcpy avoids an
        // aliased access.
        uint32_t v;
        std::memcpy(&v, row + 4 * x, sizeof v);
        return Pixel{static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                     static_cast<int>(v & 0xFF)};
    }

private:
    SurfacePtr m_surface;
};

constexpr Pixel kGrey{160, 160, 160};
constexpr Pixel kWhite{255, 255, 255};
constexpr Pixel kGreen{48, 204, 48};

// The bar as the PNG shows it: its first row, where it starts, and how much of it is filled.
struct Bar {
    int top = -1;
    int left = -1;
    int filled = 0;
    int width = 0;
};

// Finds the first row with a white or green pixel, then walks right from it: the green run is the
// filled part, and the white run after it completes the width. With 75 green and 225 white pixels
// from x = 52, it gives left 52, filled 75 and width 300. If no such pixel exists, top stays -1.
Bar FindBar(const Png& png)
{
    Bar bar;
    for (int y = 0; y < png.Height() && bar.top < 0; ++y)
        for (int x = 0; x < png.Width(); ++x)
            if (png.At(x, y) == kWhite || png.At(x, y) == kGreen) {
                bar.top = y;
                bar.left = x;
                break;
            }
    if (bar.top < 0) return bar;
    int x = bar.left;
    while (x < png.Width() && png.At(x, bar.top) == kGreen)
        ++x;
    bar.filled = x - bar.left;
    while (x < png.Width() && png.At(x, bar.top) == kWhite)
        ++x;
    bar.width = x - bar.left;
    return bar;
}

TEST(PaintProgress, BarAndFilledWidthInThePaintedWindow)
{
    TempDir out;
    // At width 404 the margin is (404 - 300) / 2 = 52. At 405 it is still 52 after integer
    // division, so the bar gets 405 - 2 * 52 = 301 pixels, and half of that, 150.5, is cut to 150.
    struct Row {
        int width;
        float done;
        int barLeft;
        int barWidth;
        int filled;
    } rows[] = {
        // A short message: the bar is 300 pixels, centred; an odd margin gives it one more.
        {404, 0.25f, 52, 300, 75},
        {405, 0.5f, 52, 301, 150},
        {404, 1.0f, 52, 300, 300},
        {404, 0.0f, 52, 300, 0},
        // Out of range: nothing is filled.
        {404, 1.5f, 52, 300, 0},
        {404, -0.5f, 52, 300, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + " " + std::to_string(row.done));
        ProgressData progress;
        progress.pwszMessage = u"Uploading";
        progress.fDone = row.done;
        // The byte counts stay at one half in every row, so an expected fill of 75 or 300 shows
        // that the bar follows fDone and not dwDone / dwTotal.
        progress.dwTotal = 2 * 1048576;
        progress.dwDone = 1048576;
        WindowPtr window = ProgressWindow(&progress, row.width);
        ASSERT_NE(nullptr, window);
        const std::string path = out.Path() + "/progress.png";
        ASSERT_TRUE(RenderWindowToPng(window.get(), path.c_str()));
        Png png(path);
        ASSERT_TRUE(png.Ok());
        ASSERT_EQ(row.width, png.Width());
        // Opposite corners are grey, so the background reaches the whole client area.
        EXPECT_EQ(kGrey, png.At(0, 0));
        EXPECT_EQ(kGrey, png.At(row.width - 1, kClientHeight - 1));
        const Bar bar = FindBar(png);
        ASSERT_GE(bar.top, 0);
        EXPECT_EQ(row.barLeft, bar.left);
        EXPECT_EQ(row.barWidth, bar.width);
        EXPECT_EQ(row.filled, bar.filled);
        // The bar lies under the message, inside the window, and carries the byte counts.
        int dark = 0, darkAbove = 0;
        // Only text counts as dark: the channel sums are 480 for the grey, 300 for the green and
        // 765 for the white, all well over 150. Dark pixels above the bar's top belong to the
        // message, the rest to the byte counts.
        for (int y = 0; y < png.Height(); ++y)
            for (int x = 0; x < png.Width(); ++x)
                if (const Pixel p = png.At(x, y); p.r + p.g + p.b < 150) {
                    ++dark;
                    if (y < bar.top) ++darkAbove;
                }
        EXPECT_GT(bar.top, 10);
        EXPECT_LT(bar.top, kClientHeight - 10);
        EXPECT_GT(darkAbove, 0);
        EXPECT_GT(dark - darkAbove, 0);
    }
}

TEST(UpdateProgressDisplay, RepaintsWhenTheFractionWentBackOrAdvancedByTheStep)
{
    // painted is the fraction last shown and done the new one. From 0.5, a report of 0.505
    // advances by 0.005 and is skipped, while 0.52 advances by 0.02 and paints. Starting at -0.1
    // makes even a first report of 0 an advance larger than the step.
    struct Row {
        const char* name;
        float painted;
        float done;
        float step;
        bool window;
        bool repaint;
    } rows[] = {
        {"a download's first report", -0.1f, 0.0f, 0.01f, true, true},
        {"total still 0", 0.0f, 0.0f, 0.01f, true, false},
        {"total back to 0", 0.3f, 0.0f, 0.01f, true, true},
        {"less than the step", 0.5f, 0.505f, 0.01f, true, false},
        {"the step and more", 0.5f, 0.52f, 0.01f, true, true},
        {"went back", 0.5f, 0.4f, 0.01f, true, true},
        {"step 0 always paints", 0.5f, 0.5f, 0.0f, true, true},
        {"no window", 0.0f, 0.9f, 0.01f, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProgressData progress;
        WindowPtr window = ProgressWindow(&progress, 404);
        ASSERT_NE(nullptr, window);
        // Showing and updating the window gets its initial paint over with, so that it isn't
        // counted below.
        ShowWindow(window.get(), SW_SHOWNOACTIVATE);
        UpdateWindow(window.get());
        if (!row.window) progress.hWnd = nullptr;
        progress.fPainted = row.painted;
        progress.fDone = row.done;
        g_paints = 0;
        UpdateProgressDisplay(&progress, row.step);
        // No messages are pumped after the call, so the repaint has to happen inside
        // UpdateProgressDisplay itself.
        EXPECT_EQ(row.repaint ? 1 : 0, g_paints);
        // A skipped report must leave fPainted alone; if it moved each time, many small advances
        // would never add up to a step and the bar would stand still.
        EXPECT_EQ(row.repaint ? row.done : row.painted, progress.fPainted);
    }
}

} // namespace paint
