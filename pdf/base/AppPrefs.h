// The viewer's preferences: the record of the settings file with every record nested in it,
// their field tables, and the process-wide record. Members carry the names of their keys.
// Arrays of records are Vec<void*> whatever their element: the field-table code allocates them.
#pragma once

#include "pdf/base/SettingsUtil.h"
#include "pdf/base/Vec.h"
#include "platform/core/WinTime.h"
#include "platform/core/WinTypes.h"

#include <cstdint>

struct SigPos;

// Colours: alpha << 24 | blue << 16 | green << 8 | red.
using SettingColor = uint32_t;

struct PrefsPoint {
    int X, Y;
};
struct PrefsSize {
    int Dx, Dy;
};
struct PrefsRect {
    int X, Y, Dx, Dy;
};
struct PrefsMargin {
    int Top, Right, Bottom, Left;
};

struct FixedPageUIPrefs {
    SettingColor TextColor;
    SettingColor BackgroundColor;
    SettingColor SelectionColor;
    PrefsMargin WindowMargin;
    PrefsSize PageSpacing;
    Vec<SettingColor>* GradientColors;
};

struct EbookUIPrefs {
    WCHAR* FontName;
    float FontSize;
    SettingColor TextColor;
    SettingColor BackgroundColor;
    bool UseFixedPageUI;
};

struct ComicBookUIPrefs {
    PrefsMargin WindowMargin;
    PrefsSize PageSpacing;
    bool CbxMangaMode;
};

struct ChmUIPrefs {
    bool UseFixedPageUI;
};

struct ExternalViewer {
    WCHAR* CommandLine;
    WCHAR* Name;
    WCHAR* Filter;
};

struct PrinterDefaultsPrefs {
    char* PrintScale;
    bool PrintAsImage;
};

struct ForwardSearchPrefs {
    int HighlightOffset;
    int HighlightWidth;
    SettingColor HighlightColor;
    bool HighlightPermanent;
};

struct AnnotationDefaultsPrefs {
    SettingColor HighlightColor;
    bool SaveIntoDocument;
};

struct Favorite {
    WCHAR* Name;
    int PageNo;
    WCHAR* PageLabel;
    // Not saved: the command of its menu entry, given when the favourites menu is built.
    int menuId;
};

// The start page's thumbnail, owned by its history entry (FileHistory.h).
struct ThumbnailBitmap;

struct DisplayState {
    WCHAR* FilePath;
    Vec<void*>* Favorites; // Favorite*
    bool IsPinned;
    bool IsMissing;
    int OpenCount;
    char* DecryptionKey;
    bool UseDefaultState;
    WCHAR* DisplayMode;
    PrefsPoint ScrollPos;
    int PageNo;
    char* Zoom;
    int Rotation;
    int WindowState;
    PrefsRect WindowPos;
    int SidebarType;
    int SidebarDx;
    bool DisplayR2L;
    int ReparseIdx;
    Vec<int>* TocState;
    Vec<int>* TosState;
    // Not saved.
    ThumbnailBitmap* thumbnail;
    int index;
    // The engine's list of seals placed but not signed (the control's, never freed here), so a
    // reloaded document gets them back.
    Vec<SigPos*>* pendingSignatures;

    // Deletes the thumbnail and every saved field, then the record.
    static void Delete(DisplayState* ds);
};

struct GlobalPrefs {
    SettingColor MainWindowBackground;
    bool EscToExit;
    bool ReuseInstance;
    FixedPageUIPrefs FixedPageUI;
    EbookUIPrefs EbookUI;
    ComicBookUIPrefs ComicBookUI;
    ChmUIPrefs ChmUI;
    Vec<void*>* ExternalViewers; // ExternalViewer*
    bool ShowMenubar;
    Vec<float>* ZoomLevels;
    float ZoomIncrement;
    PrinterDefaultsPrefs PrinterDefaults;
    ForwardSearchPrefs ForwardSearch;
    // Read from old files, never written: remembered passwords do not belong in a text file.
    WCHAR* DefaultPasswords;
    bool ReloadModifiedDocuments;
    int CustomScreenDPI;
    AnnotationDefaultsPrefs AnnotationDefaults;
    bool RememberStatePerDocument;
    char* UiLanguage;
    bool ShowToolbar;
    bool ShowFavorites;
    WCHAR* AssociatedExtensions;
    bool AssociateSilently;
    bool CheckForUpdates;
    WCHAR* VersionToSkip;
    bool RememberOpenedFiles;
    bool UseSysColors;
    WCHAR* InverseSearchCmdLine;
    bool EnableTeXEnhancements;
    WCHAR* DefaultDisplayMode;
    char* DefaultZoom;
    int WindowState;
    PrefsRect WindowPos;
    int EnableSidebar;
    int SidebarType;
    int SidebarDx;
    int TocDy;
    bool ShowStartPage;
    Vec<void*>* FileStates; // DisplayState*
    FILETIME TimeOfLastUpdateCheck;
    int OpenCountWeek;
    // Not saved: the settings file's modification time after the last successful write.
    FILETIME lastPrefUpdate;
};

extern const StructMetadata gGlobalPrefsInfo;
// The same record with only the first seven fields of each history entry, written while
// RememberStatePerDocument is off.
extern const StructMetadata gGlobalPrefsHistoryOnlyInfo;
extern const StructMetadata gDisplayStateInfo;
extern const StructMetadata gFavoriteInfo;

extern GlobalPrefs* gGlobalPrefs;
// Set while a host forces ReuseInstance, ShowToolbar, EscToExit, SidebarType, the default view
// and the e-book windows on a viewer that never read the settings file: saving then writes the
// file's own settings back (the forced ones at their defaults when there is no file yet).
extern bool gPrefsForcedByHost;

// Every field at its default; the settings file is not read.
void CreateGlobalPrefs();
void DeleteGlobalPrefs();

DisplayState* NewDisplayState(const WCHAR* path);
Favorite* NewFavorite(int pageNo, const WCHAR* name, const WCHAR* pageLabel);
void DeleteDisplayState(DisplayState* ds);

// Told once per file and process: a settings file that could not be read whole (kept aside
// unchanged before the save), or one that is read-only (not saved). Null: traced only.
extern void (*gSettingsFileNotice)(const WCHAR* text);

// The preferences written to path, merged with the keys of the file there that they do not
// name. Unchanged text is not written; otherwise the file is replaced as one step. A path that
// is the person's own symbolic link is read and written through it; a read-only file is never
// replaced; a file that cannot be read whole is first copied beside itself as "<name>.damaged"
// (once: a copy of the same bytes is not made again; with no copy there is no save, told), and
// broken UTF-8 in the lines kept from it is written back as U+FFFD. When another viewer saved the
// file since this process read or wrote it, its history is merged in by path first.
bool SavePrefsToFile(const WCHAR* path);
// Reads path into a preferences record with defaults for what it lacks (null when it cannot be
// read); history entries without a path are left out. Free with DeletePrefs.
GlobalPrefs* LoadPrefsFromFile(const WCHAR* path);
void DeletePrefs(GlobalPrefs* prefs);
