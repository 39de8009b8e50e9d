// Dialogs shown on an X display (Xvfb) by a program under test, and the same dialogs laid out
// and rendered headless by the test itself: where each control is, how the shown window's
// picture sits in the whole window, and pixel-by-pixel comparison of the two pictures.
#pragma once

#include "platform/ui/Automation.h"
#include "platform/ui/WinUser.h"
#include "tests/support/XDesktop.h"

#include <algorithm>
#include <cairo.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Where the controls of a dialog are, in the dialog's client coordinates, as the windowing
// layer lays the dialog out; and how its client area sits in its whole window.
struct DialogLayout {
    SIZE window{};
    SIZE client{};
    POINT clientOrigin{}; // the client area's top left corner inside the window
    std::map<int, RECT> controls;
    std::vector<RECT> rows; // the rows of the dialog's list box, if it has one
};

// build/.../dialogs-on-display: the pictures a person compares, kept after the run.
inline std::string PictureDir()
{
    const char* bin = std::getenv("ZELVANE_BINARY_DIR");
    std::filesystem::path dir =
        std::filesystem::path(bin != nullptr ? bin : ".") / "dialogs-on-display";
    std::filesystem::create_directories(dir);
    return dir.string();
}

inline DialogLayout ReadLayout(HWND hDlg)
{
    DialogLayout layout;
    RECT window{}, client{};
    GetWindowRect(hDlg, &window);
    GetClientRect(hDlg, &client);
    POINT origin{0, 0};
    ClientToScreen(hDlg, &origin);
    layout.window = {window.right - window.left, window.bottom - window.top};
    layout.client = {client.right, client.bottom};
    layout.clientOrigin = {origin.x - window.left, origin.y - window.top};
    for (HWND child = GetWindow(hDlg, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&r), 2);
        const int id = GetDlgCtrlID(child);
        layout.controls[id] = r;
        WCHAR cls[16] = {};
        GetClassNameW(child, cls, 16);
        if (std::u16string_view(cls) == u"ListBox") {
            const LRESULT count = SendMessageW(child, LB_GETCOUNT, 0, 0);
            for (LRESULT i = 0; i < count; ++i) {
                RECT row{};
                SendMessageW(child, LB_GETITEMRECT, static_cast<WPARAM>(i),
                             reinterpret_cast<LPARAM>(&row));
                MapWindowPoints(child, hDlg, reinterpret_cast<POINT*>(&row), 2);
                layout.rows.push_back(row);
            }
        }
    }
    return layout;
}

inline INT_PTR InertDialogProc(HWND, UINT uMsg, WPARAM, LPARAM)
{
    return uMsg == WM_INITDIALOG ? TRUE : FALSE;
}

// The layout of a template dialog whose controls stay where the template puts them.
inline DialogLayout TemplateLayout(UINT uTemplateId)
{
    HWND hDlg =
        CreateDialogParamW(nullptr, MAKEINTRESOURCEW(uTemplateId), nullptr, InertDialogProc, 0);
    if (hDlg == nullptr) return {};
    DialogLayout layout = ReadLayout(hDlg);
    DestroyWindow(hDlg);
    return layout;
}

inline POINT Centre(const RECT& r)
{
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// The shown dialog and the windowing layer's own dialog: where a client point of the dialog
// is in the X window. The X window is either the client area (the desktop draws the frame) or
// the whole window (the layer draws it); anything else is a fault of the presenter.
struct ShownDialog {
    XWindowId xid = 0;
    DialogLayout layout;
    bool bWholeWindow = false;

    bool Fits(std::string* why)
    {
        std::optional<XWindowGeometry> g = XDesktop::Geometry(xid);
        if (!g) {
            *why = "the window has no geometry";
            return false;
        }
        if (g->width == layout.client.cx && g->height == layout.client.cy) {
            bWholeWindow = false;
            return true;
        }
        if (g->width == layout.window.cx && g->height == layout.window.cy) {
            bWholeWindow = true;
            return true;
        }
        *why = "the X window is " + std::to_string(g->width) + "x" + std::to_string(g->height) +
               ", the dialog's client area " + std::to_string(layout.client.cx) + "x" +
               std::to_string(layout.client.cy) + " and its window " +
               std::to_string(layout.window.cx) + "x" + std::to_string(layout.window.cy);
        return false;
    }
    // Where the X window's top left corner is in the whole window, which the headless
    // rendering shows.
    POINT Origin() const { return bWholeWindow ? POINT{0, 0} : layout.clientOrigin; }
    // A client rectangle of the dialog in the X window's coordinates.
    RECT OnScreen(RECT client) const
    {
        const POINT o = Origin();
        OffsetRect(&client, layout.clientOrigin.x - o.x, layout.clientOrigin.y - o.y);
        return client;
    }
    bool PointAt(POINT client) const
    {
        const POINT o = Origin();
        return XDesktop::MovePointerTo(xid, client.x + layout.clientOrigin.x - o.x,
                                       client.y + layout.clientOrigin.y - o.y);
    }
    bool ClickAt(POINT client) const { return PointAt(client) && XDesktop::ClickHere(); }
    bool ClickControl(int nId) const
    {
        auto it = layout.controls.find(nId);
        return it != layout.controls.end() && ClickAt(Centre(it->second));
    }
};

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// How many pixels inside the rectangle of a picture have the red of the test seals.
inline long SealRedPixels(const std::string& path, const RECT& r)
{
    Surface s(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return 0;
    cairo_surface_flush(s.get());
    const int w = cairo_image_surface_get_width(s.get());
    const int h = cairo_image_surface_get_height(s.get());
    long red = 0;
    for (int y = std::max(0, static_cast<int>(r.top)); y < std::min(h, static_cast<int>(r.bottom));
         ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(
            cairo_image_surface_get_data(s.get()) +
            static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s.get()));
        for (int x = std::max(0, static_cast<int>(r.left));
             x < std::min(w, static_cast<int>(r.right)); ++x) {
            const std::uint32_t p = row[x];
            red += (p >> 16 & 0xFF) >= 160 && (p >> 8 & 0xFF) <= 90 && (p & 0xFF) <= 90;
        }
    }
    return red;
}

// Two pictures, pixel by pixel (colour only; the alpha of a rendering is opaque anyway).
struct Comparison {
    std::string problem; // empty when both could be compared
    long differing = 0;
};

inline Comparison ComparePictures(const std::string& shownPath, const std::string& headlessPath,
                                  POINT headlessOffset, const std::string& diffPath)
{
    Comparison c;
    Surface shown(cairo_image_surface_create_from_png(shownPath.c_str()), cairo_surface_destroy);
    Surface headless(cairo_image_surface_create_from_png(headlessPath.c_str()),
                     cairo_surface_destroy);
    if (cairo_surface_status(shown.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_status(headless.get()) != CAIRO_STATUS_SUCCESS) {
        c.problem = "cannot read " + shownPath + " or " + headlessPath;
        return c;
    }
    cairo_surface_flush(shown.get());
    cairo_surface_flush(headless.get());
    const int w = cairo_image_surface_get_width(shown.get());
    const int h = cairo_image_surface_get_height(shown.get());
    if (headlessOffset.x + w > cairo_image_surface_get_width(headless.get()) ||
        headlessOffset.y + h > cairo_image_surface_get_height(headless.get())) {
        c.problem = "the shown picture is " + std::to_string(w) + "x" + std::to_string(h) +
                    ", the headless one " +
                    std::to_string(cairo_image_surface_get_width(headless.get())) + "x" +
                    std::to_string(cairo_image_surface_get_height(headless.get()));
        return c;
    }
    Surface diff(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy);
    cairo_surface_flush(diff.get());
    auto pixel = [](cairo_surface_t* s, int x, int y) {
        const unsigned char* row = cairo_image_surface_get_data(s) +
                                   static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
        return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFFu;
    };
    for (int y = 0; y < h; ++y) {
        auto* out = reinterpret_cast<std::uint32_t*>(
            cairo_image_surface_get_data(diff.get()) +
            static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(diff.get()));
        for (int x = 0; x < w; ++x) {
            const std::uint32_t a = pixel(shown.get(), x, y);
            const std::uint32_t b =
                pixel(headless.get(), x + headlessOffset.x, y + headlessOffset.y);
            // Differences in red on a faded copy of the shown picture.
            out[x] = a == b ? (a >> 2 & 0x3F3F3Fu) | 0xC0C0C0u : 0xFF0000u;
            c.differing += a != b;
        }
    }
    cairo_surface_mark_dirty(diff.get());
    cairo_surface_write_to_png(diff.get(), diffPath.c_str());
    return c;
}

// Leak-checker suppressions for a program that shows windows: fontconfig's live arrays, which
// the leak checker misreads, and the display toolkit's caches, which live as long as the program.
inline void WriteDisplayLeakSuppressions(const std::string& path)
{
    std::ofstream supp(path);
    for (const char* lib :
         {"libfontconfig.so", "libgtk-3.so", "libgdk-3.so", "libglib-2.0.so", "libgobject-2.0.so",
          "libgio-2.0.so", "libpango-1.0.so", "libpangoft2-1.0.so", "libX11.so", "libdbus-1.so"})
        supp << "leak:" << lib << "\n";
}
