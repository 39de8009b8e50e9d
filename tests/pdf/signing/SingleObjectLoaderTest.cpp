// Objects read alone out of object streams are those MuPDF reads with their whole stream, also
// when the stream's listing is damaged.
#include "pdf/engine/SingleObjectLoader.h"

#include "pdf/engine/Fitz.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/SigningPreload.h"
#include "platform/core/StringConv.h"
#include "tests/pdf/signing/SignDocuments.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <vector>

namespace sign_test {
namespace {

// Pages under two levels of the tree, an annotation and a form, all in one object stream that
// qpdf writes uncompressed (QDF), so that its listing can be edited in place.
std::string MakeListedStream(const std::string& dir)
{
    PdfWriter w;
    w.Set(1, "<< /Type /Catalog /Tag /Root /Pages 2 0 R /AcroForm << /Fields [] >> "
             "/Extra [8 0 R 9 0 R 10 0 R 11 0 R 12 0 R] >>");
    w.Set(2, "<< /Type /Pages /Tag /Top /Kids [3 0 R 4 0 R] /Count 3 >>");
    w.Set(3, "<< /Type /Pages /Tag /Inner /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>");
    w.Set(4, "<< /Type /Page /Tag /Third /Parent 2 0 R /MediaBox [0 0 100 100] >>");
    w.Set(5, "<< /Type /Page /Tag /First /Parent 3 0 R /MediaBox [0 0 100 100] "
             "/Annots [7 0 R] >>");
    w.Set(6, "<< /Type /Page /Tag /Second /Parent 3 0 R /MediaBox [0 0 100 100] >>");
    w.Set(7, "<< /Type /Annot /Tag /Link /Subtype /Link /Rect [0 0 10 10] /Contents (a) >>");
    // Objects of every kind, read alike by the plain parser or left to MuPDF's.
    w.Set(8, "<< /Fields [7 0 R 5 0 R 6 0 R] /On true /Off false /None null /N 12 /Ref 7 0 R "
             "/Nest << /A [1 [2 [3 << /B /C >>]]] >> /S (plain text) >>");
    w.Set(9, "[0.5 -3 +4 (a\\(b\\)) (line\\nbreak) <48656C6C6F> /A#20B 1 0 R]");
    w.Set(10, "<< /Empty [] /EmptyDict << >> /Mixed [1 2 /X 3 0 R (s) true] /Zero 0 /Lead 007 >>");
    w.Set(11, "<< /Kids [1 0 R 2 0 R] /Str (x) /Name /A#42 >>");
    w.Set(12, "<< /Big 1234567890 /Neg -1 /Real 1.0 /R 2 0 R/Tight[1 0 R]/T(x)>>");
    const std::string plain = dir + "/plain.pdf", listed = dir + "/listed.pdf";
    w.Write(plain);
    EXPECT_EQ(0,
              Shell("qpdf --object-streams=generate --qdf " + Quote(plain) + " " + Quote(listed)));
    return ReadFile(listed);
}

struct Listing {
    size_t at; // where the number starts in the file
    std::string number, offset;
};

// The "number offset" pairs that open the object stream.
std::vector<Listing> ListingOf(const std::string& file)
{
    std::vector<Listing> out;
    size_t pos = file.find("stream\n", file.find("/Type /ObjStm"));
    if (pos == std::string::npos) return out;
    pos += 7;
    static const std::regex pair("^(\\d+) (\\d+)\n");
    std::smatch m;
    std::string rest = file.substr(pos, 400);
    while (std::regex_search(rest, m, pair)) {
        out.push_back({pos, m[1], m[2]});
        pos += static_cast<size_t>(m.length(0));
        rest = rest.substr(static_cast<size_t>(m.length(0)));
    }
    return out;
}

// Replaces a pair of the listing by another of the same width, so that nothing else moves.
void Relist(std::string& file, const Listing& l, const std::string& number,
            const std::string& offset)
{
    auto padded = [](const std::string& s, size_t width) {
        return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
    };
    file.replace(l.at, l.number.size() + 1 + l.offset.size(),
                 padded(number, l.number.size()) + " " + padded(offset, l.offset.size()));
}

// Each object as MuPDF prints it, "(none)", or "(unprintable)".
std::string Printed(fz_context* ctx, pdf_obj* obj)
{
    if (obj == nullptr) return "(none)";
    size_t len = 0;
    char* text = nullptr;
    if (!FzGuard(ctx, [&] { text = pdf_sprint_obj(ctx, nullptr, 0, &len, obj, 1, 0); }))
        return "(unprintable)";
    std::string out(text, len);
    fz_free(ctx, text);
    return out;
}

std::vector<std::string> EveryObject(fz_context* ctx, const std::string& path, bool alone)
{
    pdf_document* doc = nullptr;
    int n = 0;
    if (!FzGuard(ctx, [&] {
            doc = pdf_open_document(ctx, path.c_str());
            n = pdf_xref_len(ctx, doc);
        })) {
        pdf_drop_document(ctx, doc);
        return {"(not opened)"};
    }
    std::vector<std::string> out;
    {
        SingleObjectLoader loader(ctx, doc);
        for (int num = 1; num < n; ++num) {
            pdf_obj* ref = nullptr;
            pdf_obj* obj = nullptr;
            if (!FzGuard(ctx, [&] {
                    ref = pdf_new_indirect(ctx, doc, num, 0);
                    obj = alone ? loader.Resolve(ref) : pdf_resolve_indirect(ctx, ref);
                }))
                obj = nullptr;
            out.push_back(Printed(ctx, obj));
            pdf_drop_obj(ctx, ref);
        }
    }
    pdf_drop_document(ctx, doc);
    return out;
}

TEST(SingleObjectLoader, ObjectsAreThoseMuPdfReadsWithTheWholeStream)
{
    TempDir dir;
    const std::string made = MakeListedStream(dir.Path());
    const std::vector<Listing> listing = ListingOf(made);
    ASSERT_GE(listing.size(), 5u);
    struct Case {
        const char* what;
        void (*edit)(std::string& file, const std::vector<Listing>& l);
    } cases[] = {
        {"as written", [](std::string&, const std::vector<Listing>&) {}},
        {"an object listed twice",
         [](std::string& f, const std::vector<Listing>& l) {
             Relist(f, l[1], l[0].number, l[1].offset);
         }},
        {"offsets that go back",
         [](std::string& f, const std::vector<Listing>& l) {
             Relist(f, l[2], l[2].number, l[0].offset);
         }},
        {"a number outside the file",
         [](std::string& f, const std::vector<Listing>& l) { Relist(f, l[3], "0", l[3].offset); }},
        {"a listing that is not numbers",
         [](std::string& f, const std::vector<Listing>& l) { f[l[4].at] = 'x'; }},
    };
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
    ASSERT_NE(nullptr, ctx);
    fz_set_warning_callback(
        ctx, [](void*, const char*) {}, nullptr);
    fz_set_error_callback(
        ctx, [](void*, const char*) {}, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = made;
        c.edit(file, listing);
        const std::string path = dir.Path() + "/edited.pdf";
        WriteFile(path, file);
        std::vector<std::string> whole = EveryObject(ctx, path, false);
        EXPECT_EQ(whole, EveryObject(ctx, path, true));
        EXPECT_GE(whole.size(), 12u);
    }
    fz_drop_context(ctx);
}

// The objects the document has read so far, by their tags.
std::set<std::string> TagsRead(fz_context* ctx, pdf_document* doc)
{
    static const std::regex tag("/Tag ?/(\\w+)");
    std::set<std::string> read;
    for (int num = 1; num < pdf_xref_len(ctx, doc); ++num) {
        const pdf_xref_entry* entry = pdf_get_xref_entry(ctx, doc, num);
        std::smatch m;
        std::string text = Printed(ctx, entry != nullptr ? entry->obj : nullptr);
        if (std::regex_search(text, m, tag)) read.insert(m[1]);
    }
    return read;
}

// Opening a document counts its pages from the catalogue and the page tree's root read alone;
// an encrypted file's objects are read MuPDF's way, with their whole stream.
TEST(SingleObjectLoader, OpeningReadsTheCatalogueAndThePageTreeRootAlone)
{
    TempDir dir;
    const std::string plain = dir.Path() + "/listed.pdf";
    WriteFile(plain, MakeListedStream(dir.Path()));
    const std::string locked = dir.Path() + "/locked.pdf";
    ASSERT_EQ(0, Shell("qpdf --object-streams=generate --encrypt '' owner 256 -- " + Quote(plain) +
                       " " + Quote(locked)));
    struct Case {
        const std::string* path;
        std::set<std::string> read;
    } cases[] = {
        {&plain, {"Root", "Top"}},
        {&locked, {"Root", "Top", "Inner", "Third", "First", "Second", "Link"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.path);
        std::unique_ptr<PdfEngineImpl> engine(static_cast<PdfEngineImpl*>(
            PdfEngine::CreateFromFile(Utf8ToUtf16String(*c.path).c_str(), nullptr)));
        ASSERT_NE(nullptr, engine);
        EXPECT_EQ(3, engine->PageCount());
        std::lock_guard<LibraryLock> lock(engine->Lock());
        EXPECT_EQ(c.read, TagsRead(engine->Ctx(), engine->GetDocument()));
    }
}

// Signing a page reads the tree down to it, every kid of the nodes on the way, and no more.
TEST(SingleObjectLoader, SigningReadsOnlyThePathToItsPage)
{
    TempDir dir;
    const std::string path = dir.Path() + "/listed.pdf";
    WriteFile(path, MakeListedStream(dir.Path()));
    struct Case {
        int page;
        std::set<std::string> read;
    } cases[] = {
        {1, {"Root", "Top", "Inner", "Third", "First", "Second"}},
        {3, {"Root", "Top", "Inner", "Third"}},
    };
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
    ASSERT_NE(nullptr, ctx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        pdf_document* doc = pdf_open_document(ctx, path.c_str());
        pdfsign::PreloadSigningObjects(ctx, doc, c.page);
        EXPECT_EQ(c.read, TagsRead(ctx, doc));
        pdf_drop_document(ctx, doc);
    }
    fz_drop_context(ctx);
}

} // namespace
} // namespace sign_test
