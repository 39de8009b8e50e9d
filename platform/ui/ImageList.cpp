// Image lists of the common controls, and "comctl32.dll" as a built-in library whose
// DllGetVersion reports the version the controls here behave as (6.10).
#include "platform/core/HandleTable.h"
#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/UiInternal.h"

#include <cstring>
#include <memory>
#include <mutex>

using namespace ui_internal;

// Implements image lists as vectors of cairo surfaces, one per image, and answers for the exports
// of the built-in comctl32.dll. Valid turns a handle into its list. The adding calls read a bitmap
// or icon into pixels and Cut makes each cell a surface: ImageList_Add and ImageList_AddMasked go
// through AddStrip, while ImageList_ReplaceIcon first scales an icon to one cell. A list owns its
// surfaces. g_listLock covers the handle table but not a list's contents, so a list must not be
// destroyed while another call is using it.
struct _IMAGELIST {
    int cx = 0;
    int cy = 0;
    UINT flags = 0;
    std::vector<cairo_surface_t*> images; // premultiplied ARGB, cx by cy each

    ~_IMAGELIST()
    {
        for (cairo_surface_t* s : images)
            cairo_surface_destroy(s);
    }
};

namespace {

std::mutex g_listLock;
// Under g_listLock.
HandleTable<std::unique_ptr<_IMAGELIST>>& Lists()
{
    // Built on first use and not deleted, so it does not depend on the order in which static
    // objects are made or destroyed.
    static auto* s = new HandleTable<std::unique_ptr<_IMAGELIST>>(HandleKind::ImageList);
    return *s;
}

// The list a handle names; null for a destroyed or foreign one.
_IMAGELIST* Valid(HIMAGELIST himl)
{
    // The lock ends with the lookup; the plain pointer returned is good until ImageList_Destroy is
    // called for the handle.
    std::lock_guard<std::mutex> guard(g_listLock);
    if (std::unique_ptr<_IMAGELIST>* list = Lists().Find(himl)) return list->get();
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// One image from a strip: column `index` of the pixels, transparent where `clear` says.
template <typename Clear>
cairo_surface_t* Cut(const std::vector<uint32_t>& pixels, int width, int height, int index, int cx,
                     int cy, Clear clear)
{
    // A new image surface starts out as zeros, so the part of a cell past the strip's right or
    // bottom edge stays transparent.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cx, cy);
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < cy && y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < cx; ++x) {
            // Image 2 of a 16-pixel list starts at column 32, so its x = 3 reads column 35 of the
            // strip.
            int sx = index * cx + x;
            if (sx >= width) break;
            size_t at = static_cast<size_t>(y) * width + sx;
            // clear is given the index in the strip, not in the cell. Kept pixels get alpha 255
            // whatever their top byte held, which makes them valid premultiplied values.
            row[x] = clear(at) ? 0 : (0xFF000000u | (pixels[at] & 0xFFFFFF));
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// Appends the whole cells of a strip and returns the index of the first, or -1 when the strip is
// narrower than one cell. A width of 50 with 16-pixel cells gives 3 images and leaves out the last
// 2 columns.
template <typename Clear>
int AddStrip(_IMAGELIST* list, const std::vector<uint32_t>& pixels, int w, int h, Clear clear)
{
    int count = w / list->cx;
    if (count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    int first = static_cast<int>(list->images.size());
    for (int i = 0; i < count; ++i)
        list->images.push_back(Cut(pixels, w, h, i, list->cx, list->cy, clear));
    return first;
}

HRESULT ComCtlDllGetVersion(DLLVERSIONINFO* info)
{
    // A larger structure is accepted too; just the fields of DLLVERSIONINFO are written.
    if (info == nullptr || info->cbSize < sizeof(DLLVERSIONINFO)) return E_INVALIDARG;
    info->dwMajorVersion = 6;
    info->dwMinorVersion = 10;
    info->dwBuildNumber = 0;
    info->dwPlatformID = DLLVER_PLATFORM_NT;
    return S_OK;
}

// Names are compared exactly, case included.
FARPROC ComCtlProcAddress(LPCSTR name)
{
    if (name != nullptr && std::strcmp(name, "DllGetVersion") == 0)
        return reinterpret_cast<FARPROC>(&ComCtlDllGetVersion);
    if (name != nullptr && std::strcmp(name, "InitCommonControlsEx") == 0)
        return reinterpret_cast<FARPROC>(&InitCommonControlsEx);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

} // namespace

// Callers that check the common controls' version load "comctl32.dll" as on Windows.
const BOOL g_bComCtl32Registered = RegisterBuiltinLibrary(u"comctl32.dll", ComCtlProcAddress);

// The initial and growth counts are ignored, since the vector grows by itself.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int /*cInitial*/, int /*cGrow*/)
{
    if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto list = std::make_unique<_IMAGELIST>();
    list->cx = cx;
    list->cy = cy;
    list->flags = flags;
    std::lock_guard<std::mutex> guard(g_listLock);
    auto himl = static_cast<HIMAGELIST>(Lists().Add(std::move(list)));
    if (himl == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return himl;
}

BOOL ImageList_Destroy(HIMAGELIST himl)
{
    // Declared outside the block, so the surfaces are freed after the lock is released.
    std::unique_ptr<_IMAGELIST> list;
    {
        std::lock_guard<std::mutex> guard(g_listLock);
        if (!Lists().Remove(himl, &list)) return FALSE;
    }
    return TRUE;
}

// Returns the index of the first image added, or -1. The mask counts only in a list created with
// ILC_MASK, and its non-black pixels become transparent. Mask and image are matched by pixel
// index, so they need the same width; image pixels past the mask's end stay opaque.
int ImageList_Add(HIMAGELIST himl, HBITMAP hbmImage, HBITMAP hbmMask)
{
    int w = 0, h = 0, mw = 0, mh = 0;
    std::vector<uint32_t> pixels, mask;
    _IMAGELIST* const list = Valid(himl);
    if (list == nullptr || !BitmapPixels(hbmImage, &w, &h, &pixels)) return -1;
    bool masked = (list->flags & ILC_MASK) && hbmMask != nullptr;
    if (masked && !BitmapPixels(hbmMask, &mw, &mh, &mask)) return -1;
    return AddStrip(list, pixels, w, h, [&](size_t at) {
        return masked && at < mask.size() && (mask[at] & 0xFFFFFF) != 0;
    });
}

// Makes the pixels of one colour transparent. A COLORREF has red in its low byte, so 0x00030201
// becomes the key 0x00010203. With CLR_NONE nothing is transparent.
int ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask)
{
    // The key as the pixels hold it (0x00RRGGBB).
    uint32_t key = (static_cast<uint32_t>(GetRValue(crMask)) << 16) |
                   (static_cast<uint32_t>(GetGValue(crMask)) << 8) | GetBValue(crMask);
    std::vector<uint32_t> pixels;
    int w = 0, h = 0;
    _IMAGELIST* const list = Valid(himl);
    if (list == nullptr || !BitmapPixels(hbmImage, &w, &h, &pixels)) return -1;
    return AddStrip(list, pixels, w, h, [&](size_t at) {
        return crMask != CLR_NONE && (pixels[at] & 0xFFFFFF) == key;
    });
}

// With i = -1 the icon is appended, otherwise it takes the place of image i. Returns the index
// used, or -1.
int ImageList_ReplaceIcon(HIMAGELIST himl, int i, HICON hicon)
{
    ICONINFO info{};
    _IMAGELIST* const list = Valid(himl);
    // GetIconInfo is tested last, so an earlier refusal has no bitmaps to delete.
    if (list == nullptr || i < -1 || i >= static_cast<int>(list->images.size()) ||
        !GetIconInfo(hicon, &info)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    int w = 0, h = 0, mw = 0, mh = 0;
    std::vector<uint32_t> colour, mask;
    bool ok = BitmapPixels(info.hbmMask, &mw, &mh, &mask);
    // Without a colour bitmap the mask holds both: the AND mask over the XOR mask.
    if (ok && info.hbmColor != nullptr) {
        ok = BitmapPixels(info.hbmColor, &w, &h, &colour);
    } else if (ok) {
        w = mw;
        h = mh / 2;
        // The lower half becomes the colour. The upper half stays at the front of mask, where the
        // same pixel index finds its AND value.
        colour.assign(mask.begin() + static_cast<std::ptrdiff_t>(mask.size() / 2), mask.end());
    }
    // GetIconInfo handed over copies. Their pixels are in vectors by now, so they are deleted
    // before the next return can skip it.
    DeleteObject(info.hbmMask);
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (!ok || w <= 0 || h <= 0) return -1;
    // Scaled to the list's size by the nearest pixel.
    std::vector<uint32_t> fitted(static_cast<size_t>(list->cx) * list->cy);
    std::vector<bool> clear(fitted.size());
    for (int y = 0; y < list->cy; ++y)
        for (int x = 0; x < list->cx; ++x) {
            // For a 32-pixel icon in a 16-pixel list, x = 5 reads source column 10.
            size_t from = static_cast<size_t>(y * h / list->cy) * w + x * w / list->cx;
            size_t to = static_cast<size_t>(y) * list->cx + x;
            fitted[to] = colour[from];
            clear[to] = from < mask.size() && (mask[from] & 0xFFFFFF) != 0;
        }
    cairo_surface_t* s = Cut(fitted, list->cx, list->cy, 0, list->cx, list->cy,
                             [&](size_t at) { return clear[at]; });
    if (i == -1) {
        list->images.push_back(s);
        return static_cast<int>(list->images.size()) - 1;
    }
    // The vector holds bare pointers, so the old surface must be released before its slot is
    // overwritten.
    cairo_surface_destroy(list->images[static_cast<size_t>(i)]);
    list->images[static_cast<size_t>(i)] = s;
    return i;
}

BOOL ImageList_Draw(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, UINT /*fStyle*/)
{
    cairo_t* cr = ContextOfDC(hdcDst);
    _IMAGELIST* const list = Valid(himl);
    if (list == nullptr || cr == nullptr || i < 0 || i >= static_cast<int>(list->images.size()))
        return FALSE;
    // Transparent where the mask is, whether or not ILD_TRANSPARENT: a list's background colour
    // is none.
    cairo_save(cr);
    cairo_set_source_surface(cr, list->images[static_cast<size_t>(i)], x, y);
    cairo_rectangle(cr, x, y, list->cx, list->cy);
    cairo_fill(cr);
    cairo_restore(cr);
    return TRUE;
}

// Takes over the caller's reference in both outcomes: a refused surface is destroyed here, so the
// caller must not use it after a -1.
int ui_internal::ImageListAppendSurface(HIMAGELIST himl, cairo_surface_t* surface)
{
    _IMAGELIST* const list = Valid(himl);
    if (list == nullptr || surface == nullptr ||
        cairo_image_surface_get_width(surface) != list->cx ||
        cairo_image_surface_get_height(surface) != list->cy) {
        if (surface != nullptr) cairo_surface_destroy(surface);
        return -1;
    }
    list->images.push_back(surface);
    return static_cast<int>(list->images.size()) - 1;
}

// An unknown handle counts as an empty list, with the last error set by Valid.
int ImageList_GetImageCount(HIMAGELIST himl)
{
    _IMAGELIST* list = Valid(himl);
    return list != nullptr ? static_cast<int>(list->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST himl, int* cx, int* cy)
{
    _IMAGELIST* const list = Valid(himl);
    if (list == nullptr || cx == nullptr || cy == nullptr) return FALSE;
    *cx = list->cx;
    *cy = list->cy;
    return TRUE;
}
