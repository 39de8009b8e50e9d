// User marks written into saved copies, read back with mutool, checked with qpdf and drawn by
// pdftoppm.
#include "pdf/engine/UserAnnotations.h"

#include "tests/pdf/engine/EngineCorpus.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/TextFixtures.h"
#include "tests/support/FileContents.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

// An object as mutool prints it, white space folded to single spaces.
std::string Show(const std::string& path, int num, bool streamOnly = false)
{
    // The stream form returns the bytes exactly as mutool writes them, so a content stream can be
    // compared whole, its last line feed included. Only the object form is folded, which lets the
    // tests search for text such as "/F 4" wherever mutool breaks its lines.
    std::string out = RunTool(std::string("mutool show ") + (streamOnly ? "-b " : "") +
                              Quote(path) + " " + std::to_string(num) + " 2>/dev/null");
    return streamOnly ? out : std::regex_replace(out, std::regex("\\s+"), " ");
}

// The object numbers of the indirect references in text, in order and with repeats kept. Only
// generation 0 matches: "[7 0 R 12 0 R]" gives 7 and 12.
std::vector<int> Refs(const std::string& text)
{
    std::vector<int> nums;
    const std::regex ref("(\\d+) 0 R");
    for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it)
        nums.push_back(std::stoi((*it)[1]));
    return nums;
}

// The numbers of an array entry such as "/QuadPoints [ ... ]".
std::vector<double> Numbers(const std::string& text, const std::string& key)
{
    std::vector<double> v;
    // The blank and the bracket end the key, so "/C" does not match inside "/Contents". A missing
    // key gives an empty vector, which is how a form without a /Matrix meets an empty expectation.
    size_t at = text.find(key + " [");
    if (at == std::string::npos) return v;
    // Both ends leave out the brackets. With the key "/C" found at 10, the numbers start at 14; a
    // ']' at 25 makes the length 25 - 10 - 2 - 2 = 11, that is positions 14 to 24.
    std::istringstream in(
        text.substr(at + key.size() + 2, text.find(']', at) - at - key.size() - 2));
    double x;
    while (in >> x)
        v.push_back(x);
    return v;
}

// The size check leaves this helper before the loop could index past the shorter vector; the
// calling test goes on. The tolerance covers the decimals dropped in writing, as when 128/255 is
// written as a short decimal.
void ExpectNear(const std::vector<double>& expected, const std::vector<double>& got)
{
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(expected[i], got[i], 0.01) << "value " << i;
}

// The annotation objects of the first page.
std::vector<int> PageAnnots(const std::string& path)
{
    // mutool lists the pages as references in page order, so the first number found is the first
    // page's object.
    std::vector<int> pages = Refs(RunTool("mutool show " + Quote(path) + " pages 2>/dev/null"));
    if (pages.empty()) return {};
    std::string page = Show(path, pages[0]);
    // A page without the entry gives an empty list, the same answer as a file whose pages can't be
    // read, so callers compare the count with the one they expect.
    size_t at = page.find("/Annots ");
    if (at == std::string::npos) return {};
    std::string rest = page.substr(at + 8);
    // The value is either a reference to an array object or the array itself. stoi reads only the
    // leading number, so "7 0 R" leads to object 7. Annotations written directly inside the array
    // have no number of their own and are not counted.
    if (rest[0] != '[') return Refs(Show(path, std::stoi(rest)));
    return Refs(rest.substr(0, rest.find(']')));
}

// qpdf ends with a status other than 0 for warnings as well as for errors, so a file that qpdf has
// to repair fails here too.
bool QpdfChecks(const std::string& path)
{
    int status = -1;
    RunTool("qpdf --check " + Quote(path) + " >/dev/null 2>&1", &status);
    return status == 0;
}

// An engine over a page of one line, written into dir.
std::unique_ptr<PdfEngineImpl> OpenOneLine(const TempDir& dir)
{
    std::string src = dir.Path() + "/src.pdf";
    // A failed write gives a null engine, which the caller's ASSERT_TRUE turns into a test failure
    // at the place of the call.
    if (!TextPages({{TextLines({"x"})}}).Write(src)) return nullptr;
    return Open(src);
}

TEST(UserAnnotations, DictionaryFormAndContentPerTypeAndRotation)
{
    // The mark covers page-space (100, 200) to (150, 220) on a 612 x 792 page.
    const RectD rect{100, 200, 50, 20};
    // One row for each rotation, each with another mark type, so four saves cover both lists. The
    // rectangle is given in the page as displayed, y down, while the quads are in the unrotated
    // page's space, y up.
    struct Case {
        int rotate;
        PageAnnotationType type;
        // Corners in the order top left, top right, bottom left, bottom right as seen on the
        // displayed page. For a displayed point (x, y) they are (x, 792 - y) at 0, (y, x) at 90,
        // (612 - x, y) at 180 and (612 - y, 792 - x) at 270 degrees. So (100, 200) becomes (100,
        // 592), (200, 100), (512, 200) and (412, 692).
        std::vector<double> quads;
        std::vector<double> matrix; // empty: none
        // Drawn in the form's own 50 x 20 box, the same way for every rotation, since turning is
        // left to the matrix. The colour 0xFF8000FF is red, green, blue, alpha, hence 1, 128/255 =
        // 0.501961 and 0. The strike-out line runs at half the height, 10.
        std::string content;
    } cases[] = {
        {0,
         PageAnnotationType::Highlight,
         {100, 592, 150, 592, 100, 572, 150, 572},
         {},
         "q /DeviceRGB cs /GS gs 1.000000 0.501961 0.000000 rg 0 0 50.000000 20.000000 re f Q\n"},
        {90,
         PageAnnotationType::Underline,
         {200, 100, 200, 150, 220, 100, 220, 150},
         {0, 1, -1, 0, 0, 0},
         "q /DeviceRGB CS 1.000000 0.501961 0.000000 RG 1 w [] 0 d 0 0.5 m 50.000000 0.5 l S Q\n"},
        {180,
         PageAnnotationType::StrikeOut,
         {512, 200, 462, 200, 512, 220, 462, 220},
         {-1, 0, 0, -1, 0, 0},
         "q /DeviceRGB CS 1.000000 0.501961 0.000000 RG 1 w [] 0 d 0 10.000000 m 50.000000 "
         "10.000000 l S Q\n"},
        {270,
         PageAnnotationType::Squiggly,
         {412, 692, 412, 642, 392, 692, 392, 642},
         {0, -1, 1, 0, 0, 0},
         "q /DeviceRGB CS 1.000000 0.501961 0.000000 RG 0.5 w [1] 1.5 d 0 0.25 m 50.000000 0.25 l "
         "S [1] 0.5 d 0 0.75 m 50.000000 0.75 l S Q\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotate);
        std::string src = dir.Path() + "/src.pdf", out = dir.Path() + "/out.pdf";
        ASSERT_TRUE(
            TextPages({{TextLines({"marked"}), "/Rotate " + std::to_string(c.rotate)}}).Write(src));
        auto engine = Open(src);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(Save(*engine, {Mark(c.type, rect, 0xFF8000FF)}, out));
        EXPECT_TRUE(QpdfChecks(out));
        std::vector<int> annots = PageAnnots(out);
        ASSERT_EQ(1u, annots.size());
        std::string annot = Show(out, annots[0]);
        // Indexed by the enum's value, so the four types must stay numbered 1 to 4 in this order;
        // the empty name fills the unused 0.
        const char* names[] = {"", "Highlight", "Underline", "StrikeOut", "Squiggly"};
        EXPECT_NE(std::string::npos,
                  annot.find("/Subtype /" + std::string(names[static_cast<int>(c.type)])));
        // Flag value 4 is the PDF Print bit, without which a reader leaves the annotation off the
        // printed page.
        EXPECT_NE(std::string::npos, annot.find("/F 4"));
        // The page is object 3 in the files TextPages writes, and the annotation has to point back
        // to it.
        EXPECT_NE(std::string::npos, annot.find("/P 3 0 R"));
        ExpectNear(c.quads, Numbers(annot, "/QuadPoints"));
        ExpectNear({1, 128 / 255.0, 0}, Numbers(annot, "/C"));
        // Cutting the text at /AP keeps references that stand before it out of the list, so the
        // first one left is the appearance form.
        std::vector<int> ap = Refs(annot.substr(annot.find("/AP")));
        ASSERT_FALSE(ap.empty());
        std::string form = Show(out, ap[0]);
        // The box keeps the mark's displayed width and height even at 90 and 270 degrees, where
        // the quads have them swapped.
        ExpectNear({0, 0, 50, 20}, Numbers(form, "/BBox"));
        ExpectNear(c.matrix, Numbers(form, "/Matrix"));
        // Checked in both directions: the highlight needs the graphics state its content selects
        // with "/GS gs", and the line types must not carry one.
        EXPECT_EQ(c.type == PageAnnotationType::Highlight,
                  form.find("/ExtGState") != std::string::npos);
        EXPECT_EQ(c.content, Show(out, ap[0], true));
    }
}

TEST(UserAnnotations, HighlightOpacityKeepsThreeDecimals)
{
    // The alpha byte over 255, rounded to three decimals: 128 gives 0.50196 and so .502, 100 gives
    // 0.39216 and so .392. The blank after 1 and 0 makes sure that no further digits follow.
    struct Case {
        unsigned char alpha;
        std::string ca;
    } cases[] = {{128, "/ca .502"}, {100, "/ca .392"}, {255, "/ca 1 "}, {0, "/ca 0 "}};
    TempDir dir;
    std::string src = dir.Path() + "/src.pdf", out = dir.Path() + "/out.pdf";
    ASSERT_TRUE(TextPages({{TextLines({"x"})}}).Write(src));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ca);
        // Each round opens the unchanged source anew and writes over the same output file, so the
        // form read below belongs to this round's alpha.
        auto engine = Open(src);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(Save(
            *engine, {Mark(PageAnnotationType::Highlight, {10, 10, 5, 5}, 0xFFFF0000u | c.alpha)},
            out));
        // at() throws on an empty list, which gtest reports as a failure of this test, where [0]
        // would read past the end.
        std::string annot = Show(out, PageAnnots(out).at(0));
        std::string form = Show(out, Refs(annot.substr(annot.find("/AP"))).at(0));
        EXPECT_NE(std::string::npos, form.find(c.ca)) << form;
    }
}

TEST(UserAnnotations, UnknownTypesEmptyListsAndExistingAnnotations)
{
    TempDir dir;
    std::string src = dir.Path() + "/src.pdf", out = dir.Path() + "/out.pdf";
    // The page starts with an annotation written directly into a direct array, so neither has an
    // object number that the update could simply refer to.
    PdfWriter w =
        TextPages({{TextLines({"x"}), "/Annots [<< /Type /Annot /Subtype /Text /Rect [0 0 9 9] "
                                      "/Contents (kept) >>]"}});
    ASSERT_TRUE(w.Write(src));
    auto engine = Open(src);
    ASSERT_TRUE(engine);
    // Nothing to write: the copy is the file itself.
    ASSERT_TRUE(Save(*engine, {}, out));
    EXPECT_EQ(ReadFile(src), ReadFile(out));
    // 0 and 5 lie just outside the four known types. With both marks dropped nothing remains to
    // write, and the result must again equal the source byte for byte.
    ASSERT_TRUE(Save(*engine,
                     {Mark(static_cast<PageAnnotationType>(0), {1, 1, 1, 1}, 0xFF),
                      Mark(static_cast<PageAnnotationType>(5), {1, 1, 1, 1}, 0xFF)},
                     out));
    EXPECT_EQ(ReadFile(src), ReadFile(out));
    // A direct Annots array becomes an object of its own and keeps what it held.
    ASSERT_TRUE(Save(*engine, {Mark(PageAnnotationType::Underline, {1, 1, 9, 9}, 0xFF)}, out));
    EXPECT_TRUE(QpdfChecks(out));
    std::string page = Show(out, 3);
    std::smatch annots;
    // The source held the array inside the page, so finding a reference here shows that the page
    // was rewritten to point to a separate array object.
    ASSERT_TRUE(std::regex_search(page, annots, std::regex("/Annots (\\d+) 0 R")));
    std::string array = Show(out, std::stoi(annots[1]));
    EXPECT_NE(std::string::npos, array.find("/Contents (kept)"));
    // The old annotation stays direct inside the array and holds no reference, so the single one
    // found is the new mark.
    EXPECT_EQ(1u, Refs(array).size());
}

TEST(UserAnnotations, EachMarkIsWrittenOnce)
{
    TempDir dir;
    auto engine = OpenOneLine(dir);
    ASSERT_TRUE(engine);
    PageAnnotation a = Mark(PageAnnotationType::Highlight, {10, 10, 50, 10}, 0xFFFF00FF);
    PageAnnotation b = Mark(PageAnnotationType::StrikeOut, {10, 40, 50, 10}, 0xFF0000FF);
    const std::string one = dir.Path() + "/one.pdf", two = dir.Path() + "/two.pdf",
                      three = dir.Path() + "/three.pdf";
    // Three saves from one engine. Each copy must hold that save's marks alone: the second would
    // show two annotations if the first save's mark stayed in the open document, and the third
    // would still show the highlight.
    ASSERT_TRUE(Save(*engine, {a}, one));
    ASSERT_TRUE(Save(*engine, {a}, two));
    ASSERT_TRUE(Save(*engine, {b}, three));
    EXPECT_EQ(1u, PageAnnots(one).size());
    EXPECT_EQ(1u, PageAnnots(two).size());
    std::vector<int> last = PageAnnots(three);
    ASSERT_EQ(1u, last.size());
    EXPECT_NE(std::string::npos, Show(three, last[0]).find("/StrikeOut"));
    // The qpdf report and the end of the file, where an incremental update is appended, are
    // fetched only when the check fails, because gtest evaluates the streamed message only then.
    for (const std::string& path : {one, two, three})
        EXPECT_TRUE(QpdfChecks(path))
            << RunTool("qpdf --check " + path + " 2>&1; tail -c 700 " + path);
}

TEST(UserAnnotations, EqualMarksAreEachTheirOwnAnnotation)
{
    TempDir dir;
    auto engine = OpenOneLine(dir);
    ASSERT_TRUE(engine);
    PageAnnotation a = Mark(PageAnnotationType::Highlight, {10, 10, 50, 10}, 0xFFFF00FF);
    // The same engine saves two equal marks, the same two again, then one, then three. The counts
    // show that equal marks are not merged and that neither a shorter nor a longer list is
    // affected by the one before it.
    struct Step {
        std::vector<PageAnnotation> marks;
        size_t annots;
    } steps[] = {{{a, a}, 2}, {{a, a}, 2}, {{a}, 1}, {{a, a, a}, 3}};
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n);
        std::string out = dir.Path() + "/out" + std::to_string(n++) + ".pdf";
        ASSERT_TRUE(Save(*engine, step.marks, out));
        EXPECT_EQ(step.annots, PageAnnots(out).size());
        EXPECT_TRUE(QpdfChecks(out));
    }
}

TEST(UserAnnotations, TheReplacedTargetKeepsItsMode)
{
    TempDir dir;
    auto engine = OpenOneLine(dir);
    ASSERT_TRUE(engine);
    std::string out = dir.Path() + "/out.pdf";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before its permissions are set and the save replaces it.
    std::ofstream(out) << "old";
    namespace fs = std::filesystem;
    // This is 0640, unlike the 0600 a save gives a target that did not exist, so the mode found
    // afterwards can only come from the old file.
    const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(out, mode);
    ASSERT_TRUE(
        Save(*engine, {Mark(PageAnnotationType::Highlight, {10, 10, 50, 10}, 0xFFFF00FF)}, out));
    EXPECT_EQ(mode, fs::status(out).permissions() & fs::perms::mask);
    EXPECT_EQ(1u, PageAnnots(out).size());
}

TEST(UserAnnotations, EncryptedDocumentsGetAnEmptyAppearance)
{
    TempDir dir;
    std::string plain = dir.Path() + "/plain.pdf", src = dir.Path() + "/enc.pdf",
                out = dir.Path() + "/out.pdf";
    ASSERT_TRUE(TextPages({{TextLines({"secret"})}}).Write(plain));
    int status = -1;
    RunTool("qpdf --encrypt '' owner 256 -- " + Quote(plain) + " " + Quote(src), &status);
    // The encrypted source comes from qpdf. If that fails, the test stops here and does not blame
    // the engine for a file that was never made.
    ASSERT_EQ(0, status);
    auto engine = Open(src);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(
        Save(*engine, {Mark(PageAnnotationType::Highlight, {10, 10, 50, 10}, 0xFFFF00FF)}, out));
    EXPECT_TRUE(QpdfChecks(out));
    std::vector<int> annots = PageAnnots(out);
    ASSERT_EQ(1u, annots.size());
    std::string annot = Show(out, annots[0]);
    EXPECT_NE(std::string::npos, annot.find("/Highlight")) << annot;
    // The annotation keeps its type, but its appearance dictionary has no entry, so there is no
    // appearance stream and the drawing is left to the reader.
    EXPECT_NE(std::string::npos, annot.find("/AP << >>")) << annot;
}

TEST(UserAnnotations, AFailedSaveLeavesTheTargetAlone)
{
    TempDir dir;
    std::string src = dir.Path() + "/broken.pdf", out = dir.Path() + "/target.pdf";
    // A wrong cross-reference offset: the document opens only repaired, and a repaired
    // document takes no incremental update.
    std::string bytes = TextPages({{TextLines({"x"})}}).Build();
    // "startxref\n" is 10 characters long, so this replaces the first digit of the offset: 512
    // would become 912. rfind picks the last one in the file, where readers start.
    bytes.replace(bytes.rfind("startxref\n") + 10, 1, "9");
    std::ofstream(src, std::ios::binary) << bytes;
    std::ofstream(out, std::ios::binary) << "old contents";
    auto engine = Open(src);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(Save(*engine, {Mark(PageAnnotationType::Highlight, {1, 1, 5, 5}, 0xFF)}, out));
    EXPECT_EQ("old contents", ReadFile(out));
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        files += entry.is_regular_file() ? 1 : 0;
    // The two are broken.pdf and target.pdf; a temporary copy that outlived the failed save would
    // make it three.
    EXPECT_EQ(2u, files) << "no partial copy is left behind";
}

// The copy beside the target is made with the mode the target ends with, so nobody reads it
// who may not read the target; a file already there under a name a copy might take is another
// writer's, never written through nor removed.
TEST(UserAnnotations, TheSavedCopyTakesTheTargetsModeFromTheStart)
{
    TempDir dir;
    const std::string src = dir.Path() + "/src.pdf";
    ASSERT_TRUE(TextPages({{TextLines({"x"})}}).Write(src));
    auto engine = Open(src);
    ASSERT_TRUE(engine);
    // The permission bits with the set-id and sticky bits, or -1 when the file is missing, which
    // no expected mode can equal.
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    // A fixed mask makes the result independent of the caller's. 022 alone would let an ordinary
    // new file be readable by all, so the 0600 expected below has to come from the save itself.
    const mode_t mask = umask(022);
    const std::string fresh = dir.Path() + "/new.pdf", kept = dir.Path() + "/kept.pdf";
    // A stale copy, readable by all, from a save that never ended.
    std::ofstream(fresh + ".part", std::ios::binary) << "stale";
    chmod((fresh + ".part").c_str(), 0644);
    std::ofstream(kept, std::ios::binary) << "old";
    chmod(kept.c_str(), 0640);
    // The results are stored and checked only after the mask is restored: a failing ASSERT returns
    // from the test at once and would leave the changed mask to the tests that follow.
    const bool savedFresh = Save(*engine, {}, fresh), savedKept = Save(*engine, {}, kept);
    umask(mask);
    ASSERT_TRUE(savedFresh);
    ASSERT_TRUE(savedKept);
    EXPECT_EQ(0600, modeOf(fresh));
    EXPECT_EQ(0640, modeOf(kept));
    EXPECT_EQ("stale", ReadFile(fresh + ".part"));
    // rfind with position 0 can match only at the start, so 0 means that the file begins with
    // "%PDF"; otherwise the result is npos.
    EXPECT_EQ(0, ReadFile(fresh).rfind("%PDF", 0));
    EXPECT_EQ(0, ReadFile(kept).rfind("%PDF", 0));
}

// pdftoppm draws the saved marks from their appearance streams.
TEST(UserAnnotations, OtherReadersDrawTheMarks)
{
    TempDir dir;
    std::string src = dir.Path() + "/src.pdf", out = dir.Path() + "/out.pdf";
    // The page has no content of its own, so every coloured pixel comes from a mark.
    ASSERT_TRUE(TextPages({{"", "/MediaBox [0 0 200 100]"}}).Write(src));
    auto engine = Open(src);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(Save(*engine,
                     {Mark(PageAnnotationType::Highlight, {20, 20, 60, 20}, 0xFFFF00FF),
                      Mark(PageAnnotationType::StrikeOut, {120, 20, 60, 20}, 0x0000FFFF)},
                     out));
    int status = -1;
    // At 72 dpi one pixel is one point, so the 200 x 100 page gives an image of that size and the
    // marks' coordinates serve as pixel positions. Without an output name pdftoppm writes the
    // image to standard output.
    std::string ppm = RunTool("pdftoppm -r 72 -f 1 -l 1 " + Quote(out), &status);
    ASSERT_EQ(0, status);
    // P6 <w> <h> 255 and the pixels.
    std::istringstream in(ppm);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    // Exactly one white-space byte separates the header from the pixels. Reading on with >> would
    // also skip pixel bytes that happen to look like white space.
    in.get();
    ASSERT_EQ("P6", magic);
    size_t start = static_cast<size_t>(in.tellg());
    auto pixel = [&](int x, int y) {
        // Rows run from the top, three bytes a pixel: (50, 30) at width 200 lies 3 * (30 * 200 +
        // 50) = 18150 bytes after the header.
        size_t at = start + 3 * (static_cast<size_t>(y) * width + x);
        return std::vector<int>{static_cast<unsigned char>(ppm[at]),
                                static_cast<unsigned char>(ppm[at + 1]),
                                static_cast<unsigned char>(ppm[at + 2])};
    };
    EXPECT_EQ((std::vector<int>{255, 255, 0}), pixel(50, 30));
    // This point lies in the gap between the highlight, which ends at x = 80, and the strike-out,
    // which begins at 120.
    EXPECT_EQ((std::vector<int>{255, 255, 255}), pixel(100, 30));
    std::vector<int> strike = pixel(150, 30);
    // The line is thin and may be blended with the white around it, so the test asks only for
    // little red and much blue.
    EXPECT_LT(strike[0], 128);
    EXPECT_GT(strike[2], 128);
}

// Marks drawn over a white page: the highlight multiplies, the lines stroke, unknown types,
// marks outside the clip and everything after an abort are left out.
TEST(UserAnnotations, PaintPageAnnotations)
{
    struct Case {
        const char* name;
        const fz_rect* clip;
        int abort;
        std::vector<int> highlight; // pixel (20, 20)
        bool strike;                // blue in pixel (70, 20), half covered by the line
    };
    // The left clip holds the highlight, x from 10 to 40, but ends before the strike-out at 50.
    // The corner clip touches neither mark.
    const fz_rect left = fz_make_rect(0, 0, 45, 60), corner = fz_make_rect(0, 0, 5, 5);
    const Case cases[] = {
        {"everything", nullptr, 0, {255, 128, 128}, true},
        {"left half", &left, 0, {255, 128, 128}, false},
        {"corner only", &corner, 0, {255, 255, 255}, false},
        {"aborted", nullptr, 1, {255, 255, 255}, false},
    };
    FzContextPtr ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    ASSERT_TRUE(ctx);
    Vec<PageAnnotation> marks;
    marks.Append(Mark(PageAnnotationType::Highlight, {10, 10, 30, 20}, 0xFF000080));
    marks.Append(Mark(PageAnnotationType::StrikeOut, {50, 10, 40, 20}, 0x0000FFFF));
    // Opaque black over the lower rows: if the unknown type were painted, pixel (20, 50) would
    // turn from white to black.
    marks.Append(Mark(static_cast<PageAnnotationType>(5), {0, 40, 100, 20}, 0x000000FF));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fz_pixmap* pix = fz_new_pixmap(ctx.get(), fz_device_rgb(ctx.get()), 100, 60, nullptr, 0);
        // All samples at 255 give white, the ground on which the expected colours are worked out.
        // Red multiplied with white is (255, 0, 0), and at alpha 128 about half the white stays,
        // hence (255, 128, 128).
        fz_clear_pixmap_with_value(ctx.get(), pix, 255);
        fz_device* dev = fz_new_draw_device(ctx.get(), fz_identity, pix);
        PaintPageAnnotations(ctx.get(), marks, dev, fz_identity, c.clip, &c.abort);
        // The device is closed before it is dropped, as MuPDF requires, and the pixels are read
        // only after that, when drawing is complete.
        fz_close_device(ctx.get(), dev);
        fz_drop_device(ctx.get(), dev);
        auto pixel = [&](int x, int y) {
            const unsigned char* p =
                fz_pixmap_samples(ctx.get(), pix) + y * fz_pixmap_stride(ctx.get(), pix) + x * 3;
            return std::vector<int>{p[0], p[1], p[2]};
        };
        std::vector<int> h = pixel(20, 20);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(c.highlight[i], h[i], 2) << "highlight " << i;
        std::vector<int> strike = pixel(70, 20);
        // Blue stays 255 on white paper and under the blue line alike, so it holds in every case.
        // Red tells them apart: 255 on white and about half under the half-covering line, with 200
        // between the two.
        EXPECT_EQ(255, strike[2]);
        EXPECT_EQ(c.strike, strike[0] < 200) << strike[0];
        EXPECT_EQ((std::vector<int>{255, 255, 255}), pixel(20, 50)) << "unknown type";
        fz_drop_pixmap(ctx.get(), pix);
    }
}

} // namespace
