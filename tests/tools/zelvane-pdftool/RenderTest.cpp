// zelvane-pdftool render as a user meets it: the PNG it writes stands beside mutool draw's
// picture of the same page (ImageMagick measures both), a user mark drawn over the page matches
// the saved mark as another reader shows it, and a refused request leaves no file.
#include "tests/support/CommandRun.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string Q(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A landscape page with shapes whose place shows a wrong turn or scale.
std::string Fixture(const std::string& dir)
{
    PdfWriter pdf = PdfWriter::Pages(1);
    pdf.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 120] /Contents 4 0 R >>");
    pdf.SetStream(4, "<< >>",
                  "1 0 0 rg 10 10 60 40 re f 0 0 1 RG 3 w 100 20 m 190 110 l S "
                  "0 .5 0 rg 150 10 m 190 10 l 170 50 l h f 0 g 80 60 15 15 re f");
    const std::string path = dir + "/page.pdf";
    pdf.Write(path);
    return path;
}

// The program as the tests start it: fontconfig's caches are not leaks of its own.
std::string Tool()
{
    return "LSAN_OPTIONS=suppressions=" + Q(ZELVANE_LSAN_SUPPRESSIONS) + " " +
           Q(ZELVANE_PDFTOOL_PROGRAM);
}

std::string Size(const std::string& png)
{
    return RunCommandLine("identify -format '%wx%h' " + Q(png) + " 2>/dev/null").out;
}

// ImageMagick's mean absolute error between two pictures, in 0..1.
double MeanError(const std::string& a, const std::string& b)
{
    const std::string out =
        RunCommandLine("compare -metric MAE " + Q(a) + " " + Q(b) + " null: 2>&1").out;
    const size_t open = out.find('(');
    return open == std::string::npos ? 1.0 : std::stod(out.substr(open + 1));
}

TEST(PdfToolRenderTest, ThePictureMatchesMutoolsAtEachZoomAndTurn)
{
    TempDir dir;
    const std::string pdf = Fixture(dir.Path());
    struct Case {
        const char* zoom;
        const char* dpi;
        const char* rotate;
    };
    for (const Case& c : {Case{"1", "72", "0"}, Case{"2", "144", "90"}}) {
        SCOPED_TRACE(std::string("zoom ") + c.zoom + ", rotation " + c.rotate);
        const std::string ours = dir.Path() + "/ours.png", theirs = dir.Path() + "/theirs.png";
        const CommandRun run =
            RunCommandLine(Tool() + " render " + Q(pdf) + " 1 --zoom " + c.zoom + " --rotate " +
                           c.rotate + " --device gdiplus -o " + Q(ours));
        ASSERT_EQ(run.status, 0);
        ASSERT_EQ(RunCommandLine("mutool draw -q -r " + std::string(c.dpi) + " -R " + c.rotate +
                                 " -o " + Q(theirs) + " " + Q(pdf) + " 1 2>/dev/null")
                      .status,
                  0);
        EXPECT_EQ(Size(ours), Size(theirs));
        EXPECT_LT(MeanError(ours, theirs), 0.01);
    }
}

// Pages of three sizes, the largest in the middle, written one after the other from the same
// rows: each is mutool's picture to the pixel, none keeps a part of the page before it, and
// without -o every page is drawn and counted.
TEST(PdfToolRenderTest, EveryPageOfAllIsMutoolsPicture)
{
    TempDir dir;
    PdfWriter pdf = PdfWriter::Pages(3);
    pdf.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 120] /Contents 6 0 R >>");
    pdf.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 7 0 R >>");
    pdf.Set(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 90 60] /Contents 8 0 R >>");
    pdf.SetStream(6, "<< >>", "1 0 0 rg 10 10 60 40 re f 0 0 1 RG 3 w 100 20 m 190 110 l S");
    pdf.SetStream(7, "<< >>", "0 .5 0 rg 0 0 300 400 re f 1 g 20 20 m 280 380 l 20 380 l h f");
    pdf.SetStream(8, "<< >>", "0 g 5 5 20 20 re f");
    const std::string path = dir.Path() + "/pages.pdf";
    ASSERT_TRUE(pdf.Write(path));
    ASSERT_EQ(RunCommandLine(Tool() + " render " + Q(path) + " --all -o " +
                             Q(dir.Path() + "/ours-%d.png"))
                  .status,
              0);
    ASSERT_EQ(RunCommandLine("mutool draw -q -r 72 -o " + Q(dir.Path() + "/theirs-%d.png") + " " +
                             Q(path) + " 2>/dev/null")
                  .status,
              0);
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const std::string ours = dir.Path() + "/ours-" + std::to_string(page) + ".png";
        const std::string theirs = dir.Path() + "/theirs-" + std::to_string(page) + ".png";
        EXPECT_EQ(Size(ours), Size(theirs));
        EXPECT_EQ(
            RunCommandLine("compare -metric AE " + Q(ours) + " " + Q(theirs) + " null: 2>&1").out,
            "0");
    }
    const CommandRun counted = RunCommandLine(Tool() + " render " + Q(path) + " --all");
    EXPECT_EQ(counted.status, 0);
    EXPECT_EQ(counted.out.rfind("3 pages in ", 0), 0u) << counted.out;
}

// One pixel of a picture as ImageMagick reads it: "srgb(r,g,b)", or "RRGGBB" with escape "hex".
std::string PixelAt(const std::string& png, int x, int y, const std::string& escape = "pixel")
{
    return RunCommandLine("convert " + Q(png) + " -format '%[" + escape + ":p{" +
                          std::to_string(x) + "," + std::to_string(y) + "}]' info: 2>/dev/null")
        .out;
}

TEST(PdfToolRenderTest, AHighlightMultipliesOverThePageAsTheSavedMarkShowsElsewhere)
{
    TempDir dir;
    const std::string pdf = Fixture(dir.Path());
    const std::string mark = "highlight,0,0,200,120,FFFF00FF";
    const std::string ours = dir.Path() + "/ours.png";
    ASSERT_EQ(RunCommandLine(Tool() + " render " + Q(pdf) + " 1 --mark " + mark +
                             " --device mupdf -o " + Q(ours))
                  .status,
              0);
    // Yellow multiplied over white stays yellow, over red stays red and over black stays black;
    // laid over as paint it would hide the squares.
    struct Case {
        int x, y;
        const char* colour;
    };
    for (const Case& c : {Case{20, 20, "srgb(255,255,0)"}, Case{40, 90, "srgb(255,0,0)"},
                          Case{87, 52, "srgb(0,0,0)"}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(PixelAt(ours, c.x, c.y), c.colour);
    }

    // Each mark drawn by the render matches the same mark saved into the file and drawn by
    // another reader from its appearance.
    for (const std::string& m : {mark, std::string("highlight,5,60,80,30,00FFFF80"),
                                 std::string("underline,5,60,80,30,0000FFFF")}) {
        SCOPED_TRACE(m);
        const std::string rendered = dir.Path() + "/rendered.png";
        ASSERT_EQ(
            RunCommandLine(Tool() + " render " + Q(pdf) + " 1 --mark " + m + " -o " + Q(rendered))
                .status,
            0);
        const std::string saved = dir.Path() + "/saved.pdf";
        ASSERT_EQ(
            RunCommandLine(Tool() + " save-as " + Q(pdf) + " " + Q(saved) + " --mark " + m).status,
            0);
        ASSERT_EQ(RunCommandLine("pdftoppm -r 72 -png -singlefile " + Q(saved) + " " +
                                 Q(dir.Path() + "/theirs") + " 2>/dev/null")
                      .status,
                  0);
        const std::string theirs = dir.Path() + "/theirs.png";
        EXPECT_EQ(Size(rendered), Size(theirs));
        EXPECT_LT(MeanError(rendered, theirs), 0.01);
    }
}

TEST(PdfToolRenderTest, APlacedSealShowsTurnedOnTheScreenAndNotInPrint)
{
    TempDir dir;
    const std::string pdf = Fixture(dir.Path());
    // 40 x 20 pixels at 72 per inch: blue on the left, green on the right; a comma in its name.
    const std::string seal = dir.Path() + "/seal,1.png";
    ASSERT_EQ(RunCommandLine("convert -size 20x20 xc:blue -size 20x20 xc:lime +append +repage "
                             "-units PixelsPerInch -density 72 PNG24:" +
                             Q(seal))
                  .status,
              0);
    struct Probe {
        int x, y;
        const char* colour;
    };
    struct Case {
        const char* rotation;
        const char* usage;
        std::vector<Probe> probes;
    } cases[] = {
        // Centred at (40, 30): 20..60 x 20..40, clear of the page's shapes.
        {"0", "view", {{25, 30, "0000FF"}, {55, 30, "00FF00"}, {40, 15, "FFFFFF"}}},
        {"90", "view", {{40, 15, "0000FF"}, {40, 45, "00FF00"}, {25, 30, "FFFFFF"}}},
        {"0", "print", {{25, 30, "FFFFFF"}, {55, 30, "FFFFFF"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("rotation ") + c.rotation + ", " + c.usage);
        const std::string out = dir.Path() + "/sealed.png";
        const CommandRun run = RunCommandLine(Tool() + " render " + Q(pdf) + " 1 --seal " +
                                              Q(seal + ",1,40,30," + c.rotation) + " --usage " +
                                              c.usage + " --device mupdf -o " + Q(out));
        ASSERT_EQ(run.status, 0);
        for (const Probe& p : c.probes)
            EXPECT_EQ(p.colour, PixelAt(out, p.x, p.y, "hex")) << p.x << "," << p.y;
    }
    // A seal image that cannot be read fails the command and writes nothing.
    const std::string none = dir.Path() + "/none.png";
    EXPECT_NE(RunCommandLine(Tool() + " render " + Q(pdf) + " 1 --seal " +
                             Q(dir.Path() + "/missing.png,1,40,30,0") + " -o " + Q(none))
                  .status,
              0);
    EXPECT_FALSE(std::filesystem::exists(none));
}

TEST(PdfToolRenderTest, ARefusedRequestLeavesNoFile)
{
    TempDir dir;
    const std::string pdf = Fixture(dir.Path());
    const std::string out = dir.Path() + "/out.png";
    for (const std::string& args :
         {"2 -o " + Q(out), "1 --rotate 45 -o " + Q(out), "1 --device gdi -o " + Q(out),
          std::string("1"), "1 -o " + Q(dir.Path() + "/missing/out.png")}) {
        SCOPED_TRACE(args);
        const CommandRun run =
            RunCommandLine(Tool() + " render " + Q(pdf) + " " + args + " 2>/dev/null");
        EXPECT_NE(run.status, 0);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1); // the fixture alone
}

} // namespace
