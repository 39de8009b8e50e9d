// Bitmaps as LoadImageW gives them (a module's RT_BITMAP resources and .bmp files) and as
// CopyImage scales them. DIBs of 1, 4, 8, 24 and 32 bits a pixel, uncompressed, either row
// order; scaling takes the nearest pixel, so a colour key (the toolbar strips' magenta) stays
// exactly that colour in the copy.
#include "platform/core/LastError.h"
#include "platform/ui/UiInternal.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <vector>

using namespace ui_internal;

namespace {

// Bytes that stand before the DIB in a .bmp file. Bitmap resources are stored without them, so
// only the file path of LoadBitmapImage skips them.
constexpr size_t kFileHeader = 14;
constexpr uint32_t kInfoHeader = 40;
constexpr DWORD kBitFields = 3;
// Larger files are not images a window shows.
constexpr off_t kLargestFile = 64 << 20;

// Reads n bytes (at most 4) as a little-endian number, byte by byte, so the address needs no
// alignment: 28 00 00 00 (hex) gives 40.
uint32_t Le(const BYTE* p, size_t n)
{
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k)
        v |= static_cast<uint32_t>(p[k]) << (8 * k);
    return v;
}

// A bitmap from a packed DIB (header, colour table, rows); null when it is not one this reads.
HBITMAP BitmapFromDib(const BYTE* dib, size_t size)
{
    // The fixed fields up to offset 40 are read below, so the size has to be checked before the
    // first of them.
    if (dib == nullptr || size < kInfoHeader) return nullptr;
    const uint32_t headerSize = Le(dib, 4);
    const auto width = static_cast<int32_t>(Le(dib + 4, 4));
    const auto height = static_cast<int32_t>(Le(dib + 8, 4));
    const uint32_t bits = Le(dib + 14, 2), compression = Le(dib + 16, 4);
    uint32_t colours = Le(dib + 32, 4);
    // The limits on both sides keep the later negation of the height and the size products in
    // range. A negative height is valid and means the rows run from the top down.
    if (headerSize < kInfoHeader || headerSize > size || width <= 0 || width > 32767 ||
        height == 0 || height < -32767 || height > 32767)
        return nullptr;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return nullptr;
    // Bit fields are accepted in the layout BI_RGB has anyway.
    size_t tableAt = headerSize;
    // With a 40-byte header the three masks follow it and push the colour table 12 bytes further.
    // A longer header holds them inside itself, at the same offset 40, so the table stays where it
    // was.
    if (compression == kBitFields) {
        if (bits != 32 || (headerSize == kInfoHeader && size < kInfoHeader + 12)) return nullptr;
        const BYTE* masks = dib + kInfoHeader;
        if (Le(masks, 4) != 0xFF0000 || Le(masks + 4, 4) != 0xFF00 || Le(masks + 8, 4) != 0xFF)
            return nullptr;
        if (headerSize == kInfoHeader) tableAt += 12;
    } else if (compression != BI_RGB) {
        return nullptr;
    }
    // Gives the number of table entries really present: 0 or too many becomes the full table, so 4
    // bits with 0 colours means 16 entries (64 bytes). The cap at 256 also keeps the copy into
    // info within its buffer.
    if (bits > 8)
        colours = 0;
    else if (colours == 0 || colours > (1u << bits))
        colours = 1u << bits;
    const int h = height < 0 ? -height : height;
    // DIB rows are padded to whole 4-byte units: 10 pixels of 4 bits are 40 bits, which take 8
    // bytes.
    const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    const size_t pixelsAt = tableAt + colours * 4;
    // The first test must come first: the sizes are unsigned, so size - pixelsAt would wrap if the
    // table ran past the end.
    if (pixelsAt > size || stride * static_cast<size_t>(h) > size - pixelsAt) return nullptr;
    const BYTE* pixels = dib + pixelsAt;

    std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD), 0);
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    // The height keeps its sign, which tells CreateDIBitmap the row order; the pixels are never
    // flipped here. Depths under 8 are declared as 8 because the rows are unpacked below.
    bmi->bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER),
                                      width,
                                      height,
                                      1,
                                      static_cast<WORD>(bits < 8 ? 8 : bits),
                                      BI_RGB,
                                      0,
                                      0,
                                      0,
                                      colours,
                                      0};
    if (colours > 0) std::memcpy(bmi->bmiColors, dib + tableAt, colours * 4);
    // 1 and 4 bits a pixel are unpacked to one index a byte.
    std::vector<BYTE> unpacked;
    if (bits < 8) {
        const size_t outStride = (static_cast<size_t>(width) + 3) & ~static_cast<size_t>(3);
        unpacked.assign(outStride * static_cast<size_t>(h), 0);
        const unsigned perByte = 8 / bits, mask = (1u << bits) - 1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < width; ++x) {
                BYTE b = pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) / perByte];
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 4 reads byte 2 with
                // shift 4 and x = 5 reads the same byte with shift 0.
                unsigned shift = 8 - bits * (static_cast<unsigned>(x) % perByte + 1);
                unpacked[static_cast<size_t>(y) * outStride + static_cast<size_t>(x)] =
                    static_cast<BYTE>((b >> shift) & mask);
            }
        pixels = unpacked.data();
    }
    return CreateDIBitmap(nullptr, &bmi->bmiHeader, CBM_INIT, pixels, bmi, DIB_RGB_COLORS);
}

bool ReadBmpFile(LPCWSTR path, std::vector<BYTE>* data)
{
    // A resource number passed as a name is not a pointer to text, so it must be turned away
    // before the conversion reads it.
    if (path == nullptr || IS_INTRESOURCE(path)) return false;
    std::string name = ToUtf8(path);
    struct stat st {};
    // Checked before the buffer is sized, so the file's length bounds the allocation. The lower
    // limit guarantees both headers, which the signature test and the caller's skip of the file
    // header rely on.
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestFile ||
        st.st_size < static_cast<off_t>(kFileHeader + kInfoHeader))
        return false;
    std::ifstream in(name, std::ios::binary);
    data->resize(static_cast<size_t>(st.st_size));
    if (!in.read(reinterpret_cast<char*>(data->data()), st.st_size)) return false;
    return (*data)[0] == 'B' && (*data)[1] == 'M';
}

// The pixels of a bitmap as 32-bit rows, top first.
bool PixelsOf(HBITMAP hbm, int* w, int* h, std::vector<uint32_t>* out)
{
    BITMAP bm{};
    // The full structure size comes back only for a bitmap, so this also rejects other handles.
    if (GetObjectW(hbm, sizeof bm, &bm) != sizeof bm) return false;
    *w = bm.bmWidth;
    *h = bm.bmHeight;
    out->assign(static_cast<size_t>(*w) * static_cast<size_t>(*h), 0);
    BITMAPINFO bmi{};
    // The negative height asks for the top row first, whatever order the bitmap itself uses.
    bmi.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), *w, -*h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    HDC dc = CreateCompatibleDC(nullptr);
    int lines = GetDIBits(dc, hbm, 0, static_cast<UINT>(*h), out->data(), &bmi, DIB_RGB_COLORS);
    DeleteDC(dc);
    return lines == *h;
}

} // namespace

namespace ui_internal {

bool BitmapPixels(HBITMAP hbm, int* width, int* height, std::vector<uint32_t>* pixels)
{
    return PixelsOf(hbm, width, height, pixels);
}

// Makes a new bitmap that the caller owns and leaves the source alone. A width or height of 0 or
// less keeps the source's own, so (32, 0) on a 16x16 bitmap gives 32x16.
HBITMAP ScaleBitmap(HBITMAP hbm, int cx, int cy)
{
    int w = 0, h = 0;
    std::vector<uint32_t> src;
    if (!PixelsOf(hbm, &w, &h, &src)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (cx <= 0) cx = w;
    if (cy <= 0) cy = h;
    std::vector<uint32_t> dst(static_cast<size_t>(cx) * static_cast<size_t>(cy));
    for (int y = 0; y < cy; ++y) {
        // Rounding down keeps sy below h: from 16 rows to 24, row 23 reads 23 * 16 / 24 = 15. The
        // product is formed in 64 bits so that large sizes don't overflow an int.
        int sy = static_cast<int>(static_cast<long long>(y) * h / cy);
        for (int x = 0; x < cx; ++x) {
            int sx = static_cast<int>(static_cast<long long>(x) * w / cx);
            dst[static_cast<size_t>(y) * cx + x] = src[static_cast<size_t>(sy) * w + sx];
        }
    }
    HBITMAP out = CreateCompatibleBitmap(nullptr, cx, cy);
    if (out == nullptr) return nullptr;
    BITMAPINFO bmi{};
    bmi.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), cx, -cy, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    SetDIBits(nullptr, out, 0, static_cast<UINT>(cy), dst.data(), &bmi, DIB_RGB_COLORS);
    return out;
}

// The name is a path with LR_LOADFROMFILE and otherwise a resource of the module. Both ways end in
// BitmapFromDib, and each failure here sets its own last error: not found, or found but unreadable
// as a bitmap.
HANDLE LoadBitmapImage(HINSTANCE hInst, LPCWSTR name, int cx, int cy, UINT fuLoad)
{
    HBITMAP hbm = nullptr;
    if (fuLoad & LR_LOADFROMFILE) {
        std::vector<BYTE> file;
        if (!ReadBmpFile(name, &file)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        hbm = BitmapFromDib(file.data() + kFileHeader, file.size() - kFileHeader);
    } else {
        HRSRC found = FindResourceW(hInst, name, RT_BITMAP);
        if (found == nullptr) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        hbm = BitmapFromDib(static_cast<const BYTE*>(LockResource(LoadResource(hInst, found))),
                            SizeofResource(hInst, found));
    }
    if (hbm == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    BITMAP bm{};
    GetObjectW(hbm, sizeof bm, &bm);
    // Scales only when a requested size differs from the loaded one; 0 asks for nothing.
    if ((cx > 0 && cx != bm.bmWidth) || (cy > 0 && cy != bm.bmHeight)) {
        HBITMAP scaled = ScaleBitmap(hbm, cx, cy);
        // The caller gets one handle, so the unscaled bitmap is released here, also when scaling
        // failed and null is returned.
        DeleteObject(hbm);
        hbm = scaled;
    }
    return hbm;
}

} // namespace ui_internal

HANDLE CopyImage(HANDLE h, UINT type, int cx, int cy, UINT flags)
{
    if (type != IMAGE_BITMAP || GetObjectType(static_cast<HGDIOBJ>(h)) != OBJ_BITMAP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Every bitmap here is a DIB section already; LR_CREATEDIBSECTION asks for nothing more.
    HBITMAP copy = ScaleBitmap(static_cast<HBITMAP>(h), cx, cy);
    // The original goes only once the copy exists; after a failure the caller still owns it.
    if (copy != nullptr && (flags & LR_COPYDELETEORG)) DeleteObject(static_cast<HGDIOBJ>(h));
    return copy;
}
