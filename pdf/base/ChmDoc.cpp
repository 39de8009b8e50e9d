/*
 * Opens a compiled HTML help archive through chmlib, gathers its title, start page, contents and
 * index paths and code page, and turns its contents or index list into calls on an
 * EbookTocVisitor. CreateFromFile runs Load, which opens the container and reads /#WINDOWS before
 * /#SYSTEM; what the first has set, the second does not replace. Objects are read through GetData,
 * which swaps the shared chmHandle after a damaged read, so the handle can become null later on.
 * ParseToc hands such an object to the HTML parser and walks its lists, and ChmTocBuilder's Visit
 * records the entries with page numbers.
 */
#include "pdf/base/ChmDoc.h"

#include "pdf/base/ChmContainer.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/HtmlParser.h"
#include "pdf/base/StrUtil.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LazyImports.h"

#include <chm_lib.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The CHM library, loaded with the first archive opened: programs that never show a help file
// do not map it at start. Null members when the library is missing.
struct ChmLibrary {
    decltype(&chm_open) open;
    decltype(&chm_close) close;
    decltype(&chm_resolve_object) resolveObject;
    decltype(&chm_retrieve_object) retrieveObject;
    // Load refuses every file while this is false, so the pointers above are not called unless all
    // four lookups succeeded.
    bool loaded;
};

const ChmLibrary& Chm()
{
    // The static is initialised once, on the first call, and C++ makes other threads wait for it.
    // One flag is passed through all the lookups, so it sums up the four.
    static const ChmLibrary chm = [] {
        ChmLibrary c{};
        bool found = true;
        FindLazyImport(LazyLibrary::Chm, &c.open, "chm_open", &found);
        FindLazyImport(LazyLibrary::Chm, &c.close, "chm_close", &found);
        FindLazyImport(LazyLibrary::Chm, &c.resolveObject, "chm_resolve_object", &found);
        FindLazyImport(LazyLibrary::Chm, &c.retrieveObject, "chm_retrieve_object", &found);
        c.loaded = found;
        return c;
    }();
    return chm;
}

// "/x" for "x" and for "///x"; other paths as they are.
char* NormalizeArchivePath(const char* path)
{
    if (path == nullptr) return nullptr;
    // Skipping two characters leaves one slash: "///x" becomes "/x". The result is a new string in
    // every branch, which Resolve frees.
    if (str::StartsWith(path, "///")) return str::Dup(path + 2);
    if (path[0] != '/') return str::Format("/%s", path);
    return str::Dup(path);
}

// The text of a record: up to its first zero byte or its end, whichever comes first; null when
// empty.
char* RecordText(const unsigned char* data, size_t len)
{
    const void* zero = std::memchr(data, 0, len);
    // The length of the text without its zero: in a record of 8 bytes holding "abc" and zeros, n
    // is 3. Without a zero the whole record is text, and the copy is what ends it.
    size_t n =
        zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - data) : len;
    if (n == 0) return nullptr;
    return str::DupN(reinterpret_cast<const char*>(data), n);
}

// Takes ownership of value: it is either stored or freed. A null value leaves an unset slot unset,
// so an empty record does not keep a later one from filling it.
void SetIfUnset(char** slot, char* value)
{
    if (*slot == nullptr)
        *slot = value;
    else
        std::free(value);
}

WCHAR* ToWideOrNull(const char* s, UINT codepage)
{
    return s == nullptr ? nullptr : str::ToWide(s, codepage);
}

} // namespace

// The Windows code page for a language identifier, such as 932 for 1041; an identifier that is not
// in the table gets 1252.
UINT ChmLcidToCodepage(DWORD lcid)
{
    static const struct {
        DWORD lcid;
        UINT codepage;
    } kTable[] = {
        {1025, 1256}, {2052, 936},  {1028, 950},  {1029, 1250}, {1032, 1253},
        {1037, 1255}, {1038, 1250}, {1041, 932},  {1042, 949},  {1045, 1250},
        {1049, 1251}, {1051, 1250}, {1060, 1250}, {1055, 1254}, {1026, 1251},
    };
    for (const auto& e : kTable)
        if (e.lcid == lcid) return e.codepage;
    return 1252;
}

ChmDoc::~ChmDoc()
{
    // A document whose Load failed early also comes through here. The handle is then still null,
    // and the library, which may not have loaded, is not called.
    if (chmHandle != nullptr) Chm().close(chmHandle);
    std::free(filePath);
    std::free(title);
    std::free(tocPath);
    std::free(indexPath);
    std::free(homePath);
    std::free(creator);
}

ChmDoc* ChmDoc::CreateFromFile(const WCHAR* path)
{
    auto* doc = new (std::nothrow) ChmDoc();
    if (doc == nullptr) return nullptr;
    if (!doc->Load(path)) {
        delete doc;
        return nullptr;
    }
    return doc;
}

bool ChmDoc::Load(const WCHAR* path)
{
    if (path == nullptr || !Chm().loaded) return false;
    filePath = str::Dup(path);
    if (filePath == nullptr || !OpenArchive()) return false;

    // The result is ignored on purpose of the flow: an archive without usable window data still
    // opens, while one without /#SYSTEM is refused on the next line.
    ParseWindowsData();
    if (!ParseSystemData()) return false;

    // A start page named by the archive counts only if the object exists; otherwise the usual
    // names are probed.
    if (homePath == nullptr || !HasData(homePath)) {
        static const char* const kCandidates[] = {"/index.htm", "/index.html", "/default.htm",
                                                  "/default.html"};
        // The loop does not stop at a hit, so the last candidate that exists is kept: with both
        // /index.htm and /default.htm present, homePath ends as /default.htm.
        for (const char* candidate : kCandidates) {
            if (!HasData(candidate)) continue;
            std::free(homePath);
            homePath = str::Dup(candidate);
        }
    }
    if (homePath == nullptr || !HasData(homePath)) return false;

    // Reached with 0 when no /#SYSTEM record gave a language. The file header then supplies one in
    // its bytes 20 to 23, and 1252 is the last resort when the header cannot be read.
    if (codepage == 0) {
        unsigned char header[24];
        if (file::ReadN(path, reinterpret_cast<char*>(header), sizeof header))
            codepage = ChmLcidToCodepage(chm::ReadLe32(header + 20));
        else
            codepage = 1252;
    }
    // From here on 0 stands for the system's ANSI code page; ParseTocText turns it back with
    // GetACP. This has to come after the test for 0 above, where it still means unknown.
    if (codepage == GetACP()) codepage = 0;
    return true;
}

// chmlib is given the file only once its container proved sound.
bool ChmDoc::OpenArchive()
{
    if (!chm::ContainerIsSound(filePath)) return false;
    char* pathUtf8 = str::ToUtf8(filePath);
    if (pathUtf8 == nullptr) return false;
    chmHandle = Chm().open(pathUtf8);
    std::free(pathUtf8);
    return chmHandle != nullptr;
}

// chmlib keeps a block that failed to decode in its cache, and its next read of that block takes
// the cached bytes (zeros, or what the decoder left) as whole. The archive is opened afresh so
// that every later read of a damaged block decodes it, and fails, again; when it cannot be
// opened any more, no object is read from it.
void ChmDoc::ReopenAfterDamage()
{
    Chm().close(chmHandle);
    // Cleared before the new attempt because OpenArchive can return without assigning the handle.
    // Resolve then sees null and reports every object as missing instead of using the closed
    // handle.
    chmHandle = nullptr;
    OpenArchive();
}

// The object at the archive path ("x" and "///x" both looked up as "/x").
bool ChmDoc::Resolve(const char* archivePath, chmUnitInfo* info)
{
    if (chmHandle == nullptr) return false;
    char* path = NormalizeArchivePath(archivePath);
    if (path == nullptr) return false;
    bool found = Chm().resolveObject(chmHandle, path, info) == CHM_RESOLVE_SUCCESS;
    std::free(path);
    return found;
}

bool ChmDoc::HasData(const char* archivePath)
{
    chmUnitInfo info;
    return Resolve(archivePath, &info);
}

// Returns a malloc'ed copy that the caller frees, or null with the cause in why. Both out
// parameters may be null, and lenOut is 0 on every failure.
unsigned char* ChmDoc::GetData(const char* archivePath, size_t* lenOut, ReadFailure* why)
{
    if (lenOut != nullptr) *lenOut = 0;
    auto fail = [why](ReadFailure failure) -> unsigned char* {
        if (why != nullptr) *why = failure;
        return nullptr;
    };
    chmUnitInfo info;
    if (!Resolve(archivePath, &info)) return fail(ReadFailure::Missing);
    // Tested on the archive's own 64-bit length, before the cast to size_t and the extra byte
    // added for the allocation.
    if (info.length > kMaxObjectSize) return fail(ReadFailure::TooLarge);
    size_t len = static_cast<size_t>(info.length);
    auto* data = static_cast<unsigned char*>(std::malloc(len + 1));
    if (data == nullptr) return fail(ReadFailure::NoMemory);
    // An empty object skips the read and comes back as a buffer holding just the final zero, so a
    // non-null result with length 0 is a success. A short read counts as damage.
    if (len > 0 && Chm().retrieveObject(chmHandle, &info, data, 0, static_cast<LONGINT64>(len)) !=
                       static_cast<LONGINT64>(len)) {
        std::free(data);
        ReopenAfterDamage();
        return fail(ReadFailure::Damaged);
    }
    if (why != nullptr) *why = ReadFailure::None;
    // This byte lies outside the reported length. The HTML parser is given the text without a
    // length, so ParseToc depends on it.
    data[len] = 0;
    if (lenOut != nullptr) *lenOut = len;
    return data;
}

bool ChmDoc::ParseWindowsData()
{
    size_t windowsLen = 0, stringsLen = 0;
    unsigned char* windows = GetData("/#WINDOWS", &windowsLen);
    unsigned char* strings = GetData("/#STRINGS", &stringsLen);
    bool ok = ParseWindowsData(windows, windowsLen, strings, stringsLen);
    std::free(windows);
    std::free(strings);
    return ok;
}

bool ChmDoc::ParseWindowsData(const unsigned char* windows, size_t windowsLen,
                              const unsigned char* strings, size_t stringsLen)
{
    // The count and the entry size fill the first 8 bytes, so anything no longer than that has no
    // entry. The minimum of 188 below keeps all four fields read here, the last at 104 to 107,
    // inside their entry.
    bool ok = windows != nullptr && strings != nullptr && windowsLen > 8;
    uint32_t count = ok ? chm::ReadLe32(windows) : 0,
             entrySize = ok ? chm::ReadLe32(windows + 4) : 0;
    ok = ok && entrySize >= 188;
    if (ok) {
        auto stringAt = [&](size_t entryOffset, size_t field) -> char* {
            size_t at = entryOffset + field;
            // Each field holds an offset into strings. A field that would cross the end of windows
            // reads as offset 0, and an offset at or past the end of strings gives null.
            uint32_t offset = at + 4 <= windowsLen ? chm::ReadLe32(windows + at) : 0;
            if (offset >= stringsLen) return nullptr;
            return RecordText(strings + offset, stringsLen - offset);
        };
        // The product is formed in 64 bits, so a huge count or entry size cannot wrap and pass the
        // test. With entries of 188 bytes and windowsLen 384, the loop stops after two, at 8 and
        // 196.
        for (uint32_t i = 0; i < count && (static_cast<uint64_t>(i) + 1) * entrySize <= windowsLen;
             i++) {
            size_t entry = 8 + static_cast<size_t>(i) * entrySize;
            // Later entries only fill fields that are still null, so the title may come from the
            // first window and the contents path from the second.
            if (title == nullptr) title = stringAt(entry, 20);
            if (tocPath == nullptr) tocPath = stringAt(entry, 96);
            if (indexPath == nullptr) indexPath = stringAt(entry, 100);
            if (homePath == nullptr) homePath = stringAt(entry, 104);
        }
    }
    return ok;
}

bool ChmDoc::ParseSystemData()
{
    size_t len = 0;
    unsigned char* data = GetData("/#SYSTEM", &len);
    if (data == nullptr) return false;
    ParseSystemData(data, len);
    std::free(data);
    return true;
}

void ChmDoc::ParseSystemData(const unsigned char* data, size_t len)
{
    // The records start after the first 4 bytes. Each has a 2-byte code and a 2-byte length, both
    // little-endian, then its data: 03 00 05 00 announces a title of 5 bytes.
    size_t pos = 4;
    // Asks for a whole record header plus one byte of data. The order matters: len - pos is
    // unsigned and would wrap if pos were past len.
    while (pos < len && len - pos >= 5) {
        unsigned code = data[pos] | (data[pos + 1] << 8);
        size_t recLen = data[pos + 2] | (data[pos + 3] << 8);
        pos += 4;
        if (recLen == 0) continue;
        // A record that claims more than remains ends the walk.
        if (recLen > len - pos) break;
        const unsigned char* rec = data + pos;
        pos += recLen;
        switch (code) {
        case 0: SetIfUnset(&tocPath, RecordText(rec, recLen)); break;
        case 1: SetIfUnset(&indexPath, RecordText(rec, recLen)); break;
        case 2: SetIfUnset(&homePath, RecordText(rec, recLen)); break;
        case 3: SetIfUnset(&title, RecordText(rec, recLen)); break;
        case 9: SetIfUnset(&creator, RecordText(rec, recLen)); break;
        case 4:
            // The first language record wins, and one shorter than the 4 bytes read here is
            // ignored.
            if (recLen >= 4 && codepage == 0) codepage = ChmLcidToCodepage(chm::ReadLe32(rec));
            break;
        default: break;
        }
    }
}

namespace {

// The element after el in document order: its first child, else its next sibling, else the
// next sibling of the nearest ancestor that has one.
HtmlElement* NextInDocOrder(HtmlElement* el)
{
    if (el->down != nullptr) return el->down;
    // Climbs until some level has a next sibling. The climb does not stop at the element a search
    // began from, so FindInDocOrder started at the body also sees what follows the body.
    for (; el != nullptr; el = el->up)
        if (el->next != nullptr) return el->next;
    return nullptr;
}

HtmlElement* FindInDocOrder(HtmlElement* from, HtmlTag tag)
{
    for (HtmlElement* el = from; el != nullptr; el = NextInDocOrder(el))
        if (el->tag == tag) return el;
    return nullptr;
}

HtmlElement* FirstChild(HtmlElement* parent, HtmlTag tag)
{
    for (HtmlElement* el = parent->down; el != nullptr; el = el->next)
        if (el->tag == tag) return el;
    return nullptr;
}

// "ms-its:x.chm::/a.htm" is "/a.htm"'s path "a.htm"... kept as the part after "::/".
WCHAR* LocalPart(WCHAR* value)
{
    const WCHAR* sep = nullptr;
    for (const WCHAR* p = value; p[0] != 0; p++) {
        // Reading two characters ahead stays inside the string, since each comparison is made only
        // when the one before it matched a non-zero character.
        if (p[0] == ':' && p[1] == ':' && p[2] == '/') {
            sep = p;
            break;
        }
    }
    if (sep == nullptr) return value;
    // The old value is freed after the copy, as sep points into it. Callers must store the result
    // back in the parameter, or FreeParams would free the old pointer again.
    WCHAR* part = str::Dup(sep + 3);
    std::free(value);
    return part;
}

struct Param {
    WCHAR* name;
    WCHAR* value;
};

// The object's parameters in order; the caller frees them.
void ReadParams(HtmlElement* obj, Vec<Param>& params)
{
    for (HtmlElement* el = obj->down; el != nullptr; el = el->next) {
        if (el->tag != Tag_Param) continue;
        WCHAR* name = el->GetAttribute("name");
        WCHAR* value = el->GetAttribute("value");
        // Either text may be missing, so both are freed here; the parameters that are kept have a
        // name and a value, which lets the visitors compare them without null checks.
        if (name == nullptr || value == nullptr) {
            std::free(name);
            std::free(value);
            continue;
        }
        params.Append(Param{name, value});
    }
}

void FreeParams(Vec<Param>& params)
{
    for (Param& p : params) {
        std::free(p.name);
        std::free(p.value);
    }
    params.Clear();
}

bool VisitOutlineObject(EbookTocVisitor* visitor, HtmlElement* obj, int level)
{
    Vec<Param> params;
    ReadParams(obj, params);
    const WCHAR* name = nullptr;
    WCHAR* local = nullptr;
    for (Param& p : params) {
        if (str::EqI(p.name, u"Name")) {
            name = p.value;
        } else if (str::EqI(p.name, u"Local")) {
            p.value = LocalPart(p.value);
            local = p.value;
        }
    }
    // Without a name nothing is visited, and ParseTocList then leaves out the item's nested list
    // as well. A name without a Local is reported with a null url.
    bool reported = name != nullptr;
    if (reported) visitor->Visit(name, local, level);
    FreeParams(params);
    return reported;
}

bool VisitKeywordObject(EbookTocVisitor* visitor, HtmlElement* obj, int level)
{
    Vec<Param> params;
    ReadParams(obj, params);
    const WCHAR* keyword = nullptr;
    const WCHAR* pendingName = nullptr;
    // The pairs share their pointers with params, so they must be used before FreeParams and not
    // freed themselves.
    Vec<Param> pairs; // borrowed texts
    for (Param& p : params) {
        if (str::EqI(p.name, u"Keyword")) {
            keyword = p.value;
        } else if (str::EqI(p.name, u"Name")) {
            pendingName = p.value;
            // The first Name serves as the keyword until a Keyword parameter replaces it. It also
            // stays pending, so a Local right after it forms a pair with the same text.
            if (keyword == nullptr) keyword = p.value;
        } else if (str::EqI(p.name, u"Local") && pendingName != nullptr) {
            p.value = LocalPart(p.value);
            pairs.Append(Param{const_cast<WCHAR*>(pendingName), p.value});
            // A Local uses up its name; a second Local without a new Name is dropped.
            pendingName = nullptr;
        }
    }
    bool reported = keyword != nullptr;
    if (reported) {
        // Name "Print", Name "Setup", Local "a.htm", Name "Queue", Local "b.htm" gives "Print"
        // without a url at level, then "Setup" and "Queue" one level deeper. A single pair needs
        // no children, so its url goes on the keyword itself and its own name is not shown.
        if (pairs.Size() == 1) {
            visitor->Visit(keyword, pairs.At(0).value, level);
        } else {
            visitor->Visit(keyword, nullptr, level);
            for (Param& pair : pairs)
                visitor->Visit(pair.name, pair.value, level + 1);
        }
    }
    FreeParams(params);
    return reported;
}

bool VisitObject(EbookTocVisitor* visitor, HtmlElement* obj, bool indexMode, int level)
{
    return indexMode ? VisitKeywordObject(visitor, obj, level)
                     : VisitOutlineObject(visitor, obj, level);
}

// Nested lists are walked with a stack of their own, so that deep nesting cannot exhaust the
// thread's stack.
void ParseTocList(EbookTocVisitor* visitor, HtmlElement* list, bool indexMode, int level)
{
    struct Frame {
        HtmlElement* ul;
        HtmlElement* child; // the next child of ul to look at
        int level;
    };
    Vec<Frame> stack;
    stack.Append(Frame{list, list->down, level});
    while (!stack.IsEmpty()) {
        // This reference is good only until the stack grows. That is why child is advanced and the
        // level copied out before the Append at the end of the loop.
        Frame& top = stack.Last();
        while (top.child != nullptr && top.child->tag != Tag_Li)
            top.child = top.child->next;
        if (top.child == nullptr) {
            // The list is done: on with its next sibling that is a list, else one level up.
            HtmlElement* next = top.ul->next;
            while (next != nullptr && next->tag != Tag_Ul)
                next = next->next;
            if (next == nullptr) {
                stack.RemoveAt(stack.Size() - 1);
            } else {
                top.ul = next;
                top.child = next->down;
            }
            continue;
        }
        HtmlElement* li = top.child;
        top.child = li->next;
        int itemLevel = top.level;
        HtmlElement* obj = FirstChild(li, Tag_Object);
        if (obj == nullptr || !VisitObject(visitor, obj, indexMode, itemLevel)) continue;
        HtmlElement* nested = FirstChild(li, Tag_Ul);
        // Some lists put the nested ul after the li instead of inside it. It is not walked twice:
        // the parent's frame continues at that ul and skips it, because it is not an li.
        if (nested == nullptr && li->next != nullptr && li->next->tag == Tag_Ul) nested = li->next;
        if (nested != nullptr) stack.Append(Frame{nested, nested->down, itemLevel + 1});
    }
}

bool IsSitemapObject(HtmlElement* el)
{
    if (el->tag != Tag_Object) return false;
    WCHAR* type = el->GetAttribute("type");
    bool is = type != nullptr && str::EqI(type, u"text/sitemap");
    std::free(type);
    return is;
}

} // namespace

bool ChmDoc::ParseToc(EbookTocVisitor* visitor, const char* archivePath, bool indexMode)
{
    if (visitor == nullptr || archivePath == nullptr) return false;
    size_t len = 0;
    unsigned char* data = GetData(archivePath, &len);
    if (data == nullptr) return false;
    bool result = ParseTocText(visitor, reinterpret_cast<char*>(data), len, indexMode);
    std::free(data);
    return result;
}

bool ChmDoc::ParseTocText(EbookTocVisitor* visitor, char* text, size_t len, bool indexMode)
{
    auto* data = reinterpret_cast<unsigned char*>(text);
    UINT cp = codepage;
    if (len >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        // A UTF-8 byte order mark overrides the archive's code page, and its three bytes are kept
        // from the parser.
        cp = 65001;
        text += 3;
    }
    if (cp == 0) cp = GetACP();

    // The attributes are decoded once, in the file's own code page: a detour through another
    // one loses the bytes that one has no character for (0x81 leads many Japanese and Chinese
    // characters).
    HtmlParser parser;
    HtmlElement* root = parser.Parse(text, cp);
    bool result = false;
    if (root != nullptr) {
        HtmlElement* body = FindInDocOrder(root, Tag_Body);
        // Text without a body element is searched from the root.
        HtmlElement* start = body != nullptr ? body : root;
        HtmlElement* ul = FindInDocOrder(start, Tag_Ul);
        if (ul != nullptr) {
            ParseTocList(visitor, ul, indexMode, 1);
            // Finding a list is enough for success, even when none of its items could be reported;
            // the fallback below needs at least one reported object.
            result = true;
        } else {
            // Without any list, the sitemap objects are taken in document order as a flat outline,
            // all at level 1.
            for (HtmlElement* el = start; el != nullptr; el = NextInDocOrder(el)) {
                if (IsSitemapObject(el) && VisitObject(visitor, el, indexMode, 1)) result = true;
            }
        }
    }
    parser.Reset();
    return result;
}

WCHAR* ChmDoc::GetProperty(int prop) const
{
    // Only 0 (the title) and 6 (the creator) are answered; other properties give null, as does a
    // text the archive did not supply.
    const char* s = prop == 0 ? title : prop == 6 ? creator : nullptr;
    WCHAR* w = ToWideOrNull(s, codepage);
    if (w != nullptr) str::NormalizeWhitespace(w);
    return w;
}

bool IsExternalUrl(const WCHAR* url)
{
    return url != nullptr &&
           (str::StartsWithI(url, u"http://") || str::StartsWithI(url, u"https://") ||
            str::StartsWithI(url, u"mailto:"));
}

ChmTocBuilder::ChmTocBuilder(ChmDoc* doc, WStrHashList* pages, Vec<TraceItem>* trace,
                             PoolAllocator* pool)
    : m_doc(doc), m_pages(pages), m_trace(trace), m_pool(pool), m_urlsToPages(kUrlMapBuckets)
{
    // Page numbers are one-based positions in m_pages: the page at index 0 is entered as 1. Pages
    // already listed therefore keep their numbers.
    for (size_t i = 0; i < pages->Count(); i++)
        m_urlsToPages.Insert(pages->At(i), static_cast<int>(i) + 1, nullptr);
}

// Returns 0 for an entry that leads to no page of the archive: a null url, an external one, or one
// that could not be decoded.
int ChmTocBuilder::PageNoForUrl(const WCHAR* url)
{
    if (url == nullptr || IsExternalUrl(url)) return 0;
    WCHAR* plain = url::StripAndDecode(url);
    if (plain == nullptr) return 0;
    // The number a new page would get. With 3 pages listed, an unknown url becomes page 4, while
    // one already listed second sets pageNo back to 2.
    int pageNo = static_cast<int>(m_pages->Count()) + 1;
    if (m_urlsToPages.Insert(plain, pageNo, &pageNo))
        m_pages->Append(plain);
    else
        std::free(plain);
    return pageNo;
}

void ChmTocBuilder::Visit(const WCHAR* name, const WCHAR* url, int level)
{
    int pageNo = PageNoForUrl(url);
    // The texts are copied into the pool because the caller frees its own right after the visit.
    // The item keeps the url as it was given, not the decoded form used to find the page.
    TraceItem item{Allocator::StrDup(m_pool, name), Allocator::StrDup(m_pool, url), level, pageNo};
    m_trace->Append(item);
}
