// Type 1 fonts read for the text device without FreeType faces, against MuPDF's own loading of
// the same fonts (FreeType behind it): the same text, advance and height for every code, and the
// same page text and addresses from an engine whose pages are never drawn.
#include "pdf/engine/TextRunFonts.h"

#include "pdf/engine/PdfEngine.h"
#include "tests/pdf/engine/EngineFixtures.h"
#include "tests/support/FontPrograms.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

namespace {

// A font dictionary over an embedded program.
struct FontCase {
    std::string label;
    std::string program;
    std::string dict; // entries beside /Type /Subtype /FontDescriptor /Widths /ToUnicode
    int flags;
    std::string afm;            // the metrics file of the program, for the /Widths
    bool latin = true;          // the address line shows as text
    std::string toUnicode = {}; // a ToUnicode map's content, when the font has one
};

// The widths of an AFM file by glyph name.
std::map<std::string, int> AfmWidths(const std::string& path)
{
    std::map<std::string, int> widths;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        int code = 0, width = 0;
        char name[64] = {};
        if (std::sscanf(line.c_str(), "C %d ; WX %d ; N %63s ;", &code, &width, name) == 3)
            widths[name] = width;
    }
    return widths;
}

std::vector<FontCase> FontCases()
{
    std::vector<FontCase> cases;
    // Every URW program with the document's usual encoding, names looked up in each program.
    for (const auto& entry : std::filesystem::directory_iterator(kUrwType1Dir)) {
        if (entry.path().extension() != ".t1") continue;
        const std::string stem = entry.path().stem().string();
        const bool symbols = stem == "D050000L" || stem == "StandardSymbolsPS";
        // Symbol fonts as documents use them: symbolic, in their own encoding.
        cases.push_back({stem, ReadFile(entry.path().string()),
                         symbols ? "" : "/Encoding /WinAnsiEncoding", symbols ? 4 : 32,
                         std::string(kUrwType1Dir) + stem + ".afm", !symbols});
    }
    const std::string romanAfm = std::string(kUrwType1Dir) + "NimbusRoman-Regular.afm";
    const std::string roman = ReadFile(std::string(kUrwType1Dir) + "NimbusRoman-Regular.t1");
    // As TeX embeds them: the program's own encoding in force, symbolic; a few codes name
    // glyphs elsewhere, one a glyph the program lacks.
    std::string pairs = "12 /fi 13 /fl 14 /ffi 15 /bullet 127 /notaglyph 128 /udieresis";
    for (int c = 32; c < 127; ++c)
        if (fz_glyph_name_from_adobe_standard[c] != nullptr)
            pairs += " " + std::to_string(c) + " /" + fz_glyph_name_from_adobe_standard[c];
    cases.push_back({"own encoding",
                     Type1WithEncoding(std::string(kUrwType1Dir) + "NimbusRoman-Regular.t1",
                                       EncodingArray(pairs)),
                     "", 4, romanAfm});
    // Names the program lacks, found by their character's other names, or not at all.
    cases.push_back({"differences", roman,
                     "/Encoding << /BaseEncoding /MacRomanEncoding /Differences [1 /uni0042 "
                     "/Omega /Ohm /notaglyph /.notdef 200 /fi /f_i /uni2126] >>",
                     32, romanAfm});
    cases.push_back({"text map", roman, "/Encoding /WinAnsiEncoding", 32, romanAfm, true,
                     "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName "
                     "/T def 1 begincodespacerange <00> <FF> endcodespacerange 2 beginbfchar "
                     "<41> <0042> <66> <00660069> endbfchar endcmap CMapName currentdict /CMap "
                     "defineresource pop end end"});
    std::sort(cases.begin(), cases.end(),
              [](const FontCase& a, const FontCase& b) { return a.label < b.label; });
    return cases;
}

// One page per font, each showing every code and an address.
std::string WriteFonts(const std::string& dir, const std::vector<FontCase>& cases)
{
    const int n = static_cast<int>(cases.size());
    PdfWriter w = PdfWriter::Pages(n);
    for (int i = 0; i < n; ++i) {
        // The program's widths where its metrics name the code's standard glyph, so that the
        // address line reads as words; other codes' widths are not the program's.
        const std::map<std::string, int> afm = AfmWidths(cases[i].afm);
        std::string widths;
        for (int c = 0; c < 256; ++c) {
            const char* name = fz_glyph_name_from_adobe_standard[c];
            auto at = name != nullptr ? afm.find(name) : afm.end();
            widths += std::to_string(at != afm.end() ? at->second : 500 + c % 3 * 55) + " ";
        }
        const int content = 3 + n + 5 * i, font = content + 1, file = content + 2,
                  descriptor = content + 3, map = content + 4;
        w.Set(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                     "<< /F1 " +
                         std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content) +
                         " 0 R >>");
        std::string codes;
        for (int c = 1; c < 256; ++c) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", c);
            codes += hex;
            if (c % 32 == 31) codes += "> Tj T* <";
        }
        w.SetStream(content, "<< >>",
                    "BT /F1 11 Tf 14 TL 20 760 Td <" + codes +
                        "> Tj T* (see https://www.example.org/a/b, and mail me@example.com.) Tj "
                        "ET");
        const std::string toUnicode =
            cases[i].toUnicode.empty() ? "" : " /ToUnicode " + std::to_string(map) + " 0 R";
        w.Set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Test " + cases[i].dict +
                        toUnicode + " /FirstChar 0 /LastChar 255 /Widths [" + widths +
                        "] /FontDescriptor " + std::to_string(descriptor) + " 0 R >>");
        w.SetStream(map, "<< >>", cases[i].toUnicode);
        w.SetStream(file, "<< >>", cases[i].program);
        w.Set(descriptor, "<< /Type /FontDescriptor /FontName /ABCDEF+Test /Flags " +
                              std::to_string(cases[i].flags) +
                              " /FontBBox [-200 -300 1200 1000] /ItalicAngle 0 /Ascent 700 "
                              "/Descent -200 /CapHeight 650 /StemV 80 /FontFile " +
                              std::to_string(file) + " 0 R >>");
    }
    const std::string path = dir + "/type1.pdf";
    return w.Write(path) ? path : std::string();
}

struct ContextDrop {
    void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};

template <typename R> std::tuple<double, double, double, double> Box(const R& r)
{
    return {r.x, r.y, r.dx, r.dy};
}

// The text a code shows, as the interpreter takes it.
std::vector<int> CodeText(pdf_font_desc* desc, int code)
{
    int ucs[8] = {};
    int n = desc->to_unicode != nullptr ? pdf_lookup_cmap_full(desc->to_unicode, code, ucs) : 0;
    if (n == 0 && static_cast<size_t>(code) < desc->cid_to_ucs_len) {
        ucs[0] = desc->cid_to_ucs[code];
        n = 1;
    }
    return std::vector<int>(ucs, ucs + n);
}

TEST(TextRunFonts, FontsPlaceEveryCodeAsMuPdfLoadsThem)
{
    TempDir dir;
    const std::vector<FontCase> cases = FontCases();
    ASSERT_GE(cases.size(), 35u);
    const std::string path = WriteFonts(dir.Path(), cases);
    ASSERT_FALSE(path.empty());
    std::unique_ptr<fz_context, ContextDrop> owner(fz_new_context(nullptr, nullptr, 0));
    fz_context* ctx = owner.get();
    ASSERT_NE(nullptr, ctx);
    pdf_document* doc = nullptr;
    fz_try(ctx) doc = pdf_open_document(ctx, path.c_str());
    fz_catch(ctx) {}
    ASSERT_NE(nullptr, doc);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        pdf_font_desc* real = nullptr;
        pdf_font_desc* ours = nullptr;
        fz_try(ctx)
        {
            pdf_obj* page = pdf_lookup_page_obj(ctx, doc, static_cast<int>(i));
            pdf_obj* font = pdf_dict_getp(ctx, page, "Resources/Font/F1");
            real = pdf_load_font(ctx, doc, nullptr, font);
            ours = LoadTextOnlyType1Font(ctx, doc, font);
        }
        fz_catch(ctx) {}
        ASSERT_NE(nullptr, real);
        ASSERT_NE(nullptr, ours);
        EXPECT_EQ(nullptr, ours->font->ft_face);
        EXPECT_EQ(fz_font_ascender(ctx, real->font), fz_font_ascender(ctx, ours->font));
        EXPECT_EQ(fz_font_descender(ctx, real->font), fz_font_descender(ctx, ours->font));
        for (int code = 0; code < 256; ++code) {
            SCOPED_TRACE(code);
            const int gid = pdf_font_cid_to_gid(ctx, ours, code);
            EXPECT_EQ(fz_advance_glyph(ctx, real->font, pdf_font_cid_to_gid(ctx, real, code), 0),
                      fz_advance_glyph(ctx, ours->font, gid, 0));
            EXPECT_EQ(pdf_lookup_hmtx(ctx, real, code).w, pdf_lookup_hmtx(ctx, ours, code).w);
            EXPECT_EQ(CodeText(real, code), CodeText(ours, code));
        }
        pdf_drop_font(ctx, real);
        pdf_drop_font(ctx, ours);
    }
    pdf_drop_document(ctx, doc);
}

// The text device's characters, their boxes and the addresses found in them are the same from an
// engine that never draws (the fonts above) as from one that does (FreeType faces).
TEST(TextRunFonts, UndrawnPagesReadTheSameTextAndLinks)
{
    TempDir dir;
    const std::vector<FontCase> cases = FontCases();
    const std::string path = WriteFonts(dir.Path(), cases);
    ASSERT_FALSE(path.empty());
    auto drawn = Open(path);
    auto undrawn = Open(path);
    ASSERT_TRUE(drawn && undrawn);
    undrawn->SetPagesUndrawn();
    for (int pageNo = 1; pageNo <= static_cast<int>(cases.size()); ++pageNo) {
        SCOPED_TRACE(cases[pageNo - 1].label);
        ASSERT_TRUE(drawn->LoadPage(pageNo) && undrawn->LoadPage(pageNo));
        std::unique_ptr<Vec<PageElement*>> a(drawn->GetElements(pageNo));
        std::unique_ptr<Vec<PageElement*>> b(undrawn->GetElements(pageNo));
        ASSERT_TRUE(a && b);
        if (cases[pageNo - 1].latin) {
            EXPECT_GE(b->Size(), 2u); // the two addresses
        }
        ASSERT_EQ(a->Size(), b->Size());
        for (size_t i = 0; i < a->Size(); ++i) {
            std::unique_ptr<PageElement> x(a->At(i)), y(b->At(i));
            EXPECT_EQ(Take(x->GetValue()), Take(y->GetValue()));
            EXPECT_EQ(Box(x->GetRect()), Box(y->GetRect()));
        }
        RectI* ca = nullptr;
        RectI* cb = nullptr;
        const std::u16string ta = Take(drawn->ExtractPageText(pageNo, u"\n", &ca));
        const std::u16string tb = Take(undrawn->ExtractPageText(pageNo, u"\n", &cb));
        std::unique_ptr<RectI, decltype(&std::free)> ownA(ca, &std::free), ownB(cb, &std::free);
        ASSERT_EQ(ta, tb);
        for (size_t i = 0; i < ta.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Box(ca[i]), Box(cb[i]));
        }
    }
}

// Programs whose reading could differ from FreeType's are left to it.
TEST(TextRunFonts, ProgramsLeftToFreeType)
{
    const std::string roman = ReadFile(std::string(kUrwType1Dir) + "NimbusRoman-Regular.t1");
    ASSERT_FALSE(roman.empty());
    Type1Metrics m;
    ASSERT_TRUE(
        ReadType1Metrics(reinterpret_cast<const unsigned char*>(roman.data()), roman.size(), &m));
    const size_t eexec = roman.find("eexec") + 6;
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = roman;
        const size_t at = s.find(from);
        return at == std::string::npos ? std::string() : s.replace(at, from.size(), to);
    };
    std::string hex = roman.substr(0, eexec);
    for (size_t i = eexec; i < roman.size(); ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(roman[i]));
        hex += two;
    }
    const struct {
        const char* label;
        std::string program;
    } rows[] = {
        {"private part in hex", hex},
        {"segmented file", "\x80\x01" + roman},
        {"scaled matrix", replaced("[0.001 0.0 0.0 0.001", "[0.002 0.0 0.0 0.002")},
        {"named encoding", replaced("StandardEncoding def", "ISOLatin1Encoding def")},
        {"name field not text", replaced("/FullName (", "/FullName 12 (")},
        {"no private part", roman.substr(0, eexec - 6)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_FALSE(row.program.empty());
        EXPECT_FALSE(ReadType1Metrics(reinterpret_cast<const unsigned char*>(row.program.data()),
                                      row.program.size(), &m));
    }
}

} // namespace
