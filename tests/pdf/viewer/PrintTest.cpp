// Printing through a private print server: the settings string, the layout of the pages on the
// paper, the job's attributes, cancelling and the errors, checked on the files the queue wrote
// with poppler's and MuPDF's tools.
#include "pdf/viewer/Print.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/print/WinSpool.h"
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PrintQueue.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::u16string U16(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Five pages with their number in large letters and a marker word near the top-left corner of
// the text area; page 4 is landscape, page 5 a small square.
std::string WriteTestDocument(const std::string& dir)
{
    PdfWriter w;
    const int pages = 5;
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
    const std::string path = dir + "/pages.pdf";
    w.Write(path);
    return path;
}

std::string Shell(const std::string& cmd)
{
    return RunCommandLine(cmd + " 2>/dev/null").out;
}

// The words of each page of a PDF.
std::vector<std::string> PageTexts(const std::string& pdf)
{
    std::vector<std::string> texts;
    const std::string info = Shell("pdfinfo '" + pdf + "'");
    const size_t at = info.find("Pages:");
    const int n = at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
    for (int i = 1; i <= n; ++i) {
        std::istringstream words(Shell("pdftotext -f " + std::to_string(i) + " -l " +
                                       std::to_string(i) + " '" + pdf + "' -"));
        std::string word, all;
        while (words >> word)
            all += (all.empty() ? "" : " ") + word;
        texts.push_back(all);
    }
    return texts;
}

// xMin yMin xMax yMax of a word on page 1 of the PDF (pdftotext -bbox), in points.
std::vector<double> WordBox(const std::string& pdf, const std::string& word, int page = 1)
{
    const std::string html = Shell("pdftotext -bbox -f " + std::to_string(page) + " -l " +
                                   std::to_string(page) + " '" + pdf + "' -");
    const size_t w = html.find(">" + word + "<");
    if (w == std::string::npos) return {};
    const size_t start = html.rfind("<word", w);
    std::vector<double> box;
    for (const char* key : {"xMin=\"", "yMin=\"", "xMax=\"", "yMax=\""}) {
        const size_t k = html.find(key, start);
        box.push_back(std::stod(html.substr(k + std::strlen(key))));
    }
    return box;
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

    // The settings printed at once to the queue; the pages' texts of the job.
    std::vector<std::string> PrintPages(const char16_t* settings)
    {
        EXPECT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false, settings));
        return PageTexts(queue.Output("Q"));
    }

    TempDir dir;
    PrintQueue queue;
    std::string document;
    std::unique_ptr<BaseEngine> engine;
    uint32_t savedPolicy = 0;
};

TEST_F(Printing, SettingsGivePagesInOrderOnTheChosenPaperWithTheJobsAttributes)
{
    const std::vector<std::string> pages =
        PrintPages(u"5-2,2x,duplexshort,paper=A4,bin=Tray 2,monochrome");
    EXPECT_EQ((std::vector<std::string>{"Marker5 Page5", "Marker4 Page4", "Marker3 Page3",
                                        "Marker2 Page2"}),
              pages);
    EXPECT_NE(std::string::npos,
              Shell("pdfinfo '" + queue.Output("Q") + "'").find("Page size:      595 x 842 pts"));
    const std::vector<PrintQueue::Job> jobs = queue.CompletedJobs("Q");
    ASSERT_EQ(1u, jobs.size());
    const auto& a = jobs[0].attributes;
    EXPECT_EQ("2", a.at("copies"));
    EXPECT_EQ("two-sided-short-edge", a.at("sides"));
    EXPECT_EQ("Tray2", a.at("InputSlot"));
    EXPECT_EQ("monochrome", a.at("print-color-mode"));
    EXPECT_NE(std::string::npos, a.at("media").find("a4")) << a.at("media");
}

TEST_F(Printing, PageChoices)
{
    struct Case {
        const char16_t* settings;
        std::vector<int> pages;
    } cases[] = {
        {nullptr, {1, 2, 3, 4, 5}},
        {u"", {1, 2, 3, 4, 5}},
        {u"3,1", {3, 1}},
        {u"1-5,even", {2, 4}},
        {u"odd", {1, 3, 5}},
        {u"0", {1}},
        {u"-3", {5}},
        {u"9", {5}},
        {u"2-3,junk,,5", {2, 3, 5}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> want;
        for (int p : c.pages)
            want.push_back("Marker" + std::to_string(p) + " Page" + std::to_string(p));
        EXPECT_EQ(want, PrintPages(c.settings))
            << (c.settings != nullptr
                    ? std::string(c.settings,
                                  c.settings + std::char_traits<char16_t>::length(c.settings))
                    : "null");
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
    ASSERT_TRUE(PrintJob(engine.get(), Pages(4, 4), PrintAdvancedData{}));
    std::vector<double> box = WordBox(queue.Output("Q"), "Page4");
    ASSERT_EQ(4u, box.size());
    EXPECT_GT(box[3] - box[1], box[2] - box[0]) << "turned: taller than wide";
    EXPECT_NE(std::string::npos,
              Shell("pdfinfo '" + queue.Output("Q") + "'").find("595 x 842 pts"));

    ASSERT_TRUE(PrintJob(engine.get(), Pages(4, 4), PrintAdvancedData{}, DMORIENT_LANDSCAPE));
    box = WordBox(queue.Output("Q"), "Page4");
    ASSERT_EQ(4u, box.size());
    EXPECT_LT(box[3] - box[1], box[2] - box[0]) << "upright: wider than tall";
    EXPECT_NE(std::string::npos,
              Shell("pdfinfo '" + queue.Output("Q") + "'").find("842 x 595 pts"));
}

TEST_F(Printing, ScaleKeepsShrinksOrFitsTheSmallPage)
{
    // Page 5 is 288 points square, its marker 12 points high at 72 points from the left.
    struct Case {
        const char16_t* settings;
        double xMin;   // points from the paper's left edge
        double height; // of the marker word, as a multiple of its own
    } cases[] = {
        {u"5,noscale", 72, 1},                     // the page's corner on the paper's
        {u"5,shrink", (595 - 288) / 2.0 + 72, 1},  // centred, not enlarged
        {u"5,fit", 72 * 595 / 288.0, 595 / 288.0}, // enlarged to the paper's width
    };
    std::vector<double> own;
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.settings, c.settings + std::char_traits<char16_t>::length(c.settings)));
        ASSERT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false, c.settings));
        const std::vector<double> box = WordBox(queue.Output("Q"), "Marker5");
        ASSERT_EQ(4u, box.size());
        if (own.empty()) own = box;
        EXPECT_NEAR(c.xMin, box[0], 2.0);
        EXPECT_NEAR(c.height, (box[3] - box[1]) / (own[3] - own[1]), 0.03);
    }
}

TEST_F(Printing, CompatPrintsImages)
{
    ASSERT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false, u"2,compat"));
    const std::string images = Shell("pdfimages -list '" + queue.Output("Q") + "'");
    EXPECT_NE(std::string::npos, images.find("\n   1     0 image")) << images;
    EXPECT_EQ(std::vector<std::string>{""}, PageTexts(queue.Output("Q")));
}

TEST_F(Printing, SelectionPrintsOnlyItsRectanglesCentred)
{
    // Page 1: "Marker1" at y 100 from the top, "Page1" at y 200 (60 points high).
    Vec<SelectionOnPage> sel;
    sel.Append(SelectionOnPage{1, RectD{70, 80, 80, 25}});
    sel.Append(SelectionOnPage{1, RectD{70, 140, 200, 65}});
    PrintAdvancedData adv;
    adv.scale = PrintScaleNone;
    ASSERT_TRUE(
        PrintJob(engine.get(), Vec<PRINTPAGERANGE>(), adv, DMORIENT_PORTRAIT, nullptr, &sel));
    EXPECT_EQ(std::vector<std::string>{"Marker1 Page1"}, PageTexts(queue.Output("Q")));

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
    ASSERT_EQ("", Shell("qpdf --encrypt '' owner 256 --print=none -- '" + document + "' '" +
                        locked + "'"));
    std::unique_ptr<BaseEngine> noPrint(PdfEngine::CreateFromFile(U16(locked).c_str()));
    ASSERT_NE(nullptr, noPrint);
    EXPECT_FALSE(noPrint->AllowsPrinting());
    EXPECT_FALSE(PrintFile(nullptr, noPrint.get(), u"Q", false, nullptr));
    EXPECT_TRUE(queue.Jobs("Q").empty());
}

TEST_F(Printing, PrintedPageMatchesMutoolDrawing)
{
    ASSERT_TRUE(PrintFile(nullptr, engine.get(), u"Q", false, u"1,noscale,paper=Letter"));
    // The page lies on the paper's corner at its own size: the printed Letter page and the
    // source page are the same area.
    const std::string printed = dir.Path() + "/printed", source = dir.Path() + "/source.pgm";
    Shell("pdftoppm -r 72 -gray -f 1 -l 1 '" + queue.Output("Q") + "' '" + printed + "'");
    Shell("mutool draw -r 72 -c gray -o '" + source + "' '" + document + "' 1");
    const std::string a = ReadFile(printed + "-1.pgm"), b = ReadFile(source);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    // Grey pixels differ by antialiasing only: no pixel by more than half the scale, and few at
    // all.
    size_t differ = 0;
    const size_t header = a.size() - 612 * 792;
    for (size_t i = header; i < a.size(); ++i)
        if (std::abs(int(static_cast<unsigned char>(a[i])) -
                     int(static_cast<unsigned char>(b[i]))) > 64)
            ++differ;
    EXPECT_LT(differ, 612u * 792u / 200u) << differ << " pixels differ";
}

} // namespace
