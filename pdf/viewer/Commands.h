// The frame's commands: the WM_COMMAND dispatch of toolbar, menus, keys and the named actions of
// links; following link destinations; saving the document under a new name and saving embedded
// files; the menus built from their definition tables and the canvas's context menu.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "pdf/base/Menu.h"
#include "pdf/signing/WindowInfo.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinUser.h"

#include <cstddef>
#include <string>
#include <vector>

class DisplayModel;
class WindowInfo;

// The frame's WM_COMMAND (win may be null: then only the history and favourite ranges and the
// default procedure). The result is the message's result.
LRESULT OnFrameCommand(WindowInfo* win, HWND hwnd, WPARAM wp, LPARAM lp);
// The frame's WM_NOTIFY from its strip (1010), toolbar (1011), rebar (1012) and sidebar tabs
// (1013); -1 when the notification is not one of these (the caller passes it on).
LRESULT OnFrameNotify(WindowInfo* win, HWND hwnd, int controlId, NMHDR* hdr);

// Destinations of links and outline entries, for one window.
class LinkHandler : public WindowLinkHandler {
public:
    explicit LinkHandler(WindowInfo* win) : owner(win) {}
    void GotoLink(PageDestination* dest);
    void ScrollTo(PageDestination* dest);

private:
    WindowInfo* owner;
};
// The link handler every new window gets (WindowInfo::linkHandlerFactory).
WindowLinkHandler* MakeLinkHandler(WindowInfo* win);
// Follows dest through the window's link handler (one is made when the window has none); the
// function gCanvasInputHooks.gotoLink points to.
void GotoLinkOfWindow(WindowInfo* win, PageDestination* dest);
// A named destination of that name, else the first outline entry with that title (white space
// and case ignored), else one whose title holds it at a word's start.
void GoToBookmarkByTitle(WindowInfo* win, const WCHAR* title);

// Saves an embedded file or a download through the save dialog.
class LinkSaver : public LinkSaverUI {
public:
    LinkSaver(WindowInfo* win, const WCHAR* fileName) : owner(win), fileName(fileName) {}
    bool SaveBytes(const unsigned char* data, size_t cb) override { return SaveEmbedded(data, cb); }
    bool SaveEmbedded(const unsigned char* data, size_t cb);

private:
    WindowInfo* owner;
    const WCHAR* fileName; // not owned
};

// "Save As": the save dialog, then a copy, a text export or the engine's own writing.
void OnMenuSaveAs(WindowInfo* win);
// F2 outside plug-in mode: the document's file gets a new name chosen in a save dialog; the window
// shows it under that name, the view kept, and the history follows it.
void OnMenuRenameFile(WindowInfo* win);
// The name proposed in the dialog: the file-name part of name (at most 259 characters); from the
// first ":" on every ":" becomes "_" and the extension before it goes, else a trailing ext
// (compared ignoring case) is removed.
std::u16string ProposedSaveName(const WCHAR* name, const WCHAR* ext);
// The file-name part of an address: up to "?" or "#", percent escapes decoded; empty for none.
std::u16string FileNameOfUrl(const WCHAR* url);
// Appends the translated type name of the engine type to text; false for type 5.
bool AppendFileTypeFilter(DisplayModel* dm, std::u16string& text);
// Writes data to a new file beside path (the old file's mode when there is one), synced and
// renamed over path only when complete; a failure leaves path as it was. A Win32 error.
DWORD WriteFileBeside(const WCHAR* path, const void* data, size_t len);
// Copies the file src over dst the same way. A Win32 error.
DWORD CopyFileBeside(const WCHAR* src, const WCHAR* dst);
// "Failed to save a file", then for an error other than ERROR_SUCCESS a blank line and the
// system's text of it.
std::u16string SaveFailureMessage(DWORD error);
// The document's text, every page's lines ended by "\r\n", in UTF-8 after the byte-order mark.
std::string DocumentTextForExport(DisplayModel* dm);

bool CanSendAsEmailAttachment(WindowInfo* win);
bool SendAsEmailAttachment(WindowInfo* win);
// Restores a minimised frame and gives it the focus; with raise, brings it in front of the
// other windows first.
void ActivateFrame(HWND frame, bool raise);
// ActivateFrame of the window's frame, without raising it.
void ActivateWindowInfo(WindowInfo* win);

// What other parts of the viewer provide; each defaults to nothing (or false). Reloading (402)
// goes through gReloadDocument of the window code.
struct CommandHooks {
    void (*print)(WindowInfo* win);                     // 400, 3023
    void (*about)(WindowInfo* win);                     // 551
    bool (*timeStampDialog)(WindowInfo* win);           // 801: dialog 151
    bool (*signatureAppearanceDialog)(WindowInfo* win); // 802: dialog 144; true unless cancelled
    void (*goToFavorite)(WindowInfo* win, int menuId);  // 600-800
    void (*addFavorite)(WindowInfo* win);               // 560
    void (*removeFavorite)(WindowInfo* win);            // 561
    void (*externalViewerCommand)(WindowInfo* win, int cmdId); // 470-474
    void (*togglePresentation)(WindowInfo* win);               // 414
    void (*toggleFullscreen)(WindowInfo* win);                 // 417
};
extern CommandHooks gCommandHooks;
void ResetCommandHooks();
// Installs the link handler factory and the link hooks of canvas and sidebar, the canvas's
// context menu and the signature tree's menu.
void InstallCommandHandlers();

// Commands 552 and 553: the settings dialog (136) and the language dialog (134). SetUILanguage
// switches every window's texts to the language of the code (nothing for the current one).
void OnMenuOptions(WindowInfo* win);
// Command 405: the properties window of the window's document (one per frame).
void OnMenuProperties(WindowInfo* win);
void OnMenuChangeLanguage(WindowInfo* win);
// The same dialogs over any owner window (an e-book window has no WindowInfo).
void EditOptionsOver(HWND owner);
void ChangeLanguageOver(HWND owner);
void SetUILanguage(const char* code);
void UpdateUITextForLanguage();

// --- Menus ---
// File, Go To and Settings are the e-book window's tables (menuDefEbookFile, ...), shown here
// with every entry.
extern const MenuDef menuDefView[16];
extern const MenuDef menuDefZoom[19];
extern const MenuDef menuDefHelp[1];
extern const MenuDef menuDefFavorites[3];
extern const MenuDef menuDefContext[12];
extern const MenuDef menuDefContextStart[4];
extern const MenuDef menuDefSignatureTree[1];
extern const MenuDef menuDefConfirmRemoval[1];
extern const MenuDef menuDefConfirmDeletion[1];
// The 47 commands disabled while no document is shown.
extern const int kDisabledWithoutDocument[47];

// The frame's keys: every key a drop-down entry shows after its tab (but the unmodified arrows,
// Home and End, which the canvas handles itself and the edit boxes keep), and the alternates
// (Ctrl+Insert, Ctrl+= and Ctrl+-, the keypad's Ctrl++ and Ctrl+-, F3 and Shift+F3).
std::vector<ACCEL> FrameAccelerators();
// The e-book window's keys: those its drop-downs show (but the bare arrows, Home and End, which
// are its own keys).
std::vector<ACCEL> EbookAccelerators();
// Whether an e-book window's key may reach the command now (the entry's policy bits).
bool IsEbookCommandOfferedToKeys(int command);
// Translates a key for the viewer window that holds msg's window (the frame or a window inside
// it; only win's when given) into its command, sent to the frame with HIWORD 1; Escape leaves
// full screen or presentation. Without only, a key of an e-book window is translated through
// that window's keys the same way. The message loops call it before TranslateMessage; true when
// it took the key.
bool TranslateFrameAccelerator(MSG* msg, WindowInfo* only = nullptr);
// Whether a key may reach the command now: the entry's policy bits are granted, and the host
// did not hide its toolbar button or switch its sidebar off.
bool IsCommandOfferedToKeys(WindowInfo* win, int command);

// The drop-down of strip command 390 to 395 (no flags excluded), its states set; null else.
HMENU BuildMenuBarDropDown(WindowInfo* win, int command);
void OpenMenuBarDropDown(WindowInfo* win, HWND frame, int command);
// The control id of the menu-bar strip and its NM_CUSTOMDRAW answer.
inline constexpr int IdMenuBar = 1010;
LRESULT MenuBarCustomDraw(HWND strip, NMCUSTOMDRAW* cd);
void UpdateMenuState(WindowInfo* win, HMENU menu, const MenuDef* table);
void UpdateZoomMenu(HMENU menu, int command, bool enabled);
void ZoomByCommand(WindowInfo* win, int command);
// The canvas menu for the element (null: plain page); null when nothing is left in it.
HMENU BuildCanvasContextMenu(WindowInfo* win, PageElement* element);
void ShowCanvasContextMenu(WindowInfo* win, int x, int y);
void ShowSignatureTreeMenu(WindowInfo* win, HWND tree, DocTosItem* item, int x, int y);
void MakeRemoveSignatureSubmenu(HMENU menu);
// The frame's WM_INITMENUPOPUP: the frame menu's popups get their states.
void OnFrameInitMenuPopup(WindowInfo* win, HMENU popup);
// Whether a later revision follows the one the signature covers.
bool SignatureHasLaterRevision(WindowInfo* win, PageElement* signature);
