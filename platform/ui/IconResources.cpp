// Icons of a module's resources, drawn where a dialog's icon control stands (the group's first
// image at its own size) or loaded as icons by LoadImageW (the image nearest the size asked for,
// scaled to it). The group names its images by id. Images are DIBs of 32 bits a pixel (with
// alpha, or with only the AND mask when every alpha is zero) or 24 bits over the mask, each twice
// the icon's height: the colours, then the mask.
#include "platform/core/LastError.h"
#include "platform/resources/Resources.h"
#include "platform/ui/UiInternal.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Reads icon images out of a module's resources and turns them into premultiplied ARGB pixels.
// Find fetches a resource's bytes, a group entry gives an image id, and Decode checks and converts
// that image, returning an empty vector for what it does not read. DrawResourceIcon paints the
// first image at once through DrawArgb, while LoadIconImage picks one by size, scales it and hands
// it to CreateIconFromPixels.
constexpr size_t kGroupHeader = 6;
constexpr size_t kGroupEntry = 14;
// The id's place inside an entry: entry k has it at 6 + k * 14 + 12, so the second entry's is at
// byte 32.
constexpr size_t kGroupEntryId = 12;
constexpr uint32_t kInfoHeader = 40;
constexpr int kLargestIcon = 256;

uint32_t Le(const BYTE* p, size_t at, size_t n)
{
    return ui_internal::LittleEndian(p, at, n);
}

struct ResourceBytes {
    const BYTE* data = nullptr;
    DWORD size = 0;
};

ResourceBytes Find(HINSTANCE hInstance, LPCWSTR name, LPCWSTR type)
{
    HRSRC found = FindResourceW(hInstance, name, type);
    if (found == nullptr) return {};
    return {static_cast<const BYTE*>(LockResource(LoadResource(hInstance, found))),
            SizeofResource(hInstance, found)};
}

// Premultiplied ARGB rows, top first; empty when the image is not one this layer reads.
std::vector<uint32_t> Decode(const ResourceBytes& image, int& width, int& height)
{
    const BYTE* p = image.data;
    if (p == nullptr || image.size < kInfoHeader) return {};
    const uint32_t headerSize = Le(p, 0, 4);
    const auto w = static_cast<int32_t>(Le(p, 4, 4));
    const auto doubled = static_cast<int32_t>(Le(p, 8, 4));
    const uint32_t bits = Le(p, 14, 2), compression = Le(p, 16, 4);
    // Refuses what the loops below cannot read: compressed data, other depths, sides above the
    // limit, and a stored height that is odd, zero or negative.
    if (headerSize < kInfoHeader || headerSize > image.size || w <= 0 || w > kLargestIcon ||
        doubled <= 0 || doubled % 2 != 0 || doubled / 2 > kLargestIcon || compression != 0 ||
        (bits != 32 && bits != 24))
        return {};
    const int h = doubled / 2;
    // Rows are padded to 4 bytes: 17 pixels at 24 bits are 408 bits and take 52 bytes; their mask
    // row takes 4.
    const size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
    const size_t maskStride = ((static_cast<size_t>(w) + 31) / 32) * 4;
    // After this test the colour and mask rows lie within the resource, so the loops need no
    // checks of their own.
    if (headerSize + h * (stride + maskStride) > image.size) return {};
    const BYTE* colours = p + headerSize;
    const BYTE* mask = colours + h * stride;
    bool alpha = false;
    // One non-zero alpha byte anywhere makes the alpha channel count and the mask be ignored.
    if (bits == 32)
        for (int y = 0; y < h && !alpha; ++y)
            for (int x = 0; x < w && !alpha; ++x)
                alpha = colours[y * stride + x * 4 + 3] != 0;
    std::vector<uint32_t> argb(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        // The bottom row is stored first, so rows are read in reverse.
        const BYTE* row = colours + (h - 1 - y) * stride;
        const BYTE* maskRow = mask + (h - 1 - y) * maskStride;
        for (int x = 0; x < w; ++x) {
            const BYTE* px = row + x * (bits / 8);
            // The leftmost pixel is the high bit: x = 10 is byte 1, bit 0x20.
            const bool transparent = (maskRow[x / 8] & (0x80 >> (x % 8))) != 0;
            const uint32_t a = alpha ? px[3] : (transparent ? 0 : 255);
            // Premultiplies: c = 200 at alpha 128 gives (25600 + 127) / 255 = 100, and alpha 255
            // leaves c as it is.
            const auto pre = [a](BYTE c) { return (c * a + 127) / 255; };
            argb[static_cast<size_t>(y) * w + x] =
                (a << 24) | (pre(px[2]) << 16) | (pre(px[1]) << 8) | pre(px[0]);
        }
    }
    width = w;
    height = h;
    return argb;
}

} // namespace

namespace ui_internal {

std::vector<uint32_t> DecodeIconImage(const BYTE* data, DWORD size, int& width, int& height)
{
    return Decode(ResourceBytes{data, size}, width, height);
}

bool DrawResourceIcon(HDC hdc, HINSTANCE hInstance, LPCWSTR name, int x, int y)
{
    const ResourceBytes group = Find(hInstance, name, RT_GROUP_ICON);
    // One whole entry, 20 bytes with the header, must be there before its id is read.
    if (group.data == nullptr || group.size < kGroupHeader + kGroupEntry ||
        Le(group.data, 4, 2) == 0)
        return false;
    const UINT id = Le(group.data, kGroupHeader + kGroupEntryId, 2);
    int width = 0, height = 0;
    std::vector<uint32_t> argb =
        Decode(Find(hInstance, MAKEINTRESOURCEW(id), RT_ICON), width, height);
    return DrawArgb(hdc, argb, width, height, x, y);
}

// argb must hold width * height premultiplied pixels. An image Decode refused arrives as an empty
// vector and gives false.
bool DrawArgb(HDC hdc, const std::vector<uint32_t>& argb, int width, int height, int x, int y)
{
    cairo_t* cr = ContextOfDC(hdc);
    if (argb.empty() || cr == nullptr) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return false;
    }
    // Cairo needs the flush before its pixels are written directly, and the dirty mark afterwards.
    cairo_surface_flush(surface);
    BYTE* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Copied row by row because the surface's stride may be larger than width * 4.
    for (int row = 0; row < height; ++row)
        std::memcpy(pixels + row * stride, argb.data() + static_cast<size_t>(row) * width,
                    static_cast<size_t>(width) * sizeof(uint32_t));
    cairo_surface_mark_dirty(surface);
    cairo_save(cr);
    cairo_set_source_surface(cr, surface, x, y);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
    return true;
}

HICON LoadIconImage(HINSTANCE hInstance, LPCWSTR name, int cx, int cy)
{
    const ResourceBytes group = Find(hInstance, name, RT_GROUP_ICON);
    const size_t count =
        group.data != nullptr && group.size >= kGroupHeader ? Le(group.data, 4, 2) : 0;
    // The type must be 1 and the whole list present: three entries need 6 + 3 * 14 = 48 bytes.
    if (count == 0 || Le(group.data, 2, 2) != 1 ||
        group.size < kGroupHeader + count * kGroupEntry) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (cx <= 0) cx = GetSystemMetrics(SM_CXICON);
    if (cy <= 0) cy = GetSystemMetrics(SM_CYICON);
    // A size byte of 0 stands for 256.
    std::vector<SIZE> sizes;
    for (size_t k = 0; k < count; ++k) {
        const BYTE* e = group.data + kGroupHeader + k * kGroupEntry;
        sizes.push_back(SIZE{e[0] == 0 ? kLargestIcon : e[0], e[1] == 0 ? kLargestIcon : e[1]});
    }
    const size_t best = NearestImage(sizes, cx, cy);
    const UINT id = Le(group.data, kGroupHeader + best * kGroupEntry + kGroupEntryId, 2);
    int width = 0, height = 0;
    std::vector<uint32_t> argb =
        Decode(Find(hInstance, MAKEINTRESOURCEW(id), RT_ICON), width, height);
    // The requested size has the same limit as the images, tested before ScaleArgb makes a picture
    // of that size.
    if (argb.empty() || cx > kLargestIcon || cy > kLargestIcon) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // The hot spot is the centre: (16, 16) for a 32 by 32 icon.
    return CreateIconFromPixels(ScaleArgb(argb, width, height, cx, cy), cx, cy,
                                POINT{cx / 2, cy / 2}, TRUE);
}

} // namespace ui_internal
