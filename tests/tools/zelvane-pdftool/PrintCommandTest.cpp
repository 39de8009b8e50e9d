// zelvane-pdftool print to a file queue of a private print server.
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PrintQueue.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The tool run alone (its output into a file of the folder) and its own peak resident size in
// kilobytes.
struct MeasuredRun {
    int status = -1;
    std::string out;
    long peakKb = 0;
};
MeasuredRun RunMeasured(const std::string& arguments, const std::string& dir)
{
    MeasuredRun run;
    const std::string out = dir + "/tool-output.txt";
    const std::string command =
        "exec '" + std::string(ZELVANE_PDFTOOL_PROGRAM) + "' " + arguments + " >'" + out + "' 2>&1";
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out);
    run.peakKb = usage.ru_maxrss;
    return run;
}

TEST(PdfToolPrint, PagesBackwardsOnA4WithCopiesDuplexAndTray)
{
    PrintQueue queue;
    if (!queue.Ready()) GTEST_SKIP() << "no cupsd to start";
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    TempDir dir;
    const std::string pdf = dir.Path() + "/five.pdf";
    ASSERT_TRUE(PdfWriter::Pages(5).Write(pdf));
    const std::string tool = ZELVANE_PDFTOOL_PROGRAM;
    CommandRun run =
        RunCommandLine("'" + tool + "' print '" + pdf +
                       "' --printer Q --settings '5-2,2x,duplexshort,paper=A4,bin=Tray "
                       "2' 2>&1");
    EXPECT_EQ(0, run.status) << run.out;
    const std::vector<PrintQueue::Job> jobs = queue.CompletedJobs("Q");
    ASSERT_EQ(1u, jobs.size());
    std::map<std::string, std::string> a = jobs[0].attributes;
    EXPECT_EQ("2", a["copies"]);
    EXPECT_EQ("two-sided-short-edge", a["sides"]);
    EXPECT_EQ("Tray2", a["InputSlot"]);
    EXPECT_EQ("A4", a["media"]);
    const std::string info = RunCommandLine("pdfinfo '" + queue.Output("Q") + "'").out;
    EXPECT_NE(std::string::npos, info.find("Pages:           4")) << info;
    EXPECT_NE(std::string::npos, info.find("(A4)")) << info;

    // An unknown printer: nothing printed, and the tool says so.
    run = RunCommandLine("'" + tool + "' print '" + pdf + "' --printer Nowhere 2>&1");
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.out.find("was not printed")) << run.out;
    EXPECT_EQ(1u, queue.Jobs("Q").size());

    // A queue set to refuse jobs: the tool tells the server's reason.
    ASSERT_EQ(0, RunCommandLine("cupsreject -r 'Out of paper in tray 2' Q").status);
    run = RunCommandLine("'" + tool + "' print '" + pdf + "' --printer Q 2>&1");
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.out.find("was not printed: the print server said: "))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Out of paper in tray 2")) << run.out;
    EXPECT_EQ(1u, queue.Jobs("Q").size());
}

// A page of TeX text goes to the queue as text, in little memory: the tool's peak resident size
// (its own, not that of another test's child) stays under 300 MB.
TEST(PdfToolPrint, TextPageTakesLittleMemory)
{
    PrintQueue queue;
    if (!queue.Ready()) GTEST_SKIP() << "no cupsd to start";
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const std::string pdf = std::string(source) + "/tests/data/synctex/sync.pdf";
    TempDir dir;
    const MeasuredRun run = RunMeasured("print '" + pdf + "' --printer Q", dir.Path());
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_LT(run.peakKb, 300 * 1024);
    ASSERT_EQ(1u, queue.Jobs("Q").size());
    const std::string text = RunCommandLine("pdftotext '" + queue.Output("Q") + "' -").out;
    EXPECT_NE(std::string::npos, text.find("The second paragraph of the second page")) << text;
}

// An A4 page with the kinds of transparency: a Multiply blend over a yellow box, an isolated
// group at 80 % opacity holding a red box and words, a JPEG photo with a radial soft mask, green
// boxes through a luminosity and an alpha soft mask (each half full, half faint); and words
// outside every group. Empty when ImageMagick could not make the photo.
std::string TransparencyFixture(const std::string& dir)
{
    const std::string jpegPath = dir + "/photo.jpg";
    RunCommandLine("convert -size 160x120 -seed 7 plasma:fractal -quality 85 '" + jpegPath +
                   "' 2>/dev/null");
    const std::string jpeg = ReadFile(jpegPath);
    // The same photo in CMYK, as a print shop's manual holds its pictures.
    const std::string cmykPath = dir + "/photo-cmyk.jpg";
    RunCommandLine("convert '" + jpegPath + "' -colorspace CMYK -quality 85 '" + cmykPath +
                   "' 2>/dev/null");
    const std::string cmyk = ReadFile(cmykPath);
    if (jpeg.empty() || cmyk.empty()) return "";
    std::string mask;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
            mask += static_cast<char>(
                std::clamp(255.0 * (1.3 - std::hypot(x - 80, y - 60) / 70), 0.0, 255.0));
    PdfWriter w = PdfWriter::Pages(1);
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
             "/Resources << /Font << /F1 5 0 R >> /XObject << /G 6 0 R /Im 7 0 R /Ic 11 0 R >> "
             "/ExtGState << /M << /BM /Multiply >> /A << /ca 0.8 /CA 0.8 >> "
             "/L << /SMask << /Type /Mask /S /Luminosity /G 9 0 R >> >> "
             "/H << /SMask << /Type /Mask /S /Alpha /G 10 0 R >> >> >> >> >>");
    w.SetStream(
        4, "<< >>",
        "0.95 0.85 0.2 rg 60 500 300 200 re f q /M gs 0.2 0.6 0.9 rg 160 450 300 200 re f "
        "Q q /A gs /G Do Q q 320 0 0 240 200 120 cm /Im Do Q "
        "q /L gs 0 0.6 0.2 rg 40 150 140 80 re f Q q /H gs 0 0.6 0.2 rg 40 250 140 80 re f Q "
        "q 160 0 0 120 400 700 cm /Ic Do Q 0 g BT /F1 14 Tf 60 60 Td (Words outside every group) "
        "Tj "
        "ET");
    w.Set(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    w.SetStream(6,
                "<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] "
                "/Group << /S /Transparency /I true >> /Resources << /Font << /F1 5 0 R >> >> >>",
                "0.8 0 0 rg 80 380 350 60 re f 0 0.3 0 rg BT /F1 28 Tf 90 400 Td "
                "(Grouped words) Tj ET");
    w.SetStream(7,
                "<< /Type /XObject /Subtype /Image /Width 160 /Height 120 /ColorSpace /DeviceRGB "
                "/BitsPerComponent 8 /Filter /DCTDecode /SMask 8 0 R >>",
                jpeg);
    w.SetStream(8,
                "<< /Type /XObject /Subtype /Image /Width 160 /Height 120 /ColorSpace /DeviceGray "
                "/BitsPerComponent 8 >>",
                mask);
    const std::string maskGroup = "<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] "
                                  "/Group << /S /Transparency >> /Resources << /ExtGState "
                                  "<< /F << /ca 0.4 >> >> >> >>";
    w.SetStream(9, maskGroup, "1 g 40 150 70 80 re f 0.4 g 110 150 70 80 re f");
    w.SetStream(10, maskGroup, "40 250 70 80 re f /F gs 110 250 70 80 re f");
    w.SetStream(11,
                "<< /Type /XObject /Subtype /Image /Width 160 /Height 120 /ColorSpace /DeviceCMYK "
                "/BitsPerComponent 8 /Filter /DCTDecode >>",
                cmyk);
    const std::string path = dir + "/transparency.pdf";
    return w.Write(path) ? path : "";
}

// The images pdfimages lists, one "type width height enc" line each, and the largest area one
// of them covers on its page, in square inches.
std::vector<std::string> ListedImages(const std::string& pdf, double* largestArea = nullptr)
{
    std::istringstream in(RunCommandLine("pdfimages -list '" + pdf + "' 2>/dev/null").out);
    std::vector<std::string> images;
    std::string line;
    if (largestArea != nullptr) *largestArea = 0;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n < 2) continue; // the heading and its rule
        std::istringstream f(line);
        std::string page, num, type, color, comp, bpc, enc, interp, object, generation;
        double width = 0, height = 0, xppi = 0, yppi = 0;
        f >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >>
            object >> generation >> xppi >> yppi;
        images.push_back(type + " " + std::to_string(static_cast<int>(width)) + " " +
                         std::to_string(static_cast<int>(height)) + " " + enc);
        if (largestArea != nullptr && xppi > 0 && yppi > 0)
            *largestArea = std::max(*largestArea, width / xppi * (height / yppi));
    }
    return images;
}

// A page with a group, a blend mode and a soft mask goes to the queue as what it is: the words
// as text, the photo as its own JPEG under its mask, no picture of the page, and the job's
// pixels as mutool draws the source.
TEST(PdfToolPrint, TransparencyStaysShapesTextAndJpeg)
{
    PrintQueue queue;
    if (!queue.Ready()) GTEST_SKIP() << "no cupsd to start";
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    TempDir dir;
    const std::string pdf = TransparencyFixture(dir.Path());
    ASSERT_FALSE(pdf.empty()) << "ImageMagick made no JPEG";
    CommandRun run = RunCommandLine("'" + std::string(ZELVANE_PDFTOOL_PROGRAM) + "' print '" + pdf +
                                    "' --printer Q --settings paper=A4 2>&1");
    EXPECT_EQ(0, run.status) << run.out;
    ASSERT_EQ(1u, queue.CompletedJobs("Q").size());
    const std::string job = queue.Output("Q");
    const std::string text = RunCommandLine("pdftotext '" + job + "' -").out;
    EXPECT_NE(std::string::npos, text.find("Grouped words")) << text;
    EXPECT_NE(std::string::npos, text.find("Words outside every group")) << text;
    // The photo, masked and in CMYK, as its JPEG data each, and no picture of the page: the
    // largest image is the photo (4.4 x 3.3 inches), far from the page's 8.3 x 11.7.
    double largest = 0;
    const std::vector<std::string> images = ListedImages(job, &largest);
    EXPECT_EQ(2, std::count(images.begin(), images.end(), "image 160 120 jpeg"))
        << ::testing::PrintToString(images);
    EXPECT_LT(largest, 15.0) << ::testing::PrintToString(images);
    const std::string ours = dir.Path() + "/job.png", theirs = dir.Path() + "/source.png";
    ASSERT_EQ(0,
              RunCommandLine("mutool draw -q -r 72 -o '" + ours + "' '" + job + "' 1 2>/dev/null")
                  .status);
    ASSERT_EQ(0,
              RunCommandLine("mutool draw -q -r 72 -o '" + theirs + "' '" + pdf + "' 1 2>/dev/null")
                  .status);
    const std::string error =
        RunCommandLine("compare -metric MAE '" + ours + "' '" + theirs + "' null: 2>&1").out;
    const size_t open = error.find('(');
    ASSERT_NE(std::string::npos, open) << error;
    EXPECT_LT(std::stod(error.substr(open + 1)), 0.01) << error;
}

// Each group holding the next, 32 deep, each isolated and at 97 % opacity, each with a bar and
// a line of words: the page goes to the queue whole, as text, in little memory.
TEST(PdfToolPrint, NestedGroupsKeepEveryLineInLittleMemory)
{
    PrintQueue queue;
    if (!queue.Ready()) GTEST_SKIP() << "no cupsd to start";
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    constexpr int kLevels = 32;
    constexpr int kFirst = 10; // the groups' object numbers
    PdfWriter w = PdfWriter::Pages(1);
    const std::string opacity = "/ExtGState << /A << /ca 0.97 >> >>";
    const std::string font = "/Font << /F1 5 0 R >>";
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << " +
                 font + " " + opacity + " /XObject << /G " + std::to_string(kFirst) +
                 " 0 R >> >> >>");
    w.SetStream(4, "<< >>", "0.9 0.9 0.9 rg 0 0 595 842 re f /A gs /G Do");
    w.Set(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < kLevels; ++i) {
        const bool last = i + 1 == kLevels;
        const std::string y = std::to_string(800 - i * 24);
        std::string body = std::to_string(i % 2) + " 0.3 0.6 rg " + std::to_string(40 + i * 5) +
                           " " + y + " 200 12 re f 0 g BT /F1 10 Tf 260 " + y + " Td (Level " +
                           std::to_string(i + 1) + " of the nested groups) Tj ET";
        std::string resources = font;
        if (!last) {
            body += " /A gs /G Do";
            resources +=
                " " + opacity + " /XObject << /G " + std::to_string(kFirst + i + 1) + " 0 R >>";
        }
        w.SetStream(kFirst + i,
                    "<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] "
                    "/Group << /S /Transparency /I true >> /Resources << " +
                        resources + " >> >>",
                    body);
    }
    TempDir dir;
    const std::string pdf = dir.Path() + "/nested.pdf";
    ASSERT_TRUE(w.Write(pdf));
    const MeasuredRun run =
        RunMeasured("print '" + pdf + "' --printer Q --settings paper=A4", dir.Path());
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_LT(run.peakKb, 300 * 1024);
    ASSERT_EQ(1u, queue.CompletedJobs("Q").size());
    const std::string job = queue.Output("Q");
    const std::string text = RunCommandLine("pdftotext '" + job + "' -").out;
    for (int i = 1; i <= kLevels; ++i)
        EXPECT_NE(std::string::npos,
                  text.find("Level " + std::to_string(i) + " of the nested groups"))
            << i;
    EXPECT_TRUE(ListedImages(job).empty()) << ::testing::PrintToString(ListedImages(job));
}

// Past the file size limit the spool file cannot be written: the tool says so and fails (no
// SIGXFSZ ends it), and no job reaches the queue.
TEST(PdfToolPrint, FileSizeLimitFailsTheJob)
{
    PrintQueue queue;
    if (!queue.Ready()) GTEST_SKIP() << "no cupsd to start";
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    TempDir dir;
    const std::string pdf = dir.Path() + "/many.pdf";
    ASSERT_TRUE(PdfWriter::Pages(300).Write(pdf));
    CommandRun run =
        RunCommandLine("prlimit --fsize=65536 '" + std::string(ZELVANE_PDFTOOL_PROGRAM) +
                       "' print '" + pdf + "' --printer Q 2>&1");
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("was not printed")) << run.out;
    EXPECT_TRUE(queue.Jobs("Q").empty());
}

} // namespace
