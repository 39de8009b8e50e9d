// Cursors: the system's shapes by id, and the cursor groups of a module's resources, the image
// nearest the size asked for scaled to it with its hot spot.
#include "platform/core/LastError.h"
#include "platform/ui/Automation.h"
#include "platform/ui/UiInternal.h"

#include <cairo.h>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

using namespace ui_internal;

namespace {

// Turns cursor names into handles and hands back their pixels. With no module, the name is checked
// against the system ids and itself serves as the handle; with a module, the group resource is
// read, one image chosen, decoded, scaled and made into a handle. Loads with LR_SHARED are
// remembered under one lock, so the same request gives the same handle, and destroying consults
// that record before it frees anything.
constexpr size_t kGroupHeader = 6;
constexpr size_t kGroupEntry = 14;
// A larger request fails with ERROR_INVALID_DATA instead of being clamped, which also bounds the
// buffer that scaling allocates.
constexpr int kLargestCursor = 256;

uint32_t Le(const BYTE* p, size_t at, size_t n)
{
    return ui_internal::LittleEndian(p, at, n);
}

// Guards both containers below. It is not recursive and stays held while a shared cursor is being
// made, so nothing on that path may load a shared cursor or destroy one.
std::mutex g_sharedLock;
// Shared cursors by module, name and size; DestroyCursor leaves them.
std::map<std::tuple<HINSTANCE, ULONG_PTR, int, int>, HCURSOR>& Shared()
{
    // Never freed, so the map stays usable while static objects are destroyed at exit.
    static auto* m = new std::map<std::tuple<HINSTANCE, ULONG_PTR, int, int>, HCURSOR>;
    return *m;
}
std::set<HCURSOR>& SharedHandles()
{
    static auto* s = new std::set<HCURSOR>;
    return *s;
}

} // namespace

namespace ui_internal {

// Distance is the width difference plus the height difference, and a tie goes to the wider image:
// for 48x48, images of 32x32 and 64x64 are both 32 away and the 64 wins. An empty list gives 0, so
// the caller must rule that out before indexing.
size_t NearestImage(const std::vector<SIZE>& sizes, int cx, int cy)
{
    size_t best = 0;
    long bestDistance = -1;
    LONG bestWidth = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        const long distance = std::labs(sizes[k].cx - cx) + std::labs(sizes[k].cy - cy);
        if (bestDistance < 0 || distance < bestDistance ||
            (distance == bestDistance && sizes[k].cx > bestWidth)) {
            best = k;
            bestDistance = distance;
            bestWidth = sizes[k].cx;
        }
    }
    return best;
}

std::vector<uint32_t> ScaleArgb(const std::vector<uint32_t>& argb, int w, int h, int cx, int cy)
{
    if (cx == w && cy == h) return argb;
    std::vector<uint32_t> out(static_cast<size_t>(cx) * cy);
    // The surface borrows the caller's pixels; the const_cast holds because it is only painted
    // from.
    cairo_surface_t* from = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(argb.data())), CAIRO_FORMAT_ARGB32,
        w, h, w * 4);
    cairo_surface_t* to = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(out.data()), CAIRO_FORMAT_ARGB32, cx, cy, cx * 4);
    cairo_t* cr = cairo_create(to);
    // The scale must be set before the source, since cairo fixes the source's placement by the
    // matrix in force at that moment.
    cairo_scale(cr, static_cast<double>(cx) / w, static_cast<double>(cy) / h);
    cairo_set_source_surface(cr, from, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Repeats the edge pixels outward, so the filter doesn't mix transparency into the border.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(to);
    cairo_surface_destroy(to);
    cairo_surface_destroy(from);
    return out;
}

} // namespace ui_internal

namespace {

HCURSOR FromResources(HINSTANCE hInstance, LPCWSTR name, int cx, int cy)
{
    HRSRC groupInfo = FindResourceW(hInstance, name, RT_GROUP_CURSOR);
    const auto* group =
        groupInfo != nullptr
            ? static_cast<const BYTE*>(LockResource(LoadResource(hInstance, groupInfo)))
            : nullptr;
    const DWORD groupSize = groupInfo != nullptr ? SizeofResource(hInstance, groupInfo) : 0;
    // The size test comes first so that the type word, 2 for cursors, is read within the resource.
    if (group == nullptr || groupSize < kGroupHeader || Le(group, 2, 2) != 2) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const size_t count = Le(group, 4, 2);
    // Keeps every entry read below in bounds: three images need 6 + 3 * 14 = 48 bytes.
    if (count == 0 || groupSize < kGroupHeader + count * kGroupEntry) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (cx <= 0) cx = GetSystemMetrics(SM_CXCURSOR);
    if (cy <= 0) cy = GetSystemMetrics(SM_CYCURSOR);
    std::vector<SIZE> sizes;
    for (size_t k = 0; k < count; ++k) {
        const BYTE* e = group + kGroupHeader + k * kGroupEntry;
        // A cursor entry's height covers the colour and mask halves together, so 32x64 means a
        // 32x32 image.
        sizes.push_back(SIZE{static_cast<LONG>(Le(e, 0, 2)), static_cast<LONG>(Le(e, 2, 2)) / 2});
    }
    const size_t best = NearestImage(sizes, cx, cy);
    const UINT id = Le(group + kGroupHeader + best * kGroupEntry, 12, 2);
    HRSRC imageInfo = FindResourceW(hInstance, MAKEINTRESOURCEW(id), RT_CURSOR);
    const auto* image =
        imageInfo != nullptr
            ? static_cast<const BYTE*>(LockResource(LoadResource(hInstance, imageInfo)))
            : nullptr;
    const DWORD imageSize = imageInfo != nullptr ? SizeofResource(hInstance, imageInfo) : 0;
    int w = 0, h = 0;
    // The hot spot's two words come before the image data. Requiring more than 4 bytes also covers
    // the hot spot reads below.
    std::vector<uint32_t> argb = image != nullptr && imageSize > 4
                                     ? DecodeIconImage(image + 4, imageSize - 4, w, h)
                                     : std::vector<uint32_t>();
    if (argb.empty() || cx > kLargestCursor || cy > kLargestCursor) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    POINT hot{static_cast<LONG>(Le(image, 0, 2)), static_cast<LONG>(Le(image, 2, 2))};
    // The hot spot scales with the image, so x = 16 of 32 becomes 24 of 48. The clamp keeps one
    // outside the image on the last pixel.
    hot = POINT{std::min<LONG>(hot.x * cx / w, cx - 1), std::min<LONG>(hot.y * cy / h, cy - 1)};
    return CreateIconFromPixels(ScaleArgb(argb, w, h, cx, cy), cx, cy, hot, FALSE);
}

} // namespace

namespace ui_internal {

bool IsSystemCursor(HCURSOR hCursor)
{
    const auto id = reinterpret_cast<UINT_PTR>(hCursor);
    return id >= reinterpret_cast<UINT_PTR>(IDC_ARROW) &&
           id <= reinterpret_cast<UINT_PTR>(IDC_APPSTARTING);
}

// A null module goes to LoadCursorW, which sends only non-null modules back here, so the two can't
// loop.
HCURSOR LoadCursorImage(HINSTANCE hInstance, LPCWSTR name, int cx, int cy, UINT fuLoad)
{
    if (hInstance == nullptr) return LoadCursorW(nullptr, name);
    if (!IS_INTRESOURCE(name) || cx < 0 || cy < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!(fuLoad & LR_SHARED)) return FromResources(hInstance, name, cx, cy);
    // Held across the load so that two threads asking for the same cursor can't each make one.
    std::lock_guard<std::mutex> guard(g_sharedLock);
    // The key holds the size as asked, before zero is replaced by the system metric, so 0x0 and
    // the same size spelled out are separate entries.
    const auto key = std::make_tuple(hInstance, reinterpret_cast<ULONG_PTR>(name), cx, cy);
    auto it = Shared().find(key);
    if (it != Shared().end()) return it->second;
    HCURSOR made = FromResources(hInstance, name, cx, cy);
    // A failure is not remembered; the next call tries again.
    if (made != nullptr) {
        Shared()[key] = made;
        SharedHandles().insert(made);
    }
    return made;
}

} // namespace ui_internal

HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName)
{
    if (hInstance != nullptr) return LoadCursorImage(hInstance, lpCursorName, 0, 0, LR_SHARED);
    auto h = reinterpret_cast<HCURSOR>(const_cast<WCHAR*>(lpCursorName));
    if (!IS_INTRESOURCE(lpCursorName) || !IsSystemCursor(h)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return h;
}

BOOL DestroyCursor(HCURSOR hCursor)
{
    if (hCursor == nullptr) return FALSE;
    if (IsSystemCursor(hCursor)) return TRUE;
    {
        std::lock_guard<std::mutex> guard(g_sharedLock);
        // Only handles made with LR_SHARED are found here; others go on to DestroyIcon after the
        // lock is released.
        if (SharedHandles().count(hCursor) != 0) return TRUE;
    }
    // A cursor that is set stays until it is replaced: the presenter may still be showing it.
    return DestroyIcon(hCursor);
}

// The outputs are written only after the lookup succeeds, so on failure they keep their old
// contents.
BOOL GetCursorPicture(HCURSOR hCursor, std::vector<uint32_t>* argb, SIZE* size, POINT* hot)
{
    CursorBits shape;
    if (argb == nullptr || size == nullptr || hot == nullptr || !CursorPicture(hCursor, &shape)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *argb = std::move(shape.argb);
    *size = SIZE{shape.width, shape.height};
    *hot = shape.hot;
    return TRUE;
}
