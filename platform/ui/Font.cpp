// Fonts: a LOGFONTW resolved through fontconfig into a list of faces sorted by preference, so
// that a character the requested face lacks (Chinese text in a Latin face) is drawn with the
// first face that has it. A face the machine has is used as is; one it lacks (the Windows faces
// the dialogs name) is replaced by the families a table states, not by whatever the machine's
// fontconfig would rank first, so a dialog looks alike on every desktop.
#include "platform/core/StringConv.h"
#include "platform/ui/UiInternal.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>

using namespace ui_internal;

namespace ui_internal {

std::string ToUtf8(std::u16string_view s)
{
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

std::u16string FromUtf8(std::string_view s)
{
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(std::max(n, 0)), u'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

struct FontInstance::Run {
    size_t face;
    std::string utf8;
};

namespace {

std::once_flag g_fcInit;

cairo_font_options_t* Options()
{
    static cairo_font_options_t* o = [] {
        cairo_font_options_t* opts = cairo_font_options_create();
        cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_SLIGHT);
        cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_ON);
        return opts;
    }();
    return o;
}

// The families that stand in for a face the machine lacks, best first, ending with the generic
// family. They are the faces scripts/install-deps.sh installs (fonts-dejavu-core,
// fonts-wqy-microhei); the CJK face follows each Latin one for the Chinese texts the dialogs
// show, and a Latin face follows the CJK ones for the digits and Latin words among them.
using Families = std::array<const char*, 3>;
constexpr Families kSansFamilies = {"DejaVu Sans", "WenQuanYi Micro Hei", "sans-serif"};
constexpr Families kSerifFamilies = {"DejaVu Serif", "WenQuanYi Micro Hei", "serif"};
constexpr Families kMonoFamilies = {"DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "monospace"};
constexpr Families kChineseFamilies = {"WenQuanYi Micro Hei", "DejaVu Sans", "sans-serif"};
// The brush script face signer texts are drawn in (fonts-arphic-ukai).
constexpr Families kKaiFamilies = {"AR PL UKai CN", "DejaVu Sans", "sans-serif"};

struct FaceSubstitute {
    std::string_view face;
    const Families& families;
};

constexpr FaceSubstitute kFaceSubstitutes[] = {
    {"MS Shell Dlg", kSansFamilies},
    {"MS Shell Dlg 2", kSansFamilies},
    {"MS Sans Serif", kSansFamilies},
    {"Microsoft Sans Serif", kSansFamilies},
    {"System", kSansFamilies},
    {"Tahoma", kSansFamilies},
    {"Segoe UI", kSansFamilies},
    {"Arial", kSansFamilies},
    {"Verdana", kSansFamilies},
    {"Times New Roman", kSerifFamilies},
    {"Courier New", kMonoFamilies},
    {"Courier", kMonoFamilies},
    {"Consolas", kMonoFamilies},
    {"Lucida Console", kMonoFamilies},
    {"宋体", kChineseFamilies},
    {"SimSun", kChineseFamilies},
    {"新宋体", kChineseFamilies},
    {"NSimSun", kChineseFamilies},
    {"黑体", kChineseFamilies},
    {"SimHei", kChineseFamilies},
    {"微软雅黑", kChineseFamilies},
    {"Microsoft YaHei", kChineseFamilies},
    {"Microsoft YaHei UI", kChineseFamilies},
    {"KaiTi", kKaiFamilies},
    {"楷体", kKaiFamilies},
};

bool SameFaceName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The table's families for a face, the sans-serif ones for a face it does not name.
const Families& SubstitutesFor(std::string_view face)
{
    for (const FaceSubstitute& row : kFaceSubstitutes)
        if (SameFaceName(row.face, face)) return row.families;
    return kSansFamilies;
}

// Whether a font of the family is installed, under that name or one of its other names
// ("文泉驿微米黑" as well as "WenQuanYi Micro Hei").
bool FamilyInstalled(const std::string& family)
{
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, p, os);
    bool installed = fonts != nullptr && fonts->nfont > 0;
    if (fonts != nullptr) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(os);
    FcPatternDestroy(p);
    return installed;
}

// A face's design metrics per em, as the system takes them for a text metric: the OS/2 table's
// Windows ascent and descent (what tmHeight is made of, without the line gap), the horizontal
// header's when the face has no usable OS/2 table, and the OS/2 average character width.
struct EmMetrics {
    double ascent = 0;
    double descent = 0;
    double averageWidth = 0;
};

// Read from the face itself rather than from cairo's extents: with metric hinting those are
// rounded up to whole pixels, which at the one-pixel em the constructor measures at turns a
// font 1.2 em tall into 2 or 3 em.
EmMetrics DesignMetrics(cairo_scaled_font_t* sf)
{
    EmMetrics m;
    FT_Face face = cairo_ft_scaled_font_lock_face(sf);
    if (face == nullptr) return m;
    if (face->units_per_EM != 0) {
        double em = face->units_per_EM;
        auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        if (os2 != nullptr && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
            m.ascent = os2->usWinAscent / em;
            m.descent = os2->usWinDescent / em;
        } else if (face->ascender - face->descender > 0) {
            m.ascent = face->ascender / em;
            m.descent = -face->descender / em;
        }
        if (os2 != nullptr && os2->version != 0xFFFF && os2->xAvgCharWidth > 0)
            m.averageWidth = os2->xAvgCharWidth / em;
    }
    cairo_ft_scaled_font_unlock_face(sf);
    return m;
}

char32_t CodePointAt(std::u16string_view s, size_t& i)
{
    char16_t c = s[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i] - 0xDC00);
        ++i;
        return cp;
    }
    return c;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

void LoadFontConfiguration()
{
    std::call_once(g_fcInit, [] { FcInit(); });
}

FontInstance::FontInstance(const LOGFONTW& lf)
{
    LoadFontConfiguration();
    size_t len = 0;
    while (len < LF_FACESIZE && lf.lfFaceName[len] != 0)
        ++len;
    m_faceName.assign(lf.lfFaceName, len);
    std::string family = ToUtf8(m_faceName);
    m_underline = lf.lfUnderline != 0;

    // The face itself when the machine has it, then the table's families for it: they also
    // serve the characters the face lacks before anything fontconfig adds.
    FcPattern* p = FcPatternCreate();
    if (!family.empty() && FamilyInstalled(family))
        FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    for (const char* substitute : SubstitutesFor(family))
        FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(substitute));
    FcPatternAddInteger(p, FC_WEIGHT, lf.lfWeight >= 600 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(p, FC_SLANT, lf.lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result;
    FcFontSet* set = FcFontSort(nullptr, p, FcTrue, nullptr, &result);
    m_pattern = p;
    m_fontSet = set;
    size_t n = set != nullptr ? static_cast<size_t>(set->nfont) : 0;
    m_scaled.assign(n, nullptr);
    m_charsets.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        FcCharSet* cs = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch)
            m_charsets[i] = cs;
    }

    // Sizes: a negative height is the character height (the em), a positive one the cell.
    m_emSize = 1;
    cairo_scaled_font_t* unit = ScaledFont(0);
    double ascent = 0.8, descent = 0.2, avg = 0.5;
    if (unit != nullptr) {
        EmMetrics design = DesignMetrics(unit);
        if (design.ascent + design.descent > 0) {
            ascent = design.ascent;
            descent = design.descent;
        }
        if (design.averageWidth > 0) avg = design.averageWidth;
    }
    for (auto*& sf : m_scaled)
        if (sf != nullptr) {
            cairo_scaled_font_destroy(sf);
            sf = nullptr;
        }
    if (lf.lfHeight < 0)
        m_emSize = -lf.lfHeight;
    else if (lf.lfHeight > 0)
        m_emSize = lf.lfHeight / (ascent + descent);
    else
        m_emSize = 12;
    double naturalAvg = avg * m_emSize;
    if (lf.lfWidth > 0 && naturalAvg > 0) {
        m_xScale = lf.lfWidth / naturalAvg;
        m_aveCharWidth = lf.lfWidth;
    } else {
        m_aveCharWidth = static_cast<int>(std::lround(naturalAvg));
    }
    m_ascent = std::round(ascent * m_emSize);
    m_descent = std::round(descent * m_emSize);
    if (cairo_scaled_font_t* sf = ScaledFont(0)) {
        cairo_font_extents_t fe;
        cairo_scaled_font_extents(sf, &fe);
        m_maxCharWidth = static_cast<int>(std::ceil(fe.max_x_advance));
    }
}

FontInstance::~FontInstance()
{
    for (auto* sf : m_scaled)
        if (sf != nullptr) cairo_scaled_font_destroy(sf);
    if (m_fontSet != nullptr) FcFontSetDestroy(static_cast<FcFontSet*>(m_fontSet));
    if (m_pattern != nullptr) FcPatternDestroy(static_cast<FcPattern*>(m_pattern));
}

int FontInstance::Height() const
{
    return static_cast<int>(m_ascent + m_descent);
}

cairo_scaled_font_t* FontInstance::ScaledFont(size_t index) const
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (index >= m_scaled.size()) return nullptr;
    if (m_scaled[index] == nullptr) {
        auto* set = static_cast<FcFontSet*>(m_fontSet);
        FcPattern* prepared =
            FcFontRenderPrepare(nullptr, static_cast<FcPattern*>(m_pattern), set->fonts[index]);
        if (prepared == nullptr) return nullptr;
        cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(prepared);
        FcPatternDestroy(prepared);
        cairo_matrix_t fm, ctm;
        cairo_matrix_init_scale(&fm, m_emSize * m_xScale, m_emSize);
        cairo_matrix_init_identity(&ctm);
        m_scaled[index] = cairo_scaled_font_create(face, &fm, &ctm, Options());
        cairo_font_face_destroy(face);
    }
    return m_scaled[index];
}

std::vector<FontInstance::Run> FontInstance::Split(std::u16string_view text) const
{
    std::vector<Run> runs;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = CodePointAt(text, i);
        size_t face = 0;
        for (size_t k = 0; k < m_charsets.size(); ++k)
            if (m_charsets[k] != nullptr &&
                FcCharSetHasChar(static_cast<FcCharSet*>(m_charsets[k]), cp)) {
                face = k;
                break;
            }
        if (runs.empty() || runs.back().face != face) runs.push_back(Run{face, {}});
        AppendUtf8(runs.back().utf8, cp);
    }
    return runs;
}

double FontInstance::Measure(std::u16string_view text) const
{
    double w = 0;
    for (const Run& r : Split(text)) {
        cairo_scaled_font_t* sf = ScaledFont(r.face);
        if (sf == nullptr) continue;
        cairo_text_extents_t te;
        cairo_scaled_font_text_extents(sf, r.utf8.c_str(), &te);
        w += te.x_advance;
    }
    return w;
}

double FontInstance::Draw(cairo_t* cr, double x, double y, std::u16string_view text) const
{
    double start = x;
    for (const Run& r : Split(text)) {
        cairo_scaled_font_t* sf = ScaledFont(r.face);
        if (sf == nullptr) continue;
        cairo_glyph_t* glyphs = nullptr;
        int count = 0;
        if (cairo_scaled_font_text_to_glyphs(sf, x, y, r.utf8.c_str(),
                                             static_cast<int>(r.utf8.size()), &glyphs, &count,
                                             nullptr, nullptr, nullptr) == CAIRO_STATUS_SUCCESS) {
            cairo_set_scaled_font(cr, sf);
            cairo_show_glyphs(cr, glyphs, count);
            cairo_glyph_free(glyphs);
        }
        cairo_text_extents_t te;
        cairo_scaled_font_text_extents(sf, r.utf8.c_str(), &te);
        x += te.x_advance;
    }
    if (m_underline) {
        cairo_rectangle(cr, start, y + 1, x - start, 1);
        cairo_fill(cr);
    }
    return x - start;
}

} // namespace ui_internal
