// zelvane-ebook: the e-book readers run over a book file, to look at what they make of it.
// Exit status: 0 done, 1 the book does not load, 2 bad usage.
#include "pdf/base/ChmDoc.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/mui/Mui.h"
#include "pdf/ebook/DocRef.h"
#include "pdf/ebook/EbookDoc.h"
#include "pdf/ebook/EbookFormatter.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/ebook/MobiDoc.h"
#include "pdf/engine/FzImgReader.h"
#include "platform/core/StringConv.h"
#include "platform/ui/ObjStream.h"
#include "tools/common/Version.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

// A PNG of the bitmap (also the picture of chm-show).
bool WritePng(Gdiplus::Bitmap& bmp, const std::string& file);

namespace {

// Printed on standard error together with status 2, which keeps standard output for results.
const char* const kUsage =
    "usage: zelvane-ebook COMMAND FILE [ARGS]\n\n"
    "commands:\n"
    "  html FILE     the book's HTML text\n"
    "  images FILE   its images: index, name, length, format (or why a record was skipped)\n"
    "  props FILE    its document properties\n"
    "  info FILE     kind, and for MOBI books type, compression, encoding, text records,\n"
    "                trailing entries, first image and cover records\n"
    "  pages FILE WxH [--font FACE SIZE] [--method 0|1|2]\n"
    "                the book laid out on pages of W x H pixels: one line per instruction\n"
    "                (page, the page's byte offset in the HTML, kind, box, and the text,\n"
    "                link target or anchor name), then the page count\n"
    "  draw FILE WxH PAGE OUT.png [--boxes] [--font FACE SIZE] [--method 0|1|2]\n"
    "                page PAGE (from 1), black on white, into a PNG of W x H pixels\n"
    "  browse DIR [START] [--once]\n"
    "                DIR's START (index.htm) in a window, its files served through \"its\";\n"
    "                prints each call of the window's callback (--once: ends after a page)\n"
    "  chm FILE      a CHM file's title, start page, code page, creator, its contents with\n"
    "                levels and page numbers, its index and its page list\n"
    "  chm-get FILE PATH\n"
    "                the bytes of one object of a CHM file, to standard output\n"
    "  chm-show FILE [PAGE] [--once] [--shot OUT.png]\n"
    "                a CHM file's page PAGE (1) in a window through \"its\"; prints each page\n"
    "                change, external link and download (--once: ends once PAGE is shown,\n"
    "                --shot: its picture into a PNG first)\n"
    "FILE is read by its name: .epub, .fb2 .fb2z .zfb2 .fb2.zip, .mobi .prc\n";

// Declared ahead because PrintPages uses it above its definition.
std::string Utf8(const WCHAR* s);

// PrintPages indexes this with the value of InstrType, so the order must match that enum. A type
// added there needs a name here, or the lookup reads past the end.
const char* const kInstrNames[] = {"string", "space", "fixed-space", "line",   "font",
                                   "image",  "link",  "link-end",    "anchor", "rtl-string"};

// The options of the layout commands.
struct LayoutOptions {
    // Page width and height in pixels.
    int dx = 0, dy = 0;
    // Empty keeps the font that MakeFormatterArgs chose; fontSize is used only together with a
    // name.
    std::u16string fontName;
    float fontSize = 0;
    // Used for laying out and for drawing alike, so that the text is drawn by the method it was
    // measured with.
    int method = 2;
    bool boxes = false;
    std::vector<std::string> rest; // the arguments that are no options
};

// Options may stand before, between or after the plain arguments. "600x800 3 out.png --font
// Georgia 12" leaves rest with "600x800", "3" and "out.png", and the first of them is read as the
// size. False means bad usage; o may then be partly filled.
bool ParseLayoutOptions(int argc, char** argv, int first, LayoutOptions* o)
{
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        // Needs both values. A --font with fewer falls through to the test for unknown options and
        // is refused there.
        if (a == "--font" && i + 2 < argc) {
            HeapPtr<WCHAR> face(str::ToWide(argv[i + 1], CP_UTF8));
            if (face == nullptr) return false;
            o->fontName = face.get();
            o->fontSize = std::strtof(argv[i + 2], nullptr);
            // Written as a negation so that NaN is refused too; text that is no number gives 0 and
            // fails as well.
            if (!(o->fontSize > 0)) return false;
            i += 2;
        } else if (a == "--method" && i + 1 < argc) {
            std::string m = argv[++i];
            if (m != "0" && m != "1" && m != "2") return false;
            // The check above leaves a single digit, so "2" gives 2.
            o->method = m[0] - '0';
        } else if (a == "--boxes") {
            o->boxes = true;
        } else if (a.rfind("--", 0) == 0) {
            // A mistyped option fails here instead of being taken for a page number or file name.
            return false;
        } else {
            o->rest.push_back(a);
        }
    }
    if (o->rest.empty()) return false;
    const char* size = o->rest[0].c_str();
    char* end = nullptr;
    // For "600x800" the first number must stop at the "x" and the second at the end of the text.
    // "600x" fails because no digits follow, "600x800y" because something is left over.
    long dx = std::strtol(size, &end, 10);
    if (end == size || *end != 'x') return false;
    const char* second = end + 1;
    long dy = std::strtol(second, &end, 10);
    // The range is checked while the values are still long, so the casts to int below cannot lose
    // anything. Zero passes here; DrawPage asks for at least 1.
    if (end == second || *end != 0 || dx < 0 || dy < 0 || dx > 100000 || dy > 100000) return false;
    o->dx = static_cast<int>(dx);
    o->dy = static_cast<int>(dy);
    return true;
}

// The book's pages, all or the first maxPages; the pool holds the texts the pages point to.
std::vector<std::unique_ptr<LayoutPage>> LayOut(const DocRef& ref, const LayoutOptions& o,
                                                PoolAllocator* pool,
                                                size_t maxPages = static_cast<size_t>(-1))
{
    std::vector<std::unique_ptr<LayoutPage>> pages;
    std::unique_ptr<FormatterArgs> args = MakeFormatterArgs(ref, o.dx, o.dy, pool);
    if (!o.fontName.empty()) {
        // Name and size are replaced together; otherwise the defaults for this book stay.
        args->fontName = o.fontName;
        args->fontSize = o.fontSize;
    }
    args->textRenderMethod = static_cast<mui::TextRenderMethod>(o.method);
    std::unique_ptr<HtmlFormatter> formatter(NewFormatterForDoc(ref, *args));
    // Without a formatter the list is empty, which PrintPages reports as "pages: 0".
    if (formatter == nullptr) return pages;
    // NextPage hands over a page the caller must delete, hence the unique_ptr, and null after the
    // last one. The limit is tested first, so no page beyond maxPages is laid out.
    while (pages.size() < maxPages) {
        LayoutPage* page = formatter->NextPage();
        if (page == nullptr) break;
        pages.emplace_back(page);
    }
    return pages;
}

int PrintPages(const DocRef& ref, const LayoutOptions& o)
{
    // Must stand before the pages: locals are destroyed in reverse order, and the pages point to
    // texts in the pool.
    PoolAllocator pool;
    auto pages = LayOut(ref, o, &pool);
    for (size_t n = 0; n < pages.size(); ++n) {
        for (const LayoutInstruction& i : pages[n]->instructions) {
            char box[128];
            // %g drops needless zeros: 12.50 prints as 12.5 and 40.0 as 40.
            std::snprintf(box, sizeof box, "%g %g %g %g", i.bbox.X, i.bbox.Y, i.bbox.Width,
                          i.bbox.Height);
            std::cout << n + 1 << "\t" << pages[n]->reparseIdx << "\t"
                      << kInstrNames[static_cast<int>(i.type)] << "\t" << box << "\t";
            // The order of the tests decides the last column. An image shows only its byte count,
            // never its data, and other text is written by its length, not up to a terminator.
            if (i.type == InstrType::SetFont && i.font != nullptr)
                std::cout << Utf8(i.font->name) << " " << i.font->sizePt << " " << i.font->style;
            else if (i.type == InstrType::Image)
                std::cout << i.len << " bytes";
            else if (i.str != nullptr)
                std::cout.write(i.str, static_cast<std::streamsize>(i.len));
            std::cout << "\n";
        }
    }
    std::cout << "pages: " << pages.size() << "\n";
    return 0;
}

int DrawPage(const DocRef& ref, const LayoutOptions& o)
{
    int pageNo = 0;
    // The three are size, page and output file. With another count pageNo stays 0, and the check
    // below answers with the usage text.
    if (o.rest.size() == 3) pageNo = std::atoi(o.rest[1].c_str());
    if (pageNo < 1 || o.dx < 1 || o.dy < 1) {
        std::cerr << kUsage;
        return 2;
    }
    PoolAllocator pool;
    // The pages up to the one drawn only: a book may be far longer.
    auto pages = LayOut(ref, o, &pool, static_cast<size_t>(pageNo));
    // LayOut stops early only when the book ends, so the count is then the book's true length:
    // page 50 of a 12-page book reports 12 pages.
    if (static_cast<size_t>(pageNo) > pages.size()) {
        std::cerr << "zelvane-ebook: the book has " << pages.size() << " pages\n";
        return 1;
    }
    Gdiplus::Bitmap bmp(o.dx, o.dy, Gdiplus::PixelFormat32bppARGB);
    {
        // The inner block ends the drawing objects before WritePng reads the bitmap; the text
        // renderer, made from g, goes before g.
        Gdiplus::Graphics g(&bmp);
        mui::SetQualityModes(&g);
        // Fully opaque white, so the PNG has no transparent background.
        g.Clear(Gdiplus::Color(0xFFFFFFFF));
        std::unique_ptr<mui::ITextRender> r(
            mui::CreateTextRender(static_cast<mui::TextRenderMethod>(o.method), &g));
        if (r == nullptr) return 1;
        r->SetTextBgColor(0xFFFFFFFF); // GDI fills the text's cell
        // PAGE counts from 1 and the vector from 0.
        DrawLayoutPage(&g, r.get(), pages[static_cast<size_t>(pageNo) - 1]->instructions, 0, 0,
                       o.boxes, 0xFF000000);
    }
    if (!WritePng(bmp, o.rest[2])) {
        std::cerr << "zelvane-ebook: cannot write " << o.rest[2] << "\n";
        return 1;
    }
    return 0;
}

std::string Utf8(const WCHAR* s)
{
    // ToUtf8 returns a heap buffer; HeapPtr frees it once the text has been copied into the
    // result.
    HeapPtr<char> text(str::ToUtf8(s));
    return text != nullptr ? text.get() : "";
}

std::string ImageFormat(const char* data, size_t len)
{
    const WCHAR* ext = data != nullptr ? GetImageFileExt(data, len) : nullptr;
    // The + 1 skips the first character of the extension, so ".png" prints as "png".
    return ext != nullptr ? Utf8(ext + 1) : "unknown";
}

const char* KindName(UINT kind)
{
    switch (kind) {
    case DocRef::Kind_Epub: return "EPUB";
    case DocRef::Kind_Fb2: return "FB2";
    case DocRef::Kind_Mobi: return "MOBI";
    default: return "none";
    }
}

// ref.kind tells which class ref.doc points to, and a cast to another one would be undefined
// behaviour. The same rule holds in PrintImages, PrintProps and PrintInfo.
int PrintHtml(const DocRef& ref)
{
    size_t len = 0;
    const char* html = nullptr;
    if (ref.kind == DocRef::Kind_Epub) html = static_cast<EpubDoc*>(ref.doc)->GetHtmlData(&len);
    if (ref.kind == DocRef::Kind_Fb2) html = static_cast<Fb2Doc*>(ref.doc)->GetHtmlData(&len);
    if (ref.kind == DocRef::Kind_Mobi) html = static_cast<MobiDoc*>(ref.doc)->GetHtmlData(&len);
    // Written by length and unchanged, without an added line break, so the output can be saved as
    // the HTML itself.
    std::fwrite(html, 1, len, stdout);
    return 0;
}

int PrintImages(const DocRef& ref)
{
    if (ref.kind == DocRef::Kind_Epub) {
        auto* doc = static_cast<EpubDoc*>(ref.doc);
        for (size_t i = 0; i < doc->ImageCount(); ++i) {
            ImageData* img = doc->ImageAt(i);
            std::cout << i << "\t" << img->name << "\t";
            // An image without data keeps its line and index; a negative idx tells a missing
            // archive entry from one that could not be read.
            if (img->data == nullptr)
                std::cout << "skipped: " << (img->idx < 0 ? "not in the archive" : "unreadable");
            else
                std::cout << img->len << "\t" << ImageFormat(img->data, img->len);
            std::cout << "\n";
        }
    } else if (ref.kind == DocRef::Kind_Fb2) {
        auto* doc = static_cast<Fb2Doc*>(ref.doc);
        // Here the cover is known by its name, so it is compared as text; it may be null when
        // there is none.
        const char* cover = doc->GetCoverImage();
        for (size_t i = 0; i < doc->ImageCount(); ++i) {
            ImageData* img = doc->ImageAt(i);
            std::cout << i << "\t" << img->name << "\t" << img->len << "\t"
                      << ImageFormat(img->data, img->len)
                      << (cover != nullptr && std::strcmp(cover, img->name) == 0 ? "\tcover" : "")
                      << "\n";
        }
    } else {
        auto* doc = static_cast<MobiDoc*>(ref.doc);
        const MobiImage* cover = doc->GetCoverImage();
        const auto& images = doc->Images();
        for (size_t i = 0; i < images.size(); ++i) {
            // Has to be a reference: the cover is recognised by its address below, and a copy
            // would never match.
            const MobiImage& img = images[i];
            // The record number counts from the first image record: with imageFirstRec 10, image 2
            // is record 12.
            std::cout << i << "\trecord " << doc->imageFirstRec + i << "\t";
            if (img.data == nullptr)
                std::cout << "skipped: " << img.skipped;
            else
                std::cout << img.len << "\t" << ImageFormat(img.data, img.len)
                          << (&img == cover ? "\tcover" : "");
            std::cout << "\n";
        }
    }
    return 0;
}

int PrintProps(const DocRef& ref)
{
    static const struct {
        int prop;
        const char* label;
    } kRows[] = {
        {Prop_Title, "Title"},
        {Prop_Subject, "Subject"},
        {Prop_Author, "Author"},
        {Prop_Copyright, "Copyright"},
        {Prop_CreationDate, "Created"},
        {Prop_ModificationDate, "Modified"},
        {Prop_CreatorApp, "Application"},
    };
    // The rows set the order of the output, and a property the book lacks gives no line.
    for (const auto& row : kRows) {
        HeapPtr<char> value;
        if (ref.kind == DocRef::Kind_Epub)
            value.reset(str::Dup(static_cast<EpubDoc*>(ref.doc)->GetProperty(row.prop)));
        else if (ref.kind == DocRef::Kind_Fb2)
            value.reset(str::Dup(static_cast<Fb2Doc*>(ref.doc)->GetProperty(row.prop)));
        else
            value.reset(static_cast<MobiDoc*>(ref.doc)->GetPropertyUtf8(row.prop));
        if (value != nullptr) std::cout << row.label << ": " << value.get() << "\n";
    }
    return 0;
}

int PrintInfo(const DocRef& ref)
{
    std::cout << "kind: " << KindName(ref.kind) << "\n";
    if (ref.kind == DocRef::Kind_Epub) {
        auto* doc = static_cast<EpubDoc*>(ref.doc);
        std::cout << "table of contents: " << Utf8(doc->GetTocPath())
                  << (doc->IsTocNcx() ? " (NCX)" : "") << "\n"
                  << "right to left: " << (doc->IsRtl() ? "yes" : "no") << "\n"
                  << "images: " << doc->ImageCount() << "\n";
    } else if (ref.kind == DocRef::Kind_Fb2) {
        auto* doc = static_cast<Fb2Doc*>(ref.doc);
        // The cover name is replaced by an empty text when null, since streaming a null char
        // pointer is undefined behaviour.
        std::cout << "zipped: " << (doc->IsZipped() ? "yes" : "no") << "\n"
                  << "images: " << doc->ImageCount() << "\n"
                  << "cover: " << (doc->GetCoverImage() != nullptr ? doc->GetCoverImage() : "")
                  << "\n";
    } else {
        auto* doc = static_cast<MobiDoc*>(ref.doc);
        // Indexed by docType, so the order must match that enum.
        static const char* const kTypes[] = {"unknown", "MOBI", "PalmDoc", "TealDoc"};
        // Every value other than 1 and 2 prints as HUFF/CDIC.
        const char* compression = doc->compression == 1   ? "none"
                                  : doc->compression == 2 ? "PalmDoc"
                                                          : "HUFF/CDIC";
        std::cout << "type: " << kTypes[static_cast<int>(doc->docType)] << "\n"
                  << "compression: " << compression << "\n"
                  << "encoding: " << doc->textEncoding << "\n"
                  << "text records: " << doc->textRecordCount << "\n"
                  << "trailing entries: " << doc->trailersCount
                  << (doc->multibyte ? " and multibyte bytes" : "") << "\n"
                  << "first image record: " << doc->imageFirstRec << "\n"
                  << "cover record: " << doc->coverImageRec << "\n";
    }
    return 0;
}

} // namespace

bool WritePng(Gdiplus::Bitmap& bmp, const std::string& file)
{
    CLSID png = GetPngEncoderClsid();
    IStream* stream = nullptr;
    // The PNG is built in memory first. TRUE makes the stream free its memory at the last Release.
    if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK) return false;
    // Saving leaves the position behind the written bytes; without the Seek the loop below would
    // read nothing.
    bool ok = bmp.Save(stream, &png, nullptr) == Gdiplus::Ok &&
              stream->Seek(0, STREAM_SEEK_SET, nullptr) == S_OK;
    std::string bytes;
    char chunk[65536];
    ULONG got = 0;
    // A short read (the last chunk) answers S_FALSE.
    while (ok && stream->Read(chunk, sizeof chunk, &got) >= 0 && got > 0)
        bytes.append(chunk, got);
    stream->Release();
    // The file is opened only after this check, so a failed encoding leaves an existing file
    // untouched.
    if (!ok || bytes.empty()) return false;
    std::ofstream f(file, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

// On success the caller has to call ref.Free() when done; on failure the message is already
// printed.
bool LoadBook(const char* file, DocRef& ref)
{
    HeapPtr<WCHAR> path(str::ToWide(file, CP_UTF8));
    ref.LoadFromFile(path.get());
    if (ref.doc != nullptr) return true;
    std::cerr << "zelvane-ebook: " << file << " does not load as an e-book\n";
    return false;
}

int LayoutCommand(int argc, char** argv)
{
    std::string command = argv[1];
    LayoutOptions o;
    // Parsed before the book is loaded, so bad usage costs no loading. "pages" allows the size
    // alone, while the arguments of "draw" are counted in DrawPage.
    if (!ParseLayoutOptions(argc, argv, 3, &o) || (command == "pages" && o.rest.size() != 1)) {
        std::cerr << kUsage;
        return 2;
    }
    DocRef ref;
    if (!LoadBook(argv[2], ref)) return 1;
    ULONG_PTR gdiplus = 0;
    Gdiplus::GdiplusStartupInput input;
    // GDI+ has to run before mui and the layout use it, and the shutdown below goes in reverse. By
    // then PrintPages or DrawPage has returned and its fonts, bitmaps and pages are gone.
    Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr);
    mui::Initialize();
    int rc = command == "pages" ? PrintPages(ref, o) : DrawPage(ref, o);
    std::cout.flush();
    mui::Destroy();
    Gdiplus::GdiplusShutdown(gdiplus);
    ref.Free();
    return rc;
}

int BrowseCommand(int argc, char** argv);
int ChmShowCommand(int argc, char** argv);

// Prints index entries as ParseToc visits them, without collecting anything; an entry with no URL
// shows "-".
class ChmIndexPrinter : public EbookTocVisitor {
public:
    void Visit(const WCHAR* name, const WCHAR* url, int level) override
    {
        std::cout << "index " << level << " " << Utf8(name) << " -> " << (url ? Utf8(url) : "-")
                  << "\n";
    }
};

// chm FILE and chm-get FILE PATH. Archive paths are only looked up in the archive, never used as
// file names.
int ChmCommand(int argc, char** argv)
{
    std::string command = argv[1];
    // main only makes sure of three arguments, so the exact count for each command is checked
    // here; argv[3] exists only for chm-get.
    if ((command == "chm" && argc != 3) || (command == "chm-get" && argc != 4)) {
        std::cerr << kUsage;
        return 2;
    }
    HeapPtr<WCHAR> path(str::ToWide(argv[2], CP_UTF8));
    std::unique_ptr<ChmDoc> doc(ChmDoc::CreateFromFile(path.get()));
    if (!doc) {
        std::cerr << "zelvane-ebook: " << argv[2] << " is no readable CHM file\n";
        return 1;
    }
    if (command == "chm-get") {
        size_t len = 0;
        ChmDoc::ReadFailure why = ChmDoc::ReadFailure::None;
        // Null means failure, and why then selects the message. The buffer is owned here and freed
        // on return.
        HeapPtr<unsigned char> data(doc->GetData(argv[3], &len, &why));
        if (!data) {
            std::cerr << "zelvane-ebook: ";
            switch (why) {
            case ChmDoc::ReadFailure::TooLarge:
                std::cerr << argv[3] << " is larger than " << ChmDoc::kMaxObjectSize << " bytes";
                break;
            case ChmDoc::ReadFailure::Damaged:
                std::cerr << argv[3] << " is damaged: its compressed data (LZX) does not decode";
                break;
            case ChmDoc::ReadFailure::NoMemory: std::cerr << "no memory for " << argv[3]; break;
            default: std::cerr << "no object " << argv[3]; break;
            }
            std::cerr << "\n";
            return 1;
        }
        // Objects may hold zero bytes, so they are written by length, with nothing before or after
        // them.
        std::cout.write(reinterpret_cast<const char*>(data.get()),
                        static_cast<std::streamsize>(len));
        return 0;
    }
    // Stands in for paths the file does not have, as a null pointer cannot be made into a
    // std::string.
    auto text = [](const char* s) { return std::string(s != nullptr ? s : "-"); };
    HeapPtr<WCHAR> title(doc->GetProperty(0)), creator(doc->GetProperty(6));
    std::cout << "title " << (title ? Utf8(title.get()) : "-") << "\nhome " << text(doc->homePath)
              << "\ncodepage " << doc->codepage << "\ncreator "
              << (creator ? Utf8(creator.get()) : "-") << "\ncontents " << text(doc->tocPath)
              << "\nindex " << text(doc->indexPath) << "\n";
    WStrHashList pages;
    // The home page goes in before the contents are parsed, which makes it the first entry of the
    // list.
    if (WCHAR* home = str::ToWide(doc->homePath, CP_ACP)) pages.Append(home);
    PoolAllocator pool;
    Vec<ChmTocBuilder::TraceItem> trace;
    {
        // The builder shares the page list and the trace, so both are printed only after the
        // parse. The pool is declared outside this block and lives until the entries have been
        // printed.
        ChmTocBuilder builder(doc.get(), &pages, &trace, &pool);
        doc->ParseToc(&builder, doc->tocPath, false);
    }
    for (const ChmTocBuilder::TraceItem& t : trace)
        std::cout << "toc " << t.level << " page " << t.pageNo << " " << Utf8(t.title) << " -> "
                  << (t.url ? Utf8(t.url) : "-") << "\n";
    ChmIndexPrinter index;
    // The index is optional. Its entries go straight to the printer, so unlike the contents they
    // carry no page numbers.
    if (doc->indexPath != nullptr) doc->ParseToc(&index, doc->indexPath, true);
    // Numbers start at 1, so the home page, when there is one, is page 1.
    for (size_t i = 0; i < pages.Count(); i++)
        std::cout << "page " << i + 1 << " " << Utf8(pages.At(i)) << "\n";
    return 0;
}

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-ebook")) return 0;
    // Commands with a variable number of arguments are picked out first, since the check for
    // exactly three below would refuse them: "browse DIR START" has four.
    if (argc >= 3 && std::string(argv[1]) == "browse") return BrowseCommand(argc, argv);
    if (argc >= 3 && std::string(argv[1]) == "chm-show") return ChmShowCommand(argc, argv);
    if (argc >= 3 && (std::string(argv[1]) == "chm" || std::string(argv[1]) == "chm-get"))
        return ChmCommand(argc, argv);
    if (argc >= 4 && (std::string(argv[1]) == "pages" || std::string(argv[1]) == "draw"))
        return LayoutCommand(argc, argv);
    if (argc != 3) {
        std::cerr << kUsage;
        return 2;
    }
    std::string command = argv[1];
    // The remaining commands share one signature, so loading and freeing the book is written once
    // for all four. A name that matches none gives null and is refused before any file is opened.
    int (*print)(const DocRef&) = command == "html"     ? PrintHtml
                                  : command == "images" ? PrintImages
                                  : command == "props"  ? PrintProps
                                  : command == "info"   ? PrintInfo
                                                        : nullptr;
    if (print == nullptr) {
        std::cerr << "zelvane-ebook: unknown command " << command << "\n\n" << kUsage;
        return 2;
    }
    DocRef ref;
    if (!LoadBook(argv[2], ref)) return 1;
    int rc = print(ref);
    std::cout.flush();
    // Only after printing, because the print functions read from the document itself.
    ref.Free();
    return rc;
}
