// The frame's command dispatch and its notifications, following links, "Save As" and saving
// embedded files.
#include "pdf/viewer/Commands.h"

#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/FileBeside.h"
#include "pdf/base/FileHistory.h"
#include "pdf/base/FileUtil.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/FileModifications.h"
#include "pdf/engine/PendingSeals.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Find.h"
#include "pdf/viewer/Reload.h"
#include "pdf/viewer/Sidebar.h"
#include "pdf/viewer/Toolbar.h"
#include "pdf/viewer/UpdateCheck.h"
#include "pdf/viewer/WindowLife.h"
#include "platform/core/FormatMessage.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/ui/CommDlg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using WStrPtr = std::unique_ptr<WCHAR, decltype(&free)>;

// These do nothing and fill the hooks until another part of the viewer puts its own function
// there, so OnFrameCommand can call a hook without testing it for null.
void NoWin(WindowInfo*) {}
bool NoDialog(WindowInfo*)
{
    // False reads as "nothing was changed": command 802 then leaves the sign button as it is.
    return false;
}
void NoMenuId(WindowInfo*, int) {}

// Typed views of the control's slots the frame calls.
using PFN_WindowElement = void (*)(WindowInfo* win, PageElement* element);
using PFN_Window = void (*)(WindowInfo* win);

// The table keeps its entries as void*, and nothing checks that Fn matches the function stored
// there. The callers test the entry for null before they cast and call it.
template <typename Fn> Fn Slot(void* slot)
{
    return reinterpret_cast<Fn>(slot);
}

// Also false when no document is open, so a false answer does not mean that dm may be used.
bool IsChm(const WindowInfo* win)
{
    return win->dm != nullptr && win->dm->engineType == kEngineTypeChm;
}

// The toolbar entry of a command, or kToolbarButtonCount.
size_t ToolbarIndexOf(int cmdId)
{
    // A command that has no button gives kToolbarButtonCount, one past the last valid index.
    // Callers compare with it before they index the table or ask about the button.
    for (size_t i = 0; i < kToolbarButtonCount; i++)
        if (gToolbarButtons[i].cmdId == cmdId) return i;
    return kToolbarButtonCount;
}

// Copies from wherever the keyboard focus is. An edit box of the toolbar comes first and copies
// its own text, before the permission to copy and the open document are looked at, since that text
// is not the document's.
void CopyCommand(WindowInfo* win)
{
    HWND focus = GetFocus();
    if (focus != nullptr && (focus == win->findBox || focus == win->pageBox)) {
        SendMessageW(focus, WM_COPY, 0, 0);
        return;
    }
    if (!HasPermission(Perm_CopySelection) || win->dm == nullptr) return;
    if (IsChm(win)) return; // the help engine's own copy: not in this viewer
    // Both are needed: a selection can be recorded without being shown. Otherwise the person gets
    // a hint on how to select, provided the window has a notification list.
    if (win->showSelection && win->selectionOnPage != nullptr) {
        CopySelection(win);
        return;
    }
    if (win->notifications != nullptr)
        ShowNotification(*win->notifications, win->hwndCanvas,
                         TranslateString("Select content with Ctrl+left mouse button"), true, false,
                         NG_RESPONSE_TO_ACTION);
}

// 406 to 408: the layout keeps being continuous when it is.
void ViewModeCommand(WindowInfo* win, int cmdId)
{
    // The three commands become 1, 2 and 3, and the continuous form of each mode lies three
    // higher. Command 407 gives 2, or 5 when the present layout is continuous. The DisplayMode
    // values must keep this order and distance for the cast to hold.
    if (win->dm == nullptr) return;
    int base = cmdId - 406 + 1; // 1, 2, 3
    bool continuous = win->dm->IsContinuous();
    SwitchToDisplayMode(win, static_cast<DisplayMode>(continuous ? base + 3 : base));
}

// Flips the reading direction in place. The scroll state is taken before the flip and put back
// after Relayout, because the new layout moves the pages; zoom and rotation are passed back
// unchanged.
void ToggleRtl(WindowInfo* win)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    ScrollState ss = dm->GetScrollState();
    dm->displayR2L = !dm->displayR2L;
    dm->Relayout(dm->GetZoomVirtual(), dm->Rotation());
    dm->SetScrollState(ss);
}

// 421, 422, 424: the seal preview the context menu chose.
PdfPreviewSig* PreviewOf(LPARAM lp)
{
    // The context menu's commands carry the element's address in lParam, while the same command
    // sent without one has 0 there. The type is asked before the downcast, so an element of
    // another kind gives null and the caller does nothing.
    auto* element = reinterpret_cast<PageElement*>(lp);
    if (element == nullptr || element->GetType() != PageElementType::PreviewSignature)
        return nullptr;
    return static_cast<PdfPreviewSig*>(element);
}

// Marks the part of the canvas the element's page covers and has it painted at once by
// UpdateWindow, not when the message queue gets to it. A page without info marks nothing, and then
// just painting already pending is done.
void InvalidateElementPage(WindowInfo* win, PageElement* element)
{
    if (win->dm == nullptr) return;
    PageInfo* info = win->dm->GetPageInfo(element->GetPageNo());
    if (info != nullptr) {
        RECT rc{info->pageOnScreen.x, info->pageOnScreen.y,
                info->pageOnScreen.x + info->pageOnScreen.dx,
                info->pageOnScreen.y + info->pageOnScreen.dy};
        InvalidateRect(win->hwndCanvas, &rc, FALSE);
    }
    UpdateWindow(win->hwndCanvas);
}

void RotateSealPreview(WindowInfo* win, LPARAM lp, int degrees)
{
    PdfPreviewSig* preview = PreviewOf(lp);
    if (preview == nullptr || !preview->CanMove()) return;
    SigPos* pos = preview->Record();
    // The remainder of a negative number is negative in C++, so 360 is added and the remainder
    // taken again to stay within 0 to 359. From 0, a turn by -90 gives -90, then 270; from 270, a
    // turn by 90 gives 0.
    pos->rotation = ((pos->rotation + degrees) % 360 + 360) % 360;
    // The rectangle depends on the rotation, so it is worked out after the new angle is stored and
    // before the page is painted.
    CalculateSigPosRect(pos);
    InvalidateElementPage(win, preview);
}

void DeleteSealPreview(WindowInfo* win, LPARAM lp)
{
    PdfPreviewSig* preview = PreviewOf(lp);
    if (preview == nullptr || win->dm == nullptr) return;
    // The record goes before the repaint, because InvalidateElementPage paints before it returns
    // and would otherwise still find the seal pending.
    win->dm->Engine()->RemovePendingSignature(preview->Record());
    InvalidateElementPage(win, preview);
}

void CustomZoomCommand(WindowInfo* win)
{
    if (win->dm == nullptr) return;
    // The present zoom is what the dialog starts from, and the dialog writes its answer into the
    // same variable. It is applied when the dialog is accepted; a cancelled one changes nothing.
    float zoom = win->dm->GetZoomVirtual();
    if (Dialog_CustomZoom(win->hwndFrame, IsChm(win), &zoom)) ZoomToSelection(win, zoom, true);
}

// The direction is given as the limit to move towards: kZoomMax for zooming in and kZoomMin for
// zooming out. The display model picks the next step on that way.
void ZoomStep(WindowInfo* win, float towards)
{
    if (win->dm == nullptr) return;
    ZoomToSelection(win, win->dm->NextZoomStep(towards), false);
}

void FocusSidebarTree(WindowInfo* win)
{
    // Any mode but the signatures one picks the bookmarks tree, the hidden mode too, which is why
    // the next line still has to ask for it.
    HWND tree = win->sidebarMode == kSidebarSignatures ? win->signaturesTree : win->bookmarksTree;
    if (win->sidebarMode == kSidebarHidden || tree == nullptr || !IsWindowVisible(tree)) return;
    // Works as a switch: a second press, with the tree already focused, gives the keyboard back to
    // the frame.
    SetFocus(GetFocus() == tree ? win->hwndFrame : tree);
}

void ToggleMenuBar(WindowInfo* win)
{
    // Whether the bar is shown is read from the frame itself and not from menuBarHidden. SetMenu
    // with null detaches the menu without destroying it, so the handle kept in win->menu can be
    // attached again later.
    if (GetMenu(win->hwndFrame) != nullptr) {
        SetMenu(win->hwndFrame, nullptr);
        win->menuBarHidden = true;
    } else if (win->menu != nullptr) {
        SetMenu(win->hwndFrame, win->menu);
        win->menuBarHidden = false;
    }
}

} // namespace

CommandHooks gCommandHooks;

// The values go in by position, so their order has to follow the fields of CommandHooks. A field
// added there needs its default here too, or it may stay null and be called.
void ResetCommandHooks()
{
    gCommandHooks = CommandHooks{NoWin, NoWin, NoDialog, NoDialog, NoMenuId,
                                 NoWin, NoWin, NoMenuId, NoWin,    NoWin};
}

namespace {
// Fills the hooks while static objects are constructed, before main runs. The order of such
// construction between source files is not fixed, so a hook set from another file's static object
// could be overwritten here; set hooks once the program is running.
struct CommandHooksInit {
    CommandHooksInit() { ResetCommandHooks(); }
} gCommandHooksInit;
} // namespace

// Runs a command of the frame. Ranges of ids are handled first, then single ids in the switch;
// what neither knows goes to DefWindowProcW. The low word of wParam is the id, the high word is 1
// for a keyboard accelerator, and lParam holds a page element for the context menu's commands.
LRESULT OnFrameCommand(WindowInfo* win, HWND hwnd, WPARAM wp, LPARAM lp)
{
    const int cmd = LOWORD(wp);
    if (win == nullptr) {
        // Without a window, the favorites are the one group still acted on. The hook gets null and
        // has to cope with it.
        if (cmd >= 600 && cmd <= 800) gCommandHooks.goToFavorite(nullptr, cmd);
        return DefWindowProcW(hwnd, WM_COMMAND, wp, lp);
    }
    // A key stands for its menu entry: what the entry would not offer, the key does not do.
    if (HIWORD(wp) == 1 && lp == 0 && !IsCommandOfferedToKeys(win, cmd)) return 0;
    if (cmd >= 500 && cmd <= 509) {
        // The ten ids are indexes 0 to 9 into the external viewers, so 503 means index 3. The
        // viewer is given the file and the page now shown.
        if (win->dm != nullptr)
            ViewWithExternalViewer(static_cast<size_t>(cmd - 500), win->dm->Engine()->FileName(),
                                   win->dm->CurrentPageNo());
        return 0;
    }
    if (cmd >= 510 && cmd <= 519) {
        if (!HasPermission(Perm_DiskAccess)) return 0;
        Vec<void*>* states = gGlobalPrefs != nullptr ? gGlobalPrefs->FileStates : nullptr;
        // The index is checked against the list because the history can be shorter than the ten
        // ids: 512 asks for entry 2, and with two entries nothing is opened. The command still
        // counts as handled.
        size_t index = static_cast<size_t>(cmd - 510);
        auto* ds = states != nullptr && index < states->Size()
                       ? static_cast<DisplayState*>(states->At(index))
                       : nullptr;
        if (ds != nullptr) OpenFileFromHistory(win, ds->FilePath);
        return 0;
    }
    if (cmd >= 600 && cmd <= 800) {
        gCommandHooks.goToFavorite(win, cmd);
        // Unlike the other ranges, this one goes on to DefWindowProcW after the hook has run, as
        // it does when there is no window.
        return DefWindowProcW(hwnd, WM_COMMAND, wp, lp);
    }
    if (cmd >= 440 && cmd <= 456) {
        ZoomByCommand(win, cmd);
        return 0;
    }
    if (cmd >= 470 && cmd <= 474) {
        gCommandHooks.externalViewerCommand(win, cmd);
        return 0;
    }
    switch (cmd) {
    case 390:
    case 391:
    case 392:
    case 393:
    case 394:
    case 395:
    case 396:
        if (!gPluginMode) OpenMenuBarDropDown(win, hwnd, cmd);
        break;
    case 397:
    case 3001:
        if (!gPluginMode) OnMenuOpen(win);
        break;
    case 398:
    case 3016: CloseDocumentAndWindow(win, false, false); break;
    case CmdSaveAs: OnMenuSaveAs(win); break;
    case CmdPrint:
    case 3023: gCommandHooks.print(win); break;
    case 401: OnMenuExit(); break;
    case 402: gReloadDocument(win, false); break;
    case 403: break; // creating a shortcut: never in plug-in mode
    case 404: SendAsEmailAttachment(win); break;
    case 405: OnMenuProperties(win); break;
    case 406:
    case 407:
    case 408: ViewModeCommand(win, cmd); break;
    case 409: ToggleContinuous(win); break;
    case 410: ToggleRtl(win); break;
    case 411: RotateBy(win, -90); break;
    case 412: RotateBy(win, 90); break;
    case 413:
    case 562: ToggleSidebarBox(win); break;
    case 414: gCommandHooks.togglePresentation(win); break;
    case 417: gCommandHooks.toggleFullscreen(win); break;
    case 415:
        if (gGlobalPrefs != nullptr) gGlobalPrefs->ShowToolbar = !gGlobalPrefs->ShowToolbar;
        ShowOrHideToolbar();
        break;
    case 416: CopyCommand(win); break;
    case 418: SelectAll(win); break;
    case 419: ToggleMenuBar(win); break;
    case 420:
        // Here lParam is passed on as it came, without the type test PreviewOf makes, so the
        // callback must accept null and elements of other kinds. An empty slot makes the command
        // do nothing.
        if (g_PluginCallbackTable.pfnSignatureHandler13 != nullptr)
            Slot<PFN_WindowElement>(g_PluginCallbackTable.pfnSignatureHandler13)(
                win, reinterpret_cast<PageElement*>(lp));
        break;
    case 421: RotateSealPreview(win, lp, -90); break;
    case 422: RotateSealPreview(win, lp, 90); break;
    case 424: DeleteSealPreview(win, lp); break;
    case 426:
        if (g_PluginCallbackTable.pfnSlot12 != nullptr)
            Slot<PFN_WindowElement>(g_PluginCallbackTable.pfnSlot12)(
                win, reinterpret_cast<PageElement*>(lp));
        break;
    case CmdNextPage:
        if (win->dm) win->dm->GoToNextPage(0);
        break;
    case CmdPrevPage:
        if (win->dm) win->dm->GoToPrevPage(0);
        break;
    case 432:
        if (win->dm) win->dm->GoToFirstPage();
        break;
    case 433:
        if (win->dm) win->dm->GoToLastPage();
        break;
    case CmdPageBoxRoom: GoToPageUI(win); break;
    case CmdFindBoxRoom: OnFindCommand(win); break;
    case CmdFindNext:
    case CmdFindPrev: {
        size_t index = ToolbarIndexOf(cmd);
        // A key can send this command while the button is grey, so the button's state is asked as
        // well as whether the document can be searched. The index test comes first, as a command
        // without a button has no state to ask for.
        if (index < kToolbarButtonCount && IsToolbarButtonEnabled(win, index) && IsSearchable(win))
            OnFindNextCommand(win, cmd == CmdFindNext ? kFindForward : kFindBackward);
        break;
    }
    case CmdMatchCase: OnMatchCaseCommand(win); break;
    case CmdSignFile:
        if (g_PluginCallbackTable.pfnOnButtonSignDocument != nullptr)
            Slot<PFN_Window>(g_PluginCallbackTable.pfnOnButtonSignDocument)(win);
        break;
    case CmdZoomCustom: CustomZoomCommand(win); break;
    case 551: gCommandHooks.about(win); break;
    case 552:
        OnMenuOptions(win);
        // With a document open nothing is repainted from here; this repaint is for the canvas that
        // shows no document.
        if (win->dm == nullptr) win->RepaintCanvas();
        break;
    case 553: OnMenuChangeLanguage(win); break;
    case 554: CheckForUpdateAsync(win); break;
    case 557: FocusSidebarTree(win); break;
    case 558:
        if (win->dm) win->dm->Navigate(-1);
        break;
    case 559:
        if (win->dm) win->dm->Navigate(1);
        break;
    case 560: gCommandHooks.addFavorite(win); break;
    case 561: gCommandHooks.removeFavorite(win); break;
    case 580: OnMenuRenameFile(win); break;
    case CmdFindNextSelection: FindSelectedText(win, kFindForward); break;
    case CmdFindPrevSelection: FindSelectedText(win, kFindBackward); break;
    case 597: break; // the settings file is not opened from inside the control
    case 801: gCommandHooks.timeStampDialog(win); break;
    case 802:
        // The button is reset when the dialog returns true, that is, not after the default hook or
        // a dialog that reports no change.
        if (gCommandHooks.signatureAppearanceDialog(win)) ResetSignFileButton(win);
        break;
    case CmdZoomIn: ZoomStep(win, kZoomMax); break;
    case CmdZoomOut: ZoomStep(win, kZoomMin); break;
    case CmdFitWidthContinuous: ChangeZoomLevel(win, -2, true); break;
    case CmdFitSinglePage: ChangeZoomLevel(win, -1, false); break;
    default: return DefWindowProcW(hwnd, WM_COMMAND, wp, lp);
    }
    return 0;
}

// Answers the notifications of the menu bar, toolbar, rebar and sidebar tabs. A result of -1 tells
// the caller that the notification was not handled here. The code in the header decides which
// larger structure the header begins, so each cast comes after the test of that code.
LRESULT OnFrameNotify(WindowInfo* win, HWND hwnd, int controlId, NMHDR* hdr)
{
    if (hdr == nullptr) return -1;
    if (hdr->code == NM_CUSTOMDRAW) {
        auto* cd = reinterpret_cast<NMCUSTOMDRAW*>(hdr);
        if (controlId == IdMenuBar) return MenuBarCustomDraw(hdr->hwndFrom, cd);
        if (controlId == IdToolbar) return ToolbarCustomDraw(hdr->hwndFrom, cd);
        if (controlId == IdReBar) return RebarCustomDraw(hdr->hwndFrom, cd);
        return -1;
    }
    if (hdr->code == TBN_DROPDOWN) {
        auto* tb = reinterpret_cast<NMTOOLBARW*>(hdr);
        if (win != nullptr && tb->iItem == CmdSetting) {
            RECT rc{};
            // The button's rectangle comes in the toolbar's own coordinates, while the popup menu
            // wants screen ones. Its lower left corner is converted, so that the menu opens just
            // below the button.
            SendMessageW(hdr->hwndFrom, TB_GETRECT, CmdSetting, reinterpret_cast<LPARAM>(&rc));
            POINT pt{rc.left, rc.bottom};
            ClientToScreen(hdr->hwndFrom, &pt);
            HMENU menu = BuildMenuFromDefs(menuDefEbookSettings, 3, CreatePopupMenu(), 0);
            // TPM_RETURNCMD makes the call return the chosen id without sending a command, and 0
            // when the menu is dismissed. The choice is then posted, so it runs after this
            // notification has returned and the menu is destroyed.
            int chosen = TrackPopupMenuEx(menu, TPM_RETURNCMD, pt.x, pt.y, hwnd, nullptr);
            DestroyMenu(menu);
            if (chosen != 0) PostMessageW(hwnd, WM_COMMAND, static_cast<WPARAM>(chosen), 0);
        }
        return TBDDRET_DEFAULT;
    }
    if (hdr->code == RBN_CHEVRONPUSHED && controlId == IdReBar && win != nullptr) {
        ShowToolbarOverflow(win, reinterpret_cast<NMREBARCHEVRON*>(hdr));
        return 0;
    }
    if (hdr->code == TCN_SELCHANGE && controlId == IdSidebarBox && win != nullptr) {
        // The first tab holds the bookmarks; any other index, including -1 for no selection, shows
        // the signatures.
        int tab = static_cast<int>(SendMessageW(hdr->hwndFrom, TCM_GETCURSEL, 0, 0));
        SetSidebarVisibility(win, tab == 0 ? kSidebarBookmarks : kSidebarSignatures);
        return 0;
    }
    return -1;
}

// --- Links ---

WindowLinkHandler* MakeLinkHandler(WindowInfo* win)
{
    // The new object belongs to the window that keeps it in linkHandler; nothing in these
    // functions frees it.
    return new LinkHandler(win);
}

void GotoLinkOfWindow(WindowInfo* win, PageDestination* dest)
{
    if (win == nullptr) return;
    // The handler is made at the first link and kept for the later ones. The cast below relies on
    // linkHandler having been made by MakeLinkHandler, which GoToBookmarkByTitle relies on too.
    if (win->linkHandler == nullptr) win->linkHandler = MakeLinkHandler(win);
    static_cast<LinkHandler*>(win->linkHandler)->GotoLink(dest);
}

void ActivateFrame(HWND frame, bool raise)
{
    if (frame == nullptr) return;
    // A minimized frame is restored before it gets the focus, or the person would type into a
    // window they cannot see. It is brought in front of other programs just when raise is set.
    if (IsIconic(frame)) ShowWindow(frame, SW_RESTORE);
    if (raise) SetForegroundWindow(frame);
    SetFocus(frame);
}

void ActivateWindowInfo(WindowInfo* win)
{
    // Null is accepted, so GotoLink can pass on the result of a load without testing it.
    if (win != nullptr) ActivateFrame(win->hwndFrame, false);
}

// Follows a link by its kind. Moves within the document are made directly on the display model,
// while kinds that open a dialog or change the window are posted to the frame and run by
// OnFrameCommand after this call has returned. Kinds it does not know do nothing.
void LinkHandler::GotoLink(PageDestination* dest)
{
    WindowInfo* win = owner;
    if (dest == nullptr || win->dm == nullptr) return;
    // The string is the caller's to free, and the pointer does that on each way out of the switch.
    // It can be null, which the kinds that need a value test for.
    WStrPtr value(dest->GetDestValue(), &free);
    HWND frame = win->hwndFrame;
    switch (dest->GetDestType()) {
    case DestKind::GoToPosition: ScrollTo(dest); break;
    case DestKind::OpenUrl: {
        if (!value) break;
        // The position of the colon decides. In "notes.pdf#part:2" the hash is at 9 and the colon
        // at 14, so this is a file with a fragment and is not launched; "mailto:someone" has its
        // colon first and no hash, and is.
        std::u16string_view v(value.get());
        size_t colon = v.find(u':');
        size_t hash = v.find(u'#');
        // An address has its scheme before any fragment; anything else names a file beside the
        // document, which the control never opens.
        if (colon != std::u16string_view::npos &&
            (hash == std::u16string_view::npos || colon < hash))
            LaunchBrowser(value.get());
        break;
    }
    case DestKind::OpenEmbeddedFile: {
        if (!value) break;
        const WCHAR* own = win->dm->Engine()->FileName();
        // A value that begins with the document's own name is opened as a document of its own. An
        // empty own name would match any value, hence the length test; a value shorter than the
        // name simply compares unequal.
        size_t ownLen = own != nullptr ? std::char_traits<char16_t>::length(own) : 0;
        if (ownLen > 0 && std::u16string_view(value.get()).substr(0, ownLen) == own) {
            // If a window already shows this embedded document, it is brought up and nothing is
            // loaded again.
            WindowInfo* shown = FindWindowInfoByFile(value.get());
            if (shown == nullptr) {
                LoadArgs args(value.get(), win);
                shown = LoadDocument(args);
            }
            ActivateWindowInfo(shown);
        } else {
            // Any other embedded file is saved, not opened. SaveEmbeddedFile hands the contents
            // back through LinkSaver::SaveEmbedded, which asks for the name. The saver lives on
            // this stack, so it must not be kept after the call.
            LinkSaver saver(win, PathFileNamePart(value.get()));
            dest->SaveEmbeddedFile(&saver);
        }
        break;
    }
    case DestKind::OpenFile: break; // another file: never from inside the control
    case DestKind::NextPage: win->dm->GoToNextPage(0); break;
    case DestKind::PrevPage: win->dm->GoToPrevPage(0); break;
    case DestKind::FirstPage: win->dm->GoToFirstPage(); break;
    case DestKind::LastPage: win->dm->GoToLastPage(); break;
    case DestKind::Find: PostMessageW(frame, WM_COMMAND, CmdFindBoxRoom, 0); break;
    case DestKind::FullScreen: PostMessageW(frame, WM_COMMAND, 414, 0); break;
    case DestKind::GoBack: win->dm->Navigate(-1); break;
    case DestKind::GoForward: win->dm->Navigate(1); break;
    case DestKind::GoToPage: PostMessageW(frame, WM_COMMAND, CmdPageBoxRoom, 0); break;
    case DestKind::Print: PostMessageW(frame, WM_COMMAND, CmdPrint, 0); break;
    case DestKind::SaveAs: PostMessageW(frame, WM_COMMAND, CmdSaveAs, 0); break;
    case DestKind::ZoomTo: PostMessageW(frame, WM_COMMAND, CmdZoomCustom, 0); break;
    default: break;
    }
}

// Turns a destination into a page and a scroll position. The rectangle can mean a point (width or
// height 0), a full area, or an area with unset parts, and each part may be kDestUnset. What stays
// unset keeps the defaults: -1 for no horizontal position and 0 for the top of the page.
void LinkHandler::ScrollTo(PageDestination* dest)
{
    DisplayModel* dm = owner->dm;
    if (dest == nullptr || dm == nullptr) return;
    int pageNo = dest->GetDestPageNo();
    // Pages count from 1. A destination outside the document is ignored and the view stays where
    // it is.
    if (pageNo < 1 || pageNo > dm->PageCount()) return;
    if (IsChm(owner)) {
        dm->GoToPage(pageNo, 0, true);
        return;
    }
    RectD r = dest->GetDestRect();
    auto unset = [](double v) { return v == kDestUnset; };
    BaseEngine* engine = dm->Engine();
    auto toScreen = [&](double x, double y) {
        RectD p =
            engine->Transform(RectD{x, y, 0, 0}, pageNo, dm->GetZoomReal(pageNo), dm->Rotation());
        return PointD{p.x, p.y};
    };
    int scrollX = -1, scrollY = 0;
    if (r.dx == 0 || r.dy == 0) {
        // An unset coordinate is replaced by 0 before the conversion, because on a page turned by
        // 90 degrees x and y change places and the marker's value would spoil the other
        // coordinate. Which parts were set is asked again afterwards.
        PointD s = toScreen(unset(r.x) ? 0 : r.x, unset(r.y) ? 0 : r.y);
        scrollX = unset(r.x) ? -1 : static_cast<int>(std::lround(s.x));
        if (unset(r.y)) {
            PageInfo* info = dm->GetPageInfo(dm->CurrentPageNo());
            int top = static_cast<int>(dm->windowMargin.top);
            // With no height given, the offset within the current page is carried over to the
            // target page. With a top margin of 4 and the page's top at -200 the result is 204;
            // with the top at 50 it would be -46 and becomes 0.
            scrollY = std::max(0, top - (info != nullptr ? info->pageOnScreen.y : 0));
        } else {
            scrollY = static_cast<int>(std::lround(s.y));
        }
    } else if (!unset(r.dx) && !unset(r.dy)) {
        PointD s = toScreen(r.x, r.y);
        scrollX = static_cast<int>(std::lround(s.x));
        scrollY = static_cast<int>(std::lround(s.y));
    } else if (!unset(r.y)) {
        // The size is not fully known here, so the height alone is used and the horizontal
        // position is left open.
        scrollY = std::max(0, static_cast<int>(std::lround(toScreen(0, r.y).y)));
    }
    dm->GoToPage(pageNo, scrollY, true, scrollX);
}

namespace {

// Lower case, runs of white space one blank, none at the ends.
std::u16string NormalizedTitle(const WCHAR* s)
{
    std::u16string out;
    bool blank = false;
    for (; s != nullptr && *s != 0; s++) {
        if (std::iswspace(static_cast<wint_t>(*s))) {
            // A blank is just remembered here and written before the next visible character, so
            // none is left at the end and none starts the text: "  Getting \t Started " becomes
            // "getting started". Null gives an empty string.
            blank = !out.empty();
            continue;
        }
        if (blank) out += u' ';
        blank = false;
        out += static_cast<char16_t>(std::towlower(static_cast<wint_t>(*s)));
    }
    return out;
}

// Looks for wanted where a word begins; where it ends does not matter. In "a compartment part" the
// first "part", at 5, follows an m and is passed over, and the one at 14 counts. Both strings must
// be normalized, so that a blank is the one separator, and wanted must not be empty, as that would
// match any title.
bool StartsAtWord(const std::u16string& title, const std::u16string& wanted)
{
    for (size_t at = title.find(wanted); at != std::u16string::npos;
         at = title.find(wanted, at + 1))
        if (at == 0 || title[at - 1] == u' ') return true;
    return false;
}

// Depth first: children before the next sibling.
DocTocItem* FindTitle(DocTocItem* item, const std::u16string& wanted, bool partial)
{
    // Siblings are walked in a loop and children by recursion, so the call depth follows the
    // nesting of the tree and not its length. The first match in reading order wins.
    for (; item != nullptr; item = item->next) {
        std::u16string title = NormalizedTitle(item->title);
        if (partial ? StartsAtWord(title, wanted) : title == wanted) return item;
        if (DocTocItem* found = FindTitle(item->child, wanted, partial)) return found;
    }
    return nullptr;
}

} // namespace

// Tries the title as a named destination first, then as the full title of a bookmark, then as a
// part of one. If nothing matches, the view does not move.
void GoToBookmarkByTitle(WindowInfo* win, const WCHAR* title)
{
    if (win == nullptr || win->dm == nullptr || title == nullptr) return;
    if (win->linkHandler == nullptr) win->linkHandler = MakeLinkHandler(win);
    auto* handler = static_cast<LinkHandler*>(win->linkHandler);
    BaseEngine* engine = win->dm->Engine();
    if (std::unique_ptr<PageDestination> named{engine->GetNamedDest(title)}) {
        handler->ScrollTo(named.get());
        return;
    }
    if (!engine->HasTocTree()) return;
    // The tree is owned here, and the item found points into it. ScrollTo therefore has to finish
    // before root is released at the end of the function.
    std::unique_ptr<DocTocItem> root{engine->GetTocTree()};
    std::u16string wanted = NormalizedTitle(title);
    if (wanted.empty()) return;
    DocTocItem* found = FindTitle(root.get(), wanted, false);
    // A second pass over the whole tree, so that an exact title further down wins over a partial
    // match near the top. An item without a link gives null, which ScrollTo ignores.
    if (found == nullptr) found = FindTitle(root.get(), wanted, true);
    if (found != nullptr) handler->ScrollTo(found->GetLink());
}

// --- Saving ---

std::u16string FileNameOfUrl(const WCHAR* url)
{
    if (url == nullptr) return {};
    std::u16string_view v(url);
    // The name ends at the first query or fragment mark. find gives npos, the largest value, for a
    // mark that is absent, so the smaller of the two is right in each case and the whole text
    // stays when there is neither.
    v = v.substr(0, std::min(v.find(u'?'), v.find(u'#')));
    size_t slash = v.find_last_of(u"/\\");
    if (slash != std::u16string_view::npos) v = v.substr(slash + 1);
    std::string bytes;
    // Escapes stand for bytes and not characters: "%C3%A9" is one letter in UTF-8. The bytes are
    // therefore collected first and converted together at the end.
    std::string u8 = Utf16ToUtf8String(std::u16string(v));
    for (size_t i = 0; i < u8.size(); i++) {
        auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        // An escape needs two hex digits after the sign. "My%20File.pdf" becomes "My File.pdf",
        // while "100%" or "%zz" is copied as it stands.
        if (u8[i] == '%' && i + 2 < u8.size() && hex(u8[i + 1]) >= 0 && hex(u8[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(u8[i + 1]) * 16 + hex(u8[i + 2]));
            i += 2;
        } else {
            bytes += u8[i];
        }
    }
    std::u16string name = Utf8ToUtf16String(bytes);
    // A decoded separator would lead out of the folder chosen.
    std::replace(name.begin(), name.end(), u'/', u'_');
    std::replace(name.begin(), name.end(), u'\\', u'_');
    return name;
}

namespace {
bool EndsWithI(const std::u16string& s, const WCHAR* ext)
{
    // A missing or empty extension matches nothing, so ProposedSaveName cuts nothing off for it.
    if (ext == nullptr) return false;
    std::u16string_view e(ext);
    if (e.empty() || s.size() < e.size()) return false;
    for (size_t i = 0; i < e.size(); i++)
        if (std::towlower(s[s.size() - e.size() + i]) != std::towlower(e[i])) return false;
    return true;
}
} // namespace

// Makes the name the save dialog proposes, without the extension, which is added again later:
// "book.pdf" with ".pdf" gives "book". It is kept to 259 characters, which with the closing zero
// fill the dialog's buffer of 260.
std::u16string ProposedSaveName(const WCHAR* name, const WCHAR* ext)
{
    std::u16string s = name != nullptr ? PathFileNamePart(name) : u"";
    if (s.size() > 259) s.resize(259);
    size_t colon = s.find(u':');
    if (colon != std::u16string::npos) {
        // A colon cannot be in a file name, so it and the later ones become underscores, and the
        // extension in front of it is taken out. "book.pdf:3" first becomes "book.pdf_3"; the dot
        // at 4 up to the colon's place at 8 is then erased, leaving "book_3".
        std::replace(s.begin() + static_cast<std::ptrdiff_t>(colon), s.end(), u':', u'_');
        size_t dot = s.rfind(u'.', colon);
        if (dot != std::u16string::npos) s.erase(dot, colon - dot);
    } else if (EndsWithI(s, ext)) {
        s.resize(s.size() - std::char_traits<char16_t>::length(ext));
    }
    return s;
}

// Appends the name of the document's type for the dialog's filter and returns true. For type 5 it
// appends nothing and returns false. Without a document the type is taken as PDF.
bool AppendFileTypeFilter(DisplayModel* dm, std::u16string& text)
{
    int type = dm != nullptr ? dm->engineType : kEngineTypePdf;
    const char* name = nullptr;
    switch (type) {
    case 2: name = "XPS documents"; break;
    case 3: name = "DjVu documents"; break;
    case 4: {
        const WCHAR* ext = dm->Engine()->GetDefaultFileExt();
        // The text already has the dot, so the extension goes in without its own: ".png" gives
        // "Image files (*.png)". An extension that is null or has no dot goes in as nothing.
        std::string e = Utf16ToUtf8String(ext != nullptr && *ext == u'.' ? ext + 1 : u"");
        std::string t = Utf16ToUtf8String(TranslateString("Image files (*.%s)"));
        size_t at = t.find("%s");
        if (at != std::string::npos) t.replace(at, 2, e);
        text += Utf8ToUtf16String(t);
        return true;
    }
    case 5: return false;
    case 6: name = "Comic books"; break;
    case 7: name = "Postscript documents"; break;
    case 8:
    case 13: name = "CHM documents"; break;
    case 9: name = "EPUB ebooks"; break;
    case 10: name = "FictionBook documents"; break;
    case 11: name = "Mobi documents"; break;
    case 12: text += u"PalmDOC"; return true;
    case 14: text += u"TCR ebooks"; return true;
    case 16: name = "Text documents"; break;
    default: name = "PDF documents"; break;
    }
    text += TranslateString(name);
    return true;
}

namespace {

// Folds the system's many error numbers into the few codes SaveFailureMessage can put into words.
// 0 stays success, so a result can be passed straight through, and an unlisted number counts as a
// write fault.
DWORD ErrnoToWin32(int e)
{
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_WRITE_FAULT;
    }
}

} // namespace

DWORD WriteFileBeside(const WCHAR* path, const void* data, size_t len)
{
    FileBeside out(Utf16ToUtf8String(path));
    out.Write(data, len);
    // The save is judged by what Commit returns, since the data takes the target's name there.
    return ErrnoToWin32(out.Commit());
}

DWORD CopyFileBeside(const WCHAR* src, const WCHAR* dst)
{
    // The source is opened before anything is prepared for the target, so a source that cannot be
    // read leaves the target alone. The descriptor stays this function's to close.
    int in = open(Utf16ToUtf8String(src).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ErrnoToWin32(errno);
    FileBeside out(Utf16ToUtf8String(dst));
    out.CopyFrom(in);
    close(in);
    // The copy loses the source's read-only bits: its owner may write it.
    DWORD err = ErrnoToWin32(out.Commit());
    if (err == ERROR_SUCCESS) {
        struct stat st;
        std::string d = Utf16ToUtf8String(dst);
        // The owner's write bit is added and the other permissions are kept: 0444 becomes 0644.
        // The copy is already complete here, so a failure to change them is not reported.
        if (stat(d.c_str(), &st) == 0) chmod(d.c_str(), (st.st_mode & 07777) | S_IWUSR);
    }
    return err;
}

std::u16string SaveFailureMessage(DWORD error)
{
    std::u16string msg = TranslateString("Failed to save a file");
    // ERROR_SUCCESS here means that a save failed without giving a reason, as the engine's does by
    // returning false; the message is then the first sentence alone.
    if (error != ERROR_SUCCESS) {
        WCHAR sys[512]{};
        // System texts can hold placeholders such as %1, and no arguments are given for them, so
        // they must be left as they are. If no text is found, the zeroed buffer adds nothing.
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, sys, 512, nullptr);
        msg += u"\n\n";
        msg += sys;
    }
    return msg;
}

std::string DocumentTextForExport(DisplayModel* dm)
{
    // The text starts with the UTF-8 byte order mark, so that editors recognise the encoding.
    // Pages are numbered from 1 to the count inclusive, and one without text is skipped.
    std::string out = "\xEF\xBB\xBF";
    for (int p = 1; p <= dm->PageCount(); p++) {
        WStrPtr text(dm->Engine()->ExtractPageText(p, u"\r\n"), &free);
        if (text) out += Utf16ToUtf8String(text.get());
    }
    return out;
}

namespace {

void ShowSaveFailure(HWND owner, DWORD error)
{
    MessageBoxW(owner, SaveFailureMessage(error).c_str(), TranslateString("Warning"),
                MB_OK | MB_ICONEXCLAMATION);
}

// Each part "type\1pattern\1", the ones then made zeros.
void AddFilter(std::u16string& filter, const std::u16string& type, const std::u16string& pattern)
{
    filter += type + u'\1' + pattern + u'\1';
}

// The save dialog over owner with the proposed name (at most 259 characters) and the filter
// parts; the chosen name in out. False when cancelled.
bool AskSaveName(HWND owner, std::u16string_view proposed, std::u16string filter,
                 const WCHAR* defExt, WCHAR (&out)[260], DWORD* filterIndex,
                 const WCHAR* title = nullptr)
{
    std::fill(std::begin(out), std::end(out), u'\0');
    // At most 259 characters are copied into the zeroed buffer, so it is terminated however long
    // the proposal is.
    std::copy_n(proposed.begin(), std::min<size_t>(proposed.size(), 259), out);
    // The dialog wants zero-separated pairs with an extra zero at the end. The last pair brings
    // its own zero, and the one that c_str() ends with is the second.
    std::replace(filter.begin(), filter.end(), u'\1', u'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFile = out;
    ofn.nMaxFile = 260;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrDefExt = defExt;
    ofn.lpstrTitle = title;
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
    // False stands for a cancelled dialog and for one that failed to open; the callers treat both
    // as no choice and say nothing.
    if (!GetSaveFileNameW(&ofn)) return false;
    if (filterIndex != nullptr) *filterIndex = ofn.nFilterIndex;
    return true;
}

bool IsRegularFile(const WCHAR* path)
{
    struct stat st;
    // True for whatever exists and is not a directory, which takes in more than plain files. Null
    // or a missing file gives false.
    return path != nullptr && stat(Utf16ToUtf8String(path).c_str(), &st) == 0 &&
           !S_ISDIR(st.st_mode);
}

bool FromUntrustedPlace(WindowInfo* win)
{
    // dm is used without a test, so callers must have made sure that a document is open.
    return file::IsFromUntrustedZone(win->dm->Engine()->FileName(), win->sourceUrl);
}

} // namespace

// Asks for a name, then writes the document in one of several ways chosen by the extension, the
// engine and the marks made on it. Marks that did not go into the file are saved beside it, and
// the mark of an internet origin is set last. A failed write ends the function before those later
// steps.
void OnMenuSaveAs(WindowInfo* win)
{
    if (win == nullptr || win->dm == nullptr || !HasPermission(Perm_DiskAccess)) return;
    DisplayModel* dm = win->dm;
    BaseEngine* engine = dm->Engine();
    const WCHAR* srcFileName = engine->FileName();
    const WCHAR* defExt = engine->GetDefaultFileExt();
    if (defExt == nullptr) defExt = u".pdf";

    std::u16string defaultName;
    if (gPluginMode) {
        // In plug-in mode the name comes from the address the document was loaded from, not from
        // the file the engine reads. An address that ends in a slash gives no name, so a fixed one
        // is used.
        defaultName = FileNameOfUrl(win->sourceUrl);
        if (defaultName.empty()) defaultName = u"filename";
    } else if (srcFileName != nullptr) {
        defaultName = srcFileName;
    }

    const bool imageCollection = dm->engineType == 4 || dm->engineType == 6;
    const bool canExportText = !imageCollection && engine->AllowsCopyingText();
    const bool postScript = dm->engineType == 7;
    std::u16string filter, type;
    AppendFileTypeFilter(dm, type);
    AddFilter(filter, type, std::u16string(u"*") + defExt);
    if (canExportText) AddFilter(filter, TranslateString("Text documents"), u"*.txt");
    if (postScript) AddFilter(filter, TranslateString("PDF documents"), u"*.pdf");
    AddFilter(filter, TranslateString("All files"), u"*.*");
    WCHAR dstFileName[260];
    DWORD filterIndex = 1;
    if (!AskSaveName(win->hwndFrame, ProposedSaveName(defaultName.c_str(), defExt), filter,
                     defExt + 1, dstFileName, &filterIndex))
        return;

    std::u16string target = dstFileName;
    // The filter entries count from 1 and the document's own type is the first, so the text entry
    // is number 2 whenever it is offered.
    const bool textFilter = canExportText && filterIndex == 2;
    // An ending that fits none of the offered formats is kept and the right one is added. "notes"
    // becomes "notes.txt" with the text entry chosen, and "notes.doc" for a PDF becomes
    // "notes.doc.pdf".
    if (!EndsWithI(target, defExt) && !(canExportText && EndsWithI(target, u".txt")) &&
        !(postScript && EndsWithI(target, u".pdf")))
        target += textFilter ? u".txt" : postScript && filterIndex == 2 ? u".pdf" : defExt;

    bool ok = false;
    bool annotationsWritten = false;
    // The branches that save through the engine leave this at success even when they fail, because
    // the engine returns just true or false. ok is what decides.
    DWORD error = ERROR_SUCCESS;
    const bool sameFile = srcFileName != nullptr && path::IsSameFile(srcFileName, target.c_str());
    // For a document that is itself a text file (type 16), the .txt ending is not enough: it is
    // exported when the text entry was chosen, and otherwise its file is copied like any other.
    if (canExportText && EndsWithI(target, u".txt") && (textFilter || dm->engineType != 16)) {
        std::string text = DocumentTextForExport(dm);
        error = WriteFileBeside(target.c_str(), text.data(), text.size());
        ok = error == ERROR_SUCCESS;
    } else if (postScript && EndsWithI(target, u".pdf")) {
        ok = engine->SaveFileAs(target.c_str());
    } else if (!IsRegularFile(srcFileName)) {
        // With no readable file behind the document there is nothing to copy, so the engine writes
        // it out from what it has.
        ok = engine->SaveFileAs(target.c_str());
    } else if (gGlobalPrefs != nullptr && gGlobalPrefs->AnnotationDefaults.SaveIntoDocument &&
               win->userAnnotations != nullptr && win->annotationsModified &&
               dm->engineType == kEngineTypePdf) {
        // The marks go into the new file as an incremental update.
        engine->UpdateUserAnnotations(win->userAnnotations);
        ok = annotationsWritten = engine->SaveFileAs(target.c_str());
    } else if (sameFile) {
        // Saving under the document's own name copies nothing, as the contents are already there.
        // Changed marks are still written further down.
        ok = true;
    } else {
        error = CopyFileBeside(srcFileName, target.c_str());
        ok = error == ERROR_SUCCESS;
        if (!ok) {
            ShowSaveFailure(win->hwndFrame, error);
            return;
        }
    }
    if (!ok) {
        ShowSaveFailure(win->hwndFrame, error);
        return;
    }
    // The flag speaks of the document that is open. Writing the marks into some other file does
    // not clear it, so the person can still save them to the original.
    if (annotationsWritten && sameFile) win->annotationsModified = false;
    if (win->userAnnotations != nullptr && win->annotationsModified && !annotationsWritten &&
        !EndsWithI(target, u".txt")) {
        // The document itself is saved by now, so a failure here reports the marks alone and
        // leaves the flag set. A text export is left out, as marks have no place beside it.
        if (!SaveFileModifications(target.c_str(), win->userAnnotations))
            ShowSaveFailure(win->hwndFrame, ERROR_SUCCESS);
        else if (sameFile)
            win->annotationsModified = false;
    }
    if (FromUntrustedPlace(win)) file::MarkAsFromInternet(target.c_str());
}

void OnMenuRenameFile(WindowInfo* win)
{
    if (gPluginMode || win == nullptr || win->dm == nullptr || !HasPermission(Perm_DiskAccess))
        return;
    if (!IsRegularFile(win->loadedFilePath)) return;
    // The dialogs below run message loops, in which the window may close or load another file:
    // the name is kept here, and the window is used after each only while it is still there.
    const std::u16string srcName = win->loadedFilePath;
    // This points into srcName and not into the window's path, so it stays valid after that path
    // is freed below.
    const WCHAR* src = srcName.c_str();
    DisplayModel* dm = win->dm;
    const WCHAR* defExt = dm->Engine()->GetDefaultFileExt();
    if (defExt == nullptr) defExt = u".pdf";
    std::u16string filter, type;
    AppendFileTypeFilter(dm, type);
    AddFilter(filter, type, std::u16string(u"*") + defExt);
    AddFilter(filter, TranslateString("All files"), u"*.*");
    WCHAR dst[260];
    // The full path is proposed, extension included, so the dialog starts from the file's present
    // place and name.
    if (!AskSaveName(win->hwndFrame, src, filter, defExt + 1, dst, nullptr,
                     TranslateString("Rename")))
        return;
    // IsWindowInfoValid has to come first, since the tests after it read the window. A window that
    // now shows another file, or a new name that means the same file, ends the rename with nothing
    // done.
    if (!IsWindowInfoValid(win) || win->loadedFilePath == nullptr ||
        !str::Eq(win->loadedFilePath, src) || path::IsSameFile(src, dst))
        return;
    // One rename (a whole copy and the file removed when the name is on another file system): a
    // name the person agreed to replace is replaced whole or not at all.
    if (const int error = MoveFileWhole(Utf16ToUtf8String(src), Utf16ToUtf8String(dst))) {
        ShowSaveFailure(win->hwndFrame, Win32ErrorFromErrno(error));
        return;
    }
    // The marks kept beside the file go with it; the file itself has its new name either way.
    const DWORD marksError = MoveFileModifications(src, dst) ? 0 : Win32ErrorFromErrno(errno);
    RenameFileInHistory(src, dst);
    // The path is released with free and replaced by a str::Dup copy, so the window owns it as
    // before. This has to precede the reload, which would otherwise look for the old name.
    free(win->loadedFilePath);
    win->loadedFilePath = str::Dup(dst);
    // Read again under its new name, the view kept; changes are watched there now.
    ReloadDocument(win, false);
    // The reload may end with the window gone, so it is asked for again before the new path is
    // watched.
    if (!IsWindowInfoValid(win)) return;
    WatchLoadedFile(win, win->loadedFilePath);
    // Trouble with the marks is reported last, when the rename and the reload are complete. The
    // message box runs its own message loop, and the window is not used after it.
    if (marksError != 0) ShowSaveFailure(win->hwndFrame, marksError);
}

// Called back by SaveEmbeddedFile with the contents of an embedded file. It returns false when
// saving is not permitted, the dialog is cancelled or the write fails; of these just the failed
// write shows a message.
bool LinkSaver::SaveEmbedded(const unsigned char* data, size_t cb)
{
    if (!HasPermission(Perm_DiskAccess) || owner == nullptr) return false;
    std::u16string filter;
    AddFilter(filter, TranslateString("All files"), u"*.*");
    WCHAR dstFileName[260];
    // No default extension is given and all files are listed, because the contents can be of any
    // type and the name is kept as the person leaves it.
    if (!AskSaveName(owner->hwndFrame, fileName != nullptr ? fileName : u"", filter, nullptr,
                     dstFileName, nullptr))
        return false;
    DWORD error = WriteFileBeside(dstFileName, data, cb);
    if (error != ERROR_SUCCESS) {
        ShowSaveFailure(owner->hwndFrame, error);
        return false;
    }
    // The saved file takes over the origin of the document it came from. The document is tested
    // first because FromUntrustedPlace reads it without a test.
    if (owner->dm != nullptr && FromUntrustedPlace(owner)) file::MarkAsFromInternet(dstFileName);
    return true;
}

// No mail-recipient drop target exists on this desktop: sending by e-mail is never offered.
bool CanSendAsEmailAttachment(WindowInfo*)
{
    return false;
}

bool SendAsEmailAttachment(WindowInfo* win)
{
    // Nothing to hand the document to while the check above says no.
    return CanSendAsEmailAttachment(win);
}

// Connects the link and context menu code to the canvas and the windows, which reach it through
// these pointers. It has to run before a canvas can pass on a click. The entries of gCommandHooks
// are not set here.
void InstallCommandHandlers()
{
    WindowInfo::linkHandlerFactory = MakeLinkHandler;
    gCanvasInputHooks.gotoLink = GotoLinkOfWindow;
    gCanvasInputHooks.documentContextMenu = ShowCanvasContextMenu;
}
