/*
 * Reads destinations and actions out of PDF objects into LinkDest records, and answers a link's
 * questions from such a record. ParseLinkHolder chooses between /Dest and /A; targets in the
 * document go on to ParseGoToDest, which resolves names, finds the page and leaves the position to
 * ParseView. The PdfLink methods work later from the filled record and map its coordinates through
 * the engine. The parsing functions let MuPDF errors through, so they run inside a caller's
 * FzGuard, and the record goes to FreeLinkDest whether or not parsing finished.
 */
#include "pdf/engine/LinkDest.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

// Frees the texts but not the record, which may lie inside an outline node or on the stack; a
// caller that allocated it frees it as well. The pointers are cleared, so a second call does no
// harm.
void FreeLinkDest(LinkDest* dest)
{
    if (dest == nullptr) return;
    free(dest->uri);
    free(dest->fileSpec);
    free(dest->action);
    free(dest->remoteName);
    dest->uri = dest->fileSpec = dest->action = dest->remoteName = nullptr;
}

namespace {

// A copy on the C heap; MuPDF's own strings belong to its objects.
char* CopyText(const char* s)
{
    return s != nullptr ? str::Dup(s) : nullptr;
}

// A string is copied as its raw bytes, without the conversion to UTF-8 that pdf_to_text_string
// makes. Any other object is read as a name, and one that is no name gives an empty text rather
// than null.
char* CopyBytes(fz_context* ctx, pdf_obj* obj)
{
    size_t len = 0;
    const char* s = pdf_is_string(ctx, obj) ? pdf_to_string(ctx, obj, &len) : pdf_to_name(ctx, obj);
    return str::DupN(s, pdf_is_string(ctx, obj) ? len : std::strlen(s));
}

// A file's rectangles can be wider than an int counts.
int ClampToInt(double v)
{
    constexpr double kMax = 2147483647.0;
    return static_cast<int>(std::clamp(v, -kMax, kMax));
}

// The view of an explicit destination array [page /Kind params...].
void ParseView(fz_context* ctx, pdf_obj* array, LinkDest* dest)
{
    pdf_obj* kind = pdf_array_get(ctx, array, 1);
    // Stores parameter i and sets its flag when it is a number. A null or missing one leaves the
    // coordinate and the flag alone, so that a real 0 can be told from no value: [page /XYZ null
    // 700 0] sets lt.y to 700 and kLinkTopValid, but not kLinkLeftValid.
    auto num = [&](int i, int flag, float* out) {
        pdf_obj* o = pdf_array_get(ctx, array, i);
        if (pdf_is_number(ctx, o)) {
            *out = pdf_to_real(ctx, o);
            dest->flags |= flag;
        }
    };
    if (pdf_name_eq(ctx, kind, PDF_NAME(XYZ))) {
        num(2, kLinkLeftValid, &dest->lt.x);
        num(3, kLinkTopValid, &dest->lt.y);
        pdf_obj* zoom = pdf_array_get(ctx, array, 4);
        // For this kind rb.x carries the zoom, not a coordinate, and the flag is set even when no
        // zoom is given (0 then). GetDestRect recognises the kind by that flag.
        dest->rb.x = pdf_is_number(ctx, zoom) ? pdf_to_real(ctx, zoom) : 0;
        dest->flags |= kLinkRightIsZoom;
    } else if (pdf_name_eq(ctx, kind, PDF_NAME(Fit)) || pdf_name_eq(ctx, kind, PDF_NAME(FitB))) {
        dest->flags |= kLinkFitH | kLinkFitV;
    } else if (pdf_name_eq(ctx, kind, PDF_NAME(FitH)) || pdf_name_eq(ctx, kind, PDF_NAME(FitBH))) {
        dest->flags |= kLinkFitH;
        num(2, kLinkTopValid, &dest->lt.y);
    } else if (pdf_name_eq(ctx, kind, PDF_NAME(FitV)) || pdf_name_eq(ctx, kind, PDF_NAME(FitBV))) {
        dest->flags |= kLinkFitV;
        num(2, kLinkLeftValid, &dest->lt.x);
    } else if (pdf_name_eq(ctx, kind, PDF_NAME(FitR))) {
        dest->flags |= kLinkFitH | kLinkFitV;
        // The parameters come as left, bottom, right, top: [page /FitR 10 20 110 220] gives lt
        // (10, 220) and rb (110, 20).
        num(2, kLinkLeftValid, &dest->lt.x);
        num(3, kLinkBottomValid, &dest->rb.y);
        num(4, kLinkRightValid, &dest->rb.x);
        num(5, kLinkTopValid, &dest->lt.y);
    }
}

// The page a reference names, from the document's reverse page table while one is set: the same
// answer MuPDF's lookup gives, without reading the page object, which in a compressed file means
// parsing every object stored beside it.
bool PageFromReverseTable(fz_context* ctx, pdf_document* doc, pdf_obj* ref, int* page)
{
    if (doc->rev_page_map == nullptr || doc->map_page_count <= 0 || !pdf_is_indirect(ctx, ref))
        return false;
    const int num = pdf_to_num(ctx, ref);
    const pdf_rev_page_map* begin = doc->rev_page_map;
    const pdf_rev_page_map* end = begin + doc->map_page_count;
    // The search needs the table sorted by object number, as PagesByObject sorts it; a page object
    // listed twice gives its lower page index.
    const pdf_rev_page_map* at =
        std::lower_bound(begin, end, num, [](const pdf_rev_page_map& entry, int object) {
            return entry.object < object;
        });
    if (at == end || at->object != num) return false;
    *page = at->page;
    return true;
}

} // namespace

pdf_obj* LookupDest(fz_context* ctx, pdf_document* doc, pdf_obj* name)
{
    // MuPDF reads the name tree only when the catalogue has no /Dests dictionary; a file may
    // have both.
    pdf_obj* found = pdf_lookup_dest(ctx, doc, name);
    if (found == nullptr && pdf_is_string(ctx, name))
        found = pdf_lookup_name(ctx, doc, PDF_NAME(Dests), name);
    return found;
}

char* FileSpecText(fz_context* ctx, pdf_obj* spec)
{
    if (pdf_is_string(ctx, spec)) return CopyText(pdf_to_text_string(ctx, spec));
    if (!pdf_is_dict(ctx, spec)) return nullptr;
    // The first key present decides, in this order: if /UF exists but is no string, the result is
    // null and /F is not tried.
    pdf_obj* name = pdf_dict_get(ctx, spec, PDF_NAME(UF));
    if (name == nullptr) name = pdf_dict_get(ctx, spec, PDF_NAME(F));
    if (name == nullptr) name = pdf_dict_get(ctx, spec, PDF_NAME(Unix));
    if (name == nullptr) name = pdf_dict_get(ctx, spec, PDF_NAME(DOS));
    return pdf_is_string(ctx, name) ? CopyText(pdf_to_text_string(ctx, name)) : nullptr;
}

// Resolves target step by step: a name or string to what it stands for, a dictionary to its /D,
// then the array's first element to a page and the rest to a view. The page is set to -1 first, so
// an early return leaves a go-to link without a page, for which GetDestPageNo gives 0.
void ParseGoToDest(fz_context* ctx, pdf_document* doc, pdf_obj* target, LinkDest* dest)
{
    dest->kind = LinkKind::GoTo;
    dest->page = -1;
    if (pdf_is_name(ctx, target) || pdf_is_string(ctx, target))
        target = LookupDest(ctx, doc, target);
    if (pdf_is_dict(ctx, target)) target = pdf_dict_get(ctx, target, PDF_NAME(D));
    if (!pdf_is_array(ctx, target)) return;
    pdf_obj* page = pdf_array_get(ctx, target, 0);
    if (pdf_is_int(ctx, page)) {
        // Some writers put an index where a page reference belongs; one past the document's
        // pages leads nowhere.
        int index = pdf_to_int(ctx, page);
        if (index >= 0 && index < pdf_count_pages(ctx, doc)) dest->page = index;
    } else if (!PageFromReverseTable(ctx, doc, page, &dest->page) && pdf_is_dict(ctx, page)) {
        dest->page = pdf_lookup_page_number(ctx, doc, page);
    }
    ParseView(ctx, target, dest);
}

// A /Dest wins over /A, even when it leads nowhere. An action of a type not handled below leaves
// the kind at None.
void ParseLinkHolder(fz_context* ctx, pdf_document* doc, pdf_obj* holder, LinkDest* dest)
{
    dest->kind = LinkKind::None;
    pdf_obj* target = pdf_dict_get(ctx, holder, PDF_NAME(Dest));
    if (target != nullptr) {
        ParseGoToDest(ctx, doc, target, dest);
        return;
    }
    pdf_obj* action = pdf_dict_get(ctx, holder, PDF_NAME(A));
    if (!pdf_is_dict(ctx, action)) return;
    pdf_obj* type = pdf_dict_get(ctx, action, PDF_NAME(S));
    if (pdf_name_eq(ctx, type, PDF_NAME(GoTo))) {
        ParseGoToDest(ctx, doc, pdf_dict_get(ctx, action, PDF_NAME(D)), dest);
    } else if (pdf_name_eq(ctx, type, PDF_NAME(URI))) {
        dest->kind = LinkKind::Uri;
        dest->uri = CopyBytes(ctx, pdf_dict_get(ctx, action, PDF_NAME(URI)));
        dest->isMap = pdf_dict_get_bool(ctx, action, PDF_NAME(IsMap));
    } else if (pdf_name_eq(ctx, type, PDF_NAME(GoToR))) {
        dest->kind = LinkKind::GoToRemote;
        // A zero-filled record would name the first page, so the absence of a page has to be set.
        dest->page = -1;
        dest->fileSpec = FileSpecText(ctx, pdf_dict_get(ctx, action, PDF_NAME(F)));
        dest->newWindow = pdf_dict_get_bool(ctx, action, PDF_NAME(NewWindow));
        pdf_obj* remote = pdf_dict_get(ctx, action, PDF_NAME(D));
        if (pdf_is_name(ctx, remote) || pdf_is_string(ctx, remote)) {
            // The name belongs to the other file and cannot be resolved here; it is kept for
            // GetDestName.
            dest->remoteName = CopyBytes(ctx, remote);
        } else if (pdf_is_array(ctx, remote)) {
            pdf_obj* page = pdf_array_get(ctx, remote, 0);
            if (pdf_is_int(ctx, page)) dest->page = pdf_to_int(ctx, page);
            ParseView(ctx, remote, dest);
        }
    } else if (pdf_name_eq(ctx, type, PDF_NAME(Launch))) {
        dest->kind = LinkKind::Launch;
        pdf_obj* spec = pdf_dict_get(ctx, action, PDF_NAME(F));
        dest->fileSpec = FileSpecText(ctx, spec);
        dest->newWindow = pdf_dict_get_bool(ctx, action, PDF_NAME(NewWindow));
        dest->isUri = pdf_name_eq(ctx, pdf_dict_get(ctx, spec, PDF_NAME(FS)), PDF_NAME(URL));
        pdf_obj* ef = pdf_dict_get(ctx, spec, PDF_NAME(EF));
        pdf_obj* stream = pdf_dict_get(ctx, ef, PDF_NAME(F));
        if (stream == nullptr) stream = pdf_dict_get(ctx, ef, PDF_NAME(UF));
        // embeddedNum stays 0 when no embedded stream is referenced, which is how GetDestType and
        // GetValue tell the two cases apart.
        if (pdf_is_indirect(ctx, stream)) {
            dest->embeddedNum = pdf_to_num(ctx, stream);
            dest->embeddedGen = pdf_to_gen(ctx, stream);
        }
    } else if (pdf_name_eq(ctx, type, PDF_NAME(Named))) {
        dest->kind = LinkKind::Named;
        dest->action = CopyBytes(ctx, pdf_dict_get(ctx, action, PDF_NAME(N)));
    }
}

// The index in the table is added to DestKind::NextPage, so the names must stay in the order of
// the enumerators: "LastPage" at index 3 gives NextPage + 3. Case counts, and an unknown name
// gives None.
DestKind DestKindFromActionName(const char* name)
{
    static const char* const kNames[] = {"NextPage", "PrevPage",   "FirstPage", "LastPage",
                                         "Find",     "FullScreen", "GoBack",    "GoForward",
                                         "GoToPage", "Print",      "SaveAs",    "ZoomTo"};
    if (name == nullptr) return DestKind::None;
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
        if (std::strcmp(name, kNames[i]) == 0)
            return static_cast<DestKind>(static_cast<int>(DestKind::NextPage) + i);
    return DestKind::None;
}

DestKind PdfLink::GetDestType() const
{
    if (dest == nullptr) return DestKind::None;
    switch (dest->kind) {
    case LinkKind::GoTo: return DestKind::GoToPosition;
    case LinkKind::Uri: return DestKind::OpenUrl;
    case LinkKind::Launch:
        if (dest->embeddedNum != 0) return DestKind::OpenEmbeddedFile;
        return dest->isUri ? DestKind::OpenUrl : DestKind::OpenFile;
    case LinkKind::Named: return DestKindFromActionName(dest->action);
    case LinkKind::GoToRemote: return DestKind::OpenFile;
    default: return DestKind::None;
    }
}

// Page numbers are 1-based here and 0 means none: a stored 4 gives 5. A remote link with a name
// gives 0, since its page is known only to the other file.
int PdfLink::GetDestPageNo() const
{
    if (dest == nullptr || dest->page < 0) return 0;
    if (dest->kind != LinkKind::GoTo &&
        (dest->kind != LinkKind::GoToRemote || dest->remoteName != nullptr))
        return 0;
    // A remote page index comes from the file as it stands: the last int has no successor.
    const int64_t pageNo = static_cast<int64_t>(dest->page) + 1;
    return pageNo <= std::numeric_limits<int>::max() ? static_cast<int>(pageNo) : 0;
}

// Maps the destination into the coordinates of its target page. A field that the destination
// leaves open keeps kDestUnset, and so does the whole result when the page cannot be found.
RectD PdfLink::GetDestRect() const
{
    RectD result{kDestUnset, kDestUnset, kDestUnset, kDestUnset};
    if (dest == nullptr || engine == nullptr ||
        (dest->kind != LinkKind::GoTo && dest->kind != LinkKind::GoToRemote))
        return result;
    fz_rect box;
    fz_matrix ctm;
    if (dest->page < 0 || dest->page >= engine->PageCount() ||
        !engine->PageTransform(dest->page + 1, &box, &ctm))
        return result;
    fz_point lt = fz_transform_point(dest->lt, ctm);
    fz_point rb = fz_transform_point(dest->rb, ctm);
    int f = dest->flags;
    if (f & kLinkRightIsZoom) {
        // Here rb holds the zoom, so lt alone is used; the size is 0 because the target is a
        // point.
        if (f & kLinkLeftValid) result.x = lt.x;
        if (f & kLinkTopValid) result.y = lt.y;
        result.dx = result.dy = 0;
    } else if ((f & kLinkFitH) && (f & kLinkFitV) &&
               (f & (kLinkLeftValid | kLinkTopValid | kLinkRightValid | kLinkBottomValid))) {
        // A /FitR rectangle. Plain /Fit sets both fit flags too but no coordinate, so it fails the
        // test above and stays unset.
        result = RectD::FromXY(lt.x, lt.y, rb.x, rb.y);
        // A rectangle without area would look like the point case, whose size is 0: one 0 wide and
        // 200 high becomes 0.1 by 0.1.
        if (result.dx == 0 || result.dy == 0) result.dx = result.dy = 0.1;
    } else if ((f & kLinkFitH) && !(f & kLinkFitV) && (f & kLinkTopValid)) {
        result.y = lt.y;
    }
    return result;
}

WCHAR* PdfLink::GetDestName() const
{
    if (dest == nullptr || dest->kind != LinkKind::GoToRemote || dest->remoteName == nullptr)
        return nullptr;
    return str::ToWide(dest->remoteName, CP_UTF8);
}

WCHAR* PdfLink::GetValue() const
{
    if (engine == nullptr || dest == nullptr) return nullptr;
    std::lock_guard<LibraryLock> lock(engine->Lock());
    WCHAR* v = nullptr;
    switch (dest->kind) {
    case LinkKind::Uri: {
        if (dest->uri == nullptr) return nullptr;
        v = str::ToWide(dest->uri, CP_UTF8);
        if (v == nullptr) return nullptr;
        const WCHAR* p = v;
        // Looks for a scheme: a colon before any of / ? # makes the URI absolute. "mailto:a" stops
        // at the colon, while "page?t=1:2" stops at the question mark and counts as relative.
        while (*p != 0 && *p != u':' && *p != u'/' && *p != u'?' && *p != u'#')
            ++p;
        if (*p != u':') {
            fz_context* ctx = engine->Ctx();
            pdf_document* doc = engine->GetDocument();
            char* base = nullptr;
            // An error while reading the base leaves it null, and the relative text is used as it
            // is.
            FzGuard(ctx, [&] {
                pdf_obj* b = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/URI/Base");
                if (pdf_is_string(ctx, b)) base = CopyText(pdf_to_text_string(ctx, b));
            });
            WCHAR* wbase = base != nullptr ? str::ToWide(base, CP_UTF8) : nullptr;
            free(base);
            if (wbase != nullptr && *wbase != 0) {
                WCHAR* joined = str::Format(u"%s%s%s", wbase, v, u"");
                free(v);
                v = joined;
            }
            free(wbase);
        }
        if (dest->isMap && v != nullptr) {
            int x = 0, y = 0;
            // The click becomes an offset from the link's corner, rounded to the nearest whole
            // number: 12.7 against an edge at 10 gives 2.7 + 0.5, cut to 3. A click outside the
            // link gives 0,0.
            if (click.x >= rect.x && click.x <= rect.x + rect.dx && click.y >= rect.y &&
                click.y <= rect.y + rect.dy) {
                x = ClampToInt(click.x - rect.x + 0.5);
                y = ClampToInt(click.y - rect.y + 0.5);
            }
            WCHAR* mapped = str::Format(u"%s?%d,%d", v, x, y);
            free(v);
            v = mapped;
        }
        return v;
    }
    case LinkKind::Launch:
        if (dest->fileSpec == nullptr) return nullptr;
        v = str::ToWide(dest->fileSpec, CP_UTF8);
        // An embedded PDF is named by its place in the containing file, such as report.pdf:12:0,
        // the form PdfEngineImpl::LoadFromFile opens; other files keep their own name.
        if (v != nullptr && dest->embeddedNum != 0 && str::EndsWithI(v, u".pdf") &&
            engine->FileName() != nullptr) {
            WCHAR* path =
                str::Format(u"%s:%d:%d", engine->FileName(), dest->embeddedNum, dest->embeddedGen);
            free(v);
            v = path;
        }
        return v;
    case LinkKind::GoToRemote:
        return dest->fileSpec != nullptr ? str::ToWide(dest->fileSpec, CP_UTF8) : nullptr;
    default: return nullptr;
    }
}

bool PdfLink::SaveEmbeddedFile(LinkSaverUI* saver)
{
    if (engine == nullptr || dest == nullptr || saver == nullptr) return false;
    // Held until saver has taken the bytes, so other threads that need the lock wait for the save
    // to end.
    std::lock_guard<LibraryLock> lock(engine->Lock());
    return engine->SaveEmbeddedObject(saver, dest->embeddedNum, dest->embeddedGen);
}
