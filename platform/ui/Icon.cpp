// Icons and cursors made in memory from a mask and a colour bitmap, or from pixels (the cursors
// of a module's resources); the system cursors share the handle type and are left alone by
// DestroyIcon.
#include "platform/core/HandleTable.h"
#include "platform/core/LastError.h"
#include "platform/ui/IconErrors.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Keeps a table of icon and cursor records, which own a mask bitmap and an optional colour bitmap,
// and draws them through cairo. CreateIconIndirect fills a record with copies of the caller's
// bitmaps, CreateIconFromPixels with two bitmaps built from premultiplied pixels that it also
// keeps; both pass it to AddIcon for a handle. CursorPicture turns a record back into one ARGB
// picture, from the kept pixels or else from the masks, and DrawIconEx paints that. g_iconLock
// guards the table and its records, so what FindLocked returns may be used only while the lock is
// held.
struct IconRecord {
    BOOL fIcon = TRUE;
    DWORD xHotspot = 0;
    DWORD yHotspot = 0;
    HBITMAP mask = nullptr;
    HBITMAP color = nullptr;
    // Made from pixels: what it shows, alpha and all.
    std::vector<uint32_t> argb;
    int width = 0;
    int height = 0;
    bool shared = false; // LoadIconW's: DestroyIcon leaves it

    // The record owns both bitmaps, so a half-built record dropped on a failure path frees
    // whichever of them exists.
    ~IconRecord()
    {
        if (mask != nullptr) DeleteObject(mask);
        if (color != nullptr) DeleteObject(color);
    }
};

std::mutex g_iconLock;

using IconTable = HandleTable<std::unique_ptr<IconRecord>>;

// Under g_iconLock.
IconTable& Icons()
{
    // Allocated once and not deleted, so the table is still there while static objects are
    // destroyed at exit.
    static auto* icons = new IconTable(HandleKind::Icon);
    return *icons;
}

// Under g_iconLock: the record a handle names, or null for a stale or foreign one.
IconRecord* FindLocked(HICON hIcon)
{
    std::unique_ptr<IconRecord>* icon = Icons().Find(hIcon);
    return icon != nullptr ? icon->get() : nullptr;
}

// Takes g_iconLock itself, so the caller must not hold it: a std::mutex cannot be locked twice by
// one thread.
HICON AddIcon(std::unique_ptr<IconRecord> icon)
{
    std::lock_guard<std::mutex> guard(g_iconLock);
    auto handle = static_cast<HICON>(Icons().Add(std::move(icon)));
    if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

// A new bitmap with the same size and pixels; null for none or on failure.
HBITMAP CopyBitmap(HBITMAP source)
{
    BITMAP bm{};
    if (source == nullptr || GetObjectW(source, sizeof bm, &bm) != sizeof bm) return nullptr;
    HBITMAP copy = CreateCompatibleBitmap(nullptr, bm.bmWidth, bm.bmHeight);
    if (copy == nullptr) return nullptr;
    HDC from = CreateCompatibleDC(nullptr), to = CreateCompatibleDC(nullptr);
    bool copied = false;
    if (from != nullptr && to != nullptr) {
        HGDIOBJ oldFrom = SelectObject(from, source), oldTo = SelectObject(to, copy);
        copied = BitBlt(to, 0, 0, bm.bmWidth, bm.bmHeight, from, 0, 0, SRCCOPY) != FALSE;
        // The old bitmaps go back in before the contexts are deleted, so that neither source nor
        // copy is left selected.
        SelectObject(from, oldFrom);
        SelectObject(to, oldTo);
    }
    if (from != nullptr) DeleteDC(from);
    if (to != nullptr) DeleteDC(to);
    if (!copied) {
        DeleteObject(copy);
        return nullptr;
    }
    return copy;
}

// Both copies or neither.
bool CopyPair(const ICONINFO& from, HBITMAP* mask, HBITMAP* color)
{
    *mask = CopyBitmap(from.hbmMask);
    *color = from.hbmColor != nullptr ? CopyBitmap(from.hbmColor) : nullptr;
    // No colour bitmap is a valid monochrome icon; a colour bitmap that could not be copied is a
    // failure, and then the mask copy is freed as well.
    if (*mask != nullptr && (from.hbmColor == nullptr || *color != nullptr)) return true;
    if (*mask != nullptr) DeleteObject(*mask);
    if (*color != nullptr) DeleteObject(*color);
    *mask = *color = nullptr;
    return false;
}

// A 32-bit top-down DIB section of width by height and its pixels.
// The header of a 32-bit top-down DIB of width by height.
BITMAPINFO DibHeader(int width, int height)
{
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = width;
    // A negative height makes the DIB top-down, so row 0 in memory is the top row and pixels are
    // indexed as y * width + x.
    bmi.bmiHeader.biHeight = -height;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    return bmi;
}

// The pixels belong to the section: the pointer put in bits is good until the bitmap is deleted,
// and null when creation fails.
HBITMAP MakeDib(int width, int height, uint32_t** bits)
{
    const BITMAPINFO bmi = DibHeader(width, height);
    void* p = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &p, nullptr, 0);
    *bits = static_cast<uint32_t*>(p);
    return h;
}

// A bitmap's pixels as 0x00RRGGBB, rows top first; empty when it cannot be read.
std::vector<uint32_t> Pixels(HBITMAP bitmap, int& width, int& height)
{
    BITMAP bm{};
    if (bitmap == nullptr || GetObjectW(bitmap, sizeof bm, &bm) != sizeof bm) return {};
    width = bm.bmWidth;
    height = bm.bmHeight;
    std::vector<uint32_t> px(static_cast<size_t>(width) * height);
    BITMAPINFO bmi = DibHeader(width, height);
    HDC dc = CreateCompatibleDC(nullptr);
    const int lines =
        GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), px.data(), &bmi, DIB_RGB_COLORS);
    DeleteDC(dc);
    // A short read counts as no picture, so callers need to test only for an empty vector.
    if (lines != height) return {};
    for (uint32_t& p : px)
        p &= 0x00FFFFFF;
    return px;
}

// The picture of a cursor made from masks: where the AND mask is black the XOR (colour) pixel
// shows; where it is white over black nothing does. A white AND mask over a colour would invert
// the screen, which a picture cannot: it shows black there.
bool PictureOfMasks(const IconRecord& icon, ui_internal::CursorBits* shape)
{
    int mw = 0, mh = 0, cw = 0, ch = 0;
    const std::vector<uint32_t> mask = Pixels(icon.mask, mw, mh);
    std::vector<uint32_t> color;
    int h = mh;
    if (icon.color != nullptr) {
        color = Pixels(icon.color, cw, ch);
        // One index is used for both bitmaps below, so their sizes must match exactly.
        if (color.empty() || cw != mw || ch != mh) return false;
    } else {
        // A 32 by 64 mask gives a 32 by 32 picture, and row 5 of it takes its XOR pixels from row
        // 37.
        h = mh / 2; // the AND mask over the XOR mask
    }
    if (mask.empty() || h <= 0) return false;
    shape->width = mw;
    shape->height = h;
    // Starting at 0 leaves the white-over-black pixels transparent without a case of their own.
    shape->argb.assign(static_cast<size_t>(mw) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < mw; ++x) {
            const size_t at = static_cast<size_t>(y) * mw + x;
            const bool andWhite = mask[at] != 0;
            const uint32_t xorPixel =
                icon.color != nullptr ? color[at] : mask[static_cast<size_t>(y + h) * mw + x];
            if (!andWhite)
                shape->argb[at] = 0xFF000000u | xorPixel;
            else if (xorPixel != 0)
                shape->argb[at] = 0xFF000000u;
        }
    shape->hot = POINT{static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)};
    return true;
}

} // namespace

namespace ui_internal {

// Expects premultiplied ARGB, rows top first, exactly width * height values. The mask and colour
// bitmaps are derived so that GetIconInfo has something to copy, while drawing uses the pixels
// with their alpha.
HICON CreateIconFromPixels(std::vector<uint32_t> argb, int width, int height, POINT hot, BOOL fIcon)
{
    if (width <= 0 || height <= 0 || argb.size() != static_cast<size_t>(width) * height) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto icon = std::make_unique<IconRecord>();
    uint32_t* mask = nullptr;
    uint32_t* color = nullptr;
    icon->mask = MakeDib(width, height, &mask);
    icon->color = MakeDib(width, height, &color);
    if (icon->mask == nullptr || icon->color == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    for (size_t k = 0; k < argb.size(); ++k) {
        const uint32_t a = argb[k] >> 24;
        // A mask knows no partial cover: alpha 0 becomes white (see-through), and an alpha of 1
        // already counts as opaque.
        mask[k] = a == 0 ? 0x00FFFFFFu : 0;
        uint32_t rgb = 0;
        // Undoes the premultiplying, rounded to nearest: channel 64 at alpha 128 gives (64 * 255 +
        // 64) / 128 = 128. A channel must not exceed its alpha, or the result passes 255 and runs
        // into the next channel. Alpha 0 is left out to avoid dividing by it.
        for (int shift = 0; shift < 24 && a != 0; shift += 8)
            rgb |= ((((argb[k] >> shift) & 0xFF) * 255 + a / 2) / a) << shift;
        color[k] = rgb;
    }
    icon->fIcon = fIcon;
    icon->xHotspot = static_cast<DWORD>(hot.x);
    icon->yHotspot = static_cast<DWORD>(hot.y);
    // Moved after the loop has read the pixels. A non-empty argb is what makes CursorPicture skip
    // the masks.
    icon->argb = std::move(argb);
    icon->width = width;
    icon->height = height;
    return AddIcon(std::move(icon));
}

// Nothing here clears the flag again. A stale handle is ignored.
void MarkIconShared(HICON hIcon)
{
    std::lock_guard<std::mutex> guard(g_iconLock);
    if (IconRecord* icon = FindLocked(hIcon)) icon->shared = true;
}

// Copies the picture out under the lock, so the caller can go on using it after the icon is
// destroyed. False for an unknown handle or for masks that cannot be read.
bool CursorPicture(HCURSOR hCursor, CursorBits* shape)
{
    std::lock_guard<std::mutex> guard(g_iconLock);
    const IconRecord* found = FindLocked(hCursor);
    if (found == nullptr) return false;
    const IconRecord& icon = *found;
    if (icon.argb.empty()) return PictureOfMasks(icon, shape);
    shape->argb = icon.argb;
    shape->width = icon.width;
    shape->height = icon.height;
    shape->hot = POINT{static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)};
    return true;
}

} // namespace ui_internal

// The caller keeps its own bitmaps, since the record holds copies. argb stays empty, so the
// picture is worked out from the masks at each request.
HICON CreateIconIndirect(PICONINFO piconinfo)
{
    if (piconinfo == nullptr || piconinfo->hbmMask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto icon = std::make_unique<IconRecord>();
    if (!CopyPair(*piconinfo, &icon->mask, &icon->color)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    icon->fIcon = piconinfo->fIcon;
    icon->xHotspot = piconinfo->xHotspot;
    icon->yHotspot = piconinfo->yHotspot;
    return AddIcon(std::move(icon));
}

// Gives the caller new bitmaps, which it must delete. The lock is held through the copying,
// because a DestroyIcon on another thread would take the record's bitmaps away.
BOOL GetIconInfo(HICON hIcon, PICONINFO piconinfo)
{
    if (piconinfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_iconLock);
    const IconRecord* found = FindLocked(hIcon);
    if (found == nullptr) {
        SetLastError(ERROR_INVALID_CURSOR_HANDLE);
        return FALSE;
    }
    const IconRecord& icon = *found;
    ICONINFO info{icon.fIcon, icon.xHotspot, icon.yHotspot, icon.mask, icon.color};
    HBITMAP mask = nullptr, color = nullptr;
    if (!CopyPair(info, &mask, &color)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *piconinfo = ICONINFO{icon.fIcon, icon.xHotspot, icon.yHotspot, mask, color};
    return TRUE;
}

BOOL DestroyIcon(HICON hIcon)
{
    // Destroyed outside the lock: its bitmaps go through GDI.
    std::unique_ptr<IconRecord> icon;
    {
        std::lock_guard<std::mutex> guard(g_iconLock);
        const IconRecord* found = FindLocked(hIcon);
        if (found == nullptr) {
            SetLastError(ERROR_INVALID_CURSOR_HANDLE);
            return FALSE;
        }
        // The caller is told the icon is destroyed, but the handle goes on working.
        if (found->shared) return TRUE;
        Icons().Remove(hIcon, &icon);
    }
    return TRUE;
}

// Stretches the picture to the target size. Of diFlags just DI_DEFAULTSIZE is looked at, and only
// for a dimension given as 0: with it the system icon size is used, without it the picture's own.
BOOL DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth,
                UINT istepIfAniCur, HBRUSH hbrFlickerFreeDraw, UINT diFlags)
{
    (void)istepIfAniCur;
    (void)hbrFlickerFreeDraw;
    ui_internal::CursorBits picture;
    if (hIcon == nullptr || !ui_internal::CursorPicture(hIcon, &picture) || picture.width <= 0 ||
        picture.height <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    cairo_t* cr = ui_internal::ContextOfDC(hdc);
    if (cr == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (cxWidth == 0)
        cxWidth = (diFlags & DI_DEFAULTSIZE) ? GetSystemMetrics(SM_CXICON) : picture.width;
    if (cyWidth == 0)
        cyWidth = (diFlags & DI_DEFAULTSIZE) ? GetSystemMetrics(SM_CYICON) : picture.height;
    // The pixels are premultiplied ARGB, as cairo's image surfaces hold them.
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(picture.argb.data()), CAIRO_FORMAT_ARGB32, picture.width,
        picture.height, picture.width * 4);
    // Save and restore keep the clip, offset and scale from reaching later drawing on this
    // context.
    cairo_save(cr);
    cairo_rectangle(cr, xLeft, yTop, cxWidth, cyWidth);
    cairo_clip(cr);
    cairo_translate(cr, xLeft, yTop);
    // Scaling after the translation keeps the corner at (xLeft, yTop): a 32-pixel picture drawn at
    // 48 grows by 1.5 from there.
    cairo_scale(cr, static_cast<double>(cxWidth) / picture.width,
                static_cast<double>(cyWidth) / picture.height);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    // The surface reads picture.argb in place, so it must be released before picture goes out of
    // scope.
    cairo_surface_destroy(image);
    return TRUE;
}

BOOL DrawIcon(HDC hDC, int X, int Y, HICON hIcon)
{
    return DrawIconEx(hDC, X, Y, hIcon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
}
