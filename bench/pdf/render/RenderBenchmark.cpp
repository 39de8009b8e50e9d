// Rendering every page of long documents (ZELVANE_BENCH_PAGES pages, 300 by default) at zoom 1
// through the engine (RenderBitmap: display list, draw device, bitmap for the screen), against
// what MuPDF does for the same pages on its own: a display list of each page run through a draw
// device into a pixmap at 72 dpi. Then the same documents through whole processes:
// `zelvane-pdftool render FILE --all` against `mutool draw -q -c rgb -o /dev/null -F pnm FILE`,
// start-up included, by the processes' CPU time, the best of three runs each. The colour space is
// named: for PNM output mutool picks grey by default, a third of the pixels' bytes to paint.
//
// The documents are made here: "plain" (one base font, a few curves and one image a page), and
// two that look like the manuals people read: "manual" (dense text in three embedded fonts with
// kerned runs, code listings, rules, a figure every few pages) and "figures" (plots of many
// thousand line segments with dashed grids and markers, shaded bars and photos), and "forms" (ten
// filled-in text fields a page, as in a long form that is filled in by hand). Files named in
// ZELVANE_BENCH_FILES (separated by ':') are measured after them.
//
// "<document>-viewer": every page as the viewer draws it, through its render cache: the page
// asked for, rendered on the cache's thread, then painted from the cache onto a canvas, against
// MuPDF's loop. The page's text, which that thread takes once it has been idle a moment, is not
// taken for pages paged past at once. Beside them, what showing the pages adds to MuPDF's loop
// alone: "mupdf-painted" blits each page it draws onto the same canvas on its own thread,
// "mupdf-shown" hands each page to the benchmark's thread to be blitted there, one at a time.
// All measure the whole process's CPU time, since the render thread does the work; no
// allocator tuning of any tool.
#include "bench/common/RatioReporter.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfEngineRender.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/engine/RenderedBitmap.h"
#include "platform/core/StringConv.h"
#include "platform/ui/WinGdi.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultPages = 300;
constexpr int kImageSide = 200;
constexpr int kProcessRuns = 3;

struct Document {
    std::string name;
    std::string path;
};

struct Setup {
    TempDir dir;
    int pages = kDefaultPages;
    std::vector<Document> documents;
};

Setup& Shared()
{
    static Setup s;
    return s;
}

std::string Num(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// Flate-compressed, as every producer writes its streams.
std::string Deflated(fz_context* ctx, const std::string& data)
{
    std::string out;
    std::string* pOut = &out;
    FzGuard(ctx, [&] {
        size_t size = 0;
        unsigned char* z =
            fz_new_deflated_data(ctx, &size, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size(), FZ_DEFLATE_DEFAULT);
        pOut->assign(reinterpret_cast<const char*>(z), size);
        fz_free(ctx, z);
    });
    return out;
}

void SetDeflated(PdfWriter& w, fz_context* ctx, int num, const std::string& dict,
                 const std::string& data)
{
    std::string d = dict;
    d.insert(d.rfind(">>"), " /Filter /FlateDecode ");
    w.SetStream(num, d, Deflated(ctx, data));
}

std::string RgbImage(int side, int seed)
{
    std::string pixels;
    pixels.reserve(static_cast<size_t>(side) * side * 3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // A smooth picture with some texture, as a photo or a rendered figure has.
            const double fx = x / static_cast<double>(side), fy = y / static_cast<double>(side);
            pixels += static_cast<char>(127 + 120 * std::sin(6 * fx + seed));
            pixels += static_cast<char>(127 + 120 * std::cos(5 * fy + seed * 0.7));
            pixels += static_cast<char>(((x * 7) ^ (y * 3) ^ seed) & 0xFF);
        }
    return pixels;
}

// The plain document: the base font, uncompressed.
std::string PlainPage(int page)
{
    std::string s = "BT /F1 10 Tf 12 TL 50 780 Td\n";
    for (int line = 0; line < 40; ++line)
        s += "(Page " + std::to_string(page) + " line " + std::to_string(line) +
             ": the quick brown fox jumps over the lazy dog, 0123456789.) '\n";
    s += "ET\n";
    for (int i = 0; i < 12; ++i) {
        const int x = 60 + (i * 37 + page) % 400, y = 120 + (i * 53) % 200;
        s += "0." + std::to_string(i % 10) + " 0.3 0.6 rg " + std::to_string(x) + " " +
             std::to_string(y) + " m " + std::to_string(x + 80) + " " + std::to_string(y + 90) +
             " " + std::to_string(x + 120) + " " + std::to_string(y - 40) + " " +
             std::to_string(x + 30) + " " + std::to_string(y + 10) + " c h f\n";
        s += "2 w 0 0 0.5 RG " + std::to_string(x) + " " + std::to_string(y) + " m " +
             std::to_string(x + 150) + " " + std::to_string(y + 60) + " l S\n";
    }
    s += "q 150 0 0 150 " + std::to_string(380 + page % 20) + " 40 cm /Im0 Do Q\n";
    return s;
}

bool MakePlain(const std::string& path, int pages)
{
    PdfWriter w;
    const int font = 3, image = 4, firstPage = 5;
    std::string kids;
    for (int i = 0; i < pages; ++i)
        kids += std::to_string(firstPage + 2 * i) + " 0 R ";
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    w.Set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    w.SetStream(image,
                "<< /Type /XObject /Subtype /Image /Width " + std::to_string(kImageSide) +
                    " /Height " + std::to_string(kImageSide) +
                    " /ColorSpace /DeviceRGB /BitsPerComponent 8 >>",
                RgbImage(kImageSide, 0));
    for (int i = 0; i < pages; ++i) {
        const int page = firstPage + 2 * i;
        w.Set(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font "
                    "<< /F1 " +
                        std::to_string(font) + " 0 R >> /XObject << /Im0 " + std::to_string(image) +
                        " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
        w.SetStream(page + 1, "<< >>", PlainPage(i + 1));
    }
    return w.Write(path);
}

// An embedded font: one of the library's own outlines as a compact font program, with its
// widths, the way a typesetter embeds a font.
struct EmbeddedFont {
    const char* base;          // the library's name for it
    const char* name;          // as the document names it
    std::vector<float> widths; // 32..126, in text space units
};

bool EmbedFont(PdfWriter& w, fz_context* ctx, int num, EmbeddedFont* font)
{
    int length = 0;
    const unsigned char* data = fz_lookup_base14_font(ctx, font->base, &length);
    if (data == nullptr) return false;
    font->widths.assign(95, 500);
    std::vector<float>* widths = &font->widths;
    const bool ok = FzGuard(ctx, [&] {
        fz_font* f = fz_new_font_from_memory(ctx, font->name, data, length, 0, 0);
        for (int c = 32; c <= 126; ++c)
            (*widths)[c - 32] = 1000 * fz_advance_glyph(ctx, f, fz_encode_character(ctx, f, c), 0);
        fz_drop_font(ctx, f);
    });
    if (!ok) return false;
    std::string list;
    for (float v : font->widths)
        list += std::to_string(static_cast<int>(std::lround(v))) + " ";
    w.Set(num, "<< /Type /Font /Subtype /Type1 /BaseFont /" + std::string(font->name) +
                   " /FirstChar 32 /LastChar 126 /Widths [" + list +
                   "] /Encoding /WinAnsiEncoding /FontDescriptor " + std::to_string(num + 1) +
                   " 0 R >>");
    w.Set(num + 1, "<< /Type /FontDescriptor /FontName /" + std::string(font->name) +
                       " /Flags 34 /FontBBox [-200 -300 1200 1000] /ItalicAngle 0 /Ascent 700"
                       " /Descent -200 /CapHeight 680 /StemV 80 /FontFile3 " +
                       std::to_string(num + 2) + " 0 R >>");
    SetDeflated(w, ctx, num + 2, "<< /Subtype /Type1C >>",
                std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
    return true;
}

const char* const kWords[] = {
    "the",      "function", "returns",   "matrix",   "value",  "of",       "each",    "element",
    "argument", "option",   "plot",      "axis",     "range",  "defaults", "to",      "when",
    "is",       "given",    "a",         "vector",   "string", "command",  "style",   "line",
    "with",     "label",    "set",       "terminal", "output", "data",     "file",    "columns",
    "points",   "surface",  "contour",   "grid",     "number", "format",   "example", "see",
    "also",     "section",  "variables", "integer",  "real",   "complex",  "and",     "for"};

// A line of words set as a typesetter sets it: kerned runs in a TJ array.
std::string TextLine(unsigned& seed, int words)
{
    std::string s = "[(";
    for (int i = 0; i < words; ++i) {
        seed = seed * 1103515245u + 12345u;
        const char* word = kWords[(seed >> 16) % std::size(kWords)];
        s += word;
        if ((seed >> 8) % 5 == 0) s += ")" + std::to_string(static_cast<int>(seed % 40) - 20) + "(";
        if (i + 1 < words) s += " ";
    }
    return s + ")]TJ\n";
}

// A plot: axes, a dashed grid, a curve of many short segments, markers and a legend.
std::string Plot(double x0, double y0, double w, double h, int seed, int segments)
{
    std::string s = "q 0.5 w 0 G " + Num(x0) + " " + Num(y0) + " " + Num(w) + " " + Num(h) +
                    " re S\n[2 2] 0 d 0.7 G 0.3 w\n";
    for (int i = 1; i < 10; ++i) {
        const double gx = x0 + w * i / 10, gy = y0 + h * i / 10;
        s += Num(gx) + " " + Num(y0) + " m " + Num(gx) + " " + Num(y0 + h) + " l S " + Num(x0) +
             " " + Num(gy) + " m " + Num(x0 + w) + " " + Num(gy) + " l S\n";
    }
    s += "[] 0 d 1 J 1 j\n";
    for (int curve = 0; curve < 3; ++curve) {
        s += std::string(curve == 0 ? "1 0 0" : curve == 1 ? "0 0.6 0" : "0 0 1") + " RG 0.8 w\n";
        for (int i = 0; i <= segments; ++i) {
            const double t = static_cast<double>(i) / segments;
            const double v =
                0.5 + 0.4 * std::sin(t * (8 + curve * 3) + seed) * std::exp(-t * (curve + 1) * 0.7);
            s += Num(x0 + w * t) + " " + Num(y0 + h * v) + (i == 0 ? " m\n" : " l\n");
        }
        s += "S\n";
        for (int i = 0; i <= 40; ++i) {
            const double t = i / 40.0;
            const double v =
                0.5 + 0.4 * std::sin(t * (8 + curve * 3) + seed) * std::exp(-t * (curve + 1) * 0.7);
            s += Num(x0 + w * t - 1.5) + " " + Num(y0 + h * v - 1.5) + " 3 3 re\n";
        }
        s += "S\n";
    }
    return s + "Q\n";
}

std::string ManualPage(int page, unsigned seed)
{
    std::string s;
    // Running head and a rule.
    s += "BT /F2 9 Tf 72 800 Td (Chapter " + std::to_string(page / 20 + 1) +
         ": Reference) Tj 400 0 Td (" + std::to_string(page) + ") Tj ET\n";
    s += "0.4 w 72 795 m 523 795 l S\n";
    double y = 770;
    const bool figure = page % 4 == 2, photo = page % 9 == 5;
    int block = 0;
    while (y > 80) {
        if (block % 3 == 0) {
            s += "BT /F2 12 Tf 72 " + Num(y) + " Td (" + std::to_string(page) + "." +
                 std::to_string(block / 3 + 1) + " Section heading) Tj ET\n";
            y -= 20;
        }
        if (block % 3 == 1) {
            // A code listing on a grey box.
            s += "q 0.93 g 80 " + Num(y - 62) + " 435 66 re f Q\n";
            s += "BT /F3 8.5 Tf 10 TL 86 " + Num(y - 8) + " Td\n";
            for (int i = 0; i < 6; ++i)
                s += "(  x = linspace \\(0, " + std::to_string(i + seed % 7) +
                     ", 100\\); plot \\(x, sin \\(x\\)\\);) '\n";
            s += "ET\n";
            y -= 76;
        } else if (figure && block == 2) {
            s += Plot(110, y - 190, 370, 180, page, 600);
            y -= 205;
        } else if (photo && block == 4) {
            s += "q 240 0 0 160 177 " + Num(y - 165) + " cm /Im" + std::to_string(page % 3) +
                 " Do Q\n";
            y -= 175;
        } else {
            s += "BT /F1 10 Tf 12 TL 72 " + Num(y) + " Td\n";
            for (int i = 0; i < 8 && y > 80; ++i, y -= 12) {
                s += TextLine(seed, 13);
                s += "T*\n";
            }
            s += "ET\n";
            y -= 8;
        }
        ++block;
    }
    return s;
}

std::string FiguresPage(int page)
{
    std::string s = "BT /F1 11 Tf 72 800 Td (Figure " + std::to_string(page) +
                    ": measured against the model) Tj ET\n";
    s += Plot(72, 480, 450, 300, page, 1200);
    s += Plot(72, 140, 215, 300, page + 1, 500);
    // Bars with a shading across them.
    s += "q 307 140 215 300 re W n /Sh0 sh Q\n";
    for (int i = 0; i < 12; ++i)
        s += "q 0.2 0.3 " + Num(0.3 + i * 0.05) + " rg " + Num(315 + i * 17) + " 150 12 " +
             Num(40 + (i * 37 + page * 11) % 240) + " re f Q\n";
    if (page % 5 == 0) s += "q 200 0 0 100 320 30 cm /Im0 Do Q\n";
    return s;
}

bool MakeTypeset(const std::string& path, int pages, bool figures)
{
    FzContextPtr owner(fz_new_context(nullptr, nullptr, kFitzStoreLimit));
    fz_context* ctx = owner.get();
    if (ctx == nullptr) return false;
    PdfWriter w;
    const int fonts = 3, images = 20, shading = 30, firstPage = 40;
    EmbeddedFont faces[] = {{"Times-Roman", "NimbusRoman-Regular", {}},
                            {"Times-Bold", "NimbusRoman-Bold", {}},
                            {"Courier", "NimbusMonoPS-Regular", {}}};
    for (int i = 0; i < 3; ++i)
        if (!EmbedFont(w, ctx, fonts + 3 * i, &faces[i])) return false;
    for (int i = 0; i < 3; ++i)
        SetDeflated(w, ctx, images + i,
                    "<< /Type /XObject /Subtype /Image /Width " + std::to_string(kImageSide) +
                        " /Height " + std::to_string(kImageSide) +
                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 >>",
                    RgbImage(kImageSide, i + 1));
    w.Set(shading, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [307 140 522 440] /Function"
                   " << /FunctionType 2 /Domain [0 1] /C0 [1 1 0.8] /C1 [0.6 0.8 1] /N 1 >>"
                   " /Extend [true true] >>");
    const std::string resources =
        "<< /Font << /F1 " + std::to_string(fonts) + " 0 R /F2 " + std::to_string(fonts + 3) +
        " 0 R /F3 " + std::to_string(fonts + 6) + " 0 R >> /XObject << /Im0 " +
        std::to_string(images) + " 0 R /Im1 " + std::to_string(images + 1) + " 0 R /Im2 " +
        std::to_string(images + 2) + " 0 R >> /Shading << /Sh0 " + std::to_string(shading) +
        " 0 R >> >>";
    std::string kids;
    for (int i = 0; i < pages; ++i)
        kids += std::to_string(firstPage + 2 * i) + " 0 R ";
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.Set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                 " /Resources " + resources + " /MediaBox [0 0 595 842] >>");
    for (int i = 0; i < pages; ++i) {
        const int page = firstPage + 2 * i;
        w.Set(page,
              "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) + " 0 R >>");
        SetDeflated(w, ctx, page + 1, "<< >>",
                    figures ? FiguresPage(i + 1)
                            : ManualPage(i + 1, static_cast<unsigned>(i) * 2654435761u));
    }
    return w.Write(path);
}

// Pages of ten filled-in text fields each, with their appearances: what a form of many pages
// costs per page as more of its pages are loaded.
bool MakeForms(const std::string& path, int pages)
{
    constexpr int kFieldsPerPage = 10;
    PdfWriter w = PdfWriter::Pages(pages);
    const int font = w.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string fields;
    for (int page = 1; page <= pages; ++page) {
        std::string annots;
        for (int i = 0; i < kFieldsPerPage; ++i) {
            const std::string value = std::to_string(page) + "." + std::to_string(i);
            const int ap = w.Next();
            w.SetStream(ap,
                        "<< /Type /XObject /Subtype /Form /BBox [0 0 200 20] /Resources << "
                        "/Font << /F1 " +
                            std::to_string(font) + " 0 R >> >> >>",
                        "/Tx BMC BT /F1 10 Tf 2 6 Td (value " + value + ") Tj ET EMC");
            const int y = 700 - 60 * i;
            const int widget = w.Add(
                "<< /Type /Annot /Subtype /Widget /FT /Tx /T (f" + value + ") /V (value " + value +
                ") /Rect [72 " + std::to_string(y) + " 272 " + std::to_string(y + 20) +
                "] /F 4 /DA (/Helv 10 Tf 0 g) /AP << /N " + std::to_string(ap) + " 0 R >> >>");
            annots += std::to_string(widget) + " 0 R ";
        }
        fields += annots;
        w.Set(2 + page,
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [" + annots + "] >>");
    }
    w.Set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + fields +
                 "] /DA (/Helv 10 Tf 0 g) /DR << /Font << /Helv " + std::to_string(font) +
                 " 0 R >> >> >> >>");
    return w.Write(path);
}

std::vector<std::string> SplitList(const std::string& list, char separator)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = list.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(list.substr(from, at - from));
    parts.push_back(list.substr(from));
    return parts;
}

bool Prepare()
{
    Setup& s = Shared();
    if (const char* v = std::getenv("ZELVANE_BENCH_PAGES")) s.pages = std::atoi(v);
    if (s.pages < 1) return false;
    const std::string base = s.dir.Path() + "/";
    if (!MakePlain(base + "plain.pdf", s.pages) ||
        !MakeTypeset(base + "manual.pdf", s.pages, false) ||
        !MakeTypeset(base + "figures.pdf", s.pages, true) ||
        !MakeForms(base + "forms.pdf", s.pages))
        return false;
    s.documents = {{"plain", base + "plain.pdf"},
                   {"manual", base + "manual.pdf"},
                   {"figures", base + "figures.pdf"},
                   {"forms", base + "forms.pdf"}};
    // Documents of the machine's own (manuals, say) join them, named by their file names.
    if (const char* v = std::getenv("ZELVANE_BENCH_FILES")) {
        for (const std::string& file : SplitList(v, ':')) {
            const size_t slash = file.rfind('/');
            std::string name = file.substr(slash == std::string::npos ? 0 : slash + 1);
            name = name.substr(0, name.rfind('.'));
            if (!file.empty()) s.documents.push_back({name, file});
        }
    }
    return true;
}

void RenderOurs(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        WCHAR* wpath = str::ToWide(path.c_str(), CP_UTF8);
        std::unique_ptr<PdfEngine> engine(PdfEngine::CreateFromFile(wpath));
        free(wpath);
        if (!engine) {
            state.SkipWithError("cannot open");
            return;
        }
        for (int page = 1; page <= engine->PageCount(); ++page) {
            std::unique_ptr<RenderedBitmap> bmp(engine->RenderBitmap(page, 1.0f, 0));
            if (!bmp) {
                state.SkipWithError("cannot render");
                return;
            }
            benchmark::DoNotOptimize(bmp.get());
        }
    }
}

// What the viewer's window hears from its model: that a rendered page can be painted now, and
// which pages to ask the cache for (the pages in view and their neighbours), as the window asks.
class RepaintSignal : public DisplayModelCallback {
public:
    DisplayModel* dm = nullptr;
    RenderCache* cache = nullptr;

    void PageChanged(int) override {}
    void Repaint() override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++repaints;
        }
        changed.notify_all();
    }
    void UpdateScrollBars(SizeI) override {}
    void RequestRendering(int pageNo) override
    {
        if (dm == nullptr || cache == nullptr) return;
        if (!dm->PageVisible(pageNo) && !dm->NearbyPageVisible(pageNo)) return;
        cache->RequestRendering(dm, pageNo);
    }
    void ReleaseRenderRequests(DisplayModel* model) override
    {
        if (model == nullptr || cache == nullptr) return;
        cache->CancelRendering(model);
        cache->FreePage(model);
    }

    // Waits for the next repaint after seen; false after a minute without one.
    bool WaitPast(unsigned seen)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::minutes(1), [&] { return repaints > seen; });
    }
    unsigned Repaints()
    {
        std::lock_guard<std::mutex> guard(lock);
        return repaints;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    unsigned repaints = 0;
};

// Page after page at 100 %, one page in view, as a person pages through a document.
void RenderViewer(benchmark::State& state, const std::string& path)
{
    const SizeI view{1200, 1200};
    for (auto _ : state) {
        WCHAR* wpath = str::ToWide(path.c_str(), CP_UTF8);
        PdfEngine* engine = PdfEngine::CreateFromFile(wpath);
        free(wpath);
        if (engine == nullptr) {
            state.SkipWithError("cannot open");
            return;
        }
        RepaintSignal window;
        auto dm = std::make_unique<DisplayModel>(engine, kEngineTypePdf, &window);
        dm->SetInitialViewSettings(DM_SINGLE_PAGE, 1, view, 72);
        dm->Relayout(100.0f, 0);
        auto cache = std::make_unique<RenderCache>();
        window.dm = dm.get();
        window.cache = cache.get();
        HDC canvas = CreateCompatibleDC(nullptr);
        HBITMAP pixels = CreateCompatibleBitmap(nullptr, view.dx, view.dy);
        HGDIOBJ previous = SelectObject(canvas, pixels);
        const RectI bounds{0, 0, view.dx, view.dy};
        bool ok = true;
        for (int page = 1; ok && page <= engine->PageCount(); ++page) {
            dm->GoToPage(page, 0);
            PageInfo info;
            for (;;) {
                const unsigned seen = window.Repaints();
                ok = dm->PageInfoSnapshot(page, &info);
                const DWORD painted =
                    ok ? cache->Paint(canvas, bounds, dm.get(), page, info, nullptr)
                       : RenderCache::kRenderFailed;
                if (painted == 0) break;
                ok = painted != RenderCache::kRenderFailed &&
                     painted != RenderCache::kNothingPainted && window.WaitPast(seen);
                if (!ok) break;
            }
        }
        SelectObject(canvas, previous);
        DeleteObject(pixels);
        DeleteDC(canvas);
        // The cache goes before the model it may still point at.
        window.cache = nullptr;
        cache.reset();
        dm.reset();
        if (!ok) {
            state.SkipWithError("the viewer's render path failed");
            return;
        }
    }
}

// The least a viewer does with a page beyond drawing it: its pixels put into a window's canvas
// (the page at the canvas's top left), a 24-bit section blitted as the viewer blits its pages.
class Canvas {
public:
    explicit Canvas(SizeI size)
        : m_size(size), m_dc(CreateCompatibleDC(nullptr)), m_source(CreateCompatibleDC(nullptr)),
          m_pixels(CreateCompatibleBitmap(nullptr, size.dx, size.dy))
    {
        m_previous = SelectObject(m_dc, m_pixels);
    }
    ~Canvas()
    {
        SelectObject(m_dc, m_previous);
        DeleteObject(m_pixels);
        DeleteDC(m_source);
        DeleteDC(m_dc);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool Show(HBITMAP page, int w, int h)
    {
        HGDIOBJ previous = SelectObject(m_source, page);
        const bool ok = BitBlt(m_dc, 0, 0, std::min(w, m_size.dx), std::min(h, m_size.dy), m_source,
                               0, 0, SRCCOPY) != FALSE;
        SelectObject(m_source, previous);
        return ok;
    }

private:
    SizeI m_size;
    HDC m_dc, m_source;
    HBITMAP m_pixels;
    HGDIOBJ m_previous = nullptr;
};

// One page at a time from the thread that draws it to the one that shows it, each waiting for
// the other, as the viewer's render thread and window do.
class PageHandoff {
public:
    // The drawing side: returns once the page has been shown.
    void Hand(HBITMAP page, int w, int h)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_page = {page, w, h};
        m_waiting = true;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return !m_waiting; });
    }
    void Finish()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_finished = true;
        m_changed.notify_all();
    }
    // The showing side: shows pages until the drawing side finishes; false when one failed.
    bool ShowAll(Canvas& canvas)
    {
        bool ok = true;
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_changed.wait(guard, [&] { return m_waiting || m_finished; });
            if (!m_waiting) return ok;
            ok = canvas.Show(m_page.bitmap, m_page.w, m_page.h) && ok;
            m_waiting = false;
            m_changed.notify_all();
        }
    }

private:
    struct Page {
        HBITMAP bitmap = nullptr;
        int w = 0, h = 0;
    };
    std::mutex m_lock;
    std::condition_variable m_changed;
    Page m_page;
    bool m_waiting = false, m_finished = false;
};

using ShownPage = std::function<void(HBITMAP page, int w, int h)>;

// A pixmap for the page: MuPDF's own, or, for a page to be shown, drawn in blue-green-red into
// a 24-bit section, which *section takes.
fz_pixmap* NewPagePixmap(fz_context* ctx, const fz_irect& box, bool forShowing, HBITMAP* section)
{
    if (!forShowing) return fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), box, nullptr, 0);
    const int w = box.x1 - box.x0, h = box.y1 - box.y0;
    const BITMAPINFO info = TopDownDib(w, h, 24);
    void* bits = nullptr;
    *section = CreateUnfilledDIBSection(&info, &bits);
    if (*section == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, "no section");
    fz_pixmap* pix = fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), w, h, nullptr, 0,
                                             (w * 3 + 3) & ~3, static_cast<unsigned char*>(bits));
    fz_set_pixmap_resolution(ctx, pix, 72, 72);
    pix->x = box.x0;
    pix->y = box.y0;
    return pix;
}

// MuPDF's own loop, as its draw tool runs it: a context of its own for each run, as the engine
// opens each run's document with its own (a context kept from run to run would come with its
// glyphs already drawn). Each page drawn goes to shown when there is one.
bool RunMuPdfLoop(const char* path, const ShownPage& shown)
{
    FzContextPtr owner(fz_new_context(nullptr, nullptr, kFitzStoreLimit));
    fz_context* ctx = owner.get();
    if (ctx == nullptr) return false;
    fz_register_document_handlers(ctx);
    return FzGuard(ctx, [&] {
        fz_document* doc = fz_open_document(ctx, path);
        fz_try(ctx)
        {
            const int count = fz_count_pages(ctx, doc);
            // Live across the page's own fz_try: kept in memory, not in a register.
            for (volatile int i = 0; i < count;) {
                fz_page* page = fz_load_page(ctx, doc, i);
                fz_display_list* list = nullptr;
                fz_device* dev = nullptr;
                fz_pixmap* pix = nullptr;
                HBITMAP section = nullptr;
                fz_var(list);
                fz_var(dev);
                fz_var(pix);
                fz_var(section);
                fz_try(ctx)
                {
                    const fz_rect bounds = fz_bound_page(ctx, page);
                    list = fz_new_display_list(ctx, bounds);
                    dev = fz_new_list_device(ctx, list);
                    fz_run_page(ctx, page, dev, fz_identity, nullptr);
                    fz_close_device(ctx, dev);
                    fz_drop_device(ctx, dev);
                    dev = nullptr;
                    pix = NewPagePixmap(ctx, fz_round_rect(bounds), bool(shown), &section);
                    fz_clear_pixmap_with_value(ctx, pix, 255);
                    dev = fz_new_draw_device(ctx, fz_identity, pix);
                    fz_run_display_list(ctx, list, dev, fz_identity, bounds, nullptr);
                    fz_close_device(ctx, dev);
                    benchmark::DoNotOptimize(fz_pixmap_samples(ctx, pix));
                    if (shown)
                        shown(section, fz_pixmap_width(ctx, pix), fz_pixmap_height(ctx, pix));
                }
                fz_always(ctx)
                {
                    fz_drop_device(ctx, dev);
                    fz_drop_pixmap(ctx, pix);
                    if (section != nullptr) DeleteObject(section);
                    fz_drop_display_list(ctx, list);
                    fz_drop_page(ctx, page);
                }
                fz_catch(ctx) fz_rethrow(ctx);
                i = i + 1;
            }
        }
        fz_always(ctx) fz_drop_document(ctx, doc);
        fz_catch(ctx) fz_rethrow(ctx);
    });
}

void RenderMuPdf(benchmark::State& state, const std::string& file)
{
    for (auto _ : state) {
        if (!RunMuPdfLoop(file.c_str(), nullptr)) {
            state.SkipWithError("MuPDF failed");
            return;
        }
    }
}

// What any viewer that draws pages on a thread of their own adds to MuPDF's loop at the least:
// each page, as MuPDF draws it, handed to the benchmark's thread and blitted onto a canvas the
// size of the viewer benchmark's. With sameThread the drawing thread blits the page itself,
// which tells what handing it over costs.
void RenderMuPdfShown(benchmark::State& state, const std::string& file, bool sameThread)
{
    for (auto _ : state) {
        Canvas canvas({1200, 1200});
        bool drawn = false, shown = true;
        if (sameThread) {
            drawn = RunMuPdfLoop(file.c_str(), [&](HBITMAP page, int w, int h) {
                shown = canvas.Show(page, w, h) && shown;
            });
        } else {
            PageHandoff handoff;
            std::thread drawing([&] {
                drawn = RunMuPdfLoop(file.c_str(),
                                     [&](HBITMAP page, int w, int h) { handoff.Hand(page, w, h); });
                handoff.Finish();
            });
            shown = handoff.ShowAll(canvas);
            drawing.join();
        }
        if (!drawn || !shown) {
            state.SkipWithError("MuPDF's loop or the canvas failed");
            return;
        }
    }
}

struct ProgramTimes {
    double wall = -1; // seconds from its start to its end
    double cpu = -1;  // its user and system time
};

// Runs a program with its output thrown away; negative times when it cannot be started or fails.
ProgramTimes RunProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// The process's own CPU time is what is compared: on a shared machine the wall time mostly
// tells how long it waited for a processor. The wall time is reported beside it.
void RunProcess(benchmark::State& state, const std::vector<std::string>& args)
{
    for (auto _ : state) {
        const ProgramTimes t = RunProgram(args);
        if (t.cpu < 0) {
            state.SkipWithError("the program failed");
            return;
        }
        state.SetIterationTime(t.cpu);
        state.counters["wall_s"] = t.wall;
    }
}

double Best(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

void Register()
{
    for (const Document& d : Shared().documents) {
        benchmark::RegisterBenchmark((d.name + "/ours").c_str(), RenderOurs, d.path)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((d.name + "/mupdf").c_str(), RenderMuPdf, d.path)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const Document& d : Shared().documents) {
        benchmark::RegisterBenchmark((d.name + "-viewer/ours").c_str(), RenderViewer, d.path)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
        benchmark::RegisterBenchmark((d.name + "-viewer/mupdf").c_str(), RenderMuPdf, d.path)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
        for (const bool sameThread : {false, true})
            benchmark::RegisterBenchmark(
                (d.name + (sameThread ? "-viewer/mupdf-painted" : "-viewer/mupdf-shown")).c_str(),
                RenderMuPdfShown, d.path, sameThread)
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
    }
    for (const Document& d : Shared().documents) {
        const std::vector<std::vector<std::string>> runs = {
            {ZELVANE_PDFTOOL_PROGRAM, "render", d.path, "--all"},
            {"mutool", "draw", "-q", "-c", "rgb", "-o", "/dev/null", "-F", "pnm", d.path}};
        for (size_t i = 0; i < runs.size(); ++i)
            benchmark::RegisterBenchmark(
                (d.name + "-process/" + (i == 0 ? "ours" : "mupdf")).c_str(), RunProcess, runs[i])
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(kProcessRuns)
                ->ComputeStatistics("best", Best)
                ->ReportAggregatesOnly();
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!Prepare()) {
        std::fprintf(stderr, "bench_pdf_render: cannot make the documents\n");
        return 1;
    }
    Register();
    RatioReporter reporter("mupdf");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
