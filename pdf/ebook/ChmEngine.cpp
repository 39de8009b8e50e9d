#include "pdf/engine/ChmEngine.h"

#include "pdf/base/ChmDoc.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrHash.h"
#include "pdf/base/StrUtil.h"
#include "pdf/ebook/EbookUtil.h"
#include "pdf/ebook/HtmlWindow.h"
#include "pdf/signing/ViewerDialogs.h"
#include "platform/core/StringConv.h"
#include "platform/print/WinSpool.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

// Empty until it is set; printing with a dialog does nothing while it is.
std::function<bool(HWND owner, std::u16string* printer)> gChmAskForPrinter;

// The default opens the find dialog filled with the text it is given, and leaves that text
// unchanged when the dialog returns nothing.
std::function<bool(HWND owner, std::u16string* text, bool* matchCase)> gChmAskFindText =
    [](HWND owner, std::u16string* text, bool* matchCase) {
        HeapPtr<WCHAR> found(Dialog_Find(owner, text->c_str(), matchCase));
        if (!found) return false;
        *text = found.get();
        return true;
    };

namespace {

// No position on the page: the whole topic is the destination.
constexpr double kNoPos = -999.9;

// A contents entry that is its own destination, so the pointer from GetLink lives as long as the
// entry and must not be deleted separately.
class ChmTocItem : public DocTocItem, public PageDestination {
public:
    // title: kept by the engine's pool, never freed here; url likewise.
    ChmTocItem(WCHAR* title, int pageNo, const WCHAR* url) : DocTocItem(title, pageNo), url(url) {}
    // Cleared so that the base class does not free a string that belongs to the pool.
    ~ChmTocItem() override { title = nullptr; }

    PageDestination* GetLink() override { return this; }
    DestKind GetDestType() const override
    {
        return IsExternalUrl(url) ? DestKind::OpenUrl : DestKind::GoToPosition;
    }
    int GetDestPageNo() const override { return pageNo; }
    RectD GetDestRect() const override { return RectD{kNoPos, kNoPos, kNoPos, kNoPos}; }
    // Returns a new copy that the caller has to free, or null for a topic inside the file.
    WCHAR* GetDestValue() const override { return IsExternalUrl(url) ? str::Dup(url) : nullptr; }

    const WCHAR* url;
};

// A destination by name: owns its copy of the URL.
class ChmNamedDest : public ChmTocItem {
public:
    ChmNamedDest(const WCHAR* name, int pageNo) : ChmTocItem(nullptr, pageNo, str::Dup(name)) {}
    // The const_cast is needed because url is const for the pool's strings; here it is this
    // object's own copy.
    ~ChmNamedDest() override { std::free(const_cast<WCHAR*>(url)); }
};

// The bytes are a heap block freed in the engine's destructor, while the URL goes with the pool.
struct ChmCacheEntry {
    const WCHAR* url; // in the pool
    unsigned char* data;
    size_t size;
};

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

class ChmEngineImpl : public ChmEngine, public HtmlWindowCallback {
public:
    ChmEngineImpl()
    {
        pool.minBlockSize = 4096;
        pool.allocRounding = 8;
    }
    ~ChmEngineImpl() override
    {
        // The browser goes before the document it reads from.
        htmlWindow.reset();
        for (ChmCacheEntry& e : urlDataCache)
            std::free(e.data);
        delete doc;
        std::free(fileName);
    }

    bool Load(const WCHAR* path);

    // The copy loads the file again, so it shares no state with this engine and starts at page 1.
    BaseEngine* Clone() override { return CreateFromFile(fileName); }
    const WCHAR* FileName() const override { return fileName; }
    int PageCount() const override { return static_cast<int>(pages.Count()); }
    // Topics have no fixed page geometry, as the browser lays them out. The box is therefore empty
    // and the transforms return their input.
    RectD PageMediabox(int) override { return RectD(); }
    RectD Transform(RectD rect, int, float, int, bool) override { return rect; }
    PointD TransformPoint(PointD pt, int, float, int, bool) override { return pt; }
    unsigned char* GetFileData(size_t* cbCount) override
    {
        return reinterpret_cast<unsigned char*>(file::ReadAll(fileName, cbCount));
    }
    bool SaveFileAs(const WCHAR* newPath) override
    {
        size_t len = 0;
        char* data = file::ReadAll(fileName, &len);
        if (data == nullptr) return false;
        bool ok = file::WriteAll(newPath, data, len);
        std::free(data);
        return ok;
    }
    WCHAR* GetProperty(DocProperty prop) override
    {
        return doc->GetProperty(static_cast<int>(prop));
    }
    bool CheckPageRefs(bool) override { return true; }
    const WCHAR* GetDefaultFileExt() const override { return u".chm"; }
    Vec<PageElement*>* GetElements(int) override { return nullptr; }
    bool LoadPage(int) override { return true; }
    PageDestination* GetNamedDest(const WCHAR* name) override;
    bool HasTocTree() const override { return !tocTrace.IsEmpty(); }
    DocTocItem* GetTocTree() override;

    bool CreateHtmlWindow(HWND parent) override;
    void DisplayPage(int pageNo) override
    {
        // Page 1 is entry 0 of the list. Numbers outside the range are ignored.
        if (pageNo >= 1 && pageNo <= PageCount())
            ShowUrl(pages.At(static_cast<size_t>(pageNo) - 1));
    }
    void SetNavigationCallback(ChmNavigationCallback* cb) override { navCb = cb; }
    void GoToDestination(PageDestination* link) override;
    RenderedBitmap* TakeScreenshot(RectI area, SizeI targetSize) override;
    void PrintCurrentPage(bool showUI) override;
    void FindInCurrentPage() override;
    bool CanNavigate(int dir) override
    {
        if (!htmlWindow) return false;
        // Any dir that is not negative is read as forward, including 0, which Navigate filters out
        // itself.
        return dir < 0 ? htmlWindow->canGoBack : htmlWindow->canGoForward;
    }
    void Navigate(int dir) override;
    void ZoomTo(float zoomLevel) override
    {
        // The fraction is cut off, so 112.5 becomes 112.
        if (htmlWindow) htmlWindow->ZoomTo(static_cast<int>(zoomLevel));
    }
    void SelectAll() override
    {
        if (htmlWindow) htmlWindow->SelectAll();
    }
    void CopySelection() override
    {
        if (htmlWindow) htmlWindow->Copy();
    }
    int CurrentPageNo() override { return currentPageNo; }
    LRESULT PassUIMsg(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        return htmlWindow ? htmlWindow->SendMsgToBrowser(msg, wParam, lParam) : 0;
    }

    bool OnBeforeNavigate(const WCHAR* url, bool newWindow) override;
    void OnDocumentComplete(const WCHAR* url) override;
    const unsigned char* GetDataForUrl(const WCHAR* url, size_t* len) override;
    void DownloadData(const WCHAR* url, const unsigned char* data, size_t len) override
    {
        if (navCb != nullptr) navCb->SaveLinkData(url, data, len);
    }
    void OnLButtonDown() override
    {
        if (navCb != nullptr) navCb->ReturnFocusToFrame(true);
    }

private:
    void ShowUrl(const WCHAR* url);
    // The page (1-based) of the URL (before "#" or "?", decoded), or 0.
    int FindPage(const WCHAR* url);

    WCHAR* fileName = nullptr;
    ChmDoc* doc = nullptr;
    Vec<ChmTocBuilder::TraceItem> tocTrace;
    WStrHashList pages;
    int currentPageNo = 1;
    std::unique_ptr<HtmlWindow> htmlWindow;
    // The last search of the find dialog.
    std::u16string findText;
    bool findMatchCase = false;
    ChmNavigationCallback* navCb = nullptr;
    Vec<ChmCacheEntry> urlDataCache;
    // Holds the titles and URLs that contents entries point to, so a tree from GetTocTree must not
    // be used after the engine is gone.
    PoolAllocator pool;
};

bool ChmEngineImpl::Load(const WCHAR* path)
{
    fileName = str::Dup(path);
    auto start = std::chrono::steady_clock::now();
    doc = ChmDoc::CreateFromFile(path);
    TraceLogF("ChmDoc::CreateFromFile(): %.2f ms", MsSince(start));
    if (doc == nullptr) return false;

    // The home page is added before the contents are read, which makes it page 1. Its path is
    // converted from the system's ANSI code page.
    WCHAR* home = str::ToWide(doc->homePath, CP_ACP);
    if (home != nullptr) pages.Append(home);
    start = std::chrono::steady_clock::now();
    {
        // The builder fills both the page list and the trace from which GetTocTree later builds
        // the tree.
        ChmTocBuilder builder(doc, &pages, &tocTrace, &pool);
        doc->ParseToc(&builder, doc->tocPath, false);
    }
    TraceLogF("doc->ParseToc(): %.2f ms", MsSince(start));
    // A file without contents still loads if it has a home page; one that yields no page at all is
    // refused.
    return pages.Count() > 0;
}

int ChmEngineImpl::FindPage(const WCHAR* url)
{
    // "a.htm#part" is looked up as "a.htm", so every anchor in a topic leads to the same page.
    WCHAR* plain = url::StripAndDecode(url);
    int idx = plain != nullptr ? pages.FindI(plain) : -1;
    std::free(plain);
    // A missing entry has index -1 and becomes 0; index 4 becomes page 5.
    return idx + 1;
}

void ChmEngineImpl::ShowUrl(const WCHAR* url)
{
    if (url == nullptr) return;
    // External addresses go to the callback and leave the current page number alone.
    if (IsExternalUrl(url)) {
        if (navCb != nullptr) navCb->LaunchBrowser(url);
        return;
    }
    int pageNo = FindPage(url);
    // The number changes even when there is no browser window yet. A URL that is not in the list
    // keeps the old number but is still shown.
    if (pageNo > 0) currentPageNo = pageNo;
    if (!htmlWindow) return;
    if (str::StartsWith(url, u"..\\")) url += 3;
    if (url[0] == '/') url++;
    std::u16string its = u"its://" + Utf8ToUtf16String(std::to_string(htmlWindow->windowId)) +
                         u"/" + std::u16string(url);
    htmlWindow->NavigateToUrl(its.c_str());
}

bool ChmEngineImpl::CreateHtmlWindow(HWND parent)
{
    if (parent == nullptr) return false;
    auto win = std::make_unique<HtmlWindow>(parent, this);
    // The member is set only after creation succeeds, so a failure leaves any earlier window in
    // use.
    if (!win->Create()) return false;
    htmlWindow = std::move(win);
    return true;
}

RenderedBitmap* ChmEngineImpl::TakeScreenshot(RectI area, SizeI targetSize)
{
    if (!htmlWindow) return nullptr;
    HBITMAP bmp = htmlWindow->TakeScreenshot(area, SIZE{targetSize.dx, targetSize.dy});
    if (bmp == nullptr) return nullptr;
    auto* result = new (std::nothrow) RenderedBitmap(bmp, targetSize);
    // When the wrapper could not be allocated nothing else holds the bitmap, so it is deleted
    // here.
    if (result == nullptr) DeleteObject(bmp);
    return result;
}

void ChmEngineImpl::PrintCurrentPage(bool showUI)
{
    if (!htmlWindow) return;
    std::u16string printer;
    if (showUI) {
        if (!gChmAskForPrinter || !gChmAskForPrinter(htmlWindow->hwndParent, &printer)) return;
    } else {
        WCHAR name[256];
        DWORD len = static_cast<DWORD>(std::size(name));
        // The call fails when there is no default printer or its name does not fit into 256
        // characters; nothing is printed then.
        if (!GetDefaultPrinterW(name, &len)) return;
        printer = name;
    }
    if (!printer.empty() && !htmlWindow->Print(printer.c_str()))
        TraceLogF(u"ChmEngine: printing on %s failed", printer.c_str());
}

void ChmEngineImpl::FindInCurrentPage()
{
    if (!htmlWindow || !gChmAskFindText) return;
    // The members are passed by address, so the next search starts from the last text and case
    // setting.
    if (!gChmAskFindText(htmlWindow->hwndParent, &findText, &findMatchCase)) return;
    htmlWindow->FindInPage(findText.c_str(), findMatchCase);
}

void ChmEngineImpl::Navigate(int dir)
{
    // The browser's flags allow the first step; its history takes the walk as far as it reaches,
    // in one move (steps asked one by one would overtake each other).
    if (dir == 0 || !CanNavigate(dir)) return;
    htmlWindow->GoBackForward(dir);
}

void ChmEngineImpl::GoToDestination(PageDestination* link)
{
    // A destination that did not come from this engine's item class is silently ignored.
    auto* item = dynamic_cast<ChmTocItem*>(link);
    if (item != nullptr && item->url != nullptr) ShowUrl(item->url);
}

bool ChmEngineImpl::OnBeforeNavigate(const WCHAR* url, bool newWindow)
{
    if (navCb != nullptr) navCb->ReturnFocusToFrame(false);
    // True lets the browser go on. A request for a new window is refused and its URL is handed to
    // the callback instead.
    if (!newWindow) return true;
    if (url != nullptr && navCb != nullptr) navCb->LaunchBrowser(url);
    return false;
}

void ChmEngineImpl::OnDocumentComplete(const WCHAR* url)
{
    if (url == nullptr) return;
    if (url[0] == '/') url++;
    int pageNo = FindPage(url);
    // A document outside the page list, such as one loaded into a frame, does not change the page
    // number.
    if (pageNo == 0) return;
    // Set before the callback runs, so that CurrentPageNo already gives the new page when it asks.
    currentPageNo = pageNo;
    if (navCb != nullptr) navCb->PageChanged(pageNo);
}

// The returned bytes belong to the cache and stay valid until the engine is destroyed; the caller
// must not free them. A repeated request gets the same block. A failed lookup is not remembered,
// so it is tried again next time.
const unsigned char* ChmEngineImpl::GetDataForUrl(const WCHAR* url, size_t* len)
{
    if (len != nullptr) *len = 0;
    WCHAR* plain = url::StripAndDecode(url);
    if (plain == nullptr) return nullptr;
    for (const ChmCacheEntry& e : urlDataCache) {
        if (str::Eq(e.url, plain)) {
            std::free(plain);
            if (len != nullptr) *len = e.size;
            return e.data;
        }
    }
    char* path = str::ToUtf8(plain);
    size_t size = 0;
    unsigned char* data = path != nullptr ? doc->GetData(path, &size) : nullptr;
    std::free(path);
    if (data == nullptr) {
        std::free(plain);
        return nullptr;
    }
    // The key is copied into the pool because the decoded string is freed on the next line.
    urlDataCache.Append(ChmCacheEntry{Allocator::StrDup(&pool, plain), data, size});
    std::free(plain);
    if (len != nullptr) *len = size;
    return data;
}

PageDestination* ChmEngineImpl::GetNamedDest(const WCHAR* name)
{
    if (name == nullptr) return nullptr;
    int pageNo = FindPage(name);
    if (pageNo == 0) return nullptr;
    // The caller owns the new destination, which keeps its own copy of the name.
    return new (std::nothrow) ChmNamedDest(name, pageNo);
}

// Turns the flat trace into a tree in one pass. For levels 1, 2, 2, 1 the second entry becomes the
// first one's child, the third a sibling of the second, and the fourth drops the open level 2 and
// becomes a sibling of the first. The items are new and belong to the caller.
DocTocItem* ChmEngineImpl::GetTocTree()
{
    if (tocTrace.IsEmpty()) return nullptr;
    ChmTocItem* root = nullptr;
    Vec<ChmTocItem*> levels; // the first item of each open level
    ChmTocItem* prev = nullptr;
    int id = 0;
    for (const ChmTocBuilder::TraceItem& t : tocTrace) {
        auto* item = new ChmTocItem(t.title, t.pageNo, t.url);
        item->id = ++id;
        if (root == nullptr) {
            root = item;
            levels.Append(item);
        } else if (static_cast<size_t>(t.level) > levels.Size()) {
            // An entry that is more than one level deeper still goes just one step below its
            // predecessor.
            prev->child = item;
            levels.Append(item);
        } else {
            // At least one level is kept, so an entry with level 0 or less joins the top level and
            // Last() has an item to return.
            size_t keep = t.level < 1 ? 1 : static_cast<size_t>(t.level);
            levels.RemoveAt(keep, levels.Size() - keep);
            levels.Last()->AddSibling(item);
        }
        prev = item;
    }
    int topLevel = 0;
    for (DocTocItem* it = root; it != nullptr; it = it->next)
        topLevel++;
    // With one or two top-level entries the closed tree would show almost nothing, so they start
    // open.
    if (topLevel <= 2)
        for (DocTocItem* it = root; it != nullptr; it = it->next)
            it->open = true;
    return root;
}

} // namespace

ChmEngine* ChmEngine::CreateFromFile(const WCHAR* fileName)
{
    if (fileName == nullptr) return nullptr;
    auto* engine = new (std::nothrow) ChmEngineImpl();
    if (engine == nullptr) return nullptr;
    // After a failed load the destructor cleans up whatever was already set; doc may still be null
    // then.
    if (!engine->Load(fileName)) {
        delete static_cast<ChmEngine*>(engine);
        return nullptr;
    }
    return engine;
}
