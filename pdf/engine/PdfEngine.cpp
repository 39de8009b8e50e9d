#include "pdf/engine/PdfEngine.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/engine/DescriptorStream.h"
#include "pdf/engine/PageLoadLinks.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/engine/SingleObjectLoader.h"
#include "platform/core/StringConv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <optional>
#include <string.h>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

// Files up to this size are read whole, so the file is not held open while it is shown.
constexpr long long kMaxInMemoryFile = 10 * 1024 * 1024 - 1;
constexpr size_t kFingerprintSize = 16;
constexpr size_t kCryptKeySize = 32;
constexpr UINT kCodePage1252 = 1252;

void WipeFree(char* s)
{
    if (s == nullptr) return;
    explicit_bzero(s, std::strlen(s));
    free(s);
}

void WipeFree(WCHAR* s)
{
    if (s == nullptr) return;
    explicit_bzero(s, str::Len(s) * sizeof(WCHAR));
    free(s);
}

// The tail of ":num:gen" groups of a path (report.pdf:12:0:5:0), or null.
const WCHAR* FindEmbedMarks(const WCHAR* path)
{
    const WCHAR* end = path + str::Len(path);
    const WCHAR* marks = nullptr;
    const WCHAR* p = end;
    for (;;) {
        // Expect digits, a colon, digits, a colon, reading backwards.
        const WCHAR* q = p;
        for (int part = 0; part < 2; ++part) {
            const WCHAR* digitsEnd = q;
            while (q > path && str::IsDigit(q[-1]))
                --q;
            if (q == digitsEnd || q == path || q[-1] != u':') return marks;
            --q;
        }
        marks = q;
        p = q;
    }
}

char* ToUtf8Path(const WCHAR* path, size_t len)
{
    return str::ToUtf8(path, static_cast<int>(len));
}

// Maps the pages of a large buffer about to be filled in one call: faulting them in one at a time
// as the read reaches them costs several times more. Memory the allocator hands out again is
// mostly mapped already, and walking it page by page to map nothing costs about as much as the
// read itself: their residency is asked first, a few hundred pages a call. A hint only.
void PrefaultForWriting(void* data, size_t size)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    unsigned char resident[512];
    bool mapped = true;
    for (uintptr_t at = from; mapped && at < to;) {
        const size_t pages = std::min<size_t>(sizeof resident, (to - at) / page);
        mapped = mincore(reinterpret_cast<void*>(at), pages * page, resident) == 0 &&
                 std::all_of(resident, resident + pages, [](unsigned char r) { return r & 1; });
        at += pages * page;
    }
    if (!mapped) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// A file read whole is stamped (see FileStamp) so that signing can tell it unchanged.
fz_stream* OpenFileStream(fz_context* ctx, const char* path, FileStamp* stamp, FileReading reading)
{
    const long long maxInMemory = reading == FileReading::InPlace ? -1 : kMaxInMemoryFile;
    fz_stream* stm = nullptr;
    *stamp = FileStamp();
    const struct timespec readStart = FileClockNow();
    FILE* f = std::fopen(path, "rb");
    long long size = -1;
    if (f != nullptr && std::fseek(f, 0, SEEK_END) == 0) {
        size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
    }
    if (f != nullptr && size >= 0 && size <= maxInMemory) {
        fz_buffer* buf = nullptr;
        FzGuard(ctx, [&] {
            buf = fz_new_buffer(ctx, static_cast<size_t>(size) + 1);
            PrefaultForWriting(buf->data, static_cast<size_t>(size));
            if (size > 0 &&
                std::fread(buf->data, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size))
                fz_throw(ctx, FZ_ERROR_GENERIC, "short read");
            buf->len = static_cast<size_t>(size);
            stm = fz_open_buffer(ctx, buf);
        });
        fz_drop_buffer(ctx, buf);
        if (stm != nullptr) {
            *stamp = StampFile(fileno(f), readStart);
            stamp->valid = stamp->valid && stamp->size == size;
        }
    }
    // A larger file, or any file read in place, is read where it lies, through the descriptor
    // already open: the file read is the one whose size was taken, and signing can tell it is
    // still the file at the path.
    int fd = f != nullptr && stm == nullptr && size > maxInMemory
                 ? fcntl(fileno(f), F_DUPFD_CLOEXEC, 0)
                 : -1;
    if (f != nullptr) std::fclose(f);
    if (stm != nullptr) return stm;
    FzGuard(
        ctx,
        [&] {
            stm = fd >= 0 ? OpenDescriptorStream(ctx, fd, true, kRandomAccessBlock, false)
                          : fz_open_file(ctx, path);
        },
        "cannot open file");
    return stm;
}

// Resource dictionaries below the pages (forms, patterns, Type 3 fonts) the forms check keeps
// measured for a document's later pages: far more than a document of thousands of pages shares,
// a few megabytes held at most.
constexpr size_t kMaxKeptFormHeights = 1u << 16;

// How deep forms may nest below a page. MuPDF follows the nesting by recursion when it loads
// and draws a page, so a file that chains thousands of forms would run it out of stack.
constexpr int kMaxFormNesting = 256;

// The resource dictionary of a form, pattern, Type 3 font or soft-mask group, resolved; null
// when it has none.
pdf_obj* ResourcesOf(fz_context* ctx, pdf_obj* holder)
{
    pdf_obj* res = pdf_resolve_indirect(ctx, pdf_dict_get(ctx, holder, PDF_NAME(Resources)));
    return pdf_is_dict(ctx, res) ? res : nullptr;
}

// Appends the resource dictionaries that res leads to, one level down.
void AppendInnerResources(fz_context* ctx, pdf_obj* res, std::vector<pdf_obj*>& out)
{
    pdf_obj* kinds[] = {PDF_NAME(XObject), PDF_NAME(Pattern), PDF_NAME(Font)};
    for (pdf_obj* kind : kinds) {
        // Resolved once: every read of an entry of an indirect dictionary resolves it again.
        pdf_obj* dict = pdf_resolve_indirect_chain(ctx, pdf_dict_get(ctx, res, kind));
        for (int i = 0, n = pdf_dict_len(ctx, dict); i < n; ++i)
            if (pdf_obj* inner = ResourcesOf(ctx, pdf_dict_get_val(ctx, dict, i)))
                out.push_back(inner);
    }
    pdf_obj* states = pdf_resolve_indirect_chain(ctx, pdf_dict_get(ctx, res, PDF_NAME(ExtGState)));
    for (int i = 0, n = pdf_dict_len(ctx, states); i < n; ++i) {
        pdf_obj* group = pdf_dict_getp(ctx, pdf_dict_get_val(ctx, states, i), "SMask/G");
        if (pdf_obj* inner = ResourcesOf(ctx, group)) out.push_back(inner);
    }
}

// Whether no resource dictionary lies more than kMaxFormNesting levels below the page: its own
// resources, and those of its annotations' appearances one level down. The walk keeps its own
// stack; a dictionary reached again is measured once, and one on the current path (a cycle,
// which MuPDF does not follow either) is not followed. Pages share their fonts, forms and
// patterns: what one page's walk measured, `known` keeps for the next pages (see FormHeights).
bool FormNestingWithinLimit(fz_context* ctx, pdf_obj* pageObj, FormHeights* known)
{
    struct Root {
        pdf_obj* res;
        int level;
    };
    std::vector<Root> roots;
    FzGuard(ctx, [&] {
        if (pdf_obj* res = pdf_resolve_indirect(
                ctx, pdf_dict_get_inheritable(ctx, pageObj, PDF_NAME(Resources))))
            roots.push_back(Root{res, 0});
        pdf_obj* annots = pdf_dict_get(ctx, pageObj, PDF_NAME(Annots));
        pdf_obj* kinds[] = {PDF_NAME(N), PDF_NAME(R), PDF_NAME(D)};
        for (int i = 0, n = pdf_array_len(ctx, annots); i < n; ++i) {
            pdf_obj* ap = pdf_dict_get(ctx, pdf_array_get(ctx, annots, i), PDF_NAME(AP));
            for (pdf_obj* kind : kinds) {
                // An appearance, or a dictionary of appearances by state.
                pdf_obj* entry = pdf_dict_get(ctx, ap, kind);
                if (pdf_obj* res = ResourcesOf(ctx, entry)) {
                    roots.push_back(Root{res, 1});
                    continue;
                }
                for (int j = 0, m = pdf_dict_len(ctx, entry); j < m; ++j)
                    if (pdf_obj* res = ResourcesOf(ctx, pdf_dict_get_val(ctx, entry, j)))
                        roots.push_back(Root{res, 1});
            }
        }
    });

    struct Open {
        pdf_obj* res;
        size_t firstChild; // its inner dictionaries are children[firstChild, endChild)
        size_t nextChild;
        size_t endChild;
        int height; // levels below it seen so far
    };
    std::unordered_map<pdf_obj*, int> heights; // dictionaries measured: levels below each
    // A dictionary an earlier page measured counts as measured here.
    const auto measured = [&](pdf_obj* res) -> const int* {
        if (auto it = heights.find(res); it != heights.end()) return &it->second;
        return known->Find(res);
    };
    std::unordered_set<pdf_obj*> onPath;
    std::vector<pdf_obj*> children;
    std::vector<Open> path;
    auto open = [&](pdf_obj* res) {
        size_t first = children.size();
        FzGuard(ctx, [&] { AppendInnerResources(ctx, res, children); });
        path.push_back(Open{res, first, first, children.size(), 0});
        onPath.insert(res);
    };
    for (const Root& root : roots) {
        if (const int* height = measured(root.res)) {
            if (root.level + *height > kMaxFormNesting) return false;
            continue;
        }
        open(root.res);
        while (!path.empty()) {
            Open& top = path.back();
            if (top.nextChild < top.endChild) {
                pdf_obj* child = children[top.nextChild++];
                if (onPath.count(child) != 0) continue;
                int level = root.level + static_cast<int>(path.size());
                if (const int* height = measured(child)) {
                    if (level + *height > kMaxFormNesting) return false;
                    top.height = std::max(top.height, *height + 1);
                    continue;
                }
                if (level > kMaxFormNesting) return false;
                open(child);
                continue;
            }
            Open done = top;
            path.pop_back();
            onPath.erase(done.res);
            children.resize(done.firstChild);
            heights[done.res] = done.height;
            if (!path.empty()) path.back().height = std::max(path.back().height, done.height + 1);
        }
    }
    // Only what lies below a page is kept for the next pages: a page's own resources are seldom
    // another's, and a search through a long document would hold one dictionary for each page
    // it passed, parsed among its texts, and keep the heap around them resident.
    for (const Root& root : roots)
        heights.erase(root.res);
    known->Add(ctx, heights);
    return true;
}

// MuPDF's page loader finds the page it is asked for by walking /Kids from the root and counting,
// every time: over a tree whose root holds all the pages, loading each of them costs time in the
// square of their number. The engine holds every page's object from its own walk at open. MuPDF's
// lookup takes the number of the page's object from the document's forward page table when there
// is one, so the engine sets a table of its own, holding that number alone, for one load
// (LendPageTable), and takes it back right after (ReturnPageTable), before anything else can read
// it: the caller holds the library lock. No table outlives the load, so none can name an object
// the document has since replaced, as a table built once would once the document copies a page's
// object for writing. From the table the lookup hands out a reference of its own (see
// ReturnPageTable). The loader reads no links in the engine's loads (LoadWithoutLinks).
static_assert(std::is_same_v<decltype(pdf_document::fwd_page_map), int*>,
              "the page lookup reads object numbers from the forward page table");

// Tables may be lent while MuPDF has none of its own and does not read the file as it arrives.
bool MayLendPageTables(const pdf_document* doc)
{
    return doc->fwd_page_map == nullptr && doc->rev_page_map == nullptr &&
           !doc->file_reading_linearly;
}

void SetPageTables(pdf_document* doc, int* table, pdf_rev_page_map* reverse, int count)
{
    doc->fwd_page_map = table;
    doc->rev_page_map = reverse;
    doc->map_page_count = count;
}

// The object MuPDF's lookup will hand out when the table was set, or null when it was not: not
// for a page that is no object of its own, nor one that cannot be read, nor while tables may not
// be lent. The object is read here, so that the lookup finds it read and cannot fail: a load
// that fails after it leaves the lookup's reference behind, which ReturnPageTable then drops.
// With the reverse table (PagesByObject) too, a page the loader looks up by its object is found
// in it.
pdf_obj* LendPageTable(fz_context* ctx, pdf_document* doc, int index, pdf_obj* ref, int* table,
                       int count, pdf_rev_page_map* reverse)
{
    const int num = ref != nullptr && pdf_is_indirect(ctx, ref) ? pdf_to_num(ctx, ref) : 0;
    if (num <= 0 || !MayLendPageTables(doc)) return nullptr;
    pdf_obj* looked = nullptr;
    if (!FzGuard(ctx, [&] { looked = pdf_resolve_indirect(ctx, ref); }) || looked == nullptr)
        return nullptr;
    table[index] = num;
    SetPageTables(doc, table, reverse, count);
    return looked;
}

// A link's destination names its page by the page's object, and MuPDF finds that page's number
// by climbing the tree from it and counting the kids before it at every level, for each link:
// with a reverse table it searches the table instead. The engine lends its reverse table
// (PagesByObject) while it reads a page's links, under the library lock, and takes it back right
// after (see LendPageTable). The forward table is not lent: the engine finds a page named by
// number itself, and MuPDF's lookup from it hands out a reference its callers do not drop.
class LentPageTables {
public:
    LentPageTables(pdf_document* doc, pdf_rev_page_map* reverse, int count)
        : doc(doc), lent(reverse != nullptr && MayLendPageTables(doc))
    {
        if (lent) SetPageTables(doc, nullptr, reverse, count);
    }
    ~LentPageTables()
    {
        if (lent) SetPageTables(doc, nullptr, nullptr, 0);
    }
    LentPageTables(const LentPageTables&) = delete;
    LentPageTables& operator=(const LentPageTables&) = delete;

private:
    pdf_document* doc;
    bool lent;
};

// Whether the destination of a link annotation may name a page of this document: a /Dest, or a
// go-to action. Raises no error.
bool MayNamePage(fz_context* ctx, pdf_obj* holder)
{
    bool may = true;
    FzGuard(ctx, [&] {
        pdf_obj* action = pdf_dict_get(ctx, holder, PDF_NAME(A));
        may = pdf_dict_get(ctx, holder, PDF_NAME(Dest)) != nullptr ||
              pdf_name_eq(ctx, pdf_dict_get(ctx, action, PDF_NAME(S)), PDF_NAME(GoTo));
    });
    return may;
}

// The document's list of open pages, taken out for one page load and put back after it, behind
// any page opened meanwhile. The first page's link back points here while the list is out, so a
// page dropped meanwhile still leaves it.
class OpenPagesSetAside {
public:
    OpenPagesSetAside(fz_context* ctx, fz_document* doc) : ctx(ctx), doc(doc)
    {
        // fz_lock without its debug checks, which only a debug build of MuPDF has.
        ctx->locks.lock(ctx->locks.user, FZ_LOCK_ALLOC);
        head = doc->open;
        doc->open = nullptr;
        if (head != nullptr) head->prev = &head;
        ctx->locks.unlock(ctx->locks.user, FZ_LOCK_ALLOC);
    }
    ~OpenPagesSetAside()
    {
        ctx->locks.lock(ctx->locks.user, FZ_LOCK_ALLOC);
        fz_page** tail = &doc->open;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = head;
        if (head != nullptr) head->prev = tail;
        ctx->locks.unlock(ctx->locks.user, FZ_LOCK_ALLOC);
    }
    OpenPagesSetAside(const OpenPagesSetAside&) = delete;
    OpenPagesSetAside& operator=(const OpenPagesSetAside&) = delete;

private:
    fz_context* ctx;
    fz_document* doc;
    fz_page* head = nullptr;
};

// The lookup hands out the object itself, with a reference of its own (MuPDF 1.21), that the
// loader keeps even when it fails after the lookup (a broken annotation, say): the page gets the
// reference from its parent's Kids that MuPDF's walk gives, which the code that writes to pages
// expects. `looked` is what LendPageTable read.
void ReturnPageTable(fz_context* ctx, pdf_document* doc, fz_page* loaded, pdf_obj* ref,
                     pdf_obj* looked)
{
    SetPageTables(doc, nullptr, nullptr, 0);
    if (loaded == nullptr) {
        pdf_drop_obj(ctx, looked); // the lookup's
        return;
    }
    pdf_page* page = reinterpret_cast<pdf_page*>(loaded);
    pdf_obj* found = page->obj;
    page->obj = pdf_keep_obj(ctx, ref);
    pdf_drop_obj(ctx, found); // the page's
    pdf_drop_obj(ctx, found); // the lookup's
}

} // namespace

PdfEngineImpl::PdfEngineImpl()
{
    context = NewFitzContext(&libraryLock);
}

PdfEngineImpl::~PdfEngineImpl()
{
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = context.get();
    FreeRenderState();
    for (int i = 0; pages && i < pageCount; ++i)
        if (pdf_page* page = pages[i].load(); page != nullptr) fz_drop_page(ctx, &page->super);
    for (int i = 0; pageObjects && i < pageCount; ++i)
        pdf_drop_obj(ctx, pageObjects[i]);
    formHeights.Release(ctx);
    for (int i = 0; pageLinks && i < pageCount; ++i)
        DropPageLinks(ctx, pageLinks[i]);
    for (int i = 0; sigFields && i < pageCount; ++i)
        for (PdfSignature* sig : sigFields[i])
            delete sig;
    for (SigInfoCacheEntry& entry : sigInfoCache)
        zelvane::pdf_drop_sig_info(entry.info);
    for (pdf_obj* obj : heldObjects)
        pdf_drop_obj(ctx, obj);
    FreeOutline(outline);
    FreeOutline(attachments);
    for (WCHAR* value : info)
        free(value);
    for (char* intent : outputIntents)
        free(intent);
    delete pageLabels;
    DropPendingSignatures(ctx, &signingState);
    document.Reset();
    sourceBuffer.Reset();
    free(fileName);
    WipeFree(decryptionKeyText);
    for (auto& threadContext : threadContexts)
        fz_drop_context(threadContext.second);
}

fz_context* PdfEngineImpl::Ctx()
{
    if (!context) return nullptr;
    std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(cloneLock);
        if (threadContexts.empty()) {
            // The thread that made the engine uses the context itself.
            threadContexts.emplace_back(self, nullptr);
        }
        for (auto& threadContext : threadContexts)
            if (threadContext.first == self)
                return threadContext.second != nullptr ? threadContext.second : context.get();
    }
    // Cloning takes MuPDF's locks, that is the library lock, which another thread may hold
    // while it waits here: so not under cloneLock. Only this thread adds its own entry.
    fz_context* clone = fz_clone_context(context.get());
    if (clone == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(cloneLock);
    threadContexts.emplace_back(self, clone);
    return clone;
}

void PdfEngineImpl::FreeOutline(OutlineNode* node)
{
    // Children are spliced into the sibling chain, so the loop frees the tree without a stack.
    while (node != nullptr) {
        if (node->child != nullptr) {
            OutlineNode* lastChild = node->child;
            while (lastChild->next != nullptr)
                lastChild = lastChild->next;
            lastChild->next = node->next;
            node->next = node->child;
            node->child = nullptr;
        }
        OutlineNode* next = node->next;
        free(node->title);
        FreeLinkDest(&node->dest);
        free(node);
        node = next;
    }
}

bool PdfEngineImpl::LoadFromFile(const WCHAR* path, PasswordUI* pwdUI, FileReading reading)
{
    fz_context* ctx = Ctx();
    if (path == nullptr || ctx == nullptr) return false;
    fileName = str::Dup(path);
    const WCHAR* marks = FindEmbedMarks(fileName);
    size_t baseLen = marks != nullptr ? static_cast<size_t>(marks - fileName) : str::Len(fileName);
    char* utf8 = ToUtf8Path(fileName, baseLen);
    if (utf8 == nullptr) return false;
    FileStamp stamp;
    fz_stream* stm = OpenFileStream(ctx, utf8, &stamp, reading);
    free(utf8);
    bool ok = OpenStream(stm, pwdUI);
    while (ok && marks != nullptr && *marks != 0) {
        int num = 0, gen = 0;
        const WCHAR* rest = str::Parse(marks, u":%d:%d", &num, &gen);
        if (rest == nullptr) return false;
        marks = rest;
        pdf_document* doc = document.Get();
        fz_stream* inner = nullptr;
        bool loaded = FzGuard(ctx, [&] {
            if (num < 1 || num >= pdf_xref_len(ctx, doc) || !pdf_obj_num_is_stream(ctx, doc, num))
                fz_throw(ctx, FZ_ERROR_GENERIC, "object %d is no stream", num);
            fz_buffer* data = pdf_load_stream_number(ctx, doc, num);
            fz_try(ctx)
            {
                inner = fz_open_buffer(ctx, data);
            }
            fz_always(ctx)
            {
                fz_drop_buffer(ctx, data);
            }
            fz_catch(ctx)
            {
                fz_rethrow(ctx);
            }
        });
        (void)gen;
        if (!loaded) return false;
        document.Reset();
        ok = OpenStream(inner, pwdUI);
        stamp = FileStamp(); // the document is no longer the file's bytes
    }
    if (!ok || !FinishLoading()) return false;
    signingState.openingStamp = stamp;
    return true;
}

bool PdfEngineImpl::LoadFromBuffer(fz_buffer* buffer, PasswordUI* pwdUI)
{
    fz_context* ctx = Ctx();
    if (ctx == nullptr || buffer == nullptr) return false;
    sourceBuffer.Reset(ctx, fz_keep_buffer(ctx, buffer));
    fz_stream* stm = nullptr;
    FzGuard(ctx, [&] { stm = fz_open_buffer(ctx, buffer); });
    return OpenStream(stm, pwdUI) && FinishLoading();
}

bool PdfEngineImpl::TryPassword(const WCHAR* pwd)
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    auto attempt = [&](const WCHAR* text) {
        char* utf8 = text != nullptr ? str::ToUtf8(text) : nullptr;
        if (utf8 == nullptr) return false;
        int result = 0;
        FzGuard(ctx, [&] { result = pdf_authenticate_password(ctx, doc, utf8); });
        WipeFree(utf8);
        return result != 0;
    };
    if (attempt(pwd)) return true;
    WCHAR* nfkc = str::NormalizeNfkc(pwd);
    bool ok = nfkc != nullptr && attempt(nfkc);
    if (!ok && nfkc != nullptr && GetACP() != kCodePage1252) {
        // Older writers stored the password's bytes in the machine's code page; read back as
        // 1252 they reach the security handler byte for byte.
        char* ansi = str::ToMultiByte(nfkc, CP_ACP);
        WCHAR* as1252 = ansi != nullptr ? str::ToWide(ansi, kCodePage1252) : nullptr;
        ok = attempt(as1252);
        WipeFree(as1252);
        WipeFree(ansi);
    }
    WipeFree(nfkc);
    return ok;
}

bool PdfEngineImpl::OpenStream(fz_stream* stm, PasswordUI* pwdUI)
{
    fz_context* ctx = Ctx();
    if (stm == nullptr || ctx == nullptr) return false;
    pdf_document* doc = nullptr;
    FzGuard(ctx, [&] { doc = pdf_open_document_with_stream(ctx, stm); });
    fz_drop_stream(ctx, stm);
    if (doc == nullptr) return false;
    document.Reset(ctx, doc);
    int authenticated = 1;
    if (doc->crypt != nullptr &&
        !FzGuard(ctx, [&] { authenticated = pdf_authenticate_password(ctx, doc, ""); }))
        authenticated = 0;
    isProtected = authenticated == 0;
    if (!isProtected) return true;
    if (pwdUI == nullptr) return false;

    unsigned char fingerprint[kFingerprintSize * 3] = {};
    StreamFingerprint(ctx, doc->file, fingerprint);
    unsigned char* key = pdf_crypt_key(ctx, doc->crypt);
    bool saveKey = false;
    bool ok = false;
    for (;;) {
        WCHAR* pwd = pwdUI->GetPassword(fileName, fingerprint, key, &saveKey);
        if (pwd == nullptr) {
            ok = saveKey;
            break;
        }
        ok = TryPassword(pwd);
        WipeFree(pwd);
        if (ok) break;
    }
    if (ok && saveKey) {
        WipeFree(decryptionKeyText);
        decryptionKeyText = static_cast<char*>(malloc((kFingerprintSize + kCryptKeySize) * 2 + 1));
        if (decryptionKeyText != nullptr) {
            for (size_t i = 0; i < kFingerprintSize; ++i)
                std::snprintf(decryptionKeyText + 2 * i, 3, "%02x", fingerprint[i]);
            for (size_t i = 0; i < kCryptKeySize; ++i)
                std::snprintf(decryptionKeyText + 2 * (kFingerprintSize + i), 3, "%02x", key[i]);
        }
    }
    explicit_bzero(fingerprint, sizeof fingerprint);
    return ok;
}

bool PdfEngineImpl::FinishLoading()
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    int count = 0;
    int xrefLen = 0;
    if (!FzGuard(ctx, [&] {
            // MuPDF would parse the whole object streams that hold them.
            PreloadOpeningObjects(ctx, doc);
            count = pdf_count_pages(ctx, doc);
            xrefLen = pdf_xref_len(ctx, doc);
            signingState.repaired = pdf_was_repaired(ctx, doc) != 0;
            fz_seek(ctx, doc->file, 0, SEEK_END);
            signingState.openingLength = fz_tell(ctx, doc->file);
        }))
        return false;
    if (count <= 0) {
        fz_warn(ctx, "document has no pages");
        return false;
    }
    // Each page is an object of its own: a larger /Count is forged, and would have the tables
    // below sized by the file rather than by what it holds.
    if (count > xrefLen) {
        fz_warn(ctx, "page count %d exceeds the %d objects of the file", count, xrefLen);
        return false;
    }
    size_t n = static_cast<size_t>(count);
    pages.reset(new (std::nothrow) std::atomic<pdf_page*>[n]());
    pageObjects.reset(new (std::nothrow) pdf_obj*[n]());
    pageLookup.reset(new (std::nothrow) int[n]());
    pageElementsLoaded.reset(new (std::nothrow) std::atomic<bool>[n]());
    pageLinks.reset(new (std::nothrow) std::vector<PageLink>[n]);
    sigFields.reset(new (std::nothrow) std::vector<PdfSignature*>[n]);
    sigFieldsBuilt.reset(new (std::nothrow) std::atomic<bool>[n]());
    pageComments.reset(new (std::nothrow) std::vector<pdf_annot*>[n]);
    textLinksAdded.reset(new (std::nothrow) bool[n]());
    attachmentLinks.reset(new (std::nothrow) size_t[n]());
    if (!pages || !pageObjects || !pageLookup || !pageElementsLoaded || !pageLinks || !sigFields ||
        !sigFieldsBuilt || !pageComments || !textLinksAdded || !attachmentLinks)
        return false;
    pageCount = count;

    std::lock_guard<LibraryLock> lock(libraryLock);
    // The page tree is read as pages are asked for (PageObject), the signature fields when they
    // are: a document opened to sign or show one page reads no other. Not MuPDF's map of the
    // page tree either: it holds the page objects as they were when it was made, and a page
    // whose object the document has since replaced (a copy taken for writing, as loading its
    // annotations may do) would be loaded from the old copy.
    FzGuard(
        ctx, [&] { LoadAttachments(); }, "Couldn't load attachments");
    linearized = CheckLinearization();
    FzGuard(
        ctx, [&] { LoadInfo(); }, "Couldn't load document properties");
    return true;
}

void PdfEngineImpl::EnsurePageLabels()
{
    if (pageLabelsBuilt.load(std::memory_order_acquire)) return;
    std::lock_guard<LibraryLock> lock(libraryLock);
    pdf_document* doc = document.Get();
    if (pageLabelsBuilt.load(std::memory_order_relaxed) || doc == nullptr) return;
    fz_context* ctx = Ctx();
    FzGuard(
        ctx,
        [&] {
            pdf_obj* root = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/PageLabels");
            if (root != nullptr) pageLabels = BuildPageLabels(ctx, root, pageCount);
        },
        "Couldn't load page labels");
    pageLabelsBuilt.store(true, std::memory_order_release);
}

namespace {

enum class PageTreeKid { Page, Node, Other };

// A page is a kid of type /Page, or an untyped one with a /MediaBox; a node one of type /Pages,
// or an untyped one with /Kids. Names are compared exactly. Raises MuPDF errors.
PageTreeKid KindOfKid(fz_context* ctx, pdf_obj* kid, const char** typeOut)
{
    const char* type = pdf_to_name(ctx, pdf_dict_get(ctx, kid, PDF_NAME(Type)));
    *typeOut = type;
    const bool untyped = *type == '\0';
    if (str::Eq(type, "Page") || (untyped && pdf_dict_get(ctx, kid, PDF_NAME(MediaBox)) != nullptr))
        return PageTreeKid::Page;
    if (str::Eq(type, "Pages") || (untyped && pdf_dict_get(ctx, kid, PDF_NAME(Kids)) != nullptr))
        return PageTreeKid::Node;
    return PageTreeKid::Other;
}

// A node's /Count as an integer: a real is rounded, anything else counts as 0.
long NodeCount(fz_context* ctx, pdf_obj* node)
{
    pdf_obj* countObj = pdf_dict_get(ctx, node, PDF_NAME(Count));
    if (pdf_is_int(ctx, countObj)) return pdf_to_int(ctx, countObj);
    return pdf_is_number(ctx, countObj) ? std::lround(pdf_to_real(ctx, countObj)) : 0;
}

// Kids the descents may read, beyond the page count, before the tree is walked whole.
constexpr int kMinDescentReads = 256;

} // namespace

pdf_obj* PdfEngineImpl::PageObject(int pageNo)
{
    if (!pageObjects || pageNo < 1 || pageNo > pageCount) return nullptr;
    pdf_obj* known = pageObjects[pageNo - 1];
    if (known != nullptr || pageTreeWalked) return known;
    // Many pages asked for one by one (a viewer laying out every page, a tree whose root holds
    // all the pages) cost no more than one walk.
    if (descentReads <= std::max(pageCount, kMinDescentReads)) {
        pdf_obj* found = DescendToPage(pageNo - 1);
        if (found != nullptr) {
            pageObjects[pageNo - 1] = pdf_keep_obj(Ctx(), found);
            return found;
        }
    }
    EnsurePageTreeWalked();
    return pageObjects[pageNo - 1];
}

// Laying out every page reads every page object, the outline reads the pages its entries lead
// to, and the signature fields are looked for in every page's annotations; a page object read
// from an object stream makes MuPDF parse and keep every object of that stream: links,
// destinations, outline entries, tens of megabytes in a manual of a thousand pages, of which a
// viewer then shows a few pages. Once all three are done (each one after the first finds the
// objects parsed), the objects nothing holds are dropped: they are read again from the file when
// asked for. Only a document as it was opened: an object changed in memory has nowhere to be
// read again from, and a repaired file's table may lead to objects the repair made.
void PdfEngineImpl::DropObjectsReadToOpen()
{
    if (openingObjectsDropped || boxesMeasured < pageCount ||
        !outlineLoaded.load(std::memory_order_relaxed) ||
        !signatureFieldsScanned.load(std::memory_order_relaxed) || !MayDropUnheldObjects())
        return;
    openingObjectsDropped = true;
    // The freed objects lie all over the heap between blocks still in use: handed back, or they
    // stay resident.
    if (DropUnheldObjects()) malloc_trim(0);
}

void PdfEngineImpl::GiveBackObjectsRead()
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    if (MayDropUnheldObjects()) DropUnheldObjects();
    // Also what the pass's own thread took for the texts it read and freed.
    malloc_trim(0);
}

bool PdfEngineImpl::MayDropUnheldObjects()
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    if (doc == nullptr || !libraryLock.HeldOnceHere() || signingState.repaired ||
        doc->num_incremental_sections > 0 || doc->local_xref != nullptr)
        return false;
    int changed = 1;
    FzGuard(ctx, [&] { changed = pdf_has_unsaved_changes(ctx, doc); });
    return changed == 0;
}

bool PdfEngineImpl::DropUnheldObjects()
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    // The forms check's measurements hold what they measured; the next loads measure again.
    formHeights.Release(ctx);
    return FzGuard(ctx, [&] { pdf_clear_xref(ctx, doc); });
}

void PdfEngineImpl::HoldObject(pdf_obj* obj)
{
    if (obj != nullptr) heldObjects.push_back(pdf_keep_obj(Ctx(), obj));
}

void PdfEngineImpl::EnsurePageTreeWalked()
{
    if (pageTreeWalked || !pageObjects) return;
    pageTreeWalked = true;
    WalkPageTree();
}

pdf_rev_page_map* PdfEngineImpl::PagesByObject()
{
    if (!pageTreeWalked || pagesByObjectTried)
        return pagesByObject.empty() ? nullptr : pagesByObject.data();
    pagesByObjectTried = true;
    fz_context* ctx = Ctx();
    std::vector<pdf_rev_page_map> made;
    made.reserve(static_cast<size_t>(pageCount));
    for (int i = 0; i < pageCount; ++i) {
        pdf_obj* obj = pageObjects[i];
        const int num = pdf_is_indirect(ctx, obj) ? pdf_to_num(ctx, obj) : 0;
        if (num <= 0) return nullptr;
        made.push_back(pdf_rev_page_map{i, num});
    }
    // MuPDF searches it by halves.
    std::sort(made.begin(), made.end(), [](const pdf_rev_page_map& a, const pdf_rev_page_map& b) {
        return a.object < b.object || (a.object == b.object && a.page < b.page);
    });
    pagesByObject = std::move(made);
    return pagesByObject.data();
}

pdf_obj* PdfEngineImpl::DescendToPage(int index)
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    std::unordered_set<pdf_obj*> path; // the Kids arrays descended through
    pdf_obj* found = nullptr;
    bool ok = FzGuard(ctx, [&] {
        pdf_obj* node = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
        long skip = index;
        while (node != nullptr) {
            pdf_obj* kids =
                pdf_resolve_indirect_chain(ctx, pdf_dict_get(ctx, node, PDF_NAME(Kids)));
            const int len = pdf_array_len(ctx, kids);
            // No kids, or a cycle: the walk tells what the tree holds.
            if (len == 0 || !path.insert(kids).second) return;
            // Every kid of a small node on the way is read, so that a node whose /Count is not
            // what its kids hold sends the question to the walk: a count that lies one level
            // down would give another page than the walk finds. A large node (a joined file's
            // flat root holds every page) is read only up to the page asked for and trusted by
            // its count, as MuPDF's lookup trusts it: reading each of its pages would make the
            // first page wait for the whole document. The walk, when it comes, has the last
            // word for every page.
            const bool checked = len <= kKidsCheckedOnTheWay;
            pdf_obj* next = nullptr;
            long held = 0;
            for (int i = 0; i < len; ++i) {
                if (!checked && (next != nullptr || found != nullptr)) break;
                pdf_obj* kid = pdf_array_get(ctx, kids, i);
                ++descentReads;
                const char* type = nullptr;
                long count = 1;
                switch (KindOfKid(ctx, kid, &type)) {
                case PageTreeKid::Page:
                    if (next == nullptr && found == nullptr && skip == 0) found = kid;
                    break;
                case PageTreeKid::Node:
                    // Empty nodes are skipped, as the walk skips them.
                    count = std::max(NodeCount(ctx, kid), 0L);
                    if (next == nullptr && found == nullptr && skip < count) next = kid;
                    break;
                case PageTreeKid::Other: {
                    found = nullptr;
                    return;
                }
                }
                if (next == nullptr && found == nullptr) skip -= count;
                held += count;
            }
            if (checked && held != NodeCount(ctx, node)) {
                found = nullptr;
                return;
            }
            if (found != nullptr) return;
            // Counts that lead past the kids: the walk tells.
            node = next;
        }
    });
    return ok ? found : nullptr;
}

void PdfEngineImpl::WalkPageTree()
{
    struct Level {
        pdf_obj* kids;
        int i;
        int len;
    };
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    Vec<Level> stack;
    Level top{nullptr, -1, 0};
    int found = 0;
    bool ok = FzGuard(ctx, [&] {
        top.kids = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages/Kids");
        top.len = pdf_is_array(ctx, top.kids) ? pdf_array_len(ctx, top.kids) : 0;
        if (pdf_mark_obj(ctx, top.kids)) {
            top.kids = nullptr;
            fz_throw(ctx, FZ_ERROR_GENERIC, "cycle in page tree");
        }
        for (;;) {
            if (++top.i >= top.len) {
                pdf_unmark_obj(ctx, top.kids);
                if (stack.IsEmpty()) break;
                top = stack.Last();
                stack.RemoveAt(stack.Size() - 1);
                continue;
            }
            pdf_obj* kid = pdf_array_get(ctx, top.kids, top.i);
            const char* type = nullptr;
            const PageTreeKid kind = KindOfKid(ctx, kid, &type);
            if (kind == PageTreeKid::Page) {
                if (found >= pageCount)
                    fz_throw(ctx, FZ_ERROR_GENERIC, "found more /Page objects than anticipated");
                // A page a descent found before: the walk's answer holds from now on.
                pdf_obj*& slot = pageObjects[found++];
                if (slot != nullptr && pdf_objcmp(ctx, slot, kid) != 0)
                    fz_warn(ctx, "page %d: the tree's counts lead to another object", found);
                pdf_obj* before = slot;
                slot = pdf_keep_obj(ctx, kid);
                pdf_drop_obj(ctx, before);
            } else if (kind == PageTreeKid::Node) {
                if (NodeCount(ctx, kid) < 1) continue;
                pdf_obj* kids = pdf_dict_get(ctx, kid, PDF_NAME(Kids));
                if (pdf_mark_obj(ctx, kids)) fz_throw(ctx, FZ_ERROR_GENERIC, "cycle in page tree");
                stack.Append(top);
                top = Level{kids, -1, pdf_is_array(ctx, kids) ? pdf_array_len(ctx, kids) : 0};
            } else {
                fz_throw(ctx, FZ_ERROR_GENERIC, "non-page object in page tree (%s)", type);
            }
        }
    });
    if (!ok) {
        pdf_unmark_obj(ctx, top.kids);
        for (Level& level : stack)
            pdf_unmark_obj(ctx, level.kids);
        fz_warn(ctx, "Couldn't load all page objects");
    }
}

void PdfEngineImpl::EnsureOutline(const std::atomic<bool>* stop)
{
    if (outlineLoaded.load(std::memory_order_acquire)) return;
    std::lock_guard<LibraryLock> lock(libraryLock);
    if (outlineLoaded.load(std::memory_order_relaxed) || document.Get() == nullptr) return;
    bool stopped = false;
    FzGuard(
        Ctx(), [&] { stopped = !LoadOutline(stop); }, "Couldn't load outline");
    if (stopped) {
        // Read again in whole when it is next asked for.
        FreeOutline(outline);
        outline = nullptr;
        return;
    }
    outlineLoaded.store(true, std::memory_order_release);
    DropObjectsReadToOpen();
}

void PdfEngineImpl::FindOutline(const std::atomic<bool>& stop)
{
    EnsureOutline(&stop);
}

bool PdfEngineImpl::MayHaveTocTree()
{
    if (outlineLoaded.load(std::memory_order_acquire) || attachments != nullptr)
        return HasTocTree();
    std::lock_guard<LibraryLock> lock(libraryLock);
    pdf_document* doc = document.Get();
    if (doc == nullptr) return false;
    fz_context* ctx = Ctx();
    bool first = false;
    FzGuard(ctx, [&] {
        first = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Outlines/First") != nullptr;
    });
    return first;
}

bool PdfEngineImpl::LoadOutline(const std::atomic<bool>* stop)
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    struct Pending {
        pdf_obj* item;
        OutlineNode** tail;
    };
    Vec<Pending> stack;
    Vec<pdf_obj*> marked;
    constexpr int kEntriesBeforePageMap = 64;
    int entries = 0;
    bool pageMapLoaded = false;
    std::optional<LentPageTables> lentTables;
    pdf_obj* item = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Outlines/First");
    OutlineNode** tail = &outline;
    bool stopped = false;
    bool ok = FzGuard(ctx, [&] {
        for (;;) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
                stopped = true;
                break;
            }
            if (item == nullptr || pdf_mark_obj(ctx, item)) {
                // The end of a chain, or an entry met before (a cycle): back to the parent's
                // next sibling.
                if (stack.IsEmpty()) break;
                item = stack.Last().item;
                tail = stack.Last().tail;
                stack.RemoveAt(stack.Size() - 1);
                continue;
            }
            marked.Append(item);
            OutlineNode* node = static_cast<OutlineNode*>(calloc(1, sizeof(OutlineNode)));
            if (node == nullptr) fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
            *tail = node;
            tail = &node->next;
            node->open = pdf_dict_get_int(ctx, item, PDF_NAME(Count)) > 0;
            pdf_obj* title = pdf_dict_get(ctx, item, PDF_NAME(Title));
            node->title = str::ToWide(
                pdf_is_string(ctx, title) ? pdf_to_text_string(ctx, title) : "", CP_UTF8);
            if (node->title != nullptr)
                for (WCHAR* p = node->title; *p != 0; ++p)
                    if (*p < 32 && *p != u'\t' && *p != u'\n' && *p != u'\r') *p = u' ';
            // Each destination's page is looked up by walking the page tree; past a few
            // entries the tree is read once into a map instead, so that a long outline costs
            // time in proportion to its length, while a short one reads no page it leads to.
            if (++entries == kEntriesBeforePageMap) {
                // The engine's own tables when it has them: MuPDF's map would read every page
                // object again.
                EnsurePageTreeWalked();
                pdf_rev_page_map* reverse = PagesByObject();
                if (reverse != nullptr) {
                    lentTables.emplace(doc, reverse, pageCount);
                } else {
                    pdf_load_page_tree(ctx, doc);
                    pageMapLoaded = true;
                }
            }
            ParseLinkHolder(ctx, doc, item, &node->dest);
            pdf_obj* first = pdf_dict_get(ctx, item, PDF_NAME(First));
            pdf_obj* next = pdf_dict_get(ctx, item, PDF_NAME(Next));
            if (first != nullptr) {
                stack.Append(Pending{next, tail});
                item = first;
                tail = &node->child;
            } else {
                item = next;
            }
        }
    });
    for (pdf_obj* obj : marked)
        pdf_unmark_obj(ctx, obj);
    lentTables.reset();
    if (pageMapLoaded) pdf_drop_page_tree(ctx, doc);
    if (!ok) fz_rethrow(ctx);
    return !stopped;
}

void PdfEngineImpl::LoadAttachments()
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    pdf_obj* names = pdf_load_name_tree(ctx, doc, PDF_NAME(EmbeddedFiles));
    if (names == nullptr) return;
    OutlineNode** tail = &attachments;
    fz_try(ctx)
    {
        int len = pdf_dict_len(ctx, names);
        for (int i = 0; i < len; ++i) {
            pdf_obj* spec = pdf_dict_get_val(ctx, names, i);
            pdf_obj* ef = pdf_dict_get(ctx, spec, PDF_NAME(EF));
            pdf_obj* stream = pdf_dict_get(ctx, ef, PDF_NAME(DOS));
            if (stream == nullptr) stream = pdf_dict_get(ctx, ef, PDF_NAME(F));
            if (stream == nullptr) continue;
            OutlineNode* node = static_cast<OutlineNode*>(calloc(1, sizeof(OutlineNode)));
            if (node == nullptr) fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
            *tail = node;
            tail = &node->next;
            node->dest.kind = LinkKind::Launch;
            node->dest.newWindow = true;
            node->dest.fileSpec = FileSpecText(ctx, spec);
            if (pdf_is_indirect(ctx, stream)) {
                node->dest.embeddedNum = pdf_to_num(ctx, stream);
                node->dest.embeddedGen = pdf_to_gen(ctx, stream);
            }
            const char* title = node->dest.fileSpec != nullptr
                                    ? node->dest.fileSpec
                                    : pdf_to_name(ctx, pdf_dict_get_key(ctx, names, i));
            node->title = str::ToWide(title, CP_UTF8);
        }
    }
    fz_always(ctx)
    {
        pdf_drop_obj(ctx, names);
    }
    fz_catch(ctx)
    {
        fz_rethrow(ctx);
    }
}

namespace {

// An information text: a PDF text string, and also UTF-16BE that lost its byte-order mark
// (even length with a zero byte in a high half, which no PDFDocEncoding text holds).
WCHAR* InfoText(fz_context* ctx, pdf_obj* value)
{
    if (!pdf_is_string(ctx, value)) return str::ToWide("", CP_UTF8);
    const auto* bytes = reinterpret_cast<const unsigned char*>(pdf_to_str_buf(ctx, value));
    const size_t len = pdf_to_str_len(ctx, value);
    const bool marked = len >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) ||
                                     (bytes[0] == 0xFF && bytes[1] == 0xFE));
    bool unmarkedUtf16 = !marked && len >= 2 && len % 2 == 0;
    if (unmarkedUtf16) {
        unmarkedUtf16 = false;
        for (size_t i = 0; i < len && !unmarkedUtf16; i += 2)
            unmarkedUtf16 = bytes[i] == 0 && bytes[i + 1] != 0;
    }
    if (!unmarkedUtf16) return str::ToWide(pdf_to_text_string(ctx, value), CP_UTF8);
    std::u16string text;
    for (size_t i = 0; i < len; i += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1]);
        if (unit == 0) break;
        text += unit;
    }
    return str::Dup(text.c_str());
}

// The version a catalogue's /Version name gives (major times ten plus minor), 0 for none.
int CatalogVersion(fz_context* ctx, pdf_obj* root)
{
    const char* name = pdf_to_name(ctx, pdf_dict_get(ctx, root, PDF_NAME(Version)));
    if (name[0] < '1' || name[0] > '9' || name[1] != '.' || name[2] < '0' || name[2] > '9' ||
        name[3] != 0)
        return 0;
    return (name[0] - '0') * 10 + (name[2] - '0');
}

} // namespace

void PdfEngineImpl::LoadInfo()
{
    static const char* const kKeys[] = {"Title",        "Author",  "Copyright", "Subject",
                                        "CreationDate", "ModDate", "Creator",   nullptr,
                                        nullptr,        "Producer"};
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    pdf_obj* trailer = pdf_trailer(ctx, doc);
    pdf_obj* infoDict = pdf_dict_get(ctx, trailer, PDF_NAME(Info));
    for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
        if (kKeys[i] == nullptr) continue;
        pdf_obj* value = pdf_dict_gets(ctx, infoDict, kKeys[i]);
        if (value == nullptr) continue;
        WCHAR* text = InfoText(ctx, value);
        if (text != nullptr)
            for (WCHAR* p = text; *p != 0; ++p)
                if (*p < 32 && *p != u'\t' && *p != u'\n' && *p != u'\r') *p = u' ';
        info[i] = text;
    }
    infoMarked = pdf_to_bool(ctx, pdf_dict_getp(ctx, trailer, "Root/MarkInfo/Marked"));
    // A document updated to a later version says so in its catalogue; the later one holds.
    pdfVersion =
        std::max(doc->version, CatalogVersion(ctx, pdf_dict_get(ctx, trailer, PDF_NAME(Root))));
    pdf_obj* intents = pdf_dict_getp(ctx, trailer, "Root/OutputIntents");
    for (int i = 0; i < pdf_array_len(ctx, intents); ++i) {
        pdf_obj* s = pdf_dict_get(ctx, pdf_array_get(ctx, intents, i), PDF_NAME(S));
        if (pdf_is_name(ctx, s) && !pdf_is_indirect(ctx, s) &&
            str::StartsWith(pdf_to_name(ctx, s), "GTS_PDF"))
            outputIntents.Append(str::Dup(pdf_to_name(ctx, s)));
    }
}

bool PdfEngineImpl::PageTransform(int pageNo, fz_rect* box, fz_matrix* ctm)
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    pdf_obj* obj = PageObject(pageNo);
    if (obj == nullptr) return false;
    fz_context* ctx = Ctx();
    return FzGuard(ctx, [&] { pdf_page_obj_transform(ctx, obj, box, ctm); });
}

bool PdfEngineImpl::PageBoxes(int pageNo, fz_rect* mediaBox, fz_rect* cropBox, int* rotate)
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    pdf_obj* obj = PageObject(pageNo);
    if (obj == nullptr) return false;
    fz_context* ctx = Ctx();
    return FzGuard(ctx, [&] {
        *mediaBox = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(MediaBox)));
        pdf_obj* crop = pdf_dict_get_inheritable(ctx, obj, PDF_NAME(CropBox));
        *cropBox = crop != nullptr ? pdf_to_rect(ctx, crop) : *mediaBox;
        *rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(Rotate)));
    });
}

pdf_page* PdfEngineImpl::GetPdfPage(int pageNo, bool failIfBusy, bool loadElements)
{
    if (!pages || pageNo < 1 || pageNo > pageCount) return nullptr;
    if (failIfBusy) return pages[pageNo - 1].load(std::memory_order_acquire);
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    pdf_page* page = pages[pageNo - 1].load(std::memory_order_relaxed);
    if (page == nullptr || (loadElements && !pageElementsLoaded[pageNo - 1])) {
        std::lock_guard<LibraryLock> lock(libraryLock);
        if (page == nullptr) {
            page = LoadPdfPage(pageNo);
            pages[pageNo - 1].store(page, std::memory_order_release);
        }
        if (page != nullptr && loadElements) BuildPageElements(pageNo);
    }
    return page;
}

pdf_obj* PdfEngineImpl::GetPdfPageObject(int pageNo)
{
    if (!pages || pageNo < 1 || pageNo > pageCount) return nullptr;
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    std::lock_guard<LibraryLock> lock(libraryLock);
    return PageObjectOrLookup(pageNo);
}

pdf_obj* PdfEngineImpl::PageObjectOrLookup(int pageNo)
{
    pdf_obj* pageObj = PageObject(pageNo);
    if (pageObj == nullptr) {
        fz_context* ctx = Ctx();
        pdf_document* doc = document.Get();
        FzGuard(ctx, [&] { pageObj = pdf_lookup_page_obj(ctx, doc, pageNo - 1); });
    }
    return pageObj;
}

const int* FormHeights::Find(pdf_obj* res) const
{
    const auto it = heights.find(res);
    return it != heights.end() ? &it->second : nullptr;
}

void FormHeights::Add(fz_context* ctx, const std::unordered_map<pdf_obj*, int>& measured)
{
    for (const auto& [res, height] : measured) {
        if (heights.size() >= kMaxKeptFormHeights) return;
        if (heights.emplace(res, height).second) pdf_keep_obj(ctx, res);
    }
}

void FormHeights::Release(fz_context* ctx)
{
    for (const auto& entry : heights)
        pdf_drop_obj(ctx, entry.first);
    // The buckets too: made while pages were read, they would stay among what those left.
    std::unordered_map<pdf_obj*, int>().swap(heights);
}

pdf_page* PdfEngineImpl::LoadPdfPage(int pageNo)
{
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    pdf_obj* pageObj = PageObjectOrLookup(pageNo);
    if (pageObj != nullptr && !FormNestingWithinLimit(ctx, pageObj, &formHeights)) {
        fz_warn(ctx, "page %d not loaded: its forms nest deeper than %d levels", pageNo,
                kMaxFormNesting);
        return nullptr;
    }
    // MuPDF's fz_load_page first looks for the page among the document's open pages, one by
    // one. The engine keeps every page it loads in its own table and asks for none twice, so
    // that search only grows with each page (loading all of them would take time in the square
    // of the page count): the page is loaded by the PDF loader and put at the head of the open
    // pages as fz_load_page puts it.
    // MuPDF finds the page through the engine's table (LendPageTable).
    fz_page* page = nullptr;
    pdf_obj* looked =
        LendPageTable(ctx, doc, pageNo - 1, pageObj, pageLookup.get(), pageCount, PagesByObject());
    // Held across the load, which may repair the document and replace what its table holds.
    pdf_obj* held = pdf_keep_obj(ctx, looked);
    // Loading a page brings the appearances of the annotations of every open page up to date,
    // and the engine keeps every page it loads open: a document of many form fields would cost
    // more with each page loaded. Nothing changed on the other pages since they were brought up
    // to date themselves, so the open pages are set aside while this one loads.
    {
        const OpenPagesSetAside setAside(ctx, &doc->super);
        const LoadWithoutLinks withoutLinks;
        FzGuard(ctx, [&] { page = pdf_load_page_imp(ctx, &doc->super, 0, pageNo - 1); });
    }
    if (looked != nullptr) {
        ReturnPageTable(ctx, doc, page, pageObj, looked);
        pageLookup[pageNo - 1] = 0; // the next load's table names its own page alone
    }
    pdf_drop_obj(ctx, held);
    if (page == nullptr) return nullptr;
    page->chapter = 0;
    page->number = pageNo - 1;
    if (!page->incomplete) {
        // fz_lock without its debug checks, which only a debug build of MuPDF has.
        ctx->locks.lock(ctx->locks.user, FZ_LOCK_ALLOC);
        page->next = doc->super.open;
        if (page->next != nullptr) page->next->prev = &page->next;
        doc->super.open = page;
        page->prev = &doc->super.open;
        ctx->locks.unlock(ctx->locks.user, FZ_LOCK_ALLOC);
    }
    return reinterpret_cast<pdf_page*>(page);
}

void PdfEngineImpl::DropPageLinks(fz_context* ctx, std::vector<PageLink>& links)
{
    for (PageLink& link : links) {
        FreeLinkDest(link.dest);
        free(link.dest);
        pdf_drop_obj(ctx, link.holder);
    }
    links.clear();
}

void PdfEngineImpl::ReadLinkDests(int pageNo, const PointD* at)
{
    std::lock_guard<std::recursive_mutex> pageLock(pageTableLock);
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    std::optional<LentPageTables> tables;
    for (PageLink& link : pageLinks[pageNo - 1]) {
        if (link.holder == nullptr) continue;
        // Edges count as inside, as where links are looked for (GetElementAtPos).
        const auto x = static_cast<float>(at != nullptr ? at->x : 0);
        const auto y = static_cast<float>(at != nullptr ? at->y : 0);
        if (at != nullptr && !(link.rect.x <= x && x <= link.rect.x + link.rect.dx &&
                               link.rect.y <= y && y <= link.rect.y + link.rect.dy))
            continue;
        auto* dest = static_cast<LinkDest*>(calloc(1, sizeof(LinkDest)));
        if (dest == nullptr) return;
        // The pages destinations name are found in the reverse table, lent for the reading.
        // Without it MuPDF finds each one's number by climbing the tree from the page and
        // reading every kid before it at each level: over a root that holds all the pages,
        // each link would read as many kids as the pages before its target. The tree is
        // walked once instead, when the first destination that may name a page is read.
        if (!pageTreeWalked && MayNamePage(ctx, link.holder)) {
            tables.reset();
            EnsurePageTreeWalked();
        }
        if (!tables) tables.emplace(doc, PagesByObject(), pageCount);
        if (!FzGuard(ctx, [&] { ParseLinkHolder(ctx, doc, link.holder, dest); })) {
            FreeLinkDest(dest);
            *dest = LinkDest{};
        }
        pdf_drop_obj(ctx, link.holder);
        link.holder = nullptr;
        link.dest = dest;
    }
}

void PdfEngineImpl::BuildPageElements(int pageNo)
{
    fz_context* ctx = Ctx();
    pdf_obj* pageObj = pages[pageNo - 1].load()->obj;
    std::vector<PageLink>& links = pageLinks[pageNo - 1];
    fz_rect box;
    fz_matrix ctm = fz_identity;
    // Only where each link is: where it leads is read when it is asked for (ReadLinkDests).
    bool ok = FzGuard(ctx, [&] {
        pdf_page_obj_transform(ctx, pageObj, &box, &ctm);
        pdf_obj* annots = pdf_dict_get(ctx, pageObj, PDF_NAME(Annots));
        for (int i = 0; i < pdf_array_len(ctx, annots); ++i) {
            pdf_obj* annot = pdf_array_get(ctx, annots, i);
            if (!pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Link)))
                continue;
            fz_rect r = fz_transform_rect(pdf_dict_get_rect(ctx, annot, PDF_NAME(Rect)), ctm);
            links.push_back(PageLink{RectD::FromXY(r.x0, r.y0, r.x1, r.y1), nullptr, nullptr});
            links.back().holder = pdf_keep_obj(ctx, annot);
        }
    });
    if (!ok) {
        // Built again on the next call.
        DropPageLinks(ctx, links);
        return;
    }
    // Recording the page's list now gives the page its image rectangles, the image elements.
    if (pagesDrawn) ReleaseDrawList(AcquireDrawList(pages[pageNo - 1], false));
    FixPageLinks(pageNo);
    CollectPageComments(pageNo);
    // From the page's /Annots as the document's scan reads them, from the loaded page where
    // they cannot be read so.
    if (!ScanPageSignatureFields(pageNo)) BuildSignatureFields(pageNo);
    pageElementsLoaded[pageNo - 1].store(true, std::memory_order_release);
}

void PdfEngineImpl::BuildSignatureFields(int pageNo)
{
    fz_context* ctx = Ctx();
    pdf_page* page = pages[pageNo - 1];
    std::vector<PdfSignature*>& fields = sigFields[pageNo - 1];
    for (PdfSignature* sig : fields)
        delete sig;
    fields.clear();
    bool ok = FzGuard(ctx, [&] {
        for (pdf_annot* w = pdf_first_widget(ctx, page); w != nullptr;
             w = pdf_next_widget(ctx, w)) {
            if (pdf_widget_type(ctx, w) != PDF_WIDGET_TYPE_SIGNATURE) continue;
            fz_rect r = pdf_bound_annot(ctx, w);
            PdfSignature* sig = new (std::nothrow) PdfSignature();
            if (sig == nullptr) fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
            sig->engine = this;
            sig->pageNo = pageNo;
            sig->rect = RectD::FromXY(r.x0, r.y0, r.x1, r.y1);
            sig->widget = pdf_annot_obj(ctx, w);
            HoldObject(sig->widget);
            fields.push_back(sig);
        }
    });
    if (ok) sigFieldsBuilt[pageNo - 1].store(true, std::memory_order_release);
}

unsigned int PdfSignature::GetRevisionSize()
{
    if (revisionSize != -1 || engine == nullptr) return static_cast<unsigned int>(revisionSize);
    std::lock_guard<LibraryLock> lock(engine->Lock());
    fz_context* ctx = engine->Ctx();
    int size = -1;
    bool ok = FzGuard(ctx, [&] {
        // Held once: a failed attempt may be followed by another.
        if (pdf_obj* v = pdf_dict_getp(ctx, widget, "V"); v != value) {
            value = v;
            engine->HoldObject(v);
        }
        size = static_cast<int>(zelvane::pdf_signature_signed_length(ctx, widget));
    });
    if (!ok) {
        fz_warn(ctx, "GetRevisionSize() failed!");
        return 0xFFFFFFFFu;
    }
    revisionSize = size;
    return static_cast<unsigned int>(size);
}

BaseEngine* PdfEngineImpl::Clone()
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    pdf_document* doc = document.Get();
    if (doc == nullptr) return nullptr;
    std::unique_ptr<PasswordCloner> cloner;
    if (doc->crypt != nullptr)
        cloner = std::make_unique<PasswordCloner>(pdf_crypt_key(Ctx(), doc->crypt));
    std::unique_ptr<PdfEngineImpl> clone = std::make_unique<PdfEngineImpl>();
    bool ok = fileName != nullptr ? clone->LoadFromFile(fileName, cloner.get())
                                  : clone->LoadFromBuffer(sourceBuffer.Get(), cloner.get());
    if (!ok) return nullptr;
    if (decryptionKeyText == nullptr && doc->crypt != nullptr) {
        WipeFree(clone->decryptionKeyText);
        clone->decryptionKeyText = nullptr;
    }
    return clone.release();
}

unsigned char* PdfEngineImpl::GetFileData(size_t* cbCount)
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    if (doc != nullptr) {
        fz_buffer* buf = nullptr;
        FzGuard(ctx, [&] {
            fz_seek(ctx, doc->file, 0, SEEK_SET);
            buf = fz_read_all(ctx, doc->file, 0);
        });
        if (buf != nullptr) {
            unsigned char* data = nullptr;
            size_t len = fz_buffer_storage(ctx, buf, &data);
            unsigned char* copy = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
            if (copy != nullptr) std::memcpy(copy, data, len);
            fz_drop_buffer(ctx, buf);
            if (copy != nullptr && cbCount != nullptr) *cbCount = len;
            if (copy != nullptr) return copy;
        }
    }
    if (fileName == nullptr) return nullptr;
    const WCHAR* marks = FindEmbedMarks(fileName);
    if (marks != nullptr) return nullptr;
    return reinterpret_cast<unsigned char*>(file::ReadAll(fileName, cbCount));
}

bool PdfEngineImpl::AllowsPrinting() const
{
    pdf_document* doc = document.Get();
    if (doc == nullptr || doc->crypt == nullptr) return true;
    return (pdf_crypt_permissions(context.get(), doc->crypt) & PDF_PERM_PRINT) != 0;
}

bool PdfEngineImpl::AllowsCopyingText() const
{
    pdf_document* doc = document.Get();
    if (doc == nullptr || doc->crypt == nullptr) return true;
    return (pdf_crypt_permissions(context.get(), doc->crypt) & PDF_PERM_COPY) != 0;
}

char* PdfEngineImpl::GetDecryptionKeyText() const
{
    return decryptionKeyText != nullptr ? str::Dup(decryptionKeyText) : nullptr;
}

WCHAR* PdfEngineImpl::GetPageLabel(int pageNo) const
{
    const_cast<PdfEngineImpl*>(this)->EnsurePageLabels();
    if (pageLabels == nullptr || pageNo < 1 || pageNo > pageCount)
        return BaseEngine::GetPageLabel(pageNo);
    const WCHAR* label = pageLabels->At(static_cast<size_t>(pageNo - 1));
    return label != nullptr ? str::Dup(label) : nullptr;
}

int PdfEngineImpl::GetPageByLabel(const WCHAR* label) const
{
    const_cast<PdfEngineImpl*>(this)->EnsurePageLabels();
    if (pageLabels != nullptr && label != nullptr)
        for (size_t i = 0; i < pageLabels->Size(); ++i)
            if (str::Eq(pageLabels->At(i), label)) return static_cast<int>(i) + 1;
    return BaseEngine::GetPageByLabel(label);
}

bool PdfEngineImpl::CheckPageRefs(bool forSaving)
{
    if (!forSaving) return true;
    std::lock_guard<LibraryLock> lock(libraryLock);
    EnsurePageTreeWalked();
    fz_context* ctx = Ctx();
    for (int i = 0; i < pageCount; ++i)
        if (!pdf_is_indirect(ctx, pageObjects[i]) || pdf_to_num(ctx, pageObjects[i]) == 0)
            return false;
    return true;
}

const std::vector<PdfSignature*>* PdfEngineImpl::PublishedSigFields(int pageNo) const
{
    if (!sigFieldsBuilt[pageNo - 1].load(std::memory_order_acquire)) return nullptr;
    return &sigFields[pageNo - 1];
}

bool PdfEngineImpl::PageElementsPublished(int pageNo) const
{
    return pageElementsLoaded[pageNo - 1].load(std::memory_order_acquire);
}

Vec<PageElement*>* PdfEngineImpl::GetElements(int pageNo)
{
    // A page in the table lists what it has; its signature fields also when it was loaded
    // without its elements (as the page being signed is).
    if (GetPdfPage(pageNo, true, false) == nullptr) return nullptr;
    // Read once: the loader may publish the page between two reads, and a list taken after the
    // second would miss the text links the first did not add.
    const bool loaded = PageElementsPublished(pageNo);
    if (loaded) AddTextLinks(pageNo);
    Vec<PageElement*>* elements = new Vec<PageElement*>();
    AppendImages(pageNo, elements);
    if (const std::vector<PdfSignature*>* fields = PageSigFields(pageNo)) {
        std::lock_guard<LibraryLock> lock(libraryLock);
        for (PdfSignature* sig : *fields)
            elements->Append(new PdfSignature(*sig));
    }
    if (loaded) {
        AppendComments(pageNo, elements);
        ReadLinkDests(pageNo, nullptr);
        for (const PageLink& link : pageLinks[pageNo - 1]) {
            if (link.dest == nullptr || link.dest->kind == LinkKind::None) continue;
            elements->Append(new PdfLink(this, link.dest, link.rect, pageNo));
        }
    }
    elements->Reverse();
    return elements;
}

PageDestination* PdfEngineImpl::GetNamedDest(const WCHAR* name)
{
    char* utf8 = name != nullptr ? str::ToUtf8(name) : nullptr;
    if (utf8 == nullptr) return nullptr;
    LinkDest dest{};
    bool ok;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        fz_context* ctx = Ctx();
        pdf_document* doc = document.Get();
        pdf_obj* needle = nullptr;
        ok = FzGuard(ctx, [&] {
            needle = pdf_new_string(ctx, utf8, std::strlen(utf8));
            pdf_obj* found = LookupDest(ctx, doc, needle);
            if (found == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, "no such destination");
            ParseGoToDest(ctx, doc, found, &dest);
        });
        pdf_drop_obj(ctx, needle);
    }
    free(utf8);
    PageDestination* result = nullptr;
    if (ok && dest.kind == LinkKind::GoTo && dest.page >= 0 && dest.page < pageCount) {
        PdfLink link(this, &dest);
        result = new SimpleDest(link.GetDestPageNo(), link.GetDestRect());
    }
    FreeLinkDest(&dest);
    return result;
}

DocTocItem* PdfEngineImpl::BuildTocItems(OutlineNode* node, int* idCounter)
{
    // Pre-order ids without recursion: a stack of (node, the item chain to append to).
    struct Pending {
        OutlineNode* node;
        DocTocItem* parent;
    };
    DocTocItem* root = nullptr;
    std::vector<Pending> stack;
    stack.push_back(Pending{node, nullptr});
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        if (p.node == nullptr) continue;
        OutlineNode* n = p.node;
        WCHAR* title = str::Dup(n->title != nullptr ? n->title : u"");
        PdfTocItem* item = new PdfTocItem(title, PdfLink(this, &n->dest));
        item->open = n->open;
        item->id = ++*idCounter;
        item->pageNo = n->dest.kind == LinkKind::GoTo && n->dest.page >= 0 ? n->dest.page + 1 : 0;
        DocTocItem*& chain = p.parent != nullptr ? p.parent->child : root;
        if (chain == nullptr)
            chain = item;
        else
            chain->AddSibling(item);
        stack.push_back(Pending{n->next, p.parent});
        stack.push_back(Pending{n->child, item});
    }
    return root;
}

DocTocItem* PdfEngineImpl::GetTocTree()
{
    int ids = 0;
    DocTocItem* root = nullptr;
    EnsureOutline();
    if (attachments != nullptr) root = BuildTocItems(attachments, &ids);
    if (outline != nullptr) {
        DocTocItem* items = BuildTocItems(outline, &ids);
        if (root == nullptr)
            root = items;
        else if (items != nullptr)
            root->AddSibling(items);
    }
    return root;
}

bool PdfEngineImpl::SaveEmbeddedObject(LinkSaverUI* saver, int num, int /*gen*/)
{
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_context* ctx = Ctx();
    pdf_document* doc = document.Get();
    fz_buffer* buf = nullptr;
    if (!FzGuard(ctx, [&] { buf = pdf_load_stream_number(ctx, doc, num); })) return false;
    unsigned char* data = nullptr;
    size_t len = fz_buffer_storage(ctx, buf, &data);
    bool ok = saver->SaveBytes(data, len);
    fz_drop_buffer(ctx, buf);
    return ok;
}
