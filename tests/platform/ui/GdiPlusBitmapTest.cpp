// GDI+ bitmaps: formats, LockBits conversions, palettes, the stream decoders checked against
// ImageMagick's own reading of the same files, and the PNG encoder read back by ImageMagick.
#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinGdi.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/GdiPlusFixture.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace Gdiplus;

namespace {

using GdiPlusBitmapTest = GdiPlusFixture;

// Copies the bytes into a global memory block and wraps that in a stream, so that images reach the
// decoders the way a program would pass them. The caller owns the returned reference and must
// release it.
IStream* StreamOver(const std::string& bytes)
{
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, bytes.size());
    // Empty input is a real case here, used to check rejection, and has nothing to copy.
    if (!bytes.empty()) std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    IStream* stream = nullptr;
    // TRUE hands the block to the stream, which frees it on its last release, so nothing here
    // frees it.
    EXPECT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
    return stream;
}

// Gives up its own stream reference as soon as the bitmap exists; anything the bitmap still needs
// for later decoding it must hold itself. Unreadable data still yields an object, so callers look
// at GetLastStatus rather than only at the pointer.
std::unique_ptr<Bitmap> Load(const std::string& bytes)
{
    IStream* stream = StreamOver(bytes);
    std::unique_ptr<Bitmap> bitmap(Bitmap::FromStream(stream));
    stream->Release();
    return bitmap;
}

bool HaveImageMagick()
{
    // The echo runs only when convert exits with success, and its line break is part of the
    // captured output.
    return RunCommandLine("convert -version >/dev/null 2>&1 && echo yes").out == "yes\n";
}

// A small picture with colour in both directions and a partly transparent corner.
const char* const kSource = "-size 13x7 gradient:red-blue \\( -size 13x7 gradient:lime-yellow "
                            "-rotate 90 -resize 13x7! \\) -compose blend -define "
                            "compose:args=50 -composite";

TEST_F(GdiPlusBitmapTest, StreamImagesDecodeAsImageMagickReadsThem)
{
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    struct Case {
        const char* name;
        const char* options; // after the source, before the output
        // May start with a format prefix and a colon, which ImageMagick takes as the format to
        // write whatever the file's extension says.
        const char* output;
        // The format GDI+ reports for the file, which need not be how it is stored: palette and
        // 16-bit PNGs are expected as 24-bit colour, while GIFs stay indexed.
        PixelFormat format;
        // Lossy files; 16-bit samples rounded to 8; libtiff's premultiplied colour at low alpha.
        int tolerance;
    } cases[] = {
        {"bmp24", "-type TrueColor", "BMP3:f.bmp", PixelFormat24bppRGB, 0},
        {"bmp8", "-type Palette", "BMP3:f.bmp", PixelFormat8bppIndexed, 0},
        {"bmp1", "-monochrome", "BMP3:f.bmp", PixelFormat1bppIndexed, 0},
        {"bmp-rle8", "-type Palette -compress RLE", "BMP3:f.bmp", PixelFormat8bppIndexed, 0},
        {"bmp565", "-define bmp:subtype=RGB565", "BMP:f.bmp", PixelFormat16bppRGB565, 0},
        {"bmp555", "-define bmp:subtype=RGB555", "BMP:f.bmp", PixelFormat16bppRGB555, 0},
        {"bmp-alpha", "-alpha set -channel A -fx 'i/w' +channel", "BMP:f.bmp", PixelFormat32bppARGB,
         0},
        {"gif", "", "f.gif", PixelFormat8bppIndexed, 0},
        {"jpeg", "-quality 95", "f.jpg", PixelFormat24bppRGB, 3},
        {"jpeg-progressive", "-quality 95 -interlace Plane", "f.jpg", PixelFormat24bppRGB, 3},
        {"jpeg-cmyk", "-quality 95 -colorspace CMYK", "f.jpg", PixelFormat32bppCMYK, 4},
        {"png-rgb", "", "PNG24:f.png", PixelFormat24bppRGB, 0},
        {"png-rgba", "-alpha set -channel A -fx 'i/w' +channel", "PNG32:f.png",
         PixelFormat32bppARGB, 0},
        {"png-palette", "-colors 16", "PNG8:f.png", PixelFormat24bppRGB, 0},
        {"png-16bit", "-depth 16", "PNG48:f.png", PixelFormat24bppRGB, 1},
        {"tiff-msb", "-depth 8 -endian MSB", "f.tif", PixelFormat32bppARGB, 0},
        {"tiff-lsb", "-depth 8 -endian LSB -compress LZW", "f.tif", PixelFormat32bppARGB, 0},
        {"tiff-alpha", "-depth 8 -alpha set -channel A -fx 'i/w' +channel", "f.tif",
         PixelFormat32bppARGB, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = c.output;
        // For "BMP3:f.bmp" the name is what follows the colon, giving f.bmp. For "f.gif" find
        // returns npos, and npos + 1 wraps to 0, so the whole string is kept.
        std::string file = dir.Path() + "/" + out.substr(out.find(':') + 1);
        // The prefix has to come before the full path, as in BMP3:/folder/f.bmp, so it is cut off
        // and put back in front.
        std::string target =
            out.find(':') != std::string::npos ? out.substr(0, out.find(':') + 1) + file : file;
        ASSERT_EQ(RunCommandLine("cd '" + dir.Path() + "' && convert " + kSource + " " + c.options +
                                 " '" + target + "'")
                      .status,
                  0);
        std::string bytes = ReadFile(file);
        auto bitmap = Load(bytes);
        ASSERT_NE(bitmap, nullptr);
        ASSERT_EQ(bitmap->GetLastStatus(), Ok);
        // The size is compared with what ImageMagick reads from the file, not with the 13 by 7
        // asked for, so both sides describe the same bytes.
        EXPECT_EQ(RunCommandLine("identify -format '%w %h' '" + file + "'").out,
                  std::to_string(bitmap->GetWidth()) + " " + std::to_string(bitmap->GetHeight()));
        EXPECT_EQ(bitmap->GetPixelFormat(), c.format);
        // The largest difference found is held to the case's tolerance, so one wrong pixel fails
        // even when the rest agree.
        EXPECT_LE(MaxPixelDifference(LockedPixels(*bitmap), MagickBgra(file)), c.tolerance);
        // Several cases share a file name; removing the file keeps a later case from reading an
        // earlier one's picture.
        std::remove(file.c_str());
    }
}

// Stores the same pixels once in strips and once in tiles and expects identical results. The strip
// decoder is checked against ImageMagick in the test above, so it can serve as the reference here.
TEST_F(GdiPlusBitmapTest, TiledTiffDecodesAsItsStripedCopy)
{
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    if (RunCommandLine("command -v tiffcp >/dev/null && echo yes").out != "yes\n")
        GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
    // Three tiles across and two down are needed: the last column has only 8 of its 16 pixels
    // inside the picture and the last row only 7 of 16.
    TempDir dir;
    // 40 x 23 pixels in 16 x 16 tiles: the right and bottom tiles are partly outside.
    const std::string source = "-size 40x23 gradient:red-blue \\( -size 23x40 gradient:lime-yellow "
                               "-rotate 90 \\) -compose blend -define compose:args=50 -composite";
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"rgb", "-depth 8"},
        {"lzw", "-depth 8 -compress LZW"},
        {"alpha", "-depth 8 -alpha set -channel A -fx 'i/w' +channel"},
    };
    const std::string striped = dir.Path() + "/striped.tif";
    const std::string tiled = dir.Path() + "/tiled.tif";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            RunCommandLine("convert " + source + " " + c.options + " '" + striped + "'").status, 0);
        ASSERT_EQ(RunCommandLine("tiffcp -t -w 16 -l 16 '" + striped + "' '" + tiled + "'").status,
                  0);
        // Confirms that the file really is tiled; if it were still in strips, the comparison would
        // pass without touching the tile code.
        ASSERT_EQ(RunCommandLine("tiffinfo '" + tiled + "' | grep -c 'Tile Width: 16'").out, "1\n");
        auto stripes = Load(ReadFile(striped));
        auto tiles = Load(ReadFile(tiled));
        ASSERT_EQ(stripes->GetLastStatus(), Ok);
        ASSERT_EQ(tiles->GetLastStatus(), Ok);
        EXPECT_EQ(tiles->GetWidth(), 40u);
        EXPECT_EQ(tiles->GetHeight(), 23u);
        EXPECT_EQ(tiles->GetPixelFormat(), stripes->GetPixelFormat());
        std::string pixels = LockedPixels(*tiles);
        // 3680 bytes are expected, so two empty results cannot pass as equal.
        ASSERT_EQ(pixels.size(), 40u * 23u * 4u);
        EXPECT_EQ(pixels, LockedPixels(*stripes));
    }
}

TEST_F(GdiPlusBitmapTest, TopDownBmpKeepsRowOrderAndResolution)
{
    // 2 x 2, 24 bits, rows stored top first, 2835 pixels per metre (72 DPI).
    std::string bmp = {'B', 'M'};
    // Appends the lowest n bytes of a number, least significant first, as BMP headers store them:
    // 2835 is 0x0B13 and goes in as 13 0B 00 00.
    auto le = [&bmp](unsigned v, int n) {
        for (int i = 0; i < n; ++i)
            bmp.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The file header after the two letters: 70 bytes in total, a reserved field, and the pixels
    // starting at 54, which is 14 for this header plus 40 for the next.
    le(14 + 40 + 16, 4), le(0, 4), le(54, 4);
    // The negative height is what marks the rows as stored top first; as an unsigned number it
    // keeps the same bits, 0xFFFFFFFE. One plane, 24 bits and no compression follow.
    le(40, 4), le(2, 4), le(static_cast<unsigned>(-2), 4), le(1, 2), le(24, 2), le(0, 4);
    // Each row is 6 bytes of colour padded to a multiple of four, so 8, and two rows make the 16
    // given as the image size.
    le(16, 4), le(2835, 4), le(2835, 4), le(0, 4), le(0, 4);
    // Pixels are stored blue, green, red, so 00 00 FF is red. The length is passed because the
    // data contains zeros that would end a C string.
    bmp += std::string("\x00\x00\xFF\x00\xFF\x00\x00\x00", 8); // red, green + padding
    bmp += std::string("\xFF\x00\x00\xFF\xFF\xFF\x00\x00", 8); // blue, white + padding
    auto bitmap = Load(bmp);
    ASSERT_EQ(bitmap->GetLastStatus(), Ok);
    Color c;
    ASSERT_EQ(bitmap->GetPixel(0, 0, &c), Ok);
    EXPECT_EQ(c.GetValue(), 0xFFFF0000u);
    // Blue at the start of the second row shows that the rows were not flipped; a decoder ignoring
    // the sign of the height would give blue at 0,0 instead.
    ASSERT_EQ(bitmap->GetPixel(0, 1, &c), Ok);
    EXPECT_EQ(c.GetValue(), 0xFF0000FFu);
    // 2835 pixels per metre times 0.0254 is 72.009, just inside the tolerance.
    EXPECT_NEAR(bitmap->GetHorizontalResolution(), 72.0, 0.01);

    // The same rows cut short: the header opens, the pixels do not come.
    auto cut = Load(bmp.substr(0, bmp.size() - 4));
    ASSERT_EQ(cut->GetLastStatus(), Ok);
    EXPECT_EQ(cut->GetWidth(), 2u);
    // The pixel asked for is in the first row, which is complete, yet it fails too: a picture that
    // cannot be decoded to its end gives no pixels at all.
    EXPECT_NE(cut->GetPixel(0, 0, &c), Ok);
}

TEST_F(GdiPlusBitmapTest, ImagesThatOpenButCannotDecode)
{
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    std::string png = RunCommandLine("convert -size 20x10 gradient: PNG24:-").out;
    ASSERT_GT(png.size(), 60u);
    size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // The chunk's data begins 4 bytes after the start of its name, so this hits the third byte,
    // just behind the two-byte zlib header. The image header stays whole, which is why opening
    // still succeeds.
    png[idat + 6] ^= 0x55; // breaks the compressed data and its checksum
    auto bitmap = Load(png);
    EXPECT_EQ(bitmap->GetLastStatus(), Ok);
    EXPECT_EQ(bitmap->GetWidth(), 20u);
    ARGB argb = 0;
    // The flat function is called directly to see its status; the size is known from the header,
    // but the first access to pixels has to report the failure.
    EXPECT_NE(GdipBitmapGetPixel(bitmap.get(), 0, 0, &argb), Ok);
    EXPECT_EQ(bitmap->GetNativeSurface(), nullptr);

    // Beginnings of known formats with nothing behind them, besides empty and plain text input: a
    // matching signature alone must not be enough to open an image.
    const std::string rejected[] = {"", "BM", "GIF89a", std::string("\xFF\xD8\xFF", 3),
                                    "not an image at all"};
    for (const std::string& bytes : rejected) {
        SCOPED_TRACE(bytes);
        auto image = Load(bytes);
        EXPECT_EQ(image->GetLastStatus(), UnknownImageFormat);
        EXPECT_EQ(image->GetWidth(), 0u);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The largest block asked of the allocator while watching is set.
std::atomic<bool> g_watching{false};
// Atomic because the allocation hooks run on whichever thread allocates.
std::atomic<size_t> g_largestBlock{0};

// Declared by hand rather than through a sanitizer header; C linkage is needed for the name to
// match the runtime's function.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

// Runs inside the allocator, so it must not allocate anything itself. It returns at once while
// watching is off, which keeps the test framework's own blocks out of the figure.
void NoteBlock(const volatile void*, size_t size)
{
    if (!g_watching) return;
    size_t largest = g_largestBlock.load();
    // A failed exchange reloads largest with the current value, so the loop ends either when this
    // size is stored or when another thread has stored one at least as large.
    while (size > largest && !g_largestBlock.compare_exchange_weak(largest, size)) {
    }
}

// The hooks are installed as a pair; releases do not matter to the measurement.
void NoteFree(const volatile void*) {}
#endif

// A PNG whose text chunk says it is 1.7 GB long, in a file of 53 bytes: it is refused before
// anything is allocated for it (the PNG library would have asked for the whole length first).
TEST_F(GdiPlusBitmapTest, PngChunksLongerThanTheFileAllocateNothing)
{
    // The signature takes 8 bytes and the complete header chunk 25. The next four, 67 41 4D 41,
    // stand where a length belongs and read as 1732332865; the chunk name and 12 bytes of text
    // bring the file to 53. The explicit length is needed because of the zeros inside.
    const std::string png("\x89PNG\r\n\x1a\n"
                          "\0\0\0\x0dIHDR\0\0\0\x05\0\0\0\x03\x08\x02\0\0\0\xd4\x54\x52\xaf"
                          "\x67\x41\x4d\x41tEXtdate:create\0",
                          53);
#if defined(__SANITIZE_ADDRESS__)
    // Being static, the hooks are installed once per process, also when the test is repeated.
    static const int installed = __sanitizer_install_malloc_and_free_hooks(NoteBlock, NoteFree);
    ASSERT_NE(0, installed);
    // The old maximum is cleared before watching starts, so only blocks requested during the load
    // are counted.
    g_largestBlock = 0;
    g_watching = true;
#endif
    auto bitmap = Load(png);
#if defined(__SANITIZE_ADDRESS__)
    // Watching stops before the checks, whose messages may allocate too.
    g_watching = false;
    // One mebibyte leaves ample room for ordinary decoder state while staying far below the length
    // the chunk claims.
    EXPECT_LT(g_largestBlock.load(), size_t{1} << 20);
#endif
    EXPECT_NE(bitmap->GetLastStatus(), Ok);
    EXPECT_EQ(bitmap->GetWidth(), 0u);
}

TEST_F(GdiPlusBitmapTest, LockBitsRoundTripsEveryFormat)
{
    // Colours each format holds exactly.
    const ARGB exact[] = {0xFF000000, 0xFFFFFFFF, 0xFF0000FF, 0xFFFF0000, 0xFF00FF00};
    struct Case {
        PixelFormat format;
        // The indexed formats hold only the first two here, black and white, which their default
        // palettes contain.
        int colours;      // how many of `exact` the format holds
        // Formats without alpha give back opaque red, and so does the one-bit alpha of ARGB1555
        // for 0x80. Zero marks the indexed formats, for which this check is skipped.
        ARGB translucent; // what a half-transparent red reads back as
    } cases[] = {
        {PixelFormat16bppRGB555, 5, 0xFFFF0000},
        {PixelFormat16bppRGB565, 5, 0xFFFF0000},
        {PixelFormat16bppARGB1555, 5, 0xFFFF0000},
        {PixelFormat24bppRGB, 5, 0xFFFF0000},
        {PixelFormat32bppRGB, 5, 0xFFFF0000},
        {PixelFormat32bppARGB, 5, 0x80FF0000},
        {PixelFormat32bppPARGB, 5, 0x80FF0000},
        {PixelFormat32bppCMYK, 5, 0xFFFF0000},
        {PixelFormat8bppIndexed, 2, 0},
        {PixelFormat1bppIndexed, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Bitmap bitmap(9, 3, c.format);
        ASSERT_EQ(bitmap.GetLastStatus(), Ok);
        EXPECT_EQ(bitmap.GetPixelFormat(), c.format);
        // Starting at 1,1 instead of the corner makes a wrong row or column offset show up.
        Rect area{1, 1, c.colours, 1};
        if (IsIndexedPixelFormat(c.format)) {
            // Indexed pixels are written as indexes in their own format.
            BitmapData own{};
            ASSERT_EQ(bitmap.LockBits(&area, ImageLockModeWrite, c.format, &own), Ok);
            auto* row = static_cast<BYTE*>(own.Scan0);
            if (c.format == PixelFormat8bppIndexed) {
                // With the default gray ramp, index 0 is black and 255 is white, matching the
                // first two colours.
                row[0] = 0, row[1] = 255;
            } else {
                // The area starts off a byte boundary: its first pixel is the copy's top bit.
                row[0] = 0x40;
            }
            ASSERT_EQ(bitmap.UnlockBits(&own), Ok);
        } else {
            BitmapData in{};
            ASSERT_EQ(bitmap.LockBits(&area, ImageLockModeWrite, PixelFormat32bppARGB, &in), Ok);
            // The area is one row high, so a single copy is enough and the stride plays no part.
            std::memcpy(in.Scan0, exact, sizeof(ARGB) * static_cast<size_t>(c.colours));
            // Writing to the locked copy changes nothing by itself; the unlock converts it into
            // the bitmap's own format.
            ASSERT_EQ(bitmap.UnlockBits(&in), Ok);
        }
        BitmapData out{};
        ASSERT_EQ(bitmap.LockBits(&area, ImageLockModeRead, PixelFormat32bppARGB, &out), Ok);
        EXPECT_EQ(std::memcmp(out.Scan0, exact, sizeof(ARGB) * static_cast<size_t>(c.colours)), 0);
        bitmap.UnlockBits(&out);
        // A second lock while one is out is refused.
        ASSERT_EQ(bitmap.LockBits(nullptr, ImageLockModeRead, c.format, &out), Ok);
        BitmapData again{};
        // The refused attempt must leave the first lock in force, since out is still unlocked
        // normally afterwards.
        EXPECT_EQ(bitmap.LockBits(nullptr, ImageLockModeRead, c.format, &again), WrongState);
        bitmap.UnlockBits(&out);
        if (c.translucent != 0) {
            ASSERT_EQ(bitmap.SetPixel(0, 0, Color(0x80FF0000)), Ok);
            Color back;
            ASSERT_EQ(bitmap.GetPixel(0, 0, &back), Ok);
            EXPECT_EQ(back.GetValue(), c.translucent);
        }
    }
}

// Checks the conversion in both directions with one colour whose channels behave differently:
// full, quarter and zero.
TEST_F(GdiPlusBitmapTest, StraightAndPremultipliedAlpha)
{
    Bitmap straight(2, 1, PixelFormat32bppARGB);
    ASSERT_EQ(straight.SetPixel(0, 0, Color(0x80FF4000)), Ok);
    BitmapData data{};
    ASSERT_EQ(straight.LockBits(nullptr, ImageLockModeRead, PixelFormat32bppPARGB, &data), Ok);
    const auto* p = static_cast<const BYTE*>(data.Scan0);
    // Memory order is blue, green, red, alpha. Scaled by 128/255, green 0x40 becomes 32.1 and is
    // kept as 0x20, and red 0xFF becomes 0x80.
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 0x20);
    EXPECT_EQ(p[2], 0x80);
    EXPECT_EQ(p[3], 0x80);
    straight.UnlockBits(&data);

    // The same rows given as premultiplied come back straight.
    Bitmap pre(2, 1, PixelFormat32bppPARGB);
    ASSERT_EQ(pre.LockBits(nullptr, ImageLockModeWrite, PixelFormat32bppPARGB, &data), Ok);
    const BYTE premultiplied[8] = {0x00, 0x20, 0x80, 0x80, 0, 0, 0, 0};
    std::memcpy(data.Scan0, premultiplied, sizeof(premultiplied));
    pre.UnlockBits(&data);
    Color c;
    ASSERT_EQ(pre.GetPixel(0, 0, &c), Ok);
    // Going back, green is 32 * 255 / 128 = 63.75, so it has to be rounded to reach 0x40; cutting
    // it off would give 0x3F.
    EXPECT_EQ(c.GetValue(), 0x80FF4000u);
    ASSERT_EQ(pre.GetPixel(1, 0, &c), Ok);
    // A fully transparent pixel has no colour to recover, as dividing by its alpha is impossible,
    // so only the alpha is checked.
    EXPECT_EQ(c.GetA(), 0);
}

TEST_F(GdiPlusBitmapTest, SizesBeyondTheLimitAreRefused)
{
    // Besides plainly wrong sizes, the cases include products too large for 32 bits: a single row
    // of 2147483647 pixels at 3 bytes each is over 6 GB. Zero, negative and unknown-format input
    // must fail the same way, and the last case shows that the smallest bitmap is still accepted.
    struct Case {
        INT width, height;
        PixelFormat format;
        Status expected;
    } cases[] = {
        {65535, 65535, PixelFormat32bppARGB, InvalidParameter},
        {46341, 46341, PixelFormat8bppIndexed, InvalidParameter}, // 2^31 + 81 bytes
        {0x7FFFFFFF, 1, PixelFormat24bppRGB, InvalidParameter},
        {0, 5, PixelFormat24bppRGB, InvalidParameter},
        {5, -1, PixelFormat24bppRGB, InvalidParameter},
        {4, 4, 0x12345678, InvalidParameter},
        {1, 1, PixelFormat1bppIndexed, Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Bitmap bitmap(c.width, c.height, c.format);
        EXPECT_EQ(bitmap.GetLastStatus(), c.expected);
    }
}

TEST_F(GdiPlusBitmapTest, PalettesPropertiesClonesAndHandles)
{
    Bitmap indexed(10, 2, PixelFormat8bppIndexed);
    // ColorPalette ends in an array of variable length, so the room for it comes from the byte
    // count the bitmap reports and the structure is laid over that buffer.
    std::vector<BYTE> buffer(static_cast<size_t>(indexed.GetPaletteSize()));
    auto* palette = reinterpret_cast<ColorPalette*>(buffer.data());
    ASSERT_EQ(indexed.GetPalette(palette, indexed.GetPaletteSize()), Ok);
    EXPECT_EQ(palette->Count, 256u);
    EXPECT_EQ(palette->Entries[255], 0xFFFFFFFFu); // a gray ramp until one is set
    palette->Entries[7] = 0xFF123456;
    ASSERT_EQ(indexed.SetPalette(palette), Ok);
    BitmapData data{};
    ASSERT_EQ(indexed.LockBits(nullptr, ImageLockModeWrite, PixelFormat8bppIndexed, &data), Ok);
    // One byte per pixel, so this puts palette entry 7 at pixel 3,0, the pixel that the clones
    // below are checked by.
    static_cast<BYTE*>(data.Scan0)[3] = 7;
    indexed.UnlockBits(&data);
    Color c;
    ASSERT_EQ(indexed.GetPixel(3, 0, &c), Ok);
    EXPECT_EQ(c.GetValue(), 0xFF123456u);

    char artist[] = "Pat Doe";
    // The length counts the terminating null, 8 bytes in all, so the value can be read back as a C
    // string.
    PropertyItem item{PropertyTagArtist, sizeof(artist), PropertyTagTypeASCII, artist};
    ASSERT_EQ(indexed.SetPropertyItem(&item), Ok);
    // Different values across and down, so that a mix-up of the two would show in the clone.
    ASSERT_EQ(indexed.SetResolution(300, 150), Ok);

    // A clone of an area keeps palette, resolution and properties; a converted one the colours.
    GpBitmap* area = nullptr;
    // The area starts at column 2, so the marked pixel 3 is found at column 1 of the clone.
    ASSERT_EQ(GdipCloneBitmapAreaI(2, 0, 4, 2, PixelFormat8bppIndexed, &indexed, &area), Ok);
    // The flat function returns a bare pointer that the caller owns.
    std::unique_ptr<Bitmap> owned(area);
    ASSERT_EQ(area->GetPixel(1, 0, &c), Ok);
    EXPECT_EQ(c.GetValue(), 0xFF123456u);
    EXPECT_EQ(area->GetVerticalResolution(), 150.0f);
    // The size covers the structure and its value together, hence more than the structure alone.
    UINT size = area->GetPropertyItemSize(PropertyTagArtist);
    ASSERT_GT(size, sizeof(PropertyItem));
    std::vector<BYTE> itemBuffer(size);
    auto* got = reinterpret_cast<PropertyItem*>(itemBuffer.data());
    // The value pointer leads to data kept with the item, so itemBuffer has to live as long as got
    // is used.
    ASSERT_EQ(area->GetPropertyItem(PropertyTagArtist, size, got), Ok);
    EXPECT_EQ(got->type, PropertyTagTypeASCII);
    EXPECT_STREQ(static_cast<const char*>(got->value), "Pat Doe");
    std::unique_ptr<Bitmap> rgb(indexed.Clone(3, 0, 1, 1, PixelFormat24bppRGB));
    ASSERT_NE(rgb, nullptr);
    ASSERT_EQ(rgb->GetPixel(0, 0, &c), Ok);
    EXPECT_EQ(c.GetValue(), 0xFF123456u);
    // Columns 8 to 11 are asked for and the bitmap has 10; the area is refused, not cut to fit.
    EXPECT_EQ(indexed.Clone(8, 0, 4, 1, PixelFormat24bppRGB), nullptr); // past the edge

    // 1bpp areas off a byte boundary move the bits themselves.
    Bitmap bits(16, 1, PixelFormat1bppIndexed);
    ASSERT_EQ(bits.LockBits(nullptr, ImageLockModeWrite, PixelFormat1bppIndexed, &data), Ok);
    // The leftmost pixel is the highest bit, so 0000 0101 sets the sixth and eighth pixels.
    static_cast<BYTE*>(data.Scan0)[0] = 0x05; // pixels 5 and 7
    bits.UnlockBits(&data);
    std::unique_ptr<Bitmap> shifted(bits.Clone(5, 0, 3, 1, PixelFormat1bppIndexed));
    ASSERT_NE(shifted, nullptr);
    ASSERT_EQ(shifted->LockBits(nullptr, ImageLockModeRead, PixelFormat1bppIndexed, &data), Ok);
    // Pixels 5, 6 and 7 are 1, 0, 1. Moved to the front of the byte they read 1010 0000, with the
    // unused bits left at zero.
    EXPECT_EQ(static_cast<const BYTE*>(data.Scan0)[0], 0xA0);
    shifted->UnlockBits(&data);

    // Through a GDI bitmap and back: the colour over the background.
    Bitmap argb(3, 2, PixelFormat32bppARGB);
    argb.SetPixel(0, 0, Color(0xFF10A0C0));
    // White with zero alpha: if its colour leaked through, the result would be white and not the
    // background.
    argb.SetPixel(1, 0, Color(0x00FFFFFF));
    HBITMAP hbm = nullptr;
    ASSERT_EQ(argb.GetHBITMAP(Color(0xFF000080), &hbm), Ok);
    std::unique_ptr<Bitmap> back(Bitmap::FromHBITMAP(hbm, nullptr));
    // The handle is deleted before anything is read, so the new bitmap must have its own copy of
    // the pixels.
    DeleteObject(hbm);
    ASSERT_NE(back, nullptr);
    // A GDI bitmap gives no usable alpha here, so the blended result comes back as an opaque
    // format.
    EXPECT_EQ(back->GetPixelFormat(), PixelFormat32bppRGB);
    ASSERT_EQ(back->GetPixel(0, 0, &c), Ok);
    EXPECT_EQ(c.GetValue(), 0xFF10A0C0u);
    ASSERT_EQ(back->GetPixel(1, 0, &c), Ok);
    EXPECT_EQ(c.GetValue(), 0xFF000080u);
}

TEST_F(GdiPlusBitmapTest, PngEncoderOutputReadsBackInImageMagick)
{
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    UINT count = 0, size = 0;
    // The count and the byte size are asked for first; the size may exceed count times the
    // structure, because the strings the entries point to need room as well.
    ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
    std::vector<BYTE> buffer(size);
    // The entries' strings are reached through pointers, so the buffer has to stay alive until the
    // last use of codecs in this test.
    auto* codecs = reinterpret_cast<ImageCodecInfo*>(buffer.data());
    ASSERT_EQ(GdipGetImageEncoders(count, size, codecs), Ok);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(codecs[0].MimeType)), u"image/png");

    struct Case {
        PixelFormat format;
        const char* alpha; // as identify reports the alpha channel
    } cases[] = {{PixelFormat32bppARGB, "True"},
                 {PixelFormat24bppRGB, "False"},
                 {PixelFormat16bppRGB565, "False"}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alpha);
        Bitmap bitmap(5, 3, c.format);
        // Only the first pixel of the middle row is translucent, which gives the ARGB case real
        // alpha to carry; the formats without alpha drop it when the pixel is set.
        for (INT x = 0; x < 5; ++x)
            bitmap.SetPixel(x, 1, Color(static_cast<BYTE>(x == 0 ? 0x40 : 0xFF), 0xF8, 0x00, 0x08));
        IStream* stream = nullptr;
        // Without a block of its own to wrap, the stream allocates memory that grows as the
        // encoder writes.
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        ASSERT_EQ(bitmap.Save(stream, &codecs[0].Clsid), Ok);
        ULONGLONG length = 0;
        stream->GetSize(&length);
        std::string png(static_cast<size_t>(length), '\0');
        // Saving leaves the position behind the last byte written, so reading without going back
        // to the start would return nothing.
        stream->Seek(0, STREAM_SEEK_SET, nullptr);
        stream->Read(png.data(), static_cast<ULONG>(length), nullptr);
        stream->Release();
        const std::string file = dir.Path() + "/out.png";
        WriteFile(file, png);
        EXPECT_EQ(RunCommandLine("identify -format '%w %h %A' '" + file + "'").out,
                  std::string("5 3 ") + c.alpha);
        // PNG loses nothing, so the pixels must match exactly, and the comparison is with what the
        // bitmap itself holds after any rounding to its format.
        EXPECT_EQ(MagickBgra(file), LockedPixels(bitmap));
    }
    Bitmap bitmap(1, 1);
    CLSID other{};
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    // An identifier that was not taken from the encoder list has to make Save fail instead of
    // falling back to PNG.
    EXPECT_NE(bitmap.Save(stream, &other), Ok);
    stream->Release();
}

} // namespace
