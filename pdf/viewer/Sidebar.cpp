/*
 * Creates the sidebar's windows, fills its outline and signature trees from the engine, and
 * divides the frame between toolbar, banner, sidebar and canvas. UpdateSidebar chooses a mode from
 * the policy and the document; SetSidebarVisibility applies it and fills that mode's tree the
 * first time it is shown. The window holds each tree's root and a loaded flag, and the flag must
 * be cleared before a tree can be filled again. For a long PDF, StartDocumentPasses searches in
 * the background and posts DocumentPassReport tasks, which bring the results back into the same
 * two functions.
 */
#include "pdf/viewer/Sidebar.h"

#include "pdf/base/StrUtil.h"
#include "pdf/base/ThreadUtil.h"
#include "pdf/base/TocTree.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/ViewerWindows.h"
#include "platform/resources/Resources.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

// Only marks the window, its frame and its children as needing paint; the painting comes with the
// next WM_PAINT. Called after WM_SETREDRAW is turned on again, since what changed in between was
// not drawn.
void Redraw(HWND hwnd)
{
    RedrawWindow(hwnd, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

// Right to left when the titles hold more right-to-left letters than left-to-right ones.
void SetTreeDirection(HWND tree, const DocTocItem* root)
{
    int ltr = 0;
    int rtl = 0;
    // Three right-to-left letters against two others mirror the tree. A tie, including 0 to 0,
    // leaves it left to right.
    CountTocScript(root, ltr, rtl);
    LONG_PTR ex = GetWindowLongPtrW(tree, GWL_EXSTYLE);
    // The second bit keeps the mirrored layout from passing to the tree's own child windows.
    const LONG_PTR bits = WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT;
    ex = rtl > ltr ? (ex | bits) : (ex & ~bits);
    SetWindowLongPtrW(tree, GWL_EXSTYLE, ex);
}

// Given to FillTocTree for the signatures tree only: the static_cast relies on every node there
// being a DocTosItem.
int ImageOfSignatureNode(const DocTocItem* item)
{
    const auto* node = static_cast<const DocTosItem*>(item);
    return SignatureImageIndex(node->hasStatus, node->status);
}

// Appends the ids of items whose expanded state differs from their default, walking from hItem
// along its siblings and into every entry with children. The tree comes from a file, so however
// deep it nests the walk takes no stack.
void CollectToggles(HWND tree, HTREEITEM hItem, Vec<int>& toggled)
{
    auto next = [tree](HTREEITEM h, UINT code) {
        return reinterpret_cast<HTREEITEM>(
            SendMessageW(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(h)));
    };
    std::vector<HTREEITEM> pending;
    if (hItem != nullptr) pending.push_back(hItem);
    while (!pending.empty()) {
        HTREEITEM h = pending.back();
        pending.pop_back();
        // The sibling goes under the child, so ids come out in display order.
        if (HTREEITEM sibling = next(h, TVGN_NEXT)) pending.push_back(sibling);
        TVITEMW item{};
        // The row's parameter is its DocTocItem, so entry points into the tree that the window
        // owns and must still exist while this runs.
        item.hItem = h;
        item.mask = TVIF_PARAM | TVIF_STATE;
        item.stateMask = TVIS_EXPANDED;
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        auto* entry = reinterpret_cast<DocTocItem*>(item.lParam);
        // A row without children has no expanded state worth keeping, and there is nothing below
        // it to walk.
        if (entry == nullptr || entry->child == nullptr) continue;
        const bool expanded = (item.state & TVIS_EXPANDED) != 0;
        // An entry that is open by default but now collapsed is added, and so is the reverse. Ids
        // are appended to what the list already holds.
        if (expanded != entry->open) toggled.Append(entry->id);
        if (HTREEITEM child = next(h, TVGN_CHILD)) pending.push_back(child);
    }
}

// Drawing is off while the rows go, so that a long tree is not repainted row after row. Deleting
// TVI_ROOT removes every row.
void ClearTree(HWND tree)
{
    SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
    Redraw(tree);
}

// Loads the icons in the order of ids, and that order gives the image indexes used elsewhere.
// Returns null when the list cannot be created.
HIMAGELIST IconList(int size, const int* ids, int count)
{
    HIMAGELIST list = ImageList_Create(size, size, ILC_COLOR32, count, 0);
    if (list == nullptr) return nullptr;
    HINSTANCE hinst = ViewerResourceModule();
    for (int i = 0; i < count; i++) {
        auto* icon = static_cast<HICON>(LoadImageW(
            hinst, MAKEINTRESOURCEW(static_cast<UINT>(ids[i])), IMAGE_ICON, size, size, 0));
        ImageList_ReplaceIcon(list, -1, icon);
        // The image list keeps its own copy of the picture, so the loaded icon can go at once.
        if (icon != nullptr) DestroyIcon(icon);
    }
    return list;
}

// The tree item of each outline entry, by bookmark tree: a jump to a page finds its entry among
// the entries themselves, without asking the tree about every row.
std::unordered_map<HWND, TocTreeItems>& BookmarkItems()
{
    // LoadTocTree fills a tree's entry and ClearTocTree erases it together with the rows, so that
    // no handle of a deleted row stays behind.
    static std::unordered_map<HWND, TocTreeItems> items;
    return items;
}

// True in full screen and in every non-zero presentation state. The layout code then leaves out
// the toolbar's height.
bool HidesDocument(const WindowInfo* win)
{
    return win->fullscreen || win->presentation != 0;
}

// The outer height, borders included, and 0 for no window. A hidden window still reports its size,
// so callers check for themselves whether the banner is shown.
int WindowHeight(HWND hwnd)
{
    if (hwnd == nullptr) return 0;
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r.bottom - r.top;
}

// The sidebar box is created with no width, so a result of 0 tells the layout code to start with a
// quarter of the frame.
int WindowWidth(HWND hwnd)
{
    if (hwnd == nullptr) return 0;
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r.right - r.left;
}

} // namespace

// The tab box must exist first, as it is the parent. The tree has no size until LayoutSidebar
// places it. TVS_SHOWSELALWAYS keeps the current entry marked while the focus is in another
// window.
void CreateTocTreeView(WindowInfo* win)
{
    win->bookmarksTree = CreateWindowExW(
        WS_EX_STATICEDGE, WC_TREEVIEWW, u"TOC",
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT |
            TVS_DISABLEDRAGDROP | TVS_SHOWSELALWAYS,
        0, 0, 0, 0, win->sidebarBox, reinterpret_cast<HMENU>(IdTocTree), nullptr, nullptr);
    if (win->bookmarksTree != nullptr) SendMessageW(win->bookmarksTree, CCM_SETUNICODEFORMAT, 1, 0);
}

namespace {

// Null without a document and for an engine of another type, so callers can test one pointer for
// both cases.
PdfEngineImpl* PdfOf(const WindowInfo* win)
{
    return win->dm != nullptr ? dynamic_cast<PdfEngineImpl*>(win->dm->Engine()) : nullptr;
}

// A long PDF's outline is read once its first page is shown (StartDocumentPasses): finding the
// pages of a manual's thousands of entries is a pass over the page tree. Until then the tree
// stays empty.
bool OutlineKnown(const WindowInfo* win)
{
    PdfEngineImpl* pdf = PdfOf(win);
    // Also true without a document or with an engine that is not PDF, so a true result does not
    // mean that there is an engine.
    return pdf == nullptr || pdf->OutlineFound() || pdf->PageCount() <= kPagesMeasuredAtOnce;
}

// Whether the document has bookmarks, or may have them once its outline is read: the sidebar
// shows at once, so that the page is not laid out again when they come.
bool MayHaveBookmarks(const WindowInfo* win)
{
    BaseEngine* engine = win->dm != nullptr ? win->dm->Engine() : nullptr;
    if (engine == nullptr) return false;
    if (OutlineKnown(win)) return engine->HasTocTree();
    // PdfOf cannot be null here: OutlineKnown returns true whenever it is.
    return PdfOf(win)->MayHaveTocTree();
}

} // namespace

// Fills the tree once for each load. While the outline is unknown it returns without setting the
// flag, so the call made after the background pass still does the work.
void LoadTocTree(WindowInfo* win)
{
    if (win->bookmarksLoaded || !OutlineKnown(win)) return;
    // Set before the remaining checks, so a document without an outline is not asked again until
    // ClearTocTree resets the flag.
    win->bookmarksLoaded = true;
    if (win->dm == nullptr || win->dm->Engine() == nullptr || win->bookmarksTree == nullptr) return;
    TocTreeItems& items = BookmarkItems()[win->bookmarksTree];
    items.clear();
    win->bookmarksRoot = win->dm->Engine()->GetTocTree();
    if (win->bookmarksRoot == nullptr) return;
    SetTreeDirection(win->bookmarksTree, win->bookmarksRoot);
    SendMessageW(win->bookmarksTree, WM_SETREDRAW, FALSE, 0);
    // Restores the rows listed in bookmarksExpanded and records each entry's row in items, which
    // SelectTocItemForPage searches later.
    FillTocTree(win->bookmarksTree, win->bookmarksRoot, win->bookmarksExpanded, nullptr, nullptr,
                &items);
    SendMessageW(win->bookmarksTree, WM_SETREDRAW, TRUE, 0);
    Redraw(win->bookmarksTree);
}

// The rows go before the entries, because each row holds a pointer to its entry. The window owns
// the root and deletes it here; once the flag is reset, LoadTocTree can fill the tree again.
void ClearTocTree(WindowInfo* win)
{
    if (!win->bookmarksLoaded) return;
    if (win->bookmarksTree != nullptr) {
        ClearTree(win->bookmarksTree);
        BookmarkItems().erase(win->bookmarksTree);
    }
    delete win->bookmarksRoot;
    win->bookmarksRoot = nullptr;
    win->bookmarksLoaded = false;
    win->currPageNo = 0;
}

void SelectTocItemForPage(WindowInfo* win, int pageNo)
{
    // While a chosen row is being followed the selection stays on it; otherwise another entry for
    // the same page could take its place.
    if (!win->bookmarksLoaded || win->sidebarMode == kSidebarHidden || win->followingBookmark ||
        win->bookmarksTree == nullptr) {
        return;
    }
    auto root = reinterpret_cast<HTREEITEM>(
        SendMessageW(win->bookmarksTree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    auto items = BookmarkItems().find(win->bookmarksTree);
    HTREEITEM found =
        items == BookmarkItems().end()
            ? nullptr
            : FindTocItemForPage(win->bookmarksTree, win->bookmarksRoot, items->second, pageNo);
    // Without an entry for the page the first row is selected. A selection made by message carries
    // neither the mouse nor the keyboard action, so CommonTreeNotify does not navigate because of
    // it.
    SendMessageW(win->bookmarksTree, TVM_SELECTITEM, TVGN_CARET,
                 reinterpret_cast<LPARAM>(found != nullptr ? found : root));
}

// Given the first root row, this covers the whole tree; a null row adds nothing.
void CollectTocToggles(WindowInfo* win, HTREEITEM hItem)
{
    if (win->bookmarksTree != nullptr)
        CollectToggles(win->bookmarksTree, hItem, win->bookmarksExpanded);
}

// The index is both the tab's position and its image, so the tabs must stay in the order of the
// first images in CreateSidebar's list.
void InsertSidebarTab(HWND tabBox, const WCHAR* text, int index)
{
    TCITEMW item{};
    item.mask = TCIF_TEXT | TCIF_IMAGE;
    item.pszText = const_cast<WCHAR*>(text);
    item.cchTextMax = static_cast<int>(str::Len(text));
    item.iImage = index;
    SendMessageW(tabBox, TCM_INSERTITEMW, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(&item));
}

// Order matters here: the box is the parent of the close button and both trees, and
// SubclassSidebar comes last because it needs all of them to exist.
void CreateSidebar(WindowInfo* win)
{
    win->sidebarSplitter = CreateWindowExW(0, kSidebarSplitterClass, u"", WS_CHILD, 0, 0, 0, 0,
                                           win->hwndFrame, nullptr, nullptr, nullptr);
    win->sidebarBox =
        CreateWindowExW(0, WC_TABCONTROLW, u"", 0x520124C0, 0, 0, 0, 0, win->hwndFrame,
                        reinterpret_cast<HMENU>(IdSidebarBox), nullptr, nullptr);
    if (win->sidebarBox == nullptr) return;
    // The tabs, their icons and the close box at the window's DPI, as its text is.
    auto px = [win](int n) { return DpiScaled(win->hwndFrame, n); };
    CreateWindowExW(0, u"Static", u"", 0x5000010D, 0, 0, px(16), px(16), win->sidebarBox,
                    reinterpret_cast<HMENU>(IdSidebarClose), nullptr, nullptr);
    // The first two are the tabs' plain images and the next two their highlighted ones, as
    // PaintSidebarTabs adds 2 for a selected or hot tab. Tab 0 goes from 1104 to 1105, tab 1 from
    // 1106 to 1107.
    const int tabIcons[] = {1104, 1106, 1105, 1107};
    if (HIMAGELIST list = IconList(px(32), tabIcons, 4))
        SendMessageW(win->sidebarBox, TCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(list));
    SendMessageW(win->sidebarBox, TCM_SETITEMSIZE, 0, MAKELPARAM(px(44), px(41)));
    InsertSidebarTab(win->sidebarBox, TranslateString("Bookmarks"), 0);
    InsertSidebarTab(win->sidebarBox, TranslateString("Signatures"), 1);
    CreateTocTreeView(win);
    CreateSignaturesTree(win);
    SubclassSidebar(win);
    if (win->sidebarMode != kSidebarHidden) InvalidateRect(win->sidebarBox, nullptr, TRUE);
}

void CreateSignaturesTree(WindowInfo* win)
{
    win->signaturesTree =
        CreateWindowExW(WS_EX_STATICEDGE, WC_TREEVIEWW, u"TOS", 0x50018A30, 0, 0, 0, 0,
                        win->sidebarBox, reinterpret_cast<HMENU>(IdTosTree), nullptr, nullptr);
    if (win->signaturesTree == nullptr) return;
    SendMessageW(win->signaturesTree, CCM_SETUNICODEFORMAT, 1, 0);
    // In the order of SignatureImageIndex: result 0 shows icon 112, 1 shows 109, 2 shows 114 and 3
    // shows 116.
    const int icons[] = {112, 109, 114, 116};
    if (HIMAGELIST list = IconList(DpiScaled(win->hwndFrame, 16), icons, 4)) {
        SendMessageW(win->signaturesTree, TVM_SETIMAGELIST, TVSIL_NORMAL,
                     reinterpret_cast<LPARAM>(list));
    }
}

// Inserts the tabs again so that they carry the current translation. The selected tab is read
// first and set again afterwards, as deleting the tabs loses it.
void UpdateSidebarTabs(WindowInfo* win)
{
    if (win->sidebarBox == nullptr) return;
    const LRESULT current = SendMessageW(win->sidebarBox, TCM_GETCURSEL, 0, 0);
    SendMessageW(win->sidebarBox, TCM_DELETEALLITEMS, 0, 0);
    InsertSidebarTab(win->sidebarBox, TranslateString("Bookmarks"), 0);
    InsertSidebarTab(win->sidebarBox, TranslateString("Signatures"), 1);
    SendMessageW(win->sidebarBox, TCM_SETCURSEL, static_cast<WPARAM>(current), 0);
    if (win->signaturesLoaded) {
        // Must come before the load, which returns at once while the loaded flag is set.
        ClearSignaturesTree(win);
        LoadSignaturesTree(win);
    }
}

// Statuses 2 to 6 all give image 2, and 7 or more gives 3. The -2 is the tree view's own value for
// no image (I_IMAGENONE), which SignatureTreeCustomDraw looks for.
int SignatureImageIndex(bool hasStatus, int status)
{
    if (!hasStatus) return -2;
    if (status == 0) return 0;
    if (status == 1) return 1;
    if (status >= 7) return 3;
    return 2;
}

// Does not check whether the signature fields have been looked for; callers ask SignaturesKnown
// first. A call made too early would set the flag and keep later calls from reading the tree.
void LoadSignaturesTree(WindowInfo* win)
{
    if (win->signaturesLoaded) return;
    win->signaturesLoaded = true;
    if (win->dm == nullptr || win->dm->Engine() == nullptr) return;
    // Stored even when there is no tree window, because ShowSignatureBanner reads the statuses
    // from it.
    win->signaturesRoot = win->dm->Engine()->GetTosTree();
    if (win->signaturesRoot == nullptr || win->signaturesTree == nullptr) return;
    HWND tree = win->signaturesTree;
    SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
    SetTreeDirection(tree, win->signaturesRoot);
    FillTocTree(tree, win->signaturesRoot, win->signaturesExpanded, nullptr, ImageOfSignatureNode);
    SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
    Redraw(tree);
}

// As in ClearTocTree, the rows go before the nodes that they point to.
void ClearSignaturesTree(WindowInfo* win)
{
    if (!win->signaturesLoaded) return;
    if (win->signaturesTree != nullptr) ClearTree(win->signaturesTree);
    delete win->signaturesRoot;
    win->signaturesRoot = nullptr;
    win->signaturesLoaded = false;
    win->currPageNo = 0;
}

void CollectToggledSignatureIds(WindowInfo* win, HTREEITEM hItem)
{
    if (win->signaturesTree != nullptr)
        CollectToggles(win->signaturesTree, hItem, win->signaturesExpanded);
}

// The height given here lasts: ShowSignatureBanner reads it back from the window and changes only
// the width. The close button gets its place when the banner is sized.
void CreateSignatureBanner(WindowInfo* win)
{
    win->hwndCueBanner =
        CreateWindowExW(0, u"Static", u"", 0x42000008, 0, 0, 100, DpiScaled(win->hwndFrame, 40),
                        win->hwndFrame, reinterpret_cast<HMENU>(IdCueBanner), nullptr, nullptr);
    if (win->hwndCueBanner != nullptr) {
        const int close = DpiScaled(win->hwndFrame, 16);
        CreateWindowExW(0, u"Static", u"", 0x5000010D, 0, 0, close, close, win->hwndCueBanner,
                        reinterpret_cast<HMENU>(IdCueBannerClose), nullptr, nullptr);
        SubclassCueBanner(win);
    }
}

namespace {

// A PDF's signature fields are looked for in every page's annotations: for a long document
// that waits until its first page is shown (StartDocumentPasses), and until then it shows none.
bool SignaturesKnown(const WindowInfo* win)
{
    PdfEngineImpl* pdf = PdfOf(win);
    return pdf == nullptr || pdf->SignatureFieldsFound() ||
           pdf->PageCount() <= kPagesMeasuredAtOnce;
}

bool HasSignatures(const WindowInfo* win)
{
    BaseEngine* engine = win->dm != nullptr ? win->dm->Engine() : nullptr;
    // SignaturesKnown is tested before the engine is asked. False can therefore mean "not looked
    // for yet", which UpdateSidebar tells apart.
    return engine != nullptr && SignaturesKnown(win) && engine->HasTosTree();
}

// What a pass over a long document found, for the window that showed it: the outline alone on
// the way, then the page sizes and the signature fields at the end. The model the pass read is
// known by its number: once it is gone, a model of the next load may lie at its address.
class DocumentPassReport : public UITask {
public:
    DocumentPassReport(WindowInfo* win, unsigned long long loadNumber, bool passesDone)
        : m_win(win), m_loadNumber(loadNumber), m_passesDone(passesDone)
    {
        name = passesDone ? "DocumentPassesDone" : "OutlineFound";
    }
    void Execute() override
    {
        // The task runs some time after it was posted, so this comes before the model is used.
        if (!ShowsLoad(m_win, m_loadNumber)) return;
        // The sizes are applied first, so that the sidebar's layout below works with the measured
        // pages.
        if (m_passesDone) m_win->dm->ApplyMeasuredPageSizes();
        UpdateSidebar(m_win);
        // The outline's report comes before the search for signature fields, so only the last
        // report touches the banner.
        if (m_passesDone && HasSignatures(m_win)) UpdateCueBanner(m_win);
    }

private:
    WindowInfo* m_win;
    unsigned long long m_loadNumber;
    bool m_passesDone;
};

} // namespace

void StartDocumentPasses(WindowInfo* win)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr || dm->engineType != kEngineTypePdf) return;
    auto* pdf = dynamic_cast<PdfEngineImpl*>(dm->Engine());
    if (pdf == nullptr) return;
    // Decided before the pass starts and copied into it. A PDF whose outline is already known goes
    // straight to the signature fields.
    const bool outlineKnown = OutlineKnown(win);
    const unsigned long long load = dm->loadNumber;
    dm->MeasurePages(
        [pdf, win, load, outlineKnown](const std::atomic<bool>& stop) {
            if (!outlineKnown) {
                pdf->FindOutline(stop);
                // A stopped search may end without a result, and then there is nothing to report.
                if (pdf->OutlineFound()) uitask::Post(new DocumentPassReport(win, load, false));
            }
            pdf->FindSignatureFields(stop);
        },
        [win, load] { uitask::Post(new DocumentPassReport(win, load, true)); });
}

// Decides whether the banner shows, records the worst status and lays out the whole frame again,
// even when the banner is not wanted.
void ShowSignatureBanner(WindowInfo* win, bool requested)
{
    bool show = requested && HasSignatures(win) && win->presentation != 2 && win->presentation != 3;
    if (SignaturesKnown(win)) LoadSignaturesTree(win);
    if (win->signaturesRoot != nullptr) {
        // The highest status among the top-level nodes, not their children: 0, 1 and 5 give 5.
        // CueBannerText picks the banner's text and icon by it.
        int worst = 0;
        for (const DocTocItem* n = win->signaturesRoot; n != nullptr; n = n->next)
            worst = std::max(worst, static_cast<const DocTosItem*>(n)->status);
        win->worstSignatureStatus = worst;
    } else {
        show = false;
    }
    win->cueBannerVisible = show;

    RECT rc{};
    GetClientRect(win->hwndFrame, &rc);
    const int w = rc.right - rc.left;
    const int h = rc.bottom - rc.top;
    const int rebarDy = HidesDocument(win) ? 0 : WindowHeight(win->hwndReBar);
    int bannerDy = 0;
    if (win->hwndCueBanner != nullptr) {
        if (show) {
            bannerDy = WindowHeight(win->hwndCueBanner);
            MoveWindow(win->hwndCueBanner, 0, rebarDy, w, bannerDy, TRUE);
            ShowWindow(win->hwndCueBanner, SW_SHOW);
            InvalidateRect(win->hwndCueBanner, nullptr, TRUE);
        } else {
            // A hidden window must not keep the keyboard focus.
            if (GetFocus() == win->hwndCueBanner) SetFocus(win->hwndFrame);
            ShowWindow(win->hwndCueBanner, SW_HIDE);
        }
    }
    // The sidebar keeps its present width. In a new frame 1200 wide at 96 DPI it gets 300, the
    // splitter 5, and the canvas starts at 305 with 895 left.
    int sidebarDx = 0;
    const int top = rebarDy + bannerDy;
    if (win->sidebarMode != kSidebarHidden) {
        sidebarDx = WindowWidth(win->sidebarBox);
        if (sidebarDx == 0) sidebarDx = w / 4;
        MoveWindow(win->sidebarBox, 0, top, sidebarDx, h - top, TRUE);
        const int splitterDx = DpiScaled(win->hwndFrame, kSplitterDx);
        MoveWindow(win->sidebarSplitter, sidebarDx, top, splitterDx, h - top, TRUE);
        sidebarDx += splitterDx;
    }
    MoveWindow(win->hwndCanvas, sidebarDx, top, w - sidebarDx, h - top, TRUE);
}

void UpdateCueBanner(WindowInfo* win)
{
    if (win->dm == nullptr) return;
    ShowSignatureBanner(win, win->cueBannerEnabled && HasSignatures(win));
    if (win->hwndExtend != nullptr) win->RepaintCanvas(true);
}

// Stores the mode, then sizes the canvas and, unless hidden, the sidebar and splitter.
// Presentation states 2 and 3 force the hidden mode, so a caller that needs the outcome must read
// sidebarMode afterwards.
void SetSidebarVisibility(WindowInfo* win, int mode)
{
    if (win->presentation == 2 || win->presentation == 3) mode = kSidebarHidden;
    win->sidebarMode = mode;

    RECT rc{};
    GetClientRect(win->hwndFrame, &rc);
    const int w = rc.right - rc.left;
    const int h = rc.bottom - rc.top;
    int top = 0;
    if (!HidesDocument(win)) {
        if (win->cueBannerVisible) top += WindowHeight(win->hwndCueBanner);
        top += WindowHeight(win->hwndReBar);
    }
    const int canvasDy = h - top;

    if (mode == kSidebarHidden) {
        // The focus leaves the sidebar before it is hidden, or key presses would go to a window
        // nobody sees.
        HWND focus = GetFocus();
        if (focus != nullptr && (focus == win->bookmarksTree || focus == win->signaturesTree ||
                                 focus == win->sidebarBox))
            SetFocus(win->hwndFrame);
        MoveWindow(win->hwndCanvas, 0, top, w, canvasDy, TRUE);
        if (win->sidebarSplitter != nullptr) ShowWindow(win->sidebarSplitter, SW_HIDE);
        if (win->sidebarBox != nullptr) ShowWindow(win->sidebarBox, SW_HIDE);
        return;
    }
    // A frame without a client area, as when minimized, keeps the new mode but is not laid out.
    if (w <= 0 || h <= 0) return;
    if (mode == kSidebarBookmarks) {
        if (win->sidebarBox != nullptr) SendMessageW(win->sidebarBox, TCM_SETCURSEL, 0, 0);
        LoadTocTree(win);
        if (win->signaturesTree != nullptr) ShowWindow(win->signaturesTree, SW_HIDE);
        if (win->bookmarksTree != nullptr) ShowWindow(win->bookmarksTree, SW_SHOW);
    } else if (mode == kSidebarSignatures) {
        if (win->sidebarBox != nullptr) SendMessageW(win->sidebarBox, TCM_SETCURSEL, 1, 0);
        if (SignaturesKnown(win)) LoadSignaturesTree(win);
        if (win->bookmarksTree != nullptr) ShowWindow(win->bookmarksTree, SW_HIDE);
        if (win->signaturesTree != nullptr) ShowWindow(win->signaturesTree, SW_SHOW);
    }
    int sidebarDx = WindowWidth(win->sidebarBox);
    if (sidebarDx == 0) sidebarDx = w / 4;
    const int minDx = DpiScaled(win->hwndFrame, kMinSidebarDx);
    const int splitterDx = DpiScaled(win->hwndFrame, kSplitterDx);
    // The minimum wins over half the frame. At 96 DPI and 1200 wide, 100 becomes 200 and 900
    // becomes 600; at 300 wide the result is 200, although half would be 150.
    sidebarDx = sidebarDx < minDx ? minDx : std::min(sidebarDx, w / 2);
    // SWP_SHOWWINDOW brings back the box and splitter that the hidden mode put away.
    const UINT flags = SWP_NOZORDER | SWP_SHOWWINDOW;
    if (win->sidebarBox != nullptr)
        SetWindowPos(win->sidebarBox, nullptr, 0, top, sidebarDx, canvasDy, flags);
    if (win->sidebarSplitter != nullptr)
        SetWindowPos(win->sidebarSplitter, nullptr, sidebarDx, top, splitterDx, canvasDy, flags);
    SetWindowPos(win->hwndCanvas, nullptr, sidebarDx + splitterDx, top, w - sidebarDx - splitterDx,
                 canvasDy, flags);
    // Page changes are not followed while the sidebar is hidden, so the selection catches up here,
    // after the tree is loaded.
    if (mode == kSidebarBookmarks && win->dm != nullptr)
        SelectTocItemForPage(win, win->dm->CurrentPageNo());
}

void UpdateSidebar(WindowInfo* win)
{
    if (win->dm == nullptr) return;
    const bool hasToc = MayHaveBookmarks(win);
    const bool hasTos = HasSignatures(win);
    // Signatures not looked for yet keep the tab the document was left on.
    const bool mayHaveTos = hasTos || !SignaturesKnown(win);
    // Stays hidden under a policy other than the two below.
    int mode = kSidebarHidden;
    if (win->sidebarPolicy == kSidebarPolicyAuto || win->sidebarPolicy == kSidebarPolicyAlways) {
        // The current tab is kept if the document can fill it. Left on signatures with only an
        // outline present, the sidebar moves to bookmarks; with neither, "always" shows an empty
        // bookmarks tab and "auto" hides the sidebar.
        if ((win->sidebarMode == kSidebarBookmarks && hasToc) ||
            (win->sidebarMode == kSidebarSignatures && mayHaveTos)) {
            mode = win->sidebarMode;
        } else if (hasToc) {
            mode = kSidebarBookmarks;
        } else if (hasTos) {
            mode = kSidebarSignatures;
        } else {
            mode = win->sidebarPolicy == kSidebarPolicyAlways ? kSidebarBookmarks : kSidebarHidden;
        }
    }
    SetSidebarVisibility(win, mode);
    if (win->hwndExtend != nullptr) win->RepaintCanvas(true);
}
