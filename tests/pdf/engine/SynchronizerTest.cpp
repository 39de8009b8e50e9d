// Source synchronisation over ".pdfsync" and SyncTeX files written by the tests, and the
// inverse-search command line as the process launcher reads it back.
#include "pdf/engine/Synchronizer.h"

#include "pdf/base/SysUtil.h"
#include "pdf/engine/InverseSearch.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/core/StringConv.h"
#include "platform/sync/Threads.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/FakeEngine.h"
#include "tests/support/FileContents.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>
#include <zlib.h>

namespace {

std::string Narrow(const WCHAR* s)
{
    std::string out;
    for (; s != nullptr && *s != 0; ++s)
        out += static_cast<char>(*s);
    return out;
}

// Moves the file's modification time the given seconds on from now.
void SetMTimeAhead(const std::string& path, int seconds)
{
    struct utimbuf times {};
    times.actime = times.modtime = time(nullptr) + seconds;
    ASSERT_EQ(0, utime(path.c_str(), &times));
}

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using WStrPtr = std::unique_ptr<WCHAR, FreeDeleter>;

// Two US Letter pages.
FakeEngine LetterEngine(size_t pages = 2)
{
    return FakeEngine(std::vector<RectD>(pages, RectD{0, 0, 612, 792}));
}

// A PDF-point coordinate in a ".pdfsync" file's scaled points.
std::string Sp(double points)
{
    return std::to_string(static_cast<unsigned long long>(std::llround(points * 65781.76)));
}

// A ".pdfsync" point record at (x, y) PDF points, y from the page's foot.
std::string Point(int record, double x, double y)
{
    return "p " + std::to_string(record) + " " + Sp(x) + " " + Sp(y) + "\n";
}

} // namespace

// ---- creation ----

TEST(SynchronizerCreate, ChoosesTheFileBesideTheDocument)
{
    TempDir dir;
    const std::string base = dir.Path() + "/doc";
    FakeEngine engine = LetterEngine();
    Synchronizer* sync = nullptr;

    EXPECT_EQ(PDFSYNCERR_SYNCFILE_NOTFOUND,
              Synchronizer::Create(U16(base + ".pdf").c_str(), &engine, &sync));
    EXPECT_EQ(nullptr, sync);
    for (const char* bad : {".pdfx", ".ps", ""})
        EXPECT_EQ(PDFSYNCERR_INVALID_ARGUMENT,
                  Synchronizer::Create(U16(base + bad).c_str(), &engine, &sync))
            << bad;
    EXPECT_EQ(PDFSYNCERR_INVALID_ARGUMENT,
              Synchronizer::Create(U16(base + ".pdf").c_str(), nullptr, &sync));
    EXPECT_EQ(PDFSYNCERR_INVALID_ARGUMENT,
              Synchronizer::Create(U16(base + ".pdf").c_str(), &engine, nullptr));

    // A folder under the name does not count.
    ASSERT_EQ(0, mkdir((base + ".pdfsync").c_str(), 0700));
    EXPECT_EQ(PDFSYNCERR_SYNCFILE_NOTFOUND,
              Synchronizer::Create(U16(base + ".pdf").c_str(), &engine, &sync));
    rmdir((base + ".pdfsync").c_str());

    // Only the compressed SyncTeX file: a SyncTeX synchroniser on the ".synctex" name.
    WriteFile(base + ".synctex.gz", "x");
    ASSERT_EQ(PDFSYNCERR_SUCCESS, Synchronizer::Create(U16(base + ".PDF").c_str(), &engine, &sync));
    std::unique_ptr<Synchronizer> owned(sync);
    EXPECT_NE(nullptr, dynamic_cast<SyncTex*>(sync));
    EXPECT_EQ(U16(base + ".synctex"), std::u16string(sync->SyncFilePath()));

    // A ".pdfsync" file wins over it.
    WriteFile(base + ".pdfsync", "doc\nversion 1\n");
    ASSERT_EQ(PDFSYNCERR_SUCCESS, Synchronizer::Create(U16(base + ".pdf").c_str(), &engine, &sync));
    owned.reset(sync);
    EXPECT_NE(nullptr, dynamic_cast<Pdfsync*>(sync));
    EXPECT_EQ(U16(base + ".pdfsync"), std::u16string(sync->SyncFilePath()));
}

// ---- .pdfsync ----

class PdfsyncTest : public ::testing::Test {
protected:
    std::string SyncPath() const { return m_dir.Path() + "/doc.pdfsync"; }
    std::u16string Src(const std::string& name) const { return U16(m_dir.Path() + "/" + name); }

    // The synchroniser over the text as the document's ".pdfsync" file.
    std::unique_ptr<Pdfsync> Load(const std::string& text)
    {
        WriteFile(SyncPath(), text);
        return std::make_unique<Pdfsync>(U16(SyncPath()).c_str(), &m_engine);
    }

    struct SourcePos {
        int rc;
        std::string file;
        UINT line;
        UINT col;
    };
    // The page point (y from the top, as the viewer gives it).
    SourcePos ToSource(Synchronizer& sync, int page, int x, int y)
    {
        WCHAR* name = nullptr;
        SourcePos pos{0, "", 0, 0};
        pos.rc = sync.PageToSource(page, PointI{x, y}, &name, &pos.line, &pos.col);
        pos.file = Narrow(name);
        free(name);
        return pos;
    }

    TempDir m_dir;
    FakeEngine m_engine = LetterEngine();
};

// Lines 5 and 10 of the main file and line 3 of a chapter on page 1; line 20 on both pages.
std::string MainSyncText()
{
    return "doc\n"
           "version 1\n"
           "l 1 5\n"
           "l 2 10 4\n"
           "(\"chap*one\"\n"
           "l 3 3\n"
           ")\n"
           "l 4 20\n"
           "l 5 20\n"
           "s 1\n" +
           Point(1, 72, 720) + Point(2, 100, 700) + "p* 3 " + Sp(100) + " " + Sp(400) + "\n" +
           Point(4, 300, 100) + "s 2\n" + Point(5, 72, 720) + Point(4, 200, 200) +
           // Sheets beyond the document's pages are ignored.
           "s 3\n" + Point(1, 72, 720) + "junk line\n";
}

TEST_F(PdfsyncTest, PageToSourceDirectHitAndVerticalFallback)
{
    auto sync = Load(MainSyncText());
    const std::string main = m_dir.Path() + "/doc.tex";
    // 792 - 700 = 92 from the top: a direct hit on record 2.
    SourcePos p = ToSource(*sync, 1, 103, 95);
    EXPECT_EQ(PDFSYNCERR_SUCCESS, p.rc);
    EXPECT_EQ(main, p.file);
    EXPECT_EQ(10u, p.line);
    EXPECT_EQ(4u, p.col);
    // Far to the right (every squared distance 800 or more) but 5 points below record 2's
    // height: the nearest point by height.
    p = ToSource(*sync, 1, 600, 97);
    EXPECT_EQ(PDFSYNCERR_SUCCESS, p.rc);
    EXPECT_EQ(10u, p.line);
    // The chapter, its name unquoted, "*" a blank and ".tex" added.
    p = ToSource(*sync, 1, 100, 392);
    EXPECT_EQ(PDFSYNCERR_SUCCESS, p.rc);
    EXPECT_EQ(m_dir.Path() + "/chap one.tex", p.file);
    EXPECT_EQ(3u, p.line);
    // 20 points or more away in height from everything: nothing.
    EXPECT_EQ(PDFSYNCERR_NO_SYNC_AT_LOCATION, ToSource(*sync, 1, 300, 500).rc);
    for (int page : {0, 3, -1})
        EXPECT_EQ(PDFSYNCERR_INVALID_PAGE_NUMBER, ToSource(*sync, page, 72, 72).rc) << page;
}

TEST_F(PdfsyncTest, SourceToPageLinesAndPages)
{
    auto sync = Load(MainSyncText());
    UINT page = 0;
    Vec<RectI> rects;
    ASSERT_EQ(PDFSYNCERR_SUCCESS, sync->SourceToPage(Src("doc.tex").c_str(), 10, 0, &page, rects));
    EXPECT_EQ(1u, page);
    ASSERT_EQ(1u, rects.Size());
    // 10 by 10 below the point, y from the top.
    EXPECT_EQ(100, rects.At(0).x);
    EXPECT_EQ(792 - 700 - 10, rects.At(0).y);
    EXPECT_EQ(10, rects.At(0).dx);
    EXPECT_EQ(10, rects.At(0).dy);

    // A relative name is the sync file's folder's; 4 lines away still found, 5 not.
    struct Case {
        const char16_t* file;
        UINT line;
        int rc;
        UINT page;
        size_t rects;
    };
    const Case cases[] = {
        {u"doc.tex", 14, PDFSYNCERR_SUCCESS, 1, 1},
        {u"doc.tex", 15, PDFSYNCERR_NORECORD_FOR_THATLINE, 0, 0}, // 5 from lines 10 and 20
        {u"doc.tex", 26, PDFSYNCERR_NORECORD_FOR_THATLINE, 0, 0},
        // Records 4 and 5 of line 20 (16 is 4 away): the first matching point is record 4 on
        // page 1; the points on page 2 are left out.
        {u"doc.tex", 20, PDFSYNCERR_SUCCESS, 1, 1},
        {u"doc.tex", 16, PDFSYNCERR_SUCCESS, 1, 1},
        {u"chap one.tex", 3, PDFSYNCERR_SUCCESS, 1, 1},
        {u"chap one.tex", 8, PDFSYNCERR_NORECORD_FOR_THATLINE, 0, 0},
        {u"other.tex", 3, PDFSYNCERR_UNKNOWN_SOURCEFILE, 0, 0},
    };
    for (const Case& c : cases) {
        page = 0;
        Vec<RectI> found;
        EXPECT_EQ(c.rc, sync->SourceToPage(c.file, c.line, 0, &page, found))
            << Narrow(c.file) << ":" << c.line;
        EXPECT_EQ(c.page, page) << Narrow(c.file) << ":" << c.line;
        EXPECT_EQ(c.rects, found.Size()) << Narrow(c.file) << ":" << c.line;
    }
    EXPECT_EQ(PDFSYNCERR_INVALID_ARGUMENT, sync->SourceToPage(nullptr, 1, 0, &page, rects));
}

TEST_F(PdfsyncTest, RecordsWithoutPointsAndFilesWithoutRecords)
{
    // Line 7's only point lies on sheet 3 of a two-page document; "empty" has no line records;
    // a name with a folder and an extension keeps them.
    auto sync = Load("doc\nversion 1\nl 1 7\n(empty\n)\n(sub/part.ltx\nl 2 1\n)\n"
                     "s 1\n" +
                     Point(2, 10, 10) + "s 3\n" + Point(1, 72, 720));
    UINT page = 0;
    Vec<RectI> rects;
    EXPECT_EQ(PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD,
              sync->SourceToPage(Src("doc.tex").c_str(), 7, 0, &page, rects));
    EXPECT_EQ(PDFSYNCERR_NORECORD_IN_SOURCEFILE,
              sync->SourceToPage(Src("empty.tex").c_str(), 1, 0, &page, rects));
    EXPECT_EQ(PDFSYNCERR_SUCCESS,
              sync->SourceToPage(Src("sub/part.ltx").c_str(), 1, 0, &page, rects));
    std::vector<size_t> records;
    EXPECT_EQ(PDFSYNCERR_SUCCESS, sync->FindLineRecords(Src("doc.tex").c_str(), 9, records));
    EXPECT_EQ(std::vector<size_t>{1}, records);
}

TEST_F(PdfsyncTest, DamagedFilesGiveCodes)
{
    const std::string cases[] = {
        "",
        "doc\n",
        "doc\nversion 2\nl 1 5\ns 1\n" + Point(1, 72, 720),
        "doc\nversion one\n",
        "doc\nversion 0\n",
        "doc\nversion 99999999999999999999\n",
    };
    for (const std::string& text : cases) {
        auto sync = Load(text);
        EXPECT_EQ(PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED, sync->ParseSyncFile()) << text;
        EXPECT_EQ(PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED, ToSource(*sync, 1, 72, 72).rc);
        UINT page = 0;
        Vec<RectI> rects;
        EXPECT_EQ(PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED,
                  sync->SourceToPage(Src("doc.tex").c_str(), 5, 0, &page, rects));
    }
    // Records out of every range, unbalanced closings, overflowing numbers and bytes of
    // every value: read without harm.
    std::string noise = "doc\nversion 1\n)\n)\n(\n(\"\nl 99999999999999999999 1\nl\n"
                        "p 1 4294967295 4294967295\ns 4294967295\np 1 1 1\ns 0\np 2 2 2\n"
                        "s 1\np 7 0 0\n";
    for (int i = 1; i < 256; ++i)
        noise += static_cast<char>(i);
    auto sync = Load(noise);
    EXPECT_EQ(PDFSYNCERR_SUCCESS, sync->ParseSyncFile());
    EXPECT_EQ(PDFSYNCERR_NO_SYNC_AT_LOCATION, ToSource(*sync, 1, 0, 792).rc);

    // A removed file leaves the last index in use; a new one is read.
    std::remove(SyncPath().c_str());
    EXPECT_EQ(PDFSYNCERR_NO_SYNC_AT_LOCATION, ToSource(*sync, 1, 0, 792).rc);
    WriteFile(SyncPath(), MainSyncText());
    SetMTimeAhead(SyncPath(), 10);
    EXPECT_EQ(PDFSYNCERR_SUCCESS, ToSource(*sync, 1, 103, 95).rc);

    // A file that could not be read is tried again at the next look-up.
    auto retried = Load("doc\nversion 2\n");
    EXPECT_EQ(PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED, ToSource(*retried, 1, 103, 95).rc);
    WriteFile(SyncPath(), MainSyncText());
    EXPECT_EQ(PDFSYNCERR_SUCCESS, ToSource(*retried, 1, 103, 95).rc);
}

TEST_F(PdfsyncTest, TouchedFileIsReadAgain)
{
    auto sync = Load(MainSyncText());
    EXPECT_EQ(10u, ToSource(*sync, 1, 103, 95).line);
    EXPECT_FALSE(sync->IndexIsStale());
    // Rewritten with line 11 for record 2 and a later modification time.
    std::string text = MainSyncText();
    text.replace(text.find("l 2 10 4"), 8, "l 2 11 4");
    WriteFile(SyncPath(), text);
    SetMTimeAhead(SyncPath(), 10);
    EXPECT_EQ(11u, ToSource(*sync, 1, 103, 95).line);
    EXPECT_FALSE(sync->IndexIsStale());
}

// ---- SyncTeX ----

namespace {

// A SyncTeX file of two pages (scaled points, unit 1): line 10 and line 12 of "doc.tex" on
// page 1, line 3 of the chapter (stored relative, with a blank) on page 2.
std::string SyncTexText(const std::string& dir)
{
    return "SyncTeX Version:1\n"
           "Input:1:" +
           dir +
           "/doc.tex\n"
           "Input:2:./chap one.tex\n"
           "Output:pdf\nMagnification:1000\nUnit:1\nX Offset:0\nY Offset:0\n"
           "Content:\n!200\n"
           "{1\n[1,1:4736286,52099146:26673152,41484288,0\n"
           "(1,10:4736286,6553600:26673152,655360,131072\ng1,10:4736286,6553600\n"
           "k1,10:9472572,6553600:655360\nx1,10:9472572,6553600\n)\n"
           "(1,12:4736286,13107200:26673152,655360,131072\ng1,12:4736286,13107200\n"
           "x1,12:9472572,13107200\n)\n]\n}1\n"
           "{2\n[1,1:4736286,52099146:26673152,41484288,0\n"
           "(2,3:4736286,6553600:13107200,655360,131072\ng2,3:4736286,6553600\n)\n]\n}2\n"
           "Postamble:\nCount:10\n!50\nPost scriptum:\n";
}

void WriteGzip(const std::string& path, const std::string& text)
{
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(static_cast<int>(text.size()),
              gzwrite(f, text.data(), static_cast<unsigned>(text.size())));
    gzclose(f);
}

// The box of an hbox record (h, v, width, height, depth in scaled points) in PDF points,
// rounded outward, as the SyncTeX format defines it: 65536 sp to the TeX point, 72.27 TeX points
// to the inch.
RectI TexBox(double h, double v, double w, double ht, double dp)
{
    const double k = 72.0 / 72.27 / 65536.0;
    double x0 = h * k, y0 = (v - ht) * k, x1 = (h + w) * k, y1 = (v + dp) * k;
    int left = static_cast<int>(std::floor(x0)), top = static_cast<int>(std::floor(y0));
    return RectI{left, top, static_cast<int>(std::ceil(x1)) - left,
                 static_cast<int>(std::ceil(y1)) - top};
}

} // namespace

class SyncTexTest : public PdfsyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncTexTest, ForwardAndInverseSearch)
{
    const std::string base = m_dir.Path() + "/doc";
    if (GetParam())
        WriteGzip(base + ".synctex.gz", SyncTexText(m_dir.Path()));
    else
        WriteFile(base + ".synctex", SyncTexText(m_dir.Path()));
    WriteFile(m_dir.Path() + "/chap one.tex", "chapter");
    Synchronizer* created = nullptr;
    ASSERT_EQ(PDFSYNCERR_SUCCESS,
              Synchronizer::Create(U16(base + ".pdf").c_str(), &m_engine, &created));
    std::unique_ptr<Synchronizer> sync(created);

    UINT page = 0;
    Vec<RectI> rects;
    ASSERT_EQ(PDFSYNCERR_SUCCESS, sync->SourceToPage(Src("doc.tex").c_str(), 12, 0, &page, rects));
    EXPECT_EQ(1u, page);
    ASSERT_EQ(1u, rects.Size());
    RectI want = TexBox(4736286, 13107200, 26673152, 655360, 131072);
    EXPECT_EQ(want.x, rects.At(0).x);
    EXPECT_EQ(want.y, rects.At(0).y);
    EXPECT_EQ(want.dx, rects.At(0).dx);
    EXPECT_EQ(want.dy, rects.At(0).dy);

    // The relative input: asked for by its full path, found on page 2.
    Vec<RectI> chapRects;
    ASSERT_EQ(PDFSYNCERR_SUCCESS,
              sync->SourceToPage(Src("chap one.tex").c_str(), 3, 0, &page, chapRects));
    EXPECT_EQ(2u, page);
    EXPECT_EQ(PDFSYNCERR_UNKNOWN_SOURCEFILE,
              sync->SourceToPage(Src("other.tex").c_str(), 3, 0, &page, rects));

    // Inside line 12's box, and inside the chapter's on page 2.
    SourcePos p = ToSource(*sync, 1, 100, 196);
    EXPECT_EQ(PDFSYNCERR_SUCCESS, p.rc);
    EXPECT_EQ(m_dir.Path() + "/doc.tex", p.file);
    EXPECT_EQ(12u, p.line);
    EXPECT_EQ(static_cast<UINT>(-1), p.col);
    p = ToSource(*sync, 2, 100, 96);
    EXPECT_EQ(PDFSYNCERR_SUCCESS, p.rc);
    EXPECT_EQ(3u, p.line);
    EXPECT_TRUE(p.file.size() > 12 && p.file.substr(p.file.size() - 12) == "chap one.tex")
        << p.file;
}

INSTANTIATE_TEST_SUITE_P(PlainAndGzip, SyncTexTest, ::testing::Bool());

TEST_F(PdfsyncTest, DamagedSyncTexFilesGiveCodes)
{
    const std::string full = SyncTexText(m_dir.Path());
    const std::string cases[] = {"", "garbage\n", full.substr(0, 300),
                                 full.substr(0, full.size() / 2), std::string(4096, '\xff')};
    for (const std::string& text : cases) {
        const std::string path = m_dir.Path() + "/doc.synctex";
        WriteFile(path, text);
        SyncTex sync(U16(path).c_str(), &m_engine);
        UINT page = 0;
        Vec<RectI> rects;
        int rc = sync.SourceToPage(Src("doc.tex").c_str(), 12, 0, &page, rects);
        // A file cut short may still hold its first page.
        EXPECT_TRUE(rc == PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED || rc == PDFSYNCERR_SUCCESS ||
                    rc == PDFSYNCERR_NOSYNCPOINT_FOR_LINERECORD ||
                    rc == PDFSYNCERR_UNKNOWN_SOURCEFILE)
            << rc;
        int rc2 = ToSource(sync, 1, 100, 196).rc;
        EXPECT_NE(PDFSYNCERR_INVALID_ARGUMENT, rc2);
    }
    // None at all.
    SyncTex missing(Src("none.synctex").c_str(), &m_engine);
    EXPECT_EQ(PDFSYNCERR_SYNCFILE_NOTFOUND, missing.OpenScanner());
    EXPECT_EQ(PDFSYNCERR_SYNCFILE_CANNOT_BE_OPENED, ToSource(missing, 1, 100, 196).rc);
}

// ---- a document made by pdflatex ----

namespace {

// tests/data/synctex: sync.pdf and sync.synctex.gz made from sync.tex by pdflatex -synctex=1 (see
// make-fixture.sh there), and the answers of the synctex command for them (answers.txt), which
// are the expected values here. "synctex view" gives a box as its left h, its foot v, its width W
// and its height with the depth H, in PDF points from the page's top-left corner.
struct Box {
    double h, v, W, H;
};
struct ViewAnswer {
    UINT line;
    UINT page;
    std::vector<Box> boxes;
};
const ViewAnswer kViewAnswers[] = {
    // A comment line: the next line with a box.
    {2, 1, {{110.854279, 140.078003, 388.542938, 10.626775}}},
    {10, 1, {{110.854279, 140.078003, 388.542938, 10.626775}}},
    {12, 1, {{110.854279, 154.523834, 388.542938, 10.626775}}},
    {14, 1, {{110.854279, 168.969666, 388.542938, 10.626775}}},
    // The second source line of a paragraph set on one line: the paragraph's box.
    {15, 1, {{110.854279, 168.969666, 388.542938, 10.626775}}},
    {19, 2, {{110.854279, 140.078003, 388.542938, 10.626775}}},
    {21, 2, {{110.854279, 154.523834, 388.542938, 10.626775}}},
    // Past the end: two boxes of the last page.
    {40, 2, {{110.854279, 100.891640, 388.542938, 0.0}, {110.854279, 702.136963, 388.542938, 0.0}}},
};
// "synctex edit -o page:x:y": the line of the point's box.
struct EditAnswer {
    int page, x, y;
    UINT line;
};
const EditAnswer kEditAnswers[] = {
    {1, 200, 135, 10}, {1, 300, 150, 12}, {1, 200, 164, 14},
    {1, 200, 178, 14}, {2, 200, 135, 19}, {2, 300, 150, 21},
};

RectI Outward(double x, double y, double dx, double dy)
{
    const int left = static_cast<int>(std::floor(x)), top = static_cast<int>(std::floor(y));
    return RectI{left, top, static_cast<int>(std::ceil(x + dx)) - left,
                 static_cast<int>(std::ceil(y + dy)) - top};
}

} // namespace

// The fixture's files copied beside each other into a folder of the test, as an editor's build
// leaves them: the inputs are recorded relative to the document.
TEST_F(PdfsyncTest, PdflatexDocumentAnswersAsTheSynctexCommand)
{
    const char* source = std::getenv("ZELVANE_SOURCE_DIR");
    ASSERT_NE(nullptr, source) << "set by ctest";
    for (const char* name : {"sync.pdf", "sync.synctex.gz", "sync.tex"})
        std::filesystem::copy_file(std::string(source) + "/tests/data/synctex/" + name,
                                   m_dir.Path() + "/" + name);
    const std::string pdf = m_dir.Path() + "/sync.pdf";
    std::unique_ptr<PdfEngine> engine(PdfEngine::CreateFromFile(U16(pdf).c_str()));
    ASSERT_NE(nullptr, engine);
    ASSERT_EQ(2, engine->PageCount());
    Synchronizer* created = nullptr;
    ASSERT_EQ(PDFSYNCERR_SUCCESS, Synchronizer::Create(U16(pdf).c_str(), engine.get(), &created));
    std::unique_ptr<Synchronizer> sync(created);
    EXPECT_EQ(U16(m_dir.Path() + "/sync.synctex"), std::u16string(sync->SyncFilePath()));

    for (const ViewAnswer& a : kViewAnswers) {
        SCOPED_TRACE("line " + std::to_string(a.line));
        UINT page = 0;
        Vec<RectI> rects;
        // By the full path, as an editor names it, and relative to the document.
        for (const std::string& tex : {m_dir.Path() + "/sync.tex", std::string("sync.tex")}) {
            rects.Clear();
            ASSERT_EQ(PDFSYNCERR_SUCCESS,
                      sync->SourceToPage(U16(tex).c_str(), a.line, 0, &page, rects));
            EXPECT_EQ(a.page, page);
            ASSERT_EQ(a.boxes.size(), rects.Size());
            for (size_t i = 0; i < a.boxes.size(); ++i) {
                const Box& b = a.boxes[i];
                EXPECT_EQ(Outward(b.h, b.v - b.H, b.W, b.H), rects.At(i));
            }
        }
    }
    for (const EditAnswer& a : kEditAnswers) {
        SCOPED_TRACE(std::to_string(a.page) + ":" + std::to_string(a.x) + ":" +
                     std::to_string(a.y));
        SourcePos p = ToSource(*sync, a.page, a.x, a.y);
        ASSERT_EQ(PDFSYNCERR_SUCCESS, p.rc);
        EXPECT_TRUE(std::filesystem::equivalent(m_dir.Path() + "/sync.tex", p.file)) << p.file;
        EXPECT_EQ(a.line, p.line);
        EXPECT_EQ(static_cast<UINT>(-1), p.col);
    }
    // A source the document was not made from.
    UINT page = 0;
    Vec<RectI> rects;
    EXPECT_EQ(PDFSYNCERR_UNKNOWN_SOURCEFILE,
              sync->SourceToPage(Src("other.tex").c_str(), 12, 0, &page, rects));
}

// ---- inverse-search command lines ----

TEST(InverseSearchCommand, PlaceholdersInsideEachArgument)
{
    struct Case {
        const char16_t* pattern;
        const char16_t* file;
        UINT line;
        UINT col;
        const char16_t* want;
    };
    const Case cases[] = {
        {u"ed %f", u"/src/a.tex", 12, 0, u"ed /src/a.tex"},
        {u"ed \"%f\" -l %l -c %c", u"/src/a.tex", 12, 3, u"ed /src/a.tex -l 12 -c 3"},
        {u"ed %c", u"/a.tex", 1, static_cast<UINT>(-1), u"ed 4294967295"},
        {u"ed 100%% %x %", u"/a.tex", 1, 0, u"ed 100% %x %"},
        {u"ed -n%l \"%f\"", u"/my docs/a b.tex", 7, 0, u"ed -n7 \"/my docs/a b.tex\""},
        {u"\"/opt/my ed/ed\" \"[Open(|%f|);SelPar(%l,8)]\"", u"/x.tex", 9, 0,
         u"\"/opt/my ed/ed\" [Open(|/x.tex|);SelPar(9,8)]"},
        {u"ed %f", u"/x;rm -rf y $(z) `w`.tex", 1, 0, u"ed \"/x;rm -rf y $(z) `w`.tex\""},
        {u"ed %f", u"/dir\\ends\\", 1, 0, u"ed /dir\\ends\\"},
        {u"ed \"%f \"", u"/dir\\", 1, 0, u"ed \"/dir\\ \""},
    };
    for (const Case& c : cases) {
        WStrPtr cmd(BuildInverseSearchCommand(c.pattern, c.file, c.line, c.col));
        ASSERT_NE(nullptr, cmd) << Narrow(c.pattern);
        EXPECT_EQ(std::u16string(c.want), std::u16string(cmd.get())) << Narrow(c.pattern);
    }
    // A quote or a control character in the path is never run.
    for (const char16_t* file : {u"/a\"b.tex", u"/a\nb.tex", u"/a\tb.tex", u"/\x7f.tex"})
        EXPECT_EQ(nullptr, BuildInverseSearchCommand(u"ed %f", file, 1, 0));
    EXPECT_EQ(nullptr, BuildInverseSearchCommand(nullptr, u"/a.tex", 1, 0));
}

TEST(InverseSearchCommand, PathReachesTheProgramWhole)
{
    TempDir dir;
    const std::string out = dir.Path() + "/argv.txt";
    const std::string program = dir.Path() + "/record args";
    WriteFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out +
                           ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
    ASSERT_EQ(0, chmod(program.c_str(), 0700));
    const std::string source = dir.Path() + "/my file; touch pwned 'x'.tex";
    std::u16string pattern = u"\"" + U16(program) + u"\" -line=%l %f";
    WStrPtr cmd(BuildInverseSearchCommand(pattern.c_str(), U16(source).c_str(), 42, 0));
    ASSERT_NE(nullptr, cmd);
    HANDLE process = LaunchProcess(cmd.get(), U16(dir.Path()).c_str());
    ASSERT_NE(nullptr, process);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    std::string text;
    for (int i = 0; i < 100 && text.empty(); ++i) {
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ("-line=42\n" + source + "\n", text);
    EXPECT_FALSE(std::ifstream(dir.Path() + "/pwned").good());
}
