/*
 * Builds small PDF documents object by object and writes them to a folder as a set for tests to
 * run over. The fixture functions return a writer or page texts without touching the disk, and
 * small helpers supply the annotation and image dictionaries they share. WriteEngineCorpus turns
 * these into files, adds documents made by other generators, and passes each one through Add,
 * which lists only what is really on disk. A failure turns its result false but does not stop the
 * rest. Object numbers are chosen by hand and must agree with the references inside the strings.
 */
#include "tests/pdf/engine/EngineCorpus.h"

#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/pdf/engine/GdiPlusCorpus.h"
#include "tests/pdf/engine/SigFixtures.h"
#include "tests/pdf/signing/SignDocuments.h"

#include <algorithm>
#include <filesystem>

// The extra text goes in unchanged before the closing brackets, so it must be whole key and value
// pairs. The rectangle is four numbers in page space, lower left corner first.
std::string Annot(const std::string& subtype, const std::string& rect, const std::string& extra)
{
    return "<< /Type /Annot /Subtype /" + subtype + " /Rect [" + rect + "] " + extra + " >>";
}

namespace {

// The address is put between the parentheses of a PDF string without escaping, so it must hold no
// backslash or unpaired parenthesis.
std::string Uri(const std::string& uri)
{
    return "/A << /S /URI /URI (" + uri + ") >>";
}

std::string GraySamples()
{
    // One byte per pixel, row by row. The values climb by 7 and wrap at 256 (pixel 37 is 259 - 256
    // = 3), so neighbouring pixels differ. The dictionary says 16 by 16, and kImageSide has to
    // match it.
    std::string s;
    for (int i = 0; i < kImageSide * kImageSide; ++i)
        s += static_cast<char>((i * 7) & 0xFF);
    return s;
}

// No filter is named, so the stream must hold raw samples: width x height bytes for gray, three
// times that for RGB.
std::string ImageDict(const std::string& w, const std::string& h, const std::string& cs)
{
    return "<< /Type /XObject /Subtype /Image /Width " + w + " /Height " + h + " /ColorSpace /" +
           cs + " /BitsPerComponent 8 >>";
}

} // namespace

PdfWriter ElementsFixture()
{
    // The three web addresses in the text differ in how a link annotation meets them: none lies
    // over the first line, 28 covers the second, and 30 covers only the start of the third, from x
    // 72 to 110.
    TextPage page{TextLines({"Visit http://text.example/docs today"}, 72, 700) +
                      TextLines({"See http://covered.example/x"}, 72, 600) +
                      TextLines({"Also http://partly.example/abc"}, 72, 500),
                  "/Annots [20 0 R 21 0 R 22 0 R 23 0 R 24 0 R 25 0 R 26 0 R 27 0 R 28 0 R 29 0 R "
                  "30 0 R]"};
    PdfWriter w = TextPages({page});
    // Names object 26 as a form field as well as an annotation of the page, so one dictionary
    // serves as both field and widget.
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [26 0 R] >> >>");
    w.Set(20, Annot("Link", "72 300 200 320", Uri("http://annot.one/")));
    w.Set(21, Annot("Text", "300 300 320 320", "/Contents (first note)"));
    w.Set(22, Annot("FileAttachment", "350 300 370 320",
                    "/Contents (attached) /FS << /Type /Filespec /F (data.txt) /EF << /F 40 0 R "
                    ">> >>"));
    // Unlike 22, this attachment has no /EF entry, so it names a file but carries no bytes.
    w.Set(23, Annot("FileAttachment", "400 300 420 320",
                    "/Contents (no file note) /FS << /Type /Filespec /F (gone.txt) >>"));
    w.Set(24, Annot("FreeText", "450 300 500 320", "/Contents (free text) /DA (/Helv 10 Tf)"));
    // A note with empty contents, against the one in 21 that has text.
    w.Set(25, Annot("Text", "520 300 540 320", "/Contents ()"));
    w.Set(26, Annot("Widget", "72 100 200 150", "/FT /Sig /T (Sig1) /P 3 0 R"));
    // Overlaps the signature widget 26 for x from 150 to 200; link 29 lies over the corner of the
    // note 21 in the same way.
    w.Set(27, Annot("Link", "150 120 250 140", Uri("http://annot.two/")));
    w.Set(28, Annot("Link", "72 595 400 615", Uri("http://annot.three/")));
    w.Set(29, Annot("Link", "310 305 330 315", Uri("http://annot.four/")));
    w.Set(30, Annot("Link", "72 495 110 515", Uri("http://annot.five/")));
    w.SetStream(40, "<< /Type /EmbeddedFile >>", "attached bytes");
    return w;
}

std::string ImageRgbSamples()
{
    // Three bytes per pixel: red grows with x, green with y, blue is fixed, so pixel (1, 2) is 16,
    // 32, 128. A swapped axis or channel shows at once, and 15 x 16 = 240 still fits a byte.
    std::string s;
    for (int y = 0; y < kImageSide; ++y)
        for (int x = 0; x < kImageSide; ++x)
            s += {static_cast<char>(x * 16), static_cast<char>(y * 16), static_cast<char>(128)};
    return s;
}

PdfWriter ImagesFixture()
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // The pages are 3, 4 and 7, since 5 and 6 are content streams.
    w.Set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 7 0 R] /Count 3 >>");
    w.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << "
             "/A 10 0 R /B 11 0 R /C 12 0 R >> >> /Contents 5 0 R /Annots [20 0 R] >>");
    // An image fills the unit square, so the matrix gives its size and place. A covers 10 to 50
    // both ways and B 30 to 70, so B is painted over a corner of A, while C stands apart. The link
    // 20 lies within A alone.
    w.SetStream(5, "<< >>",
                "q 40 0 0 40 10 10 cm /A Do Q q 40 0 0 40 30 30 cm /B Do Q "
                "q 8 0 0 8 150 150 cm /C Do Q");
    w.SetStream(10, ImageDict("16", "16", "DeviceRGB"), ImageRgbSamples());
    w.SetStream(11, ImageDict("16", "16", "DeviceGray"), GraySamples());
    w.SetStream(12, ImageDict("8", "8", "DeviceGray"), std::string(64, '\x40'));
    w.Set(20, "<< /Type /Annot /Subtype /Link /Rect [10 10 20 20] /A << /S /URI /URI "
              "(http://over.image/) >> >>");
    w.Set(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << "
             "/F 13 0 R >> >> /Contents 6 0 R >>");
    w.SetStream(6, "<< >>", "q 100 0 0 100 50 50 cm /F Do Q");
    // Claims 60000 x 60000 x 3 = 10.8 billion bytes and holds 300. The pixel count alone, 3.6
    // billion, is already more than a signed 32-bit int can hold.
    w.SetStream(13, ImageDict("60000", "60000", "DeviceRGB"), std::string(300, '\x7F'));
    // Shares content stream 6 with the page before. The name /F means another image here because
    // each page looks it up in its own resources.
    w.Set(7, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << "
             "/F 14 0 R >> >> /Contents 6 0 R >>");
    w.SetStream(14, ImageDict("100000", "100000", "DeviceRGB"), std::string(300, '\x7F'));
    return w;
}

PdfWriter OutlineFixture(bool cyclic)
{
    // The third embedded file is written in place and has no /EF, so there is nothing to extract.
    // The name intree leads to the second page, object 4.
    PdfWriter w = PdfWriter::Pages(
        2,
        "/Outlines 10 0 R /Names << /EmbeddedFiles << /Names [(a.txt) 20 0 R (b.pdf) 21 0 R "
        "(c.none) << /Type /Filespec /F (c.none) >>] >> /Dests << /Names [(intree) [4 0 R /Fit]] "
        ">> >>");
    w.Set(10, "<< /Type /Outlines /First 11 0 R /Last 13 0 R /Count 3 >>");
    // The form feed here, like the newline in 14, is written into the PDF string as a real control
    // character.
    w.Set(11, "<< /Title (One\fTwo) /Parent 10 0 R /Dest [3 0 R /XYZ 0 700 0] /Next 12 0 R "
              "/First 14 0 R /Last 14 0 R /Count 1 >>");
    w.Set(12, "<< /Title (Two) /Parent 10 0 R /Prev 11 0 R /Next 13 0 R /A << /S /URI /URI "
              "(http://x/) >> >>");
    // With cyclic set, the last entry points back to the first, so a walk along /Next comes to no
    // end unless it notices entries it has seen. The destination is a name, which has to be looked
    // up in the name tree.
    w.Set(13, "<< /Title (Three) /Parent 10 0 R /Prev 12 0 R /Dest (intree)" +
                  std::string(cyclic ? " /Next 11 0 R" : "") + " >>");
    // A negative count marks the entry as closed.
    w.Set(14, "<< /Title (Kid\nline) /Parent 11 0 R /Dest [4 0 R /Fit] /Count -2 /First 15 0 R "
              "/Last 15 0 R >>");
    // A title in UTF-16, marked by its leading byte order mark, on an entry with neither
    // destination nor action.
    w.Set(15, "<< /Title <FEFF00C90074007E> /Parent 14 0 R >>");
    w.Set(20, "<< /Type /Filespec /F (a.txt) /EF << /F 22 0 R >> >>");
    w.Set(21, "<< /Type /Filespec /UF <FEFF0062002E007000640066> /EF << /F 23 0 R >> >>");
    w.SetStream(22, "<< /Type /EmbeddedFile >>", "hello");
    // The attachment is itself a complete PDF, built in memory.
    w.SetStream(23, "<< /Type /EmbeddedFile >>", PdfWriter::Pages(1).Build());
    return w;
}

std::vector<TextPage> WordPages()
{
    // Each page poses another problem for finding words: plain lines, two font sizes, a turned
    // page, shifts inside a word, and blocks far apart. In the TJ array the numbers are
    // thousandths of the font size: 120 pulls letters together by 1.68 points at size 14, while
    // -800 opens 11.2 points, a word gap without any space character. Tw widens real spaces by 5
    // points.
    return {
        {TextLines({"The quick brown fox jumps", "over the lazy dog.", "Numbers 1, 22 and 333."})},
        {TextLines({"Large title"}, 72, 720, 28) +
         TextLines({"small body text", "second line"}, 72, 650, 9)},
        {TextLines({"Turned page", "still in order"}), "/Rotate 90"},
        {"BT /F1 14 Tf 72 600 Td [(Ke) 120 (rned) -800 (words)] TJ 0 -30 Td 5 Tw (spaced out "
         "words) Tj ET"},
        {TextLines({"left top"}, 72, 700) + TextLines({"lower line"}, 300, 400)},
    };
}

std::vector<TextPage> GlyphBoxPages()
{
    // The start at 100.3, 650.7 keeps the boxes off whole points, and the letters reach both above
    // and below the line.
    return {{TextLines({"Hg", "Wy"}, 100.3, 650.7, 20)},
            {TextLines({"Ab"}, 200, 500, 10), "/Rotate 270"}};
}

// Page i becomes object 3 + i, so three bodies give the kids 3, 4 and 5. The extra text goes into
// the page tree node, from which pages inherit entries such as /MediaBox.
PdfWriter PagesOf(const std::vector<std::string>& pageBodies, const std::string& treeExtra)
{
    PdfWriter w;
    std::string kids;
    for (size_t i = 0; i < pageBodies.size(); ++i)
        kids += std::to_string(3 + i) + " 0 R ";
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageBodies.size()) +
                 " " + treeExtra + " >>");
    for (size_t i = 0; i < pageBodies.size(); ++i)
        w.Set(static_cast<int>(3 + i), "<< /Type /Page /Parent 2 0 R " + pageBodies[i] + " >>");
    return w;
}

std::vector<BoxPage> BoxPages()
{
    // Each entry ends with the size the page should have. Turning by -270 is the same as 90 and
    // swaps the sides. A crop box is cut to the media box: 150 to 250 across a width of 200 leaves
    // 50. The entry without any area must stay last, because WriteEngineCorpus leaves out the last
    // page.
    return {
        {"no MediaBox", "", 612, 792},
        {"Rotate 90", "/MediaBox [0 0 200 100] /Rotate 90", 100, 200},
        {"Rotate -270", "/MediaBox [0 0 200 100] /Rotate -270", 100, 200},
        {"Rotate 45 counts as 0", "/MediaBox [0 0 200 100] /Rotate 45", 200, 100},
        {"real UserUnit", "/MediaBox [0 0 200 100] /UserUnit 2.0", 400, 200},
        {"integer UserUnit", "/MediaBox [0 0 200 100] /UserUnit 2", 200, 100},
        {"CropBox inside", "/MediaBox [0 0 200 100] /CropBox [10 20 110 70]", 100, 50},
        {"CropBox across an edge", "/MediaBox [0 0 200 100] /CropBox [150 50 250 150]", 50, 50},
        {"CropBox outside", "/MediaBox [0 0 200 100] /CropBox [300 300 400 400]", 0, 0},
    };
}

PageAnnotation Mark(PageAnnotationType type, RectD rect, uint32_t rgba, int pageNo)
{
    PageAnnotation m;
    m.type = type;
    m.pageNo = pageNo;
    m.rect = rect;
    // Red is in the top byte and alpha in the lowest: 0xFF800080 is red 255, green 128, blue 0,
    // alpha 128.
    m.color = {static_cast<unsigned char>(rgba >> 24), static_cast<unsigned char>(rgba >> 16),
               static_cast<unsigned char>(rgba >> 8), static_cast<unsigned char>(rgba)};
    return m;
}

bool Save(PdfEngineImpl& engine, const std::vector<PageAnnotation>& marks, const std::string& to)
{
    Vec<PageAnnotation> list;
    for (const PageAnnotation& m : marks)
        list.Append(m);
    // The marks must be handed over before saving, since SaveFileAs is given only the target path.
    engine.UpdateUserAnnotations(&list);
    return engine.SaveFileAs(U16(to).c_str());
}

namespace {

// Adds a document its generator wrote to path; false (and nothing added) when it did not.
bool Add(std::vector<CorpusDocument>* docs, const std::string& name, const std::string& path,
         bool written, std::vector<std::string> pageNames = {}, int pages = 0)
{
    // Looks at the disk as well as the flag, because some callers pass true without knowing
    // whether the file was made.
    if (!written || !std::filesystem::exists(path)) return false;
    docs->push_back(CorpusDocument{name, path, std::move(pageNames), pages});
    return true;
}

} // namespace

bool WriteEngineCorpus(const std::string& dir, std::vector<CorpusDocument>* docs)
{
    bool ok = true;
    auto write = [&](const std::string& name, const PdfWriter& w, int pages = 0) {
        const std::string path = dir + "/" + name + ".pdf";
        // Add stands before the && so that it runs even after an earlier failure; the other way
        // round, one failure would drop all later documents.
        ok = Add(docs, name, path, w.Write(path), {}, pages) && ok;
    };
    std::vector<std::string> names;
    ok =
        Add(docs, "device", dir + "/device.pdf", WriteCorpus(dir + "/device.pdf", &names), names) &&
        ok;
    names.clear();
    ok = Add(docs, "cairo", dir + "/cairo.pdf", WriteCairoCorpus(dir + "/cairo.pdf", &names),
             names) &&
         ok;
    write("words", TextPages(WordPages()));
    write("glyph-boxes", TextPages(GlyphBoxPages()));
    write("elements", ElementsFixture());
    // The images after the first claim sizes that are refused or would take gigabytes.
    write("images", ImagesFixture(), 1);
    write("outline", OutlineFixture(false));
    std::vector<std::string> bodies;
    // The names are matched to pages by position, so leftovers from the document before would
    // shift every label.
    names.clear();
    for (const BoxPage& page : BoxPages()) {
        bodies.push_back(page.page);
        names.push_back(page.name);
    }
    // The last page has no area at all.
    const std::string boxes = dir + "/boxes.pdf";
    // One page fewer than there are bodies: nine are written and eight are counted.
    ok = Add(docs, "boxes", boxes, PagesOf(bodies).Write(boxes), names,
             static_cast<int>(bodies.size()) - 1) &&
         ok;

    // Each kind of user mark saved into a copy, on pages turned every way.
    {
        std::vector<TextPage> turned;
        std::vector<PageAnnotation> marks;
        for (int i = 0; i < 4; ++i) {
            turned.push_back({TextLines({"marked words", "and more of them"}),
                              "/Rotate " + std::to_string(90 * i)});
            // All four types on each page, side by side: x is 100, 140, 180 and 220 with a width
            // of 36, so they do not touch, and the heights run from 18 to 24. Page numbers start
            // at 1.
            for (int type = 1; type <= 4; ++type)
                marks.push_back(Mark(static_cast<PageAnnotationType>(type),
                                     RectD{60.0 + 40 * type, 680, 36, 16 + 2.0 * type},
                                     0xFF800080u + static_cast<uint32_t>(type) * 0x1020, i + 1));
        }
        // Saved under a second name, so the file the engine has open is not its own target.
        const std::string unmarked = dir + "/unmarked.pdf", marked = dir + "/marks.pdf";
        std::unique_ptr<PdfEngineImpl> engine;
        // The engine stays null if writing or opening fails, and the check below then skips saving
        // and records a failure.
        if (TextPages(turned).Write(unmarked)) engine = Open(unmarked);
        ok = Add(docs, "marks", marked, engine && Save(*engine, marks, marked)) && ok;
    }

    // The signing tests' documents, in a folder of their own since they pick their file names.
    const std::string signing = dir + "/signing";
    // Has to exist before the makers run, since they write into it and return the path they chose.
    std::filesystem::create_directories(signing);
    for (const auto& [name, make] :
         std::initializer_list<std::pair<const char*, std::string (*)(const std::string&)>>{
             {"classic", sign_test::MakeClassic},
             {"objstm", sign_test::MakeObjectStreams},
             {"linearized", sign_test::MakeLinearized},
             {"encrypted", sign_test::MakeEncrypted},
             {"updated", sign_test::MakeUpdated},
             {"rotated", sign_test::MakeRotated},
             {"blank-field", sign_test::MakeBlankField},
             {"broken", sign_test::MakeBroken},
         })
        ok = Add(docs, std::string("signing ") + name, make(signing), true) && ok;

    // The signed files, made once per build by the signature fixture maker.
    std::vector<std::string> signedFiles;
    // Given an error code, a missing folder yields no entries instead of an exception; the empty
    // list is then reported as a failure below.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(SigFixture(""), ec))
        if (entry.path().extension() == ".pdf") signedFiles.push_back(entry.path().string());
    // Directory order is unspecified; sorting keeps the document list the same from run to run.
    std::sort(signedFiles.begin(), signedFiles.end());
    ok = ok && !signedFiles.empty();
    // The result is not needed here, as each path was just read from the folder.
    for (const std::string& path : signedFiles)
        Add(docs, "signed " + std::filesystem::path(path).stem().string(), path, true);
    return ok;
}
