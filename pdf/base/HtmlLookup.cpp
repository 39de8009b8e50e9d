// Name lookups of the HTML parsers and the entity resolvers. Tables are sorted; a lookup is a
// binary search over them with no allocation.
#include "pdf/base/CssParser.h"
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/StrUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Sorted by byte value, in HtmlTag order.
constexpr std::string_view kTagNames[] = {
    "a",          "abbr",
    "acronym",    "area",
    "audio",      "b",
    "base",       "basefont",
    "blockquote", "body",
    "br",         "center",
    "code",       "col",
    "dd",         "div",
    "dl",         "dt",
    "em",         "font",
    "frame",      "h1",
    "h2",         "h3",
    "h4",         "h5",
    "h6",         "head",
    "hr",         "html",
    "i",          "image",
    "img",        "input",
    "lh",         "li",
    "link",       "mbp:pagebreak",
    "meta",       "nav",
    "object",     "ol",
    "p",          "pagebreak",
    "param",      "pre",
    "s",          "script",
    "section",    "small",
    "span",       "strike",
    "strong",     "style",
    "sub",        "subtitle",
    "sup",        "svg",
    "table",      "td",
    "th",         "title",
    "tr",         "tt",
    "u",          "ul",
    "video",
};
// FindHtmlTag casts a position in this table to HtmlTag, so a new name needs its enum value at the
// same sorted place. The assert compares only the counts; two swapped entries would pass it.
static_assert(std::size(kTagNames) == Tag_NotFound);

// Sorted, in CssProperty order.
constexpr std::string_view kCssProperties[] = {
    "color",
    "display",
    "font",
    "font-family",
    "font-size",
    "font-style",
    "font-weight",
    "list-style",
    "margin",
    "margin-bottom",
    "margin-left",
    "margin-right",
    "margin-top",
    "max-width",
    "opacity",
    "padding",
    "padding-bottom",
    "padding-left",
    "padding-right",
    "padding-top",
    "page-break-after",
    "page-break-before",
    "text-align",
    "text-decoration",
    "text-indent",
    "text-underline",
    "white-space",
    "word-wrap",
};
// LookupCssProperty casts the position found to CssProperty, so a new property goes into the table
// and the enum at the same place. A name that is the start of another sorts first: "font" stands
// before "font-family".
static_assert(std::size(kCssProperties) == Css_Unknown);

// Sorted for the binary search and in AlignAttr order: FindAlignAttr casts the position, so "left"
// at position 2 becomes the enum value 2.
constexpr std::string_view kAlignNames[] = {"center", "justify", "left", "right"};

// Tags that have no content and no end tag; HtmlParser::Parse closes them as soon as they are
// opened. The list is searched from front to back, so its order is free.
constexpr HtmlTag kVoidTags[] = {Tag_Area,         Tag_Base, Tag_Basefont,  Tag_Br,    Tag_Col,
                                 Tag_Frame,        Tag_Hr,   Tag_Img,       Tag_Input, Tag_Link,
                                 Tag_MbpPagebreak, Tag_Meta, Tag_Pagebreak, Tag_Param};

// Tags that run within a line of text. Like kVoidTags this list is scanned, not binary-searched,
// so a tag can be added anywhere.
constexpr HtmlTag kInlineTags[] = {Tag_A,     Tag_Abbr, Tag_Acronym, Tag_Audio,  Tag_B,
                                   Tag_Code,  Tag_Em,   Tag_Font,    Tag_I,      Tag_S,
                                   Tag_Small, Tag_Span, Tag_Strike,  Tag_Strong, Tag_Sub,
                                   Tag_Sup,   Tag_Tt,   Tag_U,       Tag_Video};

// One named reference. Entries may stand in any order, because EntityIndex does the sorting.
struct Entity {
    // Without the "&" and the ";", and with its case kept: "Alpha" is 913 while "alpha" is 945.
    std::string_view name;
    // The values in the table all fit one UTF-16 unit (the largest is 9830), so the wide decoder
    // can store any of them as a single WCHAR.
    int codePoint;
};

// HTML 4.01's 252 entities, then 143 names of the later named character references.
constexpr Entity kEntities[] = {
    // Latin-1, U+00A0 to U+00FF in order.
    {"nbsp", 160},
    {"iexcl", 161},
    {"cent", 162},
    {"pound", 163},
    {"curren", 164},
    {"yen", 165},
    {"brvbar", 166},
    {"sect", 167},
    {"uml", 168},
    {"copy", 169},
    {"ordf", 170},
    {"laquo", 171},
    {"not", 172},
    {"shy", 173},
    {"reg", 174},
    {"macr", 175},
    {"deg", 176},
    {"plusmn", 177},
    {"sup2", 178},
    {"sup3", 179},
    {"acute", 180},
    {"micro", 181},
    {"para", 182},
    {"middot", 183},
    {"cedil", 184},
    {"sup1", 185},
    {"ordm", 186},
    {"raquo", 187},
    {"frac14", 188},
    {"frac12", 189},
    {"frac34", 190},
    {"iquest", 191},
    {"Agrave", 192},
    {"Aacute", 193},
    {"Acirc", 194},
    {"Atilde", 195},
    {"Auml", 196},
    {"Aring", 197},
    {"AElig", 198},
    {"Ccedil", 199},
    {"Egrave", 200},
    {"Eacute", 201},
    {"Ecirc", 202},
    {"Euml", 203},
    {"Igrave", 204},
    {"Iacute", 205},
    {"Icirc", 206},
    {"Iuml", 207},
    {"ETH", 208},
    {"Ntilde", 209},
    {"Ograve", 210},
    {"Oacute", 211},
    {"Ocirc", 212},
    {"Otilde", 213},
    {"Ouml", 214},
    {"times", 215},
    {"Oslash", 216},
    {"Ugrave", 217},
    {"Uacute", 218},
    {"Ucirc", 219},
    {"Uuml", 220},
    {"Yacute", 221},
    {"THORN", 222},
    {"szlig", 223},
    {"agrave", 224},
    {"aacute", 225},
    {"acirc", 226},
    {"atilde", 227},
    {"auml", 228},
    {"aring", 229},
    {"aelig", 230},
    {"ccedil", 231},
    {"egrave", 232},
    {"eacute", 233},
    {"ecirc", 234},
    {"euml", 235},
    {"igrave", 236},
    {"iacute", 237},
    {"icirc", 238},
    {"iuml", 239},
    {"eth", 240},
    {"ntilde", 241},
    {"ograve", 242},
    {"oacute", 243},
    {"ocirc", 244},
    {"otilde", 245},
    {"ouml", 246},
    {"divide", 247},
    {"oslash", 248},
    {"ugrave", 249},
    {"uacute", 250},
    {"ucirc", 251},
    {"uuml", 252},
    {"yacute", 253},
    {"thorn", 254},
    {"yuml", 255},
    // Symbols and Greek letters.
    {"fnof", 402},
    {"Alpha", 913},
    {"Beta", 914},
    {"Gamma", 915},
    {"Delta", 916},
    {"Epsilon", 917},
    {"Zeta", 918},
    {"Eta", 919},
    {"Theta", 920},
    {"Iota", 921},
    {"Kappa", 922},
    {"Lambda", 923},
    {"Mu", 924},
    {"Nu", 925},
    {"Xi", 926},
    {"Omicron", 927},
    {"Pi", 928},
    {"Rho", 929},
    {"Sigma", 931},
    {"Tau", 932},
    {"Upsilon", 933},
    {"Phi", 934},
    {"Chi", 935},
    {"Psi", 936},
    {"Omega", 937},
    {"alpha", 945},
    {"beta", 946},
    {"gamma", 947},
    {"delta", 948},
    {"epsilon", 949},
    {"zeta", 950},
    {"eta", 951},
    {"theta", 952},
    {"iota", 953},
    {"kappa", 954},
    {"lambda", 955},
    {"mu", 956},
    {"nu", 957},
    {"xi", 958},
    {"omicron", 959},
    {"pi", 960},
    {"rho", 961},
    {"sigmaf", 962},
    {"sigma", 963},
    {"tau", 964},
    {"upsilon", 965},
    {"phi", 966},
    {"chi", 967},
    {"psi", 968},
    {"omega", 969},
    {"thetasym", 977},
    {"upsih", 978},
    {"piv", 982},
    {"bull", 8226},
    {"hellip", 8230},
    {"prime", 8242},
    {"Prime", 8243},
    {"oline", 8254},
    {"frasl", 8260},
    {"weierp", 8472},
    {"image", 8465},
    {"real", 8476},
    {"trade", 8482},
    {"alefsym", 8501},
    {"larr", 8592},
    {"uarr", 8593},
    {"rarr", 8594},
    {"darr", 8595},
    {"harr", 8596},
    {"crarr", 8629},
    {"lArr", 8656},
    {"uArr", 8657},
    {"rArr", 8658},
    {"dArr", 8659},
    {"hArr", 8660},
    {"forall", 8704},
    {"part", 8706},
    {"exist", 8707},
    {"empty", 8709},
    {"nabla", 8711},
    {"isin", 8712},
    {"notin", 8713},
    {"ni", 8715},
    {"prod", 8719},
    {"sum", 8721},
    {"minus", 8722},
    {"lowast", 8727},
    {"radic", 8730},
    {"prop", 8733},
    {"infin", 8734},
    {"ang", 8736},
    {"and", 8743},
    {"or", 8744},
    {"cap", 8745},
    {"cup", 8746},
    {"int", 8747},
    {"there4", 8756},
    {"sim", 8764},
    {"cong", 8773},
    {"asymp", 8776},
    {"ne", 8800},
    {"equiv", 8801},
    {"le", 8804},
    {"ge", 8805},
    {"sub", 8834},
    {"sup", 8835},
    {"nsub", 8836},
    {"sube", 8838},
    {"supe", 8839},
    {"oplus", 8853},
    {"otimes", 8855},
    {"perp", 8869},
    {"sdot", 8901},
    {"lceil", 8968},
    {"rceil", 8969},
    {"lfloor", 8970},
    {"rfloor", 8971},
    {"lang", 9001},
    {"rang", 9002},
    {"loz", 9674},
    {"spades", 9824},
    {"clubs", 9827},
    {"hearts", 9829},
    {"diams", 9830},
    // Markup-significant and internationalisation characters.
    {"quot", 34},
    {"amp", 38},
    {"lt", 60},
    {"gt", 62},
    {"OElig", 338},
    {"oelig", 339},
    {"Scaron", 352},
    {"scaron", 353},
    {"Yuml", 376},
    {"circ", 710},
    {"tilde", 732},
    {"ensp", 8194},
    {"emsp", 8195},
    {"thinsp", 8201},
    {"zwnj", 8204},
    {"zwj", 8205},
    {"lrm", 8206},
    {"rlm", 8207},
    {"ndash", 8211},
    {"mdash", 8212},
    {"lsquo", 8216},
    {"rsquo", 8217},
    {"sbquo", 8218},
    {"ldquo", 8220},
    {"rdquo", 8221},
    {"bdquo", 8222},
    {"dagger", 8224},
    {"Dagger", 8225},
    {"permil", 8240},
    {"lsaquo", 8249},
    {"rsaquo", 8250},
    {"euro", 8364},
    // Later additions: Latin Extended-A, spacing marks and variant Greek forms.
    {"Abreve", 0x102},
    {"abreve", 0x103},
    {"Amacr", 0x100},
    {"amacr", 0x101},
    {"Aogon", 0x104},
    {"aogon", 0x105},
    {"apos", 0x27},
    {"backepsilon", 0x3F6},
    {"Breve", 0x2D8},
    {"Cacute", 0x106},
    {"cacute", 0x107},
    {"Ccaron", 0x10C},
    {"ccaron", 0x10D},
    {"Ccirc", 0x108},
    {"ccirc", 0x109},
    {"Cdot", 0x10A},
    {"cdot", 0x10B},
    {"Cedilla", 0xB8},
    {"Dcaron", 0x10E},
    {"dcaron", 0x10F},
    {"DiacriticalDot", 0x2D9},
    {"DiacriticalDoubleAcute", 0x2DD},
    {"DiacriticalTilde", 0x2DC},
    {"digamma", 0x3DD},
    {"DoubleDot", 0xA8},
    {"DownBreve", 0x311},
    {"Dstrok", 0x110},
    {"dstrok", 0x111},
    {"Ecaron", 0x11A},
    {"ecaron", 0x11B},
    {"Edot", 0x116},
    {"edot", 0x117},
    {"Emacr", 0x112},
    {"emacr", 0x113},
    {"ENG", 0x14A},
    {"eng", 0x14B},
    {"Eogon", 0x118},
    {"eogon", 0x119},
    {"gacute", 0x1F5},
    {"Gammad", 0x3DC},
    {"Gbreve", 0x11E},
    {"gbreve", 0x11F},
    {"Gcedil", 0x122},
    {"Gcirc", 0x11C},
    {"gcirc", 0x11D},
    {"Gdot", 0x120},
    {"gdot", 0x121},
    {"Hacek", 0x2C7},
    {"Hcirc", 0x124},
    {"hcirc", 0x125},
    {"Hstrok", 0x126},
    {"hstrok", 0x127},
    {"Idot", 0x130},
    {"IJlig", 0x132},
    {"ijlig", 0x133},
    {"Imacr", 0x12A},
    {"imacr", 0x12B},
    {"imped", 0x1B5},
    {"Iogon", 0x12E},
    {"iogon", 0x12F},
    {"Itilde", 0x128},
    {"itilde", 0x129},
    {"Jcirc", 0x134},
    {"jcirc", 0x135},
    {"Kcedil", 0x136},
    {"kcedil", 0x137},
    {"kgreen", 0x138},
    {"Lacute", 0x139},
    {"lacute", 0x13A},
    {"Lcaron", 0x13D},
    {"lcaron", 0x13E},
    {"Lcedil", 0x13B},
    {"lcedil", 0x13C},
    {"Lmidot", 0x13F},
    {"lmidot", 0x140},
    {"Lstrok", 0x141},
    {"lstrok", 0x142},
    {"Nacute", 0x143},
    {"nacute", 0x144},
    {"napos", 0x149},
    {"Ncaron", 0x147},
    {"ncaron", 0x148},
    {"Ncedil", 0x145},
    {"ncedil", 0x146},
    {"Odblac", 0x150},
    {"odblac", 0x151},
    {"ogon", 0x2DB},
    {"Omacr", 0x14C},
    {"omacr", 0x14D},
    {"OverBar", 0xAF},
    {"PlusMinus", 0xB1},
    {"Racute", 0x154},
    {"racute", 0x155},
    {"Rcaron", 0x158},
    {"rcaron", 0x159},
    {"Rcedil", 0x156},
    {"rcedil", 0x157},
    {"ring", 0x2DA},
    {"Sacute", 0x15A},
    {"sacute", 0x15B},
    {"Scedil", 0x15E},
    {"scedil", 0x15F},
    {"Scirc", 0x15C},
    {"scirc", 0x15D},
    {"straightepsilon", 0x3F5},
    {"straightphi", 0x3D5},
    {"Tcaron", 0x164},
    {"tcaron", 0x165},
    {"Tcedil", 0x162},
    {"tcedil", 0x163},
    {"Tstrok", 0x166},
    {"tstrok", 0x167},
    {"Ubreve", 0x16C},
    {"ubreve", 0x16D},
    {"Udblac", 0x170},
    {"udblac", 0x171},
    {"Umacr", 0x16A},
    {"umacr", 0x16B},
    {"UnderBar", 0x332},
    {"Uogon", 0x172},
    {"uogon", 0x173},
    {"Upsi", 0x3D2},
    {"Uring", 0x16E},
    {"uring", 0x16F},
    {"Utilde", 0x168},
    {"utilde", 0x169},
    {"varepsilon", 0x3B5},
    {"varkappa", 0x3F0},
    {"varphi", 0x3C6},
    {"varpi", 0x3D6},
    {"varrho", 0x3F1},
    {"varsigma", 0x3C2},
    {"vartheta", 0x3D1},
    {"Wcirc", 0x174},
    {"wcirc", 0x175},
    {"Ycirc", 0x176},
    {"ycirc", 0x177},
    {"Zacute", 0x179},
    {"zacute", 0x17A},
    {"Zcaron", 0x17D},
    {"zcaron", 0x17E},
    {"Zdot", 0x17B},
    {"zdot", 0x17C},
};
constexpr size_t kEntityCount = std::size(kEntities);
// Catches an entry lost or added by accident; change the number together with the table. The count
// must also stay below 65536, since EntityIndex keeps positions as unsigned short.
static_assert(kEntityCount == 395);

// The entities sorted by name once, as indices, so lookups can search them.
struct EntityIndex {
    // order[i] is the position in kEntities of the i-th name in byte order. Capitals sort before
    // small letters, so order[0] is 38, the position of "AElig": its second letter is a capital,
    // unlike that of "Aacute".
    unsigned short order[kEntityCount];
    EntityIndex()
    {
        // Starts with the table's own order, 0 to 394, which the sort then rearranges; kEntities
        // itself is constant and stays put.
        for (size_t i = 0; i < kEntityCount; ++i)
            order[i] = static_cast<unsigned short>(i);
        // This must be the same byte-wise order that FindHtmlEntity searches by. Names have to be
        // unique: of two equal ones either could come first, and the lookup would return that one.
        std::sort(std::begin(order), std::end(order), [](unsigned short a, unsigned short b) {
            return kEntities[a].name < kEntities[b].name;
        });
    }
};

const EntityIndex& Entities()
{
    // Built on the first lookup. C++ runs the initialisation of a local static once even when
    // several threads arrive together, and afterwards the index is only read, so lookups need no
    // lock.
    static const EntityIndex index;
    return index;
}

// The longest name any lookup folds case for; longer names are unknown.
constexpr size_t kMaxFoldedName = 32;

// Position in a sorted table of the ASCII-lower-cased name, or -1.
template <size_t N> int FindFolded(const std::string_view (&table)[N], const char* s, size_t len)
{
    // The length is checked before anything is copied, as buf holds 32 bytes. A null or empty name
    // gives -1 as well, so callers need no check of their own.
    if (s == nullptr || len == 0 || len > kMaxFoldedName) return -1;
    char buf[kMaxFoldedName];
    // Folds A to Z only, whatever the locale; other bytes, such as those of UTF-8 letters, pass
    // unchanged. The tables must therefore hold lower-case names, or they could not be found.
    for (size_t i = 0; i < len; ++i)
        buf[i] = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    // The key carries its length, so neither the caller's name nor buf needs a terminating zero.
    std::string_view key(buf, len);
    // lower_bound gives the first entry not less than the key, which need not be equal to it: "h7"
    // lands on "head". That is why the entry is compared once more before its position counts.
    const std::string_view* it = std::lower_bound(std::begin(table), std::end(table), key);
    return it != std::end(table) && *it == key ? static_cast<int>(it - std::begin(table)) : -1;
}

// Room beyond the input's length for the result of ResolveHtmlEntities, which ends in a zero. The
// references themselves need none, as their UTF-8 form is not longer than their text: "&ni" is
// three bytes and so is U+220B.
constexpr size_t kUtf8Slack = 8;
// A numeric reference is read from this many bytes at most: enough for "#x", the longest
// number the reader takes and ";", so a long text is never copied for each "&".
constexpr size_t kNumberWindow = 80;
// The longest name DecodeHtmlEntitiesToWide looks up, enough for "thetasym". Longer names of the
// table, such as "varepsilon", stay as they are written there, while ResolveHtmlEntities does
// resolve them.
constexpr int kMaxNarrowEntityName = 8;

// Decides where an entity name ends. Bytes of 0x80 and above fall outside the three ranges whether
// char is signed or not, so a UTF-8 letter ends the name.
bool IsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Writes one to four bytes at out and returns the position after them, with no terminating zero;
// the caller provides the room. For example 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
char* WriteUtf8(char* out, unsigned cp)
{
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Keeps the 21 bits that four bytes can carry. Without the mask, the higher bits of a huge
        // number would spill into the lead byte.
        cp &= 0x1FFFFF;
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

} // namespace

// The name need not be zero-terminated and its case does not matter: "BR" and "br" both give
// Tag_Br.
HtmlTag FindHtmlTag(const char* name, size_t len)
{
    int i = FindFolded(kTagNames, name, len);
    return i < 0 ? Tag_NotFound : static_cast<HtmlTag>(i);
}

const char* HtmlTagName(HtmlTag tag)
{
    // Tag_NotFound has no entry in the table, so it and values outside the enum get an empty
    // string instead of a read past the end.
    if (tag < 0 || tag >= Tag_NotFound) return "";
    // The entries view whole string literals, so data() is zero-terminated. The string is static:
    // callers must not free it.
    return kTagNames[tag].data();
}

bool IsTagSelfClosing(HtmlTag tag)
{
    return std::find(std::begin(kVoidTags), std::end(kVoidTags), tag) != std::end(kVoidTags);
}

bool IsInlineTag(HtmlTag tag)
{
    return std::find(std::begin(kInlineTags), std::end(kInlineTags), tag) != std::end(kInlineTags);
}

CssProperty LookupCssProperty(const char* name, size_t len)
{
    int i = FindFolded(kCssProperties, name, len);
    return i < 0 ? Css_Unknown : static_cast<CssProperty>(i);
}

// The whole text has to be one of the four words: "CENTER" is found, but " center" with a blank in
// front is not.
AlignAttr FindAlignAttr(const char* text, size_t len)
{
    int i = FindFolded(kAlignNames, text, len);
    return i < 0 ? Align_NotFound : static_cast<AlignAttr>(i);
}

// Expects the bare name, without "&" and ";". Unlike the tag and property lookups it does not fold
// case, because case tells entities apart: "Eacute" is 201 and "eacute" 233.
int FindHtmlEntity(const char* name, size_t len)
{
    if (name == nullptr || len == 0) return -1;
    const EntityIndex& index = Entities();
    std::string_view key(name, len);
    // The range holds indices but the key is a name, so the comparison goes through kEntities.
    // With 395 entries a lookup takes about nine steps.
    const unsigned short* it = std::lower_bound(
        std::begin(index.order), std::end(index.order), key,
        [](unsigned short e, std::string_view k) { return kEntities[e].name < k; });
    // The end must be tested first, since *it is not readable there. No code point in the table is
    // negative, so -1 can only mean an unknown name.
    if (it == std::end(index.order) || kEntities[*it].name != key) return -1;
    return kEntities[*it].codePoint;
}

// Resolves references in UTF-8 text in one pass. Without any "&" it returns s itself, neither
// copied nor zero-terminated; otherwise a new zero-terminated string from the allocator. A caller
// that frees the result must compare it with s first. Null means a null s, a reversed range or a
// failed allocation.
char* ResolveHtmlEntities(const char* s, const char* end, Allocator* allocator)
{
    if (s == nullptr || end < s) return nullptr;
    const char* amp = static_cast<const char*>(std::memchr(s, '&', static_cast<size_t>(end - s)));
    if (amp == nullptr) return const_cast<char*>(s);
    size_t cb = static_cast<size_t>(end - s) + kUtf8Slack;
    auto* res = static_cast<char*>(AllocWith(allocator, cb));
    if (res == nullptr) return nullptr;
    char* out = res;
    const char* p = s;
    while (amp != nullptr) {
        // Text between two references is copied as it is. From here on p stands just behind the
        // "&", which is not yet written.
        std::memcpy(out, p, static_cast<size_t>(amp - p));
        out += amp - p;
        p = amp + 1;
        size_t rest = static_cast<size_t>(end - p);
        size_t window = rest < kNumberWindow ? rest : kNumberWindow;
        int dec = 0;
        unsigned hex = 0;
        const char* after = nullptr;
        // Decimal is tried first, then hexadecimal, then a name. After a match p moves behind the
        // whole reference.
        if ((after = str::Parse(p, window, "#%d%?;", &dec)) != nullptr) {
            out = WriteUtf8(out, static_cast<unsigned>(dec));
            p = after;
        } else if ((after = str::Parse(p, window, "#x%x%?;", &hex)) != nullptr) {
            out = WriteUtf8(out, hex);
            p = after;
        } else {
            // The name is the longest run of letters and digits, with no fallback to a shorter
            // one: "&ampx" looks up "ampx", which is unknown. A lone "&" gives an empty name,
            // which FindHtmlEntity rejects.
            const char* nameEnd = p;
            while (nameEnd < end && IsAsciiAlnum(*nameEnd))
                ++nameEnd;
            int cp = FindHtmlEntity(p, static_cast<size_t>(nameEnd - p));
            // An unknown reference stays readable: only the "&" is written and p is left behind
            // it, so the name is copied as ordinary text in the next round.
            if (cp < 0) {
                *out++ = '&';
            } else {
                out = WriteUtf8(out, static_cast<unsigned>(cp));
                // The semicolon is optional and swallowed when present: "&lt;b" gives "<b", and
                // "&lt b" gives "< b". The test against end comes first, as the text may stop
                // right after the name.
                p = nameEnd < end && *nameEnd == ';' ? nameEnd + 1 : nameEnd;
            }
        }
        // The search goes on in the input behind the reference, not in the output, so nothing is
        // resolved twice: "&amp;lt;" becomes "&lt;" and not "<".
        amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    }
    std::memcpy(out, p, static_cast<size_t>(end - p));
    out += end - p;
    *out = 0;
    return res;
}

char* ResolveHtmlEntities(const char* s, size_t len)
{
    if (s == nullptr) return nullptr;
    char* res = ResolveHtmlEntities(s, s + len, nullptr);
    // The other overload hands back s when there is nothing to resolve. Duplicating it here means
    // the caller gets a string of its own in both cases and can treat them alike.
    return res == s ? str::DupN(s, len) : res;
}

// Converts the whole text first and then resolves references in the converted copy, which becomes
// the result. Unlike ResolveHtmlEntities, the number patterns here have no "%?" before the
// semicolon, and each reference becomes exactly one WCHAR.
WCHAR* DecodeHtmlEntitiesToWide(const char* s, UINT codePage)
{
    if (s == nullptr) return nullptr;
    WCHAR* text = str::ToWide(s, codePage);
    // A null from the conversion of an empty text is answered with an empty string; for any other
    // text it is passed on as a failure.
    if (text == nullptr) return *s == 0 ? str::Dup(u"") : nullptr;
    // Decoding in place works because out cannot overtake p: a reference takes at least two
    // characters and leaves one.
    WCHAR* out = text;
    const WCHAR* p = text;
    // Zero would end the string early, and values above 0xFFFF do not fit one WCHAR, so both
    // become "?", as 128512 does. The long long parameter holds a negative int as well as a full
    // unsigned without changing its value.
    auto asChar = [](long long v) { return v >= 1 && v <= 0xFFFF ? static_cast<WCHAR>(v) : u'?'; };
    while (*p != 0) {
        if (*p != u'&') {
            *out++ = *p++;
            continue;
        }
        ++p;
        int dec = 0;
        unsigned hex = 0;
        const WCHAR* after = nullptr;
        if ((after = str::Parse(p, u"#%d;", &dec)) != nullptr) {
            *out++ = asChar(dec);
            p = after;
            continue;
        }
        if ((after = str::Parse(p, u"#x%x;", &hex)) != nullptr) {
            *out++ = asChar(hex);
            p = after;
            continue;
        }
        const WCHAR* nameEnd = p;
        bool ascii = true;
        // The run may include letters beyond ASCII. One of them makes the whole name unknown
        // instead of cutting it short, and the narrowing casts below then see ASCII only.
        while (*nameEnd != 0 && str::IsAlnum(*nameEnd)) {
            ascii = ascii && *nameEnd < 0x80;
            ++nameEnd;
        }
        int nameLen = static_cast<int>(nameEnd - p);
        int cp = -1;
        // The upper limit also keeps the copy within the buffer, which is not zero-terminated; its
        // length is passed along instead.
        if (ascii && nameLen >= 1 && nameLen <= kMaxNarrowEntityName) {
            char name[kMaxNarrowEntityName];
            for (int i = 0; i < nameLen; ++i)
                name[i] = static_cast<char>(p[i]);
            cp = FindHtmlEntity(name, static_cast<size_t>(nameLen));
        }
        // As in ResolveHtmlEntities, p stays behind the "&", so the main loop copies the unknown
        // name as text.
        if (cp < 0) {
            *out++ = u'&';
            continue;
        }
        *out++ = asChar(cp);
        // Reading *nameEnd needs no bounds test: at worst it is the terminating zero.
        p = *nameEnd == u';' ? nameEnd + 1 : nameEnd;
    }
    *out = 0;
    return text;
}
