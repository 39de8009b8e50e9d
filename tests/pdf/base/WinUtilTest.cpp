/*
 * Runs the window, drawing, stream and system-function helpers against real windows and memory
 * bitmaps, then reads back pixels, rectangles and bytes. The fixture registers one window class
 * for the suite, remembers the windows each test creates and destroys them afterwards. Drawing
 * tests paint on a bitmap held by a scoped canvas and compare single pixels with computed colours.
 * Work area and monitor resolution are settings shared by the process, so whatever changes them
 * must put them back before the next test.
 */
#include "pdf/base/WinUtil.h"

#include "platform/ui/Automation.h"
#include "tests/pdf/base/HeapText.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class WinUtilTest : public testing::Test {
protected:
    // Runs once for the suite; Create relies on this class name being registered.
    static void SetUpTestSuite()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"ViewerBaseTestWindow";
        RegisterClassExW(&wc);
    }
    void TearDown() override
    {
        // Create puts new handles in front, so the newest window goes first and a child is
        // destroyed before its parent takes it down.
        for (HWND h : m_windows)
            DestroyWindow(h);
        // The work area would otherwise stay in force for later tests.
        SetVirtualWorkArea(nullptr);
    }
    HWND Create(int x, int y, int dx, int dy, HWND parent = nullptr,
                DWORD style = WS_POPUP | WS_VISIBLE)
    {
        HWND h = CreateWindowExW(0, u"ViewerBaseTestWindow", u"Title text", style, x, y, dx, dy,
                                 parent, nullptr, nullptr, nullptr);
        if (h != nullptr) m_windows.insert(m_windows.begin(), h);
        return h;
    }
    std::vector<HWND> m_windows;
};

// A memory DC on a bitmap, released with the scope.
class MemoryCanvas {
public:
    MemoryCanvas(int dx, int dy)
        : m_dc(CreateCompatibleDC(nullptr)), m_bmp(CreateCompatibleBitmap(nullptr, dx, dy)),
          m_old(SelectObject(m_dc, m_bmp))
    {
    }
    ~MemoryCanvas()
    {
        // A bitmap should not be deleted while a DC has it selected, so the old one goes back in
        // first.
        SelectObject(m_dc, m_old);
        DeleteObject(m_bmp);
        DeleteDC(m_dc);
    }
    MemoryCanvas(const MemoryCanvas&) = delete;
    MemoryCanvas& operator=(const MemoryCanvas&) = delete;
    HDC Dc() const { return m_dc; }
    HBITMAP Bitmap() const { return m_bmp; }

private:
    // The order matters: members are initialised as declared, and m_old comes from selecting m_bmp
    // into m_dc.
    HDC m_dc;
    HBITMAP m_bmp;
    HGDIOBJ m_old;
};

// The colour one pixel of the given colour takes.
COLORREF RecolorOf(COLORREF text, COLORREF bg, COLORREF pixel)
{
    MemoryCanvas canvas(1, 1);
    SetPixel(canvas.Dc(), 0, 0, pixel);
    RecolorBitmap(canvas.Bitmap(), text, bg);
    return GetPixel(canvas.Dc(), 0, 0);
}

void Fill(HDC hdc, RECT r, COLORREF c)
{
    HBRUSH brush = CreateSolidBrush(c);
    FillRect(hdc, &r, brush);
    DeleteObject(brush);
}

// Every channel of every pixel against the formula, for colours around the range's ends.
TEST_F(WinUtilTest, RecolorBitmapFollowsTheFormula)
{
    struct Row {
        COLORREF text, bg;
    };
    const Row rows[] = {{RGB(255, 255, 255), RGB(0, 0, 0)},
                        {RGB(10, 200, 30), RGB(250, 5, 128)},
                        {RGB(0, 0, 0), RGB(120, 130, 140)},
                        {RGB(90, 90, 90), RGB(90, 90, 90)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.text << " " << row.bg);
        MemoryCanvas canvas(16, 16);
        std::vector<COLORREF> before;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Red and green run from 0 to 255 in steps of 17, and blue takes each value from 0
                // to 255 once, so both ends of the range are covered.
                COLORREF c = RGB(x * 17, y * 17, (x * 16 + y) & 0xFF);
                SetPixel(canvas.Dc(), x, y, c);
                before.push_back(c);
            }
        SelectObject(canvas.Dc(), GetStockObject(WHITE_BRUSH)); // keeps the bitmap selected
        RecolorBitmap(canvas.Bitmap(), row.text, row.bg);
        auto expect = [](int old, int text, int bg) {
            // Maps 0 to text and 255 to bg, dividing by 255 with rounding but without a division.
            // For old 255, text 10, bg 250: d = 255 * 240 + 128 = 61328, d >> 8 = 239, and (239 +
            // 61328) >> 8 = 240, so the result is 250. When bg is below text, d is negative and
            // the shifts must keep the sign.
            int d = old * (bg - text) + 128;
            return static_cast<BYTE>(text + (((d >> 8) + d) >> 8));
        };
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // The colours were stored row by row, 16 to a row.
                COLORREF old = before[static_cast<size_t>(y * 16 + x)];
                COLORREF now = GetPixel(canvas.Dc(), x, y);
                ASSERT_EQ(expect(GetRValue(old), GetRValue(row.text), GetRValue(row.bg)),
                          GetRValue(now));
                ASSERT_EQ(expect(GetGValue(old), GetGValue(row.text), GetGValue(row.bg)),
                          GetGValue(now));
                ASSERT_EQ(expect(GetBValue(old), GetBValue(row.text), GetBValue(row.bg)),
                          GetBValue(now));
            }
        // Black became the text colour and white the background colour.
        EXPECT_EQ(row.text, RecolorOf(row.text, row.bg, RGB(0, 0, 0)));
        EXPECT_EQ(row.bg, RecolorOf(row.text, row.bg, RGB(255, 255, 255)));
    }
    // The default range changes nothing.
    MemoryCanvas same(2, 1);
    SetPixel(same.Dc(), 0, 0, RGB(1, 2, 3));
    // With black text on a white background the formula gives back each channel: for 3, d = 3 *
    // 255 + 128 = 893, and (3 + 893) >> 8 = 3.
    RecolorBitmap(same.Bitmap(), RGB(0, 0, 0), RGB(255, 255, 255));
    EXPECT_EQ(RGB(1, 2, 3), GetPixel(same.Dc(), 0, 0));
}

TEST_F(WinUtilTest, OffscreenBufferAtAnOriginDrawsInWindowCoordinates)
{
    HWND hwnd = Create(0, 0, 300, 200);
    ASSERT_NE(nullptr, hwnd);
    // Position and size, unlike the RECTs below, which hold edges: the area ends before x = 140
    // and y = 80, so (139, 79) is its last pixel.
    const RectI area{40, 30, 100, 50};
    OffscreenBuffer buffer(hwnd, area);
    HDC hdc = buffer.GetDC();
    Fill(hdc, area.ToRECT(), RGB(255, 255, 255));
    Fill(hdc, RECT{40, 30, 50, 40}, RGB(200, 0, 0));   // the buffer's top-left corner
    Fill(hdc, RECT{130, 70, 140, 80}, RGB(0, 0, 200)); // its bottom-right corner
    Fill(hdc, RECT{0, 0, 40, 30}, RGB(0, 200, 0));     // outside: lost
    MemoryCanvas target(300, 200);
    // Grey is used nowhere in the buffer, so a grey pixel proves that Flush left it alone.
    Fill(target.Dc(), RECT{0, 0, 300, 200}, RGB(128, 128, 128));
    buffer.Flush(target.Dc());
    EXPECT_EQ(RGB(200, 0, 0), GetPixel(target.Dc(), 40, 30));
    EXPECT_EQ(RGB(200, 0, 0), GetPixel(target.Dc(), 49, 39));
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(target.Dc(), 50, 40));
    EXPECT_EQ(RGB(0, 0, 200), GetPixel(target.Dc(), 139, 79));
    EXPECT_EQ(RGB(128, 128, 128), GetPixel(target.Dc(), 39, 29)); // outside the rectangle
    EXPECT_EQ(RGB(128, 128, 128), GetPixel(target.Dc(), 140, 80));
    EXPECT_EQ(RGB(128, 128, 128), GetPixel(target.Dc(), 10, 10));

    // A width of zero leaves nothing to buffer, so drawing goes straight to the window.
    OffscreenBuffer empty(hwnd, RectI{5, 5, 0, 10});
    EXPECT_NE(nullptr, empty.GetDC()); // the window's own DC
    empty.Flush(target.Dc());          // copies nothing
    EXPECT_EQ(RGB(128, 128, 128), GetPixel(target.Dc(), 5, 5));
}

TEST_F(WinUtilTest, CenterDialogStaysInsideTheWorkArea)
{
    RECT work{100, 50, 900, 650};
    SetVirtualWorkArea(&work);
    EXPECT_EQ(RectI::FromRECT(work), GetWorkAreaRect(RectI{0, 0, 10, 10}));
    RECT spi{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &spi, 0));
    EXPECT_EQ(RectI::FromRECT(work), RectI::FromRECT(spi));

    struct Row {
        RectI parent;
        RectI dialog;
        POINT expected;
    };
    // The dialog is centred on the parent, then pushed inside the work area. In the third row
    // centring gives x = 800 + (300 - 200) / 2 = 850, but the right edge allows only 900 - 200 =
    // 700. In the last row the dialog is one pixel too large each way, and the bottom-right limit
    // wins over the top-left one: 900 - 801 = 99 and 650 - 601 = 49.
    const Row rows[] = {
        {{200, 200, 400, 300}, {0, 0, 200, 100}, {300, 300}}, // centred, inside
        {{0, 0, 200, 100}, {0, 0, 300, 200}, {100, 50}},      // above and left: top-left
        {{800, 600, 300, 200}, {0, 0, 200, 150}, {700, 500}}, // below and right: bottom-right
        {{100, 50, 800, 600}, {0, 0, 801, 601}, {99, 49}},    // larger: its bottom-right fits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << &row - rows);
        HWND parent = Create(row.parent.x, row.parent.y, row.parent.dx, row.parent.dy);
        HWND dialog = Create(row.dialog.x, row.dialog.y, row.dialog.dx, row.dialog.dy);
        CenterDialog(dialog, parent);
        RECT r{};
        GetWindowRect(dialog, &r);
        EXPECT_EQ(row.expected.x, r.left);
        EXPECT_EQ(row.expected.y, r.top);
        EXPECT_EQ(row.dialog.dx, r.right - r.left);
    }
    // Without a parent: the desktop.
    SetVirtualWorkArea(nullptr);
    HWND alone = Create(0, 0, 200, 100);
    CenterDialog(alone);
    RECT r{};
    GetWindowRect(alone, &r);
    EXPECT_EQ((GetSystemMetrics(SM_CXSCREEN) - 200) / 2, r.left);
}

TEST_F(WinUtilTest, WindowTextSizesAndScale)
{
    // This style has a frame, so the window must become larger than the client area asked for. The
    // position must stay at (10, 10).
    HWND hwnd = Create(10, 10, 300, 200, nullptr, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(u"Title text", Take(win::GetText(hwnd)));
    SIZE size = GetTextSizeInHwnd(hwnd, u"Some text");
    EXPECT_GT(size.cx, 0);
    EXPECT_GT(size.cy, 0);

    ResizeClientArea(hwnd, 250, 120);
    RECT client{};
    GetClientRect(hwnd, &client);
    EXPECT_EQ(250, client.right);
    EXPECT_EQ(120, client.bottom);
    RECT window{};
    GetWindowRect(hwnd, &window);
    EXPECT_EQ(10, window.left);
    EXPECT_EQ(10, window.top);

    float scale = 0;
    EXPECT_EQ(96, GetDpiScale(hwnd, &scale));
    EXPECT_FLOAT_EQ(1.0f, scale);
    struct Row {
        int dpi;
        float scale;
    };
    // The scale is not always the plain ratio: 100 / 96 is about 1.04 but gives 1.25, while 120
    // and 144 give their exact 1.25 and 1.5. The returned dpi is not rounded.
    for (const Row& row : {Row{96, 1.0f}, Row{100, 1.25f}, Row{120, 1.25f}, Row{144, 1.5f}}) {
        SetVirtualMonitor(0, 0, static_cast<UINT>(row.dpi));
        EXPECT_EQ(row.dpi, GetDpiScale(hwnd, &scale));
        EXPECT_FLOAT_EQ(row.scale, scale) << row.dpi;
    }
    // TearDown resets only the work area, so the resolution is put back here.
    SetVirtualMonitor(0, 0, 96);

    MemoryCanvas canvas(10, 10);
    HFONT font =
        CreateScaledFont(canvas.Dc(), u"A face name longer than thirty-one characters", 12);
    ASSERT_NE(nullptr, font);
    LOGFONTW lf{};
    ASSERT_NE(0, GetObjectW(font, sizeof lf, &lf));
    // A negative height asks for the character height instead of the cell height; at 96 dpi the 12
    // needs no scaling.
    EXPECT_EQ(-12, lf.lfHeight);
    // lfFaceName has 32 places including the terminator, so a longer name must be cut to 31.
    EXPECT_EQ(31u, std::u16string(lf.lfFaceName).size());
    DeleteObject(font);
}

TEST_F(WinUtilTest, OutlineAndCenteredText)
{
    MemoryCanvas canvas(40, 30);
    Fill(canvas.Dc(), RECT{0, 0, 40, 30}, RGB(255, 255, 255));
    DrawRectOutline(canvas.Dc(), RectI{5, 5, 20, 10});
    // The far sides lie on the last pixels inside the rectangle: column 5 + 20 - 1 = 24 and row 5
    // + 10 - 1 = 14.
    for (POINT p : {POINT{12, 5}, POINT{24, 9}, POINT{12, 14}, POINT{5, 9}}) // the four sides
        EXPECT_EQ(RGB(0, 0, 0), GetPixel(canvas.Dc(), p.x, p.y)) << p.x << "," << p.y;
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(canvas.Dc(), 25, 15));
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(canvas.Dc(), 10, 10));

    MemoryCanvas text(120, 40);
    Fill(text.Dc(), RECT{0, 0, 120, 40}, RGB(255, 255, 255));
    DrawCenteredText(text.Dc(), RectI{0, 0, 120, 40}, u"Mid", true);
    // The bounds start at the wrong ends so that the first inked pixel replaces them.
    int ink = 0, left = 120, right = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x)
            if (GetPixel(text.Dc(), x, y) != RGB(255, 255, 255)) {
                ++ink;
                left = std::min(left, x);
                right = std::max(right, x);
            }
    EXPECT_GT(ink, 0);
    // Compares the margins: left is the free space before the text and 119 - right the space after
    // it. Three pixels of difference allow for rounding and the shape of the letters.
    EXPECT_LE(std::abs(left - (119 - right)), 3); // centred
    EXPECT_EQ(TRANSPARENT, GetBkMode(text.Dc()));
}

TEST_F(WinUtilTest, StreamsRoundTrip)
{
    // The explicit length keeps the zero inside the data, which a plain C string would end at.
    const std::string data("stream\0bytes", 12);
    IStream* stream = CreateStreamFromData(data.data(), data.size());
    ASSERT_NE(nullptr, stream);
    char first[4];
    ULONG read = 0;
    // Moves the read position to 4, so the full 12 bytes below can only come from a rewind.
    ASSERT_EQ(S_OK, stream->Read(first, 4, &read));
    size_t size = 0;
    char* all = ReadAllFromStream(stream, &size); // rewinds first
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(data, std::string(all, size));
    EXPECT_EQ(0, all[size]);
    // Two zero bytes follow the data and are not counted in size, so the buffer is also terminated
    // when read as 16-bit characters.
    EXPECT_EQ(0, all[size + 1]);
    std::free(all);
    stream->Release();
    EXPECT_EQ(nullptr, ReadAllFromStream(nullptr));
    EXPECT_EQ(nullptr, CreateStreamFromData(nullptr, 3));
}

// The gesture functions are missing and stay null; UI Automation's come from the layer's
// "uiautomationcore.dll" in the system directory.
TEST_F(WinUtilTest, SystemFunctionsFoundOrNull)
{
    // The loaders fill the pointers checked below. A function that is not found leaves its pointer
    // null, so callers must test it before a call.
    touch::LoadGestureApi();
    uia::LoadApi();
    EXPECT_EQ(nullptr, touch::pGetGestureInfo);
    EXPECT_EQ(nullptr, touch::pSetGestureConfig);
    EXPECT_NE(nullptr, uia::pUiaReturnRawElementProvider);
    EXPECT_NE(nullptr, uia::pUiaHostProviderFromHwnd);
    EXPECT_NE(nullptr, uia::pUiaRaiseAutomationEvent);
    EXPECT_NE(nullptr, uia::pUiaRaiseStructureChangedEvent);
    EXPECT_NE(nullptr, uia::pUiaGetReservedNotSupportedValue);
}

} // namespace
