// Menus built from definition tables under the policy word and the plug-in mode, the e-book
// window's menus, and the File menu's recent-file and external-viewer entries.
#pragma once

#include "pdf/base/Vec.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinUser.h"

#include <cstddef>
#include <cstdint>

// One entry: the low 32 bits of idAndFlags are the command; of the high word, bit 0 keeps the
// title untranslated, bits 1 to 5 are exclusion flags matched against a filter, bits 6 and up
// the policy bits the entry needs. The title "-----" is a separator.
struct MenuDef {
    const char* title;
    uint64_t idAndFlags;
};

inline constexpr uint32_t MF_NO_TRANSLATE = 0x1;
// Exclusion flags: left out in plug-in mode, left out of the e-book window's menus.
inline constexpr uint32_t MF_PLUGIN_MODE_ONLY_NOT = 0x2;
inline constexpr uint32_t MF_NOT_FOR_EBOOK_UI = 0x8;
inline constexpr const char* kMenuSeparator = "-----";

// Commands the File menu's entries are placed by.
inline constexpr UINT IDM_OPEN = 397;
inline constexpr UINT IDM_EXIT = 401;
inline constexpr UINT IDM_PROPERTIES = 405;
inline constexpr UINT IDM_VIEW_SINGLE_PAGE = 406;
inline constexpr UINT IDM_VIEW_FACING = 407;
inline constexpr UINT IDM_VIEW_LAST_LAYOUT = 410;
inline constexpr UINT IDM_OPEN_WITH_EXTERNAL_FIRST = 500;
inline constexpr UINT IDM_FILE_HISTORY_FIRST = 510;
inline constexpr int kMaxRecentFiles = 10;
inline constexpr int kMaxExternalViewers = 10;

// The e-book window's tables, shown with the filter MF_NOT_FOR_EBOOK_UI.
extern const MenuDef menuDefEbookFile[11];
extern const MenuDef menuDefEbookView[4];
extern const MenuDef menuDefEbookGoTo[10];
extern const MenuDef menuDefEbookSettings[4];

// Whether the entry passes the filter (plug-in mode adds its flag) and the policy word.
bool IsMenuDefOffered(const MenuDef& def, uint32_t filter);
// Appends the entries that pass the filter (plug-in mode adds its flag) and the policy word to
// menu, never a leading separator or two in a row; returns menu.
HMENU BuildMenuFromDefs(const MenuDef* defs, size_t count, HMENU menu, uint32_t filter);

// The e-book window's menu bar; docPath is its document's file (null without one).
HMENU BuildEbookMenu(const WCHAR* docPath);
// Empties the File popup and builds it again with the recent files and external viewers.
void RebuildFileMenu(HMENU menu, const WCHAR* docPath);
// On WM_INITMENUPOPUP: a File popup is rebuilt, the View popup's radio mark follows singlePage.
void UpdateEbookMenu(HMENU popup, const WCHAR* docPath, bool singlePage);

// The first ten history entries before Exit, with a separator; only with DiskAccess.
void AppendRecentFilesToMenu(HMENU menu);
void InsertRecentFileMenuItem(HMENU menu, const WCHAR* path, int index);
// "Open in ..." for every configured viewer that takes the file, before Properties.
void AppendExternalViewersToMenu(HMENU menu, const WCHAR* filePath);

// The program and arguments that the index-th applicable viewer (counted as the menu counts)
// gets for the file: its parameters split into arguments first, then "%p" (the page) and "%1"
// (the path) replaced inside each, the path appended as an argument of its own when no "%1"
// occurs; so a path with blanks or quotes stays one argument and no shell reads it. False
// without DiskAccess, for a file that does not exist, a viewer index beyond the applicable ones
// or a program that is no existing file.
bool GetExternalViewerArgs(size_t index, const WCHAR* filePath, int pageNo, WStrList& argv);
// Starts that viewer with those arguments, each quoted so that the process gets it unchanged.
bool ViewWithExternalViewer(size_t index, const WCHAR* filePath, int pageNo);
