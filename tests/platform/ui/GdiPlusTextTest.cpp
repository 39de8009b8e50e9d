// GDI+ text: fonts from a file, their design metrics and the glyphs DrawString lays down,
// checked against FreeType's own reading and rendering of the same file.
#include "platform/ui/GdiPlus.h"
#include "tests/support/GdiPlusFixture.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace Gdiplus;

namespace {

constexpr char kFontFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr WCHAR kFontFileW[] = u"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The test's own reading of the font file.
class FreeTypeFace {
public:
    FreeTypeFace()
    {
        if (FT_Init_FreeType(&m_library) == 0) FT_New_Face(m_library, kFontFile, 0, &m_face);
    }
    ~FreeTypeFace()
    {
        if (m_face != nullptr) FT_Done_Face(m_face);
        if (m_library != nullptr) FT_Done_FreeType(m_library);
    }
    FreeTypeFace(const FreeTypeFace&) = delete;
    FreeTypeFace& operator=(const FreeTypeFace&) = delete;
    FT_Face operator->() const { return m_face; }
    FT_Face get() const { return m_face; }

private:
    FT_Library m_library = nullptr;
    FT_Face m_face = nullptr;
};

// A coverage picture: one byte per pixel.
struct Coverage {
    int width;
    int height;
    std::vector<int> values;
    int& at(int x, int y) { return values[static_cast<size_t>(y) * width + x]; }
    int at(int x, int y) const { return values[static_cast<size_t>(y) * width + x]; }
};

struct InkBox {
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1; // inclusive
};

InkBox InkOf(const Coverage& c, int threshold)
{
    InkBox box;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            if (c.at(x, y) >= threshold) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

// FreeType's unhinted rendering of the text at `size` pixels per em, each glyph at its exact
// (fractional) pen position on the baseline.
Coverage RenderWithFreeType(FT_Face face, const char* text, double size, double baseline, int width,
                            int height)
{
    Coverage out{width, height, std::vector<int>(static_cast<size_t>(width) * height, 0)};
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(size * 64), 72, 72);
    double pen = 0;
    for (const char* p = text; *p != 0; ++p) {
        const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<unsigned char>(*p));
        FT_Vector delta{static_cast<FT_Pos>(std::lround((pen - std::floor(pen)) * 64)),
                        -static_cast<FT_Pos>(std::lround((baseline - std::floor(baseline)) * 64))};
        FT_Set_Transform(face, nullptr, &delta);
        if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0) continue;
        const FT_GlyphSlot slot = face->glyph;
        const int x0 = static_cast<int>(std::floor(pen)) + slot->bitmap_left;
        const int y0 = static_cast<int>(std::floor(baseline)) - slot->bitmap_top;
        for (unsigned r = 0; r < slot->bitmap.rows; ++r)
            for (unsigned c = 0; c < slot->bitmap.width; ++c) {
                const int x = x0 + static_cast<int>(c), y = y0 + static_cast<int>(r);
                if (x < 0 || y < 0 || x >= width || y >= height) continue;
                int& v = out.at(x, y);
                v = std::min(255, v + slot->bitmap.buffer[r * slot->bitmap.pitch + c]);
            }
        FT_Fixed advance = 0;
        FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance);
        pen += advance * size / face->units_per_EM;
    }
    FT_Set_Transform(face, nullptr, nullptr);
    return out;
}

// The alpha of every pixel of a bitmap drawn on transparent.
Coverage AlphaOf(Bitmap& bitmap)
{
    const std::string bgra = LockedPixels(bitmap);
    Coverage out{static_cast<int>(bitmap.GetWidth()), static_cast<int>(bitmap.GetHeight()), {}};
    for (size_t i = 3; i < bgra.size(); i += 4)
        out.values.push_back(static_cast<unsigned char>(bgra[i]));
    return out;
}

std::vector<BYTE> ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using GdiPlusTextTest = GdiPlusFixture;

TEST_F(GdiPlusTextTest, PrivateCollectionReportsTheFilesFamilyAndMetrics)
{
    FreeTypeFace ft;
    ASSERT_NE(ft.get(), nullptr);
    const std::vector<BYTE> bytes = ReadFile(kFontFile);
    ASSERT_FALSE(bytes.empty());

    struct Source {
        const char* name;
        bool fromMemory;
    } sources[] = {{"file", false}, {"memory", true}};
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        GpFontCollection* collection = nullptr;
        ASSERT_EQ(GdipNewPrivateFontCollection(&collection), Ok);
        ASSERT_EQ(source.fromMemory ? GdipPrivateAddMemoryFont(collection, bytes.data(),
                                                               static_cast<INT>(bytes.size()))
                                    : GdipPrivateAddFontFile(collection, kFontFileW),
                  Ok);
        INT count = 0;
        ASSERT_EQ(GdipGetFontCollectionFamilyCount(collection, &count), Ok);
        ASSERT_EQ(count, 1);
        GpFontFamily* families[2] = {};
        INT found = 0;
        ASSERT_EQ(GdipGetFontCollectionFamilyList(collection, 2, families, &found), Ok);
        ASSERT_EQ(found, 1);

        WCHAR name[LF_FACESIZE] = {};
        ASSERT_EQ(GdipGetFamilyName(families[0], name, 0), Ok);
        EXPECT_EQ(std::u16string(name), u"DejaVu Sans");
        EXPECT_EQ(std::string(ft->family_name), "DejaVu Sans");
        UINT16 em = 0, ascent = 0;
        ASSERT_EQ(GdipGetEmHeight(families[0], FontStyleRegular, &em), Ok);
        ASSERT_EQ(GdipGetCellAscent(families[0], FontStyleRegular, &ascent), Ok);
        EXPECT_EQ(em, ft->units_per_EM);
        EXPECT_EQ(ascent, ft->ascender);

        // One file, one style: the others are not made up for a private family.
        BOOL available = FALSE;
        ASSERT_EQ(GdipIsStyleAvailable(families[0], FontStyleRegular, &available), Ok);
        EXPECT_TRUE(available);
        ASSERT_EQ(GdipIsStyleAvailable(families[0], FontStyleBold, &available), Ok);
        EXPECT_FALSE(available);
        GpFont* font = nullptr;
        EXPECT_EQ(GdipCreateFont(families[0], 12, FontStyleBold, UnitPixel, &font),
                  FontStyleNotFound);
        EXPECT_EQ(font, nullptr);
        ASSERT_EQ(GdipCreateFont(families[0], 12, FontStyleRegular, UnitPixel, &font), Ok);
        EXPECT_EQ(GdipDeleteFont(font), Ok);
        EXPECT_EQ(GdipDeleteFontFamily(families[0]), Ok); // the collection's: left alone
        EXPECT_EQ(GdipDeletePrivateFontCollection(&collection), Ok);
        EXPECT_EQ(collection, nullptr);
    }
}

TEST_F(GdiPlusTextTest, FilesWithoutAFaceAddNothing)
{
    const std::string junk = ::testing::TempDir() + "gdiplus-text-junk.ttf";
    {
        std::ofstream out(junk, std::ios::binary);
        out << "true, but not a font";
    }
    const std::u16string junkW(junk.begin(), junk.end());
    const std::string bytes = "\x00\x01\x00\x00 truncated";
    PrivateFontCollection collection;
    EXPECT_EQ(collection.AddFontFile(u"/nonexistent/font.ttf"), FileNotFound);
    EXPECT_EQ(collection.AddFontFile(junkW.c_str()), InvalidParameter);
    EXPECT_EQ(collection.AddMemoryFont(bytes.data(), static_cast<INT>(bytes.size())),
              InvalidParameter);
    EXPECT_EQ(collection.AddMemoryFont(nullptr, 10), InvalidParameter);
    EXPECT_EQ(collection.GetFamilyCount(), 0);
    std::remove(junk.c_str());
}

TEST_F(GdiPlusTextTest, DrawStringPutsTheGlyphsWhereFreeTypeDoes)
{
    FreeTypeFace ft;
    ASSERT_NE(ft.get(), nullptr);
    PrivateFontCollection collection;
    ASSERT_EQ(collection.AddFontFile(kFontFileW), Ok);
    FontFamily family(u"DejaVu Sans", &collection);
    ASSERT_EQ(family.GetLastStatus(), Ok);
    constexpr REAL kSize = 40;
    Font font(&family, kSize, FontStyleRegular, UnitPixel);
    ASSERT_EQ(font.GetLastStatus(), Ok);
    const double baseline =
        family.GetCellAscent(FontStyleRegular) * kSize / family.GetEmHeight(FontStyleRegular);

    Bitmap bitmap(160, 64, PixelFormat32bppARGB);
    {
        Graphics g(&bitmap);
        g.SetTextRenderingHint(TextRenderingHintAntiAlias);
        SolidBrush black(Color(0xFF000000));
        const RectF origin{0, 0, 0, 0};
        ASSERT_EQ(GdipDrawString(&g, u"Hxg", -1, &font, &origin, StringFormat::GenericTypographic(),
                                 &black),
                  Ok);
    }
    const Coverage drawn = AlphaOf(bitmap);
    const Coverage reference = RenderWithFreeType(ft.get(), "Hxg", kSize, baseline, 160, 64);

    // The H stands on the baseline: its lowest half-covered row is the one just above it.
    Coverage h = drawn;
    const InkBox all = InkOf(drawn, 128);
    for (int y = 0; y < h.height; ++y)
        for (int x = 0; x < h.width; ++x)
            if (x > all.left + 20) h.at(x, y) = 0;
    EXPECT_NEAR(InkOf(h, 128).bottom + 1, baseline, 1.0);

    const InkBox want = InkOf(reference, 128);
    EXPECT_NEAR(all.left, want.left, 1);
    EXPECT_NEAR(all.right, want.right, 1);
    EXPECT_NEAR(all.top, want.top, 1);
    EXPECT_NEAR(all.bottom, want.bottom, 1); // the g's descender
    // Both rasterise the same outlines by exact area coverage; cairo flattens curves to within a
    // tenth of a pixel first, which moves an edge pixel's coverage by a few levels.
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < drawn.values.size(); ++i) {
        const int d = std::abs(drawn.values[i] - reference.values[i]);
        sum += d;
        worst = std::max(worst, d);
    }
    RecordProperty("worst", worst);
    EXPECT_LE(sum / static_cast<double>(drawn.values.size()), 1.0);
    EXPECT_LE(worst, 24);
}

} // namespace
