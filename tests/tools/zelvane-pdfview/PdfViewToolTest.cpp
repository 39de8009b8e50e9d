// zelvane-pdfview headless: documents made here (a PDF writer, qpdf --encrypt, zelvane-pdftool
// sign) opened the way the control opens them, driven by its commands, each answer read as
// JSON; passwords answered through the automation script as a person would type them.
#include "tests/support/CommandRun.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"
#include "tests/tools/zelvane-pdfview/ViewAnswers.h"

#include <cjson/cJSON.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ToolRun {
    int status = -1;
    std::vector<JsonPtr> answers;
    std::string raw;
};

// The tool over a document with the commands on its standard input; env is put before it.
ToolRun View(const TempDir& dir, const std::string& args, const std::string& commands,
             const std::string& env = "")
{
    const std::string input = dir.Path() + "/commands.txt";
    std::ofstream(input) << commands;
    CommandRun run =
        RunCommandLine("LSAN_OPTIONS=suppressions=" ZELVANE_LSAN_SUPPRESSIONS " " + env + " " +
                       ZELVANE_PDFVIEW_PROGRAM " --commands " + args + " < " + Quote(input));
    ToolRun out;
    out.status = run.status;
    out.raw = run.out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        out.answers.emplace_back(cJSON_Parse(line.c_str()));
    return out;
}

// A toolbar entry's flag by command.
bool Button(const JsonPtr& state, int command, const char* flag)
{
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(state.get(), "toolbar");
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list)
    {
        const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(entry, "command");
        if (cJSON_IsNumber(cmd) && cmd->valueint == command)
            return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(entry, flag));
    }
    ADD_FAILURE() << "no toolbar entry " << command;
    return false;
}

std::string Plain(const TempDir& dir, const std::string& name, int pages)
{
    std::string path = dir.Path() + "/" + name;
    EXPECT_TRUE(PdfWriter::Pages(pages).Write(path));
    return path;
}

TEST(PdfViewTool, SignedDocumentWithoutTitle)
{
    TempDir dir;
    std::string plain = Plain(dir, "plain.pdf", 2);
    std::string signedPdf = dir.Path() + "/signed.pdf";
    CommandRun sign =
        RunCommandLine("ZELVANE_PFX_PASSWORD=pw " ZELVANE_PDFTOOL_PROGRAM " sign " + Quote(plain) +
                       " " + Quote(signedPdf) + " --pfx " ZELVANE_SIGN_KEYS "/rsa.p12 2>&1");
    ASSERT_EQ(0, sign.status) << sign.out;

    ToolRun run = View(dir, Quote(signedPdf), "state\nquit\n");
    EXPECT_EQ(0, run.status) << run.raw;
    ASSERT_EQ(2u, run.answers.size()) << run.raw;
    const JsonPtr& state = run.answers[0];
    EXPECT_EQ("signed.pdf - PalisorPDF", Str(state, "title"));
    EXPECT_EQ(2, Num(state, "pageCount"));
    EXPECT_EQ(3, Num(state, "sidebarMode"));
    EXPECT_TRUE(Bool(state, "banner"));
    EXPECT_TRUE(Bool(run.answers[1], "ok"));
}

TEST(PdfViewTool, CommandsLoadGoToAndClose)
{
    TempDir dir;
    std::string doc = Plain(dir, "five.pdf", 5);
    ToolRun run = View(dir, "", "state\nload " + doc + "\ngoto 5\nstate\ngoto 9\nclose\nstate\n");
    EXPECT_EQ(0, run.status) << run.raw; // end of input counts as quit
    ASSERT_EQ(7u, run.answers.size()) << run.raw;
    EXPECT_EQ("PalisorPDF", Str(run.answers[0], "title"));
    EXPECT_EQ(0, Num(run.answers[0], "pageCount"));
    EXPECT_TRUE(Bool(run.answers[1], "ok"));
    EXPECT_EQ("five.pdf - PalisorPDF", Str(run.answers[1], "title"));
    EXPECT_EQ(5, Num(run.answers[2], "currentPage"));

    const JsonPtr& shown = run.answers[3];
    EXPECT_EQ(doc, Str(shown, "path"));
    EXPECT_EQ("5", Str(shown, "pageBox"));
    EXPECT_EQ(" / 5", Str(shown, "pageTotal"));
    EXPECT_FALSE(Button(shown, 430, "enabled")); // next page on the last page
    EXPECT_TRUE(Button(shown, 431, "enabled"));
    EXPECT_EQ(0, Num(shown, "sidebarMode"));
    EXPECT_FALSE(Bool(shown, "banner"));

    EXPECT_FALSE(Bool(run.answers[4], "ok"));
    EXPECT_EQ("PalisorPDF", Str(run.answers[5], "title"));
    EXPECT_EQ(0, Num(run.answers[6], "pageCount"));
    EXPECT_EQ("", Str(run.answers[6], "pageTotal"));
}

TEST(PdfViewTool, EncryptedDocumentAsksForItsPassword)
{
    TempDir dir;
    std::string plain = Plain(dir, "plain.pdf", 3);
    std::string enc = dir.Path() + "/enc.pdf";
    ASSERT_EQ(0, RunCommandLine("qpdf --encrypt secret owner 256 -- " + Quote(plain) + " " +
                                Quote(enc) + " 2>&1")
                     .status);
    struct Case {
        const char* what;
        const char* script;
        bool opens;
    } cases[] = {
        {"the right password", "130:type=1007/secret,press=ok", true},
        {"a wrong one, then Cancel", "130:type=1007/wrong,press=ok;130:press=cancel", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run = View(dir, "", "load " + enc + "\nstate\nquit\n",
                           std::string("ZELVANE_UI_SCRIPT=") + Quote(c.script));
        EXPECT_EQ(0, run.status) << run.raw;
        ASSERT_EQ(3u, run.answers.size()) << run.raw;
        EXPECT_EQ(c.opens, Bool(run.answers[0], "ok"));
        EXPECT_EQ("enc.pdf - PalisorPDF", Str(run.answers[1], "title"));
        EXPECT_EQ(c.opens ? 3 : 0, Num(run.answers[1], "pageCount"));
    }
}

// On its own the viewer goes on from the settings it saved: a document opened again in the next
// run shows the page it was left at.
TEST(PdfViewTool, OnItsOwnTheNextRunGoesOnFromTheLastOne)
{
    TempDir dir;
    const std::string doc = Plain(dir, "five.pdf", 5);
    const std::string args = "--no-plugin --data-dir " + Quote(dir.Path() + "/data");
    ToolRun first = View(dir, args, "open " + doc + "\ngoto 4\nquit\n");
    ASSERT_EQ(0, first.status) << first.raw;
    ToolRun next = View(dir, args, "open " + doc + "\nstate\nquit\n");
    ASSERT_EQ(0, next.status) << next.raw;
    ASSERT_EQ(3u, next.answers.size()) << next.raw;
    EXPECT_TRUE(Bool(next.answers[0], "ok")) << next.raw;
    EXPECT_EQ(4, Num(next.answers[1], "currentPage")) << next.raw;
}

TEST(PdfViewTool, UsageErrors)
{
    TempDir dir;
    EXPECT_EQ(2, View(dir, "--bogus", "quit\n").status);
    EXPECT_EQ(2, View(dir, "a.pdf b.pdf", "quit\n").status);
}

} // namespace

// Outside plug-in mode a book opens in a window of its own (the empty viewer window stands in for
// it while it loads, then goes); the tool lists the e-book windows and runs while one is left.
TEST(PdfViewTool, BooksOpenInEbookWindows)
{
    TempDir dir;
    const std::string books =
        std::string(std::getenv("ZELVANE_BINARY_DIR")) + "/tests/pdf/ebook/fixtures/";
    ToolRun run = View(dir, "--no-plugin --data-dir " + Quote(dir.Path()),
                       "open " + books + "book.epub\nwait-ebook 1\nopen " + books +
                           "book.fb2\nwait-ebook 2\nebook\nstate\nquit\n",
                       "XDG_DATA_HOME=" + Quote(dir.Path()));
    ASSERT_EQ(0, run.status) << run.raw;
    ASSERT_EQ(7u, run.answers.size()) << run.raw;
    for (size_t i : {0, 1, 2, 3})
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(run.answers[i].get(), "ok")))
            << i << run.raw;
    const cJSON* windows = cJSON_GetObjectItemCaseSensitive(run.answers[4].get(), "windows");
    ASSERT_EQ(2, cJSON_GetArraySize(windows)) << run.raw;
    const char* titles[] = {"book.epub - PalisorPDF", "book.fb2 - PalisorPDF"};
    for (int i = 0; i < 2; i++) {
        const cJSON* w = cJSON_GetArrayItem(windows, i);
        EXPECT_STREQ(titles[i], cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(w, "title")));
        const int count = cJSON_GetObjectItemCaseSensitive(w, "pageCount")->valueint;
        EXPECT_GE(count, 1);
        EXPECT_EQ(1, cJSON_GetObjectItemCaseSensitive(w, "currentPage")->valueint);
        EXPECT_EQ("Page: 1 / " + std::to_string(count),
                  cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(w, "status")));
        EXPECT_EQ(1, cJSON_GetObjectItemCaseSensitive(w, "pagesShown")->valueint);
        EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(w, "fullScreen")));
    }
    // The viewer window that stood in for the first book has gone.
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(run.answers[5].get(), "ok")));
}
