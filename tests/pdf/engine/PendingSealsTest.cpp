// Seals placed on a page before signing: their rectangle, the element that stands for one, the
// engine's list of them and their preview over a page rendered for the screen.
#include "pdf/engine/PendingSeals.h"

#include "pdf/engine/GdiPlusDevice.h"
#include "pdf/engine/RenderedBitmap.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/SealFixtures.h"

#include <gtest/gtest.h>

namespace {

// Checks a seal from its record to its pixels. The first tests work on a bare SigPos: the
// rectangle computed from image size, resolution, centre and rotation, then a preview element
// reading and moving that same record. The fixture tests open a generated one-page document, hand
// the engine the address of a seal list, then add, turn or remove records and compare single
// pixels of fresh renders. Colours are packed as 0xRRGGBB throughout, the form in which At returns
// a pixel. The last test pins down what an engine without its own seal support does.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kBlack = 0x000000;

TEST(SigPosTest, RectangleFromImageCentreAndRotation)
{
    // Only the image's size and resolution count.
    fz_image image{};
    // x0..y1 are in points around the centre 300, 400. At 96 per inch, 200 x 100 pixels make 150 x
    // 75 points, so x runs 300 - 75 = 225 to 375 and y 400 - 37.5 = 362.5 to 437.5. A quarter turn
    // swaps the two extents and keeps the centre. Doubling the resolution halves both extents.
    struct Case {
        int w, h, xres, yres, rotation;
        float x0, y0, x1, y1;
    } cases[] = {
        {200, 100, 96, 96, 0, 225, 362.5f, 375, 437.5f},
        {200, 100, 96, 96, 90, 262.5f, 325, 337.5f, 475},
        {200, 100, 96, 96, 270, 262.5f, 325, 337.5f, 475},
        {200, 100, 96, 96, 180, 225, 362.5f, 375, 437.5f},
        {200, 100, 96, 48, 0, 225, 362.5f, 375, 437.5f}, // the horizontal resolution sizes both
        {200, 100, 192, 192, 0, 262.5f, 381.25f, 337.5f, 418.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.xres) + "/" + std::to_string(c.yres) + " turned " +
                     std::to_string(c.rotation));
        image.w = c.w;
        image.h = c.h;
        image.xres = c.xres;
        image.yres = c.yres;
        SigPos pos{.image = &image, .x = 300, .y = 400, .rotation = c.rotation};
        EXPECT_EQ(0, CalculateSigPosRect(&pos));
        EXPECT_FLOAT_EQ(c.x0, pos.x0);
        EXPECT_FLOAT_EQ(c.y0, pos.y0);
        EXPECT_FLOAT_EQ(c.x1, pos.x1);
        EXPECT_FLOAT_EQ(c.y1, pos.y1);
    }
    // Without an image the rectangle collapses onto the centre. The corners start out with other
    // values, so the test shows that they are overwritten rather than left stale.
    SigPos none{.x = 10, .y = 20, .x0 = 1, .y0 = 2, .x1 = 3, .y1 = 4};
    CalculateSigPosRect(&none);
    EXPECT_EQ(10, none.x0);
    EXPECT_EQ(10, none.x1);
    EXPECT_EQ(20, none.y0);
    EXPECT_EQ(20, none.y1);
}

TEST(SigPosTest, PreviewElementReadsItsRecordLive)
{
    fz_image image{};
    image.w = 200;
    image.h = 100;
    // yres stays zero here: the height is sized by the horizontal resolution too, so nothing
    // divides by it.
    image.xres = 96;
    SigPos pos{.image = &image, .pageNo = 3, .x = 300, .y = 400};
    PdfPreviewSig preview(&pos);
    EXPECT_EQ(PageElementType::PreviewSignature, preview.GetType());
    EXPECT_EQ(3, preview.GetPageNo());
    EXPECT_EQ(nullptr, preview.GetValue());
    EXPECT_EQ(nullptr, preview.AsDestination());
    EXPECT_EQ(nullptr, preview.GetImage());
    RectD r = preview.GetRect();
    EXPECT_EQ(225, r.x);
    EXPECT_EQ(362.5, r.y);
    EXPECT_EQ(150, r.dx);
    EXPECT_EQ(75, r.dy);

    // The move goes into the record, not into a copy held by the element: 300 + 10 = 310 and 400 -
    // 5 = 395. y grows downwards, so a negative step moves up.
    preview.MoveBy(10, -5); // right and up
    EXPECT_EQ(310, pos.x);
    EXPECT_EQ(395, pos.y);
    // Changed behind the element's back. The next GetRect has to follow: the extents swap to 75 x
    // 150 around 310, 395, which gives 310 - 37.5 = 272.5 and 395 - 75 = 320.
    pos.rotation = 90;
    r = preview.GetRect();
    EXPECT_EQ(272.5, r.x);
    EXPECT_EQ(320, r.y);
    EXPECT_EQ(75, r.dx);
    EXPECT_EQ(150, r.dy);

    // A set bit forbids: 1 confirming, 2 moving, 4 deleting. 7 forbids all three, while 8 affects
    // none of them, so the bits must be tested one by one and not as a whole number.
    struct Case {
        int flags;
        bool confirm, move, remove;
    } cases[] = {
        {0, true, true, true},  {1, false, true, true},   {2, true, false, true},
        {4, true, true, false}, {7, false, false, false}, {8, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        pos.flags = c.flags;
        EXPECT_EQ(c.flags, preview.GetFlags());
        EXPECT_EQ(c.confirm, preview.CanConfirmSigning());
        EXPECT_EQ(c.move, preview.CanMove());
        EXPECT_EQ(c.remove, preview.CanDelete());
    }
}

uint32_t At(const RgbPixels& p, int x, int y)
{
    // Rows are taken as tightly packed, three bytes a pixel, with no padding between them. Nothing
    // checks x and y against the size, so the caller has to stay inside the picture.
    const auto* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
    return static_cast<uint32_t>(px[0]) << 16 | static_cast<uint32_t>(px[1]) << 8 | px[2];
}

// Within a few levels in each channel.
bool Near(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        // A difference of exactly 8 still passes; one channel beyond it is enough to fail the
        // pair.
        if (d > 8 || d < -8) return false;
    }
    return true;
}

std::string Hex(uint32_t c)
{
    char s[8];
    std::snprintf(s, sizeof s, "%06X", c);
    return s;
}

// A 200 x 200 point page, white or with a red square from 20 to 180 points.
PdfWriter SealPage(bool redSquare)
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
    // The square is centred on the page, so it covers the same pixels whether y is counted from
    // the bottom, as in PDF, or from the top, as in the render.
    w.SetStream(4, "<< >>", redSquare ? "1 0 0 rg 20 20 160 160 re f" : "");
    return w;
}

class PendingSealRender : public ::testing::Test {
protected:
    void Open(bool redSquare)
    {
        const std::string path = dir.Path() + (redSquare ? "/red.pdf" : "/white.pdf");
        ASSERT_TRUE(SealPage(redSquare).Write(path));
        // The qualifier is needed: inside the class, the member Open hides the free function that
        // loads a file.
        engine = ::Open(path);
        ASSERT_TRUE(engine);
        seals = std::make_unique<SealList>(engine.get());
        // The engine gets the list's address, so seals added or changed later show up in the next
        // render without another call.
        engine->SetPendingSignature(&seals->list);
    }
    void TearDown() override
    {
        // Runs after a failed Open too, hence the null checks. The list is detached while both it
        // and the engine still exist, and the test's own image reference is dropped while the
        // engine it needs is alive.
        if (engine) engine->SetPendingSignature(nullptr);
        if (image != nullptr) DropImage(engine.get(), image);
    }
    // 40 x 20 pixels at 72 per inch: 40 x 20 points, its left half one colour, its right the other.
    void MakeImage(uint32_t left, uint32_t right)
    {
        // Needs Open first, since the image is made through the engine. At 72 per inch and zoom 1,
        // an image pixel, a point and a screen pixel coincide, so the tests can work out probe
        // positions by hand.
        image = MakeSealImage(engine.get(), 40, 20, 72,
                              [=](int x, int) { return x < 20 ? left : right; });
        ASSERT_NE(nullptr, image);
    }
    // Without an area the whole page is rendered, 200 x 200 pixels. A failed render is recorded
    // and yields an empty picture.
    RgbPixels Render(const RectD* area = nullptr, RenderUsage usage = RenderUsage::View)
    {
        RgbPixels out;
        std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(1, 1, 0, area, usage));
        EXPECT_TRUE(bmp && RenderedBitmapPixels(*bmp, &out));
        return out;
    }

    // Members are destroyed in reverse order: the seals go before the engine, and the engine
    // before the directory holding its file.
    TempDir dir;
    std::unique_ptr<PdfEngineImpl> engine;
    std::unique_ptr<SealList> seals;
    fz_image* image = nullptr;
};

TEST_F(PendingSealRender, ScreenRenderShowsTheSealTurnedPrintAndExportDoNot)
{
    Open(false);
    MakeImage(kBlue, kGreen);
    // Add returns the record that is in the list, so the loop below turns the seal by writing to
    // it.
    SigPos* pos = seals->Add(image, 1, 100, 100);
    struct Probe {
        int x, y;
        uint32_t colour;
    };
    struct Case {
        int rotation;
        RenderUsage usage;
        std::vector<Probe> probes;
    } cases[] = {
        // Seal 80..120 x 90..110: blue on the left, green on the right.
        {0, RenderUsage::View, {{85, 100, kBlue}, {115, 100, kGreen}, {100, 85, kWhite}}},
        // 90..110 x 80..120: a quarter turn clockwise puts the left half on top.
        {90, RenderUsage::View, {{100, 85, kBlue}, {100, 115, kGreen}, {85, 100, kWhite}}},
        {270, RenderUsage::View, {{100, 85, kGreen}, {100, 115, kBlue}}},
        {0, RenderUsage::Print, {{85, 100, kWhite}, {115, 100, kWhite}}},
        {0, RenderUsage::Export, {{85, 100, kWhite}, {115, 100, kWhite}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rotation " + std::to_string(c.rotation) + " usage " +
                     std::to_string(static_cast<int>(c.usage)));
        pos->rotation = c.rotation;
        const RgbPixels page = Render(nullptr, c.usage);
        // Stops before At can read from an empty picture.
        ASSERT_EQ(200, page.width);
        for (const Probe& p : c.probes)
            EXPECT_TRUE(Near(p.colour, At(page, p.x, p.y)))
                << p.x << "," << p.y << ": " << Hex(At(page, p.x, p.y));
    }
    // The dashed frame lies one point outside the seal: some of it is dark on row 88/89.
    pos->rotation = 0;
    const RgbPixels page = Render();
    uint32_t darkest = kWhite;
    // The frame is dashed, so a single column could fall into a gap; the search covers its whole
    // top edge, from 80 - 1 to 120 + 1. The blue channel is enough to tell dark from white.
    for (int x = 79; x <= 121; ++x)
        for (int y = 88; y <= 89; ++y)
            if ((At(page, x, y) & 0xFF) < (darkest & 0xFF)) darkest = At(page, x, y);
    EXPECT_LT(darkest & 0xFF, 0xC0u) << Hex(darkest);
    // Three rows above the frame the page must be untouched.
    EXPECT_TRUE(Near(kWhite, At(page, 100, 86))) << Hex(At(page, 100, 86));
}

TEST_F(PendingSealRender, TileDrawsOnlyTheSealsItMeets)
{
    Open(false);
    MakeImage(kGreen, kGreen);
    seals->Add(image, 1, 60, 100);  // 40..80: its frame reaches 81.5
    seals->Add(image, 1, 140, 100); // 120..160
    seals->Add(nullptr, 1, 100, 100);
    // Covers x 81 to 200. The first seal ends at 80, but its frame would reach half a pixel into
    // the tile. Column 0 staying white shows that the seal's rectangle decides, not its frame.
    const RectD onlySecond{81, 0, 119, 200};
    const RgbPixels tile = Render(&onlySecond);
    ASSERT_EQ(119, tile.width);
    for (int y = 0; y < tile.height; ++y)
        ASSERT_EQ(kWhite, At(tile, 0, y)) << "the first seal's frame on row " << y;
    // Tile pixels count from the tile's left edge, so page x 150 is column 150 - 81 = 69.
    EXPECT_TRUE(Near(kGreen, At(tile, 150 - 81, 100))) << Hex(At(tile, 150 - 81, 100));

    // Covers x 70 to 130, cutting through both seals: the first shows in columns 0 to 9, the
    // second from column 50.
    const RectD bothEdges{70, 0, 60, 200};
    const RgbPixels both = Render(&bothEdges);
    EXPECT_TRUE(Near(kGreen, At(both, 75 - 70, 100)));
    EXPECT_TRUE(Near(kGreen, At(both, 125 - 70, 100)));
    EXPECT_TRUE(Near(kWhite, At(both, 100 - 70, 100))); // the position without an image
}

TEST_F(PendingSealRender, SealMultipliesWithThePage)
{
    Open(true);
    // White times red stays red, while blue times red has no channel in common and gives black.
    // Plain painting would show white and blue instead.
    MakeImage(kWhite, kBlue);
    seals->Add(image, 1, 100, 100);
    const RgbPixels page = Render();
    EXPECT_TRUE(Near(kRed, At(page, 85, 100))) << Hex(At(page, 85, 100));
    EXPECT_TRUE(Near(kBlack, At(page, 115, 100))) << Hex(At(page, 115, 100));
    EXPECT_TRUE(Near(kRed, At(page, 50, 50)));
}

TEST_F(PendingSealRender, RemoveKeepsTheOthersInOrderAndReleasesTheImage)
{
    Open(false);
    MakeImage(kGreen, kGreen);
    SigPos* first = seals->Add(image, 1, 40, 40);
    SigPos* second = seals->Add(image, 1, 100, 100);
    SigPos* third = seals->Add(image, 1, 160, 160);
    // The test keeps no other pointer to this buffer and does not free it, so it belongs to the
    // record from here on.
    second->identifier = static_cast<WCHAR*>(calloc(4, sizeof(WCHAR)));
    EXPECT_EQ(&seals->list, engine->GetPendingSignature());
    EXPECT_EQ(4, ImageRefs(image)); // the test's and one a record

    engine->RemovePendingSignature(nullptr);
    // Records are matched by address. One that is not in the list, like null, leaves the list as
    // it was.
    SigPos stranger{};
    engine->RemovePendingSignature(&stranger);
    EXPECT_EQ(3u, seals->list.Size());

    // From here on second must not be used. The record gives back its image reference, taking the
    // count from 4 to 3, and third moves up to index 1.
    engine->RemovePendingSignature(second);
    ASSERT_EQ(2u, seals->list.Size());
    EXPECT_EQ(first, seals->list.At(0));
    EXPECT_EQ(third, seals->list.At(1));
    EXPECT_EQ(3, ImageRefs(image));
    // Gone from the page as well.
    EXPECT_TRUE(Near(kWhite, At(Render(), 100, 100)));

    // Detaching leaves the list and its records alone; it just makes the engine forget them.
    engine->SetPendingSignature(nullptr);
    EXPECT_EQ(nullptr, engine->GetPendingSignature());
    engine->RemovePendingSignature(first); // no list: nothing happens
    EXPECT_EQ(2u, seals->list.Size());
}

TEST(BaseEngineDefaults, PendingSignatureSlotsDoNothing)
{
    // Fills in what BaseEngine requires with empty answers and leaves the three pending-signature
    // methods to the base class, which are what is tested.
    struct Bare : BaseEngine {
        BaseEngine* Clone() override { return nullptr; }
        const WCHAR* FileName() const override { return nullptr; }
        int PageCount() const override { return 0; }
        RectD PageMediabox(int) override { return {}; }
        unsigned char* GetFileData(size_t*) override { return nullptr; }
        WCHAR* GetProperty(DocProperty) override { return nullptr; }
        bool CheckPageRefs(bool) override { return false; }
        const WCHAR* GetDefaultFileExt() const override { return u""; }
        Vec<PageElement*>* GetElements(int) override { return nullptr; }
        bool LoadPage(int) override { return false; }
    } bare;
    Vec<SigPos*> list;
    // Lives on the stack, so the default removal must neither free it nor take it out of the list.
    SigPos pos{};
    list.Append(&pos);
    bare.SetPendingSignature(&list);
    EXPECT_EQ(nullptr, bare.GetPendingSignature());
    bare.RemovePendingSignature(&pos);
    EXPECT_EQ(1u, list.Size());
}

} // namespace
