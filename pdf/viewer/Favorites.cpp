/*
 * Keeps named pages in the file-history entries and mirrors them in each window's favourites tree.
 * Tree items carry the address of their Favorite, so adding and removing follow one order: note
 * the open nodes of the windows, change the history, rebuild the trees, save the preferences.
 * Going to a favourite first looks for a window that shows the file and otherwise loads it through
 * gLoadDocumentHook; both ways end in a posted GoToFavoriteTask that does the jump. The history
 * and the hooks may be null, which is tested before use.
 */
#include "pdf/viewer/Favorites.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/ViewerHooks.h"
#include "platform/ui/CommCtrl.h"

#include <cstdlib>
#include <memory>

namespace {

using WStr = std::unique_ptr<WCHAR, decltype(&free)>;

// Null both without preferences and without a history list, so callers need a single test.
Vec<void*>* History()
{
    return gGlobalPrefs != nullptr ? gGlobalPrefs->FileStates : nullptr;
}

size_t FavoriteCount(const DisplayState* ds)
{
    return ds != nullptr && ds->Favorites != nullptr ? ds->Favorites->Size() : 0;
}

// Checks nothing itself: i must be below FavoriteCount(ds), which is 0 for a null entry or list.
Favorite* FavoriteAt(const DisplayState* ds, size_t i)
{
    return static_cast<Favorite*>(ds->Favorites->At(i));
}

// The sort passes pointers to the list's slots, hence the extra dereference. Page 3 against page 7
// gives -4, so lower pages come first.
int ComparePageNo(void* const* a, void* const* b)
{
    return static_cast<const Favorite*>(*a)->PageNo - static_cast<const Favorite*>(*b)->PageNo;
}

int ComparePathsByFileName(WCHAR* const* a, WCHAR* const* b)
{
    return CompareFavoriteFileNames(*a, *b);
}

// The tree view copies the text, so callers may free theirs right after the call. The item's
// lParam is fav, null for a file node; EntryOfFavorite later maps it back to a history entry.
HTREEITEM InsertNode(HWND tree, HTREEITEM parent, const WCHAR* text, Favorite* fav, bool expanded)
{
    TVINSERTSTRUCTW tvi{};
    tvi.hParent = parent;
    tvi.hInsertAfter = TVI_LAST;
    tvi.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    tvi.item.state = expanded ? TVIS_EXPANDED : 0;
    tvi.item.stateMask = TVIS_EXPANDED;
    tvi.item.pszText = const_cast<WCHAR*>(text);
    tvi.item.lParam = reinterpret_cast<LPARAM>(fav);
    return reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&tvi)));
}

HTREEITEM NextItem(HWND tree, HTREEITEM item, UINT code)
{
    return reinterpret_cast<HTREEITEM>(
        SendMessageW(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}

// The entry whose favourites hold fav; null when none does.
DisplayState* EntryOfFavorite(const Favorite* fav)
{
    // Compares addresses and does not read through fav.
    Vec<void*>* states = History();
    if (states == nullptr || fav == nullptr) return nullptr;
    for (void* p : *states) {
        auto* ds = static_cast<DisplayState*>(p);
        for (size_t i = 0; i < FavoriteCount(ds); ++i)
            if (FavoriteAt(ds, i) == fav) return ds;
    }
    return nullptr;
}

bool AnyFavorites()
{
    Vec<void*>* states = History();
    if (states == nullptr) return false;
    for (void* p : *states)
        if (FavoriteCount(static_cast<DisplayState*>(p)) > 0) return true;
    return false;
}

// Has to run before favourites are changed: it finds the entries through the Favorite addresses
// still stored in the trees.
void RememberAllExpandedFavorites()
{
    for (WindowInfo* w : WindowList())
        RememberExpandedFavorites(w);
}

void SavePrefs()
{
    if (gSavePrefsHook != nullptr) gSavePrefsHook();
}

} // namespace

DisplayState* Favorites::FindByFilePath(const WCHAR* path)
{
    Vec<void*>* states = History();
    if (states == nullptr || path == nullptr) return nullptr;
    for (void* p : *states) {
        auto* ds = static_cast<DisplayState*>(p);
        if (ds->FilePath != nullptr && str::Eq(ds->FilePath, path)) return ds;
    }
    return nullptr;
}

// A match keeps its page, label and place and gets just the new name, so the list stays sorted
// without another sort. A new one is appended and sorted in: with pages 3 and 9 stored, adding 5
// gives 3, 5, 9, which is also the order the tree shows.
void Favorites::AddOrReplace(const WCHAR* path, int pageNo, const WCHAR* name,
                             const WCHAR* pageLabel)
{
    if (path == nullptr || History() == nullptr) return;
    DisplayState* ds = FindByFilePath(path);
    if (ds == nullptr) {
        ds = NewDisplayState(path);
        FileHistory::Append(ds);
    }
    if (ds->Favorites == nullptr) ds->Favorites = new Vec<void*>();
    Favorite* fav = FindFavorite(ds, pageNo, pageLabel);
    if (fav != nullptr) {
        free(fav->Name);
        fav->Name = str::Dup(name);
        return;
    }
    ds->Favorites->Append(NewFavorite(pageNo, name, pageLabel));
    ds->Favorites->Sort(ComparePageNo);
}

void Favorites::Remove(const WCHAR* path, int pageNo)
{
    RemoveFavorite(path, pageNo);
}

// Folders do not count: z\a.pdf comes before a\b.pdf.
int CompareFavoriteFileNames(const WCHAR* a, const WCHAR* b)
{
    return str::CompareNatural(PathFileNamePart(a), PathFileNamePart(b));
}

void UpdateFavoritesTree(WindowInfo* win)
{
    HWND tree = win->favoritesTree;
    Vec<void*>* states = History();
    // A tree that already has items is left alone, so a rebuild must empty it first.
    if (tree == nullptr || states == nullptr || SendMessageW(tree, TVM_GETCOUNT, 0, 0) != 0) return;
    Vec<WCHAR*> paths;
    for (void* p : *states) {
        auto* ds = static_cast<DisplayState*>(p);
        if (ds == nullptr) break;
        // The path is borrowed from the entry; the list lives only for this call and frees no
        // strings.
        if (FavoriteCount(ds) > 0) paths.Append(ds->FilePath);
    }
    paths.Sort(ComparePathsByFileName);
    // Painting is off during the inserts, so that the tree does not repaint for each item.
    SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
    for (WCHAR* path : paths) {
        DisplayState* ds = FileHistory::Find(path);
        if (ds == nullptr) continue;
        const WCHAR* fileName = PathFileNamePart(path);
        // A single favourite becomes one root line that carries the Favorite itself, such as
        // "report.pdf : Summary".
        if (FavoriteCount(ds) == 1) {
            Favorite* fav = FavoriteAt(ds, 0);
            WStr display(GetFavoriteDisplayName(fav), &free);
            WStr text(str::Format(u"%s : %s", fileName, display ? display.get() : u""), &free);
            InsertNode(tree, TVI_ROOT, text.get(), fav, false);
            continue;
        }
        // The file node gets a null lParam, so RememberExpandedFavorites has to identify it by its
        // first child.
        const bool expanded = win->favoritesExpanded.Find(ds) >= 0;
        HTREEITEM node = InsertNode(tree, TVI_ROOT, fileName, nullptr, expanded);
        for (size_t i = 0; i < FavoriteCount(ds); ++i) {
            Favorite* fav = FavoriteAt(ds, i);
            WStr display(GetFavoriteDisplayName(fav), &free);
            InsertNode(tree, node, display ? display.get() : u"", fav, false);
        }
    }
    SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
    // Turning redraw back on does not paint what changed meanwhile; this call does.
    RedrawWindow(tree, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

void RememberExpandedFavorites(WindowInfo* win)
{
    // Starting from an empty list drops nodes that the user has closed since the last call.
    win->favoritesExpanded.Clear();
    HWND tree = win->favoritesTree;
    if (tree == nullptr) return;
    for (HTREEITEM node = NextItem(tree, nullptr, TVGN_ROOT); node != nullptr;
         node = NextItem(tree, node, TVGN_NEXT)) {
        TVITEMW item{};
        item.mask = TVIF_STATE | TVIF_HANDLE;
        item.hItem = node;
        item.stateMask = TVIS_EXPANDED;
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        if (!(item.state & TVIS_EXPANDED)) continue;
        // The first child's lParam leads to the history entry, as the file node holds none. Root
        // lines of single favourites have no child and are passed over.
        HTREEITEM child = NextItem(tree, node, TVGN_CHILD);
        if (child == nullptr) continue;
        TVITEMW childItem{};
        childItem.mask = TVIF_PARAM | TVIF_HANDLE;
        childItem.hItem = child;
        SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&childItem));
        win->favoritesExpanded.Append(
            EntryOfFavorite(reinterpret_cast<const Favorite*>(childItem.lParam)));
    }
}

// Callers run RememberAllExpandedFavorites first, or nodes opened since the last call come back
// closed.
void UpdateFavoritesTreeForAllWindows()
{
    for (WindowInfo* win : WindowList()) {
        HWND tree = win->favoritesTree;
        if (tree == nullptr || SendMessageW(tree, TVM_GETCOUNT, 0, 0) == 0) continue;
        SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
        // TVI_ROOT deletes all items, which UpdateFavoritesTree needs before it will fill the
        // tree; it also turns painting on again.
        SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
        UpdateFavoritesTree(win);
    }
    // Reached with no favourite left: the preference is switched off, and windows whose sidebar
    // shows favourites hide it.
    if (AnyFavorites()) return;
    if (gGlobalPrefs != nullptr) gGlobalPrefs->ShowFavorites = false;
    for (WindowInfo* win : WindowList())
        if (win->sidebarMode == kSidebarFavorites) SetSidebarVisibility(win, kSidebarHidden);
}

GoToFavoriteTask::GoToFavoriteTask(WindowInfo* win, int pageNo) : m_win(win), m_pageNo(pageNo)
{
    name = "UITask";
}

void GoToFavoriteTask::Execute()
{
    // The window may have closed between posting and running, so the pointer is tested before it
    // is used.
    if (!IsWindowInfoValid(m_win)) return;
    SetForegroundWindow(m_win->hwndFrame);
    if (m_win->dm != nullptr && m_pageNo != -1) m_win->dm->GoToPage(m_pageNo, 0, true, -1);
    SetFocus(m_win->hwndFrame);
}

void GoToFavorite(WindowInfo* owner, DisplayState* ds, Favorite* fav)
{
    if (ds == nullptr || fav == nullptr) return;
    if (WindowInfo* shown = FindWindowInfoByFile(ds->FilePath)) {
        uitask::Post(new GoToFavoriteTask(shown, fav->PageNo));
        return;
    }
    // Needed only for loading; a document already on screen is reached without this permission.
    if (!HasPermission(Perm_DiskAccess)) return;
    int pageNo = fav->PageNo;
    // A document that remembers its view opens at the favourite by itself.
    DisplayState* state = FileHistory::Find(ds->FilePath);
    if (state != nullptr && !state->UseDefaultState && gGlobalPrefs != nullptr &&
        gGlobalPrefs->RememberStatePerDocument) {
        // For a favourite on page 12 the entry now says page 12, and pageNo becomes -1, so the
        // task just brings the window forward instead of jumping a second time. This has to happen
        // before the load hook runs.
        state->PageNo = fav->PageNo;
        state->ScrollPos.X = -1;
        pageNo = -1;
    }
    if (gLoadDocumentHook == nullptr) return;
    ViewerLoadArgs args;
    args.fileName = ds->FilePath;
    args.window = owner;
    args.showWin = true;
    WindowInfo* win = gLoadDocumentHook(args);
    if (win != nullptr) uitask::Post(new GoToFavoriteTask(win, pageNo));
}

// Takes the first favourite carrying the id; an id that matches none does nothing.
void GoToFavoriteByMenuId(WindowInfo* owner, int menuId)
{
    Vec<void*>* states = History();
    if (states == nullptr) return;
    for (void* p : *states) {
        auto* ds = static_cast<DisplayState*>(p);
        for (size_t i = 0; i < FavoriteCount(ds); ++i) {
            if (FavoriteAt(ds, i)->menuId == menuId) {
                GoToFavorite(owner, ds, FavoriteAt(ds, i));
                return;
            }
        }
    }
}

// Relies on siblings being in page order, since it stops at the first item at or past pageNo. With
// items on page 1 (children on 3 and 6) and page 10, page 5 gives the child on page 3: item 1
// matches, its child 3 replaces it, and 6 and 10 end the loops. Items without a page (below 1)
// cannot match, but their children are searched.
DocTocItem* TocItemForPageNo(DocTocItem* item, int pageNo)
{
    DocTocItem* found = nullptr;
    for (; item != nullptr; item = item->next) {
        if (item->pageNo >= 1 && item->pageNo <= pageNo) found = item;
        if (item->pageNo >= pageNo) break;
        if (DocTocItem* inChild = TocItemForPageNo(item->child, pageNo)) found = inChild;
    }
    return found;
}

void AddFavoriteForCurrentPage(WindowInfo* win)
{
    if (win == nullptr || win->dm == nullptr || win->loadedFilePath == nullptr) return;
    BaseEngine* engine = win->dm->engine;
    const int pageNo = win->dm->CurrentPageNo();
    WStr defaultName(nullptr, &free);
    if (engine->HasTocTree()) {
        DocTocItem* root = engine->GetTocTree();
        // The title is copied because the tree is deleted just below.
        if (DocTocItem* item = TocItemForPageNo(root, pageNo))
            defaultName.reset(str::Dup(item->title));
        delete root;
    }
    WStr label(engine->GetPageLabel(pageNo), &free);
    WCHAR* nameOut = nullptr;
    if (!Dialog_AddFavorite(win->hwndFrame, label ? label.get() : u"", defaultName.get(), &nameOut))
        return;
    WStr name(nameOut, &free);
    WStr plain(str::Format(u"%d", pageNo), &free);
    // A label is stored only when it says more than the number: page 5 labelled "5" stores null,
    // labelled "v" stores "v".
    const WCHAR* storedLabel = label && !str::Eq(label.get(), plain.get()) ? label.get() : nullptr;
    // Before the change, while the trees still match the history; the node opened below is then
    // added to this fresh list and takes effect in the rebuild.
    RememberAllExpandedFavorites();
    Favorites::AddOrReplace(win->loadedFilePath, pageNo, name.get(), storedLabel);
    DisplayState* ds = Favorites::FindByFilePath(win->loadedFilePath);
    // The second favourite turns the file's single line into a node with two: open it.
    if (FavoriteCount(ds) == 2) win->favoritesExpanded.Append(ds);
    UpdateFavoritesTreeForAllWindows();
    SavePrefs();
}

void RemoveFavoriteForCurrentPage(WindowInfo* win)
{
    if (win == nullptr || win->dm == nullptr || win->loadedFilePath == nullptr) return;
    // Same order as when adding: once the Favorite is gone, its address in the tree no longer
    // leads to an entry. The rebuild also hides the sidebar if this was the last favourite.
    RememberAllExpandedFavorites();
    Favorites::Remove(win->loadedFilePath, win->dm->CurrentPageNo());
    UpdateFavoritesTreeForAllWindows();
    SavePrefs();
}
