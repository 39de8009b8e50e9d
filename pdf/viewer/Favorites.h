// Favourites: named pages of documents kept in their file-history entries, the favourites tree
// of the sidebar in every window, going to a favourite and adding or removing the favourite of
// the current page. Reached only outside plug-in mode.
#pragma once

#include "pdf/base/ThreadUtil.h"
#include "platform/core/WinTypes.h"

class DocTocItem;
class WindowInfo;
struct DisplayState;
struct Favorite;

namespace Favorites {
// The history entry whose path is exactly path; null when none.
DisplayState* FindByFilePath(const WCHAR* path);
// Renames the favourite of that label (else of that page), or adds one, sorted by page; makes
// the history entry when the file has none.
void AddOrReplace(const WCHAR* path, int pageNo, const WCHAR* name, const WCHAR* pageLabel);
// Removes the favourite of that page.
void Remove(const WCHAR* path, int pageNo);
} // namespace Favorites

// Fills an empty favourites tree: one node per file with favourites (by file name), its
// favourites below it, or the favourite itself for a file with one.
void UpdateFavoritesTree(WindowInfo* win);
// The entries whose tree nodes are open, into the window's favoritesExpanded.
void RememberExpandedFavorites(WindowInfo* win);
// Rebuilds the tree of every window that shows one; with no favourites left anywhere the
// favourites sidebar is hidden everywhere.
void UpdateFavoritesTreeForAllWindows();

// Jumps to the favourite in the window that shows its file, or opens the file there.
void GoToFavorite(WindowInfo* owner, DisplayState* ds, Favorite* fav);
void GoToFavoriteByMenuId(WindowInfo* owner, int menuId);
void AddFavoriteForCurrentPage(WindowInfo* win);
void RemoveFavoriteForCurrentPage(WindowInfo* win);
// The last outline item at or before page n (searching into children), or null.
DocTocItem* TocItemForPageNo(DocTocItem* item, int pageNo);
// Natural order of the two paths' file names.
int CompareFavoriteFileNames(const WCHAR* a, const WCHAR* b);

// Brings the target window forward and shows the page (-1: where the document opened).
class GoToFavoriteTask : public UITask {
public:
    GoToFavoriteTask(WindowInfo* win, int pageNo);
    void Execute() override;

private:
    WindowInfo* m_win;
    int m_pageNo;
};
