/*
 * Runs the pdfbase tool's parser commands through the shell and compares their printed output and
 * exit status with exact text. Input goes through a file in a temporary folder, except for
 * entities, which takes it on the command line. Status 0 means the input was parsed, 1 that it was
 * malformed or couldn't be read, and 2 that the command line was wrong.
 */
#include "tests/support/CommandRun.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

// The program as a user runs it: its standard output and exit status.
CommandRun RunToolQuietly(const std::string& arguments)
{
    return RunCommandLine(std::string(ZELVANE_PDFBASE_PROGRAM) + " " + arguments + " 2>/dev/null");
}

std::string WriteFileIn(const TempDir& dir, const std::string& name, const std::string& data)
{
    std::string path = dir.Path() + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

TEST(PdfbaseToolTest, Commands)
{
    TempDir dir;
    struct Row {
        std::string command;
        std::string file;
        std::string out;
        int status;
    };
    // "at" is a byte offset into the input. In the first row the opening tag takes bytes 0 to 10,
    // so the text is at 11; its two bytes and "</" put the closing name at 15. A tokenizer error
    // keeps the tokens printed before it, while html-tree prints only the error.
    const Row rows[] = {
        {"html-tokens", "<p class=x>a\x01</p><br/>",
         "start at=1 tag=42 name=\"p\" text=\"p class=x\"\n"
         "  attr name=\"class\" value=\"x\"\n"
         "text at=11 text=\"a\\x01\"\n"
         "end at=15 tag=42 name=\"p\" text=\"p\"\n"
         "empty at=18 tag=10 name=\"br\" text=\"br\"\n",
         0},
        {"html-tokens", "<p>\n<a href='x",
         "start at=1 tag=42 name=\"p\" text=\"p\"\n"
         "text at=3 text=\"\\n\"\nerror at=5 error=1\n",
         1},
        {"html-tree", "<ul><li title='a&amp;b'>x<li>y</ul><foo/>",
         "element tag=65\n  element tag=35\n    attr name=\"title\" value=\"a&b\"\n"
         "  element tag=35\n",
         0},
        {"html-tree", "<p></br/>", "error=3 at=4\n", 1},
        {"css", "h1, p.x { color: red; x: 1 }",
         "rule 0\n  selector tag=21 text=\"h1\"\n  selector tag=42 text=\"p.x\" class=\"x\"\n"
         "  property 0 value=\"red\"\n  property 28 value=\"1 \"\n",
         0},
        {"txt-tree", "Style [\n  name: a\n  [\n    b\n  ]\n]\n",
         "struct key=\"Style\"\n  value key=\"name\" value=\"a\"\n  array\n    value value=\"b\"\n",
         0},
        {"txt-tree", "a [\n", "struct key=\"a\"\nunbalanced brackets\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + " " + row.file);
        std::string path = WriteFileIn(dir, "input", row.file);
        CommandRun run = RunToolQuietly(row.command + " " + path);
        EXPECT_EQ(row.out, run.out);
        EXPECT_EQ(row.status, run.status);
    }
}

TEST(PdfbaseToolTest, EntitiesAndUsage)
{
    // The single quotes keep the shell from acting on "&" and ";". The two output forms differ:
    // utf8 decodes all three entities, the last one to the four bytes of U+1F600, while wide
    // leaves DoubleDot as written and shows that character as "?".
    CommandRun run = RunToolQuietly("entities '&DoubleDot;&amp;&#128512;'");
    EXPECT_EQ("utf8 \"\\xC2\\xA8&\\xF0\\x9F\\x98\\x80\"\nwide \"&DoubleDot;&?\"\n", run.out);
    EXPECT_EQ(0, run.status);
    // No command, a command without its file and an unknown command are usage errors; a file that
    // can't be opened is a failure of the work itself.
    EXPECT_EQ(2, RunToolQuietly("").status);
    EXPECT_EQ(2, RunToolQuietly("css").status);
    EXPECT_EQ(2, RunToolQuietly("frobnicate x").status);
    EXPECT_EQ(1, RunToolQuietly("css /nonexistent/file.css").status);
}

// A style sheet from an e-book with a million "{" ends normally.
TEST(PdfbaseToolTest, CssOfAMillionBracesEndsNormally)
{
    TempDir dir;
    // Nesting this deep would exhaust the stack of a parser that calls itself for each brace. The
    // rule must still come out with its selector and no properties.
    std::string path = WriteFileIn(dir, "deep.css", "p " + std::string(1000000, '{'));
    CommandRun run = RunToolQuietly("css " + path);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("rule 0\n  selector tag=42 text=\"p\"\n", run.out);
}

} // namespace
