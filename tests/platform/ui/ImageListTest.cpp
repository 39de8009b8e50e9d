// Bitmaps loaded as the toolbar loads its strips (a .bmp file or a bitmap resource), scaled
// with CopyImage, and cut into image lists that draw transparent where the strip is magenta.
#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/resources/Resources.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// These tests turn a pixel function into the bytes of a bitmap file in memory, write them to the
// temporary directory, load the file through LoadImageW and compare what GDI reads back with the
// same pixel function. One test skips the disk and registers the bytes as a module resource
// instead. The image list tests take a bitmap made either way, or drawn directly, add it to a list
// and draw from it onto a canvas whose pixels are then counted. In each, a bitmap has to leave its
// device context before it is deleted or handed to the list.
constexpr COLORREF kMagenta = RGB(255, 0, 255);

// Appends the low n bytes of v, lowest first, as bitmap headers store their numbers: Put(b, 40, 4)
// adds 28 00 00 00 in hex.
void Put(std::vector<BYTE>& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// A .bmp file of the pixels (0xRRGGBB, rows top first) with `bits` a pixel, bottom-up as
// written by paint programs; for 1, 4 and 8 bits the palette is the distinct colours.
std::vector<BYTE> Bmp(int w, int h, int bits, const std::function<uint32_t(int, int)>& pixel)
{
    std::vector<uint32_t> palette;
    // Gives the position of a colour in the palette, adding it at the end when new. The pass below
    // meets each pixel before the rows are packed, so there it only looks up. A picture may use at
    // most 2^bits colours, since the file's table holds no more.
    auto index = [&](uint32_t c) {
        for (size_t i = 0; i < palette.size(); ++i)
            if (palette[i] == c) return static_cast<uint32_t>(i);
        palette.push_back(c);
        return static_cast<uint32_t>(palette.size() - 1);
    };
    if (bits <= 8)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                index(pixel(x, y));
    // The table is written at full size whatever the picture uses: 2, 16 or 256 entries, and none
    // for 24 and 32 bits.
    uint32_t colours = bits <= 8 ? (1u << bits) : 0;
    // Rows are padded to a multiple of 4 bytes: 13 pixels of 24 bits are 312 bits, (312 + 31) / 32
    // = 10 words, so 40 bytes for 39 of data.
    size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
    std::vector<BYTE> rows(stride * h, 0);
    for (int y = 0; y < h; ++y) {
        // Row 0 is the top of the picture but the last row in the file.
        BYTE* row = rows.data() + (h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            uint32_t c = pixel(x, y);
            if (bits >= 24) {
                // Blue, green, red in that order; at 32 bits the fourth byte stays zero.
                row[x * bits / 8] = static_cast<BYTE>(c);
                row[x * bits / 8 + 1] = static_cast<BYTE>(c >> 8);
                row[x * bits / 8 + 2] = static_cast<BYTE>(c >> 16);
            } else {
                uint32_t i = index(c);
                int perByte = 8 / bits;
                // The leftmost pixel takes the highest bits: at 4 bits, x = 0 shifts by 4 and x =
                // 1 by 0. Or-ing the bits in relies on the rows having been zeroed.
                row[x / perByte] |= static_cast<BYTE>(i << (8 - bits * (x % perByte + 1)));
            }
        }
    }
    std::vector<BYTE> f{'B', 'M'};
    Put(f, static_cast<uint32_t>(14 + 40 + colours * 4 + rows.size()), 4);
    Put(f, 0, 4);
    // Offset of the pixels from the start of the file: 54 without a palette, 118 at 4 bits, 1078
    // at 8.
    Put(f, 14 + 40 + colours * 4, 4);
    // The height is written as a positive number, which is what marks the rows as bottom-up.
    for (uint32_t v : {40u, static_cast<uint32_t>(w), static_cast<uint32_t>(h)})
        Put(f, v, 4);
    Put(f, 1, 2);
    Put(f, static_cast<uint32_t>(bits), 2);
    for (uint32_t v : {0u, static_cast<uint32_t>(rows.size()), 2835u, 2835u, colours, 0u})
        Put(f, v, 4);
    // Written low byte first, 0xRRGGBB becomes blue, green, red and a zero byte, the layout of a
    // palette entry. Unused entries are black.
    for (uint32_t i = 0; i < colours; ++i)
        Put(f, i < palette.size() ? palette[i] : 0, 4);
    f.insert(f.end(), rows.begin(), rows.end());
    return f;
}

std::string WriteFile(const std::string& name, const std::vector<BYTE>& data)
{
    std::string path = testing::TempDir() + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned for loading.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return path;
}

HANDLE LoadFile(const std::string& path, UINT flags = LR_LOADFROMFILE | LR_CREATEDIBSECTION)
{
    // Widens byte by byte, which is right only for ASCII paths.
    std::u16string wide(path.begin(), path.end());
    return LoadImageW(nullptr, wide.c_str(), IMAGE_BITMAP, 0, 0, flags);
}

// Selects the bitmap into a DC of its own for one read, so hbm must not be selected elsewhere at
// the time. It is deselected again, leaving the caller free to delete it.
COLORREF PixelOf(HBITMAP hbm, int x, int y)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, hbm);
    COLORREF c = GetPixel(dc, x, y);
    SelectObject(dc, old);
    DeleteDC(dc);
    return c;
}

// The toolbar strip: 16 images of s x s, each a coloured square on magenta with a one-pixel
// magenta border.
uint32_t StripPixel(int x, int y, int s)
{
    int i = x / s, ix = x % s;
    // The border is s / 6 wide: for s = 24 it is 4 pixels, leaving a square of 16 x 16.
    if (ix < s / 6 || ix >= s - s / 6 || y < s / 6 || y >= s - s / 6) return 0xFF00FF;
    // Each image has its own colour: image 5 gives 0x5A0000 + 0xF0 = 0x5A00F0. From image 6 on the
    // second term exceeds 0xFF and carries into green.
    return static_cast<uint32_t>(0x0F0000 * (i + 1) + 0x30 * i);
}

TEST(Bitmaps, FilesOfEveryDepthLoad)
{
    auto pixel = [](int x, int y) {
        const uint32_t c[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00};
        return c[(x / 3 + y) % 4 == 0 ? 0 : (x + y) % 2 == 0 ? 1 : (x % 5 == 0 ? 2 : 3)];
    };
    for (int bits : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE(bits);
        // One bit holds two colours, so everything but white becomes black there. The expected
        // values below come from the same function.
        auto only2 = [&](int x, int y) {
            uint32_t c = pixel(x, y);
            return bits == 1 && c != 0xFFFFFF ? 0x000000u : c;
        };
        // A width of 13 fills no whole number of words below 32 bits, so the loader has to honour
        // the padding, and at 1 and 4 bits a partly used byte as well.
        std::string path = WriteFile("depth.bmp", Bmp(13, 7, bits, only2));
        auto hbm = static_cast<HBITMAP>(LoadFile(path));
        ASSERT_NE(hbm, nullptr);
        BITMAP bm{};
        GetObjectW(hbm, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, 13);
        EXPECT_EQ(bm.bmHeight, 7);
        // Gathered into one flag, so a wrong picture gives one failure for its depth instead of up
        // to 91.
        bool same = true;
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 13; ++x) {
                uint32_t c = only2(x, y);
                // The picture is 0xRRGGBB while a COLORREF keeps red in its low byte, hence the
                // rebuilding with RGB.
                same = same && PixelOf(hbm, x, y) == RGB(c >> 16, (c >> 8) & 0xFF, c & 0xFF);
            }
        EXPECT_TRUE(same);
        DeleteObject(hbm);
        std::remove(path.c_str());
    }
}

TEST(Bitmaps, DamagedFilesAreRefused)
{
    std::vector<BYTE> good = Bmp(8, 8, 24, [](int, int) { return 0x123456u; });
    struct Row {
        const char* name;
        std::function<void(std::vector<BYTE>&)> damage;
    };
    // Each row spoils one thing in a copy of a valid 246-byte file. Offsets count from the file's
    // start: the header size is at 14, the width at 18, the bit count at 28, the compression at
    // 30. Byte 21 is the width's highest, making it 0x7F000008; byte 15 makes the header size
    // 0x7F28.
    const Row rows[] = {
        {"truncated rows", [](std::vector<BYTE>& b) { b.resize(b.size() - 10); }},
        {"not BM", [](std::vector<BYTE>& b) { b[0] = 'X'; }},
        {"16 bits", [](std::vector<BYTE>& b) { b[28] = 16; }},
        {"run-length coded", [](std::vector<BYTE>& b) { b[30] = 1; }},
        {"huge width", [](std::vector<BYTE>& b) { b[21] = 0x7F; }},
        {"header longer than the file", [](std::vector<BYTE>& b) { b[15] = 0x7F; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<BYTE> bad = good;
        row.damage(bad);
        std::string path = WriteFile("bad.bmp", bad);
        EXPECT_EQ(LoadFile(path), nullptr);
        std::remove(path.c_str());
    }
    EXPECT_EQ(LoadFile(testing::TempDir() + "missing.bmp"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Bitmaps, AResourceBitmapLoadsAndScales)
{
    std::vector<BYTE> file =
        Bmp(32, 16, 8, [](int x, int) { return x < 16 ? 0xFF0000u : 0x0000FFu; });
    // A bitmap resource is the file less its 14-byte header.
    std::vector<BYTE> dib(file.begin() + 14, file.end());
    // The entry points into dib's own buffer, so dib stays alive and unchanged until the entry is
    // removed at the end of the test.
    RESOURCE_DATA_ENTRY entry{RT_BITMAP, 2000, 0, dib.data(), static_cast<DWORD>(dib.size())};
    AddModuleResources(ZelvaneThisModule(), nullptr, 0, &entry, 1);
    auto hbm = static_cast<HBITMAP>(
        LoadImageW(ZelvaneThisModule(), MAKEINTRESOURCEW(2000), IMAGE_BITMAP, 64, 32, 0));
    ASSERT_NE(hbm, nullptr);
    BITMAP bm{};
    GetObjectW(hbm, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 64);
    EXPECT_EQ(bm.bmHeight, 32);
    // The colours meet at x = 16 in the source, so at twice the size 31 is the last red column and
    // 32 the first blue: scaling must neither shift nor blend the edge.
    EXPECT_EQ(PixelOf(hbm, 31, 5), RGB(255, 0, 0));
    EXPECT_EQ(PixelOf(hbm, 32, 5), RGB(0, 0, 255));
    DeleteObject(hbm);
    EXPECT_EQ(LoadImageW(ZelvaneThisModule(), MAKEINTRESOURCEW(2001), IMAGE_BITMAP, 0, 0, 0),
              nullptr);
    RemoveModuleResources(nullptr, &entry);
}

TEST(ImageLists, AMagentaKeyedStripIsTransparentAtEveryScale)
{
    std::string path = WriteFile(
        "toolbar_11.bmp", Bmp(384, 24, 24, [](int x, int y) { return StripPixel(x, y, 24); }));
    for (int scale2 : {2, 3, 4}) { // the scale times two: 1, 1.5, 2
        SCOPED_TRACE(scale2);
        auto hbm = static_cast<HBITMAP>(LoadFile(path));
        ASSERT_NE(hbm, nullptr);
        // 24, 36 and 48 for the three scales. The strip's width is scaled alike, 384 * 3 / 2 = 576
        // = 16 * 36, so it still divides into 16 square cells.
        int s = 24 * scale2 / 2;
        if (scale2 != 2) {
            HANDLE copy = CopyImage(hbm, IMAGE_BITMAP, 384 * scale2 / 2, s,
                                    LR_COPYDELETEORG | LR_CREATEDIBSECTION);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(GetObjectType(hbm), 0u) << "the original is deleted";
            // LR_COPYDELETEORG has ended the old handle, so the copy takes its place for the rest
            // of the pass and for the deletion.
            hbm = static_cast<HBITMAP>(copy);
        }
        BITMAP bm{};
        GetObjectW(hbm, sizeof bm, &bm);
        HIMAGELIST list = ImageList_Create(bm.bmHeight, bm.bmHeight, ILC_COLOR32 | ILC_MASK, 16, 0);
        // The result is the index of the first image added, 0 in an empty list; the strip is cut
        // into as many cells as its width holds.
        ASSERT_EQ(ImageList_AddMasked(list, hbm, kMagenta), 0);
        EXPECT_EQ(ImageList_GetImageCount(list), 16);
        int cx = 0, cy = 0;
        ASSERT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
        EXPECT_EQ(cx, s);
        EXPECT_EQ(cy, s);
        // Image 5 drawn on white: white where the strip was magenta, its colour elsewhere, and
        // not one magenta pixel left.
        HDC dc = CreateCompatibleDC(nullptr);
        // A margin of 2 pixels surrounds the image, so drawing outside its cell would be counted
        // too.
        HBITMAP canvas = CreateCompatibleBitmap(dc, s + 4, s + 4);
        HGDIOBJ old = SelectObject(dc, canvas);
        RECT all{0, 0, s + 4, s + 4};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        ASSERT_TRUE(ImageList_Draw(list, 5, dc, 2, 2, ILD_TRANSPARENT));
        int magenta = 0, coloured = 0;
        for (int y = 0; y < s + 4; ++y)
            for (int x = 0; x < s + 4; ++x) {
                COLORREF c = GetPixel(dc, x, y);
                magenta += c == kMagenta ? 1 : 0;
                coloured += c != RGB(255, 255, 255) ? 1 : 0;
            }
        EXPECT_EQ(magenta, 0);
        EXPECT_EQ(GetPixel(dc, 2 + s / 2, 2 + s / 2), RGB(0x5A, 0, 0xF0));
        EXPECT_EQ(GetPixel(dc, 2, 2), RGB(255, 255, 255));
        // The square covers two thirds of the cell each way: 256 pixels at s = 24, 576 at 36, 1024
        // at 48. The tolerance of 4 * s leaves room for its edges to move by about a pixel in
        // scaling.
        EXPECT_NEAR(coloured, (s * 2 / 3) * (s * 2 / 3), 4 * s);
        // The indices run from 0 to 15, so 16 is one past the end.
        EXPECT_FALSE(ImageList_Draw(list, 16, dc, 0, 0, ILD_NORMAL));
        SelectObject(dc, old);
        DeleteObject(canvas);
        DeleteDC(dc);
        DeleteObject(hbm);
        EXPECT_TRUE(ImageList_Destroy(list));
        EXPECT_FALSE(ImageList_Destroy(list));
    }
    std::remove(path.c_str());
}

TEST(ImageLists, MasksAndIcons)
{
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 4, 4);
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP colour = CreateCompatibleBitmap(dc, 32, 16);
    HBITMAP mask = CreateCompatibleBitmap(dc, 32, 16);
    HGDIOBJ old = SelectObject(dc, colour);
    RECT r{0, 0, 32, 16};
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    SelectObject(dc, mask);
    // The colour bitmap makes two cells of 16 x 16. White in a mask means transparent, so this
    // covers the left half of image 0 and leaves image 1 alone.
    RECT left{0, 0, 8, 16};
    FillRect(dc, &left, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // Neither bitmap may still be selected when the list reads them.
    SelectObject(dc, old);
    EXPECT_EQ(ImageList_Add(list, colour, mask), 0);
    // An icon from the same bitmaps, at twice the list's size: scaled down.
    HBITMAP big = CreateCompatibleBitmap(dc, 32, 32);
    ICONINFO ii{TRUE, 0, 0, big, big};
    HICON icon = CreateIconIndirect(&ii);
    // Index -1 appends after the two images already there, 0 replaces in place, and 7 is beyond
    // the end and changes nothing, so the count ends at 3.
    EXPECT_EQ(ImageList_ReplaceIcon(list, -1, icon), 2);
    EXPECT_EQ(ImageList_ReplaceIcon(list, 0, icon), 0);
    EXPECT_EQ(ImageList_ReplaceIcon(list, 7, icon), -1);
    EXPECT_EQ(ImageList_GetImageCount(list), 3);
    HBITMAP canvas = CreateCompatibleBitmap(dc, 16, 16);
    SelectObject(dc, canvas);
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    ImageList_Draw(list, 1, dc, 0, 0, ILD_NORMAL);
    EXPECT_EQ(GetPixel(dc, 10, 8), RGB(128, 128, 128)) << "image 1: no mask there";
    FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SelectObject(dc, old);
    DestroyIcon(icon);
    for (HBITMAP b : {colour, mask, big, canvas})
        DeleteObject(b);
    DeleteDC(dc);
    ImageList_Destroy(list);
    EXPECT_EQ(ImageList_Create(0, 16, ILC_COLOR32, 1, 1), nullptr);
}

// Bits the caller wrote into a DIB section are what GDI draws over, whether they were written
// before the section was selected into a DC or while it was selected.
TEST(ImageLists, DrawnOverTheBitsOfADibSection)
{
    HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 1, 1);
    HDC dc = CreateCompatibleDC(nullptr);
    // A cell all colour key but one black pixel.
    HBITMAP cell = CreateCompatibleBitmap(dc, 16, 16);
    HGDIOBJ old = SelectObject(dc, cell);
    RECT all{0, 0, 16, 16};
    HBRUSH magenta = CreateSolidBrush(kMagenta);
    FillRect(dc, &all, magenta);
    // The one pixel that is not the key colour, hence the only one that drawing the cell may
    // change.
    SetPixel(dc, 3, 5, RGB(0, 0, 0));
    SelectObject(dc, old);
    ASSERT_EQ(0, ImageList_AddMasked(list, cell, kMagenta));

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 16;
    // A negative height puts the top row first, so pixel (x, y) is bits[y * 16 + x].
    info.bmiHeader.biHeight = -16;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    for (bool fillFirst : {true, false}) {
        SCOPED_TRACE(fillFirst ? "filled, then selected" : "selected, then filled");
        void* p = nullptr;
        HBITMAP section = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
        ASSERT_NE(nullptr, section);
        auto* bits = static_cast<uint32_t*>(p);
        auto fill = [&] { std::fill(bits, bits + 16 * 16, 0x00FF0000u); }; // red, as BGRA
        if (fillFirst) fill();
        HGDIOBJ before = SelectObject(dc, section);
        // Writes straight to the section's memory, with no GDI call to announce the change to the
        // DC.
        if (!fillFirst) fill();
        ASSERT_TRUE(ImageList_Draw(list, 0, dc, 0, 0, ILD_TRANSPARENT));
        // GDI may batch its drawing, so it is flushed before the memory is read directly.
        GdiFlush();
        int wrong = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const uint32_t want = x == 3 && y == 5 ? 0 : 0x00FF0000u;
                // The top byte is unused in a 32-bit BI_RGB bitmap and may hold anything, so it is
                // masked off.
                wrong += (bits[y * 16 + x] & 0x00FFFFFFu) != want;
            }
        EXPECT_EQ(0, wrong) << "first pixel " << std::hex << bits[0];
        SelectObject(dc, before);
        DeleteObject(section);
    }
    DeleteObject(magenta);
    DeleteObject(cell);
    DeleteDC(dc);
    ImageList_Destroy(list);
}

TEST(ImageLists, CommonControlsReportVersionSixTen)
{
    HMODULE lib = LoadLibraryW(u"comctl32.dll");
    ASSERT_NE(lib, nullptr);
    auto get = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(lib, "DllGetVersion"));
    ASSERT_NE(get, nullptr);
    DLLVERSIONINFO info{sizeof info, 0, 0, 0, 0};
    ASSERT_EQ(get(&info), S_OK);
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 10u);
    // The size field tells the function how much it may fill. The structure has five DWORDs, 20
    // bytes, so 12 is too small and must be refused.
    DLLVERSIONINFO small{12, 0, 0, 0, 0};
    EXPECT_EQ(get(&small), E_INVALIDARG);
    FreeLibrary(lib);
}

} // namespace
