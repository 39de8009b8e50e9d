// Painting the canvas, checked by the pixels it leaves in a bitmap: the page frame and its
// shadow rings, the background and its gradients, the blended selection and signature fields
// with their icon, the reload cue, the texts of pages that render slowly or fail, and the load
// error of a window without a document.
#include "pdf/viewer/CanvasPaint.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Snapshot.h"
#include "pdf/viewer/ViewerHooks.h"
#include "platform/core/StringConv.h"
#include "platform/resources/Resources.h"
#include "tests/pdf/engine/FakeEngine.h"
#include "tests/pdf/viewer/Dib.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A white canvas of the view with the text as the canvas centres it on the page.
void CenteredText(const Dib& dib, RectI page, const WCHAR* text)
{
    // The fill covers the whole 300 x 400 view and so wipes any text of an earlier call; one Dib
    // can be used for several expected texts in turn.
    dib.Fill({0, 0, 300, 400}, RGB(255, 255, 255));
    // Callers compare the result pixel for pixel, so face and size must match what the canvas
    // paints its page messages with; a different size would shift every glyph.
    HFONT font = CreateScaledFont(dib.dc, u"MS Shell Dlg", 14);
    HGDIOBJ old = SelectObject(dib.dc, font);
    SetTextColor(dib.dc, RGB(0, 0, 0));
    // The text is centred in the part of the page that lies within the view, not in the whole
    // page, so a page reaching past the edge moves the text.
    DrawCenteredText(dib.dc, Intersect(page, RectI{0, 0, 300, 400}), text);
    // The font must leave the DC before it is deleted, because GDI does not free an object that is
    // still selected.
    SelectObject(dib.dc, old);
    DeleteObject(font);
}

// How many pixels of r differ between the two.
int Differing(const Dib& a, const Dib& b, RectI r)
{
    // The rectangle is half open, so r.x + r.dx and r.y + r.dy are not compared. Each comparison
    // adds 0 or 1.
    int n = 0;
    for (int y = r.y; y < r.y + r.dy; ++y)
        for (int x = r.x; x < r.x + r.dx; ++x)
            n += a.At(x, y) != b.At(x, y);
    return n;
}

// colour at alpha over white, per channel.
int Blend(int c, int alpha)
{
    // Adding 127 before the division rounds to the nearest value instead of down. For c = 200 at
    // alpha 159: (31800 + 24480 + 127) / 255 = 221.
    return (c * alpha + 255 * (255 - alpha) + 127) / 255;
}

// Compares channel by channel, since a difference of one in red would be a huge one in the packed
// COLORREF. The default of 1 allows for blending that rounds differently from Blend; gradients
// pass a wider tolerance.
void ExpectNear(COLORREF expected, COLORREF actual, int tolerance = 1)
{
    EXPECT_NEAR(GetRValue(expected), GetRValue(actual), tolerance);
    EXPECT_NEAR(GetGValue(expected), GetGValue(actual), tolerance);
    EXPECT_NEAR(GetBValue(expected), GetBValue(actual), tolerance);
}

// Elements of a page: one signature field in page units.
struct SignatureElement : PageElement {
    explicit SignatureElement(RectD r) : rect(r) {}
    PageElementType GetType() const override { return PageElementType::Signature; }
    int GetPageNo() const override { return 1; }
    RectD GetRect() override { return rect; }
    WCHAR* GetValue() const override { return nullptr; }
    RectD rect;
};

// Two pages of 200 x 300, of which only the first has a field; page 2 answers with null instead of
// an empty list, so callers must cope with both.
struct SignedFakeEngine : FakeEngine {
    SignedFakeEngine() : FakeEngine(std::vector<RectD>(2, RectD{0, 0, 200, 300})) {}
    Vec<PageElement*>* GetElements(int pageNo) override
    {
        if (pageNo != 1) return nullptr;
        // List and element are allocated anew on each call and the engine keeps no pointer to
        // them, so freeing them falls to the caller.
        auto* list = new Vec<PageElement*>();
        list->Append(new SignatureElement(RectD{20, 40, 60, 30}));
        return list;
    }
};

// Renders nothing until released; or fails every render.
struct SlowEngine : FakeEngine {
    SlowEngine() : FakeEngine(std::vector<RectD>(1, RectD{0, 0, 200, 300})) {}
    // Blocks the calling thread until Release, then returns null, which stands for a failed
    // render. As released is never set back, later calls fail at once without waiting.
    RenderedBitmap* RenderBitmap(int, float, int, const RectD*, RenderUsage, AbortCookie**) override
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is checked before sleeping and after each wake-up, so a Release that came
        // first and a spurious wake-up are both handled.
        cv.wait(lock, [this] { return released; });
        return nullptr;
    }
    void Release()
    {
        {
            // The flag changes under the mutex; otherwise a render thread that has just found it
            // false, but does not sleep yet, could miss the notification and wait forever.
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        // Notified after the lock is gone, so the woken thread does not run straight into a mutex
        // still held here.
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
};

// Gives each test a frame window, a child canvas and a WindowInfo registered in the window list. A
// test adds a document with Show, or leaves the window without one, and then calls the paint
// functions directly.
class CanvasPaintTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        uitask::Initialize();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // The default procedure knows nothing of the viewer, so a WM_PAINT to this canvas does not
        // draw the document; tests that need the real painting call OnPaint themselves.
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"CanvasPaintTestCanvas";
        RegisterClassExW(&wc);
    }
    void SetUp() override
    {
        // Preferences are rebuilt for each test, so gradient colours or highlight settings changed
        // by one do not reach the next.
        DeleteGlobalPrefs();
        CreateGlobalPrefs();
        gPluginMode = false;
        // The frame starts hidden, and its child canvas with it. Tests that draw into the window
        // rather than a bitmap must call ShowWindow first.
        m_frame = CreateWindowExW(0, u"Static", u"frame", WS_OVERLAPPEDWINDOW, 0, 0, 400, 400,
                                  nullptr, nullptr, nullptr, nullptr);
        // 300 x 400 is also the view size Show sets and the size of most bitmaps; canvas, model
        // and expected pixels share one coordinate system only while these agree.
        m_canvas = CreateWindowExW(0, u"CanvasPaintTestCanvas", u"", WS_CHILD | WS_VISIBLE, 0, 0,
                                   300, 400, m_frame, nullptr, nullptr, nullptr);
        m_win = std::make_unique<WindowInfo>(m_frame);
        m_win->hwndCanvas = m_canvas;
        WindowList().Append(m_win.get());
    }
    void TearDown() override
    {
        // The list holds the bare pointer that m_win owns, so it is taken out before reset frees
        // the object; the other way round the list would keep a dangling pointer.
        WindowList().Remove(m_win.get());
        m_win.reset();
        DestroyWindow(m_frame);
        // Runs after every test, also those that never set the cache up, so it has to tolerate a
        // cache that does not exist.
        UninitializeRenderCache();
        gPluginMode = false;
    }
    // A model of the engine at one pixel per point, continuous, with a view of 300 x 400.
    void Show(BaseEngine* engine, int viewY = 0)
    {
        m_win->dm = new DisplayModel(engine, kEngineTypePdf, m_win.get());
        // 72 dpi together with the zoom of 100 percent below makes one point one pixel: a 200 x
        // 300 page takes 200 x 300 pixels, and offsets on the page can be added directly to its
        // screen position.
        m_win->dm->SetInitialViewSettings(DM_CONTINUOUS, 1, SizeI{300, 400}, 72);
        m_win->dm->Relayout(100.0f, 0);
        m_win->dm->GoToPage(1, viewY);
    }
    RectI PageOnScreen(int pageNo) const { return m_win->dm->GetPageInfo(pageNo)->pageOnScreen; }
    // Stands in for the message loop, which does not run in a test: both the queued UI tasks and
    // the window messages of this thread are handled. It returns after at least the given time,
    // later if a handler takes long.
    static void PumpFor(std::chrono::milliseconds ms)
    {
        auto end = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < end) {
            uitask::DrainQueue();
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            // A short sleep keeps the loop from using a whole core and leaves time for the render
            // thread.
            std::this_thread::sleep_for(5ms);
        }
    }
    HWND m_frame = nullptr;
    HWND m_canvas = nullptr;
    std::unique_ptr<WindowInfo> m_win;
};

TEST_F(CanvasPaintTest, PageFrameAndShadowRingsAtExactOffsets)
{
    Dib dib(100, 100);
    dib.Fill({0, 0, 100, 100}, RGB(1, 2, 3));
    // The page covers x 20 to 59 and y 30 to 79, so its last pixel is (59, 79), one less than
    // origin plus size.
    PaintPageFrameAndShadow(dib.dc, RectI{20, 30, 40, 50});
    EXPECT_EQ(RGB(255, 255, 255), dib.At(20, 30));
    EXPECT_EQ(RGB(255, 255, 255), dib.At(59, 79));
    // Ring k lies k pixels outside the page, on every side.
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        // The first colour belongs to the innermost ring. For k = 4 the corners checked are (16,
        // 26) and (63, 83).
        const COLORREF ring = kShadowColors[k - 1];
        EXPECT_EQ(ring, dib.At(20 - k, 30 - k));
        EXPECT_EQ(ring, dib.At(59 + k, 79 + k));
        EXPECT_EQ(ring, dib.At(40, 30 - k));
        EXPECT_EQ(ring, dib.At(20 - k, 50));
    }
    // (15, 25) is five pixels out on both axes, just past the last ring, and (65, 85) is six out;
    // both must keep the fill colour.
    EXPECT_EQ(RGB(1, 2, 3), dib.At(15, 25));
    EXPECT_EQ(RGB(1, 2, 3), dib.At(65, 85));
}

TEST_F(CanvasPaintTest, BackgroundIsGreyAndPagesAreFramed)
{
    // The pointer is kept because the test changes the engine after the model has been built on
    // it.
    auto* engine = new FakeEngine(std::vector<RectD>(2, RectD{0, 0, 200, 300}));
    Show(engine);
    Dib dib(300, 400);
    RECT all{0, 0, 300, 400};
    DrawDocument(m_win.get(), dib.dc, &all);
    const RectI page = PageOnScreen(1);
    EXPECT_EQ(kCanvasNoDocBg, dib.At(1, 1));
    EXPECT_EQ(kShadowColors[0], dib.At(page.x - 1, page.y + 10));
    EXPECT_EQ(kShadowColors[3], dib.At(page.x - 4, page.y + 10));
    // Five pixels out is past the fourth ring, so the plain background shows again.
    EXPECT_EQ(kCanvasNoDocBg, dib.At(page.x - 5, page.y + 10));

    // An image collection shows its pages on black, without frames.
    engine->imageDocument = true;
    // Drawn into the same bitmap without clearing it: the paint has to cover the old shadow
    // pixels, or the second check below would still find the first ring.
    DrawDocument(m_win.get(), dib.dc, &all);
    EXPECT_EQ(RGB(0, 0, 0), dib.At(1, 1));
    EXPECT_EQ(RGB(0, 0, 0), dib.At(page.x - 1, page.y + 10));
}

TEST_F(CanvasPaintTest, GradientStopsAndColours)
{
    // Blue is 101, an odd number, to pin down the rounding: the mean of 0 and 101 is 50.5, and the
    // middle stop is expected to be 50.
    const COLORREF red = RGB(200, 0, 0), blue = RGB(0, 0, 101), green = RGB(0, 255, 0);
    struct Case {
        std::vector<COLORREF> colours;
        GradientStops stops;
    };
    // One colour fills all three stops, two get their mean in the middle, three are taken as they
    // are, and a fourth is ignored.
    const Case cases[] = {
        {{red}, {red, red, red}},
        {{red, blue}, {red, RGB(100, 0, 50), blue}},
        {{red, green, blue}, {red, green, blue}},
        {{red, green, blue, RGB(1, 1, 1)}, {red, green, blue}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colours.size());
        const GradientStops s = GradientStopsOf(c.colours.data(), c.colours.size());
        EXPECT_EQ(c.stops.a, s.a);
        EXPECT_EQ(c.stops.b, s.b);
        EXPECT_EQ(c.stops.c, s.c);
    }
    // The temporary vector lives until the end of this statement, which is long enough because the
    // stops come back by value.
    const GradientStops two = GradientStopsOf(std::vector<COLORREF>{red, blue}.data(), 2);
    EXPECT_EQ(red, GradientColorAt(two, 0));
    EXPECT_EQ(RGB(100, 0, 50), GradientColorAt(two, 0.5));
    EXPECT_EQ(blue, GradientColorAt(two, 1));
}

TEST_F(CanvasPaintTest, GradientBackgroundOverTheDocument)
{
    // One colour: flat. Two colours over a view showing the whole document: the middle row is
    // their mean.
    auto* engine = new FakeEngine(std::vector<RectD>(1, RectD{0, 0, 100, 100}));
    Show(engine);
    const COLORREF red = RGB(200, 0, 0), blue = RGB(0, 0, 200);
    if (gGlobalPrefs->FixedPageUI.GradientColors == nullptr)
        gGlobalPrefs->FixedPageUI.GradientColors = new Vec<SettingColor>();
    gGlobalPrefs->FixedPageUI.GradientColors->Append(red);
    Dib dib(300, 400);
    RECT all{0, 0, 300, 400};
    DrawDocument(m_win.get(), dib.dc, &all);
    // With a single colour the top and the bottom of the view must be identical, so the check is
    // exact and not a near one.
    EXPECT_EQ(red, dib.At(1, 1));
    EXPECT_EQ(red, dib.At(1, 398));

    gGlobalPrefs->FixedPageUI.GradientColors->Append(blue);
    // The canvas is the view's height: fractions 0 and 1.
    m_win->dm->canvasSize.dy = m_win->dm->viewPort.dy;
    // With the view at the top of a canvas of its own height, row 0 is fraction 0, row 200 is 0.5
    // and the last row nearly 1.
    m_win->dm->viewPort.y = 0;
    DrawDocument(m_win.get(), dib.dc, &all);
    // Each row changes red and blue by about half a step (100 over 200 rows), so a tolerance of 4
    // forgives a shift of some rows but not a wrong stop.
    ExpectNear(red, dib.At(1, 0), 4);
    ExpectNear(RGB(100, 0, 100), dib.At(1, 200), 4);
    ExpectNear(blue, dib.At(1, 399), 4);
}

TEST_F(CanvasPaintTest, SelectionAndSignatureFieldsBlendOverThePage)
{
    auto* engine = new SignedFakeEngine();
    Show(engine);
    Dib dib(300, 400);
    // PaintSelection only blends over what is there, and Blend calculates over white, so the
    // bitmap must be white first.
    dib.Fill({0, 0, 300, 400}, RGB(255, 255, 255));

    // Selections drawn left to right and right to left paint the same pixels.
    m_win->mouseAction = kMouseActionSelecting;
    // Covers x 10 to 59 and y 10 to 29, which makes (59, 29) the last pixel inside and (60, 30)
    // the first one outside.
    m_win->selectionRect = RectI{10, 10, 50, 20};
    PaintSelection(m_win.get(), dib.dc);
    // The mask keeps the three colour channels and drops whatever the setting holds in its top
    // byte.
    const COLORREF sel = gGlobalPrefs->FixedPageUI.SelectionColor & 0xFFFFFF;
    const COLORREF expected =
        RGB(Blend(GetRValue(sel), kSelectionAlpha), Blend(GetGValue(sel), kSelectionAlpha),
            Blend(GetBValue(sel), kSelectionAlpha));
    ExpectNear(expected, dib.At(10, 10));
    ExpectNear(expected, dib.At(59, 29));
    EXPECT_EQ(RGB(255, 255, 255), dib.At(60, 30));
    Dib reversed(300, 400);
    reversed.Fill({0, 0, 300, 400}, RGB(255, 255, 255));
    // Negative sizes mean that the drag ended left of and above its start: from (60, 30) by -50
    // and -20 it reaches (10, 10), the same area as before.
    m_win->selectionRect = RectI{60, 30, -50, -20};
    PaintSelection(m_win.get(), reversed.dc);
    // Two corners inside and two points just outside, so an area shifted by one pixel through the
    // normalising would show.
    for (auto [x, y] : {std::pair{10, 10}, {59, 29}, {60, 30}, {9, 9}})
        EXPECT_EQ(dib.At(x, y), reversed.At(x, y)) << x << "," << y;

    // The signature area while drawn, and once complete.
    m_win->mouseAction = kMouseActionSignatureArea;
    // Lies clear of the selection painted earlier at 10 to 59, so this area is still white and
    // needs no new fill.
    m_win->selectionRect = RectI{100, 100, 20, 20};
    m_win->selectingSignatureArea = true;
    PaintSelection(m_win.get(), dib.dc);
    ExpectNear(RGB(Blend(0x76, 95), Blend(0xAC, 95), Blend(0xCD, 95)), dib.At(105, 105));
    // The same area is painted again in another colour; without a fresh white ground the two
    // blends would add up.
    dib.Fill({0, 0, 300, 400}, RGB(255, 255, 255));
    m_win->selectingSignatureArea = false;
    PaintSelection(m_win.get(), dib.dc);
    ExpectNear(RGB(Blend(0xC8, 159), Blend(0xD3, 159), Blend(0xFF, 159)), dib.At(105, 105));

    // The field of page 1 at (20, 40) of the page: blended, its icon 12 pixels above its top.
    dib.Fill({0, 0, 300, 400}, RGB(255, 255, 255));
    // The painter takes the icon from this global, so the test loads it itself. LoadIcon returns a
    // shared icon, which is why it is only reset at the end and not destroyed.
    gSignatureFieldIcon =
        LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_SIGNATURE_FIELD));
    ASSERT_NE(nullptr, gSignatureFieldIcon);
    PaintSignatureFields(m_win->dm, dib.dc);
    const RectI field = m_win->dm->CvtToScreen(1, RectD{20, 40, 60, 30});
    // Sampled at the lower right corner to stay clear of the icon. A 32-pixel icon starting 12
    // above the field reaches 20 rows into it and 32 columns across, while this pixel is at column
    // 58, row 28.
    ExpectNear(RGB(Blend(0xC8, 159), Blend(0xD3, 159), Blend(0xFF, 159)),
               dib.At(field.x + field.dx - 2, field.y + field.dy - 2));
    const int icon = GetSystemMetrics(SM_CXICON);
    // These 12 rows lie above the field, so anything not white there comes from the icon.
    EXPECT_GT(dib.CountOther(RectI{field.x, field.y - 12, icon, 12}, RGB(255, 255, 255)), 20);
    EXPECT_EQ(RGB(255, 255, 255), dib.At(field.x - 1, field.y - 13));
    gSignatureFieldIcon = nullptr;
}

TEST_F(CanvasPaintTest, ReloadCueAtDpiFactors)
{
    // With sizes of 0 and no default-size flag the bitmap loads at its own size, so the scaling
    // tested below is left to DrawReloadCue.
    gBitmapReloadingCue = static_cast<HBITMAP>(LoadImageW(
        GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDB_RELOAD_CUE), IMAGE_BITMAP, 0, 0, 0));
    ASSERT_NE(nullptr, gBitmapReloadingCue);
    for (float factor : {1.0f, 1.5f}) {
        SCOPED_TRACE(factor);
        m_win->uiDpiFactor = factor;
        Dib dib(300, 300);
        dib.Fill({0, 0, 300, 300}, RGB(1, 2, 3));
        const RectI visible{50, 60, 200, 100};
        DrawReloadCue(m_win.get(), dib.dc, visible);
        // At factor 1 the cue is 16 pixels and its corner is at (226, 68); at 1.5 it is 24 pixels
        // and the corner moves to (214, 72).
        const int size = static_cast<int>(16 * factor);
        // The cue's corner is its white background: size pixels square, at the right edge
        // less 1.5 sizes, half a size below the top.
        const int x = visible.x + visible.dx - (3 * size) / 2, y = visible.y + size / 2;
        EXPECT_EQ(RGB(255, 255, 255), dib.At(x, y));
        EXPECT_EQ(RGB(255, 255, 255), dib.At(x + size - 1, y + size - 1));
        EXPECT_EQ(RGB(1, 2, 3), dib.At(x - 1, y));
        EXPECT_EQ(RGB(1, 2, 3), dib.At(x, y - 1));
        EXPECT_EQ(RGB(1, 2, 3), dib.At(x + size, y + size));
        // The corners alone would also pass for a blank white square; this asks for some drawing
        // inside it.
        EXPECT_GT(dib.CountOther(RectI{x, y, size, size}, RGB(255, 255, 255)), size);
    }
    // A bitmap from LoadImage without the shared flag belongs to the caller, so it is deleted, and
    // the global is cleared so that no later paint uses it.
    DeleteObject(gBitmapReloadingCue);
    gBitmapReloadingCue = nullptr;
}

TEST_F(CanvasPaintTest, SlowPageRepaintsThenWaitsAndFailedPageSaysSo)
{
    ASSERT_TRUE(InitializeRenderCache(RGB(0, 0, 0), RGB(255, 255, 255)));
    auto* engine = new SlowEngine();
    Show(engine);
    Dib dib(300, 400);
    RECT all{0, 0, 300, 400};
    const RectI page = PageOnScreen(1);
    // Two pixels are left out on each side, so that the comparisons see the page's content and not
    // its edge.
    const RectI inside{page.x + 2, page.y + 2, page.dx - 4, page.dy - 4};

    // Asked for now: nothing on the page, and a repaint 250 ms later.
    DrawDocument(m_win.get(), dib.dc, &all);
    EXPECT_EQ(0, dib.CountOther(inside, RGB(255, 255, 255)));
    // 50 ms is well short of the 250 ms delay, so the timer should still be pending when its id is
    // read.
    PumpFor(50ms);
    EXPECT_NE(0u, m_win->delayedRepaintTimer);
    // Stopped by hand, as the draws that follow are meant to happen only when the test asks for
    // them.
    KillTimer(m_canvas, kRepaintTimerId);
    m_win->delayedRepaintTimer = 0;

    // After a second the page says it is rendering.
    std::this_thread::sleep_for(1050ms);
    // The request dates from the first draw, by now at least 1100 ms ago, which is past the one
    // second limit.
    DrawDocument(m_win.get(), dib.dc, &all);
    Dib expected(300, 400);
    CenteredText(expected, page, TranslateString("Please wait - rendering..."));
    // Makes sure that there is text at all; two blank pages would pass the exact comparison that
    // follows.
    EXPECT_GT(dib.CountOther(inside, RGB(255, 255, 255)), 50);
    EXPECT_EQ(0, Differing(dib, expected, inside));

    // The render then fails: "Couldn't render the page". Drawn again until it says so, for ten
    // seconds at most: the render thread ends the request on its own time.
    engine->Release();
    // Waits for the released render to leave the queue, with a bound of 2000 times 5 ms so that a
    // stuck thread fails the test instead of hanging it.
    for (int i = 0; i < 2000 && gRenderCache->RequestCount() > 0; ++i)
        std::this_thread::sleep_for(5ms);
    CenteredText(expected, page, TranslateString("Couldn't render the page"));
    const auto end = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(50ms);
        DrawDocument(m_win.get(), dib.dc, &all);
    } while (Differing(dib, expected, inside) != 0 && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(0, Differing(dib, expected, inside));
    // The model goes while the render cache still exists, since TearDown shuts the cache down.
    // Clearing the pointer keeps the window from using the deleted model.
    delete m_win->dm;
    m_win->dm = nullptr;
}

TEST_F(CanvasPaintTest, LoadErrorNamesThePathOrInPluginModeTheAddress)
{
    m_win->loadedFilePath = str::Dup(u"/tmp/broken.pdf");
    // Asks for the text anew on each call, so it follows the window's fields and the plugin flag
    // as they change. The returned string is released with free.
    auto text = [&] {
        std::unique_ptr<WCHAR, decltype(&free)> t(GetLoadErrorText(m_win.get()), &free);
        return std::u16string(t.get());
    };
    EXPECT_EQ(u"Error loading /tmp/broken.pdf", text());
    m_win->sourceUrl = str::Dup(u"https://example.test/a.pdf");
    // The address alone changes nothing; outside plugin mode the file path is still the name
    // shown.
    EXPECT_EQ(u"Error loading /tmp/broken.pdf", text());
    gPluginMode = true;
    EXPECT_EQ(u"Error loading https://example.test/a.pdf", text());
    // A book of a kind the viewer does not read says so, by the name it came by.
    std::free(m_win->sourceUrl);
    // The extension is in capitals here and in small letters further down, so both spellings must
    // be recognised.
    m_win->sourceUrl = str::Dup(u"https://example.test/b.AZW3");
    EXPECT_EQ(u"https://example.test/b.AZW3 is an AZW3 (KF8) book, a kind of e-book this viewer "
              u"does not read",
              text());
    gPluginMode = false;
    std::free(m_win->loadedFilePath);
    m_win->loadedFilePath = str::Dup(u"/tmp/book.azw3");
    EXPECT_EQ(u"/tmp/book.azw3 is an AZW3 (KF8) book, a kind of e-book this viewer does not read",
              text());
    std::free(m_win->loadedFilePath);
    m_win->loadedFilePath = str::Dup(u"/tmp/broken.pdf");
    gPluginMode = true;
    std::free(m_win->sourceUrl);
    m_win->sourceUrl = str::Dup(u"https://example.test/a.pdf");

    // Painted into the canvas: the grey background with the text in its middle.
    ShowWindow(m_frame, SW_SHOW);
    // No pixels are checked here; the paint only has to run through with an error text that names
    // the address.
    OnPaint(m_win.get());
}

// Writes a small PDF, lets mutool render it to a PNG, paints the same page through the canvas and
// compares the two channel by channel. It needs mutool on the command path.
TEST_F(CanvasPaintTest, PageAreaEqualsMutoolDraw)
{
    TempDir dir;
    const std::string pdf = dir.Path() + "/shapes.pdf", png = dir.Path() + "/mutool.png";
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 4 0 R >>");
    // PDF counts y from the bottom: the red rectangle spans 20 to 70 points above the lower edge,
    // which on screen is rows 230 to 280 of the page.
    w.SetStream(4, "<< >>",
                "1 0 0 rg 20 20 100 50 re f 0 0 1 rg 50 150 80 80 re f "
                "0 0.5 0 RG 5 w 10 280 m 190 200 l S");
    ASSERT_TRUE(w.Write(pdf));
    // A resolution of 72 gives one pixel per point as Show does, so both images are 200 x 300 and
    // can be compared without scaling.
    ASSERT_EQ(0, std::system(("mutool draw -q -r 72 -o '" + png + "' '" + pdf + "' 1").c_str()));

    ASSERT_TRUE(InitializeRenderCache(RGB(0, 0, 0), RGB(255, 255, 255)));
    std::unique_ptr<WCHAR, decltype(&free)> path(str::ToWide(pdf.c_str(), CP_UTF8), &free);
    PdfEngine* engine = PdfEngine::CreateFromFile(path.get());
    ASSERT_NE(nullptr, engine);
    Show(engine);
    Dib dib(300, 400);
    RECT all{0, 0, 300, 400};
    const RectI page = PageOnScreen(1);
    ASSERT_EQ(200, page.dx);
    ASSERT_EQ(300, page.dy);
    // The first paint asks for the page; once rendered it is painted from the cache.
    for (int i = 0; i < 400; ++i) {
        DrawDocument(m_win.get(), dib.dc, &all);
        // This point, 60 from the left and 40 above the bottom, is inside the red rectangle, so it
        // stops being white as soon as the page itself is painted.
        if (dib.At(page.x + 60, page.y + 300 - 40) != RGB(255, 255, 255)) break;
        PumpFor(10ms);
    }
    cairo_surface_t* ref = cairo_image_surface_create_from_png(png.c_str());
    // Cairo reports a missing or broken file through the status of the surface and does not return
    // null.
    ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(ref));
    ASSERT_EQ(200, cairo_image_surface_get_width(ref));
    ASSERT_EQ(300, cairo_image_surface_get_height(ref));
    cairo_surface_flush(ref);
    const unsigned char* data = cairo_image_surface_get_data(ref);
    const int stride = cairo_image_surface_get_stride(ref);
    int worst = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 200; ++x) {
            // Cairo stores a pixel as a 32-bit value with red in bits 16 to 23, while a COLORREF
            // has red in its lowest byte, so the channels are taken apart before comparing. Rows
            // are stepped by the stride, which may be wider than the pixels.
            uint32_t v;
            std::memcpy(&v, data + y * stride + x * 4, 4);
            const COLORREF got = dib.At(page.x + x, page.y + y);
            worst = std::max({worst, std::abs(static_cast<int>((v >> 16) & 0xFF) - GetRValue(got)),
                              std::abs(static_cast<int>((v >> 8) & 0xFF) - GetGValue(got)),
                              std::abs(static_cast<int>(v & 0xFF) - GetBValue(got))});
        }
    cairo_surface_destroy(ref);
    EXPECT_LE(worst, 2) << "largest channel difference from mutool draw";
    // Framed by the shadow.
    EXPECT_EQ(kShadowColors[0], dib.At(page.x - 1, page.y + 100));
    // The page's last column is page.x + 199, so plus 200 is the first ring and 3 more the fourth.
    EXPECT_EQ(kShadowColors[3], dib.At(page.x + 200 + 3, page.y + 100));
    delete m_win->dm;
    m_win->dm = nullptr;
}

TEST_F(CanvasPaintTest, CanvasWindowPaintsAndSnapshotsAsPng)
{
    // A window whose document failed to load: the grey background with the error text.
    m_win->loadedFilePath = str::Dup(u"/tmp/broken.pdf");
    ShowWindow(m_frame, SW_SHOW);
    // Painting through BeginPaint is clipped to the update region, so the whole canvas is marked
    // first.
    InvalidateRect(m_canvas, nullptr, FALSE);
    OnPaint(m_win.get());
    HDC dc = GetDC(m_canvas);
    EXPECT_EQ(kCanvasNoDocBg, GetPixel(dc, 2, 2) & 0xFFFFFF);
    int text = 0;
    // Row 200 is the middle of the 400-pixel canvas, where the centred line of text must leave
    // pixels that differ from the background.
    for (int x = 0; x < 300; ++x)
        text += (GetPixel(dc, x, 200) & 0xFFFFFF) != kCanvasNoDocBg;
    EXPECT_GT(text, 10) << "the text crosses the middle line";
    ReleaseDC(m_canvas, dc);

    TempDir dir;
    const std::string png = dir.Path() + "/frame.png";
    std::unique_ptr<WCHAR, decltype(&free)> path(str::ToWide(png.c_str(), CP_UTF8), &free);
    ASSERT_TRUE(SaveWindowSnapshot(m_frame, path.get()));
    cairo_surface_t* shot = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(shot));
    RECT wr;
    GetWindowRect(m_frame, &wr);
    // The picture covers the whole window with title bar and borders, hence the window rectangle
    // and not the client area.
    EXPECT_EQ(wr.right - wr.left, cairo_image_surface_get_width(shot));
    EXPECT_EQ(wr.bottom - wr.top, cairo_image_surface_get_height(shot));
    cairo_surface_destroy(shot);
    EXPECT_FALSE(SaveWindowSnapshot(nullptr, path.get()));
}

// Counted in a global because the hook is a plain function pointer, and a lambda with captures
// cannot be converted to one.
int gDownloadPaints = 0;

// A download paints its progress while its thread waits for no messages: the frame's other
// windows still to be drawn (the toolbar strip of a window just shown) are drawn with it.
TEST_F(CanvasPaintTest, DownloadProgressDrawsTheRestOfTheFrameWithIt)
{
    gPluginMode = true;
    HWND strip = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 400, 30, m_frame,
                                 nullptr, nullptr, nullptr);
    ShowWindow(m_frame, SW_SHOW);
    // Lets the frame finish its first paint, so that the only pending areas later are those
    // invalidated in the loop.
    UpdateWindow(m_frame);
    void (*const before)(WindowInfo*, HDC) = gPaintDownloadProgressHook;
    gPaintDownloadProgressHook = [](WindowInfo*, HDC) { ++gDownloadPaints; };
    gDownloadPaints = 0;
    // The counter is not reset between the passes: staying at 1 after the second shows that the
    // hook ran with a download and not without one.
    for (const bool downloading : {true, false}) {
        SCOPED_TRACE(downloading ? "downloading" : "no download");
        m_win->downloadProgress = downloading ? new WindowDownloadProgress() : nullptr;
        InvalidateRect(strip, nullptr, TRUE);
        InvalidateRect(m_canvas, nullptr, FALSE);
        OnPaint(m_win.get());
        EXPECT_EQ(1, gDownloadPaints);
        // Without a download the strip waits for the message loop, as any window does.
        EXPECT_EQ(!downloading, GetUpdateRect(strip, nullptr, FALSE) != FALSE);
        delete m_win->downloadProgress;
        m_win->downloadProgress = nullptr;
    }
    gPaintDownloadProgressHook = before;
}

TEST_F(CanvasPaintTest, PdfSignatureFieldIsMarkedWhereThePageHasIt)
{
    TempDir dir;
    const std::string pdf = dir.Path() + "/field.pdf";
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Annots [4 0 R] >>");
    // The rectangle is measured from the bottom of the 300-point page, so its upper edge at 250 is
    // 50 below the top and its lower edge at 200 is 100 below it.
    w.Set(4, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sig1) /Rect [20 200 120 250] "
             "/P 3 0 R /F 4 >>");
    ASSERT_TRUE(w.Write(pdf));
    std::unique_ptr<WCHAR, decltype(&free)> path(str::ToWide(pdf.c_str(), CP_UTF8), &free);
    PdfEngine* engine = PdfEngine::CreateFromFile(path.get());
    ASSERT_NE(nullptr, engine);
    Show(engine);
    Dib dib(300, 400);
    dib.Fill({0, 0, 300, 400}, RGB(255, 255, 255));
    PaintSignatureFields(m_win->dm, dib.dc);
    // 50 to 100 points below the page's top edge, 20 to 120 from its left.
    const RectI page = PageOnScreen(1);
    // Works out to (221, 228, 255) over white.
    const COLORREF field = RGB(Blend(0xC8, 159), Blend(0xD3, 159), Blend(0xFF, 159));
    ExpectNear(field, dib.At(page.x + 70, page.y + 75));
    // One pixel inside the upper left corner, which catches a field that is shifted or not flipped
    // vertically; the centre alone would allow some shift.
    ExpectNear(field, dib.At(page.x + 21, page.y + 51));
    EXPECT_EQ(RGB(255, 255, 255), dib.At(page.x + 70, page.y + 110));
    EXPECT_EQ(RGB(255, 255, 255), dib.At(page.x + 130, page.y + 75));
}

TEST_F(CanvasPaintTest, ForwardSearchMarkFadesAndTextSelectionStartsEmpty)
{
    Show(new FakeEngine(std::vector<RectD>(1, RectD{0, 0, 200, 300})));
    const COLORREF c = gGlobalPrefs->ForwardSearch.HighlightColor & 0xFFFFFF;
    const RectI page = PageOnScreen(1);
    m_win->fwdSearchMark.page = 1;
    m_win->fwdSearchMark.rects.Append(RectI{10, 10, 50, 20});
    // Fade steps 0 and 4: opacity 95 and 19.
    for (auto [step, alpha] : {std::pair{0, 95}, {4, 19}}) {
        SCOPED_TRACE(step);
        // A new white bitmap for each step, because the second mark would otherwise blend over the
        // first.
        Dib dib(300, 400);
        dib.Fill({0, 0, 300, 400}, RGB(255, 255, 255));
        m_win->fwdSearchMark.hideStep = step;
        PaintForwardSearchMark(m_win.get(), dib.dc);
        ExpectNear(
            RGB(Blend(GetRValue(c), alpha), Blend(GetGValue(c), alpha), Blend(GetBValue(c), alpha)),
            dib.At(page.x + 30, page.y + 20));
        EXPECT_EQ(RGB(255, 255, 255), dib.At(page.x + 70, page.y + 20));
    }
    // With an offset the mark becomes a bar at the page's left edge plus the offset.
    gGlobalPrefs->ForwardSearch.HighlightOffset = 5;
    gGlobalPrefs->ForwardSearch.HighlightWidth = 4;
    m_win->fwdSearchMark.hideStep = 0;
    Dib bar(300, 400);
    bar.Fill({0, 0, 300, 400}, RGB(255, 255, 255));
    PaintForwardSearchMark(m_win.get(), bar.dc);
    EXPECT_NE(RGB(255, 255, 255), bar.At(page.x + 6, page.y + 20));
    EXPECT_EQ(RGB(255, 255, 255), bar.At(page.x + 30, page.y + 20));

    // Text selection without a selection yet: an empty one, shown.
    m_win->mouseAction = kMouseActionSelectingText;
    PaintSelection(m_win.get(), bar.dc);
    // Must stop the test when it fails, since the next line dereferences the pointer.
    ASSERT_NE(nullptr, m_win->selectionOnPage);
    EXPECT_EQ(0u, m_win->selectionOnPage->Size());
    EXPECT_TRUE(m_win->showSelection);
}

} // namespace
