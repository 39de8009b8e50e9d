/*
 * Builds and runs the viewer window's toolbar: a rebar holding image buttons, a page box, a find
 * box and, in a band of its own, a strip of menu names. The rest works from gToolbarButtons, where
 * an entry's position is also its index in the control and its bit in win->toolbarOverflow. A new
 * width, a changed set of buttons or a wider page total leads to LayoutFindBox, which sizes the
 * find box and decides what goes behind the chevron. CreateMainToolbar must run before
 * CreateMenuBarToolbar, which needs its rebar.
 */
#include "pdf/viewer/Toolbar.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/AppTools.h"
#include "pdf/base/AppUtil.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Commands.h"
#include "pdf/viewer/Find.h"
#include "pdf/viewer/ViewerWindows.h"
#include "platform/resources/Resources.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The controls' own procedures, called by the subclass procedures (one per control class).
// WM_UNDO, which the edit controls here do not answer but which may still reach the box.
constexpr UINT kUndoMessage = 0x0304;

// One variable per kind of control is enough for all viewer windows, since controls of one window
// class share the same original procedure.
WNDPROC gToolbarPrevProc = nullptr;
WNDPROC gReBarPrevProc = nullptr;
WNDPROC gFindBoxPrevProc = nullptr;
WNDPROC gPageBoxPrevProc = nullptr;

// Image index, command, untranslated tooltip and flags. An image index of -1 makes a separator;
// those with a command are widened to leave room for the page box and the find box. Unless an
// entry is hidden, its flags shifted right by 6 are the permissions it needs, so 0x80 asks for
// permission bit 2. Order matters: entries 0 and 1 are addressed by position elsewhere.
constexpr ToolbarButtonInfo kDefaultButtons[kToolbarButtonCount] = {
    {0, CmdOpen, "Open", 0x80},
    {1, CmdPrint, "Print", 0x400},
    {-1, CmdPageBoxRoom, nullptr, 0},
    {2, CmdPrevPage, "Previous Page", 0},
    {3, CmdNextPage, "Next Page", 0},
    {-1, 0, nullptr, 0},
    {4, 411, "Rotate Left", 0},
    {5, 412, "Rotate Right", 0},
    {6, CmdFitWidthContinuous, "Fit Width and Show Pages Continuously", 0},
    {7, CmdFitSinglePage, "Fit a Single Page", 0},
    {8, CmdZoomOut, "Zoom Out", 0},
    {9, CmdZoomIn, "Zoom In", 0},
    {-1, CmdFindBoxRoom, nullptr, 0},
    {10, CmdFindPrev, "Find Previous", 0},
    {11, CmdFindNext, "Find Next", 0},
    {12, CmdMatchCase, "Match Case", 0},
    {13, CmdSignFile, "Sign File", 0},
    {14, CmdSetting, "Setting", 0},
};

using HeapText = std::unique_ptr<WCHAR, decltype(&free)>;

// Only the size is of use here, so the origin is left at zero instead of the screen position.
RectI WindowSize(HWND hwnd)
{
    RECT r{};
    GetWindowRect(hwnd, &r);
    return RectI{0, 0, r.right - r.left, r.bottom - r.top};
}

RectI ButtonRect(HWND toolbar, int cmd)
{
    RECT r{};
    SendMessageW(toolbar, TB_GETRECT, static_cast<WPARAM>(cmd), reinterpret_cast<LPARAM>(&r));
    return RectI::FromRECT(r);
}

int ButtonWidth(HWND toolbar, int cmd);

void SetButtonWidth(HWND toolbar, int cmd, int width)
{
    // The same width again would only repaint the toolbar.
    if (ButtonWidth(toolbar, cmd) == width) return;
    TBBUTTONINFOW bi{};
    bi.cbSize = sizeof(bi);
    bi.dwMask = TBIF_SIZE;
    bi.cx = static_cast<WORD>(width);
    SendMessageW(toolbar, TB_SETBUTTONINFOW, static_cast<WPARAM>(cmd),
                 reinterpret_cast<LPARAM>(&bi));
}

int ButtonWidth(HWND toolbar, int cmd)
{
    TBBUTTONINFOW bi{};
    bi.cbSize = sizeof(bi);
    bi.dwMask = TBIF_SIZE;
    SendMessageW(toolbar, TB_GETBUTTONINFOW, static_cast<WPARAM>(cmd),
                 reinterpret_cast<LPARAM>(&bi));
    return bi.cx;
}

// The find box's width at 96 DPI, and how narrow it may become before entries of the toolbar
// have to go behind the band's chevron.
constexpr int kFindBoxDx = 160;
// LayoutFindBox keeps the box between this width and kFindBoxDx, both multiplied by the window's
// DPI factor.
constexpr int kFindBoxMinDx = 100;

// Room the toolbar's layout keeps around the button height in its rebar band, at 96 DPI.
constexpr int kBandExtraDy = 5;

// Short of room, entries go behind the band's chevron in this order (0: the separator before
// the rotation buttons): the ones a reader needs least first. The find box never does; it only
// gives up width, and goes past the toolbar's end only when nothing else is left to go.
constexpr int kOverflowOrder[] = {
    411,        412,       CmdFitWidthContinuous, CmdFitSinglePage, 0,           CmdPrint,
    CmdSaveAs,  CmdOpen,   CmdSignFile,           CmdMatchCase,     CmdFindPrev, CmdFindNext,
    CmdZoomOut, CmdZoomIn, CmdPageBoxRoom,        CmdPrevPage,      CmdNextPage};

// Each find-box layout counts itself, so that one which resized the toolbar (and was laid out
// again for the new width meanwhile) knows to stop; the page box is placed again from within.
thread_local unsigned tFindBoxLayouts = 0;
// Set while LayoutFindBox calls UpdateToolbarPageText, which would otherwise call LayoutFindBox
// again from within.
thread_local bool tInFindBoxLayout = false;

// The width the toolbar's shown entries take when the find box's room is roomDx wide.
int ToolbarWidthWithFindRoom(HWND toolbar, int roomDx)
{
    // The control's total includes the find room at its present width, so that is exchanged for
    // the asked one: a total of 900 with a room of 220 gives 830 for a roomDx of 150. When the
    // find room is hidden it is not part of the total, and roomDx is ignored.
    SIZE all{};
    SendMessageW(toolbar, TB_GETMAXSIZE, 0, reinterpret_cast<LPARAM>(&all));
    RECT room{};
    const bool shown =
        SendMessageW(toolbar, TB_GETRECT, CmdFindBoxRoom, reinterpret_cast<LPARAM>(&room)) != FALSE;
    return shown ? all.cx - (room.right - room.left) + roomDx : all.cx;
}

// The width the toolbar has for its entries; one whose rebar is not laid out yet has room for
// everything.
int ToolbarRoom(HWND toolbar)
{
    // The rebar's client width tells whether it has been laid out. INT_MAX then stands for
    // unlimited room, and LayoutFindBox tests for that value before it calculates with it.
    RECT bar{}, client{};
    GetClientRect(GetParent(toolbar), &bar);
    GetClientRect(toolbar, &client);
    return bar.right > 0 ? client.right : INT_MAX;
}

// Whether the entry is shown and lies whole within the toolbar's width.
bool EntryFits(HWND toolbar, int index)
{
    RECT r{};
    // The control gives no rectangle for a hidden button, so a hidden entry counts as one that
    // does not fit.
    if (!SendMessageW(toolbar, TB_GETITEMRECT, static_cast<WPARAM>(index),
                      reinterpret_cast<LPARAM>(&r)))
        return false;
    return r.right <= ToolbarRoom(toolbar);
}

int EntryIndex(HWND toolbar, int cmd)
{
    return static_cast<int>(SendMessageW(toolbar, TB_COMMANDTOINDEX, static_cast<WPARAM>(cmd), 0));
}

bool IsImageOrHelpDocument(const WindowInfo* win)
{
    // Without a document the answer is no, so an empty window still shows the find box.
    if (win->dm == nullptr) return false;
    if (win->dm->engineType == kEngineTypeChm) return true;
    return win->dm->Engine() != nullptr && win->dm->Engine()->IsImageDocument();
}

// The rebar band that holds the toolbar (after the menu strip's band, when there is one).
int ToolbarBandIndex(const WindowInfo* win)
{
    // The band is looked up by its child window because its index is not fixed:
    // CreateMenuBarToolbar inserts the menu strip in front of it. -1 means there is no rebar or no
    // such band.
    if (win->hwndReBar == nullptr) return -1;
    const LRESULT count = SendMessageW(win->hwndReBar, RB_GETBANDCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++) {
        REBARBANDINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = RBBIM_CHILD;
        SendMessageW(win->hwndReBar, RB_GETBANDINFOW, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&info));
        if (info.hwndChild == win->hwndToolbar) return static_cast<int>(i);
    }
    return -1;
}

// Hides the entry unless the visibility test shows it, and keeps it hidden while it is behind
// the band's chevron; whether that changed it.
bool HideOrShowEntry(WindowInfo* win, size_t i)
{
    const auto cmd = static_cast<WPARAM>(gToolbarButtons[i].cmdId);
    // The overflow bit belongs in this test. Without it a plain state update would bring back what
    // LayoutFindBox had put behind the chevron, report a change, and start another layout at each
    // page turn.
    const bool hide = !IsToolbarButtonVisible(win, i) || (win->toolbarOverflow & (1u << i)) != 0;
    const bool hidden = SendMessageW(win->hwndToolbar, TB_ISBUTTONHIDDEN, cmd, 0) != 0;
    if (hide == hidden) return false;
    SendMessageW(win->hwndToolbar, TB_HIDEBUTTON, cmd, hide ? TRUE : FALSE);
    return true;
}

// The band's chevron shows when the toolbar has less room than this.
void SetToolbarIdealWidth(WindowInfo* win, int width)
{
    const int band = ToolbarBandIndex(win);
    if (band < 0) return;
    REBARBANDINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = RBBIM_IDEALSIZE;
    SendMessageW(win->hwndReBar, RB_GETBANDINFOW, static_cast<WPARAM>(band),
                 reinterpret_cast<LPARAM>(&info));
    // Setting the band's width can make the rebar resize the toolbar, and the toolbar's WM_SIZE
    // leads back into LayoutFindBox. Leaving an unchanged width alone avoids that round trip.
    if (info.cxIdeal == static_cast<UINT>(width)) return;
    info.cxIdeal = static_cast<UINT>(std::max(width, 0));
    SendMessageW(win->hwndReBar, RB_SETBANDINFOW, static_cast<WPARAM>(band),
                 reinterpret_cast<LPARAM>(&info));
}

void ShowWindows(std::initializer_list<HWND> windows, bool show, HWND focusTo)
{
    for (HWND hwnd : windows) {
        if (hwnd == nullptr) continue;
        // The focus has to move before the window is hidden, or keystrokes would keep going to a
        // box the user no longer sees.
        if (!show && GetFocus() == hwnd) SetFocus(focusTo);
        // The window's own style bit is read rather than IsWindowVisible, which would also say no
        // whenever a parent is hidden.
        const bool shown = (GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
        if (shown != show) ShowWindow(hwnd, show ? SW_SHOW : SW_HIDE);
    }
}

// The page box and the find box show only where their rooms lie whole on the toolbar; past its
// end they are reached through the chevron (and their keys give the dialogs instead).
void ShowBoxesThatFit(WindowInfo* win)
{
    HWND toolbar = win->hwndToolbar;
    ShowWindows({win->pageLabel, win->pageBackground, win->pageBox, win->pageTotalLabel},
                EntryFits(toolbar, EntryIndex(toolbar, CmdPageBoxRoom)), win->hwndFrame);
    // For images and help files LayoutFindBox has already hidden the find controls, and they must
    // stay that way even if their room would fit.
    if (IsImageOrHelpDocument(win)) return;
    ShowWindows({win->findLabel, win->findBackground, win->findBox},
                EntryFits(toolbar, EntryIndex(toolbar, CmdFindBoxRoom)), win->hwndFrame);
}

HIMAGELIST ImageListFromStrip(HBITMAP strip)
{
    if (strip == nullptr) return nullptr;
    BITMAP bm{};
    GetObjectW(strip, sizeof(bm), &bm);
    if (bm.bmHeight <= 0) return nullptr;
    // The images are square and lie side by side, so the height gives both the image size and the
    // count: a strip 256 wide and 16 high holds 16 images. Magenta pixels become transparent.
    HIMAGELIST list = ImageList_Create(bm.bmHeight, bm.bmHeight, ILC_COLOR32 | ILC_MASK,
                                       bm.bmWidth / bm.bmHeight, 0);
    if (list != nullptr) ImageList_AddMasked(list, strip, RGB(0xFF, 0, 0xFF));
    return list;
}

} // namespace

ToolbarButtonInfo gToolbarButtons[kToolbarButtonCount] = {
    kDefaultButtons[0],  kDefaultButtons[1],  kDefaultButtons[2],  kDefaultButtons[3],
    kDefaultButtons[4],  kDefaultButtons[5],  kDefaultButtons[6],  kDefaultButtons[7],
    kDefaultButtons[8],  kDefaultButtons[9],  kDefaultButtons[10], kDefaultButtons[11],
    kDefaultButtons[12], kDefaultButtons[13], kDefaultButtons[14], kDefaultButtons[15],
    kDefaultButtons[16], kDefaultButtons[17],
};

void SetToolbarButtonShown(size_t index, bool shown)
{
    // Only the first two entries, opening or saving and printing, can be switched. Showing one
    // sets its flags to 0, which also removes the permission bits kept there;
    // IsToolbarButtonEnabled adds the needed permission back by command.
    if (index > 1) return;
    gToolbarButtons[index].flags = shown ? 0 : kToolbarHidden;
}

void ReplaceOpenWithSaveAs()
{
    // Image 15 is the sixteenth of the strip, so this may only run when the strip has that many,
    // which CreateMainToolbar checks. A button already hidden stays hidden; otherwise 128 is the
    // same flag value that "Open" has by default.
    gToolbarButtons[0].bmpIndex = 15;
    gToolbarButtons[0].cmdId = CmdSaveAs;
    gToolbarButtons[0].toolTip = "Save As";
    if (gToolbarButtons[0].flags != kToolbarHidden) gToolbarButtons[0].flags = 128;
}

void ResetToolbarButtons()
{
    // Undoes what SetToolbarButtonShown and ReplaceOpenWithSaveAs changed in the table. Toolbars
    // that already exist keep their buttons, since only the table is written.
    std::copy(std::begin(kDefaultButtons), std::end(kDefaultButtons), gToolbarButtons);
}

bool IsFindButtonVisible(const WindowInfo* win)
{
    return !IsImageOrHelpDocument(win);
}

bool IsToolbarButtonVisible(const WindowInfo* win, size_t index)
{
    if (index >= kToolbarButtonCount) return false;
    const ToolbarButtonInfo& e = gToolbarButtons[index];
    // A hidden flag overrides the rules by command below. Separators and buttons without a rule of
    // their own are visible.
    if (e.flags == kToolbarHidden) return false;
    switch (e.cmdId) {
    case CmdSignFile:
        // Signing is offered for PDF documents and in a window that has no document yet, but not
        // in plug-in mode.
        return (win->dm == nullptr || win->dm->engineType == kEngineTypePdf) && !gPluginMode;
    case CmdSetting: return false;
    case CmdFindBoxRoom:
    case CmdFindNext:
    case CmdFindPrev:
    case CmdMatchCase: return IsFindButtonVisible(win);
    case CmdFitWidthContinuous:
    case CmdFitSinglePage: return win->dm == nullptr || win->dm->engineType != kEngineTypeChm;
    default: return true;
    }
}

bool IsToolbarButtonEnabled(const WindowInfo* win, size_t index)
{
    if (index >= kToolbarButtonCount) return false;
    const ToolbarButtonInfo& e = gToolbarButtons[index];
    // The host's show/hide parameters replace the flags of entries 0 and 1; saving and printing
    // still need their permission whatever the host wrote.
    uint32_t perms = e.flags == kToolbarHidden ? 0 : e.flags >> 6;
    // Permissions come first, before the document is looked at, so a missing one disables the
    // button in any state of the window.
    if (e.cmdId == CmdOpen || e.cmdId == CmdSaveAs) perms |= Perm_DiskAccess;
    if (e.cmdId == CmdPrint) perms |= Perm_PrinterAccess;
    if (!HasPermission(perms)) return false;
    // An empty window can only open a file. Past this point the document exists, though its engine
    // may still be null.
    if (win->dm == nullptr) return e.cmdId == CmdOpen;
    // Commands outside this range have no condition of their own and are enabled once there is a
    // document.
    if (e.cmdId < CmdOpen || e.cmdId > CmdFindPrev) return true;
    BaseEngine* engine = win->dm->Engine();
    switch (e.cmdId) {
    case CmdOpen: return !gPluginMode;
    case CmdPrint: return engine != nullptr && engine->AllowsPrinting();
    // On page 10 of 10 the comparison 10 < 10 fails and the button goes grey; on page 1 "Previous
    // Page" does likewise.
    case CmdNextPage: return engine != nullptr && win->dm->CurrentPageNo() < engine->PageCount();
    case CmdPrevPage: return win->dm->CurrentPageNo() > 1;
    case CmdFindNext:
    // There is nothing to look for while the find box is empty, which is why FindBoxWndProc
    // refreshes the states after each edit.
    case CmdFindPrev: return win->findBox != nullptr && GetWindowTextLengthW(win->findBox) > 0;
    default: return true;
    }
}

void UpdateToolbarButtonStates(WindowInfo* win)
{
    if (win->hwndToolbar == nullptr) return;
    bool changed = false;
    for (size_t i = 0; i < kToolbarButtonCount; i++) {
        const ToolbarButtonInfo& e = gToolbarButtons[i];
        const WPARAM cmd = static_cast<WPARAM>(e.cmdId);
        if (e.bmpIndex >= 0) {
            SendMessageW(win->hwndToolbar, TB_ENABLEBUTTON, cmd,
                         IsToolbarButtonEnabled(win, i) ? TRUE : FALSE);
        }
        // The HideOrShowEntry call stands before the "||" on purpose: the other way round, the
        // first change would keep the remaining entries from being updated. The plain separator,
        // with command 0, is left to LayoutFindBox.
        if (e.cmdId != 0) changed = HideOrShowEntry(win, i) || changed;
    }
    // Only a change of what is shown moves the boxes: this runs at every page change.
    if (changed) LayoutFindBox(win);
}

HBITMAP LoadImageFromAppData(HINSTANCE hinst, const WCHAR* fileName, int resourceId)
{
    // A bitmap file in the application data folder takes precedence over the built-in resource. If
    // it is missing or cannot be loaded, the resource is used, so a bad file does not leave the
    // toolbar without images.
    HeapText path(GetAppDataPath(fileName), &free);
    if (path && file::Exists(path.get())) {
        auto* bmp = static_cast<HBITMAP>(
            LoadImageW(nullptr, path.get(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
        if (bmp != nullptr) return bmp;
    }
    return static_cast<HBITMAP>(
        LoadImageW(hinst, MAKEINTRESOURCEW(static_cast<UINT>(resourceId)), IMAGE_BITMAP, 0, 0, 0));
}

void CreateMainToolbar(WindowInfo* win)
{
    HINSTANCE hinst = ViewerResourceModule();
    HWND toolbar =
        CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, 0x44001148, 0, 0, 0, 0, win->hwndFrame,
                        reinterpret_cast<HMENU>(IdToolbar), hinst, nullptr);
    win->hwndToolbar = toolbar;
    if (toolbar == nullptr) return;
    gToolbarPrevProc = SubclassWindow(toolbar, ToolbarWndProc);
    // The control has to know the structure size before it is given any buttons.
    SendMessageW(toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    ShowWindow(toolbar, SW_SHOW);

    // Images are enlarged by whole factors only: a DPI factor of 1.25 gives 1 and leaves them as
    // they are, 1.5 gives 2 and doubles them.
    const int scale = static_cast<int>(win->uiDpiFactor + 0.5f);
    const struct {
        const WCHAR* file;
        int id;
        UINT msg;
    } strips[] = {{u"toolbar_11.bmp", 2000, TB_SETIMAGELIST},
                  {u"toolbar_hot.bmp", 2001, TB_SETHOTIMAGELIST},
                  {u"toolbar_disable.bmp", 2002, TB_SETDISABLEDIMAGELIST}};
    bool sixteenImages = false;
    for (const auto& s : strips) {
        HBITMAP bmp = LoadImageFromAppData(hinst, s.file, s.id);
        if (bmp == nullptr) continue;
        BITMAP bm{};
        GetObjectW(bmp, sizeof(bm), &bm);
        // Only the strip for the normal state decides whether there is an image for "Save As"; 256
        // by 16 passes, 240 by 16 does not.
        if (s.id == 2000) sixteenImages = bm.bmHeight > 0 && bm.bmWidth == 16 * bm.bmHeight;
        if (scale > 1) {
            // LR_COPYDELETEORG hands over the original bitmap, so from here on only the copy is
            // used and later deleted.
            bmp = static_cast<HBITMAP>(CopyImage(bmp, IMAGE_BITMAP, bm.bmWidth * scale,
                                                 bm.bmHeight * scale,
                                                 LR_COPYDELETEORG | LR_CREATEDIBSECTION));
        }
        HIMAGELIST list = ImageListFromStrip(bmp);
        // The image list holds its own copy of the pixels, so the strip is no longer needed
        // whether or not a list was made.
        if (bmp != nullptr) DeleteObject(bmp);
        if (list != nullptr) SendMessageW(toolbar, s.msg, 0, reinterpret_cast<LPARAM>(list));
    }
    // This must happen before the buttons are built from the table below, or the control would
    // still get "Open".
    if (gPluginMode && sixteenImages) ReplaceOpenWithSaveAs();

    TBBUTTON buttons[kToolbarButtonCount]{};
    for (size_t i = 0; i < kToolbarButtonCount; i++) {
        const ToolbarButtonInfo& e = gToolbarButtons[i];
        TBBUTTON& b = buttons[i];
        b.idCommand = e.cmdId;
        if (e.bmpIndex < 0) {
            b.fsStyle = BTNS_SEP;
            continue;
        }
        b.iBitmap = e.bmpIndex;
        b.fsState = TBSTATE_ENABLED;
        // "Match Case" and "Sign File" stay down after a click; ShowToolbarOverflow and
        // ResetSignFileButton rely on that checked state.
        b.fsStyle = e.cmdId == CmdMatchCase || e.cmdId == CmdSignFile ? BTNS_CHECK
                    : e.cmdId == CmdSetting                           ? BTNS_DROPDOWN
                                                                      : BTNS_BUTTON;
        b.iString = reinterpret_cast<INT_PTR>(TranslateString(e.toolTip));
    }
    // With this style only buttons marked BTNS_SHOWTEXT show their text beside the image. None is
    // marked, so the strings serve as tooltips.
    SendMessageW(toolbar, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
    SendMessageW(toolbar, TB_ADDBUTTONSW, kToolbarButtonCount, reinterpret_cast<LPARAM>(buttons));

    // The first button's size becomes the band's minimum: one button wide, and one button high
    // plus kBandExtraDy scaled by the DPI factor.
    RECT first{};
    SendMessageW(toolbar, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first));
    win->hwndReBar =
        CreateWindowExW(WS_EX_TOOLWINDOW, REBARCLASSNAMEW, nullptr, 0x52800648, 0, 0, 0, 0,
                        win->hwndFrame, reinterpret_cast<HMENU>(IdReBar), hinst, nullptr);
    if (win->hwndReBar != nullptr) {
        gReBarPrevProc = SubclassWindow(win->hwndReBar, ReBarWndProc);
        // The name of the chevron the rebar stands for with the keyboard focus.
        SetWindowTextW(win->hwndReBar, TranslateString("More"));
        REBARBANDINFOW band{};
        band.cbSize = sizeof(REBARBANDINFOW);
        band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE;
        // A window narrower than the toolbar keeps the band within it: what does not fit is
        // offered by the band's chevron (the find box first gives up some of its width).
        band.fStyle = RBBS_BREAK | RBBS_GRIPPERALWAYS | RBBS_USECHEVRON;
        band.hwndChild = toolbar;
        band.cxMinChild = static_cast<UINT>(first.right - first.left);
        band.cyMinChild = static_cast<UINT>(first.bottom - first.top +
                                            static_cast<int>(kBandExtraDy * win->uiDpiFactor));
        SendMessageW(win->hwndReBar, RB_INSERTBANDW, static_cast<WPARAM>(-1),
                     reinterpret_cast<LPARAM>(&band));
    }
    // The boxes are children of the toolbar and come after its buttons, whose rectangles place
    // them. The layout started by CreatePageBox returns early because the find box does not exist
    // yet; CreateFindBox then runs the first full one. The button states come last, as the find
    // buttons depend on the find box's text.
    CreatePageBox(win);
    CreateFindBox(win);
    UpdateToolbarButtonStates(win);
}

void CreatePageBox(WindowInfo* win)
{
    HWND toolbar = win->hwndToolbar;
    if (toolbar == nullptr) return;
    auto* font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    const int edge = GetSystemMetrics(SM_CXEDGE);
    const int boxDx = static_cast<int>(win->uiDpiFactor * 40);
    const int boxDy = static_cast<int>(win->uiDpiFactor * 23);
    // The background is a separate static control that draws the sunken edge; the edit control is
    // narrower by the edge on both sides and lies inside it.
    win->pageBackground =
        CreateWindowExW(WS_EX_STATICEDGE, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 1, boxDx,
                        boxDy + 2, toolbar, nullptr, nullptr, nullptr);
    win->pageBox = CreateWindowExW(0, u"Edit", u"0", 0x50002082, 0, 1, boxDx - 2 * edge, boxDy,
                                   toolbar, nullptr, nullptr, nullptr);
    win->pageLabel = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 1, 0, 0, toolbar,
                                     nullptr, nullptr, nullptr);
    win->pageTotalLabel = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 1, 0, 0,
                                          toolbar, nullptr, nullptr, nullptr);
    if (win->pageBox != nullptr) gPageBoxPrevProc = SubclassWindow(win->pageBox, PageBoxWndProc);
    for (HWND hwnd : {win->pageLabel, win->pageBox, win->pageTotalLabel}) {
        if (hwnd != nullptr) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    }
    // -1 means that no page count is known yet: only the label's text is set and the controls are
    // put in place.
    UpdateToolbarPageText(win, -1, false);
}

bool SetTextIfChanged(HWND hwnd, const WCHAR* text)
{
    if (hwnd == nullptr) return false;
    if (text == nullptr) text = u"";
    HeapText shown(win::GetText(hwnd), &free);
    // Setting the same text again would repaint the control for nothing. The result tells
    // UpdateToolbarPageText whether anything has to be drawn.
    if (shown && str::Eq(shown.get(), text)) return false;
    SetWindowTextW(hwnd, text);
    return true;
}

namespace {

// The page box's label and total are measured again on every turn of a page whose document
// has page labels, and their texts and font seldom change: the last few sizes, by font and
// text, so that a turn does not lay the same texts out again. Kept in plain arrays: a thread's
// object with a destructor would keep a plug-in that holds this code from being unloaded.
SIZE PageBoxTextSize(HWND hwnd, const WCHAR* text)
{
    // A text has to be shorter than this to be kept; longer ones, and controls whose font cannot
    // be read, are measured afresh each time.
    constexpr size_t kMaxText = 32;
    struct Measured {
        LOGFONTW font;
        WCHAR text[kMaxText];
        size_t len;
        SIZE size;
    };
    constexpr int kKept = 4;
    thread_local Measured kept[kKept];
    thread_local int count = 0;
    thread_local int next = 0;
    auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    LOGFONTW lf{};
    const size_t len = text != nullptr ? str::Len(text) : 0;
    if (text == nullptr || len >= kMaxText || font == nullptr ||
        GetObjectW(font, sizeof lf, &lf) != static_cast<int>(sizeof lf))
        return GetTextSizeInHwnd(hwnd, text);
    for (int i = 0; i < count; i++) {
        // The font is compared by its description, not its handle, because a handle can be reused
        // for another font once the first is deleted.
        if (std::memcmp(&kept[i].font, &lf, sizeof lf) == 0 && kept[i].len == len &&
            std::memcmp(kept[i].text, text, len * sizeof(WCHAR)) == 0)
            return kept[i].size;
    }
    const SIZE size = GetTextSizeInHwnd(hwnd, text);
    Measured& m = kept[next];
    m.font = lf;
    std::memcpy(m.text, text, len * sizeof(WCHAR));
    m.len = len;
    m.size = size;
    // The slots are filled in a ring: after the fourth, next returns to 0 and the oldest entry is
    // overwritten, while count stays at 4.
    next = (next + 1) % kKept;
    count = std::min(count + 1, kKept);
    return size;
}

} // namespace

// Places label, edit box and total from left to right behind the first buttons and widens the page
// room to hold them. A pageCount of -1 keeps the total as it is, 0 clears it, and a positive one
// writes it. With updateOnly the label's text is left alone, and the work ends early if the room
// keeps its width.
void UpdateToolbarPageText(WindowInfo* win, int pageCount, bool updateOnly)
{
    HWND toolbar = win->hwndToolbar;
    if (toolbar == nullptr || win->pageLabel == nullptr || win->pageBackground == nullptr) return;
    const WCHAR* text = TranslateString("Page:");
    if (!updateOnly) SetWindowTextW(win->pageLabel, text);
    const SIZE labelSize = PageBoxTextSize(win->pageLabel, text);
    const int labelDx = labelSize.cx + 6;

    const RectI bg = WindowSize(win->pageBackground);
    const RectI prev = ButtonRect(toolbar, CmdPrevPage);
    // The page box starts 10 pixels in, plus one button width for each shown button before it.
    // With two buttons of 24 pixels that is 10 + 48 = 58. "Open" and "Save As" share one place in
    // the table, so the one that is absent has no index and is skipped.
    int x = 10;
    for (int cmd : {CmdOpen, CmdSaveAs, CmdPrint}) {
        const LRESULT index = SendMessageW(toolbar, TB_COMMANDTOINDEX, static_cast<WPARAM>(cmd), 0);
        if (index < 0) continue;
        if (!SendMessageW(toolbar, TB_ISBUTTONHIDDEN, static_cast<WPARAM>(cmd), 0)) x += prev.dx;
    }
    const int y = (prev.dy - bg.dy) / 2 + 2;

    int totalDx = 0;
    bool totalChanged = true;
    if (pageCount == -1) {
        RECT r{};
        GetClientRect(win->pageTotalLabel, &r);
        // Reverses the 6 pixels added when the total was last placed, so repeated calls with -1 do
        // not let it grow.
        totalDx = r.right - r.left - 6;
    } else if (pageCount == 0) {
        SetWindowTextW(win->pageTotalLabel, u"");
    } else {
        BaseEngine* engine = win->dm != nullptr ? win->dm->Engine() : nullptr;
        HeapText total(nullptr, &free);
        HeapText measure(nullptr, &free);
        if (engine != nullptr && engine->HasPageLabels()) {
            total.reset(str::Format(u" (%d / %d)", win->dm->CurrentPageNo(), pageCount));
            // With page labels the text contains the current page, so the width is taken from the
            // widest likely form: " (250 / 250)" is measured while " (7 / 250)" is shown. The room
            // then stays the same from page to page, and no new layout is needed.
            measure.reset(str::Format(u" (%d / %d)", pageCount, pageCount));
        } else {
            total.reset(str::Format(u" / %d", pageCount));
        }
        totalChanged = SetTextIfChanged(win->pageTotalLabel, total.get());
        totalDx = PageBoxTextSize(win->pageTotalLabel, measure ? measure.get() : total.get()).cx;
    }
    totalDx = std::max(totalDx, 0);

    const int edge = GetSystemMetrics(SM_CXEDGE);
    const int textY = y + (bg.dy - labelSize.cy + 1) / 2;
    // The controls move without being redrawn. What needs painting is settled below, once it is
    // known whether the room changed its width.
    SetWindowPos(win->pageLabel, nullptr, x, textY, labelDx, labelSize.cy,
                 SWP_NOZORDER | SWP_NOREDRAW);
    SetWindowPos(win->pageBackground, nullptr, x + labelDx, y, bg.dx, bg.dy,
                 SWP_NOZORDER | SWP_NOREDRAW);
    SetWindowPos(win->pageBox, nullptr, x + labelDx + edge, textY, bg.dx - 2 * edge, labelSize.cy,
                 SWP_NOZORDER | SWP_NOREDRAW);
    SetWindowPos(win->pageTotalLabel, nullptr, x + labelDx + bg.dx, textY, totalDx + 6,
                 labelSize.cy, SWP_NOZORDER | SWP_NOREDRAW);

    // A label of 34, a box of 40 and a total of 30 pixels give 34 + 40 + 30 + 18 = 122.
    const int roomDx = bg.dx + totalDx + labelDx + 18;
    if (roomDx == ButtonWidth(toolbar, CmdPageBoxRoom) && updateOnly) {
        // The page total's place did not move: only new text has to be drawn, over the toolbar's
        // own background.
        if (!totalChanged) return;
        RECT r{};
        GetWindowRect(win->pageTotalLabel, &r);
        MapWindowPoints(nullptr, toolbar, reinterpret_cast<POINT*>(&r), 2);
        // The total is drawn with a transparent background, so the toolbar beneath must be erased
        // too, or the old digits would show through the new ones.
        InvalidateRect(toolbar, &r, TRUE);
        return;
    }
    SetButtonWidth(toolbar, CmdPageBoxRoom, roomDx);
    // The entries after the page box moved: the find box follows them.
    if (!tInFindBoxLayout) LayoutFindBox(win);
}

void CreateFindBox(WindowInfo* win)
{
    HWND toolbar = win->hwndToolbar;
    if (toolbar == nullptr) return;
    const int dx = static_cast<int>(160 * win->uiDpiFactor);
    const int dy = static_cast<int>(23 * win->uiDpiFactor);
    const int edge = GetSystemMetrics(SM_CXEDGE);
    win->findBackground = CreateWindowExW(WS_EX_STATICEDGE, u"Static", u"", WS_CHILD | WS_VISIBLE,
                                          0, 1, dx, dy + 2, toolbar, nullptr, nullptr, nullptr);
    win->findBox = CreateWindowExW(0, u"Edit", u"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 1,
                                   dx - 2 * edge, dy, toolbar, nullptr, nullptr, nullptr);
    win->findLabel = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, toolbar,
                                     nullptr, nullptr, nullptr);
    if (win->findBox != nullptr) gFindBoxPrevProc = SubclassWindow(win->findBox, FindBoxWndProc);
    auto* font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    for (HWND hwnd : {win->findLabel, win->findBox}) {
        if (hwnd != nullptr) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    }
    // This first layout sets the final positions; the ones given at creation are placeholders.
    LayoutFindBox(win);
}

// Fits the toolbar into the width its band has. It shows again what an earlier run had hidden,
// measures the entries with the find box at its narrowest, hides entries in kOverflowOrder until
// the rest fit, brings back those that still have room, and gives what remains to the find box. It
// may be entered again through the toolbar's WM_SIZE while it runs.
void LayoutFindBox(WindowInfo* win)
{
    HWND toolbar = win->hwndToolbar;
    if (toolbar == nullptr || win->findLabel == nullptr || win->findBackground == nullptr ||
        win->findBox == nullptr) {
        return;
    }
    const unsigned layout = ++tFindBoxLayouts;
    // What an earlier layout put behind the chevron comes back, to be measured again.
    for (size_t i = 0; i < kToolbarButtonCount; i++) {
        if (!(win->toolbarOverflow & (1u << i)) || !IsToolbarButtonVisible(win, i)) continue;
        SendMessageW(toolbar, TB_HIDEBUTTON, static_cast<WPARAM>(gToolbarButtons[i].cmdId), FALSE);
    }
    const uint32_t overflowBefore = win->toolbarOverflow;
    // Cleared only after the loop above has used it. The old value is kept because the page box
    // must also be moved when entries come back and none goes.
    win->toolbarOverflow = 0;

    const bool show = !IsImageOrHelpDocument(win);
    // Images and help files get no find box, but the layout goes on, since the other entries may
    // still be too wide.
    if (!show)
        ShowWindows({win->findLabel, win->findBackground, win->findBox}, false, win->hwndFrame);
    const WCHAR* text = TranslateString("Find:");
    SIZE ts{};
    if (show) {
        SetWindowTextW(win->findLabel, text);
        ts = GetTextSizeInHwnd(win->findLabel, text);
    }
    const int labelDx = ts.cx + 6;
    const int fullDx = static_cast<int>(kFindBoxDx * win->uiDpiFactor);
    const int minDx = static_cast<int>(kFindBoxMinDx * win->uiDpiFactor);
    // The find box's room without the box, and at its narrowest.
    const int around = show ? labelDx + 12 : 0;
    // With a label of 24 pixels at a DPI factor of 1, labelDx is 30, around is 42 and narrowest is
    // 142; a full-width box would take 202.
    const int narrowest = around + (show ? minDx : 0);

    // Past this width the band shows its chevron, and the toolbar has that much less room.
    SetToolbarIdealWidth(win, ToolbarWidthWithFindRoom(toolbar, narrowest));
    // The call above resized the toolbar and a nested run has already laid it out for the new
    // width. Going on would hide entries on top of what that run decided.
    if (layout != tFindBoxLayouts) return;
    const int room = ToolbarRoom(toolbar);
    // Short of room the box gives up width, down to its minimum, then entries go behind the
    // chevron; what they leave over goes back to the box.
    int spare = room == INT_MAX ? INT_MAX : room - ToolbarWidthWithFindRoom(toolbar, narrowest);
    struct Gone {
        int cmd, index, width;
    };
    // Kept in the order of hiding, with the widths, because a hidden entry can no longer be
    // measured.
    std::vector<Gone> gone;
    for (int cmd : kOverflowOrder) {
        // With a room of 540 and 570 needed, spare is -30. Hiding two entries of 24 pixels raises
        // it to -6 and then to 18, and the loop ends. Those 18 pixels go to the find box.
        if (spare >= 0) break;
        const int index = EntryIndex(toolbar, cmd);
        RECT r{};
        // An entry that is missing or already hidden has no rectangle and frees no room, so it
        // gets no overflow bit. The chevron's menu therefore does not offer entries hidden for
        // another reason.
        if (index < 0 || !SendMessageW(toolbar, TB_GETITEMRECT, static_cast<WPARAM>(index),
                                       reinterpret_cast<LPARAM>(&r)))
            continue;
        SendMessageW(toolbar, TB_HIDEBUTTON, static_cast<WPARAM>(cmd), TRUE);
        // The control's index serves as the bit number because the buttons were added in the
        // table's order. There are 18 entries, so a 32-bit mask holds them.
        win->toolbarOverflow |= 1u << index;
        spare += r.right - r.left;
        gone.push_back(Gone{cmd, index, r.right - r.left});
    }
    // A wide entry that had to go may leave room for narrower ones that went before it.
    for (size_t k = gone.size() > 1 ? gone.size() - 1 : 0; k-- > 0;) {
        // Goes from the last hidden entry back to the first, so the ones a reader needs more
        // return first. The very last is not tried: spare was negative before it went, so it is
        // wider than what is spare now. If the page box's 120 pixels left 100 over, a button of 24
        // could return and leave 76.
        if (gone[k].width > spare) continue;
        SendMessageW(toolbar, TB_HIDEBUTTON, static_cast<WPARAM>(gone[k].cmd), FALSE);
        win->toolbarOverflow &= ~(1u << gone[k].index);
        spare -= gone[k].width;
    }
    if (win->toolbarOverflow != 0 || overflowBefore != 0) {
        // The page box's place follows the buttons before it, which may have come back.
        tInFindBoxLayout = true;
        // The count of -1 keeps the total's text and width and only moves the page box to its new
        // place.
        UpdateToolbarPageText(win, -1, true);
        tInFindBoxLayout = false;
    }

    if (show) {
        // A spare of 18 gives a box of 118 pixels at a DPI factor of 1, and 60 or more gives the
        // full 160. If spare is still negative with nothing left to hide, the box keeps its
        // minimum and reaches past the end.
        const int dx = spare == INT_MAX ? fullDx : std::clamp(minDx + spare, minDx, fullDx);
        const RectI bg = WindowSize(win->findBackground);
        // The room's left edge: where "Zoom In" ends, or would, were it shown.
        const RectI zoomIn = ButtonRect(toolbar, CmdZoomIn);
        const int x0 = zoomIn.x + zoomIn.dx;
        const int bottom = zoomIn.y + zoomIn.dy;
        const int yOff = (bottom - bg.dy) / 2;
        const int y = yOff + (bg.dy - ts.cy + 1) / 2 + 2;
        const int edge = GetSystemMetrics(SM_CXEDGE);
        MoveWindow(win->findLabel, x0 + 10, y, labelDx, ts.cy, TRUE);
        MoveWindow(win->findBackground, x0 + 10 + labelDx, yOff + 2, dx, bg.dy, TRUE);
        // The edit control lies inside the background's edge and is only as high as the text,
        // which centres the text in the frame.
        MoveWindow(win->findBox, x0 + 10 + labelDx + edge, y, dx - 2 * edge, ts.cy, TRUE);
        // The same sum as in narrowest, but with the width the box really got. The buttons after
        // the room move along with it.
        SetButtonWidth(toolbar, CmdFindBoxRoom, labelDx + dx + 12);
    }
    // Comes last because it looks at where the rooms ended up after the hiding and resizing above.
    ShowBoxesThatFit(win);
}

// ---------------------------------------------------------------------------------------------
// Button states, showing the toolbar, painting

void FillRectColor(HDC hdc, const RECT& r, COLORREF color)
{
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(hdc, &r, brush);
    DeleteObject(brush);
}

void FrameRectColor(HDC hdc, const RECT& r, COLORREF color)
{
    HBRUSH brush = CreateSolidBrush(color);
    FrameRect(hdc, &r, brush);
    DeleteObject(brush);
}

WNDPROC SubclassWindow(HWND hwnd, WNDPROC proc)
{
    // The return value is the procedure that was replaced. The caller has to keep it, as the new
    // procedure passes on to it what it does not handle.
    return reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
}

LRESULT CallPreviousProc(WNDPROC prev, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // Messages that arrive before the old procedure has been stored still get default handling.
    return prev != nullptr ? CallWindowProcW(prev, hwnd, msg, wp, lp)
                           : DefWindowProcW(hwnd, msg, wp, lp);
}

bool ToolbarShown()
{
    // Before the preferences are loaded the toolbar counts as shown.
    return gGlobalPrefs == nullptr || gGlobalPrefs->ShowToolbar;
}

bool ToolbarChevronShown(const WindowInfo* win)
{
    const int band = ToolbarBandIndex(win);
    if (band < 0) return false;
    REBARBANDINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = RBBIM_CHEVRONLOCATION;
    SendMessageW(win->hwndReBar, RB_GETBANDINFOW, static_cast<WPARAM>(band),
                 reinterpret_cast<LPARAM>(&info));
    // The rebar reports an empty rectangle while the band has no chevron.
    return !IsRectEmpty(&info.rcChevronLocation);
}

bool IsToolbarBoxShown(HWND box)
{
    // Only the box's own visible bit counts, so the answer is the same while the toolbar or the
    // frame is hidden.
    return box != nullptr && (GetWindowLongW(box, GWL_STYLE) & WS_VISIBLE) != 0;
}

// Refreshes the enabled states and, with showHide, which entries are shown. Unlike
// UpdateToolbarButtonStates it also clears check marks in a window without a document, and with
// showHide it asks for a new layout even if nothing changed.
void UpdateToolbarButtonsState(WindowInfo* win, bool showHide)
{
    if (win->hwndToolbar == nullptr) return;
    for (size_t i = 0; i < kToolbarButtonCount; i++) {
        const ToolbarButtonInfo& e = gToolbarButtons[i];
        const WPARAM cmd = static_cast<WPARAM>(e.cmdId);
        if (showHide) HideOrShowEntry(win, i);
        if (e.bmpIndex < 0) continue;
        const bool enabled = IsToolbarButtonEnabled(win, i);
        // Without a document no button stays checked.
        if (win->dm == nullptr) SendMessageW(win->hwndToolbar, TB_CHECKBUTTON, cmd, FALSE);
        SendMessageW(win->hwndToolbar, TB_ENABLEBUTTON, cmd, enabled ? TRUE : FALSE);
    }
    // Without a find box (images, help files) the layout still learns what fits now.
    if (showHide) RelayoutFindBox(win);
}

void UpdateToolbarEnabledStates(WindowInfo* win)
{
    UpdateToolbarButtonsState(win, false);
}

void ShowOrHideToolbar()
{
    const bool show = ToolbarShown();
    for (WindowInfo* win : WindowList()) {
        // Windows in a presentation or in fullscreen are left as they are.
        if (win->presentation != 0 || win->fullscreen) continue;
        if (!show) {
            HWND focus = GetFocus();
            // The focus leaves the toolbar's controls before their band is hidden, so that typing
            // does not go to something out of sight.
            if (focus != nullptr &&
                (focus == win->findBox || focus == win->pageBox || focus == win->hwndReBar))
                SetFocus(win->hwndFrame);
        }
        const int band = ToolbarBandIndex(win);
        if (band >= 0)
            SendMessageW(win->hwndReBar, RB_SHOWBAND, static_cast<WPARAM>(band),
                         show ? TRUE : FALSE);
        RECT rc{};
        GetClientRect(win->hwndFrame, &rc);
        // The frame is sent its unchanged client size so that it can adjust to the band that came
        // or went. Sending, not posting, gets this done before the next window's turn.
        SendMessageW(win->hwndFrame, WM_SIZE, 0,
                     MAKELPARAM(static_cast<WORD>(rc.right - rc.left),
                                static_cast<WORD>(rc.bottom - rc.top)));
    }
}

void ResetSignFileButton(WindowInfo* win)
{
    if (win->hwndToolbar != nullptr) {
        LRESULT state = SendMessageW(win->hwndToolbar, TB_GETSTATE, CmdSignFile, 0);
        // A negative state means the toolbar has no such button. Otherwise only the checked bit is
        // cleared, so a disabled or hidden button stays so.
        if (state >= 0) {
            state &= ~static_cast<LRESULT>(TBSTATE_CHECKED);
            SendMessageW(win->hwndToolbar, TB_SETSTATE, CmdSignFile, MAKELPARAM(state, 0));
        }
    }
    // Reset even when there is no toolbar, so the window does not remain in its mouse action.
    win->mouseAction = 0;
}

namespace {

// A line one pixel high from x0 to x1 (exclusive) along row y.
void HorizontalLine(HDC hdc, int x0, int x1, int y, COLORREF color)
{
    FillRectColor(hdc, RECT{x0, y, x1, y + 1}, color);
}

constexpr COLORREF kButtonOuterColor = RGB(0xEB, 0xEB, 0xEB);
constexpr COLORREF kPressedInnerColor = RGB(0x6F, 0x6F, 0x6F);
constexpr COLORREF kPressedFillColor = RGB(0xC1, 0xC1, 0xC1);
constexpr COLORREF kHotInnerColor = RGB(0xA2, 0xA2, 0xA2);
constexpr COLORREF kHotFillColor = RGB(0xD2, 0xD2, 0xD2);

} // namespace

// Paints the toolbar in place of the control. At the first stage it fills the background and asks
// to be called for each item; for an item it draws frame and image itself and tells the control to
// skip its own drawing.
LRESULT ToolbarCustomDraw(HWND toolbar, NMCUSTOMDRAW* cd)
{
    if (cd->dwDrawStage == CDDS_PREPAINT) {
        RECT rc{};
        GetClientRect(toolbar, &rc);
        FillRectColor(cd->hdc, rc, kToolbarBackColor);
        return CDRF_NOTIFYITEMDRAW;
    }
    if (cd->dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;

    RECT r = cd->rc;
    OffsetRect(&r, 0, 1);
    const LRESULT index = SendMessageW(toolbar, TB_COMMANDTOINDEX, cd->dwItemSpec, 0);
    TBBUTTON button{};
    if (index >= 0)
        SendMessageW(toolbar, TB_GETBUTTON, static_cast<WPARAM>(index),
                     reinterpret_cast<LPARAM>(&button));

    const UINT state = cd->uItemState;
    const bool pressed = (state & (CDIS_SELECTED | CDIS_CHECKED)) != 0;
    const bool hot = (state & CDIS_HOT) != 0;
    if (pressed || hot) {
        const COLORREF inner = pressed ? kPressedInnerColor : kHotInnerColor;
        const COLORREF fill = pressed ? kPressedFillColor : kHotFillColor;
        // Three nested layers, each one pixel further in. In a 24 pixel wide item starting at 0,
        // the outer frame spans 1 to 23, the inner frame 2 to 22 and the fill 3 to 21.
        RECT f = r;
        InflateRect(&f, -1, -1);
        FrameRectColor(cd->hdc, f, kButtonOuterColor);
        InflateRect(&f, -1, -1);
        FrameRectColor(cd->hdc, f, inner);
        InflateRect(&f, -1, -1);
        FillRectColor(cd->hdc, f, fill);
    }

    UINT listMsg = TB_GETIMAGELIST;
    // The pressed or hot state is tested before the disabled one, so it decides the image list
    // when both are set.
    if (pressed || hot)
        listMsg = TB_GETHOTIMAGELIST;
    else if (state & CDIS_DISABLED)
        listMsg = TB_GETDISABLEDIMAGELIST;
    auto* list = reinterpret_cast<HIMAGELIST>(SendMessageW(toolbar, listMsg, 0, 0));
    // The image is centred: 16 pixels in a 24 pixel item start 4 pixels in. A command the control
    // does not know has no index, and then no image is drawn.
    if (list != nullptr && index >= 0 && button.iBitmap >= 0) {
        int cx = 0, cy = 0;
        ImageList_GetIconSize(list, &cx, &cy);
        const int x = r.left + (r.right - r.left - cx) / 2;
        const int y = r.top + (r.bottom - r.top - cy) / 2;
        ImageList_Draw(list, button.iBitmap, cd->hdc, x, y, ILD_TRANSPARENT);
    }
    return CDRF_SKIPDEFAULT;
}

namespace {

// The rebar's pre-paint remembers its horizontal extent.
struct RebarPaintState {
    int left = 0;
    int right = 0;
};
// Written when a paint begins and read by the item calls of the same paint. All rebars can share
// it because their painting on the window thread does not interleave.
RebarPaintState gRebarPaint;

// Whether no band after this one is shown. (Counting the bands painted would never reach the
// band count while one is hidden, as the menu strip's is inside the control, and the line would
// move at every other paint.)
bool IsLastShownBand(HWND rebar, DWORD_PTR band)
{
    const LRESULT count = SendMessageW(rebar, RB_GETBANDCOUNT, 0, 0);
    for (LRESULT i = static_cast<LRESULT>(band) + 1; i < count; i++) {
        REBARBANDINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = RBBIM_STYLE;
        SendMessageW(rebar, RB_GETBANDINFOW, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&info));
        if (!(info.fStyle & RBBS_HIDDEN)) return false;
    }
    return true;
}

} // namespace

LRESULT RebarCustomDraw(HWND rebar, NMCUSTOMDRAW* cd)
{
    if (cd->dwDrawStage == CDDS_PREPAINT) {
        gRebarPaint.left = cd->rc.left;
        gRebarPaint.right = cd->rc.right;
        return CDRF_NOTIFYITEMDRAW;
    }
    if (cd->dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
    const bool last = IsLastShownBand(rebar, cd->dwItemSpec);

    const RECT band = cd->rc;
    HorizontalLine(cd->hdc, gRebarPaint.left, gRebarPaint.right, band.top - 1, kToolbarBackColor);
    // Filled from x = 0, not from the band's left edge, so the strip before the band gets the same
    // colour.
    FillRectColor(cd->hdc, RECT{0, band.top, band.right, band.bottom}, kToolbarBackColor);
    const int lineY = last ? band.bottom - 2 : band.bottom - 1;
    HorizontalLine(cd->hdc, 0, band.right, lineY, kBandLineColor);
    return CDRF_SKIPDEFAULT;
}

// ---------------------------------------------------------------------------------------------
// The toolbar's, the find box's and the page box's own procedures

namespace {

bool IsToolbarLabel(const WindowInfo* win, HWND hwnd)
{
    // The null test matters: labels that were not created are null too, and a null window would
    // match them.
    return hwnd != nullptr &&
           (hwnd == win->findLabel || hwnd == win->pageLabel || hwnd == win->pageTotalLabel);
}

// What the find box and the page box share. True when the message was answered (*result).
bool BoxCommonMessage(WindowInfo* win, WNDPROC prev, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp,
                      LRESULT* result)
{
    // Without a document the box takes nothing, but it must still be torn down.
    if (win == nullptr || win->dm == nullptr) {
        *result = msg == WM_DESTROY || msg == WM_NCDESTROY
                      ? CallPreviousProc(prev, hwnd, msg, wp, lp)
                      : DefWindowProcW(hwnd, msg, wp, lp);
        return true;
    }
    // The shared edit-key handling gets its turn first; a message it takes reaches neither the
    // cases below nor the edit control.
    if (ExtendedEditWndProc(hwnd, msg, wp)) {
        *result = 0;
        return true;
    }
    switch (msg) {
    case WM_ERASEBKGND: {
        // An inner margin for the text, set once.
        RECT r{};
        SendMessageW(hwnd, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
        if (r.left == 0 && r.top == 0) {
            r.left = 4;
            r.top = 3;
            r.right -= 2;
            r.bottom += 3;
            SendMessageW(hwnd, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&r));
        }
        // False lets the edit control go on to erase its background as usual.
        return false;
    }
    case WM_KEYDOWN:
        // The frame sees a key before the edit control does, and a key it takes is not typed into
        // the box.
        if (FrameOnKeydown(win, wp, lp, true)) {
            *result = 0;
            return true;
        }
        return false;
    case WM_SETCURSOR:
        SetCursor(LoadCursorW(nullptr, IDC_IBEAM));
        *result = TRUE;
        return true;
    case WM_CHAR:
        if (wp == VK_TAB) {
            // Tab moves on to the next control instead of being entered as a character.
            AdvanceFocus(win);
            *result = 1;
            return true;
        }
        return false;
    default: return false;
    }
}

} // namespace

// Shows the entries that have no place on the toolbar as a popup menu below the chevron and
// carries out the chosen one as if its button had been clicked. The menu is built anew each time
// from the button table and the control's current states.
void ShowToolbarOverflow(WindowInfo* win, const NMREBARCHEVRON* chevron)
{
    HWND toolbar = win->hwndToolbar;
    if (toolbar == nullptr || win->hwndReBar == nullptr) return;
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    bool separatorDue = false;
    int items = 0;
    for (size_t i = 0; i < kToolbarButtonCount; i++) {
        const ToolbarButtonInfo& e = gToolbarButtons[i];
        // The groups of the toolbar stay apart.
        if (e.cmdId == 0) {
            // The separator is only noted here and added in front of the next item, so the menu
            // neither starts nor ends with one, and two never stand together.
            separatorDue = items > 0;
            continue;
        }
        // The entries the layout put behind the chevron, and those past the toolbar's end.
        RECT r{};
        const bool overflow = (win->toolbarOverflow & (1u << i)) != 0;
        const bool shown = SendMessageW(toolbar, TB_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r));
        // An entry without an overflow bit is listed only if it is shown but cut off. Entries
        // hidden by the visibility rules have neither mark and stay out.
        if (!overflow && (!shown || EntryFits(toolbar, static_cast<int>(i)))) continue;
        const WCHAR* text = nullptr;
        bool enabled = true, checked = false;
        if (e.cmdId == CmdPageBoxRoom) {
            // The box's own keys: Ctrl+G and Ctrl+F give its dialog while it is not shown.
            text = TranslateString("Pa&ge...\tCtrl+G");
            enabled = win->dm != nullptr;
        } else if (e.cmdId == CmdFindBoxRoom) {
            text = TranslateString("Fin&d...\tCtrl+F");
            enabled = win->dm != nullptr;
        } else {
            const WPARAM cmd = static_cast<WPARAM>(e.cmdId);
            text = TranslateString(e.toolTip);
            // Hidden buttons keep their enabled and checked states in the control, so these can
            // still be asked for.
            enabled = SendMessageW(toolbar, TB_ISBUTTONENABLED, cmd, 0) != 0;
            checked = SendMessageW(toolbar, TB_ISBUTTONCHECKED, cmd, 0) != 0;
        }
        if (separatorDue) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        separatorDue = false;
        AppendMenuW(menu,
                    MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED) |
                        (checked ? MF_CHECKED : MF_UNCHECKED),
                    static_cast<UINT_PTR>(e.cmdId), text);
        items++;
    }
    int chosen = 0;
    if (items > 0) {
        POINT pt{chevron->rc.right, chevron->rc.bottom};
        ClientToScreen(win->hwndReBar, &pt);
        // With TPM_RETURNCMD the choice is returned instead of being sent as a message; 0 means
        // the menu was dismissed.
        chosen = TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTALIGN | TPM_TOPALIGN, pt.x, pt.y,
                                  win->hwndFrame, nullptr);
    }
    DestroyMenu(menu);
    // Messages are handled while the menu is open, so the window may have been closed in the
    // meantime. It has to be checked before win is used again.
    if (chosen == 0 || !IsWindowInfoValid(win)) return;
    // As a click on the button: a check button changes its state first.
    if (chosen == CmdMatchCase || chosen == CmdSignFile) {
        const auto cmd = static_cast<WPARAM>(chosen);
        const bool checked = SendMessageW(toolbar, TB_ISBUTTONCHECKED, cmd, 0) != 0;
        // A real click would have toggled the button before the command arrived, and a handler
        // that reads the checked state would otherwise find the old one.
        SendMessageW(toolbar, TB_CHECKBUTTON, cmd, checked ? FALSE : TRUE);
    }
    SendMessageW(win->hwndFrame, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), BN_CLICKED),
                 reinterpret_cast<LPARAM>(toolbar));
}

LRESULT ToolbarWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    // During creation and destruction there may be no window record for the toolbar; the message
    // then goes straight to the control.
    if (win == nullptr) return CallPreviousProc(gToolbarPrevProc, hwnd, msg, wp, lp);
    if (msg == WM_CTLCOLORSTATIC) {
        auto* ctl = reinterpret_cast<HWND>(lp);
        const bool background =
            ctl != nullptr && (ctl == win->findBackground || ctl == win->pageBackground);
        // Labels are drawn transparently over the toolbar's own background. The boxes' backgrounds
        // join them only when the application is themed.
        if (IsToolbarLabel(win, ctl) || (background && win::IsAppThemed())) {
            auto* hdc = reinterpret_cast<HDC>(wp);
            SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
            SetBkMode(hdc, TRANSPARENT);
            return reinterpret_cast<LRESULT>(GetStockObject(HOLLOW_BRUSH));
        }
    } else if (msg == WM_SIZE) {
        // The band gave the toolbar another width: the find box takes what there is.
        const LRESULT result = CallPreviousProc(gToolbarPrevProc, hwnd, msg, wp, lp);
        // Runs after the control has handled the new size, since the layout measures the toolbar's
        // client width.
        LayoutFindBox(win);
        return result;
    } else if (msg == WM_COMMAND && HIWORD(wp) == EN_UPDATE &&
               reinterpret_cast<HWND>(lp) == win->findBox && win->findBox != nullptr &&
               ToolbarShown()) {
        // Find as you type.
        StartFindThread(win, kFindForward, true);
    }
    return CallPreviousProc(gToolbarPrevProc, hwnd, msg, wp, lp);
}

// With the focus for the chevron, Tab goes on round the focus ring and Escape back to the
// document, as from the boxes.
LRESULT ReBarWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // Only Tab and Escape are taken; other keys, and rebars without a window record, are left to
    // the control.
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    if (win != nullptr && msg == WM_KEYDOWN && (wp == VK_TAB || wp == VK_ESCAPE)) {
        if (wp == VK_TAB)
            AdvanceFocus(win);
        else
            SetFocus(win->hwndFrame);
        return 0;
    }
    return CallPreviousProc(gReBarPrevProc, hwnd, msg, wp, lp);
}

LRESULT FindBoxWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    LRESULT result = 0;
    // When this returns false, win and win->dm are known to be set, so the code below uses them
    // without testing.
    if (BoxCommonMessage(win, gFindBoxPrevProc, hwnd, msg, wp, lp, &result)) return result;
    if (msg == WM_CHAR && wp == VK_RETURN) {
        // Return searches forward and Shift+Return backward.
        StartFindThread(win, GetKeyState(VK_SHIFT) < 0 ? kFindBackward : kFindForward, false);
        return 1;
    }
    if (msg == WM_CHAR && wp == VK_ESCAPE) {
        // Escape first stops a running search; only when none is running does it give the focus
        // back to the frame.
        if (win->findThread != nullptr)
            AbortFinding(win);
        else
            SetFocus(win->hwndFrame);
        return 1;
    }
    // The edit control handles the message first, so that the button states below are judged by
    // the new text. As that can run other code, the window is checked again before the update.
    result = CallPreviousProc(gFindBoxPrevProc, hwnd, msg, wp, lp);
    switch (msg) {
    case WM_KEYUP:
    case WM_CHAR:
    case WM_CUT:
    case WM_PASTE:
    case WM_CLEAR:
    case kUndoMessage:
        // "Find Next" and "Find Previous" follow the box's text.
        if (IsWindowInfoValid(win)) UpdateToolbarEnabledStates(win);
        break;
    default: break;
    }
    return result;
}

LRESULT PageBoxWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowInfo* win = FindWindowInfoByHwnd(hwnd);
    LRESULT result = 0;
    if (BoxCommonMessage(win, gPageBoxPrevProc, hwnd, msg, wp, lp, &result)) return result;
    if (msg == WM_CHAR && wp == VK_RETURN) {
        HeapText label(win::GetText(hwnd), &free);
        BaseEngine* engine = win->dm->Engine();
        // The input is looked up as a page label, so what the box accepts follows the document's
        // own numbering. Without text or an engine the page is 0, which the range check refuses.
        const int page = label && engine != nullptr ? engine->GetPageByLabel(label.get()) : 0;
        // A label that leads to no page changes nothing: the text and the focus stay in the box,
        // so the input can be corrected.
        if (page >= 1 && page <= win->dm->PageCount()) {
            win->dm->GoToPage(page, 0, true);
            SetFocus(win->hwndFrame);
        }
        return 1;
    }
    if (msg == WM_CHAR && wp == VK_ESCAPE) {
        SetFocus(win->hwndFrame);
        return 1;
    }
    return CallPreviousProc(gPageBoxPrevProc, hwnd, msg, wp, lp);
}

// --- The menu-bar strip ---

namespace {

// The position in this list gives the button's command, CmdMenuBarFirst plus the index, so
// reordering the texts also changes which command each one sends. The ampersand marks the access
// key.
constexpr const char* kMenuBarTexts[kMenuBarButtonCount] = {"&File", "&View",     "&Go To",
                                                            "&Zoom", "&Settings", "&Help"};

// The text as the strip's string list takes it: ended by two zeros.
std::u16string StripString(const char* text)
{
    std::u16string s = TranslateString(text);
    // This adds one of the two zeros; c_str() supplies the other.
    s.push_back(u'\0');
    return s;
}

} // namespace

void CreateMenuBarToolbar(WindowInfo* win)
{
    HWND strip =
        CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, 0x50000054, 0, 0, 0, 0, win->hwndFrame,
                        reinterpret_cast<HMENU>(IdMenuBar), ViewerResourceModule(), nullptr);
    win->hwndMenuBar = strip;
    if (strip == nullptr) return;
    SendMessageW(strip, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    // Text only: no room for images.
    SendMessageW(strip, TB_SETBITMAPSIZE, 0, MAKELONG(0, static_cast<WORD>(-2)));
    TBBUTTON buttons[kMenuBarButtonCount]{};
    for (int i = 0; i < kMenuBarButtonCount; i++) {
        TBBUTTON& b = buttons[i];
        b.iBitmap = I_IMAGENONE;
        b.idCommand = CmdMenuBarFirst + i;
        b.fsState = TBSTATE_ENABLED;
        b.fsStyle = BTNS_AUTOSIZE;
        const std::u16string text = StripString(kMenuBarTexts[i]);
        // TB_ADDSTRINGW returns the index of the added string, and the button refers to its text
        // by that index. The local string may therefore go at the end of each round.
        b.iString = SendMessageW(strip, TB_ADDSTRINGW, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    SendMessageW(strip, TB_ADDBUTTONSW, kMenuBarButtonCount, reinterpret_cast<LPARAM>(buttons));

    RECT first{};
    if (!SendMessageW(strip, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first))) first = RECT{};
    // Without a rebar the strip exists but gets no band, so CreateMainToolbar has to come first.
    if (win->hwndReBar == nullptr) return;
    REBARBANDINFOW band{};
    band.cbSize = sizeof(REBARBANDINFOW);
    band.fMask = RBBIM_STYLE | RBBIM_CHILD | RBBIM_CHILDSIZE | RBBIM_SIZE;
    band.fStyle = RBBS_TOPALIGN | RBBS_NOGRIPPER;
    band.hwndChild = strip;
    // The width is estimated from the first button: if that is 40 pixels wide, the band asks for
    // 40 times the number of buttons.
    band.cxMinChild = static_cast<UINT>((first.right - first.left) * kMenuBarButtonCount);
    band.cyMinChild = static_cast<UINT>(first.bottom - first.top);
    band.cx = 0;
    // Inserted at index 0, ahead of the toolbar's band. HideMenuBarBands counts on that place, and
    // ToolbarBandIndex searches for the toolbar because of it.
    SendMessageW(win->hwndReBar, RB_INSERTBANDW, 0, reinterpret_cast<LPARAM>(&band));
}

void UpdateMenuBarTexts(WindowInfo* win)
{
    if (win->hwndMenuBar == nullptr) return;
    for (int i = 0; i < kMenuBarButtonCount; i++) {
        TBBUTTONINFOW info{};
        info.cbSize = sizeof info;
        // The buttons are addressed by position here, not by command, so the loop index can be
        // used as it is.
        info.dwMask = TBIF_TEXT | TBIF_BYINDEX;
        info.pszText = const_cast<WCHAR*>(TranslateString(kMenuBarTexts[i]));
        SendMessageW(win->hwndMenuBar, TB_SETBUTTONINFOW, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&info));
    }
}

void HideMenuBarBands()
{
    for (WindowInfo* win : WindowList()) {
        // Windows in fullscreen or a presentation are passed over, as in ShowOrHideToolbar.
        if (win->fullscreen || win->presentation != 0 || win->hwndReBar == nullptr) continue;
        SendMessageW(win->hwndReBar, RB_SHOWBAND, 0, FALSE);
        RECT rc{};
        GetClientRect(win->hwndFrame, &rc);
        // As there, the unchanged size is sent so that the frame can take up the room the band
        // gave back.
        SendMessageW(win->hwndFrame, WM_SIZE, 0,
                     MAKELPARAM(static_cast<WORD>(rc.right - rc.left),
                                static_cast<WORD>(rc.bottom - rc.top)));
    }
}
