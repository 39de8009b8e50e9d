// Viewer windows from birth to death: making a window with its frame, canvas, toolbar and
// sidebar, putting a document into it, closing the document, closing the window, full screen,
// the password prompt of a window, the file history entries a load touches, and saving the
// settings file.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/RectI.h"
#include "pdf/base/Vec.h"
#include "pdf/engine/DisplayModel.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/DragDrop.h"
#include "platform/ui/WinUser.h"

#include <atomic>

class WindowInfo;
struct DisplayState;

// The frame's title while it shows no document, and the name in every title.
inline constexpr const WCHAR* kAppName = u"PalisorPDF";

// What a load is asked to do.
struct LoadArgs {
    explicit LoadArgs(const WCHAR* fileName, WindowInfo* win = nullptr)
        : fileName(fileName), win(win)
    {
    }

    const WCHAR* fileName;    // not owned
    WindowInfo* win;          // the target, or null to choose one
    bool showWin = true;      // show the frame when done
    bool forceReuse = false;  // load into win even when it shows a document
    bool isNewWindow = false; // win was made for this load
    bool allowFailure = true; // a failed load may replace the current document
    bool placeWindow = true;  // apply the file's remembered state and place the frame
};

// Asks for a document's password in dialog 130 over the window's frame, after the remembered
// passwords (last first) are used up. The remember flag is offered only while opened files are
// remembered.
class HwndPasswordUI : public PasswordUI {
public:
    // The remembered passwords are split from the list like a command line.
    HwndPasswordUI(HWND hwnd, const WCHAR* defaultPasswords);
    ~HwndPasswordUI() override;
    HwndPasswordUI(const HwndPasswordUI&) = delete;
    HwndPasswordUI& operator=(const HwndPasswordUI&) = delete;

    WCHAR* GetPassword(const WCHAR* fileName, unsigned char* fingerprint,
                       unsigned char decryptionKeyOut[32], bool* saveKey) override;

    HWND hwnd;
    WStrList defaults;
};

// Dialog 130 over the owner: the typed text (a new string the engine wipes) or null; *remember
// is set on OK when remember is given.
WCHAR* AskPasswordInDialog(HWND owner, const WCHAR* fileName, bool* remember);
// What HwndPasswordUI asks: AskPasswordInDialog unless a test puts a stand-in here.
extern WCHAR* (*gAskPassword)(HWND owner, const WCHAR* fileName, bool* remember);

// --- Creating and destroying windows

WindowInfo* CreateWindowInfo();
// With a host window the frame becomes its child. hostValue is the control object.
WindowInfo* CreateAndShowWindowInfo(HWND hwndHost, void* hostValue);
// The frame window itself is destroyed by the caller (or by the host whose child it is).
void DestroyWindowInfo(WindowInfo* win);
void CloseDocumentInWindow(WindowInfo* win);
void CloseDocumentAndWindow(WindowInfo* win, bool quitIfLast, bool forceClose);
// "Printing is still in progress. Abort and quit?" while the window prints; false for "no".
bool MayAbortPrinting(WindowInfo* win);
void OnMenuExit();
void UpdateToolbarAndScrollbarState(WindowInfo* win);
void ResetWindowRtlLayout(WindowInfo* win);
void EnterFullScreen(WindowInfo* win, bool presentation = false);
// The window a person moves, sizes and makes full screen for this viewer window: the frame when
// it stands on its own; outside plug-in mode, the top-level window a hosted frame fills (the
// program's first window); null for a frame hosted in plug-in mode, whose place is the control's.
HWND PlacedWindow(const WindowInfo* win);
void ExitFullScreen(WindowInfo* win);
// The frame stops being a top-level window and fills the host window's client area.
void MakeChildWindow(WindowInfo* win, HWND hwndHost);
// Lays out rebar, cue banner, sidebar and canvas in the frame's client area.
void LayoutFrame(WindowInfo* win);

// --- Loading

bool LoadDocIntoWindow(LoadArgs& args, PasswordUI* pwdUI, DisplayState* state);
WindowInfo* LoadDocument(LoadArgs& args);
// Outside plug-in mode and when the settings ask for it, changes of the file at path reload the
// window's document; any earlier watch of the window ends.
void WatchLoadedFile(WindowInfo* win, const WCHAR* path);
// Every dropped path is opened in a window of its own choosing; with finish the drop is released.
void OnDropFiles(HDROP hDrop, bool finish = true);
void OnMenuOpen(WindowInfo* win);
// A file the person chose from a window's recent files (win: the viewer window it was chosen
// in, or null): the window that shows it already, a viewer window or a book's, comes forward;
// else the file opens as LoadDocument opens it (into a viewer window whose load of it failed,
// anew).
void OpenFileFromHistory(WindowInfo* win, const WCHAR* path);
// The open dialog over owner; each chosen file goes to LoadDocument for win (null: the viewer
// chooses, as for a file opened from an e-book window).
void OpenFilesFromDialog(HWND owner, WindowInfo* win);

// A rectangle wholly outside its monitor's work area moved back to the near edge.
RectI IntoWorkArea(RectI r);

// --- History and settings

// The path's entry first in the history (made when missing), not missing, opened once more.
DisplayState* MarkFileLoaded(const WCHAR* path);
void RenameFileInHistory(const WCHAR* oldPath, const WCHAR* newPath);
// The frame's placement and the sidebar width into the preferences.
void RememberWindowState(WindowInfo* win);
// The sidebar mode and the expanded tree items into the entry.
void SaveSidebarState(WindowInfo* win, DisplayState* ds);
void SaveWindowDisplayState(WindowInfo* win);
inline void UpdateCurrentFileDisplayState(WindowInfo* win)
{
    SaveWindowDisplayState(win);
}
// The preferences into the settings file; false without the permission or on a write failure.
bool SavePrefs();
// The settings file read into the preferences in place of the present ones (what it lacks at
// its default). False, the preferences unchanged, when there is none or it cannot be read.
bool LoadPrefs();

// --- What other parts of the frame provide (each has a harmless default)

// Reloads the window's document (after a change on disk, autoRefresh true).
extern void (*gReloadDocument)(WindowInfo* win, bool autoRefresh);
// Starts the start-page thumbnail of the window's document.
extern void (*gRenderThumbnailForWindow)(WindowInfo* win, DisplayState* ds);
// E-book windows: how many are open, and their views written into the history.
extern size_t (*gEbookWindowCount)();
extern void (*gSaveEbookWindowStates)();
// The parsed default display mode and zoom (by default read from the preferences).
extern DisplayMode (*gDefaultDisplayMode)();
extern float (*gDefaultZoom)();
// Pieces of the frame made or refreshed with a window.
extern void (*gCreateMenuBar)(WindowInfo* win);
extern void (*gCreateInfotips)(WindowInfo* win);
extern void (*gHideMenuBarBands)();
extern void (*gUpdateFindBoxStyle)(WindowInfo* win);
extern void (*gSyncMatchCase)(WindowInfo* win);
extern void (*gUpdateZoomButtons)(WindowInfo* win);
// Source synchronisation for the window's document; true when one was made.
extern bool (*gCreateSynchronizer)(WindowInfo* win);
// Clears the find status (the find box's notification and state) of the window.
extern void (*gClearFindStatus)(WindowInfo* win);
