// The marks' side file: its exact text, reading (malformed files included), saving only what
// changed as a whole new file, and a failed write leaving the old file whole.
#include "pdf/engine/FileModifications.h"

#include "pdf/base/FileTransaction.h"
#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/support/FileContents.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

Vec<PageAnnotation> ListOf(const std::vector<PageAnnotation>& marks)
{
    Vec<PageAnnotation> v;
    for (const PageAnnotation& m : marks)
        v.Append(m);
    return v;
}

// Writes each mark as type/page/x,y,dx,dy/rrggbbaa with a space after it, so a list compares as
// one string and counting spaces counts marks. A null list gives "null", while an empty one gives
// an empty string.
std::string Describe(const Vec<PageAnnotation>* list)
{
    if (list == nullptr) return "null";
    std::string out;
    char buf[160];
    for (size_t i = 0; i < list->Size(); i++) {
        const PageAnnotation& m = list->At(i);
        std::snprintf(buf, sizeof buf, "%d/%d/%.9g,%.9g,%.9g,%.9g/%02x%02x%02x%02x ",
                      static_cast<int>(m.type), m.pageNo, m.rect.x, m.rect.y, m.rect.dx, m.rect.dy,
                      m.color.r, m.color.g, m.color.b, m.color.a);
        out += buf;
    }
    return out;
}

std::string Parsed(const std::string& text)
{
    // No length goes along with the text, so it has to end itself. In UTF-16 that takes a zero of
    // two bytes, more than the single zero a std::string adds.
    std::string padded = text + std::string(2, '\0');
    std::unique_ptr<Vec<PageAnnotation>> list(ParseFileModifications(padded.data()));
    return Describe(list.get());
}

// The least header the reader accepts: a first section @meta with a version. The cases below put
// their sections after it.
const std::string kMeta = "[@meta]\r\nversion = 3.2.1.0\r\n\r\n";

TEST(FileModifications, NewFileTextIsExact)
{
    // A fixed time, since it is printed in the header and the text is compared byte for byte.
    SYSTEMTIME now{};
    now.wYear = 2015;
    now.wMonth = 6;
    now.wDay = 1;
    now.wHour = 8;
    now.wMinute = 30;
    // The low byte of the colour is the alpha: 0xcc is 204, and 204 / 255 gives the opacity 0.8
    // expected below, while the other three bytes become #ffff00.
    Vec<PageAnnotation> list =
        ListOf({Mark(PageAnnotationType::Highlight, RectD{72, 144.5, 200, 12}, 0xffff00cc, 1)});
    size_t len = 0;
    // The text comes from the C heap, so it is released with free, not delete.
    std::unique_ptr<char, decltype(&free)> text(
        FormatFileModifications(u"/docs/a.pdf", list, now, 48213, &len), &free);
    EXPECT_EQ("# TarvixPDF: modifications to \"a.pdf\"\r\n"
              "\r\n"
              "[@meta]\r\n"
              "version = 3.2.1.0\r\n"
              "filesize = 48213\r\n"
              "timestamp = 2015-06-01T08:30:00Z\r\n"
              "\r\n"
              "[highlight]\r\n"
              "page = 1\r\n"
              "rect = 72 144.5 200 12\r\n"
              "color = #ffff00\r\n"
              "opacity = 0.8\r\n",
              std::string(text.get(), len));
    // No size from 2^32 on; an empty list ends after the header.
    Vec<PageAnnotation> none;
    text.reset(FormatFileModifications(u"a.pdf", none, now, 1LL << 32, &len));
    EXPECT_EQ("# TarvixPDF: modifications to \"a.pdf\"\r\n\r\n[@meta]\r\nversion = "
              "3.2.1.0\r\ntimestamp = 2015-06-01T08:30:00Z\r\n",
              std::string(text.get(), len));
}

TEST(FileModifications, ReadingValidAndMalformedFiles)
{
    // The header line "[highlight]\r\n" is 13 characters long. hl.substr(13) below therefore
    // leaves just the keys, to be put under another section's header; a change to this first line
    // must keep that count.
    const std::string hl = "[highlight]\r\npage = 2\r\nrect = 1 2 3 4\r\ncolor = #0a0b0c\r\n";
    std::string many = kMeta;
    for (int i = 0; i < 100000; i++)
        many += "[underline]\npage = 1\nrect = 0 0 1 1\ncolor = #000000\n";
    // Little-endian UTF-16 made by hand: the mark FF FE, then a zero byte after each character.
    // This works because the text is pure ASCII.
    std::string utf16 = "\xFF\xFE";
    for (char c : kMeta + hl + "opacity = 0.5\r\n") {
        utf16 += c;
        utf16 += '\0';
    }
    // Opacity is scaled by 255 and rounded: 0.8 gives 204 (cc), 0.5 gives 127.5 and so 128 (80),
    // and 0.0196078 gives 4.99999 and so 5, where cutting off would give 4. A faulty header voids
    // the file, but a faulty section drops out alone: of the six in the long malformed case just
    // the underline is left, opaque because its opacity is no number.
    struct Case {
        const char* name;
        std::string text;
        std::string marks; // "null" for an invalid file
    } cases[] = {
        {"valid", kMeta + hl + "opacity = 0.8\r\n", "1/2/1,2,3,4/0a0b0ccc "},
        {"names without case, any version", "[@META]\nVersion = x\n[SQUIGGLY]\n" + hl.substr(13),
         "4/2/1,2,3,4/0a0b0cff "},
        {"no opacity: opaque; 0.5 rounds to 128",
         kMeta + hl + "[strikeout]\n" + hl.substr(13) + "opacity = 0.5\n",
         "1/2/1,2,3,4/0a0b0cff 3/2/1,2,3,4/0a0b0c80 "},
        {"old writer's opacity of alpha 5", kMeta + hl + "opacity = 0.0196078\n",
         "1/2/1,2,3,4/0a0b0c05 "},
        {"update sections read as a log",
         kMeta + hl + "\r\n[@update]\r\nversion = 3.2.1.0\r\n\r\n" + hl,
         "1/2/1,2,3,4/0a0b0cff "
         "1/2/1,2,3,4/0a0b0cff "},
        {"first section not @meta", "[settings]\nversion = 1\n" + kMeta + hl, "null"},
        {"@meta as a key", "@meta = 1\n" + kMeta + hl, "null"},
        {"@meta without version", "[@meta]\nfilesize = 1\n" + hl, "null"},
        {"version as a section", "[@meta]\nversion [\n]\n" + hl, "null"},
        {"empty", "", "null"},
        {"no color, bad page, short rect, bad color, bad opacity, a key named highlight",
         kMeta + "[highlight]\npage = 1\nrect = 1 2 3 4\n[highlight]\npage = 1x\nrect = 1 2 3 "
                 "4\ncolor = #000000\n[highlight]\npage = 1\nrect = 1 2 3\ncolor = #000000\n"
                 "[highlight]\npage = 1\nrect = 1 2 3 4\ncolor = #fff\n[highlight]\npage = "
                 "1\nrect = 1 2 3 nan\ncolor = #000000\nhighlight = 1\n[underline]\npage = 3\nrect "
                 "= 1 2 3 4\ncolor = #ffffff\nopacity = abc\n",
         "2/3/1,2,3,4/ffffffff "},
        {"UTF-16LE with its byte-order mark", utf16, "1/2/1,2,3,4/0a0b0c80 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.marks, Parsed(c.text));
    }
    EXPECT_EQ("null", Describe(ParseFileModifications(nullptr)));
    // The hundred thousand sections end their lines with a bare \n and carry no opacity; none may
    // be lost or merged.
    std::unique_ptr<Vec<PageAnnotation>> big(ParseFileModifications(many.c_str()));
    ASSERT_TRUE(big);
    EXPECT_EQ(100000u, big->Size());
}

// Gives each test a folder of its own holding a document but no side file yet, so a test starts
// from "null" until it saves or writes one. The document's content is no real PDF, which the
// saving and loading here do not mind.
class SideFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        doc = dir.Path() + "/a.pdf";
        side = doc + ".smx";
        WriteFile(doc, "%PDF-1.7 not really");
        wdoc = U16(doc);
    }
    // The side file's modification time put back an hour, so that a rewrite shows.
    void Age()
    {
        struct stat st {};
        ASSERT_EQ(0, stat(side.c_str(), &st));
        struct utimbuf t {
            st.st_atime - 3600, st.st_mtime - 3600
        };
        ASSERT_EQ(0, utime(side.c_str(), &t));
        // st_mtime counts whole seconds, so a second save within the same second would look like
        // no save at all. An hour's distance makes the difference plain.
        aged = st.st_mtime - 3600;
    }
    // Compares with the time that Age set, so Age has to run first: until then aged is 0 and an
    // existing side file counts as rewritten. A missing file counts as not rewritten.
    bool Rewritten()
    {
        struct stat st {};
        return stat(side.c_str(), &st) == 0 && st.st_mtime != aged;
    }
    std::string Loaded()
    {
        std::unique_ptr<Vec<PageAnnotation>> list(LoadFileModifications(wdoc.c_str()));
        return Describe(list.get());
    }

    TempDir dir;
    std::string doc, side;
    std::u16string wdoc;
    time_t aged = 0;
};

TEST_F(SideFileTest, SavesOnlyChangesAsAWholeFile)
{
    // Values whose short form would not read back: thirds, odd alphas.
    std::vector<PageAnnotation> marks = {
        Mark(PageAnnotationType::Highlight, RectD{72.3, 100.0 / 3, 200.1, 12.7}, 0xffff0005, 1),
        Mark(PageAnnotationType::Squiggly, RectD{1e-3, 7654.321, 0.1, 1e5}, 0x12345681, 3),
    };
    Vec<PageAnnotation> list = ListOf(marks);
    EXPECT_EQ("null", Loaded());
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &list));
    std::string first = Loaded();
    // Alpha 0x81 is 129, an opacity of about 0.5059. Written as 0.51 it would come back as 130, so
    // the writer has to spend enough digits for the byte to return.
    EXPECT_NE(std::string::npos, first.find("/ffff0005 ")) << first;
    EXPECT_NE(std::string::npos, first.find("/12345681 ")) << first;

    // The same list again, and the list as it was read back: nothing written.
    Age();
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &list));
    std::unique_ptr<Vec<PageAnnotation>> readBack(LoadFileModifications(wdoc.c_str()));
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), readBack.get()));
    // A mark of no type is not written and does not count as a change.
    list.Append(Mark(PageAnnotationType::None, RectD{1, 1, 1, 1}, 0, 1));
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &list));
    // One check covers the three saves since Age, as a write by one of them would have set a fresh
    // time.
    EXPECT_FALSE(Rewritten());

    // Two more marks: one file with one header and every mark.
    list.Append(Mark(PageAnnotationType::Underline, RectD{5, 6, 7, 8}, 0x000000ff, 2));
    list.Append(Mark(PageAnnotationType::StrikeOut, RectD{9, 10, 11, 12}, 0xff000080, 2));
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &list));
    // Still measured against the time set by the earlier Age, which holds because the saves in
    // between wrote nothing.
    EXPECT_TRUE(Rewritten());
    std::string text = ReadFile(side);
    EXPECT_EQ(0u, text.find("# TarvixPDF: modifications to \"a.pdf\"\r\n\r\n[@meta]\r\n"));
    EXPECT_EQ(std::string::npos, text.find("[@update]"));
    // The list now has five entries, but the file has four marks: the one of no type, between the
    // old and the new, leaves no trace.
    EXPECT_EQ(first + "2/2/5,6,7,8/000000ff 3/2/9,10,11,12/ff000080 ", Loaded());

    // A mark removed before the last: gone after the next save and load.
    list.RemoveAt(0);
    Age();
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &list));
    EXPECT_TRUE(Rewritten());
    std::string after = Loaded();
    EXPECT_EQ(std::string::npos, after.find("1/1/")) << after;
    // Describe ends each mark with a space, so three spaces are three marks: the squiggly, the
    // underline and the strikeout.
    EXPECT_EQ(3u, std::count(after.begin(), after.end(), ' '));
    EXPECT_FALSE(SaveFileModifications(wdoc.c_str(), nullptr));
}

TEST_F(SideFileTest, InvalidOrOldFilesAreReplacedWhole)
{
    Vec<PageAnnotation> list =
        ListOf({Mark(PageAnnotationType::Highlight, RectD{1, 2, 3, 4}, 0x11223344, 1)});
    // Not a side file: read as none, replaced by a new file with every mark.
    WriteFile(side, "[settings]\r\nversion = 1\r\n");
    EXPECT_EQ("null", Loaded());
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &list));
    EXPECT_EQ("1/1/1,2,3,4/11223344 ", Loaded());

    // A log of the old writer whose opacity of alpha 5 read back as 4: rewritten once, then left.
    WriteFile(side, kMeta + "[highlight]\r\npage = 1\r\nrect = 1 2 3 4\r\ncolor = "
                            "#112233\r\nopacity = 0.0196078\r\n\r\n[@update]\r\nversion = "
                            "3.2.1.0\r\n\r\n[highlight]\r\npage = 1\r\nrect = 1 2 3 4\r\ncolor = "
                            "#112233\r\nopacity = 0.0196078\r\n");
    // The log reads as two equal marks, one from before the update section and one from after it,
    // while the list holds one. The save therefore has to rewrite the file, and loading it shows a
    // single mark with alpha 05.
    list.At(0).color.a = 5;
    Age();
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &list));
    EXPECT_TRUE(Rewritten());
    EXPECT_EQ("1/1/1,2,3,4/11223305 ", Loaded());
    Age();
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &list));
    EXPECT_FALSE(Rewritten());
}

// Every alpha written reads back as itself.
TEST(FileModifications, EveryOpacityReadsBack)
{
    // The zero date and the size of -1 concern the header alone, and reading the marks back must
    // not depend on them.
    SYSTEMTIME now{};
    Vec<PageAnnotation> list;
    for (int a = 0; a < 256; a++)
        list.Append(Mark(PageAnnotationType::Highlight, RectD{0.1 * a, 1.0 / (a + 1), 3, 4},
                         0x10203000u | static_cast<uint32_t>(a), 1));
    // The loop's index is both the position and the alpha of its mark, so entry a must come back
    // with alpha a. The rectangles vary too, but only the alphas are compared.
    size_t len = 0;
    std::unique_ptr<char, decltype(&free)> text(
        FormatFileModifications(u"x.pdf", list, now, -1, &len), &free);
    std::unique_ptr<Vec<PageAnnotation>> back(ParseFileModifications(text.get(), len));
    ASSERT_TRUE(back);
    ASSERT_EQ(256u, back->Size());
    for (int a = 0; a < 256; a++)
        EXPECT_EQ(a, back->At(static_cast<size_t>(a)).color.a);
}

TEST_F(SideFileTest, FailedWriteLeavesTheOldFileWhole)
{
    Vec<PageAnnotation> small =
        ListOf({Mark(PageAnnotationType::Highlight, RectD{1, 2, 3, 4}, 0x112233ff, 1)});
    ASSERT_TRUE(SaveFileModifications(wdoc.c_str(), &small));
    const std::string before = ReadFile(side);
    // At over 50 bytes a section, 2000 marks make more than 100,000 bytes, far beyond the 4096 the
    // child may write.
    Vec<PageAnnotation> big;
    for (int i = 0; i < 2000; i++)
        big.Append(Mark(PageAnnotationType::Underline, RectD{1, 2, 3, 4}, 0x445566ff, i));

    // The size limit holds for a whole process, and a lowered hard limit cannot be raised again
    // without privilege. A child takes it on, so that the parent and the tests after this one can
    // still write.
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        // By default this signal kills the process at the limit. Ignored, it lets the write fail
        // with an error, which the save must then report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            4096, 4096
        };
        setrlimit(RLIMIT_FSIZE, &lim);
        // The exit status is 0 when the save failed, as it should. _exit leaves at once, so the
        // child neither runs the remaining tests nor flushes output buffers copied from the
        // parent.
        _exit(SaveFileModifications(wdoc.c_str(), &big) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child killed by a signal stops the test here, since its exit status would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the write past the limit reported success";
    EXPECT_EQ(before, ReadFile(side));
    // Nothing left beside it.
    int entries = 0;
    // Counts what lies beside the document. The old side file makes one; a leftover temporary file
    // would make two.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        entries += e.path().filename() != "a.pdf";
    EXPECT_EQ(1, entries);
}

TEST_F(SideFileTest, RecognisesSideFilesOfExistingDocuments)
{
    // A folder with a document's name: the path without .smx exists, yet it is no file.
    std::filesystem::create_directory(dir.Path() + "/folder.pdf");
    // What has to exist is the document, not the side file: no .smx file is on disk here, and the
    // first two cases still hold. Only one ending is taken off, so a.pdf.smx.smx asks for a
    // document a.pdf.smx, which is not there.
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {doc + ".smx", true},
        {doc + ".SMX", true},
        {doc + ".smx.smx", false},
        {dir.Path() + "/missing.pdf.smx", false},
        {dir.Path() + "/folder.pdf.smx", false},
        {doc, false},
        {".smx", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, IsModificationsFile(U16(c.path).c_str())) << c.path;
    EXPECT_FALSE(IsModificationsFile(nullptr));
}

} // namespace
