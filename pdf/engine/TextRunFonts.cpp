// Type 1 fonts for the text device, read without FreeType. Building a face parses the whole
// program and everything a drawing needs, and FreeType itself is loaded with its first face:
// most of what reading the addresses in a page's text costs a program that never draws. The
// text device needs far less of a font: the Unicode text of each code, each glyph's advance and
// the font's ascent and descent. Each of these is read here the way FreeType reads it, so that
// characters are placed exactly where a face would place them; every program or font whose
// reading could differ in any way is left to MuPDF's loader.
#include "pdf/engine/TextRunFonts.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// PostScript's white space and delimiters, by character.
constexpr unsigned char kSpace = 1, kDelim = 2;
constexpr auto kClasses = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned char c : {' ', '\r', '\n', '\t', '\f', '\0'})
        t[c] = kSpace | kDelim;
    for (unsigned char c : {'/', '(', ')', '<', '>', '[', ']', '{', '}', '%'})
        t[c] = kDelim;
    return t;
}();

bool IsSpace(unsigned char c)
{
    return (kClasses[c] & kSpace) != 0;
}

bool IsDelim(unsigned char c)
{
    return (kClasses[c] & kDelim) != 0;
}

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// More than n bytes from p to limit, asked without forming a pointer beyond limit.
bool MoreThan(const unsigned char* p, const unsigned char* limit, std::ptrdiff_t n)
{
    return limit - p > n;
}

bool IsHexDigit(unsigned char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// eexec decryption.
void Decrypt(const unsigned char* in, unsigned char* out, size_t n, unsigned short r)
{
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = in[i];
        out[i] = static_cast<unsigned char>(c ^ (r >> 8));
        r = static_cast<unsigned short>((c + r) * 52845u + 22719u);
    }
}

// PostScript tokens as FreeType's Type 1 parser skips them, quirks included: a program it
// would read differently is one this reader must not take.
class Scanner {
public:
    Scanner(const unsigned char* begin, const unsigned char* end) : cur(begin), limit(end) {}

    const unsigned char* cur;
    const unsigned char* limit;
    bool failed = false;

    void SkipSpaces()
    {
        while (cur < limit) {
            if (!IsSpace(*cur)) {
                if (*cur != '%') break;
                SkipComment(&cur);
                if (cur == limit) break;
            }
            ++cur;
        }
    }

    void SkipToken()
    {
        SkipSpaces();
        const unsigned char* start = cur;
        const unsigned char* p = cur;
        if (p >= limit) return;
        if (*p == '[' || *p == ']') {
            ++p;
        } else if (*p == '{') {
            failed = failed || !SkipProcedure(&p);
        } else if (*p == '(') {
            failed = failed || !SkipLiteralString(&p);
        } else if (*p == '<') {
            if (p + 1 < limit && p[1] == '<')
                p += 2;
            else
                failed = failed || !SkipHexString(&p);
        } else if (*p == '>') {
            ++p;
            if (p >= limit || *p != '>') failed = true;
            if (p < limit) ++p;
        } else {
            if (*p == '/') ++p;
            while (p < limit && !IsDelim(*p))
                ++p;
        }
        if (p < limit && p == start) failed = true;
        cur = p;
    }

    // The token at the cursor is this word.
    bool TokenIs(const char* word) const
    {
        if (cur >= limit || *cur != static_cast<unsigned char>(word[0])) return false;
        const auto n = static_cast<std::ptrdiff_t>(std::strlen(word));
        if (!(limit - cur == n + 1 || (MoreThan(cur, limit, n + 1) && IsDelim(cur[n]))))
            return false;
        return std::memcmp(cur, word, n) == 0;
    }

    // A decimal integer ending at a delimiter; anything else is refused.
    bool ReadInt(long* v)
    {
        SkipSpaces();
        const unsigned char* p = cur;
        bool negative = false;
        if (p < limit && (*p == '-' || *p == '+')) negative = *p++ == '-';
        const unsigned char* digits = p;
        long n = 0;
        while (p < limit && IsDigit(*p) && n < 100000000)
            n = n * 10 + (*p++ - '0');
        if (p == digits || (p < limit && !IsDelim(*p))) return false;
        cur = p;
        *v = negative ? -n : n;
        return true;
    }

    // "size RD <size bytes>": the bytes.
    bool ReadBinary(const unsigned char** data, size_t* size)
    {
        SkipSpaces();
        long n = 0;
        if (cur >= limit || !IsDigit(*cur) || !ReadInt(&n)) return false;
        SkipToken();
        if (failed || n < 0 || cur >= limit) return false;
        const unsigned char* base = cur + 1;
        if (n >= limit - base) return false;
        cur = base + n;
        *data = base;
        *size = static_cast<size_t>(n);
        return true;
    }

private:
    void SkipComment(const unsigned char** p) const
    {
        while (*p < limit && **p != '\r' && **p != '\n')
            ++*p;
    }

    bool SkipLiteralString(const unsigned char** at) const
    {
        const unsigned char* p = *at;
        int depth = 0;
        bool closed = false;
        while (p < limit) {
            const unsigned char c = *p++;
            if (c == '\\') {
                if (p == limit) break;
                if (std::strchr("nrtbf\\()", *p) != nullptr && *p != 0) {
                    ++p;
                } else {
                    for (int i = 0; i < 3 && p < limit && *p >= '0' && *p <= '7'; ++i)
                        ++p;
                }
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                closed = true;
                break;
            }
        }
        *at = p;
        return closed;
    }

    bool SkipHexString(const unsigned char** at) const
    {
        const unsigned char* p = *at;
        while (++p < limit) {
            while (p < limit && (IsSpace(*p) || *p == '%')) {
                if (*p == '%') SkipComment(&p);
                if (p < limit) ++p;
            }
            if (p >= limit || !IsHexDigit(*p)) break;
        }
        bool ok = true;
        if (p < limit && *p != '>')
            ok = false;
        else if (p < limit)
            ++p;
        *at = p;
        return ok;
    }

    bool SkipProcedure(const unsigned char** at) const
    {
        const unsigned char* p = *at;
        int depth = 0;
        bool ok = true;
        // A skipped string or comment may end at limit: the step stops there.
        for (; p < limit && ok; p += p < limit ? 1 : 0) {
            if (*p == '{') {
                ++depth;
            } else if (*p == '}') {
                if (--depth == 0) {
                    ++p;
                    break;
                }
            } else if (*p == '(') {
                ok = SkipLiteralString(&p);
            } else if (*p == '<') {
                ok = SkipHexString(&p);
            } else if (*p == '%') {
                SkipComment(&p);
            }
        }
        *at = p;
        return ok && depth == 0;
    }
};

// The state of a reading over the program's two parts.
struct Reading {
    Type1Metrics* out = nullptr;
    bool inPrivate = false;
    bool haveBox = false;
    bool haveMatrix = false;
    bool haveEncoding = false;
    bool haveCharStrings = false;
    long lenIV = 4;
    std::vector<std::string> names;
    std::vector<int> advances;
};

// The advance of a glyph whose program starts with its width: numbers, then hsbw or sbw. The
// program is decrypted only as far as it is read (skip: the bytes of the key's start).
int CharStringAdvance(const unsigned char* p, size_t n, long skip)
{
    unsigned short key = 4330;
    auto next = [&]() {
        const unsigned char c = *p++;
        const unsigned char plain = static_cast<unsigned char>(c ^ (key >> 8));
        if (skip >= 0) key = static_cast<unsigned short>((c + key) * 52845u + 22719u);
        return skip >= 0 ? plain : c;
    };
    const unsigned char* end = p + n;
    for (long i = 0; i < skip; ++i)
        next();
    long stack[24];
    size_t top = 0;
    while (p < end) {
        const unsigned char v = next();
        long value = 0;
        if (v >= 32 && v < 247) {
            value = v - 139;
        } else if (v >= 247 && v < 255) {
            if (p >= end) return Type1Metrics::kNoAdvance;
            const unsigned char w = next();
            value = v < 251 ? (v - 247) * 256 + w + 108 : -((v - 251) * 256 + w + 108);
        } else if (v == 255) {
            if (end - p < 4) return Type1Metrics::kNoAdvance;
            uint32_t u = 0;
            for (int i = 0; i < 4; ++i)
                u = u << 8 | next();
            value = static_cast<int32_t>(u);
            // A large number is divided before use: not a plain width.
            if (value > 32000 || value < -32000) return Type1Metrics::kNoAdvance;
        } else if (v == 13) {
            return top >= 2 ? static_cast<int>(stack[top - 1]) : Type1Metrics::kNoAdvance;
        } else if (v == 12 && p < end && next() == 7) {
            return top >= 4 ? static_cast<int>(stack[top - 2]) : Type1Metrics::kNoAdvance;
        } else {
            return Type1Metrics::kNoAdvance;
        }
        if (top == std::size(stack)) return Type1Metrics::kNoAdvance;
        stack[top++] = value;
    }
    return Type1Metrics::kNoAdvance;
}

// [a b c d] of whole numbers.
bool ReadBox(Scanner& s, Type1Metrics* out)
{
    s.SkipSpaces();
    if (s.cur >= s.limit || (*s.cur != '[' && *s.cur != '{')) return false;
    const unsigned char close = *s.cur == '[' ? ']' : '}';
    ++s.cur;
    long v[4];
    for (long& x : v)
        if (!s.ReadInt(&x) || x < -32000 || x > 32000) return false;
    s.SkipSpaces();
    if (s.cur >= s.limit || *s.cur != close) return false;
    ++s.cur;
    out->xMin = static_cast<int>(v[0]);
    out->yMin = static_cast<int>(v[1]);
    out->xMax = static_cast<int>(v[2]);
    out->yMax = static_cast<int>(v[3]);
    return true;
}

// Only the usual [0.001 0 0 0.001 0 0]: 1000 units to the em, nothing else to apply.
bool ReadMatrix(Scanner& s)
{
    s.SkipSpaces();
    if (s.cur >= s.limit || (*s.cur != '[' && *s.cur != '{')) return false;
    const unsigned char close = *s.cur == '[' ? ']' : '}';
    ++s.cur;
    static const double kExpected[] = {0.001, 0, 0, 0.001, 0, 0};
    for (double expected : kExpected) {
        s.SkipSpaces();
        const unsigned char* start = s.cur;
        while (s.cur < s.limit && !IsDelim(*s.cur))
            ++s.cur;
        const std::string word(start, s.cur);
        char* end = nullptr;
        const double v = word.empty() ? 1 : std::strtod(word.c_str(), &end);
        if (word.empty() || *end != '\0' || v != expected) return false;
    }
    s.SkipSpaces();
    if (s.cur >= s.limit || *s.cur != close) return false;
    ++s.cur;
    return true;
}

bool ReadEncoding(Scanner& s, Type1Metrics* out)
{
    s.SkipSpaces();
    if (s.cur >= s.limit) return false;
    if (!IsDigit(*s.cur)) {
        // Only StandardEncoding among the named ones; its name is skipped as a token later.
        if (MoreThan(s.cur, s.limit, 17) && std::memcmp(s.cur, "StandardEncoding", 16) == 0) {
            out->standardEncoding = true;
            return true;
        }
        return false;
    }
    long count = 0;
    if (!s.ReadInt(&count) || count < 0) return false;
    const long arraySize = count > 256 ? 256 : count;
    out->standardEncoding = false;
    for (std::string& name : out->encoding)
        name.clear();
    long n = 0;
    s.SkipSpaces();
    while (s.cur < s.limit) {
        const unsigned char* c = s.cur;
        if (*c == 'd' && MoreThan(c, s.limit, 3) && c[1] == 'e' && c[2] == 'f' && IsDelim(c[3])) {
            s.cur += 3;
            return true;
        }
        if (*c == ']') return false;
        if (IsDigit(*c)) {
            long code = 0;
            if (!s.ReadInt(&code)) return false;
            s.SkipSpaces();
            c = s.cur;
            if (MoreThan(c, s.limit, 2) && *c == '/' && n < count) {
                const unsigned char* name = c + 1;
                s.cur = name;
                s.SkipToken();
                if (s.failed || s.cur >= s.limit) return false;
                if (n < arraySize) {
                    if (code < 0 || code >= arraySize) return false;
                    out->encoding[static_cast<size_t>(code)].assign(name, s.cur);
                }
                ++n;
            }
        } else {
            s.SkipToken();
            if (s.failed) return false;
        }
        s.SkipSpaces();
    }
    return false;
}

bool SkipSubrs(Scanner& s)
{
    s.SkipSpaces();
    if (s.cur < s.limit && *s.cur == '[') return false;
    long count = 0;
    if (!s.ReadInt(&count) || count < 0) return false;
    s.SkipToken(); // array
    s.SkipSpaces();
    for (long i = 0;; ++i) {
        if (!MoreThan(s.cur, s.limit, 4) || std::memcmp(s.cur, "dup", 3) != 0) break;
        s.SkipToken();
        long index = 0;
        const unsigned char* data = nullptr;
        size_t size = 0;
        if (!s.ReadInt(&index) || index < 0 || index >= count || !s.ReadBinary(&data, &size))
            return false;
        s.SkipToken(); // NP
        s.SkipSpaces();
        if (MoreThan(s.cur, s.limit, 4) && std::memcmp(s.cur, "put", 3) == 0) {
            s.SkipToken();
            s.SkipSpaces();
        }
        if (s.failed || i >= count) return false;
    }
    return !s.failed;
}

bool ReadCharStrings(Scanner& s, Reading* r)
{
    long count = 0;
    if (r->haveCharStrings || !s.ReadInt(&count) || count <= 0) return false;
    // FreeType lowers a count the data cannot hold, then refuses glyphs beyond it.
    if (count > (s.limit - s.cur) >> 3) return false;
    r->haveCharStrings = true;
    for (;;) {
        s.SkipSpaces();
        const unsigned char* c = s.cur;
        if (c >= s.limit) break;
        if (MoreThan(c, s.limit, 3) && IsDelim(c[3])) {
            if (c[0] == 'd' && c[1] == 'e' && c[2] == 'f' && !r->names.empty()) break;
            if (c[0] == 'e' && c[1] == 'n' && c[2] == 'd') break;
        }
        s.SkipToken();
        if (s.failed || s.cur >= s.limit) return false;
        if (*c != '/') continue;
        std::string name(c + 1, s.cur);
        const unsigned char* data = nullptr;
        size_t size = 0;
        if (!s.ReadBinary(&data, &size)) return false;
        if (r->lenIV >= 0 && size <= static_cast<size_t>(r->lenIV)) return false;
        r->names.push_back(std::move(name));
        r->advances.push_back(CharStringAdvance(data, size, r->lenIV));
        if (static_cast<long>(r->names.size()) > count) return false;
    }
    return !r->names.empty();
}

bool IsTextField(const std::string& key)
{
    return key == "version" || key == "Notice" || key == "FullName" || key == "FamilyName" ||
           key == "Weight" || key == "FontName";
}

// One part of the program, keyword by keyword. Stops at eexec or closefile; end tells where.
bool ReadPart(Scanner& s, Reading* r, const unsigned char** end)
{
    bool haveInteger = false;
    const unsigned char* startBinary = nullptr;
    s.SkipSpaces();
    while (s.cur < s.limit) {
        const unsigned char* c = s.cur;
        if (s.TokenIs("eexec") || s.TokenIs("closefile")) break;
        if (s.TokenIs("FontDirectory")) {
            // After the private part it starts the base font of a synthetic font.
            if (r->inPrivate) return false;
            s.cur += 13;
        } else if (IsDigit(*c)) {
            startBinary = c;
            s.SkipToken();
            haveInteger = true;
        } else if (haveInteger && MoreThan(c, s.limit, 6) &&
                   ((c[0] == 'R' && c[1] == 'D') || (c[0] == '-' && c[1] == '|'))) {
            s.cur = startBinary;
            const unsigned char* data = nullptr;
            size_t size = 0;
            if (!s.ReadBinary(&data, &size)) return false;
            haveInteger = false;
        } else if (*c == '/' && MoreThan(c, s.limit, 2)) {
            s.cur = c + 1;
            s.SkipToken();
            const std::string key(c + 1, s.cur);
            if (!s.failed && s.cur < s.limit) {
                bool ok = true;
                if (key == "Private") {
                    r->inPrivate = true;
                } else if (key == "BlendDesignPositions" || key == "BlendDesignMap" ||
                           key == "BlendAxisTypes" || key == "WeightVector" ||
                           key == "BuildCharArray") {
                    ok = false; // a multiple master font
                } else if (!r->inPrivate && IsTextField(key)) {
                    // FreeType refuses a program whose name or text fields are anything else
                    // than a string or a name.
                    s.SkipSpaces();
                    const unsigned char* value = s.cur;
                    s.SkipToken();
                    ok = !s.failed && value < s.limit && (*value == '(' || *value == '/');
                } else if (!r->inPrivate && key == "FontBBox") {
                    ok = r->haveBox = ReadBox(s, r->out);
                } else if (!r->inPrivate && key == "FontMatrix") {
                    ok = r->haveMatrix = ReadMatrix(s);
                } else if (!r->inPrivate && key == "Encoding") {
                    ok = r->haveEncoding = ReadEncoding(s, r->out);
                } else if (r->inPrivate && key == "lenIV") {
                    ok = s.ReadInt(&r->lenIV);
                } else if (r->inPrivate && key == "Subrs") {
                    ok = SkipSubrs(s);
                } else if (r->inPrivate && key == "CharStrings") {
                    ok = ReadCharStrings(s, r);
                }
                if (!ok) return false;
            }
            haveInteger = false;
        } else {
            s.SkipToken();
            haveInteger = false;
        }
        if (s.failed) return false;
        s.SkipSpaces();
    }
    *end = s.cur;
    return true;
}

} // namespace

int Type1Metrics::IndexOf(const char* name) const
{
    // The first glyph of that name: the lowest index among equal names.
    const std::string_view key(name);
    auto at = std::lower_bound(byName.begin(), byName.end(), key,
                               [&](int i, std::string_view k) { return names[i] < k; });
    return at != byName.end() && names[*at] == key ? *at : 0;
}

bool ReadType1Metrics(const unsigned char* data, size_t size, Type1Metrics* out)
{
    static const char kHeader1[] = "%!PS-AdobeFont";
    static const char kHeader2[] = "%!FontType";
    if (size < 16 || (std::memcmp(data, kHeader1, sizeof kHeader1 - 1) != 0 &&
                      std::memcmp(data, kHeader2, sizeof kHeader2 - 1) != 0))
        return false;
    *out = Type1Metrics{};
    Reading r;
    r.out = out;
    const unsigned char* limit = data + size;
    Scanner clear(data, limit);
    const unsigned char* eexec = nullptr;
    if (!ReadPart(clear, &r, &eexec) || !clear.TokenIs("eexec")) return false;
    // FreeType looks for the first "eexec" in the bytes, then checks it is a token.
    const char* first = static_cast<const char*>(memmem(data, size, "eexec", 5));
    if (first != reinterpret_cast<const char*>(eexec) || limit - eexec < 10) return false;
    const unsigned char* p = eexec + 5;
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(limit - p));
    const void* cr = std::memchr(p, '\r', static_cast<size_t>(limit - p));
    const bool crIsSpace = lf == nullptr || (cr != nullptr && lf > cr);
    while (p < limit && (*p == ' ' || *p == '\t' || *p == '\n' || (crIsSpace && *p == '\r')))
        ++p;
    if (limit - p < 4 ||
        (IsHexDigit(p[0]) && IsHexDigit(p[1]) && IsHexDigit(p[2]) && IsHexDigit(p[3])))
        return false;
    std::vector<unsigned char> priv(static_cast<size_t>(limit - p));
    Decrypt(p, priv.data(), priv.size(), 55665);
    std::memset(priv.data(), ' ', 4);
    Scanner hidden(priv.data(), priv.data() + priv.size());
    const unsigned char* end = nullptr;
    if (!ReadPart(hidden, &r, &end)) return false;
    if (!r.haveBox || !r.haveMatrix || !r.haveEncoding || r.names.empty()) return false;
    // The face puts .notdef first, trading places with the glyph there.
    size_t notdef = r.names.size();
    for (size_t i = 0; i < r.names.size(); ++i) {
        if (r.names[i] == ".notdef") {
            notdef = i;
            break;
        }
    }
    if (notdef == r.names.size()) return false;
    std::swap(r.names[0], r.names[notdef]);
    std::swap(r.advances[0], r.advances[notdef]);
    out->names = std::move(r.names);
    out->advances = std::move(r.advances);
    out->byName.resize(out->names.size());
    for (size_t i = 0; i < out->byName.size(); ++i)
        out->byName[i] = static_cast<int>(i);
    std::stable_sort(out->byName.begin(), out->byName.end(),
                     [&](int a, int b) { return out->names[a] < out->names[b]; });
    return out->xMin < out->xMax && out->yMin < out->yMax && out->yMin != 0 && out->yMax != 0;
}

namespace {

struct BufferDrop {
    fz_context* ctx;
    void operator()(fz_buffer* b) const { fz_drop_buffer(ctx, b); }
};

// The face's index of a glyph named in the document's encoding, with the same fallbacks MuPDF
// takes: another name for the same character, then its "uniXXXX" name.
int GlyphByName(const Type1Metrics& m, const char* name)
{
    int index = m.IndexOf(name);
    if (index != 0) return index;
    const int unicode = fz_unicode_from_glyph_name(name);
    if (unicode == 0) return 0;
    for (const char** dup = fz_duplicate_glyph_names_from_unicode(unicode); *dup != nullptr;
         ++dup) {
        index = m.IndexOf(*dup);
        if (index != 0) return index;
    }
    char uni[12];
    std::snprintf(uni, sizeof uni, "uni%04X", static_cast<unsigned>(unicode));
    return m.IndexOf(uni);
}

// The glyph the program's own encoding gives a code.
int BuiltinGlyph(const Type1Metrics& m, int code)
{
    if (m.standardEncoding) {
        const char* name = fz_glyph_name_from_adobe_standard[code];
        return name != nullptr ? m.IndexOf(name) : 0;
    }
    const std::string& name = m.encoding[static_cast<size_t>(code)];
    return name.empty() ? 0 : m.IndexOf(name.c_str());
}

} // namespace

namespace {

// The font from its program (whose buffer it takes). Never throws: a MuPDF error is given back
// in code and why, with null.
pdf_font_desc* BuildFromProgram(fz_context* ctx, pdf_document* doc, pdf_obj* dict,
                                pdf_obj* descriptor, pdf_obj* widths, fz_buffer* raw, int* code,
                                char (&why)[256])
{
    std::unique_ptr<fz_buffer, BufferDrop> buffer(raw, BufferDrop{ctx});
    unsigned char* data = nullptr;
    const size_t size = fz_buffer_storage(ctx, raw, &data);
    Type1Metrics m;
    if (!ReadType1Metrics(data, size, &m)) return nullptr;

    // Nothing below this line owns memory the C++ way: the try's jump passes over nothing.
    pdf_font_desc* desc = nullptr;
    fz_var(desc);
    fz_try(ctx)
    {
        const char* basefont = pdf_to_name(ctx, pdf_dict_get(ctx, dict, PDF_NAME(BaseFont)));
        const int flags = pdf_dict_get_int(ctx, descriptor, PDF_NAME(Flags));
        const bool symbolic = (flags & PDF_FD_SYMBOLIC) != 0 && (flags & PDF_FD_NONSYMBOLIC) == 0;

        // Each code's glyph name as MuPDF's loader finds it: the document's encoding where it names
        // a glyph of the program, else the program's own; and the glyph placed for it.
        const char* estrings[256] = {};
        pdf_obj* encoding = pdf_dict_get(ctx, dict, PDF_NAME(Encoding));
        if (pdf_is_name(ctx, encoding)) pdf_load_encoding(estrings, pdf_to_name(ctx, encoding));
        if (pdf_is_dict(ctx, encoding)) {
            pdf_obj* base = pdf_dict_get(ctx, encoding, PDF_NAME(BaseEncoding));
            if (pdf_is_name(ctx, base)) pdf_load_encoding(estrings, pdf_to_name(ctx, base));
            pdf_obj* diff = pdf_dict_get(ctx, encoding, PDF_NAME(Differences));
            if (pdf_is_array(ctx, diff)) {
                const int n = pdf_array_len(ctx, diff);
                for (int i = 0, k = 0; i < n; ++i) {
                    pdf_obj* item = pdf_array_get(ctx, diff, i);
                    if (pdf_is_int(ctx, item)) k = pdf_to_int(ctx, item);
                    if (pdf_is_name(ctx, item) && k >= 0 && k < 256)
                        estrings[k++] = pdf_to_name(ctx, item);
                }
            }
        }
        int glyph[256];
        char names[256][32];
        for (int i = 0; i < 256; ++i) {
            glyph[i] = BuiltinGlyph(m, i);
            if (estrings[i] != nullptr) {
                const int named = GlyphByName(m, estrings[i]);
                if (named > 0) glyph[i] = named;
            }
        }
        for (int i = 0; i < 256; ++i) {
            if (glyph[i] == 0 || estrings[i] != nullptr) continue;
            fz_strlcpy(names[i], m.names[static_cast<size_t>(glyph[i])].c_str(), sizeof names[i]);
            if (names[i][0] != 0) estrings[i] = names[i];
        }
        if (symbolic)
            for (int i = 0; i < 256; ++i)
                if (glyph[i] != 0 && estrings[i] != nullptr &&
                    fz_unicode_from_glyph_name(estrings[i]) == 0)
                    estrings[i] = fz_glyph_name_from_adobe_standard[i];
        bool plainWidths = true;
        for (int g : glyph)
            plainWidths =
                plainWidths && m.advances[static_cast<size_t>(g)] != Type1Metrics::kNoAdvance;

        // The font: every code its own glyph, with the advance of the glyph the face would show
        // and the face's box, whose top and bottom are its ascent and descent.
        constexpr float kUnitsPerEm = 1000;
        if (plainWidths) {
            desc = pdf_new_font_desc(ctx);
            desc->flags = flags;
            desc->italic_angle = pdf_dict_get_real(ctx, descriptor, PDF_NAME(ItalicAngle));
            desc->ascent = pdf_dict_get_real(ctx, descriptor, PDF_NAME(Ascent));
            desc->descent = pdf_dict_get_real(ctx, descriptor, PDF_NAME(Descent));
            desc->cap_height = pdf_dict_get_real(ctx, descriptor, PDF_NAME(CapHeight));
            desc->x_height = pdf_dict_get_real(ctx, descriptor, PDF_NAME(XHeight));
            desc->missing_width = pdf_dict_get_real(ctx, descriptor, PDF_NAME(MissingWidth));
            desc->is_embedded = 1;
            fz_font* font = fz_new_type3_font(ctx, basefont, fz_identity);
            desc->font = font;
            font->use_glyph_bbox = 0;
            font->bbox = fz_make_rect(
                static_cast<float>(m.xMin) / kUnitsPerEm, static_cast<float>(m.yMin) / kUnitsPerEm,
                static_cast<float>(m.xMax) / kUnitsPerEm, static_cast<float>(m.yMax) / kUnitsPerEm);
            for (int i = 0; i < 256; ++i)
                font->t3widths[i] =
                    static_cast<float>(m.advances[static_cast<size_t>(glyph[i])]) / kUnitsPerEm;
            desc->size += size;
            desc->encoding = pdf_new_identity_cmap(ctx, 0, 1);
            desc->size += pdf_cmap_size(ctx, desc->encoding);
            desc->cid_to_gid =
                static_cast<unsigned short*>(fz_malloc_array(ctx, 256, unsigned short));
            desc->cid_to_gid_len = 256;
            desc->size += 256 * sizeof(unsigned short);
            for (int i = 0; i < 256; ++i)
                desc->cid_to_gid[i] = static_cast<unsigned short>(i);
            fz_try(ctx)
            {
                pdf_load_to_unicode(ctx, doc, desc, estrings, nullptr,
                                    pdf_dict_get(ctx, dict, PDF_NAME(ToUnicode)));
            }
            fz_catch(ctx)
            {
                fz_rethrow_if(ctx, FZ_ERROR_TRYLATER);
            }
            pdf_set_default_hmtx(ctx, desc, static_cast<int>(desc->missing_width));
            int first = pdf_dict_get_int(ctx, dict, PDF_NAME(FirstChar));
            int last = pdf_dict_get_int(ctx, dict, PDF_NAME(LastChar));
            if (first < 0 || last > 255 || first > last) first = last = 0;
            for (int i = 0; i < last - first + 1; ++i)
                pdf_add_hmtx(ctx, desc, i + first, i + first, pdf_array_get_int(ctx, widths, i));
            pdf_end_hmtx(ctx, desc);
        }
    }
    fz_catch(ctx)
    {
        pdf_drop_font(ctx, desc);
        desc = nullptr;
        *code = fz_caught(ctx);
        fz_strlcpy(why, fz_caught_message(ctx), sizeof why);
    }
    return desc;
}

} // namespace

pdf_font_desc* LoadTextOnlyType1Font(fz_context* ctx, pdf_document* doc, pdf_obj* dict)
{
    if (!pdf_name_eq(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Subtype)), PDF_NAME(Type1)))
        return nullptr;
    pdf_obj* descriptor = pdf_dict_get(ctx, dict, PDF_NAME(FontDescriptor));
    pdf_obj* widths = pdf_dict_get(ctx, dict, PDF_NAME(Widths));
    pdf_obj* file = pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile));
    if (descriptor == nullptr || widths == nullptr || !pdf_is_indirect(ctx, file)) return nullptr;
    // MuPDF reads some fonts of Chinese documents through a system font instead.
    if (pdf_dict_get(ctx, dict, PDF_NAME(Encoding)) == PDF_NAME(WinAnsiEncoding) &&
        pdf_dict_get_int(ctx, descriptor, PDF_NAME(Flags)) == 4)
        return nullptr;

    // A program that does not load is replaced by another font: MuPDF's loader does that.
    fz_buffer* raw = nullptr;
    fz_try(ctx) raw = pdf_load_stream(ctx, file);
    fz_catch(ctx) return nullptr;
    // MuPDF's errors jump over C++ destructors: the font is built where none can escape, and
    // an error is thrown again from here, where nothing is left to release.
    int code = FZ_ERROR_NONE;
    char why[256] = "";
    pdf_font_desc* desc = BuildFromProgram(ctx, doc, dict, descriptor, widths, raw, &code, why);
    if (code != FZ_ERROR_NONE) fz_throw(ctx, code, "%s", why);
    return desc;
}
