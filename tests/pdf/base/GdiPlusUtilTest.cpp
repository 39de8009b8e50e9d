// Text measuring through GDI+ and the small drawing helpers of the viewer's windows.
#include "pdf/base/GdiPlusUtil.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Gdiplus;

namespace {

class GdiPlusUtilTest : public testing::Test {
protected:
    void SetUp() override
    {
        GdiplusStartupInput in;
        ASSERT_EQ(GdiplusStartup(&m_token, &in, nullptr), Ok);
    }
    void TearDown() override { GdiplusShutdown(m_token); }

    // Alive for the whole test.
    Font* MakeFont(const WCHAR* face, INT style = FontStyleRegular)
    {
        // Twenty pixels whatever the resolution. The vector holds pointers, so growing it moves no
        // Font and the addresses handed out earlier stay good.
        m_fonts.push_back(std::make_unique<Font>(face, 20, style, UnitPixel));
        return m_fonts.back().get();
    }

    ULONG_PTR m_token = 0;
    // Declared before m_graphics, which draws on it: members are built in this order and destroyed
    // in reverse.
    Bitmap m_bitmap{8, 8, PixelFormat32bppARGB};
    Graphics m_graphics{&m_bitmap};
    std::vector<std::unique_ptr<Font>> m_fonts;
};

// The reference the helpers are compared with: GDI+ itself, with -1 for a null-terminated text and
// an empty layout rectangle so that nothing wraps or is cut. A null format means the GDI+ default.
RectF GdiplusMeasure(Graphics& g, Font* f, const WCHAR* s, const StringFormat* format)
{
    RectF box{};
    EXPECT_EQ(g.MeasureString(s, -1, f, RectF{0, 0, 0, 0}, format, &box), Ok);
    return box;
}

// Starts at a value that is neither a length nor the -1 the test passes, so a callback that never
// ran differs from one that was handed -1 unchanged.
int g_lastLength = -2;
RectF RecordLength(Graphics*, Font*, const WCHAR*, int len)
{
    g_lastLength = len;
    return RectF{0, 0, 0, 0};
}

// The first call goes through RecordLength, which sees 3 only if -1 was resolved before the
// callback ran. The second leaves out both length and callback and must equal the accurate measure
// exactly, not just nearly.
TEST_F(GdiPlusUtilTest, MeasureTextTakesTheLengthFromTheTextAndMeasuresAccuratelyByDefault)
{
    Font* font = MakeFont(u"DejaVu Sans");
    MeasureText(&m_graphics, font, u"abc", -1, RecordLength);
    EXPECT_EQ(g_lastLength, 3);
    const RectF byDefault = MeasureText(&m_graphics, font, u"abc");
    const RectF accurate = MeasureTextAccurate(&m_graphics, font, u"abc", 3);
    EXPECT_EQ(byDefault.Width, accurate.Width);
    EXPECT_EQ(byDefault.Height, accurate.Height);
}

TEST_F(GdiPlusUtilTest, MeasureTextAccurateWidensTheRangeByAFifthPerCharacterAndOne)
{
    Font* font = MakeFont(u"DejaVu Sans");
    StringFormat withSpaces(StringFormat::GenericTypographic());
    // Without this flag GDI+ leaves trailing spaces out of the width, and "a  " would be compared
    // with the width of "a" alone.
    withSpaces.SetFormatFlags(withSpaces.GetFormatFlags() | StringFormatFlagsMeasureTrailingSpaces);
    struct Case {
        const WCHAR* text;
        // One unit plus 0.2 for each character, spaces included: "a  " has three, so 1 + 3 * 0.2 =
        // 1.6, and "Hello" has five, so 2.0.
        double extra;
    } cases[] = {{u"H", 1.2}, {u"a  ", 1.6}, {u"Hello", 2.0}};
    // Region bounds are kept to cairo's fixed-point grid.
    constexpr double kGrid = 1.0 / 256;
    for (const Case& c : cases) {
        const std::u16string text(c.text);
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        const RectF plain = GdiplusMeasure(m_graphics, font, c.text, &withSpaces);
        const RectF got =
            MeasureTextAccurate(&m_graphics, font, c.text, static_cast<int>(text.size()));
        EXPECT_NEAR(got.Width, plain.Width + c.extra, kGrid);
        EXPECT_NEAR(got.Height, plain.Height, kGrid);
    }
    // The widening does not apply to an empty text: the formula would give a width of 1 for no
    // characters, but the box must be all zero.
    const RectF empty = MeasureTextAccurate(&m_graphics, font, u"", 0);
    EXPECT_EQ(empty.X, 0);
    EXPECT_EQ(empty.Y, 0);
    EXPECT_EQ(empty.Width, 0);
    EXPECT_EQ(empty.Height, 0);
}

TEST_F(GdiPlusUtilTest, MeasureTextQuickNarrowsProportionalFontsOnly)
{
    struct Case {
        const WCHAR* face;
        INT style;
        const WCHAR* text;
        // Share of the GDI+ width that is expected back. For "ill" in regular Arial it is (1 - 0.6
        // / 3) * 0.99 = 0.792. The 0.6 is taken once per text and spread over its length, not once
        // per narrow letter, so the seven characters of "I, f.t!" give about 0.905. "abc" gets
        // only the 0.99, and italic or fixed-pitch fonts keep the full width.
        double widthFactor;
    } cases[] = {
        {u"Arial", FontStyleRegular, u"ill", (1 - 0.6 / 3) * 0.99},
        {u"Arial", FontStyleRegular, u"I, f.t!", (1 - 0.6 / 7) * 0.99},
        {u"Arial", FontStyleRegular, u"abc", 0.99},
        {u"Arial", FontStyleItalic, u"ill", 1},
        {u"Courier New", FontStyleRegular, u"ill", 1},
        {u"Consolas", FontStyleRegular, u"ill", 1},
        {u"DejaVu Sans Mono", FontStyleRegular, u"ill", 1},
        {u"Lucida Typewriter", FontStyleRegular, u"ill", 1},
        {u"courier new", FontStyleRegular, u"ill", (1 - 0.6 / 3) * 0.99}, // names match exactly
    };
    for (const Case& c : cases) {
        const std::u16string face(c.face), text(c.text);
        SCOPED_TRACE(std::string(face.begin(), face.end()) + " " + std::to_string(c.style));
        Font* font = MakeFont(c.face, c.style);
        const RectF measured = GdiplusMeasure(m_graphics, font, c.text, nullptr);
        // With a zero width the comparison below would hold for whatever factor was applied.
        ASSERT_GT(measured.Width, 0);
        // Twice: the second time the font's decision comes from the list.
        for (int round = 0; round < 2; ++round) {
            const RectF quick =
                MeasureTextQuick(&m_graphics, font, c.text, static_cast<int>(text.size()));
            EXPECT_FLOAT_EQ(quick.Width, static_cast<REAL>(c.widthFactor * measured.Width));
            // Unlike the width, the height shrinks by the same factor in every row, fixed-pitch
            // and italic fonts included.
            EXPECT_FLOAT_EQ(quick.Height, 0.95f * measured.Height);
        }
    }
    // No text: nothing to narrow, and no division by its length.
    const RectF none = MeasureTextQuick(&m_graphics, MakeFont(u"Arial"), u"", 0);
    EXPECT_EQ(none.Width, 0);
}

TEST_F(GdiPlusUtilTest, MeasureTextQuickKnowsAFontByWhatItIsNotWhereItLived)
{
    // Each font is freed before the next is made, so the next one is likely to live where the
    // one before did; its face still decides.
    for (const WCHAR* face : {u"Courier New", u"Arial", u"Courier New", u"Arial"}) {
        const std::u16string name(face);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        // Owned by the loop body and not made by MakeFont, which would keep every font alive and
        // so prevent an address from being used again.
        auto font = std::make_unique<Font>(face, 20, FontStyleRegular, UnitPixel);
        const RectF measured = GdiplusMeasure(m_graphics, font.get(), u"ill", nullptr);
        const RectF quick = MeasureTextQuick(&m_graphics, font.get(), u"ill", 3);
        // A decision remembered from the previous font at the same address would swap the two
        // factors, 0.792 and 1, and fail here.
        const double factor = name == u"Arial" ? (1 - 0.6 / 3) * 0.99 : 1;
        EXPECT_FLOAT_EQ(quick.Width, static_cast<REAL>(factor * measured.Width));
    }
}

TEST_F(GdiPlusUtilTest, MeasureTextQuickFromManyThreadsAtOnce)
{
    // Every thread meets fonts the list has not seen, so all of them extend it together.
    constexpr int kThreads = 8, kFontsEach = 40;
    std::vector<std::unique_ptr<Font>> fonts;
    for (int i = 0; i < kThreads * kFontsEach; ++i)
        fonts.push_back(
            std::make_unique<Font>(i % 2 == 0 ? u"Arial" : u"Courier New", 20, 0, UnitPixel));
    // One slot per thread, so the counts need no lock. Mismatches are only counted in the threads
    // and are reported by the main thread after the joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread draws on its own bitmap, because one Graphics object must not be used by
            // two threads at once; only the font list behind MeasureTextQuick is shared.
            Bitmap bitmap(8, 8, PixelFormat32bppARGB);
            Graphics g(&bitmap);
            for (int k = 0; k < kFontsEach; ++k) {
                // Gives the threads disjoint fonts: thread 3 takes 3, 11, 19 and so on up to 315.
                // As kThreads is even, i has the parity of t, so a thread meets a single face
                // while its neighbours add the other one.
                const int i = k * kThreads + t;
                Font* font = fonts[static_cast<size_t>(i)].get();
                RectF measured{};
                g.MeasureString(u"ill", 3, font, RectF{0, 0, 0, 0}, nullptr, &measured);
                const RectF quick = MeasureTextQuick(&g, font, u"ill", 3);
                const double factor = i % 2 == 0 ? (1 - 0.6 / 3) * 0.99 : 1;
                if (std::abs(quick.Width - factor * measured.Width) > 1e-3) ++wrong[t];
            }
        });
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// An icon without a colour bitmap stacks its AND and XOR masks in one bitmap of double height, so
// a 32 x 64 mask means a 32 x 32 icon. With a colour bitmap the mask has the icon's own size, and
// 16 x 24 must not be halved.
TEST_F(GdiPlusUtilTest, GetIconSizeHalvesAMaskOnlyIcon)
{
    struct Case {
        SIZE mask;
        SIZE color; // 0 x 0: none
        SIZE expected;
    } cases[] = {{{32, 64}, {0, 0}, {32, 32}}, {{16, 24}, {16, 24}, {16, 24}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask.cy);
        HBITMAP mask = CreateCompatibleBitmap(nullptr, c.mask.cx, c.mask.cy);
        HBITMAP color =
            c.color.cx != 0 ? CreateCompatibleBitmap(nullptr, c.color.cx, c.color.cy) : nullptr;
        ICONINFO info{TRUE, 0, 0, mask, color};
        HICON icon = CreateIconIndirect(&info);
        ASSERT_NE(icon, nullptr);
        // CreateIconIndirect copies both bitmaps into the icon, so the originals are still the
        // test's to delete, and can go before the size is read.
        DeleteObject(mask);
        if (color != nullptr) DeleteObject(color);
        const SIZE size = GetIconSize(icon);
        EXPECT_EQ(size.cx, c.expected.cx);
        EXPECT_EQ(size.cy, c.expected.cy);
        DestroyIcon(icon);
    }
    const SIZE none = GetIconSize(nullptr);
    EXPECT_EQ(none.cx, 0);
    EXPECT_EQ(none.cy, 0);
}

// A memory device context with a bitmap to paint on, released together. The initialisers run in
// the order of the members, and m_old must come last because selecting needs both other handles.
class MemoryDc {
public:
    MemoryDc(int width, int height)
        : m_dc(CreateCompatibleDC(nullptr)),
          m_bitmap(CreateCompatibleBitmap(nullptr, width, height)),
          m_old(SelectObject(m_dc, m_bitmap))
    {
    }
    ~MemoryDc()
    {
        // The bitmap has to be selected out first, since GDI does not delete one that is still
        // selected into a device context.
        SelectObject(m_dc, m_old);
        DeleteObject(m_bitmap);
        DeleteDC(m_dc);
    }
    // A copy would release the same handles a second time.
    MemoryDc(const MemoryDc&) = delete;
    MemoryDc& operator=(const MemoryDc&) = delete;
    HDC get() const { return m_dc; }

private:
    HDC m_dc;
    HBITMAP m_bitmap;
    HGDIOBJ m_old;
};

TEST_F(GdiPlusUtilTest, FillRectGradientRunsFromTopToBottomColour)
{
    MemoryDc dc(10, 100);
    FillRectGradient(dc.get(), RECT{0, 0, 10, 100}, RGB(0, 0, 255), RGB(255, 0, 0));
    EXPECT_EQ(GetPixel(dc.get(), 5, 0), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(dc.get(), 5, 99), RGB(255, 0, 0));
    // Row 50 of 0 to 99: red is 255 * 50 / 99, about 129, and blue is the remaining 126. The
    // tolerance leaves room for rounding.
    const COLORREF middle = GetPixel(dc.get(), 5, 50);
    EXPECT_NEAR(GetRValue(middle), 129, 2);
    EXPECT_NEAR(GetBValue(middle), 126, 2);
    // Rows only: every column of a row has the same colour.
    EXPECT_EQ(GetPixel(dc.get(), 0, 30), GetPixel(dc.get(), 9, 30));
}

TEST_F(GdiPlusUtilTest, PaintCloseButtonShowsTheHotStateByItsWindowText)
{
    constexpr COLORREF kBackground = RGB(10, 200, 30);
    struct Case {
        const WCHAR* text;
        COLORREF insideCircle; // above the cross, inside the hot circle
        COLORREF crossing;     // where the two strokes meet
    } cases[] = {{u"1", RGB(0xC1, 0x35, 0x35), RGB(249, 235, 235)},
                 {u"0", kBackground, RGB(0xA0, 0xA0, 0xA0)}};
    for (const Case& c : cases) {
        const std::u16string text(c.text);
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        // The window text is the only thing that differs between the two rows: "1" asks for the
        // hot look and "0" for the plain one.
        HWND button = CreateWindowExW(0, WC_BUTTONW, c.text, WS_POPUP, 0, 0, 16, 16, nullptr,
                                      nullptr, nullptr, nullptr);
        ASSERT_NE(button, nullptr);
        MemoryDc dc(16, 16);
        // Zeroed, with just the window, the device context and the rectangle filled in; a painter
        // that comes to need another field must have it set here.
        DRAWITEMSTRUCT dis{};
        dis.hwndItem = button;
        dis.hDC = dc.get();
        dis.rcItem = RECT{0, 0, 16, 16};
        PaintCloseButton(&dis, kBackground);
        DestroyWindow(button);
        // The corner lies outside the hot circle, so it shows the background in both states.
        EXPECT_EQ(GetPixel(dc.get(), 15, 15), kBackground);
        EXPECT_EQ(GetPixel(dc.get(), 7, 2), c.insideCircle);
        // Hot: strokes (4, 4)-(10, 10) and (10, 4)-(4, 10) meet at (7, 7); otherwise one pixel
        // lower.
        const COLORREF got = GetPixel(dc.get(), 7, text == u"1" ? 7 : 8);
        // The crossing is compared loosely because smoothed strokes blend with what lies beneath
        // them.
        EXPECT_NEAR(GetRValue(got), GetRValue(c.crossing), 24);
        EXPECT_NEAR(GetGValue(got), GetGValue(c.crossing), 24);
        EXPECT_NEAR(GetBValue(got), GetBValue(c.crossing), 24);
    }
}

} // namespace
