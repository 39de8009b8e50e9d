// zelvane-pdftool text FILE PAGE [--boxes] | elements FILE PAGE | at FILE PAGE X Y
//                 save-as FILE NEW --mark TYPE,x,y,dx,dy,RRGGBBAA[,PAGE] ...
// What the engine finds on one page: its text (with each character's box), its elements in
// listing order, and the element under a point of page space; and a copy of a document with
// user marks written into it.
#include "tools/zelvane-pdftool/PageCommands.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfEngineImages.h"
#include "pdf/engine/RenderedBitmap.h"
#include "platform/core/StringConv.h"
#include "tools/zelvane-pdftool/OpenPdf.h"

#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int PageUsage()
{
    std::fprintf(stderr, "usage: zelvane-pdftool text FILE PAGE [--boxes]\n"
                         "       zelvane-pdftool elements FILE PAGE\n"
                         "       zelvane-pdftool at FILE PAGE X Y\n"
                         "       zelvane-pdftool save-as FILE NEW --mark "
                         "TYPE,x,y,dx,dy,RRGGBBAA[,PAGE] ...\n"
                         "TYPE: highlight, underline, strikeout or squiggly; PAGE: 1 when left "
                         "out.\n");
    return 2;
}

// The names follow the order of PageElementType's values, so a new type needs its name at the
// matching place. A value past the table, or a negative one turned huge by the cast, gives
// "unknown".
const char* TypeName(PageElementType type)
{
    static const char* const kNames[] = {"link", "image", "comment", "signature", "preview"};
    auto i = static_cast<size_t>(type);
    return i < std::size(kNames) ? kNames[i] : "unknown";
}

cJSON* Rect(double x, double y, double dx, double dy)
{
    const double v[] = {x, y, dx, dy};
    return cJSON_CreateDoubleArray(v, 4);
}

// The returned node has no owner yet: ElementsCommand adds it to its array, PageCommand wraps it
// in a JsonPtr. el stays the caller's. dest is written for destinations alone and size for images
// alone, while value is always there, as null if the element has none.
cJSON* ElementJson(PageElement* el)
{
    cJSON* j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "type", TypeName(el->GetType()));
    RectD r = el->GetRect();
    cJSON_AddItemToObject(j, "rect", Rect(r.x, r.y, r.dx, r.dy));
    CPtr<WCHAR> value(el->GetValue());
    if (value)
        cJSON_AddStringToObject(j, "value", Utf8(value.get()).c_str());
    else
        cJSON_AddNullToObject(j, "value");
    PageDestination* dest = el->AsDestination();
    if (dest != nullptr) cJSON_AddNumberToObject(j, "dest", static_cast<int>(dest->GetDestType()));
    if (el->GetType() == PageElementType::Image) {
        // The image's own size, as decoded; null when it cannot be.
        std::unique_ptr<RenderedBitmap> bmp(el->GetImage());
        if (bmp) {
            const int size[] = {bmp->Size().dx, bmp->Size().dy};
            cJSON_AddItemToObject(j, "size", cJSON_CreateIntArray(size, 2));
        } else {
            cJSON_AddNullToObject(j, "size");
        }
    }
    return j;
}

int TextCommand(PdfEngineImpl& engine, int pageNo, bool boxes)
{
    RectI* rawCoords = nullptr;
    CPtr<WCHAR> text(engine.ExtractPageText(pageNo, u"\n", boxes ? &rawCoords : nullptr));
    CPtr<RectI> coords(rawCoords);
    if (!text) {
        std::fprintf(stderr, "zelvane-pdftool: page %d has no text\n", pageNo);
        return 1;
    }
    if (!boxes) {
        std::fputs(Utf8(text.get()).c_str(), stdout);
        // fflush brings out a write error, such as a full disk, that buffering would hide until
        // exit.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    JsonPtr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "text", Utf8(text.get()).c_str());
    cJSON* list = cJSON_AddArrayToObject(j.get(), "boxes");
    // One box for each WCHAR up to the terminator, so boxes[i] belongs to UTF-16 unit i of the
    // text, not to a byte of the UTF-8 output.
    for (size_t i = 0; text.get()[i] != 0; ++i) {
        const RectI& r = coords.get()[i];
        cJSON_AddItemToArray(list, Rect(r.x, r.y, r.dx, r.dy));
    }
    return PrintJson(j.get());
}

int ElementsCommand(PdfEngineImpl& engine, int pageNo)
{
    std::unique_ptr<Vec<PageElement*>> elements(engine.GetElements(pageNo));
    JsonPtr j(cJSON_CreateArray());
    // A null list counts as empty and prints []. Each element is freed at the end of its turn,
    // once its JSON is built.
    for (size_t i = 0; elements && i < elements->Size(); ++i) {
        std::unique_ptr<PageElement> el(elements->At(i));
        cJSON_AddItemToArray(j.get(), ElementJson(el.get()));
    }
    return PrintJson(j.get());
}

// The marks are parsed before the file is opened, and their pages checked before anything is
// saved, so a bad mark never gets as far as writing NEW. Without --mark the list is empty and the
// copy is still saved.
int SaveAsCommand(int argc, char** argv)
{
    if (argc < 4) return PageUsage();
    Vec<PageAnnotation> marks;
    for (int i = 4; i < argc; ++i) {
        PageAnnotation mark;
        if (std::strcmp(argv[i], "--mark") != 0 || i + 1 >= argc || !ParseMark(argv[++i], &mark))
            return PageUsage();
        marks.Append(mark);
    }
    std::unique_ptr<PdfEngineImpl> engine = OpenPdf(argv[2]);
    if (!engine) return 1;
    for (size_t i = 0; i < marks.Size(); ++i)
        if (marks[i].pageNo > engine->PageCount()) {
            std::fprintf(stderr, "zelvane-pdftool: the document has %d pages\n",
                         engine->PageCount());
            return 1;
        }
    engine->UpdateUserAnnotations(&marks);
    CPtr<WCHAR> target(str::ToWide(argv[3], CP_UTF8));
    if (!target || !engine->SaveFileAs(target.get())) {
        std::fprintf(stderr, "zelvane-pdftool: %s was not written\n", argv[3]);
        return 1;
    }
    return 0;
}

} // namespace

// The whole text must be a number. strtod also reads "inf" and "nan" and turns 1e999 into
// infinity, all of which isfinite refuses. *value may be overwritten even when the result is
// false.
bool ParseNumber(const char* text, double* value)
{
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(*value);
}

bool IsWholeNumber(double v, double min, double max)
{
    return v >= min && v <= max && v == std::floor(v);
}

// Goes through a double, so "1e1" is page 10 while "2.5" is refused. The range check comes before
// the cast, which would be undefined for a value an int cannot hold. The document's page count is
// the caller's to check.
bool ParsePage(const char* text, int* pageNo)
{
    double v = 0;
    if (!ParseNumber(text, &v) || !IsWholeNumber(v, 1, 0x7fffffff)) return false;
    *pageNo = static_cast<int>(v);
    return true;
}

// TYPE,x,y,dx,dy,RRGGBBAA[,PAGE]
bool ParseMark(const char* text, PageAnnotation* mark)
{
    // Order matters: the index plus 1 is cast to PageAnnotationType, so "underline" at index 1
    // becomes value 2.
    static const char* const kTypes[] = {"highlight", "underline", "strikeout", "squiggly"};
    std::vector<std::string> parts;
    std::string part;
    // The terminator closes a part just as a comma does, so the last part is kept. Empty parts are
    // kept too: "highlight,," gives three. An empty number is later refused by ParseNumber.
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == 0) {
            parts.push_back(part);
            part.clear();
            if (*p == 0) break;
        } else {
            part += *p;
        }
    }
    if (parts.size() != 6 && parts.size() != 7) return false;
    mark->type = PageAnnotationType::None;
    for (size_t i = 0; i < std::size(kTypes); ++i)
        if (parts[0] == kTypes[i]) mark->type = static_cast<PageAnnotationType>(i + 1);
    if (mark->type == PageAnnotationType::None) return false;
    double* fields[] = {&mark->rect.x, &mark->rect.y, &mark->rect.dx, &mark->rect.dy};
    for (size_t i = 0; i < 4; ++i)
        if (!ParseNumber(parts[1 + i].c_str(), fields[i])) return false;
    if (mark->rect.dx < 0 || mark->rect.dy < 0) return false;
    const std::string& hex = parts[5];
    // strtoul alone would also accept a sign, leading blanks or 0x; eight hex digits fit the 32
    // bits it has at least.
    if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    // ff000080 gives r 255, g 0, b 0 and a 128: each shift moves one byte to the bottom and the
    // cast drops what is above it.
    const unsigned long rgba = std::strtoul(hex.c_str(), nullptr, 16);
    mark->color.r = static_cast<unsigned char>(rgba >> 24);
    mark->color.g = static_cast<unsigned char>(rgba >> 16);
    mark->color.b = static_cast<unsigned char>(rgba >> 8);
    mark->color.a = static_cast<unsigned char>(rgba);
    mark->pageNo = 1;
    return parts.size() == 6 || ParsePage(parts[6].c_str(), &mark->pageNo);
}

int PageCommand(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    // save-as goes first, since its argv[3] is the new file and not a page.
    if (command == "save-as") return SaveAsCommand(argc, argv);
    const bool boxes = command == "text" && argc == 5 && std::strcmp(argv[4], "--boxes") == 0;
    // argc counts the program and command names too: "at FILE PAGE X Y" makes 6. For text with a
    // last argument other than --boxes, 4 is wanted but argc is 5, which ends in the usage. argc
    // is compared before argv[3] is read.
    const int wanted = command == "at" ? 6 : (boxes ? 5 : 4);
    int pageNo = 0;
    if (argc != wanted || !ParsePage(argv[3], &pageNo)) return PageUsage();
    PointD pt;
    if (command == "at" && (!ParseNumber(argv[4], &pt.x) || !ParseNumber(argv[5], &pt.y)))
        return PageUsage();
    std::unique_ptr<PdfEngineImpl> engine = OpenPdf(argv[2]);
    if (!engine) return 1;
    if (pageNo > engine->PageCount()) {
        std::fprintf(stderr, "zelvane-pdftool: the document has %d pages\n", engine->PageCount());
        return 1;
    }
    if (command == "text") return TextCommand(*engine, pageNo, boxes);
    // Elements are known for loaded pages only.
    engine->LoadPage(pageNo);
    if (command == "elements") return ElementsCommand(*engine, pageNo);
    std::unique_ptr<PageElement> el(engine->GetElementAtPos(pageNo, pt));
    // No element under the point is an answer, not an error: null is printed and the exit code is
    // 0.
    if (!el) return std::puts("null") >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    JsonPtr j(ElementJson(el.get()));
    return PrintJson(j.get());
}

std::string Utf8(const WCHAR* s)
{
    CPtr<char> utf8(s != nullptr ? str::ToUtf8(s) : nullptr);
    return utf8 ? utf8.get() : "";
}

int PrintJson(const cJSON* j)
{
    CPtr<char> text(cJSON_PrintUnformatted(j));
    if (!text) return 1;
    std::puts(text.get());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Each name accepted here needs its branch in PageCommand; one without would end up in the lookup
// by point.
bool IsPageCommand(const char* command)
{
    return std::strcmp(command, "text") == 0 || std::strcmp(command, "elements") == 0 ||
           std::strcmp(command, "at") == 0 || std::strcmp(command, "save-as") == 0;
}
