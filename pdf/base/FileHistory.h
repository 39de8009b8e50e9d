// The file history: one DisplayState per document the viewer has shown, most recently opened
// first, kept in the preferences' FileStates; its ordering, lookup, trimming and clearing, the
// display-mode words, and the favourites kept in the entries.
#pragma once

#include "pdf/base/AppPrefs.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinGdi.h"

enum DisplayMode : int {
    DM_AUTOMATIC = 0,
    DM_SINGLE_PAGE = 1,
    DM_FACING = 2,
    DM_BOOK_VIEW = 3,
    DM_CONTINUOUS = 4,
    DM_CONTINUOUS_FACING = 5,
    DM_CONTINUOUS_BOOK_VIEW = 6,
};

// The mode a settings word names, compared ignoring white space and case; defVal for any other.
DisplayMode DisplayModeFromString(const WCHAR* text, DisplayMode defVal);

// The start page's picture of a document, owned by its history entry.
struct ThumbnailBitmap {
    HBITMAP hbmp = nullptr;
};

// The history's operations; the records live in gGlobalPrefs->FileStates.
class FileHistory {
public:
    // The first entry whose FilePath is path or equal to it ignoring case.
    static DisplayState* Find(const WCHAR* path, size_t* indexOut = nullptr);
    // Tries the entry found last first (equal path, case-sensitive).
    static DisplayState* FindCached(const WCHAR* path);
    static void Append(DisplayState* ds);
    // Moves a missing file to the end and another behind the 9 most recent, drops the
    // thumbnail, quarters OpenCount; false when the path has no entry.
    static bool MarkFileInexistent(const WCHAR* path, bool missing);
    // The entries that are not missing or are pinned: pinned first (by file name), then by
    // OpenCount, more first, then by history position. Sets every entry's index.
    static void FrequentlyReadOrder(Vec<DisplayState*>& list);
    static void GetFrequencyOrder(Vec<DisplayState*>& list) { FrequentlyReadOrder(list); }
    // Keeps 50 entries (with thorough, missing and rarely read ones go first); pinned entries
    // and those with a remembered key or favourites always stay.
    static void Trim(bool thorough);
    // Deletes every entry without favourites.
    static void Clear();
};

void DeleteThumbnail(DisplayState* ds);
void ClearSidebarState(DisplayState* ds);

// The favourite of that page label (when given and found), else of that page number.
Favorite* FindFavorite(DisplayState* ds, int pageNo, const WCHAR* pageLabel);
// Removes the first favourite of that page; an entry left without favourites goes too when
// RememberOpenedFiles is off.
void RemoveFavorite(const WCHAR* path, int pageNo);
// "Name (page 3)" or "Page 3", translated; a new string.
WCHAR* GetFavoriteDisplayName(const Favorite* f);
