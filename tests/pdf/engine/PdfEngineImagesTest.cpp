// Images on a page as elements: their order among the other elements, the hit test, and the
// bitmap of one decoded at its own size (checked against the stream's pixels and against
// mutool's extraction), refused when its dictionary claims an impossible size.
#include "pdf/engine/PdfEngineImages.h"

#include "pdf/engine/RenderedBitmap.h"
#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/GdiPlusCorpus.h"
#include "tests/support/FileContents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class PdfEngineImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.Path() + "/images.pdf";
        ASSERT_TRUE(ImagesFixture().Write(path));
        engine = Open(path);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->LoadPage(1));
        ASSERT_TRUE(engine->LoadPage(2));
        ASSERT_TRUE(engine->LoadPage(3));
    }
    TempDir dir;
    std::string path;
    std::unique_ptr<PdfEngineImpl> engine;
};

std::string DescribeImage(PageElement* el)
{
    if (el == nullptr) return "none";
    RectD r = el->GetRect();
    std::string out = el->GetType() == PageElementType::Image ? "image" : "other";
    if (el->GetType() == PageElementType::Image)
        out += "#" + std::to_string(static_cast<PdfImage*>(el)->index);
    return out + " " + std::to_string(static_cast<int>(r.x)) + "," +
           std::to_string(static_cast<int>(r.y)) + "," + std::to_string(static_cast<int>(r.dx)) +
           "," + std::to_string(static_cast<int>(r.dy));
}

TEST_F(PdfEngineImages, ListedLastBottomMostFirst)
{
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(1));
    ASSERT_TRUE(elements);
    std::vector<std::string> got;
    for (size_t i = 0; i < elements->Size(); ++i) {
        std::unique_ptr<PageElement> el(elements->At(i));
        got.push_back(DescribeImage(el.get()));
    }
    // Page space has y downwards: A spans 150..190, B 130..170.
    const std::vector<std::string> expected = {"other 10,180,10,10", "image#1 10,150,40,40",
                                               "image#0 30,130,40,40"};
    EXPECT_EQ(expected, got);
}

TEST_F(PdfEngineImages, HitLastTopMostFirst)
{
    struct Case {
        PointD pt;
        std::string found;
    } cases[] = {
        {{15, 185}, "other 10,180,10,10"},   // the link over A
        {{40, 160}, "image#0 30,130,40,40"}, // both images: B is on top
        {{45, 175}, "image#1 10,150,40,40"},
        {{10, 190}, "other 10,180,10,10"},
        {{50, 150}, "image#0 30,130,40,40"}, // edges are inside
        {{154, 46}, "none"},                 // the small image
        {{100, 10}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        std::unique_ptr<PageElement> el(engine->GetElementAtPos(1, c.pt));
        EXPECT_EQ(c.found, DescribeImage(el.get()));
    }
}

TEST_F(PdfEngineImages, ImageDecodedAtItsOwnSize)
{
    std::unique_ptr<PageElement> a(engine->GetElementAtPos(1, PointD{45, 175}));
    ASSERT_TRUE(a);
    std::unique_ptr<RenderedBitmap> bmp(a->GetImage());
    ASSERT_TRUE(bmp);
    RgbPixels pixels;
    ASSERT_TRUE(RenderedBitmapPixels(*bmp, &pixels));
    ASSERT_EQ(kImageSide, pixels.width);
    ASSERT_EQ(kImageSide, pixels.height);
    const std::string samples = ImageRgbSamples();
    EXPECT_EQ(std::vector<unsigned char>(samples.begin(), samples.end()), pixels.rgb);

    // The gray one, against mutool's own extraction of it.
    RunTool("cd " + Quote(dir.Path()) + " && mutool extract " + Quote(path) + " 11");
    RgbPixels extracted;
    ASSERT_TRUE(LoadPng(dir.Path() + "/image-0011.png", &extracted));
    std::unique_ptr<PageElement> b(engine->GetElementAtPos(1, PointD{40, 160}));
    ASSERT_TRUE(b);
    std::unique_ptr<RenderedBitmap> gray(b->GetImage());
    ASSERT_TRUE(gray);
    ASSERT_TRUE(RenderedBitmapPixels(*gray, &pixels));
    EXPECT_EQ(extracted.width, pixels.width);
    EXPECT_EQ(extracted.height, pixels.height);
    EXPECT_EQ(extracted.rgb, pixels.rgb);
}

TEST_F(PdfEngineImages, StaleOrForgedImagesGiveNoBitmap)
{
    pdf_page* page = engine->GetPdfPage(1, false, true);
    // Another rectangle or index than the page's: the page is not what the element saw.
    EXPECT_EQ(nullptr, engine->GetPageImage(RectD{10, 150, 40, 41}, 1, page));
    EXPECT_EQ(nullptr, engine->GetPageImage(RectD{10, 150, 40, 40}, 0, page));
    EXPECT_EQ(nullptr, engine->GetPageImage(RectD{10, 150, 40, 40}, 2, page));
    std::unique_ptr<RenderedBitmap> ok(engine->GetPageImage(RectD{10, 150, 40, 40}, 1, page));
    EXPECT_TRUE(ok);

    // 60000 x 60000 x 4 bytes: refused before anything is decoded.
    std::unique_ptr<PageElement> forged(engine->GetElementAtPos(2, PointD{100, 100}));
    ASSERT_TRUE(forged);
    EXPECT_EQ(PageElementType::Image, forged->GetType());
    EXPECT_EQ(nullptr, std::unique_ptr<RenderedBitmap>(forged->GetImage()));
    // Beyond MuPDF's own limit the page does not run at all: no element, and no bitmap for
    // the rectangle the image would cover.
    EXPECT_EQ(nullptr, std::unique_ptr<PageElement>(engine->GetElementAtPos(3, PointD{100, 100})));
    EXPECT_EQ(nullptr, std::unique_ptr<RenderedBitmap>(engine->GetPageImage(
                           RectD{50, 50, 100, 100}, 0, engine->GetPdfPage(3, false, true))));
}

TEST(DecodedImageBytes, LimitIsSigned32Bits)
{
    struct Case {
        int w, h, n;
        size_t bytes;
    } cases[] = {
        {16, 16, 4, 1024},
        {23170, 23170, 4, 2147395600u}, // just below
        {32768, 16384, 4, 0},           // 2^31 exactly
        {100000, 100000, 3, 0},
        {0x7FFFFFFF, 1, 1, 0x7FFFFFFF},
        {0x7FFFFFFF, 0x7FFFFFFF, 5, 0}, // the product alone would wrap 64 bits
        {0, 10, 4, 0},
        {-1, 10, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.n));
        EXPECT_EQ(c.bytes, DecodedImageBytes(c.w, c.h, c.n));
    }
}

// A JPEG whose scan data breaks off: libjpeg warns "Corrupt JPEG data", and the warning goes to
// the trace rather than standard error, where nothing of the viewer is read.
TEST(PdfEngineJpeg, LibjpegWarningsStayOffStandardError)
{
    TempDir dir;
    int status = -1;
    RunTool("convert -size 64x64 gradient:red-blue -quality 90 " + Quote(dir.Path() + "/a.jpg") +
                " 2>&1",
            &status);
    ASSERT_EQ(0, status);
    std::string jpeg = ReadFile(dir.Path() + "/a.jpg");
    const size_t scan = jpeg.find("\xFF\xDA");
    ASSERT_NE(std::string::npos, scan);
    jpeg.resize(scan + 40);
    PdfWriter w = PagesOf({"/MediaBox [0 0 64 64] /Contents 7 0 R /Resources << /XObject << /I "
                           "8 0 R >> >>"});
    w.SetStream(7, "<< >>", "q 64 0 0 64 0 0 cm /I Do Q");
    w.SetStream(8,
                "<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB "
                "/BitsPerComponent 8 /Filter /DCTDecode >>",
                jpeg);
    const std::string pdf = dir.Path() + "/cut.pdf";
    ASSERT_TRUE(w.Write(pdf));
    auto engine = Open(pdf);
    ASSERT_TRUE(engine);
    // Standard error goes to a file while the page is drawn.
    const std::string errors = dir.Path() + "/stderr.txt";
    fflush(stderr);
    const int saved = dup(2);
    const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    close(file);
    std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(1, 1, 0));
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_TRUE(bmp);
    EXPECT_EQ("", ReadFile(errors));
}

} // namespace
