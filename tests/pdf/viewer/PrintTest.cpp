// Printing through a private print server: the settings string, the layout of the pages on the
// paper, the job's attributes, cancelling and the errors, checked on the files the queue wrote
// with poppler's and MuPDF's tools.
#include "pdf/viewer/Print.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/print/WinSpool.h"
#include "platform/ui/Automation.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/ObjStream.h"
#include "platform/ui/UiInternal.h"
#include "tests/pdf/engine/FakeEngine.h"
#include "tests/pdf/viewer/PrintChecks.h"
#include "tests/pdf/viewer/ViewerWindowsFixture.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PrintQueue.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mupdf/fitz.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace printed;

std::u16string U16(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Pages with their number in large letters and a marker word near the top-left corner of the
// text area; page 4 is landscape, page 5 a small square, any further page as the first ones.
std::string WriteTestDocument(const std::string& dir, int pages = 5,
                              const std::string& name = "pages.pdf")
{
    PdfWriter w;
    std::string kids;
    for (int i = 1; i <= pages; ++i) {
        const int page = 10 + 2 * i, content = page + 1;
        const char* box = i == 4 ? "[0 0 792 612]" : i == 5 ? "[0 0 288 288]" : "[0 0 612 792]";
        const int top = i == 4 ? 612 : i == 5 ? 288 : 792;
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) +
                        " /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                        std::to_string(content) + " 0 R >>");
        std::string text = "BT /F1 60 Tf 72 " + std::to_string(top - 200) + " Td (Page" +
                           std::to_string(i) + ") Tj ET BT /F1 12 Tf 72 " +
                           std::to_string(top - 100) + " Td (Marker" + std::to_string(i) +
                           ") Tj ET";
        w.SetStream(content, "<< >>", text);
        kids += std::to_string(page) + " 0 R ";
    }
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    w.Set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const std::string path = dir + "/" + name;
    w.Write(path);
    return path;
}

// Pixels of the printed page that differ by more than a quarter of the scale from the source
// page laid on its top-left corner (white beyond the source).
size_t Differing(const GrayPage& printed, const GrayPage& source)
{
    size_t n = 0;
    for (int y = 0; y < printed.h; ++y)
        for (int x = 0; x < printed.w; ++x) {
            const int want = x < source.w && y < source.h ? source.At(x, y) : 255;
            if (std::abs(printed.At(x, y) - want) > 64) ++n;
        }
    return n;
}

// Which source page each page of a job printed at its own size ("noscale") shows: the page whose
// picture (turned as printing turns it) matches the printed page's corner; 0 for none.
std::vector<int> PrintedPages(const std::string& job, const std::string& source,
                              const std::string& scratch, bool landscapePaper = false)
{
    std::vector<GrayPage> pages;
    for (int p = 1; p <= 5; ++p) {
        const bool landscapePage = p == 4;
        pages.push_back(
            SourcePage(source, p, landscapePage != landscapePaper ? 270 : 0, scratch + "-src"));
    }
    std::vector<int> found;
    for (int i = 1, n = PageCount(job); i <= n; ++i) {
        const GrayPage printed = PrintedPage(job, i, scratch + "-job");
        int best = 0;
        size_t least = static_cast<size_t>(printed.w * printed.h / 500); // antialiasing only
        for (int p = 1; p <= 5; ++p)
            if (const size_t d = Differing(printed, pages[p - 1]); d < least) {
                least = d;
                best = p;
            }
        found.push_back(best);
    }
    return found;
}

class Printing : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!queue.Ready()) GTEST_SKIP() << "no cupsd to start";
        ASSERT_TRUE(queue.AddFileQueue("Q"));
        document = WriteTestDocument(dir.Path());
        engine.reset(PdfEngine::CreateFromFile(U16(document).c_str()));
        ASSERT_NE(nullptr, engine);
        savedPolicy = gPolicyRestrictions;
        gPolicyRestrictions = Perm_All;
    }
    void TearDown() override { gPolicyRestrictions = savedPolicy; }

    // The queue's output once the server has finished its jobs.
    std::string Job()
    {
        queue.Jobs("Q");
        return queue.Output("Q");
    }
    std::string Scratch() const { return dir.Path() + "/scratch"; }
    // The ink of the job's first page at 36 dpi.
    std::vector<int> Ink() { return InkBox(PrintedPage(Job(), 1, Scratch())); }
    // The job's pages, printed at their own size, as MuPDF draws the source's pages (the job's
    // page first + n is the source's pages[n]): no more than antialiasing apart.
    void ExpectPrintedAsDrawn(const std::string& job, const std::string& source,
                              const std::vector<int>& pages, int first = 1)
    {
        if (first == 1) {
            ASSERT_EQ(static_cast<int>(pages.size()), PageCount(job));
        }
        for (size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE(pages[i]);
            const GrayPage printed = PrintedPage(job, static_cast<int>(i) + first, Scratch());
            const GrayPage drawn = SourcePage(source, pages[i], 0, Scratch() + "-src");
            ASSERT_EQ(drawn.w, printed.w);
            ASSERT_EQ(drawn.h, printed.h);
            EXPECT_LT(Differing(printed, drawn), static_cast<size_t>(drawn.w * drawn.h / 200));
        }
    }

    TempDir dir;
    PrintQueue queue;
    std::string document;
    std::unique_ptr<BaseEngine> engine;
    uint32_t savedPolicy = 0;
};

TEST_F(Printing, SettingsGiveTheirPagesOnTheirPaperWithTheJobsAttributes)
{
    ASSERT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false,
                          u"5-2,2x,duplexshort,paper=A4,bin=Tray 2,monochrome"));
    EXPECT_EQ(4, PageCount(Job()));
    EXPECT_NE(std::string::npos, PrintShell("pdfinfo '" + Job() + "'").find("(A4)"));
    const std::vector<PrintQueue::Job> jobs = queue.CompletedJobs("Q");
    ASSERT_EQ(1u, jobs.size());
    std::map<std::string, std::string> a = jobs[0].attributes;
    EXPECT_EQ("2", a["copies"]);
    EXPECT_EQ("two-sided-short-edge", a["sides"]);
    EXPECT_EQ("Tray2", a["InputSlot"]);
    EXPECT_EQ("monochrome", a["print-color-mode"]);
    EXPECT_EQ("A4", a["media"]);
}

TEST_F(Printing, PageChoices)
{
    struct Case {
        const char16_t* settings;
        std::vector<int> pages;
    } cases[] = {
        {u"noscale", {1, 2, 3, 4, 5}},
        {u"noscale,5-2", {5, 4, 3, 2}},
        {u"3,1,noscale", {3, 1}},
        {u"1-5,even,noscale", {2, 4}},
        {u"odd,noscale", {1, 3, 5}},
        {u"0,noscale", {1}},
        {u"-3,noscale", {5}},
        {u"9,noscale", {5}},
        {u"2-3,junk,,5,noscale", {2, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.settings, c.settings + std::char_traits<char16_t>::length(c.settings)));
        ASSERT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false, c.settings));
        EXPECT_EQ(c.pages, PrintedPages(Job(), document, Scratch()));
    }
}

// A job of its own: the queue's device mode with the orientation given.
bool PrintJob(BaseEngine* engine, const Vec<PRINTPAGERANGE>& ranges, PrintAdvancedData adv,
              short orientation = DMORIENT_PORTRAIT, ProgressUpdateUI* progress = nullptr,
              const Vec<SelectionOnPage>* sel = nullptr)
{
    DEVMODEW dm{};
    std::u16string name = u"Q";
    EXPECT_EQ(IDOK,
              DocumentPropertiesW(nullptr, nullptr, name.data(), &dm, nullptr, DM_OUT_BUFFER));
    dm.dmOrientation = orientation;
    PRINTER_INFO_2W info{};
    info.pPrinterName = name.data();
    PrintData pd(engine, &info, &dm, ranges, adv, 0, sel);
    return PrintToDevice(pd, progress);
}

Vec<PRINTPAGERANGE> Pages(DWORD from, DWORD to)
{
    Vec<PRINTPAGERANGE> v;
    v.Append(PRINTPAGERANGE{from, to});
    return v;
}

TEST_F(Printing, LandscapePageTurnsOnPortraitPaperOnly)
{
    PrintAdvancedData own;
    own.scale = PrintScaleNone;
    ASSERT_TRUE(PrintJob(engine.get(), Pages(4, 4), own));
    EXPECT_NE(std::string::npos, PrintShell("pdfinfo '" + Job() + "'").find("(A4)"));
    EXPECT_EQ(std::vector<int>{4}, PrintedPages(Job(), document, Scratch()));

    ASSERT_TRUE(PrintJob(engine.get(), Pages(4, 4), own, DMORIENT_LANDSCAPE));
    EXPECT_NE(std::string::npos, PrintShell("pdfinfo '" + Job() + "'").find("841.92 x 595.2 pts"))
        << PrintShell("pdfinfo '" + Job() + "'");
    EXPECT_EQ(std::vector<int>{4}, PrintedPages(Job(), document, Scratch(), true));
}

TEST_F(Printing, ScaleKeepsShrinksOrFitsTheSmallPage)
{
    // Page 5 is 288 points square; its ink starts 72 points from the left.
    const double dots = 0.5; // 36 dpi
    struct Case {
        const char16_t* settings;
        double xMin;   // points from the paper's left edge
        double height; // of the ink, as a multiple of its own
    } cases[] = {
        {u"5,noscale", 72, 1},                     // the page's corner on the paper's
        {u"5,shrink", (595 - 288) / 2.0 + 72, 1},  // centred, not enlarged
        {u"5,fit", 72 * 595 / 288.0, 595 / 288.0}, // enlarged to the paper's width
    };
    double own = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.settings, c.settings + std::char_traits<char16_t>::length(c.settings)));
        ASSERT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false, c.settings));
        const std::vector<int> ink = Ink();
        ASSERT_EQ(4u, ink.size());
        if (own == 0) own = ink[3] - ink[1];
        EXPECT_NEAR(c.xMin * dots, ink[0], 2.0);
        EXPECT_NEAR(c.height, (ink[3] - ink[1]) / own, 0.08);
    }
}

TEST_F(Printing, CompatPrintsImages)
{
    ASSERT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false, u"2,compat,noscale"));
    const std::string images = PrintShell("pdfimages -list '" + Job() + "'");
    EXPECT_NE(std::string::npos, images.find("\n   1     0 image")) << images;
    // The picture lies where the page's own drawing would (within a dot of 36 dpi).
    const std::vector<int> ink = Ink();
    const std::vector<int> src = InkBox(SourcePage(document, 2, 0, Scratch() + "-s"));
    ASSERT_EQ(4u, ink.size());
    ASSERT_EQ(4u, src.size());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(src[i], ink[i], 1) << i;
}

TEST_F(Printing, SelectionPrintsOnlyItsRectangles)
{
    // Page 1: the marker's line about 100 points from the top, the large number about 200.
    Vec<SelectionOnPage> sel;
    sel.Append(SelectionOnPage{1, RectD{70, 80, 80, 25}});
    PrintAdvancedData adv;
    adv.scale = PrintScaleNone;
    ASSERT_TRUE(
        PrintJob(engine.get(), Vec<PRINTPAGERANGE>(), adv, DMORIENT_PORTRAIT, nullptr, &sel));
    EXPECT_EQ(1, PageCount(Job()));
    const std::vector<int> marker = Ink();
    ASSERT_EQ(4u, marker.size());
    EXPECT_LT(marker[3] - marker[1], 12) << "only the small marker";

    sel.Append(SelectionOnPage{1, RectD{70, 140, 200, 65}});
    ASSERT_TRUE(
        PrintJob(engine.get(), Vec<PRINTPAGERANGE>(), adv, DMORIENT_PORTRAIT, nullptr, &sel));
    const std::vector<int> both = Ink();
    ASSERT_EQ(4u, both.size());
    EXPECT_GT(both[3] - both[1], 30) << "the marker and the number";

    Vec<SelectionOnPage> empty;
    empty.Append(SelectionOnPage{1, RectD{70, 80, 0, 25}});
    EXPECT_FALSE(
        PrintJob(engine.get(), Vec<PRINTPAGERANGE>(), adv, DMORIENT_PORTRAIT, nullptr, &empty));
}

// Asks to stop once page `at` has begun.
class StopAt : public ProgressUpdateUI {
public:
    explicit StopAt(int at) : at(at) {}
    void UpdateProgress(int current, int total) override
    {
        seen.push_back(std::to_string(current) + "/" + std::to_string(total));
        stop = current >= at;
    }
    bool WasCanceled() override { return stop; }
    int at;
    bool stop = false;
    std::vector<std::string> seen;
};

TEST_F(Printing, ProgressCountsSkippedPagesAndCancelLeavesNoJob)
{
    StopAt never(99);
    PrintAdvancedData even;
    even.range = PrintRangeEven;
    ASSERT_TRUE(PrintJob(engine.get(), Pages(1, 5), even, DMORIENT_PORTRAIT, &never));
    EXPECT_EQ((std::vector<std::string>{"1/5", "1/5", "2/5"}), never.seen);
    EXPECT_EQ(1u, queue.CompletedJobs("Q").size());

    StopAt second(2);
    EXPECT_FALSE(
        PrintJob(engine.get(), Pages(1, 5), PrintAdvancedData{}, DMORIENT_PORTRAIT, &second));
    EXPECT_EQ((std::vector<std::string>{"1/5", "1/5", "2/5"}), second.seen);
    EXPECT_EQ(1u, queue.Jobs("Q").size()) << "the aborted document made no job";
}

TEST_F(Printing, RefusalsAndErrors)
{
    EXPECT_FALSE(PrintFile(nullptr, engine.get(), u"NoSuchQueue", false, nullptr));
    EXPECT_FALSE(PrintFile(nullptr, nullptr, u"Q", false, nullptr));
    gPolicyRestrictions = Perm_All & ~Perm_PrinterAccess;
    EXPECT_FALSE(PrintFile(nullptr, engine.get(), u"Q", false, nullptr));
    gPolicyRestrictions = Perm_All;

    // A document whose owner forbids printing.
    const std::string locked = dir.Path() + "/locked.pdf";
    PrintShell("qpdf --encrypt '' owner 256 --print=none -- '" + document + "' '" + locked + "'");
    std::unique_ptr<BaseEngine> noPrint(PdfEngine::CreateFromFile(U16(locked).c_str()));
    ASSERT_NE(nullptr, noPrint);
    EXPECT_FALSE(noPrint->AllowsPrinting());
    EXPECT_FALSE(PrintFile(nullptr, noPrint.get(), u"Q", false, nullptr));
    EXPECT_TRUE(queue.Jobs("Q").empty());
}

// Page 2 holds an image of w x h samples (a palette of black and white in bands of 4096 along its
// longer side), stretched over a bar of the page, as manuals draw the colour bars of their
// figures (a wide one turned upright); pages 1 and 3 are text.
std::string WriteLongImageDocument(const std::string& dir, int w, int h)
{
    PdfWriter pdf;
    pdf.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    pdf.Set(2, "<< /Type /Pages /Kids [10 0 R 12 0 R 14 0 R] /Count 3 >>");
    pdf.Set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < 3; ++i) {
        const int page = 10 + 2 * i;
        pdf.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                      "<< /F1 3 0 R >> /XObject << /Wide 20 0 R >> >> /Contents " +
                          std::to_string(page + 1) + " 0 R >>");
        std::string text = "BT /F1 40 Tf 72 600 Td (Page" + std::to_string(i + 1) + ") Tj ET";
        if (i == 1)
            text += h == 1 ? " q 0 -400 60 0 300 500 cm /Wide Do Q"
                           : " q 60 0 0 400 300 100 cm /Wide Do Q";
        pdf.SetStream(page + 1, "<< >>", text);
    }
    std::string samples(static_cast<size_t>(w) * h, '\0');
    for (size_t x = 0; x < samples.size(); ++x)
        samples[x] = static_cast<char>((x / 4096) % 2);
    pdf.SetStream(20,
                  "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                      std::to_string(h) +
                      " /BitsPerComponent 8 /ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>] >>",
                  samples);
    const std::string path = dir + "/long.pdf";
    pdf.Write(path);
    return path;
}

// An image wider than a printer's page description takes padded, or longer on a side than any
// bitmap (it is averaged down to that side), fails neither its page nor the job: every page
// arrives, the long one as MuPDF draws it.
TEST_F(Printing, ALongImagePrintsWithTheRestOfTheJob)
{
    const struct {
        int w, h;
    } kSizes[] = {{32761, 1}, {32768, 1}, {40000, 1}, {1, 40000}};
    for (const auto& size : kSizes) {
        SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
        const std::string source = WriteLongImageDocument(dir.Path(), size.w, size.h);
        std::unique_ptr<BaseEngine> longEngine(PdfEngine::CreateFromFile(U16(source).c_str()));
        ASSERT_NE(nullptr, longEngine);
        ASSERT_TRUE(PrintFile(nullptr, longEngine.get(), u"Q", false, u"noscale,paper=Letter"));
        ExpectPrintedAsDrawn(Job(), source, {1, 2, 3});
    }
}

// The same in a real manual, when the machine has it: its colour bars are such images.
TEST_F(Printing, AManualsPagesWithColourBarsPrintWhole)
{
    const std::string manual = "/usr/share/doc/asymptote/asymptote.pdf";
    if (access(manual.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << manual;
    std::unique_ptr<BaseEngine> manualEngine(PdfEngine::CreateFromFile(U16(manual).c_str()));
    ASSERT_NE(nullptr, manualEngine);
    ASSERT_TRUE(
        PrintFile(nullptr, manualEngine.get(), u"Q", false, u"135-136,166,noscale,paper=Letter"));
    ExpectPrintedAsDrawn(Job(), manual, {135, 136, 166});
}

// A scanned page (a 1-bit picture, CCITT G4 encoded, 1700 x 2200 samples: blocks in lines, as
// words of large type), two pages of one JPEG photograph, all pictures at 200 samples per inch,
// and the scan's data again as a stencil (an image mask) painting in blue.
std::string WritePicturesDocument(const std::string& dir, size_t* encodedBytes)
{
    constexpr int kW = 1700, kH = 2200;
    constexpr int kStride = (kW + 7) / 8;
    // MuPDF's encoder takes 1 for white.
    std::string bits(static_cast<size_t>(kStride) * kH, '\xff');
    unsigned state = 7;
    // Coarse enough that any two ways of drawing it at 36 dots per inch agree.
    for (int line = 0; line < 19; ++line) {
        const int top = 150 + line * 100;
        for (int x = 150; x < kW - 150;) {
            state = state * 1103515245u + 12345u;
            const int word = 60 + static_cast<int>((state >> 16) % 240);
            for (int y = top; y < top + 60; ++y)
                for (int i = x; i < std::min(x + word, kW - 150); ++i)
                    bits[static_cast<size_t>(y) * kStride + i / 8] &=
                        static_cast<char>(~(0x80 >> (i % 8)));
            x += word + 40;
        }
    }
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    std::string g4;
    fz_try(ctx)
    {
        fz_buffer* b = fz_compress_ccitt_fax_g4(
            ctx, reinterpret_cast<const unsigned char*>(bits.data()), kW, kH);
        unsigned char* data = nullptr;
        const size_t n = fz_buffer_storage(ctx, b, &data);
        g4.assign(reinterpret_cast<const char*>(data), n);
        fz_drop_buffer(ctx, b);
    }
    fz_catch(ctx) {}
    fz_drop_context(ctx);
    const std::string jpegPath = dir + "/photo.jpg";
    PrintShell("convert -size 800x600 -seed 7 plasma:fractal -quality 85 '" + jpegPath + "'");
    const std::string jpeg = ReadFile(jpegPath);
    if (g4.empty() || jpeg.empty()) return "";
    *encodedBytes = 2 * g4.size() + jpeg.size();
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [10 0 R 12 0 R 14 0 R 16 0 R] /Count 4 >>");
    w.Set(10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << "
              "/Scan 20 0 R >> >> /Contents 11 0 R >>");
    w.Set(16, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << "
              "/Mask 22 0 R >> >> /Contents 17 0 R >>");
    w.SetStream(17, "<< >>", "q 0 0 1 rg 612 0 0 792 0 0 cm /Mask Do Q");
    w.SetStream(22,
                "<< /Type /XObject /Subtype /Image /Width 1700 /Height 2200 /ImageMask true "
                "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1700 "
                "/Rows 2200 >> >>",
                g4);
    w.SetStream(11, "<< >>", "q 612 0 0 792 0 0 cm /Scan Do Q");
    for (int page : {12, 14}) {
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
                    "/XObject << /Photo 21 0 R >> >> /Contents " +
                        std::to_string(page + 1) + " 0 R >>");
        w.SetStream(page + 1, "<< >>", "q 288 0 0 216 162 400 cm /Photo Do Q");
    }
    w.SetStream(20,
                "<< /Type /XObject /Subtype /Image /Width 1700 /Height 2200 /ColorSpace "
                "/DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 "
                "/Columns 1700 /Rows 2200 >> >>",
                g4);
    w.SetStream(21,
                "<< /Type /XObject /Subtype /Image /Width 800 /Height 600 /ColorSpace /DeviceRGB "
                "/BitsPerComponent 8 /Filter /DCTDecode >>",
                jpeg);
    const std::string path = dir + "/pictures.pdf";
    w.Write(path);
    return path;
}

// On paper a picture keeps its encoding and its own resolution, and one picture on two pages goes
// once: the job holds the CCITT scan, the JPEG and the CCITT stencil as they are, hardly larger
// than they; every page looks as MuPDF draws it.
TEST_F(Printing, PicturesGoToPaperAsEncodedAndOnce)
{
    size_t encoded = 0;
    const std::string source = WritePicturesDocument(dir.Path(), &encoded);
    ASSERT_FALSE(source.empty()) << "no fixture (convert, MuPDF's G4 encoder)";
    std::unique_ptr<BaseEngine> pictures(PdfEngine::CreateFromFile(U16(source).c_str()));
    ASSERT_NE(nullptr, pictures);
    ASSERT_TRUE(PrintFile(nullptr, pictures.get(), u"Q", false, u"noscale,paper=Letter"));
    const std::string job = Job();
    std::istringstream rows(PrintShell("pdfimages -list '" + job + "'"));
    std::string row;
    std::getline(rows, row);
    std::getline(rows, row);
    std::vector<std::string> kinds;
    std::set<std::string> objects;
    while (std::getline(rows, row)) {
        std::istringstream f(row);
        std::string page, num, type, width, height, color, comp, bpc, enc, interp, object;
        f >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >>
            object;
        kinds.push_back(page + ":" + width + "x" + height + ":" + enc);
        if (page != "1") objects.insert(object);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"1:1700x2200:ccitt", "2:800x600:jpeg",
                                               "3:800x600:jpeg", "4:1700x2200:ccitt"}));
    EXPECT_EQ(2u, objects.size()) << "the photograph went twice";
    EXPECT_LT(ReadFile(job).size(), encoded + 20000);
    ASSERT_EQ(4, PageCount(job));
    // The scan and the stencil are the source's own data: drawn by the same hand, the same
    // pictures (each way of thinning one bit to 36 dots per inch puts the edges of its blocks
    // elsewhere).
    for (int page : {1, 4}) {
        SCOPED_TRACE(page);
        const GrayPage scan = PrintedPage(job, page, Scratch());
        const GrayPage scanned = PrintedPage(source, page, Scratch() + "-src");
        ASSERT_EQ(scanned.w, scan.w);
        EXPECT_LT(Differing(scan, scanned), static_cast<size_t>(scan.w * scan.h / 200));
    }
    ExpectPrintedAsDrawn(job, source, {2, 3}, 2);
}

TEST_F(Printing, PrintedPageMatchesMuPdfsDrawing)
{
    // At its own size on Letter paper the printed page and the source page are the same area.
    ASSERT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false, u"1,noscale,paper=Letter"));
    const GrayPage printed = PrintedPage(Job(), 1, Scratch());
    const GrayPage source = SourcePage(document, 1, 0, Scratch() + "-src");
    ASSERT_EQ(source.w, printed.w);
    ASSERT_EQ(source.h, printed.h);
    EXPECT_LT(Differing(printed, source), static_cast<size_t>(source.w * source.h / 200));
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Pages of TeX text print as text in their own fonts: no image in the job, the words in their
// order, a job about the size of the document, and the same pictures.
// A drawing that the drawing library refuses (here a dash pattern of no length, which leaves its
// context in error for good) spoils its page only: the printer's DC tells of it, the page can be
// drawn anew, a page left as it is ends blank, and every other page of the document prints.
TEST_F(Printing, ARefusedDrawingSpoilsItsPageOnly)
{
    HDC hdc = CreateDCW(nullptr, u"Q", nullptr, nullptr);
    ASSERT_NE(nullptr, hdc);
    DOCINFOW di{};
    di.cbSize = sizeof di;
    di.lpszDocName = u"refused";
    ASSERT_GT(StartDocW(hdc, &di), 0);
    auto write = [&](const std::u16string& text) {
        TextOutW(hdc, 100, 100, text.c_str(), static_cast<int>(text.size()));
    };
    auto refuse = [&] {
        const double empty[] = {0, 0};
        cairo_set_dash(ui_internal::ContextOfDC(hdc), empty, 2, 0);
    };
    ASSERT_GT(StartPage(hdc), 0);
    write(u"First");
    EXPECT_FALSE(PrinterPageFailed(hdc));
    ASSERT_GT(EndPage(hdc), 0);
    ASSERT_GT(StartPage(hdc), 0);
    write(u"Second");
    refuse();
    write(u"Lost");
    EXPECT_TRUE(PrinterPageFailed(hdc));
    ASSERT_GT(EndPage(hdc), 0);
    ASSERT_GT(StartPage(hdc), 0);
    write(u"Spoilt");
    refuse();
    EXPECT_TRUE(PrinterPageFailed(hdc));
    ASSERT_TRUE(RestartPrinterPage(hdc));
    EXPECT_FALSE(PrinterPageFailed(hdc));
    write(u"Third");
    ASSERT_GT(EndPage(hdc), 0);
    ASSERT_GT(StartPage(hdc), 0);
    write(u"Fourth");
    ASSERT_GT(EndPage(hdc), 0);
    ASSERT_GT(EndDoc(hdc), 0);
    DeleteDC(hdc);
    const std::string job = Job();
    ASSERT_EQ(4, PageCount(job));
    const std::vector<std::vector<std::string>> want{{"First"}, {}, {"Third"}, {"Fourth"}};
    for (int page = 1; page <= 4; ++page) {
        const std::string n = std::to_string(page);
        EXPECT_EQ(want[static_cast<size_t>(page - 1)],
                  Words(PrintShell("pdftotext -f " + n + " -l " + n + " '" + job + "' -")))
            << page;
    }
}

// The test document's first three pages, with forms on the second nested deeper than the
// engine loads.
std::string WriteDocumentWithDeepForms(const std::string& dir)
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [10 0 R 12 0 R 14 0 R] /Count 3 >>");
    w.Set(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int depth = 300, first = 100;
    for (int i = 0; i < depth; ++i) {
        const std::string inner =
            i + 1 < depth ? "/XObject << /X " + std::to_string(first + i + 1) + " 0 R >>" : "";
        w.SetStream(first + i,
                    "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << " + inner +
                        " >> >>",
                    "");
    }
    for (int i = 1; i <= 3; ++i) {
        const int page = 8 + 2 * i, content = page + 1;
        const std::string forms =
            i == 2 ? " /XObject << /X " + std::to_string(first) + " 0 R >>" : "";
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                    "/F1 3 0 R >>" +
                        forms + " >> /Contents " + std::to_string(content) + " 0 R >>");
        w.SetStream(content, "<< >>",
                    "BT /F1 60 Tf 72 592 Td (Page" + std::to_string(i) + ") Tj ET" +
                        (i == 2 ? " /X Do" : ""));
    }
    const std::string path = dir + "/deep.pdf";
    w.Write(path);
    return path;
}

// Never cancels by itself: the engine below cancels the job while it draws a page.
class CancelledWhileDrawing : public ProgressUpdateUI {
public:
    void UpdateProgress(int /*current*/, int /*total*/) override {}
    bool WasCanceled() override { return canceled; }
    bool canceled = false;
};

// An engine over the test document whose drawing of chosen pages the printer's drawing library
// refuses (as a dash pattern of no length does), whose drawing of chosen pages fails without the
// printer knowing (as for a page the engine cannot load), and whose pictures of chosen pages
// cannot be made; the other pages draw as the document's own engine draws them. With a progress
// to cancel, a failing drawing is the person's cancel stopping it short.
class RefusingEngine : public FakeEngine {
public:
    explicit RefusingEngine(BaseEngine& real)
        : FakeEngine({real.PageMediabox(1), real.PageMediabox(2), real.PageMediabox(3)}), real(real)
    {
    }
    BaseEngine* Clone() override { return nullptr; }
    bool RenderPage(HDC hdc, RectI screenRect, int pageNo, float zoom, int rotation,
                    const RectD* pageRect, RenderUsage usage, AbortCookie** cookieOut) override
    {
        if (undrawn.count(pageNo) != 0) {
            if (cancel != nullptr) cancel->canceled = true;
            return false;
        }
        const bool ok =
            real.RenderPage(hdc, screenRect, pageNo, zoom, rotation, pageRect, usage, cookieOut);
        if (refused.count(pageNo) != 0) {
            const double empty[] = {0, 0};
            cairo_set_dash(ui_internal::ContextOfDC(hdc), empty, 2, 0);
        }
        return ok;
    }
    RenderedBitmap* RenderBitmap(int pageNo, float zoom, int rotation, const RectD* pageRect,
                                 RenderUsage usage, AbortCookie** cookieOut) override
    {
        ++picturesTried[pageNo];
        if (noPicture.count(pageNo) != 0) return nullptr;
        return real.RenderBitmap(pageNo, zoom, rotation, pageRect, usage, cookieOut);
    }

    BaseEngine& real;
    std::set<int> refused, undrawn, noPicture;
    std::map<int, int> picturesTried;
    CancelledWhileDrawing* cancel = nullptr;
};

// A page refused as drawn, or one whose drawing failed, goes as a picture and is named to the
// person; a page that cannot go as a picture either (after every smaller size was tried) stops
// the job: nothing is printed, the job says it failed, and the message names the page. The same
// for a job printed as pictures, for a selection and for a page the engine cannot load. A
// drawing the person's cancel stopped short ends the job as cancelled, with no picture tried.
TEST_F(Printing, APageThatCannotBePrintedAtAllFailsTheJob)
{
    const std::string deep = WriteDocumentWithDeepForms(dir.Path());
    std::unique_ptr<BaseEngine> deepEngine(PdfEngine::CreateFromFile(U16(deep).c_str()));
    ASSERT_NE(nullptr, deepEngine);
    const struct {
        const char* name;
        std::set<int> refused, undrawn, noPicture;
        bool asImage, selection, deepForms, canceled;
        bool printed;
        std::vector<int> degraded;
    } kCases[] = {
        {"refused, no picture", {2}, {}, {2}, false, false, false, false, false, {2}},
        {"as pictures, no picture", {}, {}, {3}, true, false, false, false, false, {}},
        {"selection refused, no picture", {2}, {}, {2}, false, true, false, false, false, {2}},
        {"refused, printed as a picture", {2}, {}, {}, false, false, false, false, true, {2}},
        {"not drawn, printed as a picture", {}, {2}, {}, false, false, false, false, true, {2}},
        {"selection not drawn, printed as a picture",
         {},
         {2},
         {},
         false,
         true,
         false,
         false,
         true,
         {2}},
        {"not drawn, no picture", {}, {2}, {2}, false, false, false, false, false, {2}},
        {"selection not drawn, no picture", {}, {2}, {2}, false, true, false, false, false, {2}},
        {"a page that does not load", {}, {}, {}, false, false, true, false, false, {2}},
        {"cancelled while drawn", {}, {2}, {}, false, false, false, true, false, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RefusingEngine refusing(c.deepForms ? *deepEngine : *engine);
        refusing.refused = c.refused;
        refusing.undrawn = c.undrawn;
        refusing.noPicture = c.noPicture;
        CancelledWhileDrawing progress;
        if (c.canceled) refusing.cancel = &progress;
        PRINTER_INFO_2W info{};
        info.pPrinterName = const_cast<WCHAR*>(u"Q");
        Vec<PRINTPAGERANGE> ranges;
        ranges.Append(PRINTPAGERANGE{1, 3});
        PrintAdvancedData adv;
        adv.scale = PrintScaleNone;
        adv.asImage = c.asImage;
        Vec<SelectionOnPage> sel;
        if (c.selection) sel.Append(SelectionOnPage{2, RectD{50, 50, 300, 200}});
        PrintData pd(nullptr, &info, nullptr, ranges, adv, 0, &sel);
        pd.engine = &refusing;
        const size_t jobsBefore = queue.Jobs("Q").size();
        const bool printed = PrintToDevice(pd, &progress);
        const DWORD why = GetLastError();
        pd.engine = nullptr;
        EXPECT_EQ(c.printed, printed);
        EXPECT_EQ(c.degraded, pd.degradedPages);
        if (c.printed) {
            EXPECT_EQ(0, pd.unprintablePage);
            const std::string job = Job();
            EXPECT_EQ(c.selection ? 1 : 3, PageCount(job));
            if (!c.selection) { // the page's corner on the paper's, as MuPDF draws it
                const GrayPage printed = PrintedPage(job, 2, Scratch());
                const GrayPage source = SourcePage(document, 2, 0, Scratch() + "-src");
                EXPECT_LT(Differing(printed, source),
                          static_cast<size_t>(printed.w * printed.h / 200));
            }
            continue;
        }
        if (c.canceled) {
            EXPECT_EQ(0, pd.unprintablePage);
            EXPECT_EQ(ERROR_CANCELLED, why);
            EXPECT_EQ(0, refusing.picturesTried[2]) << "no picture after a cancel";
            EXPECT_EQ(jobsBefore, queue.Jobs("Q").size());
            continue;
        }
        const int page = c.deepForms ? 2 : *c.noPicture.begin();
        EXPECT_EQ(page, pd.unprintablePage);
        EXPECT_EQ(ERROR_INVALID_DATA, why);
        EXPECT_EQ(5, refusing.picturesTried[page]) << "every smaller picture is tried";
        EXPECT_EQ(u"Printing failed: page " + U16(std::to_string(page)) +
                      u" could not be printed, not even as a picture. Nothing was printed.",
                  JobFailureText(pd, why));
        EXPECT_EQ(jobsBefore, queue.Jobs("Q").size());
    }
}

TEST_F(Printing, TextPagesPrintAsTextInTheirFonts)
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const std::string tex = std::string(source) + "/tests/data/synctex/sync.pdf";
    std::unique_ptr<BaseEngine> texEngine(PdfEngine::CreateFromFile(U16(tex).c_str()));
    ASSERT_NE(nullptr, texEngine);
    ASSERT_TRUE(PrintFile(nullptr, texEngine.get(), u"Q", false, u"noscale,paper=A4"));
    const std::string job = Job();
    const std::string images = PrintShell("pdfimages -list '" + job + "'");
    EXPECT_EQ(2, std::count(images.begin(), images.end(), '\n')) << images; // the header only
    const std::vector<std::string> words = Words(PrintShell("pdftotext '" + tex + "' -"));
    ASSERT_GT(words.size(), 40u);
    EXPECT_EQ(words, Words(PrintShell("pdftotext '" + job + "' -")));
    EXPECT_LE(ReadFile(job).size(), 3 * ReadFile(tex).size());
    ExpectPrintedAsDrawn(job, tex, {1, 2});
}

// On a printer's page a rectangle or path clip is the page's own clip: nothing becomes an image.
// A clip only a mask can make (a union) is one, over the shape it clips and no more, in dots.
TEST_F(Printing, ClipsOnPaperStayClipsAndAMaskCoversOnlyItsShape)
{
    HDC hdc = CreateDCW(nullptr, u"Q", nullptr, nullptr);
    ASSERT_NE(nullptr, hdc);
    const std::string out = dir.Path() + "/clips.pdf";
    const std::u16string out16 = U16(out);
    DOCINFOW doc{sizeof(DOCINFOW), u"clips", out16.c_str(), nullptr, 0};
    ASSERT_GT(StartDocW(hdc, &doc), 0);
    const Gdiplus::SolidBrush blue(Gdiplus::Color(255, 0, 0, 255));
    for (int page = 1; page <= 2; ++page) {
        ASSERT_GT(StartPage(hdc), 0);
        {
            Gdiplus::Graphics g(hdc);
            g.SetPageUnit(Gdiplus::UnitPixel);
            Gdiplus::GraphicsPath diamond;
            const Gdiplus::PointF corners[] = {{300, 100}, {500, 300}, {300, 500}, {100, 300}};
            for (int i = 0; i < 4; ++i)
                diamond.AddLine(corners[i].X, corners[i].Y, corners[(i + 1) % 4].X,
                                corners[(i + 1) % 4].Y);
            Gdiplus::Region clip(&diamond);
            if (page == 1) {
                clip.Intersect(Gdiplus::RectF{0, 0, 1000, 250});
            } else {
                clip.Union(Gdiplus::RectF{600, 100, 400, 400});
            }
            g.SetClip(&clip);
            g.FillRectangle(&blue, 0.0f, 0.0f, 2000.0f, 2000.0f);
            g.ResetClip();
            g.SetClip(&clip);
            g.FillEllipse(&blue, 700.0f, 200.0f, 100.0f, 50.0f); // inside the union's square only
        }
        ASSERT_GT(EndPage(hdc), 0);
    }
    ASSERT_GT(EndDoc(hdc), 0);
    DeleteDC(hdc);
    const std::string page1 = PrintShell("pdfimages -f 1 -l 1 -list '" + out + "'");
    EXPECT_EQ(2, std::count(page1.begin(), page1.end(), '\n')) << page1;
    // Page 2: the big fill's mask over the union (1000 x 500 dots at most) and the ellipse's over
    // its own 100 x 50 dots; the page is 1240 dots wide.
    std::istringstream rows(PrintShell("pdfimages -f 2 -l 2 -list '" + out + "'"));
    std::string row;
    std::getline(rows, row);
    std::getline(rows, row);
    int masks = 0;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string pageNo, num, type;
        int width = 0, height = 0;
        fields >> pageNo >> num >> type >> width >> height;
        SCOPED_TRACE(row);
        EXPECT_LE(width, 1001);
        EXPECT_LE(height, 501);
        ++masks;
    }
    EXPECT_GE(masks, 2);
    const GrayPage drawn = PrintedPage(out, 2, Scratch());
    ASSERT_GT(drawn.w, 0);
    // The union's square is filled (150 dpi paper at 36 dpi: a dot is 0.24 pixel).
    EXPECT_LT(drawn.At(static_cast<int>(800 * 0.24), static_cast<int>(300 * 0.24)), 64);
}

TEST(PrintSettings, PaperNamesAreTheWindowsPaperNumbers)
{
    struct Case {
        const char16_t* name;
        short number;
    } cases[] = {{u"Letter", 1}, {u"a4", 9},     {u"A4", 9},         {u"A3", 8},
                 {u"10x14", 16}, {u"EnvDL", 27}, {u"A6", 70},        {u"PEnv10Rotated", 118},
                 {u"A4x", 0},    {u"", 0},       {u"Reserved48", 48}};
    for (const Case& c : cases)
        EXPECT_EQ(c.number, GetPaperSizeByName(c.name))
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(0, GetPaperSizeByName(nullptr));
}

TEST_F(Printing, SettingsStringFillsRangesChoicesAndDeviceMode)
{
    DEVMODEW base{};
    std::u16string name = u"Q";
    ASSERT_EQ(IDOK,
              DocumentPropertiesW(nullptr, nullptr, name.data(), &base, nullptr, DM_OUT_BUFFER));
    EXPECT_EQ(DMBIN_USER, base.dmDefaultSource) << "Tray 1, the queue's default";
    struct Case {
        const char16_t* settings;
        std::vector<std::pair<DWORD, DWORD>> ranges;
        PrintRangeAdv range;
        PrintScaleAdv scale;
        bool asImage;
        short copies, duplex, paper, source;
        bool sync;
    } cases[] = {
        {u"1-3,5,even,2x,duplexshort,paper=A4,bin=Tray 2,sync",
         {{1, 3}, {5, 5}},
         PrintRangeEven,
         PrintScaleShrink,
         false,
         2,
         DMDUP_HORIZONTAL,
         9,
         DMBIN_USER + 1,
         true},
        {u"5-2",
         {{5, 2}},
         PrintRangeAll,
         PrintScaleShrink,
         false,
         1,
         DMDUP_SIMPLEX,
         9,
         DMBIN_USER,
         false},
        {u"0,-1,99",
         {{1, 1}, {5, 5}, {5, 5}},
         PrintRangeAll,
         PrintScaleShrink,
         false,
         1,
         DMDUP_SIMPLEX,
         9,
         DMBIN_USER,
         false},
        {nullptr,
         {{1, 5}},
         PrintRangeAll,
         PrintScaleShrink,
         false,
         1,
         DMDUP_SIMPLEX,
         9,
         DMBIN_USER,
         false},
        {u"0x,1000x,ODD,noscale,compat",
         {{1, 5}},
         PrintRangeOdd,
         PrintScaleNone,
         true,
         1,
         DMDUP_SIMPLEX,
         9,
         DMBIN_USER,
         false},
        {u"999x,duplex,fit,PAPER=letter",
         {{1, 5}},
         PrintRangeAll,
         PrintScaleFit,
         false,
         999,
         DMDUP_VERTICAL,
         1,
         DMBIN_USER,
         false},
        {u"paper=Folio2,duplexlong",
         {{1, 5}},
         PrintRangeAll,
         PrintScaleShrink,
         false,
         1,
         DMDUP_VERTICAL,
         0,
         DMBIN_USER,
         false},
        {u"bin=tray2",
         {{1, 5}},
         PrintRangeAll,
         PrintScaleShrink,
         false,
         1,
         DMDUP_SIMPLEX,
         9,
         DMBIN_USER + 1,
         false},
        {u"bin=7", {{1, 5}}, PrintRangeAll, PrintScaleShrink, false, 1, DMDUP_SIMPLEX, 9, 7, false},
        {u"bin=Tray 9",
         {{1, 5}},
         PrintRangeAll,
         PrintScaleShrink,
         false,
         1,
         DMDUP_SIMPLEX,
         9,
         DMBIN_USER,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings != nullptr
                         ? std::string(c.settings,
                                       c.settings + std::char_traits<char16_t>::length(c.settings))
                         : "null");
        DEVMODEW dm = base;
        dm.dmDuplex = DMDUP_SIMPLEX;
        Vec<PRINTPAGERANGE> ranges;
        PrintAdvancedData adv;
        bool sync = false;
        ParsePrintSettings(c.settings, 5, ranges, adv, &dm, &sync);
        std::vector<std::pair<DWORD, DWORD>> got;
        for (size_t i = 0; i < ranges.Size(); ++i)
            got.emplace_back(ranges.At(i).nFromPage, ranges.At(i).nToPage);
        EXPECT_EQ(c.ranges, got);
        EXPECT_EQ(c.range, adv.range);
        EXPECT_EQ(c.scale, adv.scale);
        EXPECT_EQ(c.asImage, adv.asImage);
        EXPECT_EQ(c.copies, dm.dmCopies);
        EXPECT_EQ(c.duplex, dm.dmDuplex);
        EXPECT_EQ(c.paper, dm.dmPaperSize);
        EXPECT_EQ(c.source, dm.dmDefaultSource);
        EXPECT_EQ(c.sync, sync);
    }
}

TEST_F(Printing, DialogAnswersPagesPrinterAndDeviceMode)
{
    PRINTPAGERANGE ranges[10]{};
    ranges[0] = PRINTPAGERANGE{1, 5};
    PRINTDLGEXW pd{};
    pd.lStructSize = sizeof pd;
    pd.Flags = PD_USEDEVMODECOPIESANDCOLLATE | PD_NOSELECTION;
    pd.nCopies = 1;
    pd.nPageRanges = 1;
    pd.nMaxPageRanges = 10;
    pd.lpPageRanges = ranges;
    pd.nMinPage = 1;
    pd.nMaxPage = 5;
    pd.nStartPage = START_PAGE_GENERAL;
    QueueAutomationAnswer(PRINTDLGORD,
                          {PressButton(kPrintDlgPageNums), TypeText(kPrintDlgPages, u"2-3,5"),
                           TypeText(kPrintDlgCopies, u"3"), PressButton(IDOK)});
    ASSERT_EQ(S_OK, PrintDlgExW(&pd));
    EXPECT_EQ(PD_RESULT_PRINT, pd.dwResultAction);
    EXPECT_NE(0u, pd.Flags & PD_PAGENUMS);
    ASSERT_EQ(2u, pd.nPageRanges);
    EXPECT_EQ(2u, ranges[0].nFromPage);
    EXPECT_EQ(3u, ranges[0].nToPage);
    EXPECT_EQ(5u, ranges[1].nFromPage);
    ASSERT_NE(nullptr, pd.hDevNames);
    ASSERT_NE(nullptr, pd.hDevMode);
    const auto* names = static_cast<const DEVNAMES*>(GlobalLock(pd.hDevNames));
    EXPECT_EQ(u"Q", std::u16string(reinterpret_cast<const WCHAR*>(names) + names->wDeviceOffset));
    GlobalUnlock(pd.hDevNames);
    const auto* dm = static_cast<const DEVMODEW*>(GlobalLock(pd.hDevMode));
    EXPECT_EQ(3, dm->dmCopies);
    EXPECT_EQ(u"Q", std::u16string(dm->dmDeviceName));
    GlobalUnlock(pd.hDevMode);
    GlobalFree(pd.hDevNames);

    // The next dialog over the device mode it gave shows that mode's copies and collation, not
    // the structure's: OK alone keeps them.
    pd.hDevNames = nullptr;
    pd.Flags = PD_USEDEVMODECOPIESANDCOLLATE | PD_COLLATE | PD_NOSELECTION;
    QueueAutomationAnswer(PRINTDLGORD, {PressButton(IDOK)});
    ASSERT_EQ(S_OK, PrintDlgExW(&pd));
    dm = static_cast<const DEVMODEW*>(GlobalLock(pd.hDevMode));
    EXPECT_EQ(3, dm->dmCopies);
    EXPECT_EQ(DMCOLLATE_FALSE, dm->dmCollate);
    GlobalUnlock(pd.hDevMode);
    GlobalFree(pd.hDevNames);
    GlobalFree(pd.hDevMode);

    // Pages beyond the document keep the dialog open; Escape then cancels it.
    pd.hDevNames = pd.hDevMode = nullptr;
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDOK)});
    QueueAutomationAnswer(PRINTDLGORD,
                          {PressButton(kPrintDlgPageNums), TypeText(kPrintDlgPages, u"4-9"),
                           PressButton(IDOK), PressKey(VK_ESCAPE)});
    ASSERT_EQ(S_OK, PrintDlgExW(&pd));
    EXPECT_EQ(PD_RESULT_CANCEL, pd.dwResultAction);
    EXPECT_EQ(nullptr, pd.hDevNames);
    ClearAutomationAnswers();
}

// --- The print command and the background job of a viewer window ---

// A viewer window over the private print server: documents loaded into it, printed by the print
// command or handed to its print thread, with the window thread's messages and tasks run while
// the job prints.
class PrintingInAWindow : public Printing {
protected:
    static void SetUpTestSuite() { viewer_windows::RegisterClasses(); }
    void SetUp() override
    {
        Printing::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        gPluginMode = false;
        win = CreateAndShowWindowInfo(nullptr, nullptr);
        ASSERT_NE(nullptr, win);
    }
    void TearDown() override
    {
        viewer_windows::DestroyAll();
        ClearAutomationAnswers();
        Printing::TearDown();
    }

    void Open(const std::string& path) { ASSERT_TRUE(viewer_windows::Load(win, path)); }

    // Runs the window thread's messages and tasks until done() holds or the time is up; whether
    // it held. A WM_QUIT (the last window closed) is taken off the queue.
    static bool Pump(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            MSG msg{};
            for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
                if (msg.message == WM_QUIT) continue;
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            uitask::DrainQueue();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The job's progress notification on the window's canvas, or null.
    NotificationWnd* Progress() const
    {
        if (!IsWindowInfoValid(win)) return nullptr;
        for (NotificationWnd* n : win->notifications->wnds)
            if (n->hasProgress) return n;
        return nullptr;
    }
    bool JobRunning() const { return win->printThread != nullptr; }
    // Until the window's job has ended and its end was handled on the window thread.
    bool JobEnded()
    {
        return Pump([&] { return !IsWindowInfoValid(win) || !JobRunning(); });
    }

    WindowInfo* win = nullptr;
    viewer_windows::OwnHome m_home;
};

TEST_F(PrintingInAWindow, ClosingTheProgressNotificationEndsTheJobWithoutPrinting)
{
    Open(WriteTestDocument(dir.Path(), 300, "long.pdf"));
    ASSERT_TRUE(PrintFile(win, win->dm->Engine(), u"Q", false, u"noscale"));
    ASSERT_TRUE(JobRunning()) << "the job runs on a thread of its own";
    // The notification counts the pages as they are drawn.
    NotificationWnd* note = nullptr;
    ASSERT_TRUE(Pump([&] {
        note = Progress();
        return note != nullptr && note->progressCurrent >= 2;
    })) << "no page counted";
    EXPECT_EQ(300, note->progressTotal);
    EXPECT_LT(note->progressCurrent, 300);
    WCHAR text[64]{};
    GetWindowTextW(note->hwnd, text, 64);
    const std::string shown(text, text + std::char_traits<char16_t>::length(text));
    EXPECT_EQ("Printing page " + std::to_string(note->progressCurrent) + " of 300...", shown);

    // A click on its close box.
    RECT client{};
    GetClientRect(note->hwnd, &client);
    const int x = client.right - kCloseBoxRightInset + kCloseBoxSize / 2;
    const int y = kCloseBoxTop + kCloseBoxSize / 2;
    SendMessageW(note->hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    EXPECT_EQ(nullptr, Progress()) << "the notification went at once";
    ASSERT_TRUE(JobEnded());
    EXPECT_TRUE(queue.Jobs("Q").empty()) << "the aborted document made no job";

    // The window goes on: it turns pages and prints again.
    OnFrameCommand(win, win->hwndFrame, 430, 0);
    EXPECT_EQ(2, win->dm->CurrentPageNo());
    ASSERT_TRUE(PrintFile(win, win->dm->Engine(), u"Q", false, u"7-8"));
    ASSERT_TRUE(JobEnded());
    EXPECT_EQ(nullptr, Progress()) << "an ended job takes its notification away";
    ASSERT_EQ(1u, queue.CompletedJobs("Q").size());
    EXPECT_EQ(2, PageCount(queue.Output("Q")));
}

// A job that fails on its thread tells the person why in a notification that stays: the queue
// removed while the pages are drawn, or the spool file past the process's file size limit.
TEST_F(PrintingInAWindow, AFailedJobSaysWhy)
{
    Open(WriteTestDocument(dir.Path(), 300, "long.pdf"));
    auto failureShown = [&]() -> std::string {
        if (!IsWindowInfoValid(win)) return "";
        for (NotificationWnd* n : win->notifications->wnds) {
            if (n->hasProgress) continue;
            WCHAR text[256]{};
            GetWindowTextW(n->hwnd, text, 256);
            return std::string(text, text + std::char_traits<char16_t>::length(text));
        }
        return "";
    };

    ASSERT_TRUE(PrintFile(win, win->dm->Engine(), u"Q", false, u"noscale"));
    ASSERT_TRUE(Pump([&] { return Progress() != nullptr && Progress()->progressCurrent >= 2; }));
    ASSERT_EQ("0\n", PrintShell("lpadmin -x Q; echo $?"));
    ASSERT_TRUE(JobEnded());
    EXPECT_EQ("Printing failed: the printer is no longer available.", failureShown());

    ASSERT_TRUE(queue.AddFileQueue("Q"));
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    small.rlim_cur = 32 * 1024;
    // Other writes of the process past the limit fail as well, rather than end it.
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const bool started = PrintFile(win, win->dm->Engine(), u"Q", false, u"noscale");
    const bool ended = started && JobEnded();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    ASSERT_TRUE(ended);
    EXPECT_EQ("Printing failed: the print job could not be written (disk full or file size "
              "limit).",
              failureShown());
    EXPECT_TRUE(queue.Jobs("Q").empty());

    // A queue set to refuse jobs: the server's reason is told with the failure.
    ASSERT_EQ("0\n", PrintShell("cupsreject -r 'Out of paper in tray 2' Q; echo $?"));
    ASSERT_TRUE(PrintFile(win, win->dm->Engine(), u"Q", false, u"1-2"));
    ASSERT_TRUE(JobEnded());
    const std::string told = failureShown();
    EXPECT_EQ(0u, told.find("Printing failed: the document could not be printed. The print "
                            "server said: "))
        << told;
    EXPECT_NE(std::string::npos, told.find("Out of paper in tray 2")) << told;
    EXPECT_TRUE(queue.Jobs("Q").empty());
}

// A job whose thread cannot be started is not taken for printed: the person is told in the
// window, no progress is left behind and the window takes the next job.
TEST_F(PrintingInAWindow, AJobWhoseThreadCannotStartSaysSo)
{
    Open(document);
    const auto keep = gCreatePrintThread;
    gCreatePrintThread = [](LPTHREAD_START_ROUTINE, void*) -> HANDLE {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    };
    const bool started = PrintFile(win, win->dm->Engine(), u"Q", false, u"noscale");
    gCreatePrintThread = keep;
    EXPECT_FALSE(started);
    EXPECT_FALSE(JobRunning());
    EXPECT_EQ(nullptr, Progress());
    EXPECT_EQ(0u, PrintJobsAlive());
    NotificationWnd* note = win->notifications->GetForGroup(NG_RESPONSE_TO_ACTION);
    ASSERT_NE(nullptr, note);
    WCHAR text[128]{};
    GetWindowTextW(note->hwnd, text, 128);
    EXPECT_EQ(u"Printing failed: the print job could not be started.", std::u16string(text));

    ASSERT_TRUE(PrintFile(win, win->dm->Engine(), u"Q", false, u"1-2"));
    ASSERT_TRUE(JobEnded());
    EXPECT_EQ(2, PageCount(Job()));
}

TEST_F(PrintingInAWindow, SecondPrintCommandAsksAndNoKeepsTheJob)
{
    Open(WriteTestDocument(dir.Path(), 300, "long.pdf"));
    ASSERT_TRUE(PrintFile(win, win->dm->Engine(), u"Q", false, u"noscale"));
    const HANDLE running = win->printThread;
    ASSERT_NE(nullptr, running);

    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDNO)});
    QueueAutomationAnswer(PRINTDLGORD, {PressButton(IDCANCEL)});
    ClearAutomationLog();
    OnMenuPrint(win);
    EXPECT_EQ(running, win->printThread) << "No keeps the job";
    EXPECT_EQ(1u, GetQueuedAutomationAnswerCount()) << "and shows no print dialog";
    EXPECT_NE(nullptr, Progress());

    // Yes stops it, waits for its thread and shows the dialog (cancelled here).
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    OnMenuPrint(win);
    EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
    ASSERT_TRUE(JobEnded());
    EXPECT_EQ(nullptr, Progress());
    EXPECT_TRUE(queue.Jobs("Q").empty());
}

TEST_F(PrintingInAWindow, ClosingTheWindowWaitsForItsJob)
{
    Open(WriteTestDocument(dir.Path(), 300, "long.pdf"));
    ASSERT_TRUE(PrintFile(win, win->dm->Engine(), u"Q", false, u"noscale"));
    ASSERT_TRUE(Pump([&] { return Progress() != nullptr && Progress()->progressCurrent >= 1; }));
    // "Abort and quit?" answered Yes: the job is stopped before the window goes; its end,
    // posted from its thread, finds no window and touches none.
    QueueAutomationAnswer(AUTOMATION_MESSAGE_BOX, {PressButton(IDYES)});
    CloseDocumentAndWindow(win, true, false);
    EXPECT_TRUE(WindowList().IsEmpty());
    Pump([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(queue.Jobs("Q").empty());
}

// The dialog's own words speak the viewer's language, as the page the viewer adds to it does.
TEST_F(PrintingInAWindow, TheDialogsOwnWordsFollowTheViewersLanguage)
{
    Open(document);
    auto text = [](HWND h) {
        WCHAR buf[128]{};
        GetWindowTextW(h, buf, 128);
        return std::u16string(buf);
    };
    const struct {
        const char* language;
        std::u16string caption, print, collate, advanced;
    } rows[] = {
        {"cn", u"打印", u"打印(&P)", u"逐份打印(&T)",
         Utf8ToUtf16String(TranslationIn(1, "Advanced"))},
        {"tw", u"列印", u"列印(&P)", u"逐份列印(&T)",
         Utf8ToUtf16String(TranslationIn(2, "Advanced"))},
        {"en", u"Print", u"&Print", u"Colla&te", u"Advanced"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.language);
        SetTranslationsLanguage(row.language);
        std::u16string caption, print, collate, tab;
        QueueAutomationAnswer(PRINTDLGORD,
                              {InspectDialog([&](HWND hDlg) {
                                   caption = text(hDlg);
                                   print = text(GetDlgItem(hDlg, IDOK));
                                   collate = text(GetDlgItem(hDlg, kPrintDlgCollate));
                                   WCHAR buf[64]{};
                                   TCITEMW item{};
                                   item.mask = TCIF_TEXT;
                                   item.pszText = buf;
                                   item.cchTextMax = 64;
                                   SendDlgItemMessageW(hDlg, kPrintDlgTabs, TCM_GETITEMW, 0,
                                                       reinterpret_cast<LPARAM>(&item));
                                   tab = buf;
                               }),
                               PressButton(IDCANCEL)});
        OnMenuPrint(win);
        EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
        EXPECT_EQ(row.caption, caption);
        EXPECT_EQ(row.print, print);
        EXPECT_EQ(row.collate, collate);
        EXPECT_EQ(row.advanced, tab);
    }
}

RECT ScreenRect(HWND hwnd)
{
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

// The Advanced page's lowest control lies inside the page, the page inside the dialog's tabs,
// the tabs above the buttons and the buttons inside the dialog: nothing is cut off.
void ExpectAdvancedPageShowsWhole(HWND hDlg)
{
    HWND lowest = Descendant(hDlg, IDC_PRINT_AS_IMAGE);
    ASSERT_NE(nullptr, lowest);
    RECT client{};
    GetClientRect(hDlg, &client);
    MapWindowPoints(hDlg, nullptr, reinterpret_cast<POINT*>(&client), 2);
    const RECT control = ScreenRect(lowest), page = ScreenRect(GetParent(lowest));
    const RECT tabs = ScreenRect(GetDlgItem(hDlg, kPrintDlgTabs));
    const RECT print = ScreenRect(GetDlgItem(hDlg, IDOK));
    EXPECT_LE(control.bottom, page.bottom);
    EXPECT_LE(control.right, page.right);
    EXPECT_LE(page.bottom, tabs.bottom);
    EXPECT_LE(page.right, tabs.right);
    EXPECT_LE(tabs.bottom, print.top);
    EXPECT_LE(print.bottom, client.bottom);
    EXPECT_LE(tabs.right, client.right);
}

// The pages' place and size on A4 paper, in dots of 36 per inch, for each choice of the dialog's
// Advanced page: the ink of the source page scaled by the zoom and moved by the centring offset.
TEST_F(PrintingInAWindow, DialogPagesAndAdvancedScaleReachThePrintedPages)
{
    Open(document);
    const double paperW = 595.2, paperH = 841.92, dots = 0.5;
    struct Case {
        const char16_t* pages;
        int scale; // the Advanced page's radio button
        int printed;
        int sourcePage; // of the first printed page
        double zoom;
        bool centred;
    } cases[] = {
        {u"2-3", IDC_PRINT_SCALE_FIT, 2, 2, paperW / 612, true},
        {u"5", IDC_PRINT_SCALE_FIT, 1, 5, paperW / 288, true},
        {u"5", IDC_PRINT_SCALE_SHRINK, 1, 5, 1, true},
        {u"5", IDC_PRINT_SCALE_NONE, 1, 5, 1, false},
    };
    size_t jobs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pages, c.pages + std::char_traits<char16_t>::length(c.pages)) +
                     " scale " + std::to_string(c.scale));
        const int scale = c.scale;
        QueueAutomationAnswer(PRINTDLGORD,
                              {PressButton(kPrintDlgPageNums), TypeText(kPrintDlgPages, c.pages),
                               InspectDialog([scale](HWND hDlg) {
                                   HWND radio = Descendant(hDlg, scale);
                                   ASSERT_NE(nullptr, radio) << "no Advanced page";
                                   ExpectAdvancedPageShowsWhole(hDlg);
                                   SendMessageW(radio, BM_CLICK, 0, 0);
                               }),
                               PressButton(IDOK)});
        OnMenuPrint(win);
        EXPECT_EQ(0u, GetQueuedAutomationAnswerCount());
        ASSERT_TRUE(JobEnded());
        ASSERT_EQ(++jobs, queue.CompletedJobs("Q").size());
        const std::string job = queue.Output("Q");
        EXPECT_EQ(c.printed, PageCount(job));
        const std::vector<int> ink = InkBox(PrintedPage(job, 1, Scratch()));
        const std::vector<int> src =
            InkBox(SourcePage(document, c.sourcePage, 0, Scratch() + "-s"));
        ASSERT_EQ(4u, ink.size());
        ASSERT_EQ(4u, src.size());
        const double side = c.sourcePage == 5 ? 288 : 612;
        const double height = c.sourcePage == 5 ? 288 : 792;
        const double dx = c.centred ? (paperW - c.zoom * side) / 2 * dots : 0;
        const double dy = c.centred ? (paperH - c.zoom * height) / 2 * dots : 0;
        EXPECT_NEAR(src[0] * c.zoom + dx, ink[0], 2);
        EXPECT_NEAR(src[1] * c.zoom + dy, ink[1], 2);
        EXPECT_NEAR(src[2] * c.zoom + dx, ink[2], 2 + c.zoom);
        EXPECT_NEAR(src[3] * c.zoom + dy, ink[3], 2 + c.zoom);
    }
}

} // namespace
