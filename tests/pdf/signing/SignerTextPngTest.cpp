// Signer texts drawn into PNGs, decoded by libpng and measured by their ink.
#include "pdf/signing/SignerTextPng.h"

#include "platform/ui/WinUser.h"
#include "tests/pdf/signing/GrayPng.h"
#include "tests/support/GdiPlusFixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kInk = 128; // grey levels below this count as text

struct Box {
    // The starting values lie beyond any pixel, so the first ink pixel replaces all four through
    // min and max. Being inclusive, a box from 10 to 13 is 4 pixels wide with its centre at 11.5.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1; // inclusive; empty when x1 < 0
    bool Empty() const { return x1 < 0; }
    double Cx() const { return (x0 + x1) / 2.0; }
    double Cy() const { return (y0 + y1) / 2.0; }
};

Gray Render(const WCHAR* a, const WCHAR* b, UINT w, UINT h)
{
    BYTE* png = nullptr;
    UINT length = 0;
    // A failed call gives an empty Gray, which the callers notice when they check the size or the
    // ink.
    if (TransTextToPngImageData(a, b, w, h, &png, &length) != 0) return {};
    std::unique_ptr<BYTE[]> owned(png);
    return DecodePng(png, length);
}

// The bounds passed in are half-open, unlike the inclusive Box returned: y0 = 40 and y1 = 80
// search rows 40 to 79.
Box Ink(const Gray& g, int x0, int y0, int x1, int y1)
{
    Box b;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (g.At(x, y) < kInk) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
            }
    return b;
}

Box Ink(const Gray& g)
{
    return Ink(g, 0, 0, g.width, g.height);
}

// The part of g at (x, y) of w x h.
Gray Crop(const Gray& g, int x, int y, int w, int h)
{
    Gray c;
    c.width = w;
    c.height = h;
    // Pixels are appended row by row, because the tests compare px directly with that of a decoded
    // image.
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            c.px.push_back(static_cast<unsigned char>(g.At(x + i, y + j)));
    return c;
}

class SignerTextPng : public GdiPlusFixture {};

TEST_F(SignerTextPng, TwoTextsTakeHalvesAlongTheLongerSide)
{
    struct Case {
        const char* what;
        UINT w, h;
        int x2, y2; // where the second half starts
    } cases[] = {{"side by side", 200, 100, 100, 0}, {"stacked", 100, 200, 0, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gray both = Render(u"张三", u"Zelvane", c.w, c.h);
        // A start of 0 means that this side isn't divided, so the half takes all of it. For 200 x
        // 100, x2 = 100 gives hw = 100 and y2 = 0 gives hh = 100; the stacked case also comes to
        // 100 x 100.
        const int hw = c.x2 != 0 ? c.x2 : static_cast<int>(c.w);
        const int hh = c.y2 != 0 ? c.y2 : static_cast<int>(c.h);
        Gray first = Render(u"张三", nullptr, static_cast<UINT>(hw), static_cast<UINT>(hh));
        Gray second = Render(nullptr, u"Zelvane", static_cast<UINT>(hw), static_cast<UINT>(hh));
        ASSERT_EQ(static_cast<int>(c.w), both.width);
        // Without ink in both halves, the comparisons below could pass on blank images.
        ASSERT_FALSE(Ink(first).Empty());
        ASSERT_FALSE(Ink(second).Empty());
        // Each half must match, pixel for pixel, the same text drawn alone in an image of the
        // half's size.
        EXPECT_EQ(first.px, Crop(both, 0, 0, hw, hh).px);
        EXPECT_EQ(second.px, Crop(both, c.x2, c.y2, hw, hh).px);
    }
}

TEST_F(SignerTextPng, AShortTextIsDrawnAt48PixelsInTheMiddle)
{
    Gray g = Render(u"签名", nullptr, 400, 200);
    ASSERT_EQ(400, g.width);
    ASSERT_EQ(200, g.height);
    EXPECT_FALSE(g.alpha);
    Box b = Ink(g);
    ASSERT_FALSE(b.Empty());
    const int inkHeight = b.y1 - b.y0 + 1;
    EXPECT_GE(inkHeight, 36); // the ideographs of a 48-pixel face
    EXPECT_LE(inkHeight, 48);
    EXPECT_NEAR(200, b.Cx(), 4);
    EXPECT_NEAR(100, b.Cy(), 6);
}

TEST_F(SignerTextPng, NoTextGivesABlankWhiteImageAndTinySizesEnd)
{
    struct Case {
        const WCHAR* a;
        const WCHAR* b;
        UINT w, h;
    } cases[] = {{nullptr, nullptr, 30, 20},
                 {u"", u"", 30, 20},
                 {u"长长长长长长长长长长长长长长长长长长", u"Long text", 1, 1},
                 {u"A long signer text that cannot fit", nullptr, 3, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Gray g = Render(c.a, c.b, c.w, c.h);
        ASSERT_EQ(static_cast<int>(c.w), g.width);
        ASSERT_EQ(static_cast<int>(c.h), g.height);
        // Looking at the first text is enough for these rows, since those without it have no
        // second text either. A row with only a second text would need another test here. The rows
        // with text check just that the call returns an image of the size asked for.
        const bool blank = c.a == nullptr || *c.a == 0;
        if (blank) {
            EXPECT_TRUE(std::all_of(g.px.begin(), g.px.end(), [](int v) { return v == 255; }));
        }
    }
    BYTE* png = nullptr;
    UINT length = 0;
    // A zero width is refused with -1, and the output pointer keeps its null.
    EXPECT_EQ(-1, TransTextToPngImageData(u"a", nullptr, 0, 10, &png, &length));
    EXPECT_EQ(nullptr, png);
}

// A DC with the signer face selected at a fixed height, for the line splitting itself.
class TextLines : public SignerTextPng {
protected:
    void SetUp() override
    {
        SignerTextPng::SetUp();
        m_dc = CreateCompatibleDC(nullptr);
        // A negative height asks for a character height of 20 pixels; a positive one would ask for
        // the cell height, which includes internal leading.
        m_font = CreateFontW(-20, 0, 0, 0, FW_DONTCARE, 0, 0, 0, DEFAULT_CHARSET, OUT_TT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, 0, u"KaiTi");
        m_old = SelectObject(m_dc, m_font);
    }
    void TearDown() override
    {
        // The font must be out of the DC before it is deleted, so the earlier object goes back
        // first.
        SelectObject(m_dc, m_old);
        DeleteObject(m_font);
        DeleteDC(m_dc);
        SignerTextPng::TearDown();
    }
    LONG Width(const std::u16string& s)
    {
        RECT r{0, 0, 0, 0};
        // DT_CALCRECT only measures, widening the rectangle from its left edge at 0, so right is
        // the width. DT_NOPREFIX keeps an ampersand from being taken as an underline mark.
        DrawTextW(m_dc, s.c_str(), static_cast<int>(s.size()), &r,
                  DT_SINGLELINE | DT_NOPREFIX | DT_CALCRECT);
        return r.right;
    }
    std::vector<std::u16string> Split(const std::u16string& s, LONG width)
    {
        std::vector<std::u16string> lines;
        int lineHeight = 0;
        SplitTextToLines(m_dc, s.c_str(), RECT{0, 0, width, 100}, &lines, &lineHeight);
        // This runs for every split, so a line height is expected even when no line comes back, as
        // with empty text.
        EXPECT_GT(lineHeight, 0);
        return lines;
    }
    HDC m_dc = nullptr;
    HFONT m_font = nullptr;
    HGDIOBJ m_old = nullptr;
};

TEST_F(TextLines, BreaksAfterSpacesAndNonAsciiOrWhereTheWidthEnds)
{
    struct Case {
        const char* what;
        std::u16string text;
        // Measuring a string in the selected font keeps the cases independent of the face's actual
        // widths. "hello worl" is one letter short of the text, which forces the break after the
        // space.
        std::u16string widthOf; // the rectangle is as wide as this
        std::vector<std::u16string> lines;
    } cases[] = {
        {"fits", u"hello world", u"hello world", {u"hello world"}},
        {"after the space", u"hello world", u"hello worl", {u"hello ", u"world"}},
        {"ASCII run cut", u"abcdefghijklmnop", u"abcdefgh", {}},
        {"Chinese anywhere", u"中文签名测试一下", u"中文签", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LONG width = Width(c.widthOf);
        std::vector<std::u16string> lines = Split(c.text, width);
        // Rows without expected lines don't fix where the breaks fall. They check the rules
        // instead: at least two lines, none wider than the rectangle, and no character lost or
        // repeated when joined.
        if (!c.lines.empty()) {
            EXPECT_EQ(c.lines, lines);
            continue;
        }
        ASSERT_GE(lines.size(), 2u);
        std::u16string joined;
        for (const std::u16string& line : lines) {
            EXPECT_LE(Width(line), width);
            joined += line;
        }
        EXPECT_EQ(c.text, joined);
    }
}

TEST_F(TextLines, NothingWhenNotOneCharacterFits)
{
    for (LONG width : {0L, 1L, 3L}) {
        SCOPED_TRACE(width);
        // The result must be an empty list, not a line that overflows the width.
        EXPECT_TRUE(Split(u"中文abc", width).empty());
    }
    EXPECT_TRUE(Split(u"", 100).empty());
}

TEST_F(TextLines, ThreeLinesTakeSlotsOfAThirdLeftAligned)
{
    const RECT rect{0, 0, 70, 120};
    const std::u16string text = u"WWW WWW WWW";
    std::vector<std::u16string> lines;
    int height = 0;
    FitTextFontHeight(m_dc, text.c_str(), rect, &lines, &height);
    // The slot checks below assume three lines, so a fit that chose another number stops the test
    // here.
    ASSERT_EQ(3u, lines.size()) << "height " << height;

    HDC screen = GetDC(nullptr);
    // Made from the screen DC, because a new memory DC holds a monochrome bitmap and one
    // compatible with it would be monochrome too.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 70, 120);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(m_dc, bitmap);
    HBRUSH white = CreateSolidBrush(0xFFFFFF);
    // A new bitmap's contents aren't defined, so it is painted white before the text's ink is
    // measured.
    FillRect(m_dc, &rect, white);
    DeleteObject(white);
    DrawTextLines(m_dc, rect, text.c_str());
    // Taken out of the DC before its bits are read for the PNG, and before it is deleted.
    SelectObject(m_dc, old);
    BYTE* png = nullptr;
    UINT length = 0;
    ASSERT_EQ(0, GetPNGStreamFromHBITMAP(bitmap, &png, &length));
    DeleteObject(bitmap);
    std::unique_ptr<BYTE[]> owned(png);
    Gray g = DecodePng(png, length);
    ASSERT_EQ(120, g.height);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Each slot is 120 / 3 = 40 rows high. For i = 1 the search covers rows 40 to 79, and the
        // ink's centre must be within 4 of 60.
        Box b = Ink(g, 0, i * 40, 70, (i + 1) * 40);
        ASSERT_FALSE(b.Empty());
        EXPECT_NEAR(i * 40 + 20, b.Cy(), 4);
        EXPECT_LE(b.x0, 3);
    }
}

} // namespace
