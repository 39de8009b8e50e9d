// The documents the engine's tests read, each made by one generator the tests share, and the
// whole set written into one folder so that comparisons with outside tools can run over all of it.
#pragma once

#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/UserAnnotations.h"
#include "tests/pdf/engine/TextFixtures.h"
#include "tests/support/PdfWriter.h"

#include <string>
#include <vector>

// An annotation dictionary of the subtype over the rectangle ("x0 y0 x1 y1").
std::string Annot(const std::string& subtype, const std::string& rect, const std::string& extra);

// One page: three lines with addresses (the second under a link, the third barely touched by
// one), annotations of every kind that matters, and a signature field under a link.
PdfWriter ElementsFixture();

inline constexpr int kImageSide = 16; // images smaller than this on either side are no elements
// 16 x 16 RGB with 256 colours: red along x, green along y.
std::string ImageRgbSamples();
// Page 1 (200 x 200): A (RGB) at 10..50 x 10..50, B (gray) over it at 30..70 x 30..70, a
// small image that is no element, and a link over A's lower left corner. Pages 2 and 3: an
// image whose dictionary claims 60000 x 60000 pixels (within MuPDF's limit for a side, ten
// gigabytes decoded), and one claiming 100000 x 100000 (beyond it).
PdfWriter ImagesFixture();

// Two attached files, then an outline whose last entry may point back at the first.
PdfWriter OutlineFixture(bool cyclic);

// Pages whose words pdftotext reads in a known order: sizes, a turned page, kerning and word
// spacing, lines apart.
std::vector<TextPage> WordPages();
// Glyphs off the point grid, and on a page turned by 270 degrees.
std::vector<TextPage> GlyphBoxPages();

// A catalogue, a page tree and one page per dictionary body (without /Type and /Parent).
PdfWriter PagesOf(const std::vector<std::string>& pageBodies, const std::string& treeExtra = "");

// Page dictionaries whose size comes from unusual boxes, with the size each page shows.
struct BoxPage {
    const char* name;
    std::string page;
    double dx, dy;
};
std::vector<BoxPage> BoxPages();

// A user mark of one colour (0xRRGGBBAA) on a page.
PageAnnotation Mark(PageAnnotationType type, RectD rect, uint32_t rgba, int pageNo = 1);
// The engine's document saved to another file with these marks (and only these).
bool Save(PdfEngineImpl& engine, const std::vector<PageAnnotation>& marks, const std::string& to);

struct CorpusDocument {
    std::string name;
    std::string path;
    std::vector<std::string> pageNames; // where the generator names its pages
    // Pages from the first to compare (0: all); those after it are made to be refused.
    int pages = 0;
    std::string PageName(int pageNo) const
    {
        return name + " p" + std::to_string(pageNo) +
               (pageNo <= static_cast<int>(pageNames.size()) ? " (" + pageNames[pageNo - 1] + ")"
                                                             : "");
    }
};
// Writes every document of the engine's, signing and verification tests into dir (the signed
// files come from the signature fixture maker's folder); false when one could not be made.
bool WriteEngineCorpus(const std::string& dir, std::vector<CorpusDocument>* docs);
