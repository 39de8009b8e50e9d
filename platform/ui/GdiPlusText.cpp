// GDI+ text over FreeType: font collections from files or memory, installed families found
// through fontconfig, string formats, and the layout that drawing and measuring share. Glyphs
// are drawn as their unhinted outlines, so a string under any world transform lands where the
// font's design puts it.
#include "platform/ui/GdiPlusInternal.h"
#include "platform/ui/UiInternal.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <algorithm>
#include <array>
#include <cairo-ft.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace Gdiplus {

namespace {

// The style bits index the face arrays directly: regular 0, bold 1, italic 2, bold italic 3. The
// mask drops underline and strikeout, which have no face of their own. Underlined bold, for
// example, is 1 | 4 = 5, and 5 & 3 = 1 picks the bold slot. A change in the number of slots must
// keep the mask in step.
constexpr size_t kStyleCount = 4; // regular, bold, italic, bold italic
constexpr INT kFaceStyleMask = FontStyleBoldItalic;
// The default formats keep this fraction of an em free before and after each line.
constexpr double kDefaultPaddingEm = 1.0 / 6.0;
// Synthetic bold widens every stroke by this fraction of an em; synthetic italic leans by this
// slope.
constexpr double kSyntheticBoldEm = 1.0 / 48.0;
// Font units of x gained per font unit of height above the baseline: a point 500 units up moves
// 100 units to the right, and a point below the baseline moves to the left.
constexpr double kSyntheticItalicSlope = 0.2;

// FreeType's library is not thread-safe for opening and closing faces; each face has its own
// lock for glyph loading.
std::mutex g_freetypeLock;

// Returns the one FreeType library of the process, started on first use; the static initialiser
// makes that first use thread-safe without g_freetypeLock. A failed start is remembered as null,
// so callers must test the result.
FT_Library Library()
{
    // Never freed: faces held by process-wide objects may outlive any static destructor.
    static FT_Library library = [] {
        FT_Library l = nullptr;
        if (FT_Init_FreeType(&l) != 0) return static_cast<FT_Library>(nullptr);
        return l;
    }();
    return library;
}

} // namespace

// One opened face and its design metrics.
struct LoadedFace {
    // The body runs before the members are destroyed, so FT_Done_Face still finds the bytes in
    // `memory`. The destructor takes g_freetypeLock, which is not recursive: nobody may drop the
    // last reference to a face while holding that lock.
    ~LoadedFace()
    {
        std::lock_guard<std::mutex> guard(g_freetypeLock);
        if (face != nullptr) FT_Done_Face(face);
    }

    FT_Face face = nullptr;
    // FreeType reads from a memory face's buffer for as long as the face is open and makes no
    // copy, so the bytes have to live here beside it.
    std::shared_ptr<const std::vector<BYTE>> memory; // the bytes of a face read from memory
    // Held around character lookup, advances and glyph loading. FreeType keeps the loaded glyph in
    // a single slot per face, so a second thread loading another glyph would overwrite the outline
    // in use.
    std::mutex lock;
    bool symbol = false; // a symbol font: its characters sit at U+F000 and up
    std::u16string family;
    INT style = FontStyleRegular; // the face's own bold and italic
    // The metrics from here down are in font units, and emHeight is the divisor that turns them
    // into any other unit. OpenFace refuses a face with an em of zero, so dividing by it is
    // defined.
    UINT16 emHeight = 0;
    UINT16 cellAscent = 0;
    UINT16 cellDescent = 0;
    UINT16 lineSpacing = 0;
    double underlinePosition = 0; // font units above the baseline (negative: below)
    double underlineThickness = 0;
    double strikeoutPosition = 0;
    double strikeoutThickness = 0;
};

namespace {

std::u16string FamilyNameOf(FT_Face face)
{
    return face->family_name != nullptr ? ui_internal::FromUtf8(face->family_name)
                                        : std::u16string();
}

// Opens face `index` of a file or of bytes in memory; null when FreeType cannot read it or it
// has no outlines.
std::shared_ptr<LoadedFace> OpenFace(const std::string& path,
                                     std::shared_ptr<const std::vector<BYTE>> memory, FT_Long index)
{
    FT_Library library = Library();
    if (library == nullptr) return nullptr;
    // Declared outside the locked block on purpose. On the error return the guard is released
    // first, and the destructor of `loaded` can then take g_freetypeLock itself; in the other
    // order it would deadlock.
    auto loaded = std::make_shared<LoadedFace>();
    {
        std::lock_guard<std::mutex> guard(g_freetypeLock);
        FT_Error error =
            memory ? FT_New_Memory_Face(library, memory->data(),
                                        static_cast<FT_Long>(memory->size()), index, &loaded->face)
                   : FT_New_Face(library, path.c_str(), index, &loaded->face);
        if (error != 0) {
            // The destructor closes whatever `face` holds, so the pointer is cleared after a
            // failed open.
            loaded->face = nullptr;
            return nullptr;
        }
    }
    // The vector itself does not move, just its shared ownership, so the data pointer FreeType was
    // given above stays good.
    loaded->memory = std::move(memory);
    FT_Face face = loaded->face;
    // A bitmap-only font is refused here: the drawing code has nothing but outlines to work with,
    // and a zero em would become a division by zero in the scale.
    if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) return nullptr;
    // Unicode is tried first so that characters can be looked up as they are. A face with just a
    // Microsoft symbol map is kept but flagged, and GlyphOf then also tries the U+F000 range. A
    // face with neither map could not be addressed by character at all.
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
        if (FT_Select_Charmap(face, FT_ENCODING_MS_SYMBOL) != 0) return nullptr;
        loaded->symbol = true;
    }
    loaded->family = FamilyNameOf(face);
    if ((face->style_flags & FT_STYLE_FLAG_BOLD) != 0) loaded->style |= FontStyleBold;
    if ((face->style_flags & FT_STYLE_FLAG_ITALIC) != 0) loaded->style |= FontStyleItalic;

    // The cell is the Windows ascent and descent of the OS/2 table, as the system's own text
    // metrics take it; the horizontal header's values serve a face without that table.
    const auto clamp16 = [](long v) {
        return static_cast<UINT16>(std::clamp<long>(v, 0, std::numeric_limits<UINT16>::max()));
    };
    loaded->emHeight = clamp16(face->units_per_EM);
    // FreeType gives the descender as a negative number below the baseline, while the cell descent
    // is a positive distance, hence the sign change.
    long ascent = face->ascender, descent = -face->descender;
    // The horizontal header's ascent, descent and line gap.
    long spacing = face->height;
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // FreeType marks a missing OS/2 table with version 0xFFFF. A table whose two Windows values
    // are both zero is passed over as well, since it would give a cell of no height.
    if (os2 != nullptr && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        ascent = os2->usWinAscent;
        descent = os2->usWinDescent;
        spacing = std::max(spacing, ascent + descent);
    }
    loaded->cellAscent = clamp16(ascent);
    loaded->cellDescent = clamp16(descent);
    // Lines are at least one cell apart, so neighbouring lines do not run into each other. With
    // ascent 1854 and descent 434 the cell is 2288: a header height of 2355 is kept, while one of
    // 2000 is raised to 2288.
    loaded->lineSpacing = clamp16(std::max(spacing, ascent + descent));
    const double em = face->units_per_EM;
    // A font that gives no underline thickness gets a fourteenth of its em, about 146 units for an
    // em of 2048.
    loaded->underlineThickness =
        face->underline_thickness > 0 ? face->underline_thickness : em / 14;
    loaded->underlinePosition = face->underline_position != 0
                                    ? face->underline_position + loaded->underlineThickness / 2
                                    : -em / 10;
    if (os2 != nullptr && os2->version != 0xFFFF && os2->yStrikeoutSize > 0) {
        loaded->strikeoutThickness = os2->yStrikeoutSize;
        loaded->strikeoutPosition = os2->yStrikeoutPosition;
    } else {
        // Without a usable strikeout size the bar borrows the underline's thickness and sits a
        // quarter of an em above the baseline: 512 units up for an em of 2048.
        loaded->strikeoutThickness = loaded->underlineThickness;
        loaded->strikeoutPosition = em / 4;
    }
    return loaded;
}

// Decodes one character and reports in `units` how many UTF-16 units it took, so the caller can
// step over it. A surrogate without its partner comes back as itself with one unit, which keeps
// the caller moving forward on malformed text. `i` must be inside the string.
char32_t CodePointAt(std::u16string_view s, size_t i, size_t* units)
{
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
        *units = 2;
        // Each half carries ten bits above the 0x10000 offset. D83D DE00, for example, gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
    }
    *units = 1;
    return c;
}

// Folds just the letters A to Z, independently of the locale; any other character has to match
// exactly. InstalledFamily folds its cache keys by the same rule.
bool SameNameNoCase(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               auto lower = [](char16_t c) {
                   return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// A null name becomes an empty view, and FindFamily answers that with no family. The view points
// into the caller's string and must not outlive it.
std::u16string_view NameView(const WCHAR* name)
{
    if (name == nullptr) return {};
    size_t n = 0;
    while (name[n] != 0)
        ++n;
    return {name, n};
}

} // namespace

// A family: the face of each style, and for an installed family the styles it makes up by
// emboldening or slanting the nearest face.
struct FontFamilyData {
    std::u16string name;
    std::array<std::shared_ptr<LoadedFace>, kStyleCount> faces;
    // Set for installed families and left false for those in a collection. A private font with no
    // bold face therefore reports bold as missing, while an installed one lends its regular face
    // and MakeLayout makes the weight up.
    bool synthesizes = false;

    // The face that draws a style (only bold and italic matter), null when the family cannot.
    const std::shared_ptr<LoadedFace>& FaceFor(INT style) const
    {
        // Returns a reference to the slot itself, empty or not, so the caller must test it, and
        // must keep the family alive while using it.
        const auto& face = faces[static_cast<size_t>(style & kFaceStyleMask)];
        if (face || !synthesizes) return face;
        return faces[FontStyleRegular];
    }
};

// Families keep the order in which they were first added. Both vectors only grow, and handles[i]
// belongs to families[i]; GdipGetFontCollectionFamilyList depends on that match.
struct FontCollectionData {
    std::vector<std::shared_ptr<FontFamilyData>> families;
    // The handles the flat calls hand out, one per family.
    std::vector<std::unique_ptr<FontFamily>> handles;

    // Files a face under its family, making the family on first sight, so regular and bold files
    // added separately end up in one family.
    void Add(const std::shared_ptr<LoadedFace>& face)
    {
        auto it = std::find_if(families.begin(), families.end(), [&](const auto& f) {
            return SameNameNoCase(f->name, face->family);
        });
        if (it == families.end()) {
            auto family = std::make_shared<FontFamilyData>();
            family->name = face->family;
            families.push_back(family);
            it = std::prev(families.end());
        }
        auto& slot = (*it)->faces[static_cast<size_t>(face->style)];
        // The first face added for a style wins. Adding the same font again changes nothing, and
        // fonts already using the slot keep their face.
        if (!slot) slot = face;
    }
};

// What a Font holds. A null family marks a font whose construction failed; the members that need a
// face test for that first.
struct FontData {
    std::shared_ptr<FontFamilyData> family;
    std::u16string name; // what GetLogFontW reports: the name asked for
    REAL size = 0;
    INT style = FontStyleRegular;
    Unit unit = UnitPoint;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Installed families

constexpr std::string_view kGenericFamilies[] = {"sans-serif", "serif",     "monospace", "cursive",
                                                 "fantasy",    "system-ui", "emoji",     "math"};

// The comparison is exact and case-sensitive, so the names must be lower case as in the list.
bool IsGeneric(std::string_view family)
{
    return std::find(std::begin(kGenericFamilies), std::end(kGenericFamilies), family) !=
           std::end(kGenericFamilies);
}

// Copies each family name of a pattern in the pattern's order. The copies are needed because
// fontconfig's strings belong to the pattern and go away with it.
std::vector<std::string> FamiliesOf(FcPattern* p)
{
    std::vector<std::string> names;
    FcChar8* value = nullptr;
    for (int i = 0; FcPatternGetString(p, FC_FAMILY, i, &value) == FcResultMatch; ++i)
        names.emplace_back(reinterpret_cast<const char*>(value));
    return names;
}

// The views need not end in a zero, which fontconfig expects, so each is copied into a string that
// lives until the call returns.
bool SameUtf8NoCase(std::string_view a, std::string_view b)
{
    return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(std::string(a).c_str()),
                              reinterpret_cast<const FcChar8*>(std::string(b).c_str())) == 0;
}

// The face fontconfig gives for the family in a style, when it is the family itself or a face
// the configuration names in its place (an alias before any generic family). A generic name
// ("sans-serif") takes whatever the configuration prefers for it.
std::shared_ptr<LoadedFace> MatchInstalled(const std::string& family, INT style)
{
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(p, FC_WEIGHT,
                        (style & FontStyleBold) != 0 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(p, FC_SLANT,
                        (style & FontStyleItalic) != 0 ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(p, FC_SCALABLE, FcTrue);
    // Substitution adds the configured aliases to the pattern after the asked name, and the
    // acceptance test further down reads that extended list. FcFontMatch also expects a pattern
    // that has been through both substitutions.
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result = FcResultNoMatch;
    // Fontconfig returns the nearest font it has, even for a family nobody installed. A result
    // therefore proves nothing until its names have been checked.
    FcPattern* match = FcFontMatch(nullptr, p, &result);
    std::shared_ptr<LoadedFace> face;
    if (match != nullptr) {
        const std::vector<std::string> matched = FamiliesOf(match);
        const auto isMatched = [&](const std::string& name) {
            return std::any_of(matched.begin(), matched.end(),
                               [&](const std::string& m) { return SameUtf8NoCase(m, name); });
        };
        bool accepted = IsGeneric(family);
        // Walks the wanted names in order up to the first generic one. With the list Foo, Bar,
        // sans-serif, a match named Foo or Bar is accepted, while a match named Baz is refused,
        // because it came from the generic fallback and the family counts as not found.
        for (const std::string& wanted : FamiliesOf(p)) {
            if (accepted) break;
            if (IsGeneric(wanted)) break;
            accepted = isMatched(wanted);
        }
        FcChar8* file = nullptr;
        int index = 0;
        if (accepted && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            // A collection file holds several faces, so the index is needed along with the path.
            // It stays 0 when the pattern has none.
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            face = OpenFace(reinterpret_cast<const char*>(file), nullptr, index);
        }
        // `file` points into the match, so the pattern is released after OpenFace has used the
        // path.
        FcPatternDestroy(match);
    }
    FcPatternDestroy(p);
    return face;
}

// Asks for each of the four styles and keeps a face just where its own style bits agree with the
// request. Returns null when even the regular request finds no acceptable face, and that is how an
// uninstalled family shows itself.
std::shared_ptr<FontFamilyData> LoadInstalledFamily(std::u16string_view name)
{
    static std::once_flag init;
    std::call_once(init, [] { FcInit(); });
    const std::string utf8 = ui_internal::ToUtf8(name);
    auto family = std::make_shared<FontFamilyData>();
    family->name.assign(name);
    family->synthesizes = true;
    for (INT style = 0; style < static_cast<INT>(kStyleCount); ++style) {
        std::shared_ptr<LoadedFace> face = MatchInstalled(utf8, style);
        if (!face) {
            if (style == FontStyleRegular) return nullptr;
            continue;
        }
        // A face of the asked style only: the others are made from the regular one.
        if (face->style == style) family->faces[static_cast<size_t>(style)] = face;
    }
    // Reached when the regular request was answered by a face of another style, as with a family
    // that has just a bold face. That face then takes the regular slot as the base for the rest,
    // so a family returned here is meant to have something to draw with.
    if (!family->faces[FontStyleRegular]) family->faces[FontStyleRegular] = MatchInstalled(utf8, 0);
    return family;
}

// Installed families are looked up once per process and name (failures included).
std::shared_ptr<FontFamilyData> InstalledFamily(std::u16string_view name)
{
    // The cache is allocated and never freed, so it stays usable while other static objects are
    // being destroyed at exit.
    static std::mutex lock;
    static std::map<std::u16string, std::shared_ptr<FontFamilyData>>* cache =
        new std::map<std::u16string, std::shared_ptr<FontFamilyData>>();
    std::u16string key;
    // The key is folded but the family is not: it carries the spelling of whoever asked first.
    // After a request for `ARIAL`, a later one for `Arial` gets the same object with the name
    // `ARIAL`.
    for (char16_t c : name)
        key.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
    // Held through the load as well, so two threads asking for the same name open its files once.
    // Loading takes g_freetypeLock inside this lock, so nothing may call here with that one held.
    std::lock_guard<std::mutex> guard(lock);
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    auto family = LoadInstalledFamily(name);
    cache->emplace(key, family);
    return family;
}

// A null collection means the installed fonts. A given collection is searched alone: a name it
// lacks is not looked up among the installed families.
std::shared_ptr<FontFamilyData> FindFamily(std::u16string_view name, const FontCollection* in)
{
    if (name.empty()) return nullptr;
    if (in == nullptr) return InstalledFamily(name);
    for (const auto& family : in->m_data->families)
        if (SameNameNoCase(family->name, name)) return family;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Layout

struct PlacedGlyph {
    LoadedFace* face; // the font's own face, or the fallback face that has the character
    FT_UInt glyph;
    double x; // from the line's start, world units
    double advance;
    // Index and count refer to the whole text, not to the line. CaretX uses them to get from a
    // character position back to an x.
    size_t index; // first UTF-16 unit
    size_t units;
};

// One line of the result. Glyph positions are relative to `x`, so aligning a line moves that one
// number and leaves the glyphs untouched.
struct Line {
    size_t begin = 0; // UTF-16 units [begin, end), line breaks excluded
    size_t end = 0;
    double width = 0; // without trailing spaces unless they are measured
    double x = 0;     // where the text starts, world units
    double top = 0;
    std::vector<PlacedGlyph> glyphs;
};

// The result of MakeLayout, read by drawing and measuring alike, which is why measured text agrees
// with what is drawn. It shares ownership of its face, so it stays usable if the font goes away.
struct Layout {
    std::shared_ptr<LoadedFace> face;
    bool bold = false;   // made up
    bool italic = false; // made up
    INT decorations = 0; // underline and strikeout
    double scale = 0;    // world units per font unit
    double ascent = 0;
    double lineHeight = 0;
    double padding = 0;
    std::vector<Line> lines;
};

// Serves two purposes in MakeLayout: finding where a line may break, and leaving the spaces at a
// line's end out of its width.
bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == 0x3000 || c == 0xA0;
}

// Returns 0, the missing-glyph index, when the face has no such character. In a symbol font `A`
// (0x41) is tried as it is and then at 0xF041. The caller must hold the face's lock.
FT_UInt GlyphOf(const LoadedFace& face, char32_t c)
{
    FT_UInt g = FT_Get_Char_Index(face.face, c);
    if (g == 0 && face.symbol && c < 0x100) g = FT_Get_Char_Index(face.face, 0xF000 + c);
    return g;
}

// The faces that stand in for a character the font lacks (Chinese text in a Latin face): the
// installed faces in fontconfig's order of preference for sans-serif text, each opened the
// first time a character needs it and kept for the process.
class Fallback {
public:
    // The first face after the font's own that has the character; null when none has it.
    LoadedFace* FaceFor(char32_t c)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_listed) List();
        for (Entry& e : m_entries) {
            // The character set comes from fontconfig's own data, so a font that lacks the
            // character is ruled out without opening its file.
            if (e.failed || !FcCharSetHasChar(e.charset, c)) continue;
            if (!e.face) {
                e.face = OpenFace(e.file, nullptr, e.index);
                // A file that cannot be opened is marked, or every later character in its set
                // would try it again.
                e.failed = !e.face;
                if (e.failed) continue;
            }
            std::lock_guard<std::mutex> faceGuard(e.face->lock);
            // Confirms the answer with the face itself: the listed character set may name a
            // character that the selected map does not reach. In that case the search goes on to
            // the next entry.
            if (GlyphOf(*e.face, c) != 0) return e.face.get();
        }
        return nullptr;
    }

private:
    // `charset` and `index` come from the sorted font set; `face` stays empty until FaceFor first
    // needs it.
    struct Entry {
        std::string file;
        int index = 0;
        FcCharSet* charset = nullptr; // owned by the kept font set
        std::shared_ptr<LoadedFace> face;
        bool failed = false;
    };

    // Runs once, under m_lock. The flag is set first, so a failed listing leaves an empty list and
    // is not tried again.
    void List()
    {
        m_listed = true;
        FcInit();
        FcPattern* p = FcPatternCreate();
        FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcPatternAddBool(p, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(nullptr, p, FcMatchPattern);
        FcDefaultSubstitute(p);
        FcResult result = FcResultNoMatch;
        // Kept for the process: the entries point into it.
        FcFontSet* set = FcFontSort(nullptr, p, FcTrue, nullptr, &result);
        FcPatternDestroy(p);
        if (set == nullptr) return;
        for (int i = 0; i < set->nfont; ++i) {
            Entry e;
            FcChar8* file = nullptr;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
                FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &e.charset) != FcResultMatch)
                continue;
            FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &e.index);
            e.file = reinterpret_cast<const char*>(file);
            m_entries.push_back(std::move(e));
        }
    }

    std::mutex m_lock;
    bool m_listed = false;
    std::vector<Entry> m_entries;
};

// Allocated once and not freed, since layouts hold plain pointers to its faces.
Fallback& Fallbacks()
{
    static auto* fallback = new Fallback();
    return *fallback;
}

// The face and glyph that draw a character: the font's own, else a fallback's when allowed,
// else the font's missing-glyph box.
std::pair<LoadedFace*, FT_UInt> Resolve(LoadedFace& face, char32_t c, bool fallback)
{
    FT_UInt glyph = GlyphOf(face, c);
    if (glyph != 0 || !fallback || c < 0x20) return {&face, glyph};
    if (LoadedFace* other = Fallbacks().FaceFor(c)) {
        // FaceFor has already let go of this lock on return, so taking it again does not deadlock.
        std::lock_guard<std::mutex> guard(other->lock);
        return {other, GlyphOf(*other, c)};
    }
    return {&face, glyph};
}

// The font's em in world units of the Graphics.
double EmInWorld(const Graphics& g, const FontData& font)
{
    if (font.unit == UnitWorld) return font.size;
    const double pixels = font.size * PixelsPerUnit(font.unit, g.GetDpiY());
    const double perWorld = g.WorldUnitPixels();
    return perWorld > 0 ? pixels / perWorld : pixels;
}

// Places the text in three passes: resolve and measure the characters, breaking lines on the way;
// drop the lines that LineLimit does not allow; then align what is left. Positions are in world
// units. A rectangle of zero width or height turns off wrapping or alignment in that direction,
// which is how text at a point is laid out.
Status MakeLayout(const Graphics& g, std::u16string_view text, const Font* font, const RectF& rect,
                  const StringFormat* format, Layout* out)
{
    if (font == nullptr || !font->m_data->family) return InvalidParameter;
    const FontData& fd = *font->m_data;
    Layout& layout = *out;
    layout.face = fd.family->FaceFor(fd.style);
    if (!layout.face) return FontStyleNotFound;
    const LoadedFace& face = *layout.face;
    // A style is made up just when it was asked for and the chosen face does not have it, so a
    // true bold face is not thickened a second time.
    layout.bold = (fd.style & FontStyleBold) != 0 && (face.style & FontStyleBold) == 0;
    layout.italic = (fd.style & FontStyleItalic) != 0 && (face.style & FontStyleItalic) == 0;
    layout.decorations = fd.style & (FontStyleUnderline | FontStyleStrikeout);
    const StringFormat& sf = format != nullptr ? *format : *StringFormat::GenericDefault();
    const double em = EmInWorld(g, fd);
    layout.scale = em / face.emHeight;
    layout.ascent = face.cellAscent * layout.scale;
    layout.lineHeight = face.lineSpacing * layout.scale;
    // With an em of 12 the default format leaves 2 units at each end, so a rectangle 100 wide has
    // room for 96. The typographic format leaves none.
    layout.padding = sf.IsTypographic() ? 0 : em * kDefaultPaddingEm;
    const INT flags = sf.GetFormatFlags();
    const bool trailing = (flags & StringFormatFlagsMeasureTrailingSpaces) != 0;
    const bool wrap = rect.Width > 0 && (flags & StringFormatFlagsNoWrap) == 0;
    const double room = rect.Width - 2 * layout.padding;
    const double boldExtra = layout.bold ? em * kSyntheticBoldEm : 0;
    const bool fallback = (flags & StringFormatFlagsNoFontFallback) == 0;

    // Lock order: the font's face, then the fallback list, then a fallback face. The fallback list
    // opens its own LoadedFace objects, so the inner lock is not the one held here.
    std::lock_guard<std::mutex> guard(layout.face->lock);
    // Ends a line: sets its width, moves it into the layout and resets `line` for the next.
    // Trailing spaces count for nothing in the width unless the flag asks for them, but their
    // glyphs stay in the line. A line of nothing but spaces has width 0.
    const auto finish = [&](Line& line) {
        size_t end = line.glyphs.size();
        if (!trailing)
            while (end > 0 && IsSpace(text[line.glyphs[end - 1].index]))
                --end;
        line.width = end == 0 ? 0 : line.glyphs[end - 1].x + line.glyphs[end - 1].advance;
        layout.lines.push_back(std::move(line));
        line = Line{};
    };
    Line line;
    size_t i = 0;
    // Goes one step past the end so that the last line is finished by the same code as the others.
    // An empty text gives one empty line, and `a` followed by a line feed gives two lines.
    while (i <= text.size()) {
        if (i == text.size() || text[i] == u'\n') {
            line.end = i;
            // The carriage return of a CR LF pair is left out of the line's range, just as the
            // line feed is.
            if (line.end > line.begin && text[line.end - 1] == u'\r') --line.end;
            finish(line);
            line.begin = i + 1;
            ++i;
            continue;
        }
        size_t units = 1;
        const char32_t c = CodePointAt(text, i, &units);
        // A carriage return gets no glyph wherever it stands, and without a line feed it does not
        // break the line.
        if (c == u'\r') {
            ++i;
            continue;
        }
        const auto [drawing, glyph] = Resolve(*layout.face, c, fallback);
        // Stays 0 if FreeType cannot give an advance, so such a glyph takes no room beyond the
        // bold allowance.
        FT_Fixed advance = 0;
        if (drawing == layout.face.get()) {
            FT_Get_Advance(drawing->face, glyph, FT_LOAD_NO_SCALE, &advance);
        } else {
            std::lock_guard<std::mutex> other(drawing->lock);
            FT_Get_Advance(drawing->face, glyph, FT_LOAD_NO_SCALE, &advance);
        }
        // Scaled by the em of the face that draws the glyph, since a fallback may use another
        // grid: 1024 units of a 2048 em at size 16 are 8 world units, and so are 500 units of a
        // 1000 em. Made-up bold adds the width its strokes gain.
        const double width = advance * em / drawing->emHeight + boldExtra;
        double x = line.glyphs.empty() ? 0 : line.glyphs.back().x + line.glyphs.back().advance;
        // A space does not start a new line; it may hang past the edge, where the width ignores
        // it. The first glyph of a line is taken however wide it is, so each line makes progress
        // even in a rectangle narrower than one character.
        if (wrap && !line.glyphs.empty() && !IsSpace(text[i]) && x + width > room) {
            // Back to the last space, whose word moves down whole; a word longer than the line
            // breaks where it overflows.
            size_t keep = line.glyphs.size();
            while (keep > 0 && !IsSpace(text[line.glyphs[keep - 1].index]))
                --keep;
            Line next;
            // Three cases. A space inside the line: the glyphs after it move down. A space as the
            // last glyph: nothing moves and the new line starts at this character. No space at all
            // (`keep` is 0): the line stays whole and the word is cut here.
            if (keep > 0) {
                next.glyphs.assign(line.glyphs.begin() + static_cast<std::ptrdiff_t>(keep),
                                   line.glyphs.end());
                line.glyphs.resize(keep);
            }
            next.begin = next.glyphs.empty() ? i : next.glyphs.front().index;
            // The moved glyphs keep their spacing but must start at 0 again: with glyphs at 40 and
            // 48, the shift of 40 puts them at 0 and 8.
            const double shift = next.glyphs.empty() ? 0 : next.glyphs.front().x;
            for (PlacedGlyph& p : next.glyphs)
                p.x -= shift;
            // The ranges of wrapped lines meet without a gap, the spaces before the break
            // belonging to the upper line. MeasureCharacterRanges can therefore find each of these
            // characters by its line.
            line.end = next.begin;
            finish(line);
            line = std::move(next);
            // The current character has not been placed yet; it follows the glyphs that moved
            // down, so its x is worked out again.
            x = line.glyphs.empty() ? 0 : line.glyphs.back().x + line.glyphs.back().advance;
        }
        line.glyphs.push_back(PlacedGlyph{drawing, glyph, x, width, i, units});
        i += units;
    }

    if (rect.Height > 0 && (flags & StringFormatFlagsLineLimit) != 0) {
        // Counts the lines that fit whole: a height of 50 with lines of 20 gives 2. The tiny
        // addition keeps a height meant as exactly three lines from rounding down to two.
        const auto whole = static_cast<size_t>(std::floor(rect.Height / layout.lineHeight + 1e-9));
        if (layout.lines.size() > whole) layout.lines.resize(whole);
    }
    // Computed after the cut, so that just the remaining lines are centred or pushed down. Three
    // lines of 20 in a height of 100 start 20 below the top when centred and 40 below it when set
    // far.
    double total = static_cast<double>(layout.lines.size()) * layout.lineHeight;
    double top = rect.Y;
    if (rect.Height > 0 && sf.GetLineAlignment() == StringAlignmentCenter)
        top += (rect.Height - total) / 2;
    else if (rect.Height > 0 && sf.GetLineAlignment() == StringAlignmentFar)
        top += rect.Height - total;
    for (Line& l : layout.lines) {
        l.top = top;
        top += layout.lineHeight;
        // Near alignment, and the starting point for a rectangle of no width. Centring leaves the
        // padding out because it is equal on both sides. A 40 wide line in a 100 wide rectangle
        // with padding 2 starts at 2, 30 or 58 for near, centre and far.
        l.x = rect.X + layout.padding;
        if (rect.Width > 0 && sf.GetAlignment() == StringAlignmentCenter)
            l.x = rect.X + (rect.Width - l.width) / 2;
        else if (rect.Width > 0 && sf.GetAlignment() == StringAlignmentFar)
            l.x = rect.X + rect.Width - layout.padding - l.width;
    }
    return Ok;
}

// A negative length means the string ends at its zero. Any other length is taken at its word, so
// the buffer must hold that many units, and zeros among them count as text.
std::u16string_view TextOf(const WCHAR* string, INT length)
{
    if (string == nullptr) return {};
    if (length < 0) return NameView(string);
    return {string, static_cast<size_t>(length)};
}

// ---------------------------------------------------------------------------------------------
// Outlines

struct OutlineSink {
    GraphicsPath* path;
    double x0, y0, scale, slant;
    bool open = false;

    // Turns font units into world units. Font y grows upward and world y downward, so y is
    // subtracted. With scale 0.01 and slant 0.2, the point (100, 500) lands at x0 + 2 and y0 - 5.
    // The slant is taken from the baseline, so points on it stay put.
    PointF Map(const FT_Vector* v) const
    {
        const double x = static_cast<double>(v->x), y = static_cast<double>(v->y);
        return PointF{static_cast<REAL>(x0 + (x + slant * y) * scale),
                      static_cast<REAL>(y0 - y * scale)};
    }
    // A path has no separate closing entry: the flag is set on the last point's type. Clearing
    // `open` keeps a second call from marking anything again.
    void Close()
    {
        if (open && !path->types.empty()) path->types.back() |= PathPointTypeCloseSubpath;
        open = false;
    }
    // Points and types run in parallel and must grow together.
    void Add(PointF p, BYTE type)
    {
        path->points.push_back(p);
        path->types.push_back(type);
    }
};

// FreeType reports the start of a contour but not its end, so each new start closes the contour
// before it; the last one is closed by addGlyph. Returning 0, here and in the other callbacks,
// tells FreeType to go on.
int MoveTo(const FT_Vector* to, void* user)
{
    auto* s = static_cast<OutlineSink*>(user);
    s->Close();
    s->Add(s->Map(to), PathPointTypeStart);
    s->open = true;
    return 0;
}

int LineTo(const FT_Vector* to, void* user)
{
    auto* s = static_cast<OutlineSink*>(user);
    s->Add(s->Map(to), PathPointTypeLine);
    return 0;
}

int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user)
{
    auto* s = static_cast<OutlineSink*>(user);
    s->Add(s->Map(c1), PathPointTypeBezier);
    s->Add(s->Map(c2), PathPointTypeBezier);
    s->Add(s->Map(to), PathPointTypeBezier);
    return 0;
}

// A quadratic segment is exactly the cubic with controls two thirds of the way to its control.
int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user)
{
    auto* s = static_cast<OutlineSink*>(user);
    // The last point in the path is the current one, since a contour opens with MoveTo. It is
    // already mapped, and the thirds may be taken after mapping because the mapping is affine. On
    // one axis, a start of 0, control of 3 and end of 6 give cubic controls at 2 and 4.
    const PointF p0 = s->path->points.back(), q = s->Map(control), p3 = s->Map(to);
    constexpr REAL kTwoThirds = 2.0f / 3.0f;
    s->Add(PointF{p0.X + kTwoThirds * (q.X - p0.X), p0.Y + kTwoThirds * (q.Y - p0.Y)},
           PathPointTypeBezier);
    s->Add(PointF{p3.X + kTwoThirds * (q.X - p3.X), p3.Y + kTwoThirds * (q.Y - p3.Y)},
           PathPointTypeBezier);
    s->Add(p3, PathPointTypeBezier);
    return 0;
}

void AddDecoration(GraphicsPath& path, double x, double baseline, double width, double position,
                   double thickness, double scale)
{
    if (width <= 0) return;
    path.AddRectangle(RectF{static_cast<REAL>(x),
                            static_cast<REAL>(baseline - (position + thickness / 2) * scale),
                            static_cast<REAL>(width), static_cast<REAL>(thickness * scale)});
}

// The outlines of the laid-out text, in world units.
void BuildOutlines(const Layout& layout, GraphicsPath& path)
{
    LoadedFace& face = *layout.face;
    const FT_Outline_Funcs funcs{MoveTo, LineTo, ConicTo, CubicTo, 0, 0};
    std::lock_guard<std::mutex> guard(face.lock);
    // Whole font units, rounded down: an em of 2048 gives 2048 / 48 = 42. An em below 48 units
    // gives 0 and no thickening.
    const FT_Pos strength = layout.bold ? static_cast<FT_Pos>(face.emHeight * kSyntheticBoldEm) : 0;
    const auto addGlyph = [&](const LoadedFace& from, FT_UInt glyph, double x, double baseline) {
        // With FT_LOAD_NO_SCALE the outline comes in unhinted font units, so one load serves at
        // any size. A glyph that fails to load or is no outline is left out, while its advance
        // stays in the layout.
        if (FT_Load_Glyph(from.face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0 ||
            from.face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
            return;
        FT_Outline* outline = &from.face->glyph->outline;
        // layout.scale belongs to the font's own em; this converts it to the em of the face that
        // draws. The bold strength is converted in the same way: 42 units of a 2048 em become 20
        // of a 1000 em.
        const double scale = layout.scale * face.emHeight / from.emHeight;
        if (strength != 0) {
            const auto own = static_cast<FT_Pos>(strength * from.emHeight / face.emHeight);
            // Changes the outline in the face's glyph slot. The next load replaces it, so the
            // outline must be taken apart before that, under the same lock.
            FT_Outline_EmboldenXY(outline, own, own);
        }
        OutlineSink sink{&path, x, baseline, scale, layout.italic ? kSyntheticItalicSlope : 0.0};
        FT_Outline_Decompose(outline, &funcs, &sink);
        sink.Close();
    };
    for (const Line& line : layout.lines) {
        // Glyphs of a line share the baseline of the font's own face, so a fallback character sits
        // level with its neighbours whatever its own ascent.
        const double baseline = line.top + layout.ascent;
        for (const PlacedGlyph& g : line.glyphs) {
            if (g.face == &face) {
                // The font's own face is already locked above and its mutex is not recursive, so
                // only other faces are locked here.
                addGlyph(face, g.glyph, line.x + g.x, baseline);
            } else {
                std::lock_guard<std::mutex> other(g.face->lock);
                addGlyph(*g.face, g.glyph, line.x + g.x, baseline);
            }
        }
        // The bars span the line's measured width, so trailing spaces are underlined just when the
        // format measures them. Position and thickness come from the font's own face, which keeps
        // the bar even below fallback characters.
        if ((layout.decorations & FontStyleUnderline) != 0)
            AddDecoration(path, line.x, baseline, line.width, face.underlinePosition,
                          face.underlineThickness, layout.scale);
        if ((layout.decorations & FontStyleStrikeout) != 0)
            AddDecoration(path, line.x, baseline, line.width, face.strikeoutPosition,
                          face.strikeoutThickness, layout.scale);
    }
}

// The x of the caret before UTF-16 unit `index` of a line (its end past the last glyph).
double CaretX(const Line& line, size_t index)
{
    // Takes the first glyph that ends after `index`. A position inside a surrogate pair gives the
    // left edge of that character: with index 4 and two units, both 4 and 5 return its x. A unit
    // without a glyph, such as a carriage return, gives the edge of the glyph that follows.
    for (const PlacedGlyph& g : line.glyphs)
        if (g.index + g.units > index) return g.x;
    return line.glyphs.empty() ? 0 : line.glyphs.back().x + line.glyphs.back().advance;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Font programs handed to cairo

namespace {

// A face read from a copy of a program; the cairo face made of it owns it.
struct ProgramFace {
    // Runs when cairo destroys the font face's user data. `bytes` is still there while the face
    // closes, as FreeType may read from it. g_freetypeLock must not be held when the last cairo
    // reference goes.
    ~ProgramFace()
    {
        std::lock_guard<std::mutex> guard(g_freetypeLock);
        if (face != nullptr) FT_Done_Face(face);
    }
    std::vector<BYTE> bytes;
    INT index = 0;
    FT_Face face = nullptr;
};

// Cairo tells user data apart by the address of the key, so the contents do not matter, but these
// must stay two separate objects.
const cairo_user_data_key_t kProgramFaceKey{};
const cairo_user_data_key_t kSurfaceFacesKey{};

// The faces a surface has been given, each holding a reference.
struct SurfaceFaces {
    SurfaceFaces() = default;
    SurfaceFaces(const SurfaceFaces&) = delete;
    SurfaceFaces& operator=(const SurfaceFaces&) = delete;
    ~SurfaceFaces()
    {
        // Gives up just this table's reference. A face that cairo still uses elsewhere lives on
        // together with its program bytes.
        for (const auto& [program, face] : faces)
            cairo_font_face_destroy(face);
    }
    std::vector<std::pair<const ProgramFace*, cairo_font_face_t*>> faces;
};

// On success the returned face carries one reference for the caller, and `made` points at the
// program it owns; that pointer is good as long as the face is. On failure `made` is left alone
// and everything opened here is closed.
cairo_font_face_t* NewProgramFace(const BYTE* program, size_t size, INT index,
                                  const ProgramFace** made)
{
    auto pf = std::make_unique<ProgramFace>();
    // The caller's buffer may be gone after the call, so the program is copied before FreeType is
    // pointed at it.
    pf->bytes.assign(program, program + size);
    pf->index = index;
    {
        std::lock_guard<std::mutex> guard(g_freetypeLock);
        FT_Library library = Library();
        if (library == nullptr ||
            FT_New_Memory_Face(library, pf->bytes.data(), static_cast<FT_Long>(size), index,
                               &pf->face) != 0)
            return nullptr;
    }
    if (!FT_IS_SCALABLE(pf->face)) return nullptr;
    cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(pf->face, FT_LOAD_NO_HINTING);
    if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(face, &kProgramFaceKey, pf.get(), [](void* p) {
            delete static_cast<ProgramFace*>(p);
        }) != CAIRO_STATUS_SUCCESS) {
        // Until the user data is attached `pf` still owns the FreeType face, so the cairo face is
        // dropped first and the FreeType face is closed on return.
        cairo_font_face_destroy(face);
        return nullptr;
    }
    *made = pf.release();
    return face;
}

} // namespace

// The returned face is borrowed: the surface's table holds the reference, so a caller that wants
// it beyond the surface must take its own. Looks through the faces already made and makes a new
// one just when the program or the index differs.
cairo_font_face_t* SurfaceFontFace(cairo_surface_t* surface, const BYTE* program, size_t size,
                                   INT index)
{
    if (surface == nullptr || program == nullptr || size == 0) return nullptr;
    // A printer's pages share their document's faces.
    surface = ui_internal::DocumentSurfaceOf(surface);
    auto* known =
        static_cast<SurfaceFaces*>(cairo_surface_get_user_data(surface, &kSurfaceFacesKey));
    if (known == nullptr) {
        auto made = std::make_unique<SurfaceFaces>();
        if (cairo_surface_set_user_data(surface, &kSurfaceFacesKey, made.get(), [](void* p) {
                delete static_cast<SurfaceFaces*>(p);
            }) != CAIRO_STATUS_SUCCESS)
            return nullptr;
        // The surface owns the table from here on. Releasing it any earlier would leak it if cairo
        // refused the user data.
        known = made.release();
    }
    // The same program comes back from every page, often from a buffer of its own.
    for (const auto& [pf, face] : known->faces)
        if (pf->index == index && pf->bytes.size() == size &&
            std::memcmp(pf->bytes.data(), program, size) == 0)
            return face;
    const ProgramFace* pf = nullptr;
    cairo_font_face_t* face = NewProgramFace(program, size, index, &pf);
    if (face == nullptr) return nullptr;
    known->faces.emplace_back(pf, face);
    return face;
}

// ---------------------------------------------------------------------------------------------
// Collections

FontCollection::FontCollection() : m_data(std::make_unique<FontCollectionData>()) {}

FontCollection::~FontCollection() = default;

INT FontCollection::GetFamilyCount() const
{
    return static_cast<INT>(m_data->families.size());
}

// Fills the caller's array with up to `numSought` families that share the collection's data. A
// smaller array is no error; `numFound` tells how many entries were written.
Status FontCollection::GetFamilies(INT numSought, FontFamily* gpfamilies, INT* numFound) const
{
    if (numSought <= 0 || gpfamilies == nullptr || numFound == nullptr)
        return m_lastStatus = InvalidParameter;
    INT n = 0;
    for (const auto& family : m_data->families) {
        if (n == numSought) break;
        // Assigning a fresh family clears the status and data that the caller's object had before.
        gpfamilies[n] = FontFamily();
        gpfamilies[n++].m_data = family;
    }
    *numFound = n;
    return Ok;
}

namespace {

// Every face of the file or bytes; the collection takes them all or none. Only TrueType and
// OpenType faces are taken: a bare CFF or Type 1 program is refused, as its glyphs are reached
// through its own encoding rather than a Unicode character map.
Status AddFaces(FontCollectionData& data, const std::string& path,
                const std::shared_ptr<const std::vector<BYTE>>& memory)
{
    // Face 0 stands for the whole file: if it does not open, nothing is added. The two errors
    // follow the source, and AddFontFile, which has already checked that the file is there,
    // changes FileNotFound to InvalidParameter.
    std::shared_ptr<LoadedFace> first = OpenFace(path, memory, 0);
    if (!first) return memory ? InvalidParameter : FileNotFound;
    if (!FT_IS_SFNT(first->face)) return NotTrueTypeFont;
    std::vector<std::shared_ptr<LoadedFace>> faces{first};
    // A font collection file has more than one face. A later face that cannot be opened is passed
    // over and the others are kept.
    for (FT_Long i = 1; i < first->face->num_faces; ++i)
        if (auto face = OpenFace(path, memory, i)) faces.push_back(std::move(face));
    for (const auto& face : faces)
        data.Add(face);
    return Ok;
}

} // namespace

Status PrivateFontCollection::AddFontFile(const WCHAR* filename)
{
    if (filename == nullptr || filename[0] == 0) return m_lastStatus = InvalidParameter;
    const std::string path = ui_internal::ToUtf8(NameView(filename));
    // Opened just to tell a missing or unreadable file from a bad one, which FreeType's failure
    // alone would not show at this level.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return m_lastStatus = FileNotFound;
    Status s = AddFaces(*m_data, path, nullptr);
    // A file that exists but holds no face is not a missing file.
    if (s == FileNotFound) s = InvalidParameter;
    return m_lastStatus = s;
}

Status PrivateFontCollection::AddMemoryFont(const void* memory, INT length)
{
    if (memory == nullptr || length <= 0) return m_lastStatus = InvalidParameter;
    const auto* bytes = static_cast<const BYTE*>(memory);
    // The copy is shared by each face opened from it, so the caller may free its memory at once
    // and the bytes go away with the last face.
    auto copy = std::make_shared<const std::vector<BYTE>>(bytes, bytes + length);
    return m_lastStatus = AddFaces(*m_data, {}, copy);
}

// ---------------------------------------------------------------------------------------------
// Families

FontFamily::FontFamily() = default;

// m_data is looked up first and the status set from the outcome. A null name and an unknown one
// both leave m_data null but report different errors.
FontFamily::FontFamily(const WCHAR* name, const FontCollection* fontCollection)
    : m_data(FindFamily(NameView(name), fontCollection))
{
    if (name == nullptr)
        m_lastStatus = InvalidParameter;
    else if (!m_data)
        m_lastStatus = FontFamilyNotFound;
}

// Shares the family data but takes neither the status nor m_heldByCollection. A clone of a
// collection's handle is therefore the caller's own to delete.
FontFamily::FontFamily(const FontFamily& other) : m_data(other.m_data) {}

// Leaves m_heldByCollection alone, since that flag describes who owns this object and not which
// family it names.
FontFamily& FontFamily::operator=(const FontFamily& other)
{
    m_data = other.m_data;
    m_lastStatus = other.m_lastStatus;
    return *this;
}

FontFamily::~FontFamily() = default;

namespace {

// The objects made here are kept for the process. If nothing installed can serve the name, the
// family exists but IsAvailable says no, so users of the generic families must still check.
const FontFamily* Generic(const char16_t* name)
{
    return new FontFamily(name);
}

} // namespace

const FontFamily* FontFamily::GenericSansSerif()
{
    static const FontFamily* family = Generic(u"sans-serif");
    return family;
}

const FontFamily* FontFamily::GenericSerif()
{
    static const FontFamily* family = Generic(u"serif");
    return family;
}

const FontFamily* FontFamily::GenericMonospace()
{
    static const FontFamily* family = Generic(u"monospace");
    return family;
}

// LF_FACESIZE counts the closing zero, so a longer name is cut to one unit less. The buffer is
// made an empty string before the family is checked, so it is readable even after that failure.
Status FontFamily::GetFamilyName(WCHAR name[LF_FACESIZE], LANGID /*language*/) const
{
    if (name == nullptr) return m_lastStatus = InvalidParameter;
    name[0] = 0;
    if (!m_data) return m_lastStatus = InvalidParameter;
    const size_t n = std::min<size_t>(m_data->name.size(), LF_FACESIZE - 1);
    std::copy_n(m_data->name.data(), n, name);
    name[n] = 0;
    return Ok;
}

BOOL FontFamily::IsAvailable() const
{
    return m_data != nullptr ? TRUE : FALSE;
}

// An installed family says yes to bold and italic even without such a face, since FaceFor lends
// the regular one. A private family says yes just for the faces it was given.
BOOL FontFamily::IsStyleAvailable(INT style) const
{
    return m_data != nullptr && m_data->FaceFor(style) != nullptr ? TRUE : FALSE;
}

namespace {

// One body for the four metrics, the member pointer choosing which. A family without data, or one
// that cannot draw the style, gives 0.
template <typename Field> UINT16 FaceMetric(const FontFamily& f, INT style, Field field)
{
    if (!f.m_data) return 0;
    const auto& face = f.m_data->FaceFor(style);
    return face ? (*face).*field : 0;
}

} // namespace

UINT16 FontFamily::GetEmHeight(INT style) const
{
    return FaceMetric(*this, style, &LoadedFace::emHeight);
}

UINT16 FontFamily::GetCellAscent(INT style) const
{
    return FaceMetric(*this, style, &LoadedFace::cellAscent);
}

UINT16 FontFamily::GetCellDescent(INT style) const
{
    return FaceMetric(*this, style, &LoadedFace::cellDescent);
}

UINT16 FontFamily::GetLineSpacing(INT style) const
{
    return FaceMetric(*this, style, &LoadedFace::lineSpacing);
}

// ---------------------------------------------------------------------------------------------
// Fonts

namespace {

// UnitDisplay is refused, and so is a number outside the enumeration, which matters because
// GdipCreateFont casts a plain integer to Unit.
bool ValidFontUnit(Unit unit)
{
    return unit == UnitWorld || (unit >= UnitPixel && unit <= UnitMillimeter);
}

} // namespace

// The style is checked here, so a font whose status is Ok has a face for it. After a failure
// m_data still exists with a null family, which lets the other members test the family without
// testing m_data.
Font::Font(const FontFamily* family, REAL emSize, INT style, Unit unit)
    : m_data(std::make_unique<FontData>())
{
    // Written as !(emSize > 0) so that a NaN size is refused along with zero and negative ones.
    if (family == nullptr || !family->m_data || !(emSize > 0) || !ValidFontUnit(unit)) {
        m_lastStatus = InvalidParameter;
        return;
    }
    if (!family->m_data->FaceFor(style)) {
        m_lastStatus = FontStyleNotFound;
        return;
    }
    *m_data = FontData{family->m_data, family->m_data->name, emSize, style, unit};
}

// An unknown family does not fail: the generic sans-serif family stands in. The font still carries
// the name asked for, so GetLogFontW gives back the caller's name and not the replacement's.
Font::Font(const WCHAR* familyName, REAL emSize, INT style, Unit unit,
           const FontCollection* fontCollection)
    : m_data(std::make_unique<FontData>())
{
    FontFamily family(familyName, fontCollection);
    const FontFamily* use = family.IsAvailable() ? &family : FontFamily::GenericSansSerif();
    Font made(use, emSize, style, unit);
    m_lastStatus = made.GetLastStatus();
    if (m_lastStatus != Ok) return;
    *m_data = *made.m_data;
    m_data->name.assign(NameView(familyName));
}

Font::Font(HDC /*hdc*/, const LOGFONTW* logfont) : m_data(std::make_unique<FontData>())
{
    if (logfont == nullptr) {
        m_lastStatus = InvalidParameter;
        return;
    }
    size_t len = 0;
    // A face name may fill the whole array without a closing zero, so the length is bounded by the
    // array.
    while (len < LF_FACESIZE && logfont->lfFaceName[len] != 0)
        ++len;
    const std::u16string name(logfont->lfFaceName, len);
    INT style = FontStyleRegular;
    // The limit is halfway between normal and bold: 700 - 300 / 2 = 550. A weight of 600 counts as
    // bold and one of 500 does not.
    if (logfont->lfWeight >= FW_BOLD - (FW_BOLD - FW_NORMAL) / 2) style |= FontStyleBold;
    if (logfont->lfItalic != 0) style |= FontStyleItalic;
    if (logfont->lfUnderline != 0) style |= FontStyleUnderline;
    if (logfont->lfStrikeOut != 0) style |= FontStyleStrikeout;
    std::shared_ptr<FontFamilyData> family = FindFamily(name, nullptr);
    if (!family) family = FontFamily::GenericSansSerif()->m_data;
    if (!family || !family->FaceFor(style)) {
        m_lastStatus = FontFamilyNotFound;
        return;
    }
    // A negative height is the em, a positive one the cell.
    const LoadedFace& face = *family->FaceFor(style);
    constexpr REAL kDefaultHeight = 12.0f;
    REAL size = kDefaultHeight;
    if (logfont->lfHeight < 0)
        size = static_cast<REAL>(-logfont->lfHeight);
    else if (logfont->lfHeight > 0 && face.cellAscent + face.cellDescent > 0)
        size = static_cast<REAL>(logfont->lfHeight) * face.emHeight /
               static_cast<REAL>(face.cellAscent + face.cellDescent);
    *m_data = FontData{family, name, size, style, UnitPixel};
}

Font::Font(HDC hdc, HFONT hfont) : m_data(std::make_unique<FontData>())
{
    LOGFONTW lf{};
    // GetObjectW returns the number of bytes it wrote, so anything but the full size means the
    // handle is not a font that can be described.
    if (hfont == nullptr || GetObjectW(hfont, sizeof(lf), &lf) != sizeof(lf)) {
        m_lastStatus = InvalidParameter;
        return;
    }
    Font made(hdc, &lf);
    m_lastStatus = made.GetLastStatus();
    *m_data = *made.m_data;
}

// The data is copied but the family inside it is shared, so a clone costs no font loading. A
// failed font copies as a failed font.
Font::Font(const Font& other)
    : m_data(std::make_unique<FontData>(*other.m_data)), m_lastStatus(other.m_lastStatus)
{
}

Font::~Font() = default;

Status Font::GetLogFontW(const Graphics* g, LOGFONTW* lf) const
{
    if (g == nullptr || lf == nullptr || !m_data->family) return m_lastStatus = InvalidParameter;
    *lf = LOGFONTW{};
    double pixels = m_data->size;
    if (m_data->unit == UnitWorld)
        pixels *= g->WorldUnitPixels();
    else
        pixels *= PixelsPerUnit(m_data->unit, g->GetDpiY());
    // The negative sign marks the value as the em height, matching how the LOGFONTW constructor
    // reads it. 12 points at 96 dpi give -16.
    lf->lfHeight = -static_cast<LONG>(std::lround(pixels));
    lf->lfWeight = (m_data->style & FontStyleBold) != 0 ? FW_BOLD : FW_NORMAL;
    lf->lfItalic = (m_data->style & FontStyleItalic) != 0 ? 1 : 0;
    lf->lfUnderline = (m_data->style & FontStyleUnderline) != 0 ? 1 : 0;
    lf->lfStrikeOut = (m_data->style & FontStyleStrikeout) != 0 ? 1 : 0;
    lf->lfCharSet = DEFAULT_CHARSET;
    const size_t n = std::min<size_t>(m_data->name.size(), LF_FACESIZE - 1);
    std::copy_n(m_data->name.data(), n, lf->lfFaceName);
    return Ok;
}

Status Font::GetFamily(FontFamily* family) const
{
    if (family == nullptr) return m_lastStatus = InvalidParameter;
    *family = FontFamily();
    family->m_data = m_data->family;
    return m_data->family ? Ok : InvalidParameter;
}

REAL Font::GetSize() const
{
    return m_data->size;
}

Unit Font::GetUnit() const
{
    return m_data->unit;
}

INT Font::GetStyle() const
{
    return m_data->style;
}

// The line spacing in the world units of the Graphics, worked out from the same values as the line
// height in MakeLayout. Returns 0 when there is no Graphics or no usable face.
REAL Font::GetHeight(const Graphics* g) const
{
    if (g == nullptr || !m_data->family) return 0;
    const auto& face = m_data->family->FaceFor(m_data->style);
    if (!face) return 0;
    return static_cast<REAL>(EmInWorld(*g, *m_data) * face->lineSpacing / face->emHeight);
}

// Without a Graphics there is no world transform, so the result is in pixels at the given
// resolution: a 12 point font at 96 dpi has an em of 16, and with spacing 2355 on a 2048 em a
// height of about 18.4.
REAL Font::GetHeight(REAL dpi) const
{
    if (!m_data->family) return 0;
    const auto& face = m_data->family->FaceFor(m_data->style);
    if (!face) return 0;
    const double em = m_data->size * PixelsPerUnit(m_data->unit, dpi);
    return static_cast<REAL>(em * face->lineSpacing / face->emHeight);
}

BOOL Font::IsAvailable() const
{
    return m_data->family != nullptr ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// String formats

StringFormat::StringFormat(INT formatFlags, LANGID /*language*/) : m_flags(formatFlags) {}

StringFormat::StringFormat(const StringFormat* format)
{
    if (format != nullptr) *this = *format;
}

// Shared by all callers and not freed. MakeLayout also uses it when no format is given, so a
// change to this object would alter unformatted text everywhere.
const StringFormat* StringFormat::GenericDefault()
{
    static const StringFormat* format = new StringFormat();
    return format;
}

const StringFormat* StringFormat::GenericTypographic()
{
    // Built inside the initialiser so that no other thread can see it half set up. The typographic
    // flag is what takes the padding away in MakeLayout.
    static const StringFormat* format = [] {
        auto* f = new StringFormat(StringFormatFlagsNoClip | StringFormatFlagsLineLimit |
                                   StringFormatFlagsNoFitBlackBox);
        f->m_trimming = StringTrimmingNone;
        f->m_typographic = true;
        return f;
    }();
    return format;
}

Status StringFormat::SetFormatFlags(INT flags)
{
    m_flags = flags;
    return Ok;
}

Status StringFormat::SetAlignment(StringAlignment align)
{
    if (align < StringAlignmentNear || align > StringAlignmentFar) return InvalidParameter;
    m_alignment = align;
    return Ok;
}

Status StringFormat::SetLineAlignment(StringAlignment align)
{
    if (align < StringAlignmentNear || align > StringAlignmentFar) return InvalidParameter;
    m_lineAlignment = align;
    return Ok;
}

Status StringFormat::SetTrimming(StringTrimming trimming)
{
    m_trimming = trimming;
    return Ok;
}

// Checks the count alone, because the text is not known yet; MeasureCharacterRanges checks each
// range against it. A failure leaves the earlier ranges in place, and a count of 0 clears them.
Status StringFormat::SetMeasurableCharacterRanges(INT rangeCount, const CharacterRange* ranges)
{
    if (rangeCount < 0 || (rangeCount > 0 && ranges == nullptr)) return InvalidParameter;
    if (rangeCount > kMaxMeasurableCharacterRanges) return ValueOverflow;
    m_ranges.assign(ranges, ranges + rangeCount);
    return Ok;
}

INT StringFormat::GetMeasurableCharacterRangeCount() const
{
    return static_cast<INT>(m_ranges.size());
}

// ---------------------------------------------------------------------------------------------
// Drawing and measuring

Status Graphics::DrawString(const WCHAR* string, INT length, const Font* font,
                            const RectF& layoutRect, const StringFormat* stringFormat,
                            const Brush* brush)
{
    if (string == nullptr || font == nullptr || brush == nullptr)
        return m_lastStatus = InvalidParameter;
    Layout layout;
    Status s = MakeLayout(*this, TextOf(string, length), font, layoutRect, stringFormat, &layout);
    if (s != Ok) return m_lastStatus = s;
    // Winding fill keeps the overlap of contours that run the same way solid; alternate fill would
    // leave holes where the parts of a glyph cross.
    GraphicsPath glyphs(FillModeWinding);
    BuildOutlines(layout, glyphs);
    if (glyphs.points.empty()) return Ok;
    const INT flags = stringFormat != nullptr ? stringFormat->GetFormatFlags() : 0;
    // With a zero width or height there is no box to clip to, as for text drawn at a point, so the
    // fill runs without one.
    if (layoutRect.Width <= 0 || layoutRect.Height <= 0 || (flags & StringFormatFlagsNoClip) != 0)
        return FillText(brush, &glyphs);
    // The clip is narrowed inside a saved state and restored whether or not the fill succeeds, so
    // the caller's clip is unchanged. The status of the fill is kept across the restore.
    const GraphicsState state = Save();
    IntersectClip(layoutRect);
    s = FillText(brush, &glyphs);
    Restore(state);
    return m_lastStatus = s;
}

// The zero size turns off wrapping, alignment and clipping. The default format's padding still
// applies, so the first glyph starts a sixth of an em to the right of the origin.
Status Graphics::DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                            const Brush* brush)
{
    return DrawString(string, length, font, RectF{origin.X, origin.Y, 0, 0}, nullptr, brush);
}

Status Graphics::DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                            const StringFormat* stringFormat, const Brush* brush)
{
    return DrawString(string, length, font, RectF{origin.X, origin.Y, 0, 0}, stringFormat, brush);
}

Status Graphics::MeasureString(const WCHAR* string, INT length, const Font* font,
                               const RectF& layoutRect, const StringFormat* stringFormat,
                               RectF* boundingBox, INT* codepointsFitted, INT* linesFilled)
{
    if (string == nullptr || font == nullptr || boundingBox == nullptr)
        return m_lastStatus = InvalidParameter;
    const std::u16string_view text = TextOf(string, length);
    Layout layout;
    Status s = MakeLayout(*this, text, font, layoutRect, stringFormat, &layout);
    if (s != Ok) return m_lastStatus = s;
    *boundingBox = RectF{layoutRect.X, layoutRect.Y, 0, 0};
    if (codepointsFitted != nullptr) *codepointsFitted = static_cast<INT>(text.size());
    // The layout has one empty line even for an empty text, so that case is reported as 0 here and
    // leaves with an empty box at the rectangle's corner.
    if (linesFilled != nullptr)
        *linesFilled = text.empty() ? 0 : static_cast<INT>(layout.lines.size());
    if (text.empty()) return Ok;
    double left = layout.lines.front().x - layout.padding, right = left;
    for (const Line& line : layout.lines) {
        left = std::min(left, line.x - layout.padding);
        // The padding is counted on both sides, so the box is wider than the ink: a 40 wide line
        // with padding 2 measures 44. Lines may start at different x when centred, hence the
        // search for both edges.
        right = std::max(right, line.x + line.width + layout.padding);
    }
    *boundingBox = RectF{static_cast<REAL>(left), static_cast<REAL>(layout.lines.front().top),
                         static_cast<REAL>(right - left),
                         static_cast<REAL>(layout.lines.size() * layout.lineHeight)};
    return Ok;
}

Status Graphics::MeasureString(const WCHAR* string, INT length, const Font* font,
                               const PointF& origin, const StringFormat* stringFormat,
                               RectF* boundingBox)
{
    return MeasureString(string, length, font, RectF{origin.X, origin.Y, 0, 0}, stringFormat,
                         boundingBox);
}

Status Graphics::MeasureCharacterRanges(const WCHAR* string, INT length, const Font* font,
                                        const RectF& layoutRect, const StringFormat* stringFormat,
                                        INT regionCount, Region* regions)
{
    if (string == nullptr || font == nullptr || stringFormat == nullptr || regions == nullptr)
        return m_lastStatus = InvalidParameter;
    const std::vector<CharacterRange>& ranges = stringFormat->Ranges();
    // Fewer regions than ranges is an error; spare regions beyond the ranges are left as they are.
    if (regionCount < static_cast<INT>(ranges.size())) return m_lastStatus = InvalidParameter;
    const std::u16string_view text = TextOf(string, length);
    for (const CharacterRange& r : ranges)
        if (r.First < 0 || r.Length < 0 ||
            static_cast<size_t>(r.First) + static_cast<size_t>(r.Length) > text.size())
            return m_lastStatus = InvalidParameter;
    Layout layout;
    Status s = MakeLayout(*this, text, font, layoutRect, stringFormat, &layout);
    if (s != Ok) return m_lastStatus = s;
    for (size_t k = 0; k < ranges.size(); ++k) {
        Region& region = regions[k];
        region.MakeEmpty();
        const size_t first = static_cast<size_t>(ranges[k].First);
        const size_t last = first + static_cast<size_t>(ranges[k].Length);
        for (const Line& line : layout.lines) {
            // Cuts the range to this line. A range of units 3 to 8 over lines [0, 5) and [5, 10)
            // gives 3 to 5 on the first and 5 to 8 on the second, so the region becomes two
            // rectangles.
            const size_t from = std::max(first, line.begin), to = std::min(last, line.end);
            if (from >= to) continue;
            // The right edge stops at the line's width, so trailing spaces add nothing unless the
            // format measures them. A range made of just such spaces ends with no rectangle.
            const double x0 = CaretX(line, from), x1 = std::min(CaretX(line, to), line.width);
            if (x1 <= x0) continue;
            region.Union(RectF{static_cast<REAL>(line.x + x0), static_cast<REAL>(line.top),
                               static_cast<REAL>(x1 - x0), static_cast<REAL>(layout.lineHeight)});
        }
    }
    return Ok;
}

// ---------------------------------------------------------------------------------------------
// Flat calls

namespace {

// The object made for a flat call goes to the caller only when it was made whole.
template <typename T> Status HandOut(std::unique_ptr<T> made, T** out)
{
    if (Status s = made->GetLastStatus(); s != Ok) return s;
    *out = made.release();
    return Ok;
}

} // namespace

Status GdipNewPrivateFontCollection(GpFontCollection** fontCollection)
{
    if (fontCollection == nullptr) return InvalidParameter;
    *fontCollection = new (std::nothrow) PrivateFontCollection();
    return *fontCollection != nullptr ? Ok : OutOfMemory;
}

// Clears the caller's pointer after the delete, so a second call with the same variable deletes
// null and does nothing. The family handles given out by GdipGetFontCollectionFamilyList go away
// with the collection.
Status GdipDeletePrivateFontCollection(GpFontCollection** fontCollection)
{
    if (fontCollection == nullptr) return InvalidParameter;
    delete *fontCollection;
    *fontCollection = nullptr;
    return Ok;
}

Status GdipPrivateAddFontFile(GpFontCollection* fontCollection, const WCHAR* filename)
{
    // Only a private collection can take fonts. The cast gives null for a null pointer and for
    // another kind of collection, and both end as InvalidParameter.
    auto* c = dynamic_cast<PrivateFontCollection*>(fontCollection);
    return c != nullptr ? c->AddFontFile(filename) : InvalidParameter;
}

Status GdipPrivateAddMemoryFont(GpFontCollection* fontCollection, const void* memory, INT length)
{
    auto* c = dynamic_cast<PrivateFontCollection*>(fontCollection);
    return c != nullptr ? c->AddMemoryFont(memory, length) : InvalidParameter;
}

Status GdipGetFontCollectionFamilyCount(GpFontCollection* fontCollection, INT* numFound)
{
    if (fontCollection == nullptr || numFound == nullptr) return InvalidParameter;
    *numFound = fontCollection->GetFamilyCount();
    return Ok;
}

Status GdipGetFontCollectionFamilyList(GpFontCollection* fontCollection, INT numSought,
                                       GpFontFamily* gpfamilies[], INT* numFound)
{
    if (fontCollection == nullptr || gpfamilies == nullptr || numFound == nullptr || numSought <= 0)
        return InvalidParameter;
    FontCollectionData& data = *fontCollection->m_data;
    // Makes handles just for families added since the last call. Earlier handles stay where they
    // are, so pointers already given out remain good and repeated calls return the same ones.
    while (data.handles.size() < data.families.size()) {
        auto handle = std::make_unique<FontFamily>();
        handle->m_data = data.families[data.handles.size()];
        // Marks the handle as the collection's property; GdipDeleteFontFamily then leaves it
        // alone, and the unique_ptr here does not free it a second time.
        handle->m_heldByCollection = true;
        data.handles.push_back(std::move(handle));
    }
    INT n = 0;
    for (; n < numSought && static_cast<size_t>(n) < data.handles.size(); ++n)
        gpfamilies[n] = data.handles[static_cast<size_t>(n)].get();
    *numFound = n;
    return Ok;
}

Status GdipCreateFontFamilyFromName(const WCHAR* name, GpFontCollection* fontCollection,
                                    GpFontFamily** fontFamily)
{
    if (name == nullptr || fontFamily == nullptr) return InvalidParameter;
    *fontFamily = nullptr;
    return HandOut(std::make_unique<FontFamily>(name, fontCollection), fontFamily);
}

Status GdipCloneFontFamily(GpFontFamily* fontFamily, GpFontFamily** clonedFontFamily)
{
    if (fontFamily == nullptr || clonedFontFamily == nullptr) return InvalidParameter;
    *clonedFontFamily = new (std::nothrow) FontFamily(*fontFamily);
    return *clonedFontFamily != nullptr ? Ok : OutOfMemory;
}

Status GdipDeleteFontFamily(GpFontFamily* fontFamily)
{
    if (fontFamily == nullptr) return InvalidParameter;
    // A caller may pass a collection's handle here: the call succeeds and the handle stays valid
    // until its collection is deleted.
    if (!fontFamily->m_heldByCollection) delete fontFamily;
    return Ok;
}

Status GdipGetFamilyName(const GpFontFamily* family, WCHAR name[LF_FACESIZE], LANGID language)
{
    return family != nullptr ? family->GetFamilyName(name, language) : InvalidParameter;
}

Status GdipIsStyleAvailable(const GpFontFamily* family, INT style, BOOL* isStyleAvailable)
{
    if (family == nullptr || isStyleAvailable == nullptr) return InvalidParameter;
    *isStyleAvailable = family->IsStyleAvailable(style);
    return Ok;
}

namespace {

// Shared by the four metric calls, with the getter passed in. A style the family cannot draw gives
// Ok with a value of 0, not an error.
Status FamilyMetric(const GpFontFamily* family, INT style, UINT16* out,
                    UINT16 (FontFamily::*get)(INT) const)
{
    if (family == nullptr || out == nullptr) return InvalidParameter;
    *out = (family->*get)(style);
    return Ok;
}

} // namespace

Status GdipGetEmHeight(const GpFontFamily* family, INT style, UINT16* emHeight)
{
    return FamilyMetric(family, style, emHeight, &FontFamily::GetEmHeight);
}

Status GdipGetCellAscent(const GpFontFamily* family, INT style, UINT16* cellAscent)
{
    return FamilyMetric(family, style, cellAscent, &FontFamily::GetCellAscent);
}

Status GdipGetCellDescent(const GpFontFamily* family, INT style, UINT16* cellDescent)
{
    return FamilyMetric(family, style, cellDescent, &FontFamily::GetCellDescent);
}

Status GdipGetLineSpacing(const GpFontFamily* family, INT style, UINT16* lineSpacing)
{
    return FamilyMetric(family, style, lineSpacing, &FontFamily::GetLineSpacing);
}

Status GdipCreateFont(const GpFontFamily* fontFamily, REAL emSize, INT style, INT unit,
                      GpFont** font)
{
    if (font == nullptr) return InvalidParameter;
    *font = nullptr;
    // The integer unit is cast unchecked and tested in the Font constructor, which also deals with
    // a null family.
    return HandOut(std::make_unique<Font>(fontFamily, emSize, style, static_cast<Unit>(unit)),
                   font);
}

Status GdipCloneFont(GpFont* font, GpFont** cloneFont)
{
    if (font == nullptr || cloneFont == nullptr) return InvalidParameter;
    *cloneFont = new (std::nothrow) Font(*font);
    return *cloneFont != nullptr ? Ok : OutOfMemory;
}

Status GdipDeleteFont(GpFont* font)
{
    if (font == nullptr) return InvalidParameter;
    delete font;
    return Ok;
}

Status GdipGetLogFontW(GpFont* font, GpGraphics* graphics, LOGFONTW* logfontW)
{
    return font != nullptr ? font->GetLogFontW(graphics, logfontW) : InvalidParameter;
}

Status GdipGetFontSize(GpFont* font, REAL* size)
{
    if (font == nullptr || size == nullptr) return InvalidParameter;
    *size = font->GetSize();
    return Ok;
}

Status GdipGetFontStyle(GpFont* font, INT* style)
{
    if (font == nullptr || style == nullptr) return InvalidParameter;
    *style = font->GetStyle();
    return Ok;
}

Status GdipCreateStringFormat(INT formatAttributes, LANGID language, GpStringFormat** format)
{
    if (format == nullptr) return InvalidParameter;
    *format = new (std::nothrow) StringFormat(formatAttributes, language);
    return *format != nullptr ? Ok : OutOfMemory;
}

Status GdipStringFormatGetGenericTypographic(GpStringFormat** format)
{
    // The caller gets the shared object itself and not a copy. GdipDeleteStringFormat recognises
    // it and leaves it alone, but a caller that wants to change flags should clone it first, as a
    // change would reach every other user.
    if (format == nullptr) return InvalidParameter;
    *format = const_cast<StringFormat*>(StringFormat::GenericTypographic());
    return Ok;
}

Status GdipStringFormatGetGenericDefault(GpStringFormat** format)
{
    if (format == nullptr) return InvalidParameter;
    *format = const_cast<StringFormat*>(StringFormat::GenericDefault());
    return Ok;
}

Status GdipCloneStringFormat(const GpStringFormat* format, GpStringFormat** newFormat)
{
    if (format == nullptr || newFormat == nullptr) return InvalidParameter;
    *newFormat = new (std::nothrow) StringFormat(format);
    return *newFormat != nullptr ? Ok : OutOfMemory;
}

Status GdipDeleteStringFormat(GpStringFormat* format)
{
    if (format == nullptr) return InvalidParameter;
    // The generic formats are shared and outlive every caller.
    if (format != StringFormat::GenericTypographic() && format != StringFormat::GenericDefault())
        delete format;
    return Ok;
}

Status GdipSetStringFormatFlags(GpStringFormat* format, INT flags)
{
    return format != nullptr ? format->SetFormatFlags(flags) : InvalidParameter;
}

Status GdipGetStringFormatFlags(const GpStringFormat* format, INT* flags)
{
    if (format == nullptr || flags == nullptr) return InvalidParameter;
    *flags = format->GetFormatFlags();
    return Ok;
}

Status GdipSetStringFormatMeasurableCharacterRanges(GpStringFormat* format, INT rangeCount,
                                                    const CharacterRange* ranges)
{
    return format != nullptr ? format->SetMeasurableCharacterRanges(rangeCount, ranges)
                             : InvalidParameter;
}

Status GdipSetTextRenderingHint(GpGraphics* graphics, TextRenderingHint mode)
{
    return graphics != nullptr ? graphics->SetTextRenderingHint(mode) : InvalidParameter;
}

Status GdipDrawString(GpGraphics* graphics, const WCHAR* string, INT length, const GpFont* font,
                      const RectF* layoutRect, const GpStringFormat* stringFormat,
                      const GpBrush* brush)
{
    if (graphics == nullptr || layoutRect == nullptr) return InvalidParameter;
    return graphics->DrawString(string, length, font, *layoutRect, stringFormat, brush);
}

Status GdipMeasureString(GpGraphics* graphics, const WCHAR* string, INT length, const GpFont* font,
                         const RectF* layoutRect, const GpStringFormat* stringFormat,
                         RectF* boundingBox, INT* codepointsFitted, INT* linesFilled)
{
    if (graphics == nullptr || layoutRect == nullptr) return InvalidParameter;
    return graphics->MeasureString(string, length, font, *layoutRect, stringFormat, boundingBox,
                                   codepointsFitted, linesFilled);
}

Status GdipMeasureCharacterRanges(GpGraphics* graphics, const WCHAR* string, INT length,
                                  const GpFont* font, const RectF& layoutRect,
                                  const GpStringFormat* stringFormat, INT regionCount,
                                  GpRegion** regions)
{
    if (graphics == nullptr || regions == nullptr || stringFormat == nullptr || regionCount < 0)
        return InvalidParameter;
    // Just the entries that will be written are checked for null, so a caller may leave the spare
    // ones empty.
    const size_t count = std::min(stringFormat->Ranges().size(), static_cast<size_t>(regionCount));
    if (std::any_of(regions, regions + count, [](const GpRegion* r) { return r == nullptr; }))
        return InvalidParameter;
    // Measured into temporary regions first, so the caller's regions keep their contents when the
    // measurement fails.
    std::vector<Region> measured(static_cast<size_t>(regionCount));
    Status s = graphics->MeasureCharacterRanges(string, length, font, layoutRect, stringFormat,
                                                regionCount, measured.data());
    if (s != Ok) return s;
    for (size_t i = 0; i < count; ++i)
        *regions[i] = measured[i];
    return Ok;
}

Status GdipCreateRegion(GpRegion** region)
{
    if (region == nullptr) return InvalidParameter;
    *region = new (std::nothrow) Region();
    return *region != nullptr ? Ok : OutOfMemory;
}

Status GdipDeleteRegion(GpRegion* region)
{
    if (region == nullptr) return InvalidParameter;
    delete region;
    return Ok;
}

Status GdipGetRegionBounds(GpRegion* region, GpGraphics* graphics, RectF* rect)
{
    return region != nullptr ? region->GetBounds(rect, graphics) : InvalidParameter;
}

} // namespace Gdiplus
