// zelvane-pdftool info FILE [--dest NAME]... | verify FILE [--integrity] | remove FILE
// --last|--all|--field NAME Prints what the PDF engine reads of a document as JSON: pages and their
// boxes, properties, labels, the outline, named destinations, links and signature fields. The
// password of an encrypted file comes from ZELVANE_PDF_PASSWORD or, without it, from the terminal;
// never from the command line, where other users of the machine could read it.
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/core/StringConv.h"
#include "sdk/codec/TraceHelper.h"
#include "tools/zelvane-pdftool/OpenPdf.h"
#include "tools/zelvane-pdftool/PageCommands.h"
#include "tools/zelvane-pdftool/Sign.h"
#include "tools/zelvane-pdftool/SignatureCommands.h"
#include "tools/zelvane-pdftool/TextCommands.h"
#include "tools/zelvane-pdftool/Usage.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Copies a wide text without taking it; a null pointer gives an empty string, so an outline title
// that is missing becomes "".
std::string Utf8(const WCHAR* s)
{
    if (s == nullptr) return std::string();
    char* utf8 = str::ToUtf8(s);
    // The conversion may yield null, and building a std::string from null is undefined, hence the
    // empty text instead.
    std::string out = utf8 != nullptr ? utf8 : "";
    free(utf8);
    return out;
}

// cJSON_Delete frees a whole tree, so just the root gets such an owner. A node already attached to
// a parent must not be put in a JsonPtr, or it would be freed twice.
struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Adds a new wide text to an object, taking it (null: JSON null).
void AddText(cJSON* obj, const char* key, WCHAR* s)
{
    if (s == nullptr)
        cJSON_AddNullToObject(obj, key);
    else
        cJSON_AddStringToObject(obj, key, Utf8(s).c_str());
    // cJSON has made its own copy by now, and free accepts null, so both branches may end here.
    // The caller must not use s afterwards.
    free(s);
}

void AddNumbers(cJSON* obj, const char* key, std::initializer_list<double> values)
{
    cJSON* array = cJSON_AddArrayToObject(obj, key);
    for (double v : values)
        cJSON_AddItemToArray(array, cJSON_CreateNumber(v));
}

// Writes origin and size, unlike "mediabox" and "cropbox", which hold two corners: a rectangle
// from 10,20 to 110,220 is [10,20,100,200] here and would be [10,20,110,220] there.
void AddRect(cJSON* obj, const char* key, const RectD& r)
{
    AddNumbers(obj, key, {r.x, r.y, r.dx, r.dy});
}

// Info casts the index in this table to DocProperty, so the order must match that enumeration; a
// name put in the wrong place would label another property's value.
const char* const kPropertyNames[] = {"title",   "author",   "copyright", "subject",
                                      "created", "modified", "creator",   "fonts",
                                      "version", "producer", "structure"};

// Reads dest without taking it; it must not be null. The new object has no owner until the caller
// attaches it to a parent.
cJSON* DestObject(PageDestination* dest)
{
    cJSON* obj = cJSON_CreateObject();
    cJSON_AddNumberToObject(obj, "kind", static_cast<int>(dest->GetDestType()));
    cJSON_AddNumberToObject(obj, "page", dest->GetDestPageNo());
    AddRect(obj, "target", dest->GetDestRect());
    AddText(obj, "value", dest->GetDestValue());
    AddText(obj, "name", dest->GetDestName());
    return obj;
}

// Flat, with depths: a file's outline may nest deeper than a recursive writer could go.
cJSON* TocArray(DocTocItem* root)
{
    cJSON* array = cJSON_CreateArray();
    // Items still to be written, each with its depth; the pointers are borrowed from the tree,
    // which must outlive the loop. A null root leaves the stack empty and gives [].
    std::vector<std::pair<DocTocItem*, int>> stack;
    if (root != nullptr) stack.push_back({root, 0});
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        cJSON* obj = cJSON_CreateObject();
        cJSON_AddNumberToObject(obj, "id", item->id);
        cJSON_AddNumberToObject(obj, "depth", depth);
        cJSON_AddStringToObject(obj, "title", Utf8(item->title).c_str());
        cJSON_AddNumberToObject(obj, "page", item->pageNo);
        cJSON_AddBoolToObject(obj, "open", item->open);
        cJSON_AddItemToObject(obj, "dest", DestObject(item->GetLink()));
        cJSON_AddItemToArray(array, obj);
        // The sibling goes on before the child, so the child is popped first and the list keeps
        // reading order. For A with child A1 and sibling B, B and then A1 are pushed, giving A at
        // depth 0, A1 at 1, B at 0.
        if (item->next != nullptr) stack.push_back({item->next, depth});
        if (item->child != nullptr) stack.push_back({item->child, depth + 1});
    }
    return array;
}

cJSON* PageObject(PdfEngineImpl* engine, int pageNo)
{
    cJSON* obj = cJSON_CreateObject();
    cJSON_AddNumberToObject(obj, "number", pageNo);
    AddText(obj, "label", engine->HasPageLabels() ? engine->GetPageLabel(pageNo) : nullptr);
    fz_rect media{}, crop{};
    int rotate = 0;
    // When the boxes cannot be had, these three members are left out rather than set to null;
    // "rect" is written either way.
    if (engine->PageBoxes(pageNo, &media, &crop, &rotate)) {
        AddNumbers(obj, "mediabox", {media.x0, media.y0, media.x1, media.y1});
        AddNumbers(obj, "cropbox", {crop.x0, crop.y0, crop.x1, crop.y1});
        cJSON_AddNumberToObject(obj, "rotate", rotate);
    }
    AddRect(obj, "rect", engine->PageMediabox(pageNo));
    cJSON* links = cJSON_AddArrayToObject(obj, "links");
    engine->LoadPage(pageNo);
    std::unique_ptr<Vec<PageElement*>> elements(engine->GetElements(pageNo));
    // The engine lists last to first.
    for (size_t i = elements ? elements->Size() : 0; i > 0; --i) {
        // The list holds bare pointers, so each element is taken over here and freed at the end of
        // its turn, also when it is skipped as no link. The destination belongs to the element and
        // is read before that.
        std::unique_ptr<PageElement> el(elements->At(i - 1));
        if (el->GetType() != PageElementType::Link) continue;
        cJSON* link = cJSON_CreateObject();
        AddRect(link, "rect", el->GetRect());
        cJSON_AddItemToObject(link, "dest", DestObject(el->AsDestination()));
        cJSON_AddItemToArray(links, link);
    }
    return obj;
}

// Builds the whole tree before printing, so a document that cannot be opened leaves stdout empty.
// Returns 0, or 1 when opening, formatting or writing fails.
int Info(const char* path, const std::vector<std::string>& dests)
{
    std::unique_ptr<PdfEngineImpl> engine = OpenPdf(path);
    if (!engine) return 1;
    // Nothing is drawn here: the links of a page need its text only.
    engine->SetPagesUndrawn();
    JsonPtr root(cJSON_CreateObject());
    cJSON* j = root.get();
    cJSON_AddStringToObject(j, "file", path);
    cJSON_AddNumberToObject(j, "pageCount", engine->PageCount());
    cJSON_AddBoolToObject(j, "protected", engine->IsPasswordProtected());
    cJSON_AddNumberToObject(j, "layout", engine->PreferredLayout());
    // Both members are created before either is filled: cJSON keeps the order of insertion, so
    // "properties" comes before "pages" in the output although its values are read later.
    cJSON* props = cJSON_AddObjectToObject(j, "properties");
    cJSON* pages = cJSON_AddArrayToObject(j, "pages");
    // Pages first: the font list then finds every page loaded.
    for (int pageNo = 1; pageNo <= engine->PageCount(); ++pageNo)
        cJSON_AddItemToArray(pages, PageObject(engine.get(), pageNo));
    for (size_t id = 0; id < sizeof kPropertyNames / sizeof kPropertyNames[0]; ++id)
        AddText(props, kPropertyNames[id], engine->GetProperty(static_cast<DocProperty>(id)));
    std::unique_ptr<DocTocItem> toc(engine->GetTocTree());
    cJSON_AddItemToObject(j, "toc", TocArray(toc.get()));
    cJSON* named = cJSON_AddObjectToObject(j, "dests");
    for (const std::string& name : dests) {
        WCHAR* wname = str::ToWide(name.c_str(), CP_UTF8);
        std::unique_ptr<PageDestination> dest(engine->GetNamedDest(wname));
        free(wname);
        if (!dest) {
            // A name the document does not have still gets a member, with null as its value, so it
            // shows up in the answer.
            cJSON_AddNullToObject(named, name.c_str());
            continue;
        }
        cJSON* obj = cJSON_AddObjectToObject(named, name.c_str());
        cJSON_AddNumberToObject(obj, "page", dest->GetDestPageNo());
        AddRect(obj, "target", dest->GetDestRect());
    }
    cJSON* signatures = cJSON_AddArrayToObject(j, "signatures");
    for (Vec<PdfSignature*>* list : {engine->GetBlankSignatures(), engine->GetSignedSignatures()}) {
        // Counted afresh for each list: two blank fields and three signed ones give 0, 0, 1, 2, 3.
        int order = 0;
        for (PdfSignature* sig : *list) {
            cJSON* obj = cJSON_CreateObject();
            cJSON_AddNumberToObject(obj, "page", sig->pageNo);
            AddRect(obj, "rect", sig->rect);
            cJSON_AddNumberToObject(obj, "revisionSize", static_cast<int>(sig->GetRevisionSize()));
            // 1, 2, ... in the order the signed revisions follow each other; 0 when unsigned.
            cJSON_AddNumberToObject(obj, "order",
                                    list == engine->GetSignedSignatures() ? ++order : 0);
            cJSON_AddItemToArray(signatures, obj);
        }
    }
    char* text = cJSON_PrintUnformatted(j);
    if (text == nullptr) return 1;
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    cJSON_free(text);
    // Output may sit in the buffer until now, so a full disk can first show at the flush; the exit
    // status then reports it.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

// Declared outside the unnamed namespace, since inside it they would name other functions, local
// to this source, and the link would fail.
int RenderCommand(int argc, char** argv);
int LayoutCommand(int argc, char** argv);
int PrintCommand(int argc, char** argv);

namespace {

// Picks the command by its first word and returns what it returns; a word that matches none falls
// through to the usage.
int Command(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "sign") == 0) return Sign(argc, argv);
    // Without arguments argv[1] is null, which strcmp must not get, so an empty string takes its
    // place.
    if (std::strcmp(argc > 1 ? argv[1] : "", "verify") == 0) {
        const bool integrityOnly = argc == 4 && std::strcmp(argv[3], "--integrity") == 0;
        if (argc != 3 && !integrityOnly) return Usage();
        TerminalPasswordUI ui;
        return VerifyCommand(argv[2], integrityOnly, &ui);
    }
    if (std::strcmp(argc > 1 ? argv[1] : "", "remove") == 0) {
        // "remove a.pdf --field Sig1" has argc 5 and passes; without the name argc is 4, and
        // --field is then neither --last nor --all, so the usage is printed.
        const bool field = argc == 5 && std::strcmp(argv[3], "--field") == 0;
        if (!field && (argc != 4 ||
                       (std::strcmp(argv[3], "--last") != 0 && std::strcmp(argv[3], "--all") != 0)))
            return Usage();
        TerminalPasswordUI ui;
        return RemoveCommand(argv[2], argv[3], field ? argv[4] : "", &ui);
    }
    if (argc >= 2 && std::strcmp(argv[1], "render") == 0) return RenderCommand(argc, argv);
    if (argc >= 2 && IsPageCommand(argv[1])) return PageCommand(argc, argv);
    if (argc >= 2 && IsTextCommand(argv[1])) return TextCommand(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "layout") == 0) return LayoutCommand(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "print") == 0) return PrintCommand(argc, argv);
    // The count is tested first, which keeps strcmp away from a null argv[1] when there are no
    // arguments.
    if (argc < 3 || std::strcmp(argv[1], "info") != 0) return Usage();
    std::vector<std::string> dests;
    for (int i = 3; i < argc; ++i) {
        // Options come in pairs: for "info a.pdf --dest A --dest B" argc is 7, i stops at 3 and 5,
        // and the names are taken from 4 and 6. A last --dest without a name is a usage error.
        if (std::strcmp(argv[i], "--dest") != 0 || i + 1 >= argc) return Usage();
        dests.push_back(argv[++i]);
    }
    return Info(argv[2], dests);
}

} // namespace

int main(int argc, char** argv)
{
    // ZELVANE_TRACE and ZELVANE_TRACE_FILE switch tracing on, as for the other programs.
    InitializeTracing();
    // The status is kept so that tracing is shut down after every command, whichever way it
    // returned; a command that called exit itself would skip that.
    const int status = Command(argc, argv);
    UninitializeTracing();
    return status;
}
