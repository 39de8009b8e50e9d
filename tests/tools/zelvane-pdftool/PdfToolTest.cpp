// zelvane-pdftool info as a user meets it, checked against what qpdf and mutool read of the
// same files: fixtures from the tests' PDF writer, from cairo's PDF surface and rewritten by
// qpdf (linearized, object streams, encrypted).
#include "tests/support/CommandRun.h"
#include "tests/support/FileContents.h"
#include "tests/support/JsonPtr.h"
#include "tests/support/MutoolOutput.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/RunQuietly.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cairo-pdf.h>
#include <cairo.h>
#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Runs the built tool and holds its JSON answer against other PDF programs and against values the
// fixtures fix in advance. Two writers make the input files, Info turns a run into a cJSON tree,
// and CheckAgainstTools compares that tree page by page and outline row by outline row with
// mutool, qpdf and pdfinfo. The later tests look at exit status instead: passwords taken from the
// environment, libraries the loader maps, and the usage text. The password variable belongs to the
// whole test process, so the tests that set it also clear it.
JsonPtr Info(const std::string& path, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {ZELVANE_PDFTOOL_PROGRAM, "info", path};
    args.insert(args.end(), extra.begin(), extra.end());
    return JsonPtr(cJSON_Parse(RunCapturingOutput(args).c_str()));
}

// cJSON_IsString is false for a null pointer as well as for a JSON null, so a missing key and a
// null value both come back as "<null>". Tests can therefore compare against that word without
// checking the pointer first.
std::string Text(const cJSON* j)
{
    return cJSON_IsString(j) ? j->valuestring : "<null>";
}

// The item is dereferenced unchecked: j must be an array with more than i elements, because
// cJSON_GetArrayItem returns null past the end.
double Num(const cJSON* j, int i)
{
    return cJSON_GetArrayItem(j, i)->valuedouble;
}

// Three pages of different sizes with labels, an outline, links and document information.
void WriteCairoFixture(const std::string& path)
{
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
    cairo_t* cr = cairo_create(surface);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "Cairo fixture");
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, "The tests");
    const char* labels[] = {"Cover", "ii", "Back"};
    double sizes[][2] = {{612, 792}, {300, 400}, {400, 300}};
    int chapter = 0;
    for (int page = 0; page < 3; ++page) {
        // Size and label belong to the current page and the size has to be set before anything is
        // drawn on it, so both come first in each round.
        cairo_pdf_surface_set_size(surface, sizes[page][0], sizes[page][1]);
        cairo_pdf_surface_set_page_label(surface, labels[page]);
        std::string dest = "page=" + std::to_string(page + 1) + " pos=[10 20]";
        // The third entry hangs below the first, so the outline reads Part 1, Part 3, Part 2 from
        // top to bottom, which is not the order of creation. CheckAgainstTools depends on reading
        // order for its ids and depths.
        int item =
            cairo_pdf_surface_add_outline(surface, page == 2 ? chapter : CAIRO_PDF_OUTLINE_ROOT,
                                          ("Part " + std::to_string(page + 1)).c_str(),
                                          dest.c_str(), CAIRO_PDF_OUTLINE_FLAG_OPEN);
        // Keeps the id cairo gave the first entry; it is used as the parent when page is 2.
        if (page == 0) chapter = item;
        // The fixture test looks for this family in the tool's font list, where it appears without
        // the space, as DejaVuSans. Another font here needs a change there too.
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 12);
        cairo_tag_begin(cr, CAIRO_TAG_LINK, "uri='http://example.test/a'");
        cairo_move_to(cr, 20, 40);
        cairo_show_text(cr, "external");
        cairo_tag_end(cr, CAIRO_TAG_LINK);
        // To a page already begun: cairo 1.16 writes links to later pages without a target.
        cairo_tag_begin(cr, CAIRO_TAG_LINK, "page=1 pos=[0 0]");
        cairo_move_to(cr, 20, 80);
        cairo_show_text(cr, "internal");
        cairo_tag_end(cr, CAIRO_TAG_LINK);
        // Ends the page; the next round's size and label then apply to a fresh one.
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // Finishing the surface completes the file on disk, so the tool and qpdf can read it as soon
    // as this function returns.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
}

// Pages with inherited, cropped and rotated boxes, labels and an outline.
void WriteWriterFixture(const std::string& path)
{
    PdfWriter w;
    // Label ranges are keyed by page index from 0: indices 0 and 1 count in lower-case roman (i,
    // ii), and index 2 starts a new range with decimal digits and a prefix, giving p-1.
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 10 0 R /PageLabels << /Nums [0 << /S /r "
             ">> 2 << /S /D /P (p-) >>] >> >>");
    // MediaBox and Rotate here are what pages below inherit unless they set their own. Count is
    // the number of leaf pages in the whole tree, 3, not of the two direct kids.
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 /MediaBox [0 0 500 700] /Rotate 90 >>");
    // Page 1 takes its media box and the 90 degree turn from object 2. Its visible box is 480 by
    // 660, so on screen it is 660 wide and 480 high.
    w.Set(3, "<< /Type /Page /Parent 2 0 R /CropBox [10 20 490 680] >>");
    w.Set(4, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>");
    // Page 2 overrides both inherited values; an explicit Rotate of 0 must win over the 90 above
    // it. It is the one page with a link, whose target is object 3, page 1.
    w.Set(5, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 200 300] /Rotate 0 /Annots [<< "
             "/Subtype /Link /Rect [10 10 50 50] /Dest [3 0 R /XYZ 0 500 0] >>] >>");
    // Page 3 has no box of its own and finds one two levels up, through object 4 in object 2.
    // Turned by 270, its 500 by 700 becomes 700 by 500.
    w.Set(6, "<< /Type /Page /Parent 4 0 R /Rotate 270 >>");
    w.Set(10, "<< /First 11 0 R /Last 12 0 R /Count 2 >>");
    // The negative Count marks this entry as closed, with one child inside. The outline rows are
    // First, Inner, Second, pointing to pages 2, 1 and 3.
    w.Set(11, "<< /Title (First) /Parent 10 0 R /Dest [5 0 R /Fit] /Next 12 0 R /First 13 0 R "
              "/Last 13 0 R /Count -1 >>");
    w.Set(12, "<< /Title (Second) /Parent 10 0 R /Prev 11 0 R /Dest [6 0 R /Fit] >>");
    w.Set(13, "<< /Title (Inner) /Parent 11 0 R /Dest [3 0 R /Fit] >>");
    w.Write(path);
}

// "pdfinfo -box": the boxes and rotation of every page, inherited values resolved.
struct PageBoxes {
    // Both boxes hold two opposite corners as x, y, x, y, so a width is element 2 minus element 0.
    double media[4];
    double crop[4];
    int rotate;
};

std::vector<PageBoxes> Pdfinfo(const std::string& path, int pages)
{
    // The page range must be given, since pdfinfo otherwise describes the first page only.
    std::string text =
        RunCapturingOutput({"pdfinfo", "-box", "-f", "1", "-l", std::to_string(pages), path});
    // The elements start zeroed, so a page pdfinfo says nothing about compares as zeros and not as
    // leftover memory.
    std::vector<PageBoxes> out(static_cast<size_t>(pages));
    for (const std::string& line : OutputLines(text)) {
        int page = 0;
        char what[16] = {};
        double v[4] = {};
        // A rotation line such as "Page 1 rot: 90" yields three conversions and a box line six, so
        // three is the least that counts. A line like "Pages: 3" fails at the number and is
        // skipped. The width of 15 leaves room in what for the terminator, and the range check on
        // page guards the index below.
        if (std::sscanf(line.c_str(), "Page %d %15[A-Za-z]: %lf %lf %lf %lf", &page, what, &v[0],
                        &v[1], &v[2], &v[3]) < 3 ||
            page < 1 || page > pages)
            continue;
        PageBoxes& b = out[static_cast<size_t>(page - 1)];
        if (std::string(what) == "rot") b.rotate = static_cast<int>(v[0]);
        if (std::string(what) == "MediaBox") std::copy(v, v + 4, b.media);
        if (std::string(what) == "CropBox") std::copy(v, v + 4, b.crop);
    }
    return out;
}

class PdfTool : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so names such as writer.pdf can be
    // reused from test to test.
    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // What the tool says agrees with mutool's boxes and outline and qpdf's pages.
    void CheckAgainstTools(const std::string& path, const cJSON* info)
    {
        // An ASSERT in this helper returns from the helper alone; the calling test records the
        // failure and goes on.
        ASSERT_NE(nullptr, info);
        const cJSON* pages = Get(info, "pages");
        std::vector<MutoolPage> mutool =
            ParseMutoolPages(RunCapturingOutput({"mutool", "pages", path}));
        JsonPtr qpdf(
            cJSON_Parse(RunCapturingOutput({"qpdf", "--json", "--json-key=pages", path}).c_str()));
        ASSERT_TRUE(qpdf);
        int count = cJSON_GetArraySize(pages);
        // The counts have to agree before the loop, which uses one index for the tool's pages,
        // mutool's and pdfinfo's.
        ASSERT_EQ(cJSON_GetArraySize(Get(qpdf.get(), "pages")), count);
        ASSERT_EQ(mutool.size(), static_cast<size_t>(count));
        EXPECT_EQ(count, Get(info, "pageCount")->valueint);
        std::vector<PageBoxes> poppler = Pdfinfo(path, count);
        for (size_t i = 0; i < mutool.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            const cJSON* page = cJSON_GetArrayItem(pages, static_cast<int>(i));
            const cJSON* media = Get(page, "mediabox");
            const cJSON* crop = Get(page, "cropbox");
            int rotate = Get(page, "rotate")->valueint;
            for (int k = 0; k < 4; ++k) {
                // Mutool's values are compared only where it listed them. The pdfinfo comparison
                // below has no such condition, so every page is still checked once for both boxes
                // and the rotation.
                if (mutool[i].hasMedia) {
                    EXPECT_NEAR(mutool[i].media[k], Num(media, k), 1e-3);
                }
                if (mutool[i].hasCrop) {
                    EXPECT_NEAR(mutool[i].crop[k], Num(crop, k), 1e-3);
                }
                // The tolerance is wider than for mutool because pdfinfo prints boxes with two
                // decimals.
                EXPECT_NEAR(poppler[i].media[k], Num(media, k), 1e-2);
                EXPECT_NEAR(poppler[i].crop[k], Num(crop, k), 1e-2);
            }
            if (mutool[i].hasRotate) {
                EXPECT_EQ(mutool[i].rotate, rotate);
            }
            EXPECT_EQ(poppler[i].rotate, rotate);
            // The page's rectangle on screen: the visible box, turned.
            const double* box = poppler[i].crop;
            double w = std::fabs(box[2] - box[0]), h = std::fabs(box[3] - box[1]);
            // Quarter turns swap the sides: 90 and 270 leave a remainder of 90, while 0 and 180
            // leave none.
            bool turned = rotate % 180 != 0;
            const cJSON* rect = Get(page, "rect");
            EXPECT_NEAR(turned ? h : w, Num(rect, 2), 1e-2);
            EXPECT_NEAR(turned ? w : h, Num(rect, 3), 1e-2);
        }
        std::vector<MutoolOutlineRow> outline =
            ParseMutoolOutline(RunCapturingOutput({"mutool", "show", path, "outline"}));
        const cJSON* toc = Get(info, "toc");
        ASSERT_EQ(outline.size(), static_cast<size_t>(cJSON_GetArraySize(toc)));
        for (size_t i = 0; i < outline.size(); ++i) {
            SCOPED_TRACE("outline " + std::to_string(i));
            const cJSON* item = cJSON_GetArrayItem(toc, static_cast<int>(i));
            EXPECT_EQ(outline[i].depth, Get(item, "depth")->valueint);
            EXPECT_EQ(outline[i].title, Text(Get(item, "title")));
            EXPECT_EQ(outline[i].pageNo, Get(item, "page")->valueint);
            // Ids count rows from 1 in the order they are listed, children included, and do not
            // restart at a deeper level.
            EXPECT_EQ(static_cast<int>(i) + 1, Get(item, "id")->valueint);
        }
    }

    TempDir m_dir;
};

TEST_F(PdfTool, WriterFixture)
{
    std::string path = Path("writer.pdf");
    WriteWriterFixture(path);
    // Asks for a named destination the fixture does not define; the last check of this test reads
    // the answer.
    JsonPtr info = Info(path, {"--dest", "none"});
    CheckAgainstTools(path, info.get());
    const cJSON* pages = Get(info.get(), "pages");
    const char* labels[] = {"i", "ii", "p-1"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(labels[i], Text(Get(cJSON_GetArrayItem(pages, i), "label")));
    const cJSON* links = Get(cJSON_GetArrayItem(pages, 1), "links");
    ASSERT_EQ(1, cJSON_GetArraySize(links));
    const cJSON* dest = Get(cJSON_GetArrayItem(links, 0), "dest");
    EXPECT_EQ(1, Get(dest, "kind")->valueint);
    EXPECT_EQ(1, Get(dest, "page")->valueint);
    // cJSON_IsNull is false for a null pointer, so the name must be present in dests with a JSON
    // null as its value. Leaving the key out would fail.
    EXPECT_TRUE(cJSON_IsNull(Get(Get(info.get(), "dests"), "none")));
}

TEST_F(PdfTool, CairoFixtureAndQpdfRewrites)
{
    std::string path = Path("cairo.pdf");
    WriteCairoFixture(path);
    // The middle field holds the extra qpdf arguments, and an empty list means the file is tested
    // unchanged. In the last variant "--" closes the encryption options, so that the input and
    // output paths can follow.
    struct Variant {
        const char* name;
        std::vector<std::string> qpdf;
        bool linearized;
    } variants[] = {{"as cairo wrote it", {}, false},
                    {"linearized", {"--linearize"}, true},
                    {"object streams", {"--object-streams=generate"}, false},
                    {"encrypted", {"--encrypt", "", "owner", "256", "--"}, false}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        std::string file = path;
        if (!v.qpdf.empty()) {
            file = Path("variant.pdf");
            // qpdf reports what it repaired in cairo's output with exit code 3.
            std::vector<std::string> args = {"qpdf", "--warning-exit-0"};
            args.insert(args.end(), v.qpdf.begin(), v.qpdf.end());
            // Each rewrite starts again from cairo's file, not from the previous variant, so the
            // variants do not add up.
            args.push_back(path);
            args.push_back(file);
            ASSERT_TRUE(RunQuietly(args));
        }
        JsonPtr info = Info(file);
        CheckAgainstTools(file, info.get());
        const cJSON* props = Get(info.get(), "properties");
        EXPECT_EQ("Cairo fixture", Text(Get(props, "title")));
        EXPECT_EQ("The tests", Text(Get(props, "author")));
        EXPECT_EQ(v.linearized ? "linearized" : "<null>", Text(Get(props, "structure")));
        // Searched for as a part of the text, because embedded subsets usually carry a prefix
        // before the font name.
        EXPECT_NE(std::string::npos, Text(Get(props, "fonts")).find("DejaVuSans"));
        const cJSON* pages = Get(info.get(), "pages");
        const char* labels[] = {"Cover", "ii", "Back"};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const cJSON* page = cJSON_GetArrayItem(pages, i);
            EXPECT_EQ(labels[i], Text(Get(page, "label")));
            const cJSON* links = Get(page, "links");
            ASSERT_EQ(2, cJSON_GetArraySize(links));
            // In the order of the page's annotations (cairo writes the internal one first).
            const cJSON* external = Get(cJSON_GetArrayItem(links, 1), "dest");
            EXPECT_EQ(2, Get(external, "kind")->valueint);
            EXPECT_EQ("http://example.test/a", Text(Get(external, "value")));
            const cJSON* internal = Get(cJSON_GetArrayItem(links, 0), "dest");
            EXPECT_EQ(1, Get(internal, "kind")->valueint);
            EXPECT_EQ(1, Get(internal, "page")->valueint);
        }
    }
}

TEST_F(PdfTool, PageCommandsOpenEncryptedFilesTheSameWay)
{
    std::string plain = Path("plain.pdf");
    PdfWriter::Pages(1).Write(plain);
    std::string locked = Path("locked.pdf");
    ASSERT_TRUE(RunQuietly({"qpdf", "--encrypt", "secret", "owner", "256", "--", plain, locked}));
    const std::vector<std::vector<std::string>> commands = {
        {"render", locked, "1", "-o", Path("page.png")},
        {"text", locked, "1"},
        {"elements", locked, "1"},
        {"at", locked, "1", "10", "10"},
        {"save-as", locked, Path("saved.pdf"), "--mark", "highlight,10,10,50,10,FFFF00FF"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        // setsid starts the tool in a session without a controlling terminal, so a password prompt
        // cannot reach the terminal the tests were started from and wait there.
        std::vector<std::string> args = {"setsid", ZELVANE_PDFTOOL_PROGRAM};
        args.insert(args.end(), command.begin(), command.end());
        // Clears a value that may have come from the environment the tests were started in.
        unsetenv("ZELVANE_PDF_PASSWORD");
        EXPECT_FALSE(RunQuietly(args)) << "no terminal to ask";
        setenv("ZELVANE_PDF_PASSWORD", "wrong", 1);
        EXPECT_FALSE(RunQuietly(args));
        setenv("ZELVANE_PDF_PASSWORD", "secret", 1);
        // Success with the right password also shows that the arguments are valid, so the two
        // failures above come from the password.
        EXPECT_TRUE(RunQuietly(args));
        unsetenv("ZELVANE_PDF_PASSWORD");
    }
}

TEST_F(PdfTool, PasswordsComeFromTheEnvironment)
{
    std::string plain = Path("plain.pdf");
    PdfWriter::Pages(2).Write(plain);
    std::string locked = Path("locked.pdf");
    ASSERT_TRUE(RunQuietly({"qpdf", "--encrypt", "secret", "owner", "256", "--", plain, locked}));
    unsetenv("ZELVANE_PDF_PASSWORD");
    // No terminal in a test: nothing to ask, so the file does not open.
    EXPECT_FALSE(RunQuietly({"setsid", ZELVANE_PDFTOOL_PROGRAM, "info", locked}));
    setenv("ZELVANE_PDF_PASSWORD", "wrong", 1);
    EXPECT_FALSE(RunQuietly({"setsid", ZELVANE_PDFTOOL_PROGRAM, "info", locked}));
    setenv("ZELVANE_PDF_PASSWORD", "secret", 1);
    // No setsid is needed here, as the password is already in the environment.
    JsonPtr info = Info(locked);
    unsetenv("ZELVANE_PDF_PASSWORD");
    ASSERT_TRUE(info);
    EXPECT_EQ(2, Get(info.get(), "pageCount")->valueint);
    EXPECT_TRUE(cJSON_IsTrue(Get(info.get(), "protected")));
    // Usage errors.
    EXPECT_FALSE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "info"}));
    // The plain file opens without a password, so it is the --password option itself that is
    // refused.
    EXPECT_FALSE(RunQuietly({ZELVANE_PDFTOOL_PROGRAM, "info", plain, "--password", "x"}));
}

// The display toolkit comes only with a window, libcurl and libssl with the first transfer and
// libdw with a crash handler: reading or drawing a document on a machine with a display loads none
// of them. The usage text loads no library at all. Cairo and the X client libraries under it come
// only with drawing on a bitmap, which rendering pages without saving them never does; fontconfig
// only with a font the document leaves to the system (not one of the standard fonts), ICU only with
// text past ASCII to class.
TEST_F(PdfTool, StartsWithoutTheDisplayToolkitOrTheNetworkLibrary)
{
    std::string path = Path("writer.pdf");
    WriteWriterFixture(path);
    const std::vector<std::vector<std::string>> commands = {
        {"info", path},
        {"--help"},
        {"render", path, "1", "-o", Path("page.png")},
        {"render", path, "--all"}};
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0] + " " + command.back());
        // The argument count keeps the two render runs apart (5 and 3). create_directory returns
        // false for an existing folder, so a clash of names would stop the test.
        const std::string logs = Path("ld-" + command[0] + std::to_string(command.size()));
        ASSERT_TRUE(std::filesystem::create_directory(logs));
        // The dynamic loader names every library it maps, at start and on demand, in files
        // named after the process.
        std::vector<std::string> args = {"env", "DISPLAY=:97", "LD_DEBUG=files",
                                         "LD_DEBUG_OUTPUT=" + logs + "/maps",
                                         ZELVANE_PDFTOOL_PROGRAM};
        args.insert(args.end(), command.begin(), command.end());
        // The status is left unchecked because --help exits with 2; that the drawing run worked is
        // shown by page.png at the end.
        RunQuietly(args);
        std::string mapped;
        for (const auto& entry : std::filesystem::directory_iterator(logs))
            mapped += ReadFile(entry.path().string());
        if (command[0] == "--help") {
            EXPECT_EQ(std::string::npos, mapped.find(".so")) << mapped;
            continue;
        }
        // A library that must be there proves the loader's log was captured, which gives the
        // absences below their meaning.
        EXPECT_NE(std::string::npos, mapped.find("libzelvane-platform.so"));
        // The names are matched as substrings, so any version suffix after them is covered.
        for (const char* library : {"libgtk-3.so", "libgdk-3.so", "libzelvane-presenter.so",
                                    "libcurl.so", "libssl.so", "libdw"})
            EXPECT_EQ(std::string::npos, mapped.find(library)) << library;
        // Only the run that writes page.png may load the drawing libraries; info and render --all
        // are held to this second list.
        if (command.back() != Path("page.png")) {
            for (const char* library : {"libcairo.so", "libX11.so", "libtiff.so", "libxml2.so",
                                        "libfontconfig.so", "libicuuc.so"})
                EXPECT_EQ(std::string::npos, mapped.find(library)) << library;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(Path("page.png")));
}

// The usage is printed before the tool starts when no command is named, and by the tool when a
// command's arguments are wrong: the same text and exit status either way.
TEST_F(PdfTool, UsageIsTheSameWhoeverPrintsIt)
{
    // Quoted for the shell, so a build path with spaces stays one word.
    const std::string tool = std::string("'") + ZELVANE_PDFTOOL_PROGRAM + "'";
    // Both streams are merged, so the comparison below covers the text whichever stream it was
    // written to.
    const CommandRun help = RunCommandLine(tool + " --help 2>&1");
    EXPECT_EQ(2, help.status);
    EXPECT_EQ(0u, help.out.find("usage: zelvane-pdftool info FILE")) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("usage: zelvane-pdftool sign IN OUT")) << help.out;
    // The first four name no known command, while info and verify are commands given without their
    // arguments.
    for (const char* args : {"", " -h", " --verbose", " nothing-such", " info", " verify"}) {
        SCOPED_TRACE(args);
        const CommandRun run = RunCommandLine(tool + args + " 2>&1");
        EXPECT_EQ(2, run.status);
        EXPECT_EQ(help.out, run.out);
    }
    // --version alone is answered, not taken for a command.
    const CommandRun version = RunCommandLine(tool + " --version 2>&1");
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(0u, version.out.find("zelvane-pdftool ")) << version.out;
    EXPECT_EQ(std::string::npos, version.out.find("usage")) << version.out;
    // A command runs as before, its output and status its own.
    const CommandRun missing =
        RunCommandLine(tool + " info '" + Path("none.pdf") + "' 2>/dev/null");
    // A file that cannot be opened gives 1, distinct from the 2 of a usage error, and with stderr
    // dropped the empty output shows that nothing went to stdout.
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("", missing.out);
}

} // namespace
