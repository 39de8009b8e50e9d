// Images in memory: formats, header sizes and decoded pixels checked against ImageMagick's
// reading of files made by ImageMagick, cwebp, opj_compress and JxrEncApp; hand-built TGA files
// for footers, bit depths and hostile sizes.
#include "pdf/engine/FzImgReader.h"

#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/GdiPlusFixture.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace Gdiplus;

namespace {

using FzImgReaderTest = GdiPlusFixture;

bool HaveTools()
{
    return RunCommandLine("command -v convert cwebp opj_compress JxrEncApp >/dev/null && echo y")
               .out == "y\n";
}

std::string Ext(const std::string& bytes)
{
    const WCHAR* ext = GetImageFileExt(bytes.data(), bytes.size());
    std::string out;
    for (; ext != nullptr && *ext != 0; ++ext)
        out += static_cast<char>(*ext);
    return out;
}

const char* const kPicture = "-size 11x6 gradient:orange-navy";

TEST_F(FzImgReaderTest, FixturesAreRecognisedMeasuredAndDecodedAsImageMagickSeesThem)
{
    if (!HaveTools()) GTEST_SKIP() << "the image tools are not installed";
    TempDir dir;
    const std::string d = dir.Path() + "/";
    const std::string src = d + "src.png";
    ASSERT_EQ(RunCommandLine(std::string("convert ") + kPicture + " PNG24:" + src).status, 0);
    struct Case {
        const char* name;
        std::string command; // makes `file`
        std::string file;
        ImageDataFormat format;
        const char* ext;
        int tolerance; // -1: not decoded here
    } cases[] = {
        {"bmp", "convert " + src + " BMP3:" + d + "a.bmp", d + "a.bmp", Img_BMP, ".bmp", 0},
        {"gif", "convert " + src + " " + d + "a.gif", d + "a.gif", Img_GIF, ".gif", 0},
        {"jpeg", "convert " + src + " -quality 95 " + d + "a.jpg", d + "a.jpg", Img_JPEG, ".jpg",
         3},
        {"jpeg-progressive", "convert " + src + " -quality 95 -interlace Plane " + d + "b.jpg",
         d + "b.jpg", Img_JPEG, ".jpg", 3},
        {"png", "cp " + src + " " + d + "a.png", d + "a.png", Img_PNG, ".png", 0},
        {"tiff-be", "convert " + src + " -endian MSB " + d + "a.tif", d + "a.tif", Img_TIFF, ".tif",
         0},
        {"tiff-le", "convert " + src + " -endian LSB " + d + "b.tif", d + "b.tif", Img_TIFF, ".tif",
         0},
        {"tga-2", "convert " + src + " -type TrueColor " + d + "a.tga", d + "a.tga", Img_TGA,
         ".tga", 0},
        {"tga-10", "convert " + src + " -type TrueColor -compress RLE " + d + "b.tga", d + "b.tga",
         Img_TGA, ".tga", 0},
        {"tga-3", "convert " + src + " -type Grayscale " + d + "c.tga", d + "c.tga", Img_TGA,
         ".tga", 0},
        {"tga-11", "convert " + src + " -type Grayscale -compress RLE " + d + "d.tga", d + "d.tga",
         Img_TGA, ".tga", 0},
        {"tga-1", "convert " + src + " -type Palette " + d + "e.tga", d + "e.tga", Img_TGA, ".tga",
         0},
        {"tga-9", "convert " + src + " -type Palette -compress RLE " + d + "f.tga", d + "f.tga",
         Img_TGA, ".tga", 0},
        {"tga-32", "convert " + src + " -alpha set -channel A -fx 'i/w' +channel " + d + "g.tga",
         d + "g.tga", Img_TGA, ".tga", 0},
        {"webp-lossless", "cwebp -quiet -lossless " + src + " -o " + d + "a.webp", d + "a.webp",
         Img_WebP, ".webp", 0},
        {"webp-lossy", "cwebp -quiet -q 95 " + src + " -o " + d + "b.webp", d + "b.webp", Img_WebP,
         ".webp", 24},
        {"jp2",
         "convert " + src + " " + d + "a.ppm && opj_compress -i " + d + "a.ppm -o " + d +
             "a.jp2 -n 2 >/dev/null",
         d + "a.jp2", Img_JP2, ".jp2", 0},
        {"jxr",
         "convert " + src + " BMP3:" + d + "x.bmp && JxrEncApp -i " + d + "x.bmp -o " + d +
             "a.jxr >/dev/null 2>&1",
         d + "a.jxr", Img_JXR, ".jxr", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunCommandLine(c.command).status, 0) << c.command;
        const std::string bytes = ReadFile(c.file);
        EXPECT_EQ(GfxFormatFromData(bytes.data(), bytes.size()), c.format);
        EXPECT_EQ(Ext(bytes), c.ext);
        const SizeI size = GetImageSizeFromData(bytes.data(), bytes.size());
        EXPECT_EQ(std::to_string(size.dx) + " " + std::to_string(size.dy), "11 6");
        if (c.tolerance < 0) continue;
        EXPECT_EQ(RunCommandLine("identify -format '%w %h' '" + c.file + "'").out, "11 6");
        std::unique_ptr<Bitmap> bitmap(BitmapFromImageData(bytes.data(), bytes.size()));
        ASSERT_NE(bitmap, nullptr);
        EXPECT_LE(MaxPixelDifference(LockedPixels(*bitmap), MagickBgra(c.file)), c.tolerance);
    }
}

TEST_F(FzImgReaderTest, PdfLibraryDecodesJpegAndCmykJpeg)
{
    if (!HaveTools()) GTEST_SKIP() << "the image tools are not installed";
    TempDir dir;
    const std::string rgb = dir.Path() + "/rgb.jpg", cmyk = dir.Path() + "/cmyk.jpg";
    ASSERT_EQ(RunCommandLine(std::string("convert ") + kPicture + " -quality 95 " + rgb).status, 0);
    ASSERT_EQ(
        RunCommandLine(std::string("convert ") + kPicture + " -quality 95 -colorspace CMYK " + cmyk)
            .status,
        0);
    std::string bytes = ReadFile(rgb);
    std::unique_ptr<Bitmap> bitmap(DecodeWithPdfLibrary(bytes.data(), bytes.size()));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat32bppARGB);
    EXPECT_LE(MaxPixelDifference(LockedPixels(*bitmap), MagickBgra(rgb)), 3);

    // A CMYK file stores its inks inverted (the Adobe way); the decoder hands them on as stored
    // and the bitmap holds them turned back: orange is no cyan and full yellow.
    bytes = ReadFile(cmyk);
    bitmap.reset(DecodeWithPdfLibrary(bytes.data(), bytes.size()));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat32bppCMYK);
    const std::string inks = LockedPixels(*bitmap, PixelFormat32bppCMYK);
    ASSERT_GE(inks.size(), 4u);
    EXPECT_LE(static_cast<unsigned char>(inks[0]), 2);
    EXPECT_GE(static_cast<unsigned char>(inks[2]), 253);
    EXPECT_LE(MaxPixelDifference(LockedPixels(*bitmap), MagickBgra(cmyk)), 4);

    EXPECT_EQ(DecodeWithPdfLibrary(bytes.data(), 11), nullptr);
    EXPECT_EQ(DecodeWithPdfLibrary(bytes.data(), bytes.size() / 3), nullptr); // cut short
    const std::string png = "\x89PNG\r\n\x1a\n-not-a-jpeg-";
    EXPECT_EQ(DecodeWithPdfLibrary(png.data(), png.size()), nullptr);
}

// JPEG XR through the imaging component: decoded pixels against the encoder's own source.
TEST_F(FzImgReaderTest, JpegXrDecodesAsItsSource)
{
    if (!HaveTools()) GTEST_SKIP() << "the image tools are not installed";
    TempDir dir;
    const std::string d = dir.Path() + "/";
    // Each source gives the codec another layout: BGR, BGRA, RGB and gray.
    const std::string make =
        std::string("convert ") + kPicture + " BMP3:" + d + "rgb.bmp && convert " + kPicture +
        " -alpha set -channel A -fx 'i/w' +channel -define bmp:format=bmp4 BMP:" + d +
        "argb.bmp && convert " + kPicture + " -depth 8 " + d + "rgb.ppm && convert " + kPicture +
        " -colorspace gray -depth 8 " + d + "gray.pgm";
    ASSERT_EQ(RunCommandLine(make).status, 0);
    struct Case {
        const char* name;
        const char* source;
        const char* options;
        int tolerance;
    } cases[] = {
        {"lossless", "rgb.bmp", "-q 1", 0},     {"lossless alpha", "argb.bmp", "-q 1", 0},
        {"lossy", "rgb.bmp", "-q 0.8", 24},     {"lossy alpha", "argb.bmp", "-q 0.8", 24},
        {"lossless rgb", "rgb.ppm", "-q 1", 0}, {"lossless gray", "gray.pgm", "-q 1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = d + c.source, jxr = d + "out.jxr";
        ASSERT_EQ(RunCommandLine("JxrEncApp -i " + source + " -o " + jxr + " " + c.options +
                                 " >/dev/null 2>&1")
                      .status,
                  0);
        const std::string bytes = ReadFile(jxr);
        std::unique_ptr<Bitmap> bitmap(BitmapFromImageData(bytes.data(), bytes.size()));
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat32bppARGB);
        EXPECT_EQ(bitmap->GetWidth(), 11u);
        EXPECT_EQ(bitmap->GetHeight(), 6u);
        EXPECT_LE(MaxPixelDifference(LockedPixels(*bitmap), MagickBgra(source)), c.tolerance);
    }
}

// A picture is decoded at the size it is drawn: JPEG and JPEG XR by their decoders' own
// reduction, a PNG past the pixel budget shrunk as its rows are read, other formats whole and
// scaled. Past the budget, a picture that cannot be decoded smaller (an interlaced PNG) is
// refused, and so is any picture decoded whole.
TEST_F(FzImgReaderTest, PicturesDecodeAtTheSizeDrawnWithinTheBudget)
{
    if (!HaveTools()) GTEST_SKIP() << "the image tools are not installed";
    TempDir dir;
    const std::string d = dir.Path() + "/";
    // 2048 x 1536 is decoded at an eighth by JPEG and JPEG XR for 200 x 150; 8200 x 4100 is past
    // the budget.
    const std::string make =
        "convert -size 2048x1536 gradient:orange-navy -write " + d + "a.png -type TrueColor " +
        "-write BMP3:" + d + "a.bmp -quality 95 -write " + d + "a.jpg -resize 200x150! " + d +
        "small.png && convert -size 8200x4100 xc:orange -write " + d + "big.png -quality 90 " +
        "-write " + d + "big.jpg -type TrueColor -write BMP3:" + d + "big.bmp -interlace PNG " + d +
        "big-interlaced.png && JxrEncApp -i " + d + "a.bmp -o " + d +
        "a.jxr -q 0.9 >/dev/null 2>&1 && JxrEncApp -i " + d + "big.bmp -o " + d +
        "big.jxr -q 0.5 >/dev/null 2>&1";
    ASSERT_EQ(RunCommandLine(make).status, 0);
    const std::string small = MagickBgra(d + "small.png");
    const struct {
        const char* file;
        SizeI size;
        bool whole;  // BitmapFromImageData decodes it
        bool atSize; // BitmapFromImageDataAtSize gives the picture at the size
    } cases[] = {
        {"a.png", {200, 150}, true, true},
        {"a.jpg", {200, 150}, true, true},
        {"a.jxr", {200, 150}, true, true},
        {"big.jpg", {410, 205}, false, true},
        {"big.jxr", {410, 205}, false, true},
        {"big.png", {410, 205}, false, true},
        {"big-interlaced.png", {410, 205}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = ReadFile(d + c.file);
        std::unique_ptr<Bitmap> whole(BitmapFromImageData(bytes.data(), bytes.size()));
        EXPECT_EQ(whole != nullptr, c.whole);
        whole.reset();
        std::unique_ptr<Bitmap> bitmap(
            BitmapFromImageDataAtSize(bytes.data(), bytes.size(), c.size));
        ASSERT_EQ(bitmap != nullptr, c.atSize);
        if (!bitmap) continue;
        EXPECT_EQ(bitmap->GetWidth(), static_cast<UINT>(c.size.dx));
        EXPECT_EQ(bitmap->GetHeight(), static_cast<UINT>(c.size.dy));
        Color px;
        if (c.size.dx == 200) {
            EXPECT_LE(MaxPixelDifference(LockedPixels(*bitmap), small), 40);
        } else {
            ASSERT_EQ(bitmap->GetPixel(c.size.dx / 2, c.size.dy / 2, &px), Ok);
            EXPECT_NEAR(px.GetR(), 0xFF, 12);
            EXPECT_NEAR(px.GetG(), 0xA5, 12);
            EXPECT_NEAR(px.GetB(), 0x00, 12);
        }
    }
    EXPECT_EQ(BitmapFromImageDataAtSize(nullptr, 0, {10, 10}), nullptr);
    const std::string png = ReadFile(d + "a.png");
    EXPECT_EQ(BitmapFromImageDataAtSize(png.data(), png.size(), {0, 10}), nullptr);
    EXPECT_EQ(BitmapFromImageDataAtSize(png.data(), png.size(), {9000, 9000}), nullptr);
}

TEST_F(FzImgReaderTest, JpegXrCutOrForgedGivesNoBitmap)
{
    if (!HaveTools()) GTEST_SKIP() << "the image tools are not installed";
    TempDir dir;
    const std::string d = dir.Path() + "/";
    ASSERT_EQ(RunCommandLine(std::string("convert ") + kPicture + " BMP3:" + d + "a.bmp && " +
                             "JxrEncApp -i " + d + "a.bmp -o " + d + "a.jxr -q 1 >/dev/null 2>&1")
                  .status,
              0);
    const std::string whole = ReadFile(d + "a.jxr");
    // The codestream header: after its 8-byte signature come 4 bytes of flags (a short header
    // here) and then width - 1 and height - 1, 16 bits each, big-endian.
    const size_t header = whole.find(std::string("WMPHOTO\0", 8));
    ASSERT_NE(header, std::string::npos);
    ASSERT_LT(header + 16, whole.size());
    ASSERT_EQ(whole.substr(header + 12, 4), std::string("\x00\x0A\x00\x05", 4));
    std::string forged = whole;
    forged.replace(header + 12, 4, "\xFF\xFF\xFF\xFF"); // 65536 x 65536: 16 GiB of pixels
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut in the codestream", whole.substr(0, whole.size() - whole.size() / 3)},
        {"cut in the header", whole.substr(0, header + 10)},
        {"cut in the directory", whole.substr(0, 20)},
        {"forged size", forged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GfxFormatFromData(c.bytes.data(), c.bytes.size()), Img_JXR);
        std::unique_ptr<Bitmap> bitmap(BitmapFromImageData(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(bitmap, nullptr);
    }
}

// A TGA file: header, pixels, and optionally a TGA 2.0 extension area and footer.
struct TgaFile {
    std::string bytes;
    void Byte(unsigned v) { bytes.push_back(static_cast<char>(v)); }
    void Word(unsigned v) { Byte(v & 0xFF), Byte(v >> 8); }
    void Dword(unsigned v) { Word(v & 0xFFFF), Word(v >> 16); }
    TgaFile(unsigned type, unsigned width, unsigned height, unsigned depth, unsigned descriptor)
    {
        Byte(0), Byte(0), Byte(type), Word(0), Word(0), Byte(0);
        Word(0), Word(0), Word(width), Word(height), Byte(depth), Byte(descriptor);
    }
    void Footer(unsigned attributes, const char* author = "", unsigned version = 0)
    {
        const size_t at = bytes.size();
        std::string ext(495, '\0');
        ext[0] = static_cast<char>(495 & 0xFF);
        ext[1] = static_cast<char>(495 >> 8);
        std::memcpy(&ext[2], author, std::strlen(author));
        const unsigned date[6] = {7, 4, 2021, 13, 5, 9};
        for (int i = 0; i < 6; ++i) {
            ext[367 + 2 * i] = static_cast<char>(date[i] & 0xFF);
            ext[368 + 2 * i] = static_cast<char>(date[i] >> 8);
        }
        std::memcpy(&ext[426], "Painter", 7);
        ext[467] = static_cast<char>(version & 0xFF);
        ext[468] = static_cast<char>(version >> 8);
        ext[469] = 'b';
        ext[494] = static_cast<char>(attributes);
        bytes += ext;
        Dword(static_cast<unsigned>(at));
        Dword(0);
        bytes += std::string("TRUEVISION-XFILE.\0", 18);
    }
};

std::string Property(Bitmap& bitmap, PROPID id)
{
    UINT size = bitmap.GetPropertyItemSize(id);
    if (size == 0) return "(none)";
    std::string buffer(size, '\0');
    auto* item = reinterpret_cast<PropertyItem*>(buffer.data());
    if (bitmap.GetPropertyItem(id, size, item) != Ok) return "(none)";
    return static_cast<const char*>(item->value);
}

TEST_F(FzImgReaderTest, TgaFootersDepthsAndMetadata)
{
    // One 2 x 1 picture, bottom-up: blue-ish then half-transparent red.
    const std::string pixels32("\x30\x20\x10\xFF\x00\x00\xFF\x80", 8);
    struct Case {
        const char* name;
        int footer; // -1 none, else the attributes type
        PixelFormat format;
        ARGB second;
    } cases[] = {
        {"no footer", -1, PixelFormat32bppARGB, 0x80FF0000},
        {"attributes 3", 3, PixelFormat32bppARGB, 0x80FF0000},
        {"attributes 4", 4, PixelFormat32bppPARGB, 0x80FF0000},
        {"attributes 0", 0, PixelFormat32bppRGB, 0xFFFF0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TgaFile tga(2, 2, 1, 32, 8);
        tga.bytes += pixels32;
        if (c.footer >= 0) tga.Footer(static_cast<unsigned>(c.footer), "Pat Doe", 123);
        EXPECT_EQ(GfxFormatFromData(tga.bytes.data(), tga.bytes.size()), Img_TGA);
        std::unique_ptr<Bitmap> bitmap(tga::DecodeTga(tga.bytes.data(), tga.bytes.size()));
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->GetPixelFormat(), c.format);
        Color px;
        ASSERT_EQ(bitmap->GetPixel(0, 0, &px), Ok);
        EXPECT_EQ(px.GetValue(), 0xFF102030u);
        if (c.format != PixelFormat32bppPARGB) {
            ASSERT_EQ(bitmap->GetPixel(1, 0, &px), Ok);
            EXPECT_EQ(px.GetValue(), c.second);
        }
        if (c.footer >= 0) {
            EXPECT_EQ(Property(*bitmap, PropertyTagArtist), "Pat Doe");
            EXPECT_EQ(Property(*bitmap, PropertyTagDateTime), "2021-07-04 13:05:09");
            EXPECT_EQ(Property(*bitmap, PropertyTagSoftwareUsed), "Painter 1.23b");
        }
    }

    // 15 and 16 bits, top-down and right-to-left.
    TgaFile rgb555(2, 2, 1, 16, 0x30);
    rgb555.Word(0x7C00), rgb555.Word(0x001F); // red, blue; stored right to left
    std::unique_ptr<Bitmap> bitmap(tga::DecodeTga(rgb555.bytes.data(), rgb555.bytes.size()));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat16bppRGB555);
    Color px;
    bitmap->GetPixel(0, 0, &px);
    EXPECT_EQ(px.GetValue(), 0xFF0000FFu);
    TgaFile argb1555(2, 1, 1, 16, 1);
    argb1555.Word(0x03E0);
    bitmap.reset(tga::DecodeTga(argb1555.bytes.data(), argb1555.bytes.size()));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat16bppARGB1555);
    bitmap->GetPixel(0, 0, &px);
    EXPECT_EQ(px.GetValue(), 0x0000FF00u);
}

TEST_F(FzImgReaderTest, HostileAndCutDataEndsWithoutReadingPastIt)
{
    // A 65535 x 65535 header over a few bytes is refused before any pixel memory is taken.
    TgaFile huge(2, 65535, 65535, 24, 0);
    huge.bytes += std::string(22, '\x7F');
    ASSERT_EQ(huge.bytes.size(), 40u);
    EXPECT_EQ(tga::DecodeTga(huge.bytes.data(), huge.bytes.size()), nullptr);
    TgaFile hugeRle(10, 65535, 65535, 24, 0);
    hugeRle.bytes += std::string(22, '\xFF');
    EXPECT_EQ(tga::DecodeTga(hugeRle.bytes.data(), hugeRle.bytes.size()), nullptr);
    SizeI size = GetImageSizeFromData(huge.bytes.data(), huge.bytes.size());
    EXPECT_EQ(size.dx, 65535);

    // A run-length file whose last packet is cut.
    TgaFile cut(10, 4, 1, 24, 0);
    cut.Byte(0x82), cut.bytes += "abc"; // 3 pixels
    cut.Byte(0x00), cut.bytes += "de";  // a raw pixel missing its last byte
    EXPECT_EQ(tga::DecodeTga(cut.bytes.data(), cut.bytes.size()), nullptr);
    // A colour map longer than the data.
    TgaFile mapped(1, 1, 1, 8, 0);
    mapped.bytes[1] = 1;
    mapped.bytes[5] = '\xFF', mapped.bytes[6] = '\x00', mapped.bytes[7] = 24;
    mapped.Byte(0);
    EXPECT_EQ(tga::DecodeTga(mapped.bytes.data(), mapped.bytes.size()), nullptr);

    // A GIF cut inside its image descriptor: no size, and no read past the data.
    std::string gif = std::string("GIF89a\x05\x00\x07\x00\x00\x00\x00", 13) +
                      std::string("\x21\xF9\x04\x01\x00\x00\x00\x00", 8) +
                      std::string("\x2C\x00\x00\x00\x00\x03\x00\x02\x00\x00", 10);
    size = GetImageSizeFromData(gif.data(), gif.size());
    EXPECT_EQ(size.dx, 3); // the descriptor after the control extension
    EXPECT_EQ(size.dy, 2);
    // Cut there, the header search finds nothing and the opened image gives the screen's size.
    for (size_t keep : {size_t(13), size_t(21), size_t(29)}) {
        SCOPED_TRACE(keep);
        auto copy = std::make_unique<char[]>(keep); // exact size: ASan sees any over-read
        std::memcpy(copy.get(), gif.data(), keep);
        size = GetImageSizeFromData(copy.get(), keep);
        EXPECT_EQ(size.dx, 5);
        EXPECT_EQ(size.dy, 7);
    }

    // TIFF directory offsets and counts past the end.
    const std::string tiffs[] = {
        std::string("II\x2A\x00\xFF\xFF\x00\x00\x00\x00\x00\x00", 12),
        std::string("MM\x00\x2A\x00\x00\x00\x08\xFF\xFF\x01\x00\x00\x03\x00\x00", 16),
        std::string("II\xBC\x01\x08\x00\x00\x00\x05\x00\x80\xBC\x04\x00\x01", 15),
    };
    for (const std::string& t : tiffs) {
        auto copy = std::make_unique<char[]>(t.size());
        std::memcpy(copy.get(), t.data(), t.size());
        size = GetImageSizeFromData(copy.get(), t.size());
        EXPECT_EQ(size.dx, 0);
    }
}

TEST_F(FzImgReaderTest, EdgeCases)
{
    const std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x00";
    EXPECT_EQ(GfxFormatFromData(png.data(), 11), Img_Unknown);
    EXPECT_EQ(GetImageFileExt(png.data(), 11), nullptr);
    EXPECT_EQ(GfxFormatFromData("GIF89a......", 12), Img_GIF);

    struct {
        unsigned short w[2];
    } out{};
    EXPECT_FALSE(ByteReader("abc", 3).Unpack(&out, sizeof(out), "2w"));
    EXPECT_TRUE(ByteReader("abcd", 4, true).Unpack(&out, sizeof(out), "2w"));
    EXPECT_EQ(out.w[0], 0x6162);
    EXPECT_FALSE(ByteReader("abcd", 4).Unpack(&out, sizeof(out), "w"));  // output not filled
    EXPECT_FALSE(ByteReader("abcd", 4).Unpack(&out, sizeof(out), "2x")); // unknown letter
    ByteReader r("\x01\x02\x03\x04\x05\x06\x07\x08", 8, true);
    EXPECT_EQ(r.ReadDWord(), 0x01020304u);
    EXPECT_EQ(r.Left(), 4u);

    // A JPEG 2000 header box whose codestream is garbage: measured without decoding.
    std::string jp2(std::string("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12) +
                    std::string("\x00\x00\x00\x2D", 4) + "jp2h" +
                    std::string("\x00\x00\x00\x16", 4) + "ihdr" +
                    std::string("\x00\x00\x01\x2C\x00\x00\x01\x90", 8) + std::string(40, '\x55'));
    SizeI size = GetImageSizeFromData(jp2.data(), jp2.size());
    EXPECT_EQ(size.dx, 400);
    EXPECT_EQ(size.dy, 300);
    EXPECT_EQ(BitmapFromImageData(jp2.data(), jp2.size()), nullptr);

    // A core-header BMP shorter than 54 bytes: decoded to learn its size.
    std::string bmp = std::string("BM\x2A\x00\x00\x00\x00\x00\x00\x00\x1A\x00\x00\x00", 14) +
                      std::string("\x0C\x00\x00\x00\x02\x00\x02\x00\x01\x00\x18\x00", 12) +
                      std::string(16, '\x40');
    size = GetImageSizeFromData(bmp.data(), bmp.size());
    EXPECT_EQ(size.dx, 2);
    EXPECT_EQ(size.dy, 2);

    CLSID png_ = GetPngEncoderClsid();
    CLSID zero{};
    EXPECT_NE(std::memcmp(&png_, &zero, sizeof(CLSID)), 0);
}

} // namespace
