// GDI+ text: fonts from a file, their design metrics and the glyphs DrawString lays down,
// checked against FreeType's own reading and rendering of the same file.
#include "platform/ui/GdiPlus.h"
#include "tests/support/FontPrograms.h"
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

// Checks GDI+ text against a second reading of the same font file. Each test opens the DejaVu face
// through the GDI+ classes or flat calls, works out the expected numbers from FreeType's design
// metrics, and compares families, advances, boxes or pixels. For pixels, both sides become a
// Coverage of the same layout, and InkOf reduces one to the box of its inked pixels.
// GdiPlusMeasureTest holds the face, collection, family, font and scratch surface that the
// measuring tests share.
constexpr char kFontFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Must name the same file as kFontFile: the expectations are read from one path and the results
// come from the other.
constexpr WCHAR kFontFileW[] = u"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The test's own reading of the font file.
class FreeTypeFace {
public:
    FreeTypeFace()
    {
        // When the library cannot be initialised the face is not opened and m_face stays null, so
        // users assert on get() first.
        if (FT_Init_FreeType(&m_library) == 0) FT_New_Face(m_library, kFontFile, 0, &m_face);
    }
    ~FreeTypeFace()
    {
        // The face goes before its library, because FT_Done_FreeType also destroys the faces the
        // library still owns, and releasing one after that would touch freed memory.
        if (m_face != nullptr) FT_Done_Face(m_face);
        if (m_library != nullptr) FT_Done_FreeType(m_library);
    }
    // Not copyable: a copy would hold the same two handles and release them a second time.
    FreeTypeFace(const FreeTypeFace&) = delete;
    FreeTypeFace& operator=(const FreeTypeFace&) = delete;
    // Does not check for null; reading a metric through it needs a face that opened.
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
    // Row by row from the top, width * height entries in the range 0 to 255. Held as int so that
    // sums and differences of two pixels neither wrap nor need casts.
    std::vector<int> values;
    // No bounds check: callers keep x and y inside the picture. In a picture 160 wide, (3, 2) is
    // entry 2 * 160 + 3 = 323.
    int& at(int x, int y) { return values[static_cast<size_t>(y) * width + x]; }
    int at(int x, int y) const { return values[static_cast<size_t>(y) * width + x]; }
};

struct InkBox {
    // Starts inside out, so the first inked pixel sets all four sides. With no ink at all, right
    // and bottom stay at -1 and left stays beyond right.
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1; // inclusive
};

// The smallest box around the pixels whose coverage is at least the threshold: 128 takes pixels
// about half covered or more, 1 takes the faintest edge too.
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
    // The size is given in 1/64 point, and at 72 dpi a point is a pixel: 40 becomes 2560, an em of
    // 40 pixels. A width of 0 means the same as the height.
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(size * 64), 72, 72);
    double pen = 0;
    for (const char* p = text; *p != 0; ++p) {
        const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<unsigned char>(*p));
        // The fraction of the pen position shifts the outline itself, in 1/64 pixel, and the whole
        // part is added to the bitmap's place below. A pen at 30.25 gives a shift of 16 and a
        // start at 30. FreeType's y axis points up, so the baseline's fraction is negated to move
        // the glyph down.
        FT_Vector delta{static_cast<FT_Pos>(std::lround((pen - std::floor(pen)) * 64)),
                        -static_cast<FT_Pos>(std::lround((baseline - std::floor(baseline)) * 64))};
        // The transform is applied while a glyph loads, so it has to be set before FT_Load_Glyph,
        // anew for each pen position.
        FT_Set_Transform(face, nullptr, &delta);
        if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0) continue;
        const FT_GlyphSlot slot = face->glyph;
        const int x0 = static_cast<int>(std::floor(pen)) + slot->bitmap_left;
        // bitmap_top counts upwards from the baseline to the bitmap's first row, while rows here
        // count downwards, hence the subtraction.
        const int y0 = static_cast<int>(std::floor(baseline)) - slot->bitmap_top;
        for (unsigned r = 0; r < slot->bitmap.rows; ++r)
            for (unsigned c = 0; c < slot->bitmap.width; ++c) {
                const int x = x0 + static_cast<int>(c), y = y0 + static_cast<int>(r);
                // Glyph pixels outside the canvas are dropped, since at() would index outside the
                // vector.
                if (x < 0 || y < 0 || x >= width || y >= height) continue;
                int& v = out.at(x, y);
                // Neighbouring glyphs may share an edge pixel: their coverages add up, held at
                // 255. The source row is found by pitch, which may be larger than the width.
                v = std::min(255, v + slot->bitmap.buffer[r * slot->bitmap.pitch + c]);
            }
        FT_Fixed advance = 0;
        // FT_LOAD_NO_SCALE gives the advance in design units, free of rounding to pixels. An
        // advance of 1024 in an em of 2048 moves the pen by 20 pixels at size 40.
        FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance);
        pen += advance * size / face->units_per_EM;
    }
    // The transform stays with the face, so it is reset here; otherwise later loads through the
    // same face would be shifted.
    FT_Set_Transform(face, nullptr, nullptr);
    return out;
}

// The alpha of every pixel of a bitmap drawn on transparent.
Coverage AlphaOf(Bitmap& bitmap)
{
    const std::string bgra = LockedPixels(bitmap);
    // Starts with no values, and the loop appends one per pixel. This relies on the locked bytes
    // being four per pixel with nothing between the rows.
    Coverage out{static_cast<int>(bitmap.GetWidth()), static_cast<int>(bitmap.GetHeight()), {}};
    // Alpha is the fourth byte of each blue, green, red, alpha group. The cast to unsigned char
    // keeps 0xFF at 255 where char is signed; it would otherwise become -1 and count as no ink.
    for (size_t i = 3; i < bgra.size(); i += 4)
        out.values.push_back(static_cast<unsigned char>(bgra[i]));
    return out;
}

// A file that cannot be opened gives an empty vector and no error, so the caller asserts that
// there are bytes.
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

    // Both ways into a collection run through the same checks and must give the same family,
    // metrics and styles.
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
        // Room for two families where one is expected, so that found reports the collection's
        // number and not the size of the array.
        GpFontFamily* families[2] = {};
        INT found = 0;
        ASSERT_EQ(GdipGetFontCollectionFamilyList(collection, 2, families, &found), Ok);
        ASSERT_EQ(found, 1);

        WCHAR name[LF_FACESIZE] = {};
        ASSERT_EQ(GdipGetFamilyName(families[0], name, 0), Ok);
        EXPECT_EQ(std::u16string(name), u"DejaVu Sans");
        // Ties the literal name above to what the file itself says.
        EXPECT_EQ(std::string(ft->family_name), "DejaVu Sans");
        UINT16 em = 0, ascent = 0;
        ASSERT_EQ(GdipGetEmHeight(families[0], FontStyleRegular, &em), Ok);
        ASSERT_EQ(GdipGetCellAscent(families[0], FontStyleRegular, &ascent), Ok);
        // Both values are design units straight from the file, so they match exactly, with no
        // tolerance.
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
        // The same family, size and unit with the regular style succeeds, which shows that the
        // refusal above was about the style alone.
        ASSERT_EQ(GdipCreateFont(families[0], 12, FontStyleRegular, UnitPixel, &font), Ok);
        EXPECT_EQ(GdipDeleteFont(font), Ok);
        EXPECT_EQ(GdipDeleteFontFamily(families[0]), Ok); // the collection's: left alone
        // Takes the address of the pointer and clears it, as the next check shows. The family is
        // deleted before this, while its collection still exists.
        EXPECT_EQ(GdipDeletePrivateFontCollection(&collection), Ok);
        EXPECT_EQ(collection, nullptr);
    }
}

TEST_F(GdiPlusTextTest, FilesWithoutAFaceAddNothing)
{
    const std::string junk = ::testing::TempDir() + "gdiplus-text-junk.ttf";
    {
        // The stream lives in its own block, so the bytes are flushed and the file closed before
        // the collection opens it.
        std::ofstream out(junk, std::ios::binary);
        out << "true, but not a font";
    }
    // Widens byte by byte, which is right only for an ASCII path.
    const std::u16string junkW(junk.begin(), junk.end());
    const std::string bytes = "\x00\x01\x00\x00 truncated";
    PrivateFontCollection collection;
    // A path that does not exist and a file that holds no font are told apart: FileNotFound here,
    // InvalidParameter for the junk file.
    EXPECT_EQ(collection.AddFontFile(u"/nonexistent/font.ttf"), FileNotFound);
    EXPECT_EQ(collection.AddFontFile(junkW.c_str()), InvalidParameter);
    EXPECT_EQ(collection.AddMemoryFont(bytes.data(), static_cast<INT>(bytes.size())),
              InvalidParameter);
    EXPECT_EQ(collection.AddMemoryFont(nullptr, 10), InvalidParameter);
    // Failed additions must leave no family behind in the collection.
    EXPECT_EQ(collection.GetFamilyCount(), 0);
    std::remove(junk.c_str());
}

// A Type 1 or bare CFF program reaches its glyphs through its own encoding, not Unicode: the
// collection refuses it, from a file or from memory, as it takes only TrueType and OpenType
// (CFF outlines in an OpenType file included).
TEST_F(GdiPlusTextTest, OnlyTrueTypeAndOpenTypeFontsAreTaken)
{
    const std::string type1 = std::string(kUrwType1Dir) + "NimbusSans-Regular.t1";
    const std::string openType = std::string(kUrwOpenTypeDir) + "NimbusSans-Regular.otf";
    // The bare CFF program is cut out of the OpenType file used below, so the same outlines are
    // refused on their own and taken inside their wrapper. The leading :: picks the global
    // ReadFile, which gives a string, over this namespace's own, which gives a vector of BYTE.
    const std::string cff = SfntTable(::ReadFile(openType), "CFF ");
    // An empty program would not test the refusal of its format, so both inputs must have been
    // read first.
    ASSERT_FALSE(cff.empty());
    const std::string program = ::ReadFile(type1);
    ASSERT_FALSE(program.empty());
    auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };

    PrivateFontCollection refused;
    EXPECT_EQ(NotTrueTypeFont, refused.AddFontFile(wide(type1).c_str()));
    EXPECT_EQ(NotTrueTypeFont,
              refused.AddMemoryFont(program.data(), static_cast<INT>(program.size())));
    EXPECT_EQ(NotTrueTypeFont, refused.AddMemoryFont(cff.data(), static_cast<INT>(cff.size())));
    EXPECT_EQ(0, refused.GetFamilyCount());

    // A second collection, so the count of 2 comes from these two files alone.
    PrivateFontCollection taken;
    EXPECT_EQ(Ok, taken.AddFontFile(wide(openType).c_str()));
    EXPECT_EQ(Ok, taken.AddFontFile(kFontFileW));
    EXPECT_EQ(2, taken.GetFamilyCount());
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
    // With the layout at the origin, the baseline lies one ascent below the top. For example, an
    // ascent of 1900 in an em of 2048 gives 37.1 pixels at size 40.
    const double baseline =
        family.GetCellAscent(FontStyleRegular) * kSize / family.GetEmHeight(FontStyleRegular);

    Bitmap bitmap(160, 64, PixelFormat32bppARGB);
    {
        // The Graphics is gone by the end of this block, before the pixels are read.
        Graphics g(&bitmap);
        g.SetTextRenderingHint(TextRenderingHintAntiAlias);
        // Opaque black on a transparent bitmap: each pixel's alpha is then the glyph coverage that
        // FreeType reports.
        SolidBrush black(Color(0xFF000000));
        // A rectangle of no width and height sets only the starting point; the text is neither
        // wrapped nor cut.
        const RectF origin{0, 0, 0, 0};
        ASSERT_EQ(GdipDrawString(&g, u"Hxg", -1, &font, &origin, StringFormat::GenericTypographic(),
                                 &black),
                  Ok);
    }
    const Coverage drawn = AlphaOf(bitmap);
    // Uses the bitmap's own width and height, since the two pictures are compared entry by entry
    // below.
    const Coverage reference = RenderWithFreeType(ft.get(), "Hxg", kSize, baseline, 160, 64);

    // The H stands on the baseline: its lowest half-covered row is the one just above it.
    Coverage h = drawn;
    const InkBox all = InkOf(drawn, 128);
    // Clears everything more than 20 pixels right of the first ink, so that the descender of the g
    // cannot set the lowest row.
    for (int y = 0; y < h.height; ++y)
        for (int x = 0; x < h.width; ++x)
            if (x > all.left + 20) h.at(x, y) = 0;
    // bottom is inclusive, so the lower edge of the ink is one further: a last row of 36 ends at
    // 37.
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
    // The two limits catch different faults. The mean over 160 * 64 = 10240 pixels allows a total
    // difference of 10240 and fails when a glyph is shifted; the limit on the worst pixel fails on
    // a single wrong spot that the mean would hide.
    EXPECT_LE(sum / static_cast<double>(drawn.values.size()), 1.0);
    EXPECT_LE(worst, 24);
}

// The laid-out advance of an ASCII text at `size` pixels per em, from FreeType's design advances.
double AdvanceOf(FT_Face face, const char* text, double size)
{
    // Adds the plain advances with no kerning and no rounding between glyphs, so the tests expect
    // GDI+ to lay text out in the same way.
    double sum = 0;
    for (const char* p = text; *p != 0; ++p) {
        FT_Fixed advance = 0;
        FT_Get_Advance(face, FT_Get_Char_Index(face, static_cast<unsigned char>(*p)),
                       FT_LOAD_NO_SCALE, &advance);
        sum += static_cast<double>(advance) * size / face->units_per_EM;
    }
    return sum;
}

class GdiPlusMeasureTest : public GdiPlusFixture {
protected:
    void SetUp() override
    {
        GdiPlusFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the tests use the face and
        // the font without checking them again.
        ASSERT_NE(m_ft.get(), nullptr);
        ASSERT_EQ(m_collection.AddFontFile(kFontFileW), Ok);
        m_family = std::make_unique<FontFamily>(u"DejaVu Sans", &m_collection);
        m_font = std::make_unique<Font>(m_family.get(), kSize, FontStyleRegular, UnitPixel);
        ASSERT_EQ(m_font->GetLastStatus(), Ok);
        // Line spacing scaled from design units to pixels and left unrounded; heights are expected
        // as whole multiples of it.
        m_lineHeight = m_family->GetLineSpacing(FontStyleRegular) * kSize /
                       m_family->GetEmHeight(FontStyleRegular);
    }
    double Advance(const char* text) const { return AdvanceOf(m_ft.get(), text, kSize); }

    static constexpr REAL kSize = 20;
    // The order of the members matters: the family is made from the collection and the font from
    // the family, and they are destroyed in reverse. In the same way m_graphics needs m_bitmap
    // built before it.
    FreeTypeFace m_ft;
    PrivateFontCollection m_collection;
    std::unique_ptr<FontFamily> m_family;
    std::unique_ptr<Font> m_font;
    double m_lineHeight = 0;
    // Far smaller than the measured texts on purpose or not, it does no harm: measuring is limited
    // by the layout rectangle, not by the surface.
    Bitmap m_bitmap{8, 8, PixelFormat32bppARGB};
    Graphics m_graphics{&m_bitmap};
};

TEST_F(GdiPlusMeasureTest, MeasureStringFollowsTheDesignAdvancesAndTheFormat)
{
    StringFormat typographic(StringFormat::GenericTypographic());
    StringFormat trailing(StringFormat::GenericTypographic());
    // Adds its flag to those the typographic format already has, while noWrap below replaces them
    // all. Each is a copy, so the shared generic format is not changed.
    trailing.SetFormatFlags(trailing.GetFormatFlags() | StringFormatFlagsMeasureTrailingSpaces);
    StringFormat noWrap(StringFormat::GenericTypographic());
    noWrap.SetFormatFlags(StringFormatFlagsNoWrap);
    // 20 / 6 = 3.33 pixels on each side, so the default format measures 6.67 wider than the bare
    // advance.
    const double pad = kSize / 6.0;
    struct Case {
        const char* name;
        const WCHAR* text;
        RectF layout;
        const StringFormat* format;
        // The expected left edge and width. Of several lines the widest counts, which is why both
        // two-line cases expect the width of "Hello".
        double x, width;
        int lines;
    } cases[] = {
        {"typographic", u"Hello", {3, 4, 0, 0}, &typographic, 3, Advance("Hello"), 1},
        {"default pads a sixth of an em",
         u"Hello",
         {3, 4, 0, 0},
         nullptr,
         3,
         Advance("Hello") + 2 * pad,
         1},
        {"trailing spaces left out", u"Hi  ", {0, 0, 0, 0}, &typographic, 0, Advance("Hi"), 1},
        {"trailing spaces measured", u"Hi  ", {0, 0, 0, 0}, &trailing, 0, Advance("Hi  "), 1},
        {"line feeds", u"Hi\r\nHello", {0, 0, 0, 0}, &typographic, 0, Advance("Hello"), 2},
        {"wraps between words", u"Hi Hello", {0, 0, 60, 0}, &typographic, 0, Advance("Hello"), 2},
        {"no wrap", u"Hi Hello", {0, 0, 60, 0}, &noWrap, 0, Advance("Hi Hello"), 1},
        {"empty", u"", {5, 6, 0, 0}, &typographic, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RectF box{};
        // Start at -1, a value no case expects, so an output the call leaves alone is noticed.
        INT fitted = -1, lines = -1;
        ASSERT_EQ(m_graphics.MeasureString(c.text, -1, m_font.get(), c.layout, c.format, &box,
                                           &fitted, &lines),
                  Ok);
        EXPECT_NEAR(box.X, c.x, 1e-3);
        EXPECT_NEAR(box.Y, c.layout.Y, 1e-3);
        EXPECT_NEAR(box.Width, c.width, 1e-3);
        // The empty text has no lines, so its box has no height, though it keeps its position.
        EXPECT_NEAR(box.Height, c.lines * m_lineHeight, 1e-3);
        EXPECT_EQ(lines, c.lines);
        // All characters count as fitted, including trailing spaces left out of the width and line
        // breaks: "Hi\r\nHello" gives 9.
        EXPECT_EQ(fitted, static_cast<INT>(std::u16string(c.text).size()));
    }
}

TEST_F(GdiPlusMeasureTest, FontSizesFollowTheFontAndPageUnits)
{
    struct Case {
        Unit fontUnit;
        REAL size;
        Unit pageUnit;
        REAL pageScale;
        // The em expected after conversion. 15 points at 96 dpi are 15 * 96 / 72 = 20 pixels. With
        // points as page unit at scale 1, a world unit is 96 / 72 pixels, so a 20 pixel font is 15
        // units; scale 72 / 96 brings a unit back to one pixel. A font in world units stays 20
        // whatever the page.
        double em; // world units
    } cases[] = {
        {UnitPixel, 20, UnitDisplay, 1, 20},        {UnitPoint, 15, UnitDisplay, 1, 20}, // 96 dpi
        {UnitPixel, 20, UnitPoint, 72.0f / 96, 20}, {UnitPixel, 20, UnitPoint, 1, 15},
        {UnitWorld, 20, UnitPoint, 1, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fontUnit << " " << c.pageUnit << " " << c.pageScale);
        // A fresh Graphics per case, so no page unit or scale carries over to the next one or to
        // m_graphics.
        Graphics g(&m_bitmap);
        g.SetPageUnit(c.pageUnit);
        g.SetPageScale(c.pageScale);
        Font font(m_family.get(), c.size, FontStyleRegular, c.fontUnit);
        RectF box{};
        ASSERT_EQ(g.MeasureString(u"Hello", -1, &font, RectF{0, 0, 0, 0},
                                  StringFormat::GenericTypographic(), &box),
                  Ok);
        EXPECT_NEAR(box.Width, AdvanceOf(m_ft.get(), "Hello", c.em), 1e-3);
    }
}

TEST_F(GdiPlusMeasureTest, CharacterRangesGiveEachRangesBox)
{
    StringFormat format(StringFormat::GenericTypographic());
    // Pairs of first character and length: "H", "ell", "o", and an empty range, which has to give
    // an empty region.
    const CharacterRange ranges[] = {{0, 1}, {1, 3}, {4, 1}, {2, 0}};
    ASSERT_EQ(format.SetMeasurableCharacterRanges(4, ranges), Ok);
    Region regions[4];
    ASSERT_EQ(m_graphics.MeasureCharacterRanges(u"Hello", 5, m_font.get(), RectF{10, 2, 0, 0},
                                                &format, 4, regions),
              Ok);
    const double expected[][2] = {
        {0, Advance("H")}, {Advance("H"), Advance("ell")}, {Advance("Hell"), Advance("o")}};
    // Region bounds are kept to cairo's fixed-point grid.
    constexpr double kGrid = 1.0 / 256;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        RectF b{};
        ASSERT_EQ(regions[i].GetBounds(&b, &m_graphics), Ok);
        // Boxes are placed by the layout rectangle, whose left edge is 10: "ell" starts at 10 plus
        // the advance of "H".
        EXPECT_NEAR(b.X, 10 + expected[i][0], kGrid);
        EXPECT_NEAR(b.Width, expected[i][1], kGrid);
        EXPECT_NEAR(b.Y, 2, kGrid);
        EXPECT_NEAR(b.Height, m_lineHeight, kGrid);
    }
    EXPECT_TRUE(regions[3].IsEmpty(&m_graphics));

    // The flat call fills the caller's regions the same way.
    GpRegion* flat = nullptr;
    // The flat call fills regions the caller has already created, and the caller deletes them
    // afterwards.
    ASSERT_EQ(GdipCreateRegion(&flat), Ok);
    ASSERT_EQ(format.SetMeasurableCharacterRanges(1, &ranges[1]), Ok);
    ASSERT_EQ(GdipMeasureCharacterRanges(&m_graphics, u"Hello", -1, m_font.get(), RectF{0, 0, 0, 0},
                                         &format, 1, &flat),
              Ok);
    RectF b{};
    ASSERT_EQ(GdipGetRegionBounds(flat, &m_graphics, &b), Ok);
    EXPECT_NEAR(b.Width, Advance("ell"), kGrid);
    GdipDeleteRegion(flat);

    // Ranges past the text, more ranges than regions, more ranges than a format holds.
    const CharacterRange past{3, 5};
    // The format accepts this range because it does not know the text yet. Measuring refuses it,
    // as 3 + 5 = 8 goes past the 5 characters.
    ASSERT_EQ(format.SetMeasurableCharacterRanges(1, &past), Ok);
    EXPECT_EQ(m_graphics.MeasureCharacterRanges(u"Hello", 5, m_font.get(), RectF{0, 0, 0, 0},
                                                &format, 1, regions),
              InvalidParameter);
    // The array has four regions, but the count passed is 1, fewer than the format's two ranges.
    ASSERT_EQ(format.SetMeasurableCharacterRanges(2, ranges), Ok);
    EXPECT_EQ(m_graphics.MeasureCharacterRanges(u"Hello", 5, m_font.get(), RectF{0, 0, 0, 0},
                                                &format, 1, regions),
              InvalidParameter);
    std::vector<CharacterRange> many(kMaxMeasurableCharacterRanges + 1, CharacterRange{0, 1});
    EXPECT_EQ(format.SetMeasurableCharacterRanges(static_cast<INT>(many.size()), many.data()),
              ValueOverflow);
}

TEST_F(GdiPlusMeasureTest, DrawStringFollowsTheWorldTransform)
{
    // The same text drawn plainly and moved: the ink moves by whole pixels exactly.
    auto ink = [&](const Matrix& world) {
        // A new bitmap for each call, so the ink of one drawing cannot widen the box of another.
        Bitmap bitmap(120, 120, PixelFormat32bppARGB);
        {
            Graphics g(&bitmap);
            g.SetTextRenderingHint(TextRenderingHintAntiAlias);
            g.SetTransform(&world);
            SolidBrush black(Color(0xFF000000));
            g.DrawString(u"Hg", -1, m_font.get(), RectF{0, 0, 0, 0},
                         StringFormat::GenericTypographic(), &black);
        }
        return InkOf(AlphaOf(bitmap), 128);
    };
    const InkBox plain = ink(Matrix());
    const InkBox moved = ink(Matrix(1, 0, 0, 1, 30, 40));
    // Exact equality holds because a whole-pixel move leaves the glyphs at the same place within
    // their pixels, so the same edge pixels pass the threshold.
    EXPECT_EQ(moved.left, plain.left + 30);
    EXPECT_EQ(moved.top, plain.top + 40);
    EXPECT_EQ(moved.bottom, plain.bottom + 40);
    // A quarter turn about the origin, then moved into view: x' = 100 - y, y' = x.
    const InkBox turned = ink(Matrix(0, 1, -1, 0, 100, 0));
    EXPECT_NEAR(turned.top, plain.left, 1);
    EXPECT_NEAR(turned.bottom, plain.right, 1);
    // The extra 1 comes from inclusive pixels: row 20 covers y from 20 to 21, which turns into x
    // from 79 to 80, that is column 79 = 100 - 20 - 1.
    EXPECT_NEAR(turned.left, 100 - plain.bottom - 1, 1);
    EXPECT_NEAR(turned.right, 100 - plain.top - 1, 1);
}

TEST_F(GdiPlusMeasureTest, InstalledFamiliesComeThroughFontconfigUnderTheAskedName)
{
    struct Case {
        const WCHAR* name;
        // What looking up the family alone gives. The Font made from the same name must succeed in
        // every case.
        Status family;
    } cases[] = {
        {u"DejaVu Sans", Ok}, {u"dejavu sans mono", Ok}, {u"No Such Face", FontFamilyNotFound}};
    for (const Case& c : cases) {
        const std::u16string name(c.name);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        FontFamily family(c.name);
        EXPECT_EQ(family.GetLastStatus(), c.family);
        if (c.family == Ok) {
            EXPECT_TRUE(family.IsStyleAvailable(FontStyleBoldItalic)); // made up where missing
            EXPECT_GT(family.GetEmHeight(FontStyleRegular), 0);
        }
        // A font always comes out: an unknown name draws with the generic sans-serif family.
        Font font(c.name, 16, FontStyleBold | FontStyleUnderline, UnitPixel);
        ASSERT_EQ(font.GetLastStatus(), Ok);
        LOGFONTW lf{};
        ASSERT_EQ(font.GetLogFontW(&m_graphics, &lf), Ok);
        // The name asked for is kept as it was spelt, even when another family stands in for it.
        EXPECT_EQ(std::u16string(lf.lfFaceName), c.name);
        // A negative height is the GDI way of giving the em height and not the cell height: -16 is
        // an em of 16 pixels.
        EXPECT_EQ(lf.lfHeight, -16);
        EXPECT_EQ(lf.lfWeight, FW_BOLD);
        EXPECT_EQ(lf.lfUnderline, 1);
        EXPECT_EQ(lf.lfItalic, 0);
        // And the font a LOGFONT describes is the same font again.
        Font again(nullptr, &lf);
        ASSERT_EQ(again.GetLastStatus(), Ok);
        EXPECT_EQ(again.GetSize(), 16);
        EXPECT_EQ(again.GetUnit(), UnitPixel);
        EXPECT_EQ(again.GetStyle(), FontStyleBold | FontStyleUnderline);
        RectF a{}, b{};
        m_graphics.MeasureString(u"Hello", -1, &font, PointF{0, 0}, nullptr, &a);
        m_graphics.MeasureString(u"Hello", -1, &again, PointF{0, 0}, nullptr, &b);
        // Rules out two failed measurements, whose widths of 0 would be equal too.
        EXPECT_GT(a.Width, 0);
        EXPECT_FLOAT_EQ(a.Width, b.Width);
    }
}

TEST_F(GdiPlusMeasureTest, CharactersTheFontLacksComeFromAFallbackFace)
{
    // The CJK face the tests' font configuration has, read by FreeType for its advance.
    FT_Library library = nullptr;
    // Opened by hand, as FreeTypeFace only reads the DejaVu file. Index 0 takes the first face of
    // the collection.
    FT_Face cjk = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    ASSERT_EQ(FT_New_Face(library, "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0, &cjk), 0);
    FT_Fixed advance = 0;
    FT_Get_Advance(cjk, FT_Get_Char_Index(cjk, 0x4E2D), FT_LOAD_NO_SCALE, &advance);
    // Worked out before the face is released, since units_per_EM is read from it.
    const double cjkWidth = static_cast<double>(advance) * kSize / cjk->units_per_EM;
    FT_Done_Face(cjk);
    FT_Done_FreeType(library);

    Font latin(u"DejaVu Sans", kSize, FontStyleRegular, UnitPixel);
    StringFormat noFallback(StringFormat::GenericTypographic());
    noFallback.SetFormatFlags(noFallback.GetFormatFlags() | StringFormatFlagsNoFontFallback);
    RectF with{}, without{};
    ASSERT_EQ(m_graphics.MeasureString(u"H\u4E2D", -1, &latin, PointF{0, 0},
                                       StringFormat::GenericTypographic(), &with),
              Ok);
    ASSERT_EQ(m_graphics.MeasureString(u"H\u4E2D", -1, &latin, PointF{0, 0}, &noFallback, &without),
              Ok);
    // Each character is measured in its own face: the H with DejaVu's advance, the other with the
    // CJK face's, both scaled to the same em.
    EXPECT_NEAR(with.Width, Advance("H") + cjkWidth, 1e-3);
    EXPECT_GT(std::abs(without.Width - with.Width), 0.5); // the font's missing-glyph box

    // And the character is drawn: ink right of the H.
    Bitmap bitmap(80, 40, PixelFormat32bppARGB);
    {
        Graphics g(&bitmap);
        SolidBrush black(Color(0xFF000000));
        ASSERT_EQ(g.DrawString(u"H\u4E2D", -1, &latin, PointF{0, 0},
                               StringFormat::GenericTypographic(), &black),
                  Ok);
    }
    const InkBox ink = InkOf(AlphaOf(bitmap), 128);
    // The limit lies half way into the second character's advance, where the ink of the H does not
    // reach.
    EXPECT_GT(ink.right, Advance("H") + cjkWidth / 2);
}

TEST_F(GdiPlusMeasureTest, LayoutRectanglesClipAndLimitLines)
{
    // A line too long for the rectangle is clipped to it unless the format says not to.
    const double width = Advance("H") * 1.5;
    for (const bool clip : {true, false}) {
        SCOPED_TRACE(clip);
        StringFormat format(StringFormat::GenericTypographic());
        // No wrapping, so that the line runs past the rectangle's right side and is not broken to
        // fit it.
        format.SetFormatFlags(StringFormatFlagsNoWrap | (clip ? 0 : StringFormatFlagsNoClip));
        Bitmap bitmap(100, 40, PixelFormat32bppARGB);
        {
            Graphics g(&bitmap);
            SolidBrush black(Color(0xFF000000));
            ASSERT_EQ(g.DrawString(u"HHHH", -1, m_font.get(),
                                   RectF{0, 0, static_cast<REAL>(width), 40}, &format, &black),
                      Ok);
        }
        // A threshold of 1 counts even faint edge pixels, so the clipped case fails on the
        // slightest ink beyond the rectangle.
        const InkBox ink = InkOf(AlphaOf(bitmap), 1);
        if (clip)
            EXPECT_LE(ink.right, width);
        else
            EXPECT_GT(ink.right, Advance("HHH"));
    }
    // Only whole lines with the line limit.
    const auto height = static_cast<REAL>(1.5 * m_lineHeight);
    // The rectangle is one and a half lines high. With the limit the second line does not fit
    // whole and is not counted; without it the part that shows is enough to make 2.
    for (const bool limit : {true, false}) {
        SCOPED_TRACE(limit);
        StringFormat format(limit ? StringFormatFlagsLineLimit : 0);
        RectF box{};
        INT lines = 0;
        ASSERT_EQ(m_graphics.MeasureString(u"A\nB", -1, m_font.get(), RectF{0, 0, 100, height},
                                           &format, &box, nullptr, &lines),
                  Ok);
        EXPECT_EQ(lines, limit ? 1 : 2);
    }
}

} // namespace
