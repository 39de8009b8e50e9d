// The frame's main toolbar: its 18 entries, which of them are shown and enabled, the page box
// with its label and page total, the find box, and the rebar band that holds them.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

#include <cstddef>
#include <cstdint>

class WindowInfo;

struct ToolbarButtonInfo {
    int bmpIndex; // -1: a separator
    int cmdId;
    const char* toolTip;
    uint32_t flags; // the policy bits the entry needs, shifted left by 6; exactly 32: hidden
};

inline constexpr size_t kToolbarButtonCount = 18;
inline constexpr uint32_t kToolbarHidden = 32;
// The entries in order; entries 0 and 1 change with the host's parameters and plug-in mode.
extern ToolbarButtonInfo gToolbarButtons[kToolbarButtonCount];

// Commands of the toolbar.
inline constexpr int CmdOpen = 397;
inline constexpr int CmdSaveAs = 399;
inline constexpr int CmdPrint = 400;
inline constexpr int CmdNextPage = 430;
inline constexpr int CmdPrevPage = 431;
inline constexpr int CmdPageBoxRoom = 434;
inline constexpr int CmdFindBoxRoom = 435;
inline constexpr int CmdFindNext = 436;
inline constexpr int CmdFindPrev = 437;
inline constexpr int CmdMatchCase = 438;
inline constexpr int CmdSignFile = 439;
inline constexpr int CmdSetting = 394;
inline constexpr int CmdFitWidthContinuous = 3026;
inline constexpr int CmdFitSinglePage = 3027;
inline constexpr int CmdZoomOut = 3013;
inline constexpr int CmdZoomIn = 3012;

// Control ids of the frame's pieces.
inline constexpr int IdToolbar = 1011;
inline constexpr int IdReBar = 1012;

// The host's "showSaveAs" (entry 0) and "showPrint" (entry 1): shown or hidden. The entry's
// policy still decides whether the button is enabled.
void SetToolbarButtonShown(size_t index, bool shown);
// In plug-in mode with a 16-image strip, entry 0 becomes "Save As" (command 399).
void ReplaceOpenWithSaveAs();
// The entries back to their defaults (for the host's next load, and for tests).
void ResetToolbarButtons();

// Whether the find box and its buttons apply to the document (not to images or help files).
bool IsFindButtonVisible(const WindowInfo* win);
bool IsToolbarButtonVisible(const WindowInfo* win, size_t index);
bool IsToolbarButtonEnabled(const WindowInfo* win, size_t index);
inline bool IsToolbarCommandEnabled(const WindowInfo* win, size_t index)
{
    return IsToolbarButtonEnabled(win, index);
}
// Every button enabled or disabled anew (and hidden where it is not visible).
void UpdateToolbarButtonStates(WindowInfo* win);
// For each entry in order: with showHide, hidden or shown by the visibility test; every button
// then enabled or disabled by the enabled test. A pass with showHide lays the find box out
// again unless the document is an image collection or a help file.
void UpdateToolbarButtonsState(WindowInfo* win, bool showHide);
// Every button (not the separators) enabled or disabled anew; nothing hidden or shown.
void UpdateToolbarEnabledStates(WindowInfo* win);
// Shows or hides the toolbar band of every window that is neither full screen nor presenting,
// as the ShowToolbar preference says; the focus leaves a box that is hidden.
void ShowOrHideToolbar();
// Unchecks "Sign File" and puts the canvas back to idle.
void ResetSignFileButton(WindowInfo* win);
// Whether the toolbar is shown (the ShowToolbar preference; on without preferences).
bool ToolbarShown();
// Whether the page box or the find box is shown on the toolbar (not past its end, behind the
// chevron, nor left out for the document).
bool IsToolbarBoxShown(HWND box);
// Whether the toolbar's band shows its chevron (entries past the toolbar's end). The rebar then
// has a place in the focus ring: with the focus it stands for the chevron, which Enter, Space or
// Down pushes, and readers hear it as the button "More".
bool ToolbarChevronShown(const WindowInfo* win);

// Small helpers of the frame's painting and subclassing.
// Gives a control the text unless it shows that text already (a control draws itself again on
// every text it is given); whether the text changed.
bool SetTextIfChanged(HWND hwnd, const WCHAR* text);
void FillRectColor(HDC hdc, const RECT& r, COLORREF color);
void FrameRectColor(HDC hdc, const RECT& r, COLORREF color);
// Installs proc as the window's procedure; the one it replaced.
WNDPROC SubclassWindow(HWND hwnd, WNDPROC proc);
// The replaced procedure (none: the default one) handles the message.
LRESULT CallPreviousProc(WNDPROC prev, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The toolbar band's chevron was pushed: a menu of the entries the toolbar has no room for
// (the page and find boxes as their dialogs), chosen as the button would be clicked.
void ShowToolbarOverflow(WindowInfo* win, const NMREBARCHEVRON* chevron);

// The frame's NM_CUSTOMDRAW answers for the toolbar (1011) and the rebar (1012).
LRESULT ToolbarCustomDraw(HWND toolbar, NMCUSTOMDRAW* cd);
LRESULT RebarCustomDraw(HWND rebar, NMCUSTOMDRAW* cd);
inline constexpr COLORREF kToolbarBackColor = RGB(0xDE, 0xDE, 0xDE);
inline constexpr COLORREF kBandLineColor = RGB(0x6B, 0x6B, 0x6B);

// Subclass procedures of the toolbar, the rebar, the find box and the page box (installed when
// they are made); what they do not handle goes to the control's own procedure.
LRESULT ToolbarWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT ReBarWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT FindBoxWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT PageBoxWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The toolbar in its rebar band, with the page box and the find box.
void CreateMainToolbar(WindowInfo* win);
void CreatePageBox(WindowInfo* win);
// Lays out the page label, box and total; count -1 keeps the total text, 0 empties it. The find
// box is laid out after them (the entries after the page box move with it), except when
// updateOnly finds the page box as wide as it was.
void UpdateToolbarPageText(WindowInfo* win, int pageCount, bool updateOnly = false);
void CreateFindBox(WindowInfo* win);
void LayoutFindBox(WindowInfo* win);
inline void RelayoutFindBox(WindowInfo* win)
{
    LayoutFindBox(win);
}

// The menu-bar strip: a text-only toolbar (control 1010) of the six drop-down commands 390 to
// 395 as band 0 of the rebar, made after the main toolbar.
inline constexpr int kMenuBarButtonCount = 6;
void CreateMenuBarToolbar(WindowInfo* win);
// The strip's texts translated again (after a language change).
void UpdateMenuBarTexts(WindowInfo* win);
// Band 0 hidden in every window that is neither full screen nor presenting, laid out again: a
// frame that becomes a host's child shows no menu bar.
void HideMenuBarBands();

// A bitmap from the data folder's file of that name, else the module's bitmap resource.
HBITMAP LoadImageFromAppData(HINSTANCE hinst, const WCHAR* fileName, int resourceId);
