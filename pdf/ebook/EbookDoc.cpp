/*
 * Turns EPUB and FictionBook files into one UTF-8 HTML string with metadata and pictures. Static
 * factories build both readers and return null unless Load produced some HTML. EpubDoc goes from
 * the container to the package, its manifest and its spine, and strings the pages together behind
 * pagebreak markers; Fb2Doc makes one pass over the parser's tokens and copies out the body
 * elements. EPUB pictures are read from the archive when first asked for, under m_lock, while FB2
 * pictures are decoded during the load.
 */
#include "pdf/ebook/EbookDoc.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/HtmlParser.h"
#include "pdf/base/HtmlPullParser.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/ebook/EbookUtil.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>

namespace {

constexpr UINT kCp1251 = 1251;
constexpr UINT kCp1252 = 1252;
// The ZIP compression method of deflated entries, the only one EPUB archives may use.
constexpr int kDeflated = 8;
// No picture of a book needs more; a larger binary is left out.
constexpr size_t kMaxFb2ImageSize = 16u << 20;

// The continuation bytes a UTF-8 lead byte needs, or -1 when it cannot lead.
int Utf8Trail(unsigned char c)
{
    if (c < 0x80) return 0;
    if (c >= 0xC0 && c <= 0xDF) return 1;
    if (c >= 0xE0 && c <= 0xEF) return 2;
    if (c >= 0xF0 && c <= 0xF4) return 3;
    return -1;
}

bool IsUtf8(const unsigned char* s, size_t len)
{
    for (size_t i = 0; i < len;) {
        int trail = Utf8Trail(s[i++]);
        // The index has already passed the lead byte, so len - i is what is left. A final 0xE2
        // needs two bytes with none left and fails here, before the loop could read past the end.
        if (trail < 0 || static_cast<size_t>(trail) > len - i) return false;
        for (; trail > 0; --trail, ++i)
            if (s[i] < 0x80 || s[i] > 0xBF) return false;
    }
    return true;
}

char* Utf16LeToUtf8(const unsigned char* s, size_t units)
{
    // Units are put together from single bytes, so neither the alignment of s nor the machine's
    // byte order matters: 0x41 0x04 gives 0x0441.
    std::u16string wide(units, u'\0');
    for (size_t i = 0; i < units; ++i)
        wide[i] = static_cast<char16_t>(s[2 * i] | s[2 * i + 1] << 8);
    if (units == 0) return str::Dup("");
    return str::ToUtf8(wide.c_str(), static_cast<int>(units));
}

// The 16-bit units of [s, s + len) before the first zero unit.
size_t Utf16Units(const unsigned char* s, size_t len)
{
    // An odd last byte is ignored: five bytes hold at most two units.
    size_t n = 0;
    while (2 * n + 1 < len && (s[2 * n] != 0 || s[2 * n + 1] != 0))
        ++n;
    return n;
}

char* ConvertToUtf8(const char* s, size_t len, UINT codePage)
{
    if (len == 0) return str::Dup("");
    // Text declared as UTF-8 is copied unchecked; other code pages go through UTF-16.
    if (codePage == CP_UTF8) return str::DupN(s, len);
    HeapPtr<WCHAR> wide(str::ToWide(s, codePage, static_cast<int>(len)));
    return wide != nullptr ? str::ToUtf8(wide.get()) : nullptr;
}

} // namespace

// Tries the surest sign first: a byte-order mark, then the XML declaration if asked for, then
// whether the bytes form valid UTF-8, and last a guess. A byte-order mark therefore outranks a
// declaration that disagrees. The caller frees the result, which is null for null data or a failed
// conversion.
char* DecodeTextToUtf8(const char* data, size_t len, bool useXmlEncoding)
{
    if (data == nullptr) return nullptr;
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    if (len >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        size_t units = Utf16Units(b + 2, len - 2);
        // Big-endian units are swapped so that one converter serves both orders: 0x04 0x41 becomes
        // 0x41 0x04, again 0x0441.
        std::vector<unsigned char> swapped(2 * units);
        for (size_t i = 0; i < units; ++i) {
            swapped[2 * i] = b[2 + 2 * i + 1];
            swapped[2 * i + 1] = b[2 + 2 * i];
        }
        return Utf16LeToUtf8(swapped.data(), units);
    }
    if (len >= 2 && b[0] == 0xFF && b[1] == 0xFE)
        return Utf16LeToUtf8(b + 2, Utf16Units(b + 2, len - 2));
    // From here on the text ends at its first zero byte. This has to follow the UTF-16 cases,
    // where plain Latin letters have a zero in every unit and would be cut off at once.
    len = strnlen(data, len);
    if (len >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return str::DupN(data + 3, len - 3);
    // The input need not end in a zero, but the search for the declaration's end does need one,
    // hence the copy.
    std::string text(data, len);
    if (useXmlEncoding) {
        UINT codePage = GetCodepageFromXmlDecl(text.c_str());
        if (codePage != 0) return ConvertToUtf8(data, len, codePage);
    }
    if (IsUtf8(b, len)) return str::DupN(data, len);
    return ConvertToUtf8(data, len, GuessTextCodepage(data, len));
}

// Returns 0 when there is no declaration at the very first byte, no encoding in it or an encoding
// not known here; DecodeTextToUtf8 then goes on to examine the bytes.
UINT GetCodepageFromXmlDecl(const char* text)
{
    if (text == nullptr || !str::StartsWith(text, "<?xml")) return 0;
    const char* end = std::strstr(text, "?>");
    if (end == nullptr) return 0;
    HtmlToken decl;
    // Skipping the two opening characters and stopping before the closing ones lets the
    // declaration be read as an ordinary start tag with attributes.
    decl.FillTag(HtmlTokenType::StartTag, text + 2, end);
    AttrInfo* enc = decl.GetAttrByName("encoding");
    if (enc == nullptr) return 0;
    // Names are matched by a part of them, so "windows-1251" is found by "1251". Any UTF name
    // counts as UTF-8, even UTF-16, because the declaration has just been read as single bytes.
    std::string value(enc->val, enc->valLen);
    if (value.find("UTF") != std::string::npos || value.find("utf") != std::string::npos)
        return CP_UTF8;
    if (value.find("1252") != std::string::npos) return kCp1252;
    if (value.find("1251") != std::string::npos) return kCp1251;
    return 0;
}

char* NormalizeUrl(const char* url, const char* base)
{
    if (url == nullptr) return nullptr;
    // A rooted path, or one with a colon as in a URL scheme, does not depend on the base.
    if (*url == '/' || std::strchr(url, ':') != nullptr) return str::Dup(url);
    std::string dir = base != nullptr ? base : "";
    size_t hash = dir.find('#');
    size_t slash = dir.rfind('/');
    // A slash inside the base's fragment is no folder separator. For "a/b.html#x/y" the last slash
    // is at 10, behind the hash at 8, so the search is repeated before the hash and finds 1,
    // giving the folder "a/".
    if (hash != std::string::npos && slash != std::string::npos && hash < slash)
        slash = hash == 0 ? std::string::npos : dir.rfind('/', hash - 1);
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    std::string path = dir + url;
    // Single dots go first, because the next loop would take one for a folder name: "a/./../b"
    // must become "a/../b" and then "b", not "a/b".
    for (size_t p; (p = path.find("/./")) != std::string::npos;)
        path.erase(p, 2);
    for (size_t p; (p = path.find("/../")) != std::string::npos;) {
        // With a folder before the parent, only the last one is dropped: "x/text/../a.png" becomes
        // "x/a.png". With none, everything up to the dots goes: "text/../a.png" becomes "a.png".
        size_t prev = p == 0 ? std::string::npos : path.rfind('/', p - 1);
        if (prev == std::string::npos)
            path.erase(0, p + 4);
        else
            path.erase(prev, p + 3 - prev);
    }
    return str::Dup(path.c_str());
}

char* DecodeBase64Text(const char* text, size_t len, size_t* lenOut)
{
    if (text == nullptr) return nullptr;
    // Three bytes for each four characters, the remainder and one more, so the zeroed buffer
    // always ends in a zero. Six characters get 6 bytes and decode to 4.
    auto* out = static_cast<unsigned char*>(std::calloc(len / 4 * 3 + len % 4 + 1, 1));
    if (out == nullptr) return nullptr;
    size_t n = 0;
    unsigned bits = 0;
    int count = 0;
    // Decoding ends at the first padding sign, and leftover bits that do not fill a byte are
    // dropped. Whitespace is skipped; any other foreign character fails the whole text.
    for (size_t i = 0; i < len && text[i] != '='; ++i) {
        char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == ' ' || (c >= 9 && c <= 13))
            continue;
        else {
            std::free(out);
            return nullptr;
        }
        // Each character adds six bits and a byte is taken off the top once eight are there. "TW"
        // is 19 and 22, together 1238 in 12 bits: shifting by 4 gives 77, the letter M, and the
        // mask keeps the low 6 for the next byte.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[n++] = static_cast<unsigned char>(bits >> count);
            bits &= (1u << count) - 1;
        }
    }
    if (lenOut != nullptr) *lenOut = n;
    return reinterpret_cast<char*>(out);
}

EbookProps::~EbookProps()
{
    for (char* p : m_props)
        std::free(p);
}

const char* EbookProps::Get(int prop) const
{
    return prop >= 0 && prop < Prop_Count ? m_props[prop] : nullptr;
}

// Takes over value in every case: it is stored or freed, so callers must not use it afterwards. A
// null value leaves the slot open for a later one.
void EbookProps::SetIfEmpty(int prop, char* value)
{
    if (prop < 0 || prop >= Prop_Count || m_props[prop] != nullptr) {
        std::free(value);
        return;
    }
    m_props[prop] = value;
}

// Takes over value like SetIfEmpty, but frees the string already there, which ends the life of
// pointers handed out by Get for that slot.
void EbookProps::Replace(int prop, char* value)
{
    if (prop < 0 || prop >= Prop_Count) {
        std::free(value);
        return;
    }
    std::free(m_props[prop]);
    m_props[prop] = value;
}

// EPUB

namespace {

// The element after el in document order, or null.
HtmlElement* NextElement(HtmlElement* el)
{
    if (el->down != nullptr) return el->down;
    // Climbs to the nearest ancestor with a following sibling. Nothing stops the climb at the
    // element where a search began, so a search from an inner element runs on beyond its subtree.
    while (el != nullptr && el->next == nullptr)
        el = el->up;
    return el != nullptr ? el->next : nullptr;
}

// The first element in document order named name (or with that local name after a prefix).
HtmlElement* FindElement(HtmlElement* root, const char* name)
{
    HtmlElement* el = root;
    while (el != nullptr && !el->LocalNameIs(name))
        el = NextElement(el);
    return el;
}

// Every element named (or locally named) name, in document order.
std::vector<HtmlElement*> FindAllElements(HtmlElement* root, const char* name)
{
    // A null root gives an empty list, which Load relies on when the encryption file does not
    // parse.
    std::vector<HtmlElement*> found;
    for (HtmlElement* el = FindElement(root, name); el != nullptr;
         el = FindElement(NextElement(el), name))
        found.push_back(el);
    return found;
}

// An attribute with its entities resolved and URL-decoded, or null.
WCHAR* GetDecodedAttr(HtmlElement* el, const char* name)
{
    WCHAR* val = el->GetAttribute(name);
    if (val != nullptr) str::UrlDecodeInPlace(val);
    return val;
}

struct MetadataName {
    const char* name;
    int prop;
};
// Compared, prefix included and ignoring case, with a tag's own name and with the property
// attribute of a meta tag.
constexpr MetadataName kEpubMetadata[] = {
    {"dc:title", Prop_Title},         {"dc:creator", Prop_Author},
    {"dc:date", Prop_CreationDate},   {"dcterms:modified", Prop_ModificationDate},
    {"dc:description", Prop_Subject}, {"dc:rights", Prop_Copyright},
};

int EpubMetadataProp(const char* s, size_t len)
{
    for (const MetadataName& m : kEpubMetadata)
        if (str::EqualsSliceI(s, len, m.name)) return m.prop;
    return -1;
}

// The part of a tag's name after its first ":".
bool LocalTagNameIs(const HtmlToken* tok, const char* name)
{
    // The token is a slice of the text with no zero at its end, so the search is bounded by nLen.
    // "opf:metadata" has 12 characters, 4 go with the prefix, and the remaining 8 are compared.
    const char* colon = static_cast<const char*>(std::memchr(tok->s, ':', tok->nLen));
    const char* local = colon != nullptr ? colon + 1 : tok->s;
    return str::EqualsSliceI(local, tok->nLen - static_cast<size_t>(local - tok->s), name);
}

std::u16string ToU16(const WCHAR* s)
{
    return s != nullptr ? std::u16string(s) : std::u16string();
}

} // namespace

EpubDoc::EpubDoc(std::unique_ptr<ZipFile> zip, const WCHAR* path)
    : m_zip(std::move(zip)), m_fileName(path != nullptr ? str::Dup(path) : nullptr)
{
}

EpubDoc::~EpubDoc()
{
    for (auto& img : m_images) {
        std::free(img->data);
        std::free(img->name);
    }
    std::free(m_fileName);
    std::free(m_tocPath);
}

EpubDoc* EpubDoc::CreateFromFile(const WCHAR* path)
{
    // The smart pointer deletes a half-loaded book both when Load returns false and when it
    // throws.
    auto doc =
        std::unique_ptr<EpubDoc>(new EpubDoc(std::make_unique<ZipFile>(path, kDeflated), path));
    return doc->Load() ? doc.release() : nullptr;
}

EpubDoc* EpubDoc::CreateFromData(const char* data, size_t len)
{
    auto doc = std::unique_ptr<EpubDoc>(
        new EpubDoc(std::make_unique<ZipFile>(data, len, kDeflated), nullptr));
    return doc->Load() ? doc.release() : nullptr;
}

const char* EpubDoc::GetHtmlData(size_t* lenOut) const
{
    if (lenOut != nullptr) *lenOut = m_html.size();
    return m_html.c_str();
}

// Reads the metadata from the token stream, without a tree. Values count only inside a metadata
// element, tracked by depth, and the first value for each property stays, so a second dc:creator
// is ignored.
void EpubDoc::ParseMetadata(const char* content)
{
    HtmlPullParser parser(content, std::strlen(content));
    int depth = 0;
    for (HtmlToken* tok = parser.Next(); tok != nullptr && !tok->IsError(); tok = parser.Next()) {
        if (tok->IsStartTag() && LocalTagNameIs(tok, "metadata"))
            ++depth;
        else if (tok->IsEndTag() && LocalTagNameIs(tok, "metadata"))
            --depth;
        if (depth <= 0 || !tok->IsStartTag()) continue;
        int prop = EpubMetadataProp(tok->s, tok->nLen);
        if (prop < 0 && tok->NameIs("meta")) {
            AttrInfo* attr = tok->GetAttrByName("property");
            if (attr != nullptr) prop = EpubMetadataProp(attr->val, attr->valLen);
        }
        if (prop < 0) continue;
        // The value has to be the very next token and be text. After an empty title the next token
        // is its end tag, nothing is stored and a later title can still fill the slot.
        tok = parser.Next();
        if (tok == nullptr || tok->IsError()) break;
        if (tok->IsText() && m_props.Get(prop) == nullptr)
            m_props.SetIfEmpty(prop, ResolveHtmlEntities(tok->s, tok->sLen));
        // A tag read as the value's place is considered again.
        if (tok->IsStartTag() && LocalTagNameIs(tok, "metadata")) ++depth;
        if (tok->IsEndTag() && LocalTagNameIs(tok, "metadata")) --depth;
    }
}

// The container, package, manifest and spine are required; the encryption list and the table of
// contents are optional. A false return may leave members partly filled, which is harmless because
// the factories then delete the object.
bool EpubDoc::Load()
{
    HeapPtr<char> container(m_zip->GetFileData(u"META-INF/container.xml"));
    if (container == nullptr) return false;
    HtmlParser containerParser;
    HtmlElement* root = containerParser.Parse(container.get(), CP_ACP);
    HtmlElement* rootFile = root != nullptr ? FindElement(root, "rootfile") : nullptr;
    if (rootFile == nullptr) return false;
    HeapPtr<WCHAR> packagePath(GetDecodedAttr(rootFile, "full-path"));
    if (packagePath == nullptr) return false;

    // Archive paths of encrypted entries, compared below with base + href. Pictures and pages
    // listed here are left out, as their bytes would otherwise be taken for real content.
    std::set<std::u16string> encrypted;
    HeapPtr<char> encryption(m_zip->GetFileData(u"META-INF/encryption.xml"));
    HtmlParser encryptionParser;
    if (encryption != nullptr) {
        HtmlElement* encRoot = encryptionParser.Parse(encryption.get(), CP_ACP);
        for (HtmlElement* ref : FindAllElements(encRoot, "CipherReference")) {
            HeapPtr<WCHAR> uri(GetDecodedAttr(ref, "URI"));
            if (uri != nullptr) encrypted.insert(uri.get());
        }
    }

    HeapPtr<char> package(m_zip->GetFileData(packagePath.get()));
    if (package == nullptr) return false;
    ParseMetadata(package.get());
    HtmlParser packageParser;
    HtmlElement* packageRoot = packageParser.Parse(package.get(), CP_ACP);
    HtmlElement* manifest = packageRoot != nullptr ? FindElement(packageRoot, "manifest") : nullptr;
    if (manifest == nullptr) return false;
    std::u16string base = packagePath.get();
    // Manifest links are relative to the package's folder: "OEBPS/content.opf" gives "OEBPS/", and
    // a package at the top level gives an empty base.
    size_t lastSlash = base.rfind(u'/');
    base = lastSlash == std::u16string::npos ? std::u16string() : base.substr(0, lastSlash + 1);

    // Spine items name manifest items by id; a book may have tens of thousands of both.
    std::unordered_map<std::u16string, size_t> idIndex;
    std::vector<std::u16string> hrefs;
    for (HtmlElement* item = manifest->down; item != nullptr; item = item->next) {
        HeapPtr<WCHAR> mediaType(item->GetAttribute("media-type"));
        const WCHAR* type = mediaType.get();
        if (type == nullptr) continue;
        if (str::Eq(type, u"image/png") || str::Eq(type, u"image/jpeg") ||
            str::Eq(type, u"image/gif")) {
            HeapPtr<WCHAR> href(GetDecodedAttr(item, "href"));
            if (href == nullptr) continue;
            std::u16string path = base + href.get();
            if (encrypted.count(path) != 0) continue;
            auto img = std::make_unique<ImageData>();
            img->name = str::ToUtf8(path.c_str());
            // GetImageData takes the length of each name, so a failed conversion is stored as an
            // empty string instead of null.
            if (img->name == nullptr) img->name = str::Dup("");
            // Only the place in the archive is noted here; LoadImage reads the bytes later and
            // refuses a negative index.
            img->idx = m_zip->GetFileIndex(path.c_str());
            m_images.push_back(std::move(img));
        } else if (str::Eq(type, u"application/xhtml+xml") ||
                   str::Eq(type, u"application/html+xml") ||
                   str::Eq(type, u"application/x-dtbncx+xml") || str::Eq(type, u"text/html") ||
                   str::Eq(type, u"text/xml")) {
            HeapPtr<WCHAR> href(GetDecodedAttr(item, "href"));
            if (href == nullptr) continue;
            HeapPtr<WCHAR> id(item->GetAttribute("id"));
            HeapPtr<WCHAR> props(item->GetAttribute("properties"));
            std::u16string path = base + href.get();
            // The attribute can hold several words, so "nav" is searched for within it. A later
            // matching item replaces an earlier one.
            if (props != nullptr && ToU16(props.get()).find(u"nav") != std::u16string::npos &&
                str::Eq(type, u"application/xhtml+xml")) {
                std::free(m_tocPath);
                m_tocPath = str::Dup(path.c_str());
            }
            if (!encrypted.empty() && encrypted.count(path) != 0) continue;
            // An item's index is the size of hrefs before it is added, and hrefs grows only when
            // the id was new. This keeps the two in step, and of duplicate ids the first one
            // counts.
            if (id != nullptr && idIndex.emplace(id.get(), hrefs.size()).second)
                hrefs.emplace_back(href.get());
        }
    }

    HtmlElement* spine = FindElement(packageRoot, "spine");
    if (spine == nullptr) return false;
    HeapPtr<WCHAR> tocId(spine->GetAttribute("toc"));
    // The spine's own reference is a fallback, used when no navigation page was found in the
    // manifest.
    if (tocId != nullptr && m_tocPath == nullptr) {
        auto toc = idIndex.find(tocId.get());
        if (toc != idIndex.end()) {
            m_tocPath = str::Dup((base + hrefs[toc->second]).c_str());
            m_isNcxToc = true;
        }
    }
    HeapPtr<WCHAR> direction(spine->GetAttribute("page-progression-direction"));
    m_isRtl = direction != nullptr && str::EqI(direction.get(), u"rtl");

    // The pages' sizes as the archive's directory claims them, summed before anything is
    // inflated: a spine may name one large page thousands of times.
    struct SpinePage {
        size_t item;
        size_t entry;
    };
    std::vector<SpinePage> pages;
    uint64_t claimed = 0;
    for (HtmlElement* ref = spine->down; ref != nullptr; ref = ref->next) {
        if (!ref->LocalNameIs("itemref")) continue;
        HeapPtr<WCHAR> idref(ref->GetAttribute("idref"));
        if (idref == nullptr) continue;
        auto item = idIndex.find(idref.get());
        // Encrypted items never entered idIndex, so references to them end here just like
        // references to unknown ids.
        if (item == idIndex.end()) continue;
        int entry = m_zip->GetFileIndex((base + hrefs[item->second]).c_str());
        if (entry < 0) continue;
        // Repeated pages count each time: one of 100 bytes named three times claims 300. Checking
        // after each addition stops the sum soon after it passes the limit.
        claimed += m_zip->GetFileSize(static_cast<size_t>(entry));
        if (claimed > kMaxBookTextSize) return false;
        pages.push_back({item->second, static_cast<size_t>(entry)});
    }
    m_html.reserve(static_cast<size_t>(claimed));

    // Where each entry's text went the first time: a page named again is copied from there,
    // not inflated and decoded once more.
    struct Placed {
        size_t at;
        size_t len;
        bool read;
    };
    // Keyed by archive entry rather than by manifest item, so two ids that lead to the same file
    // also share one decoding.
    std::unordered_map<size_t, Placed> placed;
    for (const SpinePage& p : pages) {
        auto known = placed.find(p.entry);
        HeapPtr<char> text;
        if (known == placed.end()) {
            size_t len = 0;
            HeapPtr<char> page(m_zip->GetFileData(p.entry, &len));
            if (page != nullptr) text.reset(DecodeTextToUtf8(page.get(), len, true));
            // An entry that does not read stays left out wherever it is named.
            if (text == nullptr) {
                placed.emplace(p.entry, Placed{0, 0, false});
                continue;
            }
        } else if (!known->second.read) {
            continue;
        }
        HeapPtr<char> pagePath(str::ToUtf8((base + hrefs[p.item]).c_str()));
        std::string marker = pagePath != nullptr ? pagePath.get() : "";
        // The path goes inside a double-quoted attribute, which a double quote in a file name
        // would end early.
        for (char& c : marker)
            if (c == '"') c = '\'';
        marker = "<pagebreak page_path=\"" + marker + "\" page_marker />";
        // Decoding may grow a page (a single-byte code page to UTF-8).
        size_t textLen = text != nullptr ? std::strlen(text.get()) : known->second.len;
        // This check runs before every addition, so m_html never outgrows the limit and the
        // subtraction cannot wrap around.
        if (marker.size() + textLen > kMaxBookTextSize - m_html.size()) return false;
        m_html += marker;
        if (text != nullptr) {
            // The position is taken after the marker, so a repeated page gets a marker of its own
            // and just the text is copied. An offset stays right when m_html moves to a larger
            // buffer; a pointer would not.
            placed.emplace(p.entry, Placed{m_html.size(), textLen, true});
            m_html.append(text.get(), textLen);
        } else {
            // Appending a part of a string to itself is allowed by std::string, even if it has to
            // reallocate.
            m_html.append(m_html, known->second.at, textLen);
        }
    }
    return !m_html.empty();
}

// The caller holds m_lock, since this fills the shared picture and reads the archive. Bytes once
// read are kept; a failed read is tried again on the next call.
bool EpubDoc::LoadImage(ImageData* img)
{
    if (img->data != nullptr) return true;
    if (img->idx < 0) return false;
    img->data = m_zip->GetFileData(static_cast<size_t>(img->idx), &img->len);
    return img->data != nullptr;
}

char* EpubDoc::GetFileData(const char* path, size_t* lenOut)
{
    if (path == nullptr) return nullptr;
    HeapPtr<WCHAR> wide(str::ToWide(path, CP_UTF8));
    if (wide == nullptr) return nullptr;
    for (WCHAR* c = wide.get(); *c != 0; ++c)
        if (*c == u'\\') *c = u'/';
    // Converting the path touches nothing shared, so the lock covers just the archive read.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_zip->GetFileData(wide.get(), lenOut);
}

// The index must be below the number of pictures. Unlike GetImageData, this returns the entry even
// when loading failed, so its data may be null.
ImageData* EpubDoc::ImageAt(size_t i)
{
    std::lock_guard<std::mutex> lock(m_lock);
    LoadImage(m_images[i].get());
    return m_images[i].get();
}

ImageData* EpubDoc::GetImageData(const char* name, const char* pagePath)
{
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    // Without a page to resolve against, the name is compared with the end of each path, ignoring
    // case: "cover.jpg" finds "OEBPS/Cover.jpg". The first match that loads is taken.
    if (pagePath == nullptr) {
        size_t n = std::strlen(name);
        for (auto& img : m_images) {
            size_t m = std::strlen(img->name);
            if (m >= n && str::EqualsSliceI(img->name + m - n, n, name) && LoadImage(img.get()))
                return img.get();
        }
        return nullptr;
    }
    HeapPtr<char> path(NormalizeUrl(name, pagePath));
    if (path == nullptr) return nullptr;
    for (char* c = path.get(); *c != 0; ++c)
        if (*c == '\\') *c = '/';
    for (auto& img : m_images)
        if (str::Eq(img->name, path.get()) && LoadImage(img.get())) return img.get();
    HeapPtr<WCHAR> widePath(str::ToWide(path.get(), CP_UTF8));
    // The manifest need not list every picture, so the archive itself is asked next. A hit is
    // added to m_images and is found by the loop above from then on.
    int idx = m_zip->GetFileIndex(widePath.get());
    if (idx < 0) return nullptr;
    auto img = std::make_unique<ImageData>();
    img->idx = idx;
    if (!LoadImage(img.get())) return nullptr;
    // The name changes owner only after loading worked; until then path still frees it. Pictures
    // are held by pointer, so those returned earlier stay valid when the vector grows.
    img->name = path.release();
    m_images.push_back(std::move(img));
    return m_images.back().get();
}

// FictionBook

Fb2Doc::~Fb2Doc()
{
    for (auto& img : m_images) {
        std::free(img->data);
        std::free(img->name);
    }
    std::free(m_fileName);
    std::free(m_coverImage);
}

namespace {

// An entry's bytes, unless the archive claims more for it than any book's text may take.
char* ReadFb2Entry(ZipFile& zip, size_t index, size_t* lenOut)
{
    if (zip.GetFileSize(index) > kMaxBookTextSize) return nullptr;
    return zip.GetFileData(index, lenOut);
}

// The book's bytes: the whole input when it is not a ZIP archive, else its one entry, or its
// ".fb2" entry beside nothing but ".url" entries. Null when the archive does not qualify.
char* ReadFb2Bytes(ZipFile& zip, bool* zipped, size_t* lenOut)
{
    *zipped = zip.GetFileCount() > 0;
    if (zip.GetFileCount() == 1) return ReadFb2Entry(zip, 0, lenOut);
    int fb2 = -1;
    for (size_t i = 0; i < zip.GetFileCount(); ++i) {
        const WCHAR* ext = PathExtensionPart(zip.GetFileName(i));
        // A second ".fb2" entry fails this test and, not being ".url" either, rejects the archive
        // as ambiguous.
        if (str::EqI(ext, u".fb2") && fb2 < 0)
            fb2 = static_cast<int>(i);
        else if (!str::EqI(ext, u".url"))
            return nullptr;
    }
    // An archive without entries gives null too; both factories check the count first and read
    // plain input themselves.
    return fb2 < 0 ? nullptr : ReadFb2Entry(zip, static_cast<size_t>(fb2), lenOut);
}

} // namespace

Fb2Doc* Fb2Doc::CreateFromFile(const WCHAR* path)
{
    auto doc = std::unique_ptr<Fb2Doc>(new Fb2Doc());
    doc->m_fileName = str::Dup(path);
    ZipFile zip(path, -1);
    size_t len = 0;
    HeapPtr<char> data;
    // A file count of zero marks a plain file. Its size is checked before reading, so that an
    // oversized one is not brought into memory first.
    if (zip.GetFileCount() > 0)
        data.reset(ReadFb2Bytes(zip, &doc->m_isZipped, &len));
    else if (file::GetSize(path) <= static_cast<LONGLONG>(kMaxBookTextSize))
        data.reset(file::ReadAll(path, &len));
    if (data == nullptr || !doc->Load(data.get(), len)) return nullptr;
    return doc.release();
}

Fb2Doc* Fb2Doc::CreateFromData(const char* data, size_t len)
{
    auto doc = std::unique_ptr<Fb2Doc>(new Fb2Doc());
    ZipFile zip(data, len, -1);
    HeapPtr<char> bytes;
    if (zip.GetFileCount() == 0) {
        if (len > kMaxBookTextSize) return nullptr;
        // Load needs a writable buffer, so the input is copied. The two extra zero bytes end the
        // text whether its units are 8 or 16 bits wide.
        bytes.reset(static_cast<char*>(std::calloc(len + 2, 1)));
        if (bytes != nullptr && len > 0) std::memcpy(bytes.get(), data, len);
    } else {
        bytes.reset(ReadFb2Bytes(zip, &doc->m_isZipped, &len));
    }
    if (bytes == nullptr || !doc->Load(bytes.get(), len)) return nullptr;
    return doc.release();
}

const char* Fb2Doc::GetHtmlData(size_t* lenOut) const
{
    if (lenOut != nullptr) *lenOut = m_html.size();
    return m_html.c_str();
}

// The id includes the leading "#", because ExtractImage stores names in that form, the way links
// inside the book write them.
ImageData* Fb2Doc::GetImageData(const char* id)
{
    for (auto& img : m_images)
        if (str::Eq(img->name, id)) return img.get();
    return nullptr;
}

void Fb2Doc::ExtractImage(HtmlPullParser* parser, HtmlToken* tok)
{
    AttrInfo* attr = tok->GetAttrByName("id");
    std::string name = "#";
    if (attr != nullptr) {
        std::string id(attr->val, attr->valLen);
        HeapPtr<char> decoded(str::Dup(id.c_str()));
        str::UrlDecodeInPlace(decoded.get());
        name += decoded.get();
    }
    tok = parser->Next();
    // The decoded size is estimated before anything is allocated: 4000 characters stand for about
    // 3000 bytes. Returning here just leaves the picture out, and the book still loads.
    if (tok == nullptr || !tok->IsText() || tok->sLen / 4 * 3 > kMaxFb2ImageSize) return;
    size_t len = 0;
    char* data = DecodeBase64Text(tok->s, tok->sLen, &len);
    if (data == nullptr) return;
    auto img = std::make_unique<ImageData>();
    img->data = data;
    img->len = len;
    img->name = str::Dup(name.c_str());
    // Here idx is the position in m_images, not an archive entry as in EpubDoc.
    img->idx = static_cast<int>(m_images.size());
    m_images.push_back(std::move(img));
}

namespace {

// Entity-resolved text tokens up to the end tag "author", joined by single blanks, with
// whitespace collapsed and trimmed.
char* ReadAuthor(HtmlPullParser& parser)
{
    std::string joined;
    for (HtmlToken* tok = parser.Next(); tok != nullptr && !tok->IsError(); tok = parser.Next()) {
        if (tok->IsEndTag() && LocalTagNameIs(tok, "author")) break;
        if (!tok->IsText()) continue;
        HeapPtr<char> text(ResolveHtmlEntities(tok->s, tok->sLen));
        if (!joined.empty()) joined += ' ';
        joined += text.get();
    }
    // Collapsing after joining also merges the line breaks between nested name tags: "A", a
    // newline and "B" come out as "A B". An author without text gives null.
    std::string out;
    for (char c : joined) {
        bool ws = c == ' ' || (c >= 9 && c <= 13);
        if (ws) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out.empty() ? nullptr : str::Dup(out.c_str());
}

// The next token's text, entities resolved, when it is text; else null.
char* NextText(HtmlPullParser& parser)
{
    // The token is used up even when it is not text, so the caller's loop continues behind it.
    HtmlToken* tok = parser.Next();
    if (tok == nullptr || !tok->IsText()) return nullptr;
    return ResolveHtmlEntities(tok->s, tok->sLen);
}

} // namespace

// One pass with three states: inside a body, inside title-info or document-info, and outside both.
// While a body is open everything but body tags is skipped, so tags in the running text are not
// mistaken for metadata.
bool Fb2Doc::Load(char* data, size_t len)
{
    HeapPtr<char> text(DecodeTextToUtf8(data, len, true));
    if (text == nullptr) return false;
    HtmlPullParser parser(text.get(), std::strlen(text.get()));
    int bodyDepth = 0;
    const char* bodyStart = nullptr;
    bool inTitleInfo = false, inDocInfo = false;
    for (HtmlToken* tok = parser.Next(); tok != nullptr && !tok->IsError(); tok = parser.Next()) {
        bool outsideSections = !inTitleInfo && !inDocInfo;
        if (outsideSections && tok->tag == Tag_Body && tok->IsStartTag()) {
            // Tokens point into the text buffer, so the start of the outermost body can be
            // remembered and the whole element copied once its end tag brings the depth back to
            // zero. A body that is never closed adds nothing.
            if (bodyDepth++ == 0) bodyStart = tok->s;
            continue;
        }
        if (bodyDepth > 0) {
            if (tok->tag == Tag_Body && tok->IsEndTag() && --bodyDepth == 0) {
                if (!m_html.empty()) m_html += "<pagebreak />";
                // The copied range starts at the tag name and stops after the name in the end tag,
                // so the outer brackets are added by hand.
                m_html += '<';
                m_html.append(bodyStart, static_cast<size_t>(tok->s + tok->nLen - bodyStart));
                m_html += '>';
            }
            continue;
        }
        if (tok->IsStartTag() && LocalTagNameIs(tok, "title-info")) {
            inTitleInfo = true;
        } else if (tok->IsEndTag() && LocalTagNameIs(tok, "title-info")) {
            inTitleInfo = false;
        } else if (tok->IsStartTag() && LocalTagNameIs(tok, "document-info")) {
            inDocInfo = true;
        } else if (tok->IsEndTag() && LocalTagNameIs(tok, "document-info")) {
            inDocInfo = false;
        } else if (!tok->IsStartTag() && !tok->IsEmptyElementEndTag()) {
            // Text and remaining end tags carry nothing below. The section end tags had to be
            // handled before this point, or the flags would stay set.
            continue;
        } else if (inTitleInfo && LocalTagNameIs(tok, "book-title")) {
            m_props.SetIfEmpty(Prop_Title, NextText(parser));
        } else if (!outsideSections && LocalTagNameIs(tok, "author")) {
            // An empty author element has no end tag of its own, and ReadAuthor would run on to
            // the end of the next author.
            char* author = tok->IsStartTag() ? ReadAuthor(parser) : nullptr;
            // The author in title-info replaces whatever is there, while the one in document-info
            // just fills an empty slot, so the order of the two sections does not matter.
            if (author != nullptr && inTitleInfo)
                m_props.Replace(Prop_Author, author);
            else
                m_props.SetIfEmpty(Prop_Author, author);
        } else if (!outsideSections && LocalTagNameIs(tok, "date")) {
            // The value attribute is used, not the date's text. In title-info it becomes the
            // creation date, in document-info the modification date.
            AttrInfo* value = tok->GetAttrByName("value");
            if (value != nullptr)
                m_props.SetIfEmpty(inTitleInfo ? Prop_CreationDate : Prop_ModificationDate,
                                   str::DupN(value->val, value->valLen));
        } else if (inDocInfo && LocalTagNameIs(tok, "program-used")) {
            m_props.SetIfEmpty(Prop_CreatorApp, NextText(parser));
        } else if (inTitleInfo && LocalTagNameIs(tok, "coverpage")) {
            HtmlToken* next = parser.Next();
            // One text token, such as a line break, may stand between the cover page tag and its
            // image.
            if (next != nullptr && next->IsText()) next = parser.Next();
            if (next != nullptr && next->IsEmptyElementEndTag() && LocalTagNameIs(next, "image")) {
                AttrInfo* href = next->GetAttrByLocalName("href");
                if (href != nullptr) {
                    std::free(m_coverImage);
                    // Kept as written, so a link such as "#cover.jpg" has the same form as the
                    // names ExtractImage gives.
                    m_coverImage = str::DupN(href->val, href->valLen);
                }
            }
        } else if (outsideSections && LocalTagNameIs(tok, "binary")) {
            ExtractImage(&parser, tok);
        }
    }
    // A parse error ends the loop but not the load: bodies completed before it are enough.
    return !m_html.empty();
}
