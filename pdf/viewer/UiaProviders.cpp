// The canvas's root provider, the document and page providers, and the functions that attach
// them to a viewer window. The text ranges are in UiaTextRange.cpp.
#include "pdf/viewer/UiaProviders.h"

#include "pdf/base/FileUtil.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/CanvasPaint.h"
#include "pdf/viewer/UiaShared.h"
#include "platform/core/LocalMemory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace uia_detail;

namespace uia_detail {

// The second number tells the elements of one window apart: 2 for the document, 3 for the message,
// the page number plus 100 for pages, and -1 downwards for links. Window handles have 32
// significant bits, so the cut loses nothing. Null when the array can't be made.
SAFEARRAY* MakeRuntimeId(HWND hwnd, int second)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 2);
    if (psa == nullptr) return nullptr;
    LONG values[2] = {static_cast<LONG>(reinterpret_cast<UINT_PTR>(hwnd) & 0xFFFFFFFFu), second};
    for (LONG i = 0; i < 2; ++i)
        SafeArrayPutElement(psa, &i, &values[i]);
    return psa;
}

// For VT_UNKNOWN the interface pointer itself is passed to SafeArrayPutElement, not its address as
// with the numbers above. The caller keeps its own references and has to release them.
SAFEARRAY* MakeUnknownArray(IUnknown* const* items, ULONG count)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, count);
    if (psa == nullptr) return nullptr;
    for (ULONG i = 0; i < count; ++i) {
        LONG index = static_cast<LONG>(i);
        // The array takes its own reference of each element.
        SafeArrayPutElement(psa, &index, items[i]);
    }
    return psa;
}

// Makes one range per page number. A count of 0 gives an empty array and succeeds; on failure
// pRetVal is left as the caller set it.
HRESULT PageTextRangeArray(TarvixUIAutomationDocumentProvider* doc, const int* pages, ULONG count,
                           SAFEARRAY** pRetVal)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, count);
    if (psa == nullptr) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < count; ++i) {
        auto* range = new TarvixUIAutomationTextRange(doc, pages[i]);
        LONG index = static_cast<LONG>(i);
        SafeArrayPutElement(psa, &index, static_cast<IUnknown*>(range));
        // Drops the reference the range was made with, so that the array's own is the one left.
        range->Release();
    }
    *pRetVal = psa;
    return S_OK;
}

} // namespace uia_detail

namespace {

// VARIANT_TRUE is -1, so a plain bool must not be stored in its place.
void SetBool(VARIANT* v, bool value)
{
    v->vt = VT_BOOL;
    v->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// The string belongs to the variant afterwards, and whoever receives it clears it. On failure the
// variant is left as it was, so callers set VT_EMPTY first.
HRESULT SetBstr(VARIANT* v, const WCHAR* text)
{
    BSTR b = SysAllocString(text);
    if (b == nullptr) return E_OUTOFMEMORY;
    v->vt = VT_BSTR;
    v->bstrVal = b;
    return S_OK;
}

// The canvas's client area on the screen.
bool CanvasScreenRect(HWND hwnd, RECT* rc)
{
    // A client rectangle starts at (0, 0), so moving it by the origin's screen position is enough:
    // 800 by 600 at (50, 80) becomes 50, 80, 850, 680. False when the window is gone.
    if (!IsWindow(hwnd) || !GetClientRect(hwnd, rc)) return false;
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    OffsetRect(rc, origin.x, origin.y);
    return true;
}

// The root's children in their order: the message, the document while one is loaded, and
// without one the links of the page shown (not counted).
std::vector<IRawElementProviderFragment*> ChildrenOf(const TarvixUIAutomationProvider* root)
{
    // Built anew on each call from what the root holds, so it can't go stale between calls. The
    // pointers are borrowed; a caller that hands one out adds a reference, as SiblingOf and the
    // root's Navigate do.
    std::vector<IRawElementProviderFragment*> children;
    if (TarvixUIAutomationMessageProvider* message = root->GetMessage())
        children.push_back(message);
    TarvixUIAutomationDocumentProvider* document = root->GetDocument();
    if (document != nullptr && document->IsDocumentLoaded())
        children.push_back(document);
    else
        for (TarvixUIAutomationStartItemProvider* item : root->StartItems())
            children.push_back(item);
    return children;
}

// The child beside self among the root's (direction: next or previous sibling), counted; null
// at either end.
IRawElementProviderFragment* SiblingOf(const TarvixUIAutomationProvider* root,
                                       const IRawElementProviderFragment* self,
                                       NavigateDirection direction)
{
    const std::vector<IRawElementProviderFragment*> children = ChildrenOf(root);
    auto at = std::find(children.begin(), children.end(), self);
    // An element that is no longer among the children, such as a link after a document was loaded,
    // has no siblings.
    if (at == children.end()) return nullptr;
    IRawElementProviderFragment* sibling = nullptr;
    if (direction == NavigateDirection_NextSibling && at + 1 != children.end())
        sibling = *(at + 1);
    else if (direction == NavigateDirection_PreviousSibling && at != children.begin())
        sibling = *(at - 1);
    if (sibling != nullptr) sibling->AddRef();
    return sibling;
}

// What the providers read of a display model.
class DisplayModelTextView final : public UiaTextView {
public:
    // The display model is borrowed: the view must be freed before it goes, which
    // ReleaseDocumentProvider does through FreeDocument.
    explicit DisplayModelTextView(DisplayModel* dm) : dm(dm) {}

    int PageCount() const override { return dm->PageCount(); }
    int CurrentPageNo() const override { return dm->CurrentPageNo(); }
    PageTextSource* TextCache() const override { return dm->TextCache(); }
    const WCHAR* FilePath() const override
    {
        const WCHAR* path = dm->engine->FileName();
        return path != nullptr ? path : u"";
    }
    bool PageRect(int pageNo, RectI* client) const override
    {
        PageInfo* info = dm->GetPageInfo(pageNo);
        if (info == nullptr) return false;
        *client = info->pageOnScreen;
        return true;
    }
    bool PageVisible(int pageNo) const override
    {
        PageInfo* info = dm->GetPageInfo(pageNo);
        // Being laid out is not enough: some part of the page has to be in view.
        return info != nullptr && info->shown && info->visibleRatio > 0;
    }
    RectI ToClient(int pageNo, RectI box) const override
    {
        // A page out of view gives an empty box instead of a position outside the canvas.
        if (!dm->PageShown(pageNo) || !dm->PageVisible(pageNo)) return RectI{};
        return dm->CvtToScreen(pageNo,
                               RectD{static_cast<double>(box.x), static_cast<double>(box.y),
                                     static_cast<double>(box.dx), static_cast<double>(box.dy)});
    }
    int PageAt(PointI client, PointD* onPage) const override
    {
        const int pageNo = dm->GetPageNoByPoint(client);
        // onPage is written just for a real page, so callers check the number before they use the
        // point.
        if (pageNo >= 1 && pageNo <= dm->PageCount()) *onPage = dm->CvtFromScreen(client, pageNo);
        return pageNo;
    }
    int ClosestGlyph(int pageNo, PointD onPage) const override
    {
        // A selection object of its own does the search, so the user's selection is not touched.
        TextSelection closest(dm->engine, dm->TextCache());
        return closest.FindClosestGlyph(pageNo, onPage.x, onPage.y);
    }
    void LineBoxes(int startPage, int startGlyph, int endPage, int endGlyph,
                   std::vector<int>* pages, std::vector<RectI>* boxes) const override
    {
        // Selects the range in a temporary object and copies the rectangles that come out, again
        // apart from what the user has selected. Pages and boxes stay parallel: entry i of one
        // goes with entry i of the other.
        TextSelection lines(dm->engine, dm->TextCache());
        lines.StartAt(startPage, startGlyph);
        lines.SelectUpTo(endPage, endGlyph);
        for (int i = 0; i < lines.result.len; ++i) {
            pages->push_back(lines.result.pages[i]);
            boxes->push_back(lines.result.rects[i]);
        }
    }
    // The live selection, unlike the temporary ones above; GetSelection reads its ends.
    TextSelection* Selection() const override { return dm->textSelection; }

private:
    DisplayModel* const dm;
};

} // namespace

std::unique_ptr<UiaTextView> NewDisplayModelTextView(DisplayModel* dm)
{
    return std::make_unique<DisplayModelTextView>(dm);
}

// --- Document provider -----------------------------------------------------------------------

TarvixUIAutomationDocumentProvider::TarvixUIAutomationDocumentProvider(
    HWND canvasHwnd, TarvixUIAutomationProvider* root)
    : canvasHwnd(canvasHwnd), root(root)
{
    // Document and root hold each other. The ring is opened by ReleaseDocumentProvider, which
    // takes the document out of the root; until then neither count reaches 0 by itself.
    root->AddRef();
}

TarvixUIAutomationDocumentProvider::~TarvixUIAutomationDocumentProvider()
{
    // The pages point back to this object without a reference, so they are cut off while it still
    // exists.
    FreeDocument();
    root->Release();
}

// Builds the pages as a linked list in page order, starting with 1, and takes over the view. A
// null view leaves the provider in its freed state. With no pages both ends of the list stay null.
void TarvixUIAutomationDocumentProvider::LoadDocument(std::unique_ptr<UiaTextView> newView)
{
    FreeDocument();
    if (newView == nullptr) return;
    TarvixUIAutomationPageProvider* prev = nullptr;
    for (int i = 1; i <= newView->PageCount(); ++i) {
        // The page gets plain pointers to the view and to this document, neither counted. Its
        // first reference belongs to this list and is dropped in FreeDocument.
        auto* page = new TarvixUIAutomationPageProvider(canvasHwnd, newView.get(), i, this);
        page->sibling_prev = prev;
        if (prev != nullptr)
            prev->sibling_next = page;
        else
            child_first = page;
        prev = page;
    }
    child_last = prev;
    // Moving the unique_ptr does not move the view itself, so the pointers given to the pages stay
    // good.
    view = std::move(newView);
    released = false;
}

// Cuts the provider off from its view and pages, while clients may still hold it or a page. The
// flag makes a second call do nothing, so the destructor can call it after ReleaseDocumentProvider
// already has.
void TarvixUIAutomationDocumentProvider::FreeDocument()
{
    if (released) return;
    released = true;
    view.reset();
    for (TarvixUIAutomationPageProvider* page = child_first; page != nullptr;) {
        // Read before Release, which may delete the page.
        TarvixUIAutomationPageProvider* next = page->sibling_next;
        // A page that a client still holds lives on after this. The flag is what keeps it from
        // using the view and the document it points to.
        page->released = true;
        page->Release();
        page = next;
    }
    child_first = nullptr;
    child_last = nullptr;
}

// Walks the list from the start. Null for a number outside the document and after FreeDocument,
// when the list is empty.
TarvixUIAutomationPageProvider* TarvixUIAutomationDocumentProvider::PageProvider(int pageNo) const
{
    for (TarvixUIAutomationPageProvider* page = child_first; page != nullptr;
         page = page->sibling_next)
        if (page->pageNum == pageNo) return page;
    return nullptr;
}

// The casts matter: with several base interfaces each has its own address within the object.
// IUnknown is answered through the same base each time, because COM clients compare that pointer
// to tell whether two elements are one. The result is counted for the caller.
HRESULT TarvixUIAutomationDocumentProvider::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IRawElementProviderFragment)
        *ppv = static_cast<IRawElementProviderFragment*>(this);
    else if (riid == IID_IRawElementProviderSimple)
        *ppv = static_cast<IRawElementProviderSimple*>(this);
    else if (riid == IID_ITextProvider)
        *ppv = static_cast<ITextProvider*>(this);
    else if (riid == IID_IAccIdentity)
        *ppv = static_cast<IAccIdentity*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG TarvixUIAutomationDocumentProvider::AddRef()
{
    return ++refCount;
}

ULONG TarvixUIAutomationDocumentProvider::Release()
{
    // The count is kept in a local, as the object may be gone by the time it is returned.
    ULONG left = --refCount;
    if (left == 0) delete this;
    return left;
}

HRESULT TarvixUIAutomationDocumentProvider::Navigate(NavigateDirection direction,
                                                     IRawElementProviderFragment** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    IRawElementProviderFragment* found = nullptr;
    switch (direction) {
    // The parent is answered even after FreeDocument, because the root is counted. The children
    // need a loaded document.
    case NavigateDirection_Parent: found = root; break;
    case NavigateDirection_NextSibling:
    case NavigateDirection_PreviousSibling: break;
    case NavigateDirection_FirstChild:
        if (!released) found = child_first;
        break;
    case NavigateDirection_LastChild:
        if (!released) found = child_last;
        break;
    default: return E_INVALIDARG;
    }
    if (found != nullptr) found->AddRef();
    *pRetVal = found;
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::GetRuntimeId(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = MakeRuntimeId(canvasHwnd, 2);
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarvixUIAutomationDocumentProvider::get_BoundingRectangle(UiaRect* pRetVal)
{
    // The document takes up the whole canvas, so it has the root's rectangle.
    return root->get_BoundingRectangle(pRetVal);
}

HRESULT TarvixUIAutomationDocumentProvider::GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::SetFocus()
{
    // Success without moving the focus.
    return S_OK;
}

HRESULT
TarvixUIAutomationDocumentProvider::get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    root->AddRef();
    *pRetVal = root;
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::get_ProviderOptions(ProviderOptions* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = ProviderOptions_ServerSideProvider;
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::GetPatternProvider(PATTERNID patternId,
                                                               IUnknown** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (patternId == UIA_TextPatternId) {
        AddRef();
        *pRetVal = static_cast<ITextProvider*>(this);
    }
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::GetPropertyValue(PROPERTYID propertyId,
                                                             VARIANT* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    // An empty variant with S_OK means that the provider has nothing to say about a property, and
    // UI Automation falls back to its default.
    pRetVal->vt = VT_EMPTY;
    // The name below comes from the view, which is gone once the document is freed.
    if (released) return E_FAIL;
    switch (propertyId) {
    case UIA_ControlTypePropertyId:
        pRetVal->vt = VT_I4;
        pRetVal->lVal = UIA_DocumentControlTypeId;
        return S_OK;
    // The name is what follows the last separator in the path: for "C:\books\a.pdf" it is "a.pdf".
    // A path without a separator is used whole.
    case UIA_NamePropertyId: {
        const WCHAR* path = view->FilePath();
        const WCHAR* name = path;
        for (const WCHAR* p = path; *p != 0; ++p)
            if (path::IsSep(*p)) name = p + 1;
        return SetBstr(pRetVal, name);
    }
    case UIA_AutomationIdPropertyId: return SetBstr(pRetVal, u"Document");
    case UIA_IsControlElementPropertyId:
    case UIA_IsContentElementPropertyId:
    case UIA_IsTextPatternAvailablePropertyId: SetBool(pRetVal, true); return S_OK;
    // The document is no window of its own; 0 says so.
    case UIA_NativeWindowHandlePropertyId:
        pRetVal->vt = VT_I4;
        pRetVal->lVal = 0;
        return S_OK;
    default: return S_OK;
    }
}

HRESULT
TarvixUIAutomationDocumentProvider::get_HostRawElementProvider(IRawElementProviderSimple** pRetVal)
{
    // Only the root stands for a window, so there is no host to name here.
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::GetSelection(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (released) return E_FAIL;
    // Three cases in order: the selected text; else the whole pages set through SelectPages; else
    // an empty range at the start of the current page, which tells a reader where the user is.
    // There is a range in each case.
    TarvixUIAutomationTextRange* range = nullptr;
    TextSelection* sel = view->Selection();
    int fromPage = -1, fromGlyph = 0, toPage = -1, toGlyph = 0;
    // Only a selection with something selected: a reset one keeps its old ends.
    if (sel != nullptr && sel->result.len > 0)
        sel->GetGlyphRange(&fromPage, &fromGlyph, &toPage, &toGlyph);
    // Reached for pages when there is no text selection, seen from the -1 left in fromPage or
    // toPage. With pages 2 to 4 selected the range goes from the start of page 2 to the end of the
    // text on page 4. The bounds are checked here because SelectPages does not know the page
    // count.
    const bool wholePages = (fromPage == -1 || toPage == -1) && selectedFirst >= 1 &&
                            selectedLast >= selectedFirst && selectedLast <= view->PageCount();
    if (wholePages) {
        int lastLength = 0;
        view->TextCache()->GetData(selectedLast, &lastLength);
        range = new TarvixUIAutomationTextRange(this, selectedFirst, 0, selectedLast, lastLength);
    } else if (fromPage == -1 || toPage == -1) {
        // The inner max keeps the upper bound from falling below 1, which std::clamp requires,
        // even for a document without pages.
        const int reading = std::clamp(view->CurrentPageNo(), 1, std::max(view->PageCount(), 1));
        range = new TarvixUIAutomationTextRange(this, reading, 0, reading, 0);
    } else
        range = new TarvixUIAutomationTextRange(this, fromPage, fromGlyph, toPage, toGlyph);
    IUnknown* item = range;
    *pRetVal = MakeUnknownArray(&item, 1);
    // The array holds the range now, if it could be made; if not, this frees the range.
    range->Release();
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Remembers whole pages for GetSelection and tells whether that changed, so that OnPagesSelected
// raises no event for the same pages again. A first page below 1 clears both ends: (0, 5) is
// stored as (-1, -1).
bool TarvixUIAutomationDocumentProvider::SelectPages(int first, int last)
{
    if (first < 1) first = last = -1;
    if (first == selectedFirst && last == selectedLast) return false;
    selectedFirst = first;
    selectedLast = last;
    return true;
}

HRESULT TarvixUIAutomationDocumentProvider::GetVisibleRanges(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (released) return E_FAIL;
    Vec<int> visible;
    // One range per page, each for the whole page even when just part of it is in view. With no
    // page visible the client gets an empty array.
    for (int pageNo = 1; pageNo <= view->PageCount(); ++pageNo)
        if (view->PageVisible(pageNo)) visible.Append(pageNo);
    return PageTextRangeArray(this, visible.LendData(), static_cast<ULONG>(visible.Size()),
                              pRetVal);
}

HRESULT TarvixUIAutomationDocumentProvider::RangeFromChild(IRawElementProviderSimple* childElement,
                                                           ITextRangeProvider** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (released) return E_FAIL;
    // The client may pass an element of another provider or null; the cast then gives null and the
    // call is refused.
    auto* page = dynamic_cast<TarvixUIAutomationPageProvider*>(childElement);
    // Asking for the page by its number and comparing the object refuses pages of another document
    // or of an earlier load.
    if (page == nullptr || PageProvider(page->GetPageNum()) != page) return E_INVALIDARG;
    *pRetVal = new TarvixUIAutomationTextRange(this, page->GetPageNum());
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::RangeFromPoint(UiaPoint point,
                                                           ITextRangeProvider** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (released) return E_FAIL;
    // Screen coordinates come as doubles and are cut to whole pixels, then moved into the canvas,
    // which is what PageAt expects.
    POINT pt{static_cast<LONG>(point.x), static_cast<LONG>(point.y)};
    ScreenToClient(canvasHwnd, &pt);
    PointD at;
    const int pageNo = view->PageAt(PointI{pt.x, pt.y}, &at);
    PageTextSource* source = view->TextCache();
    if (pageNo < 1 || pageNo > view->PageCount() || source == nullptr) return E_INVALIDARG;
    // The middle of the pixel, which at a small zoom spans a good part of a narrow glyph.
    PointD next;
    // Takes the mean of this pixel's corner and the next one's. If a pixel spans 4 page units, the
    // corners (100, 200) and (104, 204) give (102, 202). At the edge of a page the next pixel can
    // belong to another page or to none, and the corner itself is used.
    if (view->PageAt(PointI{pt.x + 1, pt.y + 1}, &next) == pageNo)
        at = PointD{(at.x + next.x) / 2, (at.y + next.y) / 2};
    int len = 0;
    RectI* coords = nullptr;
    source->GetData(pageNo, &len, &coords);
    // The character whose box holds the point; where boxes overlap (they are whole units, so
    // a narrow glyph's is wider than its ink) the one whose middle is nearest. Else where a
    // selection from there would start.
    int glyph = -1;
    // Squared distance to the middle of the best box so far; it has no meaning while glyph is
    // still -1.
    double nearest = 0;
    for (int i = 0; coords != nullptr && i < len; ++i) {
        const RectI& r = coords[i];
        // The left and top edges belong to a box, the right and bottom ones do not, so boxes that
        // merely touch don't both match. Boxes without width, such as an e-book's line breaks, are
        // passed over.
        if (r.dx <= 0 || at.x < r.x || at.x >= r.x + r.dx || at.y < r.y || at.y >= r.y + r.dy)
            continue;
        // Of two boxes in a line, at 10 and at 14 and both 6 wide, the point 15.5 lies in both.
        // The middles are 13 and 17, so it is 2.5 from the first and 1.5 from the second, and the
        // second one wins.
        const double dx = at.x - (r.x + r.dx / 2.0), dy = at.y - (r.y + r.dy / 2.0);
        const double distance = dx * dx + dy * dy;
        if (glyph < 0 || distance < nearest) {
            glyph = i;
            nearest = distance;
        }
    }
    // The point is on no character, in a margin for example, or the page has no text. The range
    // made from the place is empty: it starts and ends there.
    if (glyph < 0) glyph = view->ClosestGlyph(pageNo, at);
    *pRetVal = new TarvixUIAutomationTextRange(this, pageNo, glyph, pageNo, glyph);
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::get_DocumentRange(ITextRangeProvider** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (released) return E_FAIL;
    // The range ends after the last character of the last page, so the length of that page's text
    // alone is needed. Without a text source it stays 0.
    int last = view->PageCount();
    int lastLen = 0;
    if (PageTextSource* text = view->TextCache()) text->GetData(last, &lastLen);
    *pRetVal = new TarvixUIAutomationTextRange(this, 1, 0, last, lastLen);
    return S_OK;
}

HRESULT
TarvixUIAutomationDocumentProvider::get_SupportedTextSelection(SupportedTextSelection* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = SupportedTextSelection_Single;
    return S_OK;
}

HRESULT TarvixUIAutomationDocumentProvider::GetIdentityString(DWORD dwIDChild, BYTE** ppIDString,
                                                              DWORD* pdwIDStringLen)
{
    // Both results are cleared before the first check that can fail, so a client sees no leftover
    // pointer or length.
    if (ppIDString == nullptr || pdwIDStringLen == nullptr) return E_POINTER;
    *ppIDString = nullptr;
    *pdwIDStringLen = 0;
    if (released) return E_FAIL;
    // Child id n names page n + 1; the last id cannot name a page (n + 1 would wrap to 0).
    if (dwIDChild >= static_cast<DWORD>(view->PageCount())) return E_FAIL;
    TarvixUIAutomationPageProvider* page = PageProvider(static_cast<int>(dwIDChild) + 1);
    if (page == nullptr) return E_FAIL;
    auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(void*)));
    if (buffer == nullptr) return E_OUTOFMEMORY;
    std::memcpy(buffer, &page, sizeof(void*));
    *ppIDString = buffer;
    *pdwIDStringLen = sizeof(void*);
    return S_OK;
}

// --- Page provider ---------------------------------------------------------------------------

TarvixUIAutomationPageProvider::TarvixUIAutomationPageProvider(
    HWND canvasHwnd, UiaTextView* view, int pageNum, TarvixUIAutomationDocumentProvider* root)
    : canvasHwnd(canvasHwnd), pageNum(pageNum), view(view), root(root)
{
}

HRESULT TarvixUIAutomationPageProvider::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IRawElementProviderFragment)
        *ppv = static_cast<IRawElementProviderFragment*>(this);
    else if (riid == IID_IRawElementProviderSimple)
        *ppv = static_cast<IRawElementProviderSimple*>(this);
    else if (riid == IID_IValueProvider)
        *ppv = static_cast<IValueProvider*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG TarvixUIAutomationPageProvider::AddRef()
{
    return ++refCount;
}

ULONG TarvixUIAutomationPageProvider::Release()
{
    ULONG left = --refCount;
    if (left == 0) delete this;
    return left;
}

HRESULT TarvixUIAutomationPageProvider::Navigate(NavigateDirection direction,
                                                 IRawElementProviderFragment** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    // Must come before the parent and the neighbours are touched: after FreeDocument they are
    // plain pointers to objects that may be gone.
    if (released) return E_FAIL;
    IRawElementProviderFragment* found = nullptr;
    switch (direction) {
    case NavigateDirection_Parent: found = root; break;
    case NavigateDirection_NextSibling: found = sibling_next; break;
    case NavigateDirection_PreviousSibling: found = sibling_prev; break;
    // A page has no child elements; its text is reached through ranges and through its value.
    case NavigateDirection_FirstChild:
    case NavigateDirection_LastChild: break;
    default: return E_INVALIDARG;
    }
    if (found != nullptr) found->AddRef();
    *pRetVal = found;
    return S_OK;
}

HRESULT TarvixUIAutomationPageProvider::GetRuntimeId(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = MakeRuntimeId(canvasHwnd, pageNum + 100);
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarvixUIAutomationPageProvider::get_BoundingRectangle(UiaRect* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = UiaRect{0, 0, 0, 0};
    if (released) return E_FAIL;
    RectI r;
    // The view answers in canvas coordinates, so the canvas origin is added below to get to the
    // screen. The size is the same in both.
    if (!view->PageRect(pageNum, &r)) return E_FAIL;
    POINT origin{0, 0};
    ClientToScreen(canvasHwnd, &origin);
    *pRetVal = UiaRect{static_cast<double>(r.x + origin.x), static_cast<double>(r.y + origin.y),
                       static_cast<double>(r.dx), static_cast<double>(r.dy)};
    return S_OK;
}

HRESULT TarvixUIAutomationPageProvider::GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationPageProvider::SetFocus()
{
    return S_OK;
}

HRESULT TarvixUIAutomationPageProvider::get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    // The document is not counted by its pages, so it must not be asked once this page is cut off.
    if (released) return E_FAIL;
    return root->get_FragmentRoot(pRetVal);
}

HRESULT TarvixUIAutomationPageProvider::get_ProviderOptions(ProviderOptions* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = ProviderOptions_ServerSideProvider;
    return S_OK;
}

HRESULT TarvixUIAutomationPageProvider::GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (patternId == UIA_ValuePatternId) {
        // The pointer handed out counts as a reference of its own, which the client releases.
        AddRef();
        *pRetVal = static_cast<IValueProvider*>(this);
    }
    return S_OK;
}

HRESULT TarvixUIAutomationPageProvider::GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    pRetVal->vt = VT_EMPTY;
    // The name needs just the number, so it is answered even for a page that was cut off.
    if (propertyId == UIA_NamePropertyId) {
        char16_t name[32];
        char narrow[32];
        int n = std::snprintf(narrow, sizeof narrow, "Page %d", pageNum);
        // Runs up to n itself, so the closing zero is copied too. Widening character by character
        // is enough because the text is plain ASCII; the longest number fits well within 32.
        for (int i = 0; i <= n; ++i)
            name[i] = static_cast<char16_t>(narrow[i]);
        return SetBstr(pRetVal, name);
    }
    if (propertyId == UIA_IsValuePatternAvailablePropertyId) SetBool(pRetVal, true);
    // Off the screen while no part of it is in view.
    if (propertyId == UIA_IsOffscreenPropertyId && !released)
        SetBool(pRetVal, !view->PageVisible(pageNum));
    return S_OK;
}

HRESULT
TarvixUIAutomationPageProvider::get_HostRawElementProvider(IRawElementProviderSimple** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationPageProvider::SetValue(LPCWSTR /*val*/)
{
    // The text is there to be read. get_IsReadOnly says the same.
    return E_ACCESSDENIED;
}

HRESULT TarvixUIAutomationPageProvider::get_Value(BSTR* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (released) return E_FAIL;
    // The length is passed on when the string is made, so the value does not depend on a closing
    // zero. The text stays with the source and the client gets a copy.
    PageTextSource* source = view->TextCache();
    int len = 0;
    const WCHAR* text = source != nullptr ? source->GetData(pageNum, &len) : nullptr;
    // A page without text has no value (a null BSTR reads as empty).
    if (text == nullptr || len <= 0) return S_OK;
    *pRetVal = SysAllocStringLen(text, static_cast<UINT>(len));
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarvixUIAutomationPageProvider::get_IsReadOnly(BOOL* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = TRUE;
    return S_OK;
}

// --- Message in place of a document ----------------------------------------------------------

TarvixUIAutomationMessageProvider::TarvixUIAutomationMessageProvider(
    TarvixUIAutomationProvider* root, const WCHAR* text)
    : root(root), text(text != nullptr ? text : u"")
{
    // The message and the root hold each other; SetMessage or the window slot's Release opens the
    // ring.
    root->AddRef();
}

TarvixUIAutomationMessageProvider::~TarvixUIAutomationMessageProvider()
{
    root->Release();
}

HRESULT TarvixUIAutomationMessageProvider::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Here IUnknown goes through the simple provider. Which base is used is free, as long as the
    // answer stays the same one for an object.
    if (riid == IID_IUnknown || riid == IID_IRawElementProviderSimple)
        *ppv = static_cast<IRawElementProviderSimple*>(this);
    else if (riid == IID_IRawElementProviderFragment)
        *ppv = static_cast<IRawElementProviderFragment*>(this);
    else if (riid == IID_IValueProvider)
        *ppv = static_cast<IValueProvider*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG TarvixUIAutomationMessageProvider::AddRef()
{
    return ++refCount;
}

ULONG TarvixUIAutomationMessageProvider::Release()
{
    ULONG left = --refCount;
    if (left == 0) delete this;
    return left;
}

HRESULT TarvixUIAutomationMessageProvider::Navigate(NavigateDirection direction,
                                                    IRawElementProviderFragment** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    // After Withdraw the element has no place in the tree, so it answers success with null.
    if (released) return S_OK;
    if (direction == NavigateDirection_Parent) {
        root->AddRef();
        *pRetVal = static_cast<IRawElementProviderFragment*>(root);
    } else if (direction == NavigateDirection_NextSibling ||
               direction == NavigateDirection_PreviousSibling) {
        *pRetVal = SiblingOf(root, this, direction);
    } else if (direction < NavigateDirection_Parent || direction > NavigateDirection_LastChild) {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT TarvixUIAutomationMessageProvider::GetRuntimeId(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = MakeRuntimeId(root->CanvasHwnd(), 3);
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarvixUIAutomationMessageProvider::get_BoundingRectangle(UiaRect* pRetVal)
{
    // The message is drawn across the canvas.
    return root->get_BoundingRectangle(pRetVal);
}

HRESULT TarvixUIAutomationMessageProvider::GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationMessageProvider::SetFocus()
{
    return S_OK;
}

HRESULT
TarvixUIAutomationMessageProvider::get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    root->AddRef();
    *pRetVal = root;
    return S_OK;
}

HRESULT TarvixUIAutomationMessageProvider::get_ProviderOptions(ProviderOptions* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = ProviderOptions_ServerSideProvider;
    return S_OK;
}

HRESULT TarvixUIAutomationMessageProvider::GetPatternProvider(PATTERNID patternId,
                                                              IUnknown** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (patternId == UIA_ValuePatternId) {
        // Any base will do here: the client asks the returned object for IValueProvider, and
        // QueryInterface knows it.
        AddRef();
        *pRetVal = static_cast<IRawElementProviderSimple*>(this);
    }
    return S_OK;
}

HRESULT TarvixUIAutomationMessageProvider::GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    pRetVal->vt = VT_EMPTY;
    switch (propertyId) {
    case UIA_ControlTypePropertyId:
        pRetVal->vt = VT_I4;
        pRetVal->lVal = UIA_TextControlTypeId;
        break;
    // Assertive asks a reader to speak the text at once, not when it next falls silent.
    case UIA_LiveSettingPropertyId:
        pRetVal->vt = VT_I4;
        pRetVal->lVal = Assertive;
        break;
    // The text is the element's own copy, so name and value are still answered when a client keeps
    // the element after it was withdrawn.
    case UIA_NamePropertyId: return SetBstr(pRetVal, text.c_str());
    case UIA_AutomationIdPropertyId: return SetBstr(pRetVal, u"Message");
    case UIA_IsKeyboardFocusablePropertyId:
    case UIA_IsControlElementPropertyId:
    case UIA_IsContentElementPropertyId:
    case UIA_IsValuePatternAvailablePropertyId: SetBool(pRetVal, true); break;
    default: break;
    }
    return S_OK;
}

HRESULT
TarvixUIAutomationMessageProvider::get_HostRawElementProvider(IRawElementProviderSimple** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationMessageProvider::SetValue(LPCWSTR /*val*/)
{
    // The message can't be changed by a client, as get_IsReadOnly tells it.
    return E_ACCESSDENIED;
}

HRESULT TarvixUIAutomationMessageProvider::get_Value(BSTR* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarvixUIAutomationMessageProvider::get_IsReadOnly(BOOL* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = TRUE;
    return S_OK;
}

// --- Links of the page shown without a document ---------------------------------------------

namespace {

// A link's action, run from the window's queue once the client's call has returned: the
// window still shows that link, with the keys put on it first.
class ActivateStartLinkTask final : public UITask {
public:
    ActivateStartLinkTask(HWND canvas, int index, std::u16string target)
        : canvas(canvas), index(index), target(std::move(target))
    {
        name = "ActivateStartLinkTask";
    }
    void Execute() override
    {
        // The window is looked up again by its handle and not kept as a pointer, since it may have
        // been closed while the task waited in the queue.
        WindowInfo* win = FindWindowInfoByHwnd(canvas);
        // A document may have been opened or the links replaced since Invoke. Place and target
        // both have to match still, or the task does nothing; the index is tested below 0 before
        // the cast to an unsigned type.
        if (win == nullptr || win->hwndCanvas != canvas || win->dm != nullptr || index < 0 ||
            static_cast<size_t>(index) >= win->staticLinks.Size() ||
            !str::Eq(win->staticLinks.At(static_cast<size_t>(index)).target, target.c_str()))
            return;
        win->startPageFocus = index;
        // The target passed on is the task's copy, so it stays good even if the click makes the
        // window replace its links.
        gCanvasInputHooks.startPageLinkClicked(win, target.c_str());
    }

private:
    const HWND canvas;
    const int index;
    const std::u16string target;
};

} // namespace

TarvixUIAutomationStartItemProvider::TarvixUIAutomationStartItemProvider(
    TarvixUIAutomationProvider* root, int index, const WCHAR* target, const WCHAR* name)
    : root(root), index(index), target(target != nullptr ? target : u""),
      name(name != nullptr ? name : u"")
{
    // Holding the root keeps LinkWindow able to ask it for the canvas, even for a client that held
    // on to a link after it was withdrawn.
    root->AddRef();
}

TarvixUIAutomationStartItemProvider::~TarvixUIAutomationStartItemProvider()
{
    root->Release();
}

WindowInfo* TarvixUIAutomationStartItemProvider::LinkWindow() const
{
    // The one test for whether this element still stands for something on the screen: not
    // withdrawn, the window there with no document, and the link at the same place with the same
    // target. Rectangle, focus, the focus property and Invoke all go through it, and null means
    // the link is gone.
    if (released) return nullptr;
    WindowInfo* win = FindWindowInfoByHwnd(root->CanvasHwnd());
    if (win == nullptr || win->hwndCanvas != root->CanvasHwnd() || win->dm != nullptr ||
        static_cast<size_t>(index) >= win->staticLinks.Size() ||
        !str::Eq(win->staticLinks.At(static_cast<size_t>(index)).target, target.c_str()))
        return nullptr;
    return win;
}

HRESULT TarvixUIAutomationStartItemProvider::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IRawElementProviderSimple)
        *ppv = static_cast<IRawElementProviderSimple*>(this);
    else if (riid == IID_IRawElementProviderFragment)
        *ppv = static_cast<IRawElementProviderFragment*>(this);
    else if (riid == IID_IInvokeProvider)
        *ppv = static_cast<IInvokeProvider*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG TarvixUIAutomationStartItemProvider::AddRef()
{
    return ++refCount;
}

ULONG TarvixUIAutomationStartItemProvider::Release()
{
    ULONG left = --refCount;
    if (left == 0) delete this;
    return left;
}

HRESULT TarvixUIAutomationStartItemProvider::Navigate(NavigateDirection direction,
                                                      IRawElementProviderFragment** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    // Checked before the withdrawn state, so a direction that doesn't exist is refused in both
    // cases.
    if (direction < NavigateDirection_Parent || direction > NavigateDirection_LastChild)
        return E_INVALIDARG;
    if (released) return S_OK;
    if (direction == NavigateDirection_Parent) {
        root->AddRef();
        *pRetVal = static_cast<IRawElementProviderFragment*>(root);
    } else if (direction == NavigateDirection_NextSibling ||
               direction == NavigateDirection_PreviousSibling) {
        *pRetVal = SiblingOf(root, this, direction);
    }
    return S_OK;
}

HRESULT TarvixUIAutomationStartItemProvider::GetRuntimeId(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    // Apart from the document's, the message's and the pages' ids, which are positive.
    *pRetVal = MakeRuntimeId(root->CanvasHwnd(), -1 - index);
    return *pRetVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarvixUIAutomationStartItemProvider::get_BoundingRectangle(UiaRect* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = UiaRect{0, 0, 0, 0};
    WindowInfo* win = LinkWindow();
    // A link that is gone has an empty rectangle, not an error.
    if (win == nullptr) return S_OK;
    // Read from the window at each call, so a link that moved with the layout gives its new place
    // without new providers.
    const RectI r = win->staticLinks.At(static_cast<size_t>(index)).rect;
    POINT origin{0, 0};
    ClientToScreen(win->hwndCanvas, &origin);
    *pRetVal = UiaRect{static_cast<double>(origin.x) + r.x, static_cast<double>(origin.y) + r.y,
                       static_cast<double>(r.dx), static_cast<double>(r.dy)};
    return S_OK;
}

HRESULT TarvixUIAutomationStartItemProvider::GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationStartItemProvider::SetFocus()
{
    WindowInfo* win = LinkWindow();
    if (win == nullptr) return E_FAIL;
    ::SetFocus(win->hwndFrame);
    // The keyboard focus goes to the frame, since a link is no window; startPageFocus names the
    // link within it. Repainting and the event are left out when that link was the chosen one
    // already.
    if (win->startPageFocus != index) {
        win->startPageFocus = index;
        InvalidateRect(win->hwndCanvas, nullptr, FALSE);
        uia::OnStartPageFocus(win);
    }
    return S_OK;
}

HRESULT
TarvixUIAutomationStartItemProvider::get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    root->AddRef();
    *pRetVal = root;
    return S_OK;
}

HRESULT TarvixUIAutomationStartItemProvider::get_ProviderOptions(ProviderOptions* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = ProviderOptions_ServerSideProvider;
    return S_OK;
}

HRESULT TarvixUIAutomationStartItemProvider::GetPatternProvider(PATTERNID patternId,
                                                                IUnknown** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    if (patternId == UIA_InvokePatternId) {
        AddRef();
        *pRetVal = static_cast<IRawElementProviderSimple*>(this);
    }
    return S_OK;
}

HRESULT TarvixUIAutomationStartItemProvider::GetPropertyValue(PROPERTYID propertyId,
                                                              VARIANT* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    pRetVal->vt = VT_EMPTY;
    switch (propertyId) {
    case UIA_ControlTypePropertyId:
        pRetVal->vt = VT_I4;
        // A document of the list, or a command written as a link.
        pRetVal->lVal = target.empty() || target[0] == u'<' ? UIA_HyperlinkControlTypeId
                                                            : UIA_ListItemControlTypeId;
        break;
    case UIA_NamePropertyId: return SetBstr(pRetVal, name.c_str());
    case UIA_HasKeyboardFocusPropertyId: {
        // Both halves are needed: this link is the chosen one, and the keys really go to the
        // frame. The root's GetFocus relies on this answer.
        WindowInfo* win = LinkWindow();
        SetBool(pRetVal,
                win != nullptr && win->startPageFocus == index && GetFocus() == win->hwndFrame);
        break;
    }
    case UIA_IsOffscreenPropertyId: SetBool(pRetVal, LinkWindow() == nullptr); break;
    case UIA_IsEnabledPropertyId:
    case UIA_IsKeyboardFocusablePropertyId:
    case UIA_IsControlElementPropertyId:
    case UIA_IsContentElementPropertyId: SetBool(pRetVal, true); break;
    default: break;
    }
    return S_OK;
}

HRESULT
TarvixUIAutomationStartItemProvider::get_HostRawElementProvider(IRawElementProviderSimple** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationStartItemProvider::Invoke()
{
    // Tested now so the client learns that the link is gone, and again when the task runs, as
    // things may change in between.
    if (LinkWindow() == nullptr) return E_FAIL;
    // Opening a document or a dialog runs loops of its own: not inside the client's call.
    uitask::Post(new ActivateStartLinkTask(root->CanvasHwnd(), index, target));
    return S_OK;
}

// --- Root provider ---------------------------------------------------------------------------

TarvixUIAutomationProvider::TarvixUIAutomationProvider(HWND canvasHwnd) : canvasHwnd(canvasHwnd) {}

TarvixUIAutomationProvider::~TarvixUIAutomationProvider()
{
    if (document != nullptr) document->Release();
}

// Takes over the links of the page and tells whether they changed, which is when callers raise
// their event. Equal targets in the same order keep the present elements, so what clients hold
// stays valid; positions don't matter, as they are read from the window. An empty list removes the
// elements.
bool TarvixUIAutomationProvider::SetStartLinks(const Vec<StaticLinkInfo>& links)
{
    bool same = links.Size() == startItems.size();
    for (size_t i = 0; same && i < links.Size(); ++i)
        same = str::Eq(links.At(i).target, startItems[i]->Target().c_str());
    if (same) return false;
    for (TarvixUIAutomationStartItemProvider* item : startItems) {
        // Withdraw comes before Release, because a client's own reference may keep the element
        // alive.
        item->Withdraw();
        item->Release();
    }
    startItems.clear();
    for (size_t i = 0; i < links.Size(); ++i) {
        const StaticLinkInfo& link = links.At(i);
        // A command is named by its tip, and a document by the file-name part of its path. For
        // "C:\docs\a.pdf" that is "a.pdf".
        const bool command = link.target == nullptr || link.target[0] == u'<';
        startItems.push_back(new TarvixUIAutomationStartItemProvider(
            this, static_cast<int>(i), link.target,
            command ? link.infotip : PathFileNamePart(link.target)));
    }
    return true;
}

// Null and empty text both mean no message. The result tells whether anything changed: clearing
// when there is none, or setting the same text again, gives false, and TellLoadFailure then stays
// silent.
bool TarvixUIAutomationProvider::SetMessage(const WCHAR* text)
{
    const bool wanted = text != nullptr && *text != 0;
    if (!wanted && message == nullptr) return false;
    if (wanted && message != nullptr && message->Text() == text) return false;
    // A changed text gets a new element, not a new text in the old one, so the old element keeps
    // saying what it said.
    if (message != nullptr) {
        message->Withdraw();
        message->Release();
        message = nullptr;
    }
    if (wanted) message = new TarvixUIAutomationMessageProvider(this, text);
    return true;
}

TarvixUIAutomationProvider* TarvixUIAutomationProvider::FromWindow(WindowUiaProvider* slot)
{
    // The window stores the inner slot object, not the root. The cast gives null both for an empty
    // slot and for one that belongs to another kind of provider, so callers need one check.
    auto* own = dynamic_cast<WindowSlot*>(slot);
    return own != nullptr ? own->Owner() : nullptr;
}

void TarvixUIAutomationProvider::WindowSlot::OnDocumentUnload()
{
    // The root stays with the window and just its document and message go. A next document can
    // then be attached to the same root.
    uia::ReleaseDocumentProvider(owner);
    uia::TellLoadFailure(owner, nullptr);
}

ULONG TarvixUIAutomationProvider::WindowSlot::Release()
{
    // The document holds the root as well, so it has to go before the last line can free the root.
    uia::ReleaseDocumentProvider(owner);
    // The message and the links hold the root: they go first.
    owner->SetMessage(nullptr);
    owner->SetStartLinks(Vec<StaticLinkInfo>());
    // The call with no provider tells UI Automation to let go of what it keeps for this window. It
    // needs the owner's canvas handle and so has to come before the owner is released.
    if (auto returnProvider = ReturnRawElementProvider())
        returnProvider(owner->CanvasHwnd(), 0, 0, nullptr);
    // Gives back the reference the root was made with, which the window's slot stood for. A client
    // may still hold the root, which then lives on.
    return owner->Release();
}

HRESULT TarvixUIAutomationProvider::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IRawElementProviderFragmentRoot)
        *ppv = static_cast<IRawElementProviderFragmentRoot*>(this);
    else if (riid == IID_IRawElementProviderFragment)
        *ppv = static_cast<IRawElementProviderFragment*>(this);
    else if (riid == IID_IRawElementProviderSimple)
        *ppv = static_cast<IRawElementProviderSimple*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG TarvixUIAutomationProvider::AddRef()
{
    return ++refCount;
}

ULONG TarvixUIAutomationProvider::Release()
{
    ULONG left = --refCount;
    if (left == 0) delete this;
    return left;
}

HRESULT TarvixUIAutomationProvider::ElementProviderFromPoint(double /*x*/, double /*y*/,
                                                             IRawElementProviderFragment** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    // No child is named for a point; the client gets success and null.
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::GetFocus(IRawElementProviderFragment** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    // The focus is found by asking each link, so the rule stays in one place. At most one can say
    // yes, as the links have different indexes and the window has one startPageFocus. A variant
    // holding a bool needs no clearing.
    for (TarvixUIAutomationStartItemProvider* item : startItems) {
        VARIANT focused;
        VariantInit(&focused);
        item->GetPropertyValue(UIA_HasKeyboardFocusPropertyId, &focused);
        if (focused.vt == VT_BOOL && focused.boolVal != VARIANT_FALSE) {
            item->AddRef();
            *pRetVal = item;
        }
    }
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::Navigate(NavigateDirection direction,
                                             IRawElementProviderFragment** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    switch (direction) {
    // What lies around the root is known from its host window, so it names no parent or siblings
    // itself.
    case NavigateDirection_Parent:
    case NavigateDirection_NextSibling:
    case NavigateDirection_PreviousSibling: return S_OK;
    case NavigateDirection_FirstChild:
    case NavigateDirection_LastChild: {
        // The same list that SiblingOf searches, so going in from either end and stepping along
        // agree. The pointers in it are borrowed, hence the AddRef on the one handed out.
        const std::vector<IRawElementProviderFragment*> children = ChildrenOf(this);
        if (!children.empty()) {
            *pRetVal =
                direction == NavigateDirection_FirstChild ? children.front() : children.back();
            (*pRetVal)->AddRef();
        }
        return S_OK;
    }
    default: return E_INVALIDARG;
    }
}

HRESULT TarvixUIAutomationProvider::GetRuntimeId(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    // A root hosted by a window is known by the window's own id.
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::get_BoundingRectangle(UiaRect* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = UiaRect{0, 0, 0, 0};
    RECT rc;
    if (!CanvasScreenRect(canvasHwnd, &rc)) return E_FAIL;
    *pRetVal =
        UiaRect{static_cast<double>(rc.left), static_cast<double>(rc.top),
                static_cast<double>(rc.right - rc.left), static_cast<double>(rc.bottom - rc.top)};
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::SetFocus()
{
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    AddRef();
    *pRetVal = this;
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::get_ProviderOptions(ProviderOptions* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = ProviderOptions_ServerSideProvider;
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::GetPatternProvider(PATTERNID /*patternId*/, IUnknown** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::GetPropertyValue(PROPERTYID /*propertyId*/, VARIANT* pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    // The host (the canvas window) answers for the root.
    pRetVal->vt = VT_EMPTY;
    return S_OK;
}

HRESULT TarvixUIAutomationProvider::get_HostRawElementProvider(IRawElementProviderSimple** pRetVal)
{
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    auto hostProvider = HostProviderFromHwnd();
    // UI Automation's own provider for the canvas window fills in what the root leaves empty. When
    // the function is not available the result is null with success.
    return hostProvider != nullptr ? hostProvider(canvasHwnd, pRetVal) : S_OK;
}

// --- Attaching the providers to a window -----------------------------------------------------

namespace uia {

void CreateDocumentProvider(TarvixUIAutomationProvider* root, DisplayModel* dm)
{
    if (dm != nullptr) CreateDocumentProvider(root, NewDisplayModelTextView(dm));
}

void CreateDocumentProvider(TarvixUIAutomationProvider* root, std::unique_ptr<UiaTextView> view)
{
    if (root == nullptr || view == nullptr) return;
    // The order matters: the old document, the message and the links go first, since a loaded
    // document stands in their place. The event comes last, when the new pages are there, so a
    // client that reads the tree on hearing it finds them.
    ReleaseDocumentProvider(root);
    root->SetMessage(nullptr);
    root->SetStartLinks(Vec<StaticLinkInfo>());
    auto* document = new TarvixUIAutomationDocumentProvider(root->CanvasHwnd(), root);
    // The reference from new passes to the root here; ReleaseDocumentProvider gives it back.
    root->SetDocument(document);
    document->LoadDocument(std::move(view));
    // When a document was replaced, ReleaseDocumentProvider has raised the same event before this
    // one.
    if (auto raise = RaiseStructureChangedEvent())
        raise(root, StructureChangeType_ChildrenInvalidated, nullptr, 0);
}

void ReleaseDocumentProvider(TarvixUIAutomationProvider* root)
{
    if (root == nullptr || root->GetDocument() == nullptr) return;
    TarvixUIAutomationDocumentProvider* document = root->GetDocument();
    // Freed first, so that a client which still holds the document gets errors and not a view
    // whose display model may be going. The root forgets the pointer before the reference is
    // dropped, and the event follows when the child is out of the tree.
    document->FreeDocument();
    root->SetDocument(nullptr);
    document->Release();
    if (auto raise = RaiseStructureChangedEvent())
        raise(root, StructureChangeType_ChildrenInvalidated, nullptr, 0);
}

LRESULT OnGetObject(WindowInfo* win, HWND hwnd, WPARAM wParam, LPARAM lParam)
{
    // Other object ids go to the default handling. The cast compares 32 bits, because the id is
    // negative and may come without its sign extended to the full width of lParam.
    if (win != nullptr && hwnd == win->hwndCanvas && static_cast<LONG>(lParam) == UiaRootObjectId) {
        if (auto returnProvider = ReturnRawElementProvider()) {
            TarvixUIAutomationProvider* root = nullptr;
            // Providers are made at the first request, so a window no client asks about has none,
            // and the functions below return early for it.
            if (win->uiaProvider == nullptr) {
                root = new TarvixUIAutomationProvider(hwnd);
                // Stored before OnLoadFailed is called, which finds the root through this slot.
                win->uiaProvider = root->window();
                if (win->dm != nullptr) {
                    CreateDocumentProvider(root, win->dm);
                } else {
                    root->SetStartLinks(win->staticLinks);
                    OnLoadFailed(win);
                }
            } else {
                root = TarvixUIAutomationProvider::FromWindow(win->uiaProvider);
            }
            // Null when the slot belongs to another kind of provider; the default handling answers
            // then.
            if (root != nullptr)
                return returnProvider(hwnd, wParam, lParam,
                                      static_cast<IRawElementProviderSimple*>(root));
        }
    }
    return DefWindowProcW(hwnd, WM_GETOBJECT, wParam, lParam);
}

void TellLoadFailure(TarvixUIAutomationProvider* root, const WCHAR* text)
{
    // A null text takes the message away. Then the event for the changed children is raised but
    // not the one for the focus, as there is no message left to go to.
    if (root == nullptr || !root->SetMessage(text)) return;
    if (auto raise = RaiseStructureChangedEvent())
        raise(root, StructureChangeType_ChildrenInvalidated, nullptr, 0);
    // Heard at once: the focus goes to the message.
    if (TarvixUIAutomationMessageProvider* message = root->GetMessage())
        if (auto raise = RaiseAutomationEvent())
            raise(static_cast<IRawElementProviderSimple*>(message),
                  UIA_AutomationFocusChangedEventId);
}

void OnLoadFailed(WindowInfo* win, const WCHAR* text)
{
    TarvixUIAutomationProvider* root =
        win != nullptr ? TarvixUIAutomationProvider::FromWindow(win->uiaProvider) : nullptr;
    if (root == nullptr) return;
    std::unique_ptr<WCHAR, decltype(&std::free)> painted(nullptr, std::free);
    // Three sources in order: the text given by the caller, the error text for a file that failed
    // to load, and a highlighted notice on the window. A book still loading has a path and no
    // display model as well, but has not failed, so it is left out. If none applies, null is
    // passed on and a message shown before is removed.
    if (text == nullptr && win->dm == nullptr && win->loadedFilePath != nullptr &&
        !win->ebookLoading)
        painted.reset(GetLoadErrorText(win));
    // A file not found is told over the start page for a moment: a reader that comes meanwhile
    // (the window is read once it shows) hears it too.
    NotificationWnd* notice = win->notifications != nullptr
                                  ? win->notifications->GetForGroup(NG_RESPONSE_TO_ACTION)
                                  : nullptr;
    if (text == nullptr && !painted && win->dm == nullptr && notice != nullptr &&
        notice->highlight && notice->hwnd != nullptr)
        painted.reset(win::GetText(notice->hwnd));
    // The provider makes its own copy of the text, so the buffer may be freed when this returns.
    TellLoadFailure(root, text != nullptr ? text : painted.get());
}

void OnDocumentLoaded(WindowInfo* win)
{
    if (win == nullptr || win->dm == nullptr) return;
    // Null until a client has asked for the window. The document is then attached by OnGetObject,
    // so nothing is lost.
    TarvixUIAutomationProvider* root = TarvixUIAutomationProvider::FromWindow(win->uiaProvider);
    if (root != nullptr) CreateDocumentProvider(root, win->dm);
}

void OnSelectionChanged(WindowInfo* win)
{
    TarvixUIAutomationProvider* root =
        win != nullptr ? TarvixUIAutomationProvider::FromWindow(win->uiaProvider) : nullptr;
    TarvixUIAutomationDocumentProvider* document = root != nullptr ? root->GetDocument() : nullptr;
    if (document == nullptr || !document->IsDocumentLoaded()) return;
    // A text selection takes the place of whole pages selected.
    TextSelection* text = win->dm != nullptr ? win->dm->textSelection : nullptr;
    // Without this the pages would come back in GetSelection as soon as the text selection is
    // cleared. The result is not needed, as the event is raised in either case.
    if (text != nullptr && text->result.len > 0) document->SelectPages(-1, -1);
    if (auto raise = RaiseAutomationEvent())
        raise(static_cast<IRawElementProviderSimple*>(document),
              UIA_Text_TextSelectionChangedEventId);
}

void OnPagesSelected(WindowInfo* win, int first, int last)
{
    TarvixUIAutomationProvider* root =
        win != nullptr ? TarvixUIAutomationProvider::FromWindow(win->uiaProvider) : nullptr;
    TarvixUIAutomationDocumentProvider* document = root != nullptr ? root->GetDocument() : nullptr;
    // SelectPages stands last, so the pages are stored only for a loaded document, and the event
    // follows only when they changed.
    if (document == nullptr || !document->IsDocumentLoaded() || !document->SelectPages(first, last))
        return;
    if (auto raise = RaiseAutomationEvent())
        raise(static_cast<IRawElementProviderSimple*>(document),
              UIA_Text_TextSelectionChangedEventId);
}

void OnStartPageLinks(WindowInfo* win)
{
    TarvixUIAutomationProvider* root =
        win != nullptr ? TarvixUIAutomationProvider::FromWindow(win->uiaProvider) : nullptr;
    // SetStartLinks stands last for its effect: the links are not touched while a document is
    // open, and nothing is raised when they are the same.
    if (root == nullptr || win->dm != nullptr || !root->SetStartLinks(win->staticLinks)) return;
    if (auto raise = RaiseStructureChangedEvent())
        raise(root, StructureChangeType_ChildrenInvalidated, nullptr, 0);
    // The elements are new, so a client that followed the focus holds one that was withdrawn; this
    // tells it which one has the focus now.
    OnStartPageFocus(win);
}

void OnStartPageFocus(WindowInfo* win)
{
    TarvixUIAutomationProvider* root =
        win != nullptr ? TarvixUIAutomationProvider::FromWindow(win->uiaProvider) : nullptr;
    // No event when no link is chosen, when the index lies past the elements known to the root, or
    // when the keys go elsewhere. The index is tested below 0 before the cast to an unsigned type.
    if (root == nullptr || win->dm != nullptr || win->startPageFocus < 0 ||
        static_cast<size_t>(win->startPageFocus) >= root->StartItems().size() ||
        GetFocus() != win->hwndFrame)
        return;
    if (auto raise = RaiseAutomationEvent())
        raise(static_cast<IRawElementProviderSimple*>(
                  root->StartItems()[static_cast<size_t>(win->startPageFocus)]),
              UIA_AutomationFocusChangedEventId);
}

} // namespace uia
