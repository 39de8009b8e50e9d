// zelvane-pdftool print to a file queue of a private print server.
#include "tests/support/CommandRun.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/PrintQueue.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>

namespace {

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
// (the largest of this test's children) stays under 300 MB.
TEST(PdfToolPrint, TextPageTakesLittleMemory)
{
    PrintQueue queue;
    if (!queue.Ready()) GTEST_SKIP() << "no cupsd to start";
    ASSERT_TRUE(queue.AddFileQueue("Q"));
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    const std::string pdf = std::string(source) + "/tests/data/synctex/sync.pdf";
    CommandRun run = RunCommandLine("'" + std::string(ZELVANE_PDFTOOL_PROGRAM) + "' print '" + pdf +
                                    "' --printer Q 2>&1");
    EXPECT_EQ(0, run.status) << run.out;
    rusage usage{};
    ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &usage));
    EXPECT_LT(usage.ru_maxrss, 300 * 1024); // kilobytes
    ASSERT_EQ(1u, queue.Jobs("Q").size());
    const std::string text = RunCommandLine("pdftotext '" + queue.Output("Q") + "' -").out;
    EXPECT_NE(std::string::npos, text.find("The second paragraph of the second page")) << text;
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
