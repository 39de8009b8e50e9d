// UI Automation for the document shown on a viewer window's canvas: the canvas's root provider,
// a document provider with the text pattern, one provider per page with the value pattern, and
// text ranges over the document's text. Screen readers reach them through WM_GETOBJECT on the
// canvas (uia::OnGetObject). Everything runs on the window's thread; the reference counts are
// atomic, so a client may hold and drop references from anywhere.
#pragma once

#include "pdf/signing/WindowInfo.h"
#include "platform/uia/UIAutomation.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class DisplayModel;
class PageTextSource;
class TextSelection;
class TarvixUIAutomationProvider;
class TarvixUIAutomationPageProvider;

// What the providers read of the document a window shows, page by page: each page's text and
// boxes (in page units), where those land in the window's client area, which page is read and
// the selection. The paged view of a fixed-layout document and the reflowed e-book both give it.
class UiaTextView {
public:
    virtual ~UiaTextView() = default;
    virtual int PageCount() const = 0;
    virtual int CurrentPageNo() const = 0;
    virtual PageTextSource* TextCache() const = 0;
    // The document's path ("" when it has none).
    virtual const WCHAR* FilePath() const = 0;
    // The page's rectangle in the client area; false when there is no such page.
    virtual bool PageRect(int pageNo, RectI* client) const = 0;
    // Whether some part of the page is shown.
    virtual bool PageVisible(int pageNo) const = 0;
    // A box in page units in client coordinates (empty on a page out of view).
    virtual RectI ToClient(int pageNo, RectI box) const = 0;
    // The page under a client point (a page number below 1 for none) and the point in its units.
    virtual int PageAt(PointI client, PointD* onPage) const = 0;
    // The glyph a selection from a page point would start at.
    virtual int ClosestGlyph(int pageNo, PointD onPage) const = 0;
    // One box per line and page of a stretch of text, in page units, into pages and boxes.
    virtual void LineBoxes(int startPage, int startGlyph, int endPage, int endGlyph,
                           std::vector<int>* pages, std::vector<RectI>* boxes) const = 0;
    // The view's text selection; null when it has none (the text is read-only then).
    virtual TextSelection* Selection() const = 0;
};

// The view of a fixed-layout document's display model (not owned).
std::unique_ptr<UiaTextView> NewDisplayModelTextView(DisplayModel* dm);

// The document under the canvas's root: parent of the page providers.
class TarvixUIAutomationDocumentProvider final : public IRawElementProviderFragment,
                                                 public IRawElementProviderSimple,
                                                 public ITextProvider,
                                                 public IAccIdentity {
public:
    // Released (no document) until LoadDocument; holds the root.
    TarvixUIAutomationDocumentProvider(HWND canvasHwnd, TarvixUIAutomationProvider* root);

    // Frees the old pages, makes one page provider per page of the view and clears the
    // released flag.
    void LoadDocument(std::unique_ptr<UiaTextView> view);
    // Marks the document and every page released, drops the pages and forgets the model.
    void FreeDocument();

    bool IsDocumentLoaded() const { return !released.load(); }
    // Whole pages selected (Select All) while there is no text selection; first -1: none. True
    // when that changed.
    bool SelectPages(int first, int last);
    UiaTextView* GetView() const { return view.get(); }
    TarvixUIAutomationPageProvider* GetFirstPage() const { return child_first; }
    TarvixUIAutomationPageProvider* GetLastPage() const { return child_last; }
    TarvixUIAutomationProvider* GetRoot() const { return root; }
    HWND CanvasHwnd() const { return canvasHwnd; }
    // The page provider of a page number, null when there is none.
    TarvixUIAutomationPageProvider* PageProvider(int pageNo) const;

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IRawElementProviderFragment
    HRESULT Navigate(NavigateDirection direction, IRawElementProviderFragment** pRetVal) override;
    HRESULT GetRuntimeId(SAFEARRAY** pRetVal) override;
    HRESULT get_BoundingRectangle(UiaRect* pRetVal) override;
    HRESULT GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal) override;
    HRESULT SetFocus() override;
    HRESULT get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal) override;

    // IRawElementProviderSimple
    HRESULT get_ProviderOptions(ProviderOptions* pRetVal) override;
    HRESULT GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal) override;
    HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) override;
    HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) override;

    // ITextProvider: GetSelection gives the selection, or with none the empty range where
    // reading goes on (the start of the current page); RangeFromPoint gives the empty range before
    // the character under a screen point (or the nearest one's place on the page under it).
    HRESULT GetSelection(SAFEARRAY** pRetVal) override;
    HRESULT GetVisibleRanges(SAFEARRAY** pRetVal) override;
    HRESULT RangeFromChild(IRawElementProviderSimple* childElement,
                           ITextRangeProvider** pRetVal) override;
    HRESULT RangeFromPoint(UiaPoint point, ITextRangeProvider** pRetVal) override;
    HRESULT get_DocumentRange(ITextRangeProvider** pRetVal) override;
    HRESULT get_SupportedTextSelection(SupportedTextSelection* pRetVal) override;

    // IAccIdentity
    HRESULT GetIdentityString(DWORD dwIDChild, BYTE** ppIDString, DWORD* pdwIDStringLen) override;

private:
    ~TarvixUIAutomationDocumentProvider();

    std::atomic<ULONG> refCount{1};
    const HWND canvasHwnd;
    TarvixUIAutomationProvider* const root; // counted
    std::atomic<bool> released{true};
    int selectedFirst = -1, selectedLast = -1; // whole pages selected (window thread)
    TarvixUIAutomationPageProvider* child_first = nullptr;
    TarvixUIAutomationPageProvider* child_last = nullptr;
    std::unique_ptr<UiaTextView> view;
};

// One page of the document: its name is "Page N", its value the page's text.
class TarvixUIAutomationPageProvider final : public IRawElementProviderFragment,
                                             public IRawElementProviderSimple,
                                             public IValueProvider {
public:
    // The document provider is not counted: it outlives its pages' use (see FreeDocument).
    TarvixUIAutomationPageProvider(HWND canvasHwnd, UiaTextView* view, int pageNum,
                                   TarvixUIAutomationDocumentProvider* root);

    int GetPageNum() const { return pageNum; }
    TarvixUIAutomationPageProvider* GetNextPage() const { return sibling_next; }
    TarvixUIAutomationPageProvider* GetPreviousPage() const { return sibling_prev; }
    bool IsReleased() const { return released.load(); }

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IRawElementProviderFragment
    HRESULT Navigate(NavigateDirection direction, IRawElementProviderFragment** pRetVal) override;
    HRESULT GetRuntimeId(SAFEARRAY** pRetVal) override;
    HRESULT get_BoundingRectangle(UiaRect* pRetVal) override;
    HRESULT GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal) override;
    HRESULT SetFocus() override;
    HRESULT get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal) override;

    // IRawElementProviderSimple
    HRESULT get_ProviderOptions(ProviderOptions* pRetVal) override;
    HRESULT GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal) override;
    HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) override;
    HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) override;

    // IValueProvider
    HRESULT SetValue(LPCWSTR val) override;
    HRESULT get_Value(BSTR* pRetVal) override;
    HRESULT get_IsReadOnly(BOOL* pRetVal) override;

private:
    friend class TarvixUIAutomationDocumentProvider;
    ~TarvixUIAutomationPageProvider() = default;

    std::atomic<ULONG> refCount{1};
    const HWND canvasHwnd;
    const int pageNum;
    UiaTextView* const view;
    TarvixUIAutomationDocumentProvider* const root;
    TarvixUIAutomationPageProvider* sibling_prev = nullptr;
    TarvixUIAutomationPageProvider* sibling_next = nullptr;
    std::atomic<bool> released{false};
};

// A stretch of the document's text: a start and an end, each a page and a glyph of that page's
// text in the page text cache ("\n" between lines; the text's length is the page's end). Pages
// of -1 make the empty range. Its text is the pages' text as it stands with "\n" between pages,
// so that one character moved over is one character of the text, in a page as in the document;
// CompareEndpoints answers the distance in characters of two endpoints on one page.
class TarvixUIAutomationTextRange final : public ITextRangeProvider {
public:
    // The empty range.
    explicit TarvixUIAutomationTextRange(TarvixUIAutomationDocumentProvider* document);
    TarvixUIAutomationTextRange(TarvixUIAutomationDocumentProvider* document, int startPage,
                                int startGlyph, int endPage, int endGlyph);
    // From the first glyph of a page to its end.
    TarvixUIAutomationTextRange(TarvixUIAutomationDocumentProvider* document, int pageNum);

    int StartPage() const { return startPage; }
    int StartGlyph() const { return startGlyph; }
    int EndPage() const { return endPage; }
    int EndGlyph() const { return endGlyph; }

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ITextRangeProvider
    HRESULT Clone(ITextRangeProvider** pRetVal) override;
    HRESULT Compare(ITextRangeProvider* range, BOOL* pRetVal) override;
    HRESULT CompareEndpoints(TextPatternRangeEndpoint endpoint, ITextRangeProvider* targetRange,
                             TextPatternRangeEndpoint targetEndpoint, int* pRetVal) override;
    HRESULT ExpandToEnclosingUnit(TextUnit unit) override;
    HRESULT FindAttribute(TEXTATTRIBUTEID attributeId, VARIANT val, BOOL backward,
                          ITextRangeProvider** pRetVal) override;
    HRESULT FindText(BSTR text, BOOL backward, BOOL ignoreCase,
                     ITextRangeProvider** pRetVal) override;
    HRESULT GetAttributeValue(TEXTATTRIBUTEID attributeId, VARIANT* pRetVal) override;
    HRESULT GetBoundingRectangles(SAFEARRAY** pRetVal) override;
    HRESULT GetEnclosingElement(IRawElementProviderSimple** pRetVal) override;
    HRESULT GetText(int maxLength, BSTR* pRetVal) override;
    HRESULT Move(TextUnit unit, int count, int* pRetVal) override;
    HRESULT MoveEndpointByUnit(TextPatternRangeEndpoint endpoint, TextUnit unit, int count,
                               int* pRetVal) override;
    HRESULT MoveEndpointByRange(TextPatternRangeEndpoint endpoint, ITextRangeProvider* targetRange,
                                TextPatternRangeEndpoint targetEndpoint) override;
    HRESULT Select() override;
    HRESULT AddToSelection() override;
    HRESULT RemoveFromSelection() override;
    HRESULT ScrollIntoView(BOOL alignToTop) override;
    HRESULT GetChildren(SAFEARRAY** pRetVal) override;

private:
    ~TarvixUIAutomationTextRange();

    bool IsNullRange() const;
    bool IsEmptyRange() const;
    void SetToNullRange();
    bool IsReleased() const { return !document->IsDocumentLoaded(); }
    // The page's text and its length (0 and "" when the page has none).
    const WCHAR* PageText(int pageNo, int* len) const;
    int GetPageGlyphCount(int pageNo) const;
    int GetPageCount() const;
    // One endpoint moved by count units of a mover; the units actually moved.
    int MoveEndpoint(int* page, int* glyph, TextUnit unit, int count) const;
    void ValidateStartEndpoint();
    void ValidateEndEndpoint();

    std::atomic<ULONG> refCount{1};
    TarvixUIAutomationDocumentProvider* const document; // counted
    int startPage = -1;
    int startGlyph = 0;
    int endPage = -1;
    int endGlyph = 0;
};

// What the window says instead of a document it could not open ("Error loading ..."): a text
// to be told at once (an assertive live setting), named and valued with the message, first
// under the root. It does not change: a new message is a new element.
class TarvixUIAutomationMessageProvider final : public IRawElementProviderFragment,
                                                public IRawElementProviderSimple,
                                                public IValueProvider {
public:
    TarvixUIAutomationMessageProvider(TarvixUIAutomationProvider* root, const WCHAR* text);

    const std::u16string& Text() const { return text; }
    // Gone from the root: its navigation answers nothing more.
    void Withdraw() { released = true; }

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IRawElementProviderFragment
    HRESULT Navigate(NavigateDirection direction, IRawElementProviderFragment** pRetVal) override;
    HRESULT GetRuntimeId(SAFEARRAY** pRetVal) override;
    HRESULT get_BoundingRectangle(UiaRect* pRetVal) override;
    HRESULT GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal) override;
    HRESULT SetFocus() override;
    HRESULT get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal) override;

    // IRawElementProviderSimple
    HRESULT get_ProviderOptions(ProviderOptions* pRetVal) override;
    HRESULT GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal) override;
    HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) override;
    HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) override;

    // IValueProvider
    HRESULT SetValue(LPCWSTR val) override;
    HRESULT get_Value(BSTR* pRetVal) override;
    HRESULT get_IsReadOnly(BOOL* pRetVal) override;

private:
    ~TarvixUIAutomationMessageProvider();

    std::atomic<ULONG> refCount{1};
    TarvixUIAutomationProvider* const root; // counted
    const std::u16string text;
    std::atomic<bool> released{false};
};

// One link of the page a window shows without a document (the start page's documents, its
// "Open a document..." entry, the bare page's corner link): a list item named by the file's
// name for a document, a hyperlink named by its text for a command; it is invoked as a click
// on it acts, and has the focus while the keys are on it. It stands for the link of its index
// as long as that link has the same target.
class TarvixUIAutomationStartItemProvider final : public IRawElementProviderFragment,
                                                  public IRawElementProviderSimple,
                                                  public IInvokeProvider {
public:
    TarvixUIAutomationStartItemProvider(TarvixUIAutomationProvider* root, int index,
                                        const WCHAR* target, const WCHAR* name);

    int Index() const { return index; }
    const std::u16string& Target() const { return target; }
    // Gone from the root: its navigation answers nothing more.
    void Withdraw() { released = true; }

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IRawElementProviderFragment
    HRESULT Navigate(NavigateDirection direction, IRawElementProviderFragment** pRetVal) override;
    HRESULT GetRuntimeId(SAFEARRAY** pRetVal) override;
    HRESULT get_BoundingRectangle(UiaRect* pRetVal) override;
    HRESULT GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal) override;
    HRESULT SetFocus() override;
    HRESULT get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal) override;

    // IRawElementProviderSimple
    HRESULT get_ProviderOptions(ProviderOptions* pRetVal) override;
    HRESULT GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal) override;
    HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) override;
    HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) override;

    // IInvokeProvider: acts later, from the window's queue, as the client's call must return.
    HRESULT Invoke() override;

private:
    ~TarvixUIAutomationStartItemProvider();
    // The window while this still stands for its link there; null otherwise.
    WindowInfo* LinkWindow() const;

    std::atomic<ULONG> refCount{1};
    TarvixUIAutomationProvider* const root; // counted
    const int index;
    const std::u16string target;
    const std::u16string name;
    std::atomic<bool> released{false};
};

// The canvas's root provider: a fragment root hosted by the canvas window, whose children are
// the message of a document that could not be opened, when there is one, the document
// provider while a document is loaded, and without one the links of the page shown. The window's
// record holds it through its provider slot (window()); releasing that hold withdraws it from UI
// Automation.
class TarvixUIAutomationProvider final : public IRawElementProviderFragmentRoot,
                                         public IRawElementProviderFragment,
                                         public IRawElementProviderSimple {
public:
    explicit TarvixUIAutomationProvider(HWND canvasHwnd);

    HWND CanvasHwnd() const { return canvasHwnd; }
    TarvixUIAutomationDocumentProvider* GetDocument() const { return document; }
    // Takes over the caller's reference (null: the root holds no document).
    void SetDocument(TarvixUIAutomationDocumentProvider* doc) { document = doc; }
    TarvixUIAutomationMessageProvider* GetMessage() const { return message; }
    // The message shown in place of a document (null or empty: none); true when it changed.
    bool SetMessage(const WCHAR* text);
    // The links of the page shown without a document (none while a document is loaded): the
    // items are kept while their targets stay, made anew otherwise; true when they changed.
    bool SetStartLinks(const Vec<StaticLinkInfo>& links);
    const std::vector<TarvixUIAutomationStartItemProvider*>& StartItems() const
    {
        return startItems;
    }
    // What WindowInfo::uiaProvider points to.
    WindowUiaProvider* window() { return &slot; }
    // The provider behind a window's slot; null when the slot holds something else.
    static TarvixUIAutomationProvider* FromWindow(WindowUiaProvider* slot);

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IRawElementProviderFragmentRoot
    HRESULT ElementProviderFromPoint(double x, double y,
                                     IRawElementProviderFragment** pRetVal) override;
    HRESULT GetFocus(IRawElementProviderFragment** pRetVal) override;

    // IRawElementProviderFragment
    HRESULT Navigate(NavigateDirection direction, IRawElementProviderFragment** pRetVal) override;
    HRESULT GetRuntimeId(SAFEARRAY** pRetVal) override;
    HRESULT get_BoundingRectangle(UiaRect* pRetVal) override;
    HRESULT GetEmbeddedFragmentRoots(SAFEARRAY** pRetVal) override;
    HRESULT SetFocus() override;
    HRESULT get_FragmentRoot(IRawElementProviderFragmentRoot** pRetVal) override;

    // IRawElementProviderSimple
    HRESULT get_ProviderOptions(ProviderOptions* pRetVal) override;
    HRESULT GetPatternProvider(PATTERNID patternId, IUnknown** pRetVal) override;
    HRESULT GetPropertyValue(PROPERTYID propertyId, VARIANT* pRetVal) override;
    HRESULT get_HostRawElementProvider(IRawElementProviderSimple** pRetVal) override;

private:
    ~TarvixUIAutomationProvider();

    // The window's hold on the provider.
    class WindowSlot final : public WindowUiaProvider {
    public:
        explicit WindowSlot(TarvixUIAutomationProvider* owner) : owner(owner) {}
        ~WindowSlot() override = default;
        void OnDocumentUnload() override;
        // Withdraws the provider from UI Automation and drops the window's reference.
        ULONG Release() override;
        TarvixUIAutomationProvider* Owner() const { return owner; }

    private:
        TarvixUIAutomationProvider* const owner;
    };

    std::atomic<ULONG> refCount{1};
    const HWND canvasHwnd;
    TarvixUIAutomationDocumentProvider* document = nullptr;       // counted
    TarvixUIAutomationMessageProvider* message = nullptr;         // counted
    std::vector<TarvixUIAutomationStartItemProvider*> startItems; // each counted
    WindowSlot slot{this};
};

// The functions of "uiautomationcore.dll" come from uia::LoadApi (pdf/base/WinUtil.h).
namespace uia {

// The line breaks ("\n", by glyph index) of a page's text that end a block, found from the
// glyphs' boxes: the last line of a paragraph (the next line's first word would have fitted
// after it), a heading (a size of its own, or space around it), a line before or after a
// displayed one (indented past the text, or standing out of it). Wrapped lines of one paragraph
// stay joined. boxes holds one box per glyph, in page units.
std::vector<int> BlockEnds(const WCHAR* text, int len, const RectI* boxes);

// A new document provider under the root for the model, loaded, and the root's children
// invalidated. A document provider the root still held is released first.
void CreateDocumentProvider(TarvixUIAutomationProvider* root, DisplayModel* dm);
void CreateDocumentProvider(TarvixUIAutomationProvider* root, std::unique_ptr<UiaTextView> view);
// Frees and releases the root's document provider, and invalidates the root's children;
// nothing when it holds none.
void ReleaseDocumentProvider(TarvixUIAutomationProvider* root);

// The canvas's WM_GETOBJECT: for UiaRootObjectId the window's root provider (made on the first
// request, with the document when one is loaded) through UiaReturnRawElementProvider; anything
// else goes to DefWindowProcW.
LRESULT OnGetObject(WindowInfo* win, HWND hwnd, WPARAM wParam, LPARAM lParam);
// After a new document was loaded into the window (the previous one released first through
// win->uiaProvider->OnDocumentUnload()): the root, when one exists, gets a document provider
// for it. Closing the window needs nothing more: the window record's destructor unloads the
// document and releases the slot, which withdraws the root from UI Automation.
void OnDocumentLoaded(WindowInfo* win);
// The window shows that a file could not be opened, with text (null: the load error its canvas
// paints for the window's file): the root, when one exists, holds it as an alert in place of a
// document, and the alert takes the focus. Null text with no load error shown clears it.
void OnLoadFailed(WindowInfo* win, const WCHAR* text = nullptr);
// The same for a root that stands for a window of another kind (an e-book's).
void TellLoadFailure(TarvixUIAutomationProvider* root, const WCHAR* text);
// After the window's text selection changed (or ended), or the page read moved while there is
// none: the clients learn it from the document.
void OnSelectionChanged(WindowInfo* win);
// After whole pages were selected (Select All: first to last) or that selection ended (first -1).
void OnPagesSelected(WindowInfo* win, int first, int last);
// After the page shown without a document laid out its links: the root, when one exists, holds
// an item for each.
void OnStartPageLinks(WindowInfo* win);
// After the keys moved to another link of that page: its item takes the focus.
void OnStartPageFocus(WindowInfo* win);

} // namespace uia
