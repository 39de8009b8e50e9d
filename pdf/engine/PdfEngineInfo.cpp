// What the engine tells about the whole document: properties, layout, linearization, fonts,
// and the entry points that recognise a PDF file and open it.
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How much of a file's start IsSupportedFile reads when it looks for the PDF marker.
constexpr size_t kSniffSize = 1024;
// Facing and book exclude each other, while right-to-left is a bit added to whichever was chosen:
// a book read right to left is 2 | 0x10 = 0x12.
constexpr int kLayoutFacing = 1;
constexpr int kLayoutBook = 2;
constexpr int kLayoutR2L = 0x10;
constexpr int kOutputIntentPrefix = 4; // "GTS_" of GTS_PDFX and its kin

} // namespace

// Version, structure and font list are worked out on request; every other property is copied from
// the info array. Null means there is nothing to tell, which includes the case of no open
// document.
WCHAR* PdfEngineImpl::GetProperty(DocProperty prop)
{
    if (!document) return nullptr;
    int id = static_cast<int>(prop);
    switch (prop) {
    case DocProperty::FontList: return BuildFontList();
    case DocProperty::PdfVersion: {
        fz_context* ctx = Ctx();
        pdf_document* doc = document.Get();
        // Versions are kept as major * 10 + minor, so 17 prints as 1.7. A non-zero pdfVersion wins
        // over the one MuPDF holds.
        int v = pdfVersion != 0 ? pdfVersion : doc->version;
        // Within 1.7, only the encryption tells the extension levels apart: revision 5 is level 3
        // and revision 6 is level 8. Any other revision falls through to the plain number.
        if (v / 10 == 1 && v % 10 == 7 && doc->crypt != nullptr &&
            pdf_crypt_version(ctx, doc->crypt) == 5) {
            int r = pdf_crypt_revision(ctx, doc->crypt);
            if (r == 5) return str::Format(u"%d.%d Adobe Extension Level %d", 1, 7, 3);
            if (r == 6) return str::Format(u"%d.%d Adobe Extension Level %d", 1, 7, 8);
        }
        return str::Format(u"%d.%d", v / 10, v % 10);
    }
    case DocProperty::PdfFileStructure: {
        WStrList parts;
        if (linearized) parts.Append(str::Dup(u"linearized"));
        if (infoMarked) parts.Append(str::Dup(u"tagged"));
        // "GTS_PDFX" is listed as "PDFX". The minimum keeps the pointer inside an intent shorter
        // than the prefix, which then gives an empty text.
        for (char* intent : outputIntents)
            parts.Append(str::ToWide(
                intent + std::min(std::strlen(intent), static_cast<size_t>(kOutputIntentPrefix)),
                CP_UTF8));
        return parts.IsEmpty() ? nullptr : parts.Join(u",");
    }
    default:
        // The enum value doubles as the index into info, so it is checked against the array's
        // length before use.
        if (id < 0 || id >= static_cast<int>(sizeof info / sizeof info[0]) || info[id] == nullptr)
            return nullptr;
        return str::Dup(info[id]);
    }
}

// Combines the catalog's PageLayout and reading direction into the kLayout values. 0 stands for no
// preference, and also for a document or catalog that cannot be read.
int PdfEngineImpl::PreferredLayout()
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    if (doc == nullptr) return 0;
    pdf_obj* root = nullptr;
    if (!FzGuard(ctx, [&] { root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)); }))
        return 0;
    int layout = 0;
    FzGuard(ctx, [&] {
        const char* name = pdf_to_name(ctx, pdf_dict_gets(ctx, root, "PageLayout"));
        // "Right" has to be tested first: TwoColumnRight and TwoPageRight also start with "Two"
        // and would otherwise come out as facing.
        if (str::EndsWith(name, "Right"))
            layout = kLayoutBook;
        else if (str::StartsWith(name, "Two"))
            layout = kLayoutFacing;
    });
    // Guarded separately, so that an error in PageLayout does not lose the direction, and an error
    // here keeps the layout already found.
    FzGuard(ctx, [&] {
        pdf_obj* prefs = pdf_dict_gets(ctx, root, "ViewerPreferences");
        if (str::Eq(pdf_to_name(ctx, pdf_dict_gets(ctx, prefs, "Direction")), "R2L"))
            layout |= kLayoutR2L;
    });
    return layout;
}

// Takes the number that opens the file's first object, loads that object and compares its
// linearization dictionary with the document as it is now. A missing or mistyped entry makes the
// answer false.
bool PdfEngineImpl::CheckLinearization()
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    pdf_lexbuf lexbuf;
    pdf_lexbuf_init(ctx, &lexbuf, PDF_LEXBUF_SMALL);
    bool linear = false;
    int firstPageNum = 0;
    FzGuard(ctx, [&] {
        fz_seek(ctx, doc->file, 0, SEEK_SET);
        if (pdf_lex(ctx, doc->file, &lexbuf) != PDF_TOK_INT) return;
        int64_t n = lexbuf.i;
        // Checked while still 64 bits wide, so the cast to int below cannot cut a huge number down
        // to a valid one.
        if (n < 0 || n >= pdf_xref_len(ctx, doc)) return;
        pdf_xref_entry* entry = pdf_cache_object(ctx, doc, static_cast<int>(n));
        pdf_obj* dict = entry != nullptr ? entry->obj : nullptr;
        if (!pdf_is_dict(ctx, dict)) return;
        // L is the file's length when it was linearized. A file that has since grown by an
        // appended update, say from L = 5000 to 5200 bytes, therefore no longer counts.
        linear = pdf_to_real(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Linearized))) == 1.0f &&
                 pdf_to_int64(ctx, pdf_dict_get(ctx, dict, PDF_NAME(L))) == doc->file_size &&
                 pdf_dict_get_int(ctx, dict, PDF_NAME(N)) == pageCount &&
                 pdf_is_array(ctx, pdf_dict_get(ctx, dict, PDF_NAME(H))) &&
                 pdf_is_int(ctx, pdf_dict_get(ctx, dict, PDF_NAME(E))) &&
                 pdf_is_int(ctx, pdf_dict_get(ctx, dict, PDF_NAME(T)));
        if (linear) firstPageNum = pdf_dict_get_int(ctx, dict, PDF_NAME(O));
    });
    // Stands outside the guard so that the buffer is released after an error or an early return
    // too.
    pdf_lexbuf_fin(ctx, &lexbuf);
    // The first page is looked up only for a file that says it is linearized.
    if (!linear) return false;
    pdf_obj* first = PageObject(1);
    // O must name the object of page 1. A page object that is not an indirect reference is
    // compared as number 0.
    return (pdf_is_indirect(ctx, first) ? pdf_to_num(ctx, first) : 0) == firstPageNum;
}

namespace {

// Fonts of a resource dictionary and of the forms it draws, without recursion: forms are
// marked while the walk runs, so one that draws itself is read once.
void CollectFonts(fz_context* ctx, pdf_obj* resources, std::vector<pdf_obj*>& fonts,
                  std::vector<pdf_obj*>& pending, std::vector<pdf_obj*>& marked)
{
    // All three lists belong to the caller: a MuPDF error leaves this walk at any call, and the
    // caller must still know which forms were marked.
    pending.push_back(resources);
    while (!pending.empty()) {
        pdf_obj* res = pending.back();
        pending.pop_back();
        pdf_obj* fontDict = pdf_dict_get(ctx, res, PDF_NAME(Font));
        for (int i = 0; i < pdf_dict_len(ctx, fontDict); ++i) {
            // Resolved first, so that one font reached through different names, forms or pages
            // compares equal by pointer and is kept once.
            pdf_obj* font = pdf_resolve_indirect(ctx, pdf_dict_get_val(ctx, fontDict, i));
            if (font != nullptr && std::find(fonts.begin(), fonts.end(), font) == fonts.end())
                fonts.push_back(font);
        }
        pdf_obj* xobjects = pdf_dict_get(ctx, res, PDF_NAME(XObject));
        for (int i = 0; i < pdf_dict_len(ctx, xobjects); ++i) {
            pdf_obj* xobj = pdf_dict_get_val(ctx, xobjects, i);
            pdf_obj* inner = pdf_dict_get(ctx, xobj, PDF_NAME(Resources));
            // Marking reports whether the form was marked already. XObjects without Resources of
            // their own, such as images, are passed over unmarked.
            if (inner == nullptr || pdf_mark_obj(ctx, xobj)) continue;
            marked.push_back(xobj);
            pending.push_back(inner);
        }
    }
}

// What a font dictionary says about itself; the texts belong to the document's objects.
struct FontFacts {
    const char* name;
    const char* type;
    // Empty for a font without descendants.
    const char* cidType;
    const char* encoding;
    bool embedded;
};

// Reads only: MuPDF may raise an error at any call, and nothing here needs cleaning up.
void ReadFontFacts(fz_context* ctx, pdf_obj* font, FontFacts* facts)
{
    // A composite font keeps its base name and descriptor in its first descendant; a simple font
    // describes itself. Subtype and Encoding below are still read from the outer font.
    pdf_obj* desc = font;
    pdf_obj* descendants = pdf_dict_get(ctx, font, PDF_NAME(DescendantFonts));
    if (pdf_array_len(ctx, descendants) > 0) desc = pdf_array_get(ctx, descendants, 0);
    pdf_obj* nameObj = pdf_dict_get(ctx, desc, PDF_NAME(BaseFont));
    if (nameObj == nullptr) nameObj = pdf_dict_get(ctx, desc, PDF_NAME(Name));
    facts->name = pdf_to_name(ctx, nameObj);
    // The error makes BuildFontList leave out this font and go on with the next.
    if (*facts->name == '\0') fz_throw(ctx, FZ_ERROR_GENERIC, "ignoring font with empty name");
    pdf_obj* fd = pdf_dict_get(ctx, desc, PDF_NAME(FontDescriptor));
    facts->embedded = fd != nullptr && (pdf_dict_get(ctx, fd, PDF_NAME(FontFile)) != nullptr ||
                                        pdf_dict_get(ctx, fd, PDF_NAME(FontFile2)) != nullptr ||
                                        pdf_dict_get(ctx, fd, PDF_NAME(FontFile3)) != nullptr);
    facts->type = pdf_to_name(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)));
    facts->cidType =
        desc != font ? pdf_to_name(ctx, pdf_dict_get(ctx, desc, PDF_NAME(Subtype))) : "";
    // An encoding given as a dictionary is no name, so it reads as empty and DescribeFont omits
    // it.
    facts->encoding = pdf_to_name(ctx, pdf_dict_get(ctx, font, PDF_NAME(Encoding)));
}

// "Name (Type; Encoding; embedded)" as UTF-8.
std::string DescribeFont(const FontFacts& facts)
{
    std::string name = facts.name;
    // Strips the subset tag of an embedded font: "ABCDEF+Arial" has its plus at index 6 and
    // becomes "Arial". The length check leaves at least one character of the name.
    if (facts.embedded && name.size() >= 8 && name[6] == '+') name.erase(0, 7);
    std::string type = facts.type;
    // The descendant's kind replaces the outer Subtype, which is the same for both kinds of
    // composite font.
    if (str::Eq(facts.cidType, "CIDFontType0")) type = "Type1 (CID)";
    if (str::Eq(facts.cidType, "CIDFontType2")) type = "TrueType (CID)";
    std::string encoding = facts.encoding;
    if (encoding == "WinAnsiEncoding") encoding = "Ansi";
    if (encoding == "MacRomanEncoding") encoding = "Roman";
    if (encoding == "MacExpertEncoding") encoding = "Expert";

    std::string out = name;
    if (!name.empty() && static_cast<unsigned char>(name[0]) >= 0x80) {
        // Names of Chinese fonts are often stored in GBK.
        int n = MultiByteToWideChar(CP_GBK, MB_ERR_INVALID_CHARS, name.data(),
                                    static_cast<int>(name.size()), nullptr, 0);
        // The strict conversion yields 0 when the bytes are not valid GBK, and the name then stays
        // as it was.
        if (n > 0) {
            char* utf8 = str::ToUtf8(name.c_str(), CP_GBK);
            if (utf8 != nullptr) out = utf8;
            free(utf8);
        }
    }
    if (!type.empty() || !encoding.empty() || facts.embedded) {
        out += " (";
        if (!type.empty()) out += type + "; ";
        if (!encoding.empty()) out += encoding + "; ";
        if (facts.embedded) out += "embedded; ";
        // Each part ends in "; ", so cutting two characters turns "Arial (TrueType; Ansi; " into
        // "Arial (TrueType; Ansi". The condition above guarantees a part to cut from.
        out.resize(out.size() - 2);
        out += ")";
    }
    return out;
}

} // namespace

// Works in two passes: first gathers the distinct font objects of every page that loads, then
// describes them and drops equal texts. The result is one sorted line per font, or null when none
// could be described.
WCHAR* PdfEngineImpl::BuildFontList()
{
    std::vector<pdf_obj*> fonts;
    std::vector<pdf_obj*> pending;
    std::vector<pdf_obj*> marked;
    for (int pageNo = 1; pageNo <= pageCount; ++pageNo) {
        pdf_page* page = GetPdfPage(pageNo, false, true);
        if (page == nullptr) continue;
        // Held for one page at a time, so other threads can use the library between pages.
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        FzGuard(ctx, [&] {
            CollectFonts(ctx, pdf_page_resources(ctx, page), fonts, pending, marked);
            for (pdf_annot* a = pdf_first_annot(ctx, page); a != nullptr;
                 a = pdf_next_annot(ctx, a)) {
                // Annotations draw through their own appearance streams, whose fonts the page's
                // resources need not list.
                pdf_obj* ap = pdf_dict_getp(ctx, pdf_annot_obj(ctx, a), "AP/N");
                pdf_obj* res = pdf_dict_get(ctx, ap, PDF_NAME(Resources));
                if (res != nullptr) CollectFonts(ctx, res, fonts, pending, marked);
            }
        });
        // Must run after a failed walk too: a mark left behind would make later pages skip that
        // form as already read. Clearing pending likewise drops what an interrupted walk had not
        // reached.
        for (pdf_obj* obj : marked)
            pdf_unmark_obj(ctx, obj);
        marked.clear();
        pending.clear();
    }
    std::vector<std::u16string> entries;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        for (pdf_obj* font : fonts) {
            FontFacts facts{};
            if (!FzGuard(ctx, [&] { ReadFontFacts(ctx, font, &facts); })) continue;
            WCHAR* wide = str::ToWide(DescribeFont(facts).c_str(), CP_UTF8);
            if (wide == nullptr) continue;
            std::u16string entry = wide;
            free(wide);
            // Different objects can read the same, for example two subsets of one font once their
            // tags are stripped.
            if (std::find(entries.begin(), entries.end(), entry) == entries.end())
                entries.push_back(entry);
        }
    }
    if (entries.empty()) return nullptr;
    std::sort(entries.begin(), entries.end(), [](const std::u16string& a, const std::u16string& b) {
        return str::CompareNatural(a.c_str(), b.c_str()) < 0;
    });
    std::u16string joined;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) joined += u'\n';
        joined += entries[i];
    }
    return str::Dup(joined.c_str());
}

// With sniff only the content decides, without it only the name; the file is not opened in that
// case.
bool PdfEngine::IsSupportedFile(const WCHAR* path, bool sniff)
{
    if (path == nullptr) return false;
    if (sniff) {
        // Zeroed, so a short or unreadable file simply leaves bytes that cannot match, and the
        // search needs no length.
        char header[kSniffSize] = {};
        char* utf8 = str::ToUtf8(path);
        if (utf8 != nullptr) {
            if (FILE* f = std::fopen(utf8, "rb")) {
                size_t n = std::fread(header, 1, sizeof header, f);
                (void)n;
                std::fclose(f);
            }
            free(utf8);
        }
        // The marker may follow other bytes: it is found at any offset up to 1019.
        for (size_t i = 0; i + 4 < kSniffSize; ++i)
            if (std::memcmp(header + i, "%PDF", 4) == 0) return true;
        return false;
    }
    if (str::EndsWithI(path, u".pdf")) return true;
    // A PDF kept as a stream inside another file: "...:num:gen".
    size_t len = str::Len(path);
    int colons = 0;
    // Reads backwards over digits and colons. "a.pdf:12:0" meets 0, a colon, 12, a second colon,
    // then stops at "f" with two colons, which is enough. A colon counts only with a digit right
    // after it, so a drive letter's does not.
    for (size_t i = len; i > 1; --i) {
        WCHAR c = path[i - 1];
        if (str::IsDigit(c)) continue;
        if (c != u':' || i == len || !str::IsDigit(path[i])) break;
        ++colons;
    }
    return colons >= 2;
}

PdfEngine* PdfEngine::CreateFromFile(const WCHAR* path, PasswordUI* pwdUI, FileReading reading)
{
    if (path == nullptr) return nullptr;
    std::unique_ptr<PdfEngineImpl> engine = std::make_unique<PdfEngineImpl>();
    if (!engine->LoadFromFile(path, pwdUI, reading)) return nullptr;
    // Ownership passes to the caller only here; on failure the smart pointer destroys the
    // half-opened engine.
    return engine.release();
}

PdfEngine* PdfEngine::CreateFromBuffer(const unsigned char* data, size_t len, PasswordUI* pwdUI)
{
    std::unique_ptr<PdfEngineImpl> engine = std::make_unique<PdfEngineImpl>();
    fz_context* ctx = engine->Ctx();
    if (ctx == nullptr || data == nullptr) return nullptr;
    fz_buffer* buf = nullptr;
    // The bytes are copied, so the caller may release its data once this returns.
    if (!FzGuard(ctx, [&] { buf = fz_new_buffer_from_copied_data(ctx, data, len); }))
        return nullptr;
    bool ok = engine->LoadFromBuffer(buf, pwdUI);
    // Gives back the reference made here, whether or not the load succeeded, while the engine
    // still exists.
    fz_drop_buffer(ctx, buf);
    return ok ? engine.release() : nullptr;
}

// Tries the name first and the content only when the name does not fit. A file opened by name
// without success is not tried again, which would load it, and possibly ask for its password,
// twice.
BaseEngine* CreateEngine(const WCHAR* path, PasswordUI* pwdUI, int* engineType)
{
    BaseEngine* engine = nullptr;
    bool tried = false;
    if (PdfEngine::IsSupportedFile(path, false)) {
        engine = PdfEngine::CreateFromFile(path, pwdUI);
        tried = true;
    }
    if (engine == nullptr && !tried && PdfEngine::IsSupportedFile(path, true))
        engine = PdfEngine::CreateFromFile(path, pwdUI);
    if (engineType != nullptr) *engineType = engine != nullptr ? 1 : 0;
    return engine;
}

// False means that a single image fills the page, as in a scan. Images are judged one by one, so
// two halves of a page do not add up. A page that does not load or has no area gives true.
bool PdfEngineImpl::CheckPageContent(int pageNo)
{
    // Share of the page one image must cover to count as an image page.
    constexpr double kCoveredShare = 0.9;
    if (GetPdfPage(pageNo, true, false) == nullptr) return true;
    const RectD box = PageMediabox(pageNo);
    const double pageArea = box.dx * box.dy;
    if (pageArea <= 0) return true;
    const fz_rect page{static_cast<float>(box.x), static_cast<float>(box.y),
                       static_cast<float>(box.x + box.dx), static_cast<float>(box.y + box.dy)};
    // The rectangles are freed with the engine's render state: walk them under its lock.
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    // BuildDrawList stores these when the page's list is recorded; without them the pointer is
    // null and the answer is true.
    const fz_rect* rects = PageImageRects(pageNo);
    // The zeroed entry after the last rectangle ends the walk. Empty placements are never
    // recorded, so none can end it early.
    for (; rects != nullptr && rects->x0 != rects->x1 && rects->y0 != rects->y1; rects++) {
        // Only the part on the page counts. On a 612 x 792 page, an image showing 600 x 780 covers
        // about 0.97 and returns false; one showing 580 x 740 covers about 0.89 and does not.
        const fz_rect in = fz_intersect_rect(page, *rects);
        const double area = fz_is_empty_rect(in) ? 0.0
                                                 : static_cast<double>(in.x1 - in.x0) *
                                                       static_cast<double>(in.y1 - in.y0);
        if (area / pageArea >= kCoveredShare) return false;
    }
    return true;
}
