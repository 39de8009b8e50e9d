// zelvane-pdftool find FILE TEXT [--case] [--backward] [--from PAGE] [--all]
//                 select FILE PAGE X Y PAGE X Y
//                 props FILE
//                 smx show FILE | smx add FILE --mark MARK... | smx remove FILE N...
// Text search and text selection as the viewer does them: find prints each match (its page and
// one rectangle per line, page units), collecting them with --all the way the control does
// (the first match, then the next until there is none); select prints the text between two
// page points, lines joined with "\r\n", and the highlight rectangles; props prints the rows of
// the document-properties window, label and value, in order; smx reads and changes the marks
// kept beside the document in FILE.smx (show lists them numbered from 1, as remove takes them).
#include "tools/zelvane-pdftool/TextCommands.h"

#include "pdf/base/PropertiesWindow.h"
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/ShowProperties.h"
#include "pdf/engine/FileModifications.h"
#include "pdf/engine/PageTextCache.h"
#include "pdf/engine/TextSearch.h"
#include "platform/core/StringConv.h"
#include "tools/zelvane-pdftool/OpenPdf.h"
#include "tools/zelvane-pdftool/PageCommands.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int TextUsage()
{
    std::fprintf(stderr,
                 "usage: zelvane-pdftool find FILE TEXT [--case] [--backward] [--from PAGE] "
                 "[--all]\n"
                 "       zelvane-pdftool select FILE PAGE X Y PAGE X Y\n"
                 "       zelvane-pdftool props FILE\n"
                 "       zelvane-pdftool smx show FILE | smx add FILE --mark "
                 "TYPE,x,y,dx,dy,RRGGBBAA[,PAGE]... | smx remove FILE N ...\n");
    return 2;
}

cJSON* RectJson(const RectI& r)
{
    const int v[] = {r.x, r.y, r.dx, r.dy};
    return cJSON_CreateIntArray(v, 4);
}

// The selection's rectangles: [{"page": n, "rect": [x, y, dx, dy]}, ...].
cJSON* ResultJson(const TextSel& result)
{
    cJSON* list = cJSON_CreateArray();
    for (int i = 0; i < result.len; i++) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddNumberToObject(item, "page", result.pages[i]);
        cJSON_AddItemToObject(item, "rect", RectJson(result.rects[i]));
        cJSON_AddItemToArray(list, item);
    }
    return list;
}

int FindCommand(int argc, char** argv)
{
    bool matchCase = false, backward = false, all = false;
    int from = 0;
    for (int i = 4; i < argc; i++) {
        if (std::strcmp(argv[i], "--case") == 0)
            matchCase = true;
        else if (std::strcmp(argv[i], "--backward") == 0)
            backward = true;
        else if (std::strcmp(argv[i], "--all") == 0)
            all = true;
        else if (std::strcmp(argv[i], "--from") == 0 && i + 1 < argc &&
                 ParsePage(argv[i + 1], &from))
            i++;
        else
            return TextUsage();
    }
    CPtr<WCHAR> text(str::ToWide(argv[3], CP_UTF8));
    if (!text) return TextUsage();
    std::unique_ptr<PdfEngineImpl> engine = OpenPdf(argv[2]);
    if (!engine) return 1;
    if (from > engine->PageCount()) {
        std::fprintf(stderr, "zelvane-pdftool: the document has %d pages\n", engine->PageCount());
        return 1;
    }
    if (from == 0) from = backward ? engine->PageCount() : 1;

    PageTextCache cache(engine.get());
    TextSearch search(engine.get(), &cache);
    search.SetSensitive(matchCase);
    search.SetDirection(!backward);
    JsonPtr matches(cJSON_CreateArray());
    for (TextSearch* hit = search.FindFirst(from, text.get()); hit != nullptr;
         hit = all ? search.FindNext() : nullptr) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddNumberToObject(item, "page", hit->startPage);
        cJSON_AddNumberToObject(item, "glyph", hit->startGlyph);
        cJSON_AddNumberToObject(item, "length", hit->endGlyph - hit->startGlyph);
        cJSON* rects = cJSON_AddArrayToObject(item, "rects");
        for (int i = 0; i < hit->result.len; i++)
            cJSON_AddItemToArray(rects, RectJson(hit->result.rects[i]));
        cJSON_AddItemToArray(matches.get(), item);
    }
    const int printed = PrintJson(matches.get());
    // As grep does: a search that found nothing fails, so that a script can branch on it.
    return printed != 0 ? printed : cJSON_GetArraySize(matches.get()) == 0 ? 1 : 0;
}

int SelectCommand(int argc, char** argv)
{
    int pages[2] = {};
    double xs[2] = {}, ys[2] = {};
    if (argc != 9) return TextUsage();
    for (int end = 0; end < 2; end++) {
        if (!ParsePage(argv[3 + 3 * end], &pages[end]) ||
            !ParseNumber(argv[4 + 3 * end], &xs[end]) || !ParseNumber(argv[5 + 3 * end], &ys[end]))
            return TextUsage();
    }
    std::unique_ptr<PdfEngineImpl> engine = OpenPdf(argv[2]);
    if (!engine) return 1;
    if (pages[0] > engine->PageCount() || pages[1] > engine->PageCount()) {
        std::fprintf(stderr, "zelvane-pdftool: the document has %d pages\n", engine->PageCount());
        return 1;
    }
    PageTextCache cache(engine.get());
    TextSelection sel(engine.get(), &cache);
    sel.StartAt(pages[0], sel.FindClosestGlyph(pages[0], xs[0], ys[0]));
    sel.SelectUpTo(pages[1], sel.FindClosestGlyph(pages[1], xs[1], ys[1]));
    CPtr<WCHAR> text(sel.ExtractText(u"\r\n"));
    CPtr<char> utf8(str::ToUtf8(text ? text.get() : u""));
    JsonPtr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "text", utf8 ? utf8.get() : "");
    cJSON_AddItemToObject(j.get(), "rects", ResultJson(sel.result));
    return PrintJson(j.get());
}

int PropsCommand(const char* path)
{
    BaseEngine* engine = OpenPdf(path).release();
    if (engine == nullptr) return 1;
    // The window's view: single page, page 1, unrotated.
    DisplayModel dm(engine, kEngineTypePdf, nullptr);
    dm.SetInitialViewSettings(DM_SINGLE_PAGE, 1, SizeI{800, 600}, 96);
    DocRef doc;
    GetControllerDocRef(ControllerHolder{&dm, nullptr}, &doc);
    PropertiesLayout layout;
    GetProps(doc, &layout, &dm);
    JsonPtr rows(cJSON_CreateArray());
    for (PropertyEl* el : layout) {
        cJSON* row = cJSON_CreateArray();
        cJSON_AddItemToArray(row, cJSON_CreateString(Utf8(el->leftTxt).c_str()));
        cJSON_AddItemToArray(row, cJSON_CreateString(Utf8(el->rightTxt).c_str()));
        cJSON_AddItemToArray(rows.get(), row);
    }
    return PrintJson(rows.get());
}

cJSON* MarksJson(const Vec<PageAnnotation>* list)
{
    static const char* const kTypes[] = {"none", "highlight", "underline", "strikeout", "squiggly"};
    if (list == nullptr) return cJSON_CreateNull();
    cJSON* marks = cJSON_CreateArray();
    for (size_t i = 0; i < list->Size(); i++) {
        const PageAnnotation& m = list->At(i);
        cJSON* item = cJSON_CreateObject();
        auto type = static_cast<size_t>(m.type);
        cJSON_AddStringToObject(item, "type", type < std::size(kTypes) ? kTypes[type] : "none");
        cJSON_AddNumberToObject(item, "page", m.pageNo);
        const double r[] = {m.rect.x, m.rect.y, m.rect.dx, m.rect.dy};
        cJSON_AddItemToObject(item, "rect", cJSON_CreateDoubleArray(r, 4));
        char color[9];
        std::snprintf(color, sizeof color, "%02x%02x%02x%02x", m.color.r, m.color.g, m.color.b,
                      m.color.a);
        cJSON_AddStringToObject(item, "color", color);
        cJSON_AddItemToArray(marks, item);
    }
    return marks;
}

int SmxCommand(int argc, char** argv)
{
    if (argc < 4) return TextUsage();
    const std::string action = argv[2];
    CPtr<WCHAR> path(str::ToWide(argv[3], CP_UTF8));
    if (!path) return TextUsage();
    std::unique_ptr<Vec<PageAnnotation>> list(LoadFileModifications(path.get()));
    if (action == "show") {
        if (argc != 4) return TextUsage();
        JsonPtr j(MarksJson(list.get()));
        return PrintJson(j.get());
    }
    if (!list) list = std::make_unique<Vec<PageAnnotation>>();
    if (action == "add") {
        // Without marks the list is saved as it was read: the file is left as it is.
        for (int i = 4; i < argc; i++) {
            PageAnnotation mark;
            if (std::strcmp(argv[i], "--mark") != 0 || i + 1 >= argc ||
                !ParseMark(argv[++i], &mark))
                return TextUsage();
            list->Append(mark);
        }
    } else if (action == "remove") {
        if (argc < 5) return TextUsage();
        std::vector<bool> gone(list->Size(), false);
        for (int i = 4; i < argc; i++) {
            int n = 0;
            if (!ParsePage(argv[i], &n)) return TextUsage();
            if (static_cast<size_t>(n) > list->Size()) {
                std::fprintf(stderr, "zelvane-pdftool: the side file holds %zu marks\n",
                             list->Size());
                return 1;
            }
            gone[static_cast<size_t>(n - 1)] = true;
        }
        for (size_t i = gone.size(); i > 0; i--)
            if (gone[i - 1]) list->RemoveAt(i - 1);
    } else {
        return TextUsage();
    }
    if (!SaveFileModifications(path.get(), list.get())) {
        std::fprintf(stderr, "zelvane-pdftool: Failed to save a file\n");
        return 1;
    }
    return 0;
}

} // namespace

bool IsTextCommand(const char* command)
{
    return std::strcmp(command, "find") == 0 || std::strcmp(command, "select") == 0 ||
           std::strcmp(command, "props") == 0 || std::strcmp(command, "smx") == 0;
}

int TextCommand(int argc, char** argv)
{
    if (std::strcmp(argv[1], "props") == 0) return argc == 3 ? PropsCommand(argv[2]) : TextUsage();
    if (std::strcmp(argv[1], "smx") == 0) return SmxCommand(argc, argv);
    if (argc < 4) return TextUsage();
    if (std::strcmp(argv[1], "find") == 0) return FindCommand(argc, argv);
    return SelectCommand(argc, argv);
}
