// The canvas's mouse: the mouse actions from press to release, clicks on links and signature
// fields, the placing of a signature for the control, cursors and info tips.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/RenderCache.h"
#include "pdf/engine/TextSelection.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/StartPage.h"
#include "pdf/viewer/ViewerWindows.h"
#include "platform/ui/CommCtrl.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using WStrPtr = std::unique_ptr<WCHAR, decltype(&free)>;

// The drag hand and the signature-area cursor: the program's cursor resources when it has
// them, else the system's nearest shapes.
constexpr int kDragHandCursorId = 200;
constexpr int kSignatureAreaCursorId = 202;

// An id of 0 means the program has no cursor of its own for the purpose, so the system shape is
// loaded straight away. A failed load from the resource module ends the same way, which is why
// callers pass a system name such as IDC_SIZEALL along with the id.
void SetCursorShape(int resourceId, LPCWSTR fallback)
{
    HCURSOR cursor = nullptr;
    if (resourceId != 0) cursor = LoadCursorW(ViewerResourceModule(), MAKEINTRESOURCEW(resourceId));
    if (cursor == nullptr) cursor = LoadCursorW(nullptr, fallback);
    SetCursor(cursor);
}

void SetSystemCursor(LPCWSTR id)
{
    SetCursorShape(0, id);
}

// Strictly more than the system's drag size on either axis makes a drag: if SM_CXDRAG is 4, a
// press at x 100 is still a click at 104 and becomes a drag at 105.
bool IsDragDistance(PointI a, int x, int y)
{
    return std::abs(x - a.x) > GetSystemMetrics(SM_CXDRAG) ||
           std::abs(y - a.y) > GetSystemMetrics(SM_CYDRAG);
}

// The kinds of element a press keeps hold of. OnLeftButtonDown frees an element of another kind at
// once, so after its hit test draggedElement is null or one of these three.
bool IsActedOn(PageElementType type)
{
    return type == PageElementType::Link || type == PageElementType::Signature ||
           type == PageElementType::PreviewSignature;
}

// A seal preview: bit 2 of its flags keeps it in place, bit 1 keeps it from being completed.
bool IsMovablePreview(const PageElement* el)
{
    return el != nullptr && el->GetType() == PageElementType::PreviewSignature &&
           (el->GetFlags() & 2) == 0;
}

// Worked out afresh on each call, because scrolling and zooming change the answer; a result kept
// across either is out of date. win->dm must not be null.
RectI ElementOnScreen(WindowInfo* win, PageElement* el)
{
    return win->dm->CvtToScreen(el->GetPageNo(), el->GetRect());
}

// The start-page link under a canvas point, or null.
const StaticLinkInfo* StaticLinkAt(WindowInfo* win, int x, int y)
{
    return StaticLinks::LinkAt(win->staticLinks, x, y);
}

// Works in page units, and both edges count as inside: with x 10 and dx 20, the values 10 and 30
// are both accepted.
bool PageRectContains(RectD r, PointD pt)
{
    return r.x <= pt.x && pt.x <= r.x + r.dx && r.y <= pt.y && pt.y <= r.y + r.dy;
}

// --- Hook defaults ---

void NoWindowAction(WindowInfo*) {}
void NoReload(WindowInfo*, bool) {}
void NoMenu(WindowInfo*, int, int) {}
void NoStartPageClick(WindowInfo*, const WCHAR*) {}
bool NoStartPageKey(WindowInfo*, WPARAM, bool)
{
    return false;
}
bool NoInverseSearch(WindowInfo*, int, int)
{
    return false;
}
void NoFrame(DisplayModel*, HWND, PageElement*) {}
void NoChmKey(WindowInfo*, WPARAM) {}

// Handles web addresses and page targets; other kinds, OpenFile among them, do nothing by default.
// Null is accepted because OnLeftButtonUp passes on whatever AsDestination gave it.
void DefaultGotoLink(WindowInfo* win, PageDestination* dest)
{
    if (dest == nullptr || win->dm == nullptr) return;
    switch (dest->GetDestType()) {
    case DestKind::OpenUrl: {
        // The caller owns the returned string and releases it with free, here when the case's
        // scope ends.
        WStrPtr url(dest->GetDestValue(), &free);
        if (url) LaunchBrowser(url.get());
        break;
    }
    case DestKind::GoToPosition:
    case DestKind::GoToPage: {
        // Page numbers start at 1. A target outside the document, such as page 12 of 10, is
        // ignored.
        int pageNo = dest->GetDestPageNo();
        if (pageNo >= 1 && pageNo <= win->dm->PageCount()) win->dm->GoToPage(pageNo, 0, true);
        break;
    }
    default: break;
    }
}

void DefaultHideForwardSearchMark(WindowInfo* win)
{
    win->fwdSearchMark.show = false;
    win->RepaintCanvas();
}

void DefaultSignatureCursor(WindowInfo*)
{
    SetSystemCursor(IDC_CROSS);
}

void DefaultStartFind(WindowInfo* win)
{
    if (win->findBox != nullptr) SetFocus(win->findBox);
}

} // namespace

CanvasInputHooks gCanvasInputHooks;

// Replaces the whole table in one assignment, so a hook installed earlier is lost. Install hooks
// after this call.
void ResetCanvasInputHooks()
{
    // The functions are matched to the fields by position. Some share a signature, such as the two
    // NoMenu entries, so a swapped pair would still compile and the wrong hook would be called.
    gCanvasInputHooks = CanvasInputHooks{NoWindowAction,
                                         NoReload,
                                         DefaultGotoLink,
                                         NoMenu,
                                         NoMenu,
                                         NoStartPageClick,
                                         NoInverseSearch,
                                         DefaultHideForwardSearchMark,
                                         DefaultSignatureCursor,
                                         NoFrame,
                                         DefaultStartFind,
                                         NoChmKey,
                                         NoWindowAction,
                                         NoStartPageKey};
}

namespace {
// The hooks hold their defaults before main runs.
const bool g_hooksSet = (ResetCanvasInputHooks(), true);
} // namespace

void CloseWindowFromUser(WindowInfo* win)
{
    // Inside the control the record and the thread's message loop are the control's: closing
    // here would free what it still uses, or end its host's loop.
    if (win == nullptr || gPluginMode) return;
    gCanvasInputHooks.closeWindow(win);
}

// --- Info tips ---

const WCHAR* SignatureInfotipText(bool verified, int status)
{
    // An unverified signature gets this text whatever its status says; the table below serves
    // verified ones only.
    if (!verified) return TranslateString("Signature is not verified");
    static const char* const texts[] = {
        "Signature is valid",
        "Unsigned signature field",
        "Signature is not verified",
        "The certificate has exceeded the time of validity",
        "The signer's identity is unknown",
        "There is an error in the document and the signature is at risk of being attacked",
        "Unsupported subfilter of the signature",
        "Signature is invalid",
    };
    // Status 0 to 7 picks a text, so 1 gives "Unsigned signature field". A value outside the
    // table, such as 8, gives null, which ShowInfotip takes as a request to hide the tip.
    if (status < 0 || status >= static_cast<int>(std::size(texts))) return nullptr;
    return TranslateString(texts[status]);
}

const WCHAR* SealPreviewInfotipText(int flags)
{
    // The bits forbid rather than allow: 0 offers both dragging and completing, 1 only dragging, 2
    // only completing, and 3 neither.
    bool movable = (flags & 2) == 0;
    bool completable = (flags & 1) == 0;
    if (movable && completable)
        return TranslateString(
            "Drag the seal to a suitable position, and right click to complete the signature");
    if (movable) return TranslateString("Drag the seal to a suitable position");
    if (completable)
        return TranslateString("Unsigned preview seal, right click to complete the signature");
    return TranslateString("Unsigned preview seal");
}

// A tip tells where a link leads, not the whole of an address that may run to any length (a page
// can make one of a hundred thousand characters): past this many it shows the start and the end
// around an ellipsis, on lines of a readable width.
namespace {

constexpr size_t kMaxInfotipChars = 400;
constexpr size_t kInfotipHeadChars = 300;

// Up to 400 characters come back whole. Of a text of 1,000, characters 0 to 299 and 901 to 999 are
// kept around the ellipsis: 300 + 1 + 99 = 400.
std::u16string ShownInfotipText(std::u16string_view text)
{
    if (text.size() <= kMaxInfotipChars) return std::u16string(text);
    auto isLowSurrogate = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    size_t head = kInfotipHeadChars;
    // Never between the halves of a surrogate pair.
    if (isLowSurrogate(text[head])) head--;
    size_t tail = text.size() - (kMaxInfotipChars - kInfotipHeadChars - 1);
    // The tail moves forward where the head moves back, so a pair that would be split is dropped
    // whole and the result can only get shorter than the limit.
    if (isLowSurrogate(text[tail])) tail++;
    return std::u16string(text.substr(0, head)) + u"\u2026" + std::u16string(text.substr(tail));
}

} // namespace

// The canvas has a single tip. The first call adds it and asks for the leave message; later calls
// move it and change its text until HideInfotip removes it. infotipVisible tells the two cases
// apart, so it must change only together with the tool itself.
void ShowInfotip(WindowInfo* win, const WCHAR* text, RectI rc, bool multiline)
{
    // Callers hand over null when there is nothing to tell, without testing for it, so this has to
    // take down a tip left from the element before.
    if (text == nullptr || *text == 0) {
        HideInfotip(win);
        return;
    }
    if (win->hwndInfotip == nullptr) return;
    // ti.lpszText points into this string, so it has to live until the last message below is sent.
    std::u16string shown = ShownInfotipText(text);
    TOOLINFOW ti{};
    ti.cbSize = sizeof(ti);
    // This window and the id left at zero identify the tool. HideInfotip fills in the same two
    // values, or it would not find the tool to delete.
    ti.hwnd = win->hwndCanvas;
    ti.uFlags = TTF_SUBCLASS;
    ti.rect = rc.ToRECT();
    ti.lpszText = shown.data();
    // The last comparison is true only when the text was cut, and a cut text is wrapped even if it
    // has no line break. A width of -1 turns wrapping off, so a short tip stays on one line.
    bool wide =
        multiline || shown.find(u'\n') != std::u16string::npos || shown.size() < str::Len(text);
    SendMessageW(win->hwndInfotip, TTM_SETMAXTIPWIDTH, 0, wide ? 500 : -1);
    if (!win->infotipVisible) {
        SendMessageW(win->hwndInfotip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
        win->infotipVisible = true;
        // The pointer may leave the canvas for the sidebar or the toolbar, where no move of the
        // canvas's takes the tip away: its leaving does.
        TRACKMOUSEEVENT tme{};
        tme.cbSize = sizeof(tme);
        tme.dwFlags = TME_LEAVE;
        tme.hwndTrack = win->hwndCanvas;
        TrackMouseEvent(&tme);
        return;
    }
    SendMessageW(win->hwndInfotip, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&ti));
    // The mouse may have gone straight from one element to another: the tip tells of the new one.
    SendMessageW(win->hwndInfotip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
}

// Cheap to call on any pointer move, as it returns at once when no tip is up. The flag is cleared
// even if the tip window is gone, so that a later ShowInfotip starts by adding the tool again.
void HideInfotip(WindowInfo* win)
{
    if (!win->infotipVisible) return;
    TOOLINFOW ti{};
    ti.cbSize = sizeof(ti);
    ti.hwnd = win->hwndCanvas;
    if (win->hwndInfotip != nullptr)
        SendMessageW(win->hwndInfotip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    win->infotipVisible = false;
}

// --- Selection start and stop ---

void OnSelectionStart(WindowInfo* win, int x, int y, WPARAM flags)
{
    DisplayModel* dm = win->dm;
    // The old selection goes before the new anchor is set. The press point stays in x and y of
    // selectionRect, while OnMouseMove lets dx and dy turn negative when the pointer goes left or
    // up.
    DeleteSelectionInfo(win, true);
    win->selectionRect = RectI{x, y, 0, 0};
    win->showSelection = true;
    if (win->mouseAction == MA_PLACING_SIGNATURE) win->selectingSignatureArea = true;

    bool ctrl = (flags & MK_CONTROL) != 0;
    bool shift = (flags & MK_SHIFT) != 0;
    // Ctrl without Shift keeps a rectangle; otherwise a press on a page turns the action into text
    // selection. OnLeftButtonDown passes MK_CONTROL for a signature area for this reason: the
    // action must stay MA_PLACING_SIGNATURE. A press off the pages leaves the caller's action as
    // it was.
    if (!(ctrl && !shift) && dm != nullptr && dm->textSelection != nullptr) {
        int pageNo = dm->GetPageNoByPoint(PointI{x, y});
        if (pageNo >= 1 && pageNo <= dm->PageCount()) {
            PointD pt = dm->CvtFromScreen(PointI{x, y}, pageNo);
            int glyph = dm->textSelection->FindClosestGlyph(pageNo, pt.x, pt.y);
            dm->textSelection->StartAt(pageNo, glyph);
            win->mouseAction = MA_SELECTING_TEXT;
        }
    }
    // The capture keeps moves and the release coming while the pointer is outside the canvas.
    // OnSelectionStop releases it and kills the timer, so each start needs its stop.
    SetCapture(win->hwndCanvas);
    SetTimer(win->hwndCanvas, kSmoothScrollTimerId, kSmoothScrollDelayMs, nullptr);
    RepaintAsync(win, 0);
}

// Ends what OnSelectionStart began. A click drops the selection, a drag turns it into rectangles
// on pages. The branches read mouseAction, so the caller may reset it only after this returns.
void OnSelectionStop(WindowInfo* win, int x, int y, bool click)
{
    if (GetCapture() == win->hwndCanvas) ReleaseCapture();
    KillTimer(win->hwndCanvas, kSmoothScrollTimerId);
    win->selectingSignatureArea = false;
    RectI& sel = win->selectionRect;
    // The text update needs the signed extent from the press point to the release, so it runs
    // before the rectangle is normalized below.
    if (win->mouseAction == MA_SELECTING_TEXT) {
        sel.dx = x - sel.x;
        sel.dy = y - sel.y;
        UpdateTextSelection(win, true);
    }
    // An anchor at 300, 200 released at 100, 250 becomes x 100, y 200, width 200, height 50. The
    // right side is complete before the assignment, so reading sel in it is sound.
    sel = RectI{std::min(sel.x, x), std::min(sel.y, y), std::abs(x - sel.x), std::abs(y - sel.y)};

    if (click) {
        DeleteSelectionInfo(win, true);
    } else if (win->mouseAction == MA_SELECTING || win->mouseAction == MA_PLACING_SIGNATURE) {
        if (sel.IsEmpty()) {
            DeleteSelectionInfo(win, true);
        } else {
            // The window owns this list, so the old one is freed before it is replaced.
            // FromRectangle can return null, and showSelection then goes off with it.
            delete win->selectionOnPage;
            win->selectionOnPage = SelectionOnPage::FromRectangle(win->dm, sel);
            win->showSelection = win->selectionOnPage != nullptr;
        }
    } else if (win->mouseAction == MA_SELECTING_TEXT && win->selectionOnPage == nullptr) {
        DeleteSelectionInfo(win, true);
    }
    RepaintAsync(win, 0);
}

// --- Dragging ---

void OnDraggingStop(WindowInfo* win, int x, int y, bool click)
{
    // Without the capture the drag no longer belongs to this canvas, so neither cursor nor
    // document is touched. The caller resets mouseAction in either case.
    if (GetCapture() != win->hwndCanvas) return;
    SetSystemCursor(IDC_ARROW);
    ReleaseCapture();
    if (click) return;
    MoveDocBy(win, x - win->dragPrevPos.x, 2 * (win->dragPrevPos.y - y));
}

// During the drag only a frame follows the pointer; the element itself moves here, once. Press and
// release points are both converted to the element's page, so their difference is a distance in
// page units at any zoom.
void OnDraggingElementStop(WindowInfo* win, int x, int y, bool click)
{
    if (GetCapture() != win->hwndCanvas) return;
    SetSystemCursor(IDC_ARROW);
    ReleaseCapture();
    PageElement* el = win->draggedElement;
    DisplayModel* dm = win->dm;
    if (click || el == nullptr || dm == nullptr) return;

    int pageNo = el->GetPageNo();
    PointD to = dm->CvtFromScreen(PointI{x, y}, pageNo);
    PointD from = dm->CvtFromScreen(win->dragStart, pageNo);
    double dx = to.x - from.x;
    double dy = to.y - from.y;
    // One unit of the element stays inside the page on every side.
    RectD r = el->GetRect();
    RectD page = dm->Engine()->PageMediabox(pageNo);
    // On a page from 0 to 600, an element at x 480 and 100 wide dragged by 50 would end at 630.
    // That is past 599, so dx becomes 599 - 480 - 100 = 19.
    if (r.x + dx < page.x + 1) dx = page.x + 1 - r.x;
    if (r.x + r.dx + dx > page.x + page.dx - 1) dx = page.x + page.dx - 1 - r.x - r.dx;
    if (r.y + dy < page.y + 1) dy = page.y + 1 - r.y;
    if (r.y + r.dy + dy > page.y + page.dy - 1) dy = page.y + page.dy - 1 - r.y - r.dy;
    el->MoveBy(dx, dy);
    if (gRenderCache != nullptr) gRenderCache->Invalidate(dm, pageNo, r);
    win->RepaintCanvas();
}

// --- Edge scrolling ---

void OnSelectionEdgeAutoscroll(WindowInfo* win, int x, int y)
{
    // Near an edge each call scrolls by 10 pixels. The margin grows with the display scale and is
    // cut to whole pixels: 15 at a factor of 1, 22 at 1.5.
    const float f = win->uiDpiFactor;
    const int margin = static_cast<int>(15 * f);
    RECT rc{};
    GetClientRect(win->hwndCanvas, &rc);
    int dx = x < margin ? -10 : x > rc.right - margin ? 10 : 0;
    int dy = y < margin ? -10 : y > rc.bottom - margin ? 10 : 0;
    if ((dx == 0 && dy == 0) || win->dm == nullptr) return;
    // A copy, because the move may be shorter than asked, as at the end of the document. The
    // selection is corrected by the distance really moved, read from win->dm again after the call.
    const RectI before = win->dm->viewPort;
    MoveDocBy(win, dx, dy);
    if (win->dm == nullptr) return;
    // The selection stays where it was on the document.
    int movedX = win->dm->viewPort.x - before.x;
    int movedY = win->dm->viewPort.y - before.y;
    // The anchor shifts against the scroll and the size makes up for it, so the corner under the
    // pointer stays: x 100 and dx 200 scrolled by 10 become 90 and 210, still ending at 300.
    win->selectionRect.x -= movedX;
    win->selectionRect.y -= movedY;
    win->selectionRect.dx += movedX;
    win->selectionRect.dy += movedY;
}

// --- The mouse messages ---

void OnMouseMove(WindowInfo* win, int x, int y, WPARAM flags)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;

    // Until the drag distance is passed the press may still be a click, so nothing moves and
    // dragPrevPos keeps the press point; the first real step then covers the whole way. An element
    // not being dragged is freed here, so a drag that ends over its link does not follow it.
    if (win->dragStartPending) {
        if (!IsDragDistance(win->dragStart, x, y)) return;
        win->dragStartPending = false;
        if (win->mouseAction != MA_DRAGGING_ELEMENT) {
            delete win->draggedElement;
            win->draggedElement = nullptr;
        }
    }

    switch (win->mouseAction) {
    case MA_DRAGGING_ELEMENT: {
        PageElement* el = win->draggedElement;
        PageInfo* info = el != nullptr ? dm->GetPageInfo(el->GetPageNo()) : nullptr;
        if (info != nullptr) {
            RectI er = ElementOnScreen(win, el);
            RectI pr = info->pageOnScreen;
            int offX = x - win->dragStart.x;
            int offY = y - win->dragStart.y;
            // The pointer position is limited, not the element. With the page's left at 100, the
            // element's at 120 and the press at 130, a pointer at 105 would put the element at 95;
            // x becomes 100 - 120 + 130 = 110, an offset of -20 that ends exactly at 100.
            if (er.x + offX < pr.x) x = pr.x - er.x + win->dragStart.x;
            if (er.x + er.dx + offX > pr.x + pr.dx)
                x = pr.x + pr.dx - er.x - er.dx + win->dragStart.x;
            if (er.y + offY < pr.y) y = pr.y - er.y + win->dragStart.y;
            if (er.y + er.dy + offY > pr.y + pr.dy)
                y = pr.y + pr.dy - er.y - er.dy + win->dragStart.y;
        }
        win->RepaintCanvas();
        break;
    }
    case MA_SCROLLING:
        // Whole-number division leaves a still zone around the starting point: 9 pixels away gives
        // speed 0, 25 pixels gives 2.
        win->xScrollSpeed = (x - win->dragStart.x) / 10;
        win->yScrollSpeed = (y - win->dragStart.y) / 10;
        break;
    case MA_SELECTING_TEXT:
    case MA_SELECTING:
    case MA_PLACING_SIGNATURE:
        if (win->mouseAction == MA_SELECTING_TEXT) SetSystemCursor(IDC_IBEAM);
        // Without an area being drawn there is no rectangle to stretch, either before the press or
        // in the modes that only take a point.
        if (win->mouseAction == MA_PLACING_SIGNATURE && !win->selectingSignatureArea) break;
        win->selectionRect.dx = x - win->selectionRect.x;
        win->selectionRect.dy = y - win->selectionRect.y;
        if (win->mouseAction == MA_SELECTING_TEXT) UpdateTextSelection(win, true);
        OnSelectionEdgeAutoscroll(win, x, y);
        RepaintAsync(win, 0);
        break;
    // The view moves against the pointer so that the page seems held by it: from x 100 to 105 the
    // view moves by -5.
    case MA_DRAGGING:
    case MA_DRAGGING_RIGHT: MoveDocBy(win, win->dragPrevPos.x - x, win->dragPrevPos.y - y); break;
    default: break;
    }
    (void)flags;
    // When an element is dragged, x and y are the limited values from above. FrameDraggedElement
    // takes its offset from dragPrevPos, so the frame stops at the page's edge.
    win->dragPrevPos = PointI{x, y};
}

// Chooses the action that the moves and the release will carry on. The order matters: placing a
// signature comes before dragging a preview, that before selecting, and dragging the document is
// what remains.
void OnLeftButtonDown(WindowInfo* win, int x, int y, WPARAM flags)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) {
        const StaticLinkInfo* link = StaticLinkAt(win, x, y);
        // Only remembered here. OnLeftButtonUp opens the link if the release finds the same
        // target.
        win->urlUnderCursor = link != nullptr ? link->target : nullptr;
        return;
    }
    if (win->mouseAction == MA_DRAGGING_RIGHT) return;
    // A press that stops the scrolling does nothing else: the idle state makes OnLeftButtonUp
    // ignore the release that follows.
    if (win->mouseAction == MA_SCROLLING) {
        win->mouseAction = MA_IDLE;
        return;
    }

    win->FocusFrame(true);
    // The hit test reads only pages the drawing has loaded: a press on a page not drawn yet (a
    // slow page, or a click that follows the opening at once) loads it first, so that it reaches
    // the field or link under it rather than falling through.
    const int pageNo = dm->GetPageNoByPoint(PointI{x, y});
    if (pageNo >= 1) (void)dm->GetPdfPage(pageNo, false);
    // An element can be left over from an earlier press, since placing a signature returns without
    // freeing it. The window owns the one it holds.
    delete win->draggedElement;
    win->draggedElement = dm->GetElementAtPos(PointI{x, y});
    if (win->draggedElement != nullptr && !IsActedOn(win->draggedElement->GetType())) {
        delete win->draggedElement;
        win->draggedElement = nullptr;
    }
    win->dragStartPending = true;
    win->dragStart = PointI{x, y};

    if (win->mouseAction == MA_PLACING_SIGNATURE) {
        if (win->signatureAreaMode == 1 || win->signatureAreaMode == 2)
            OnSelectionStart(win, x, y, MK_CONTROL);
        return;
    }
    // Tested before the text below it, or a press on a preview lying over text would start a
    // selection instead of moving it.
    if (IsMovablePreview(win->draggedElement)) {
        SetCapture(win->hwndCanvas);
        win->dragPrevPos = PointI{x, y};
        win->mouseAction = MA_DRAGGING_ELEMENT;
        return;
    }
    bool shift = (flags & MK_SHIFT) != 0;
    bool ctrl = (flags & MK_CONTROL) != 0;
    // Ctrl selects anywhere, while Shift alone lets the document be dragged even from over text.
    // Without the copy permission a press on text drags too. A link over text keeps its element: a
    // click follows the link, a drag selects.
    if (HasPermission(Perm_CopySelection) &&
        ((!shift && dm->IsOverText(PointI{x, y}, true)) || ctrl)) {
        win->mouseAction = MA_SELECTING;
        OnSelectionStart(win, x, y, flags);
        return;
    }
    SetCapture(win->hwndCanvas);
    win->mouseAction = MA_DRAGGING;
    win->dragPrevPos = PointI{x, y};
    SetCursorShape(kDragHandCursorId, IDC_SIZEALL);
}

namespace {

// Whether a press at this canvas point lies on a page.
bool OnAPage(DisplayModel* dm, PointI pt)
{
    return dm->GetPageNoByPoint(pt) >= 1;
}

void InvalidSigningArea(WindowInfo* win)
{
    MessageBoxW(win->hwndFrame, TranslateString("Invalid Signing area."),
                TranslateString("Signing Tips"), MB_OK | MB_ICONINFORMATION);
}

} // namespace

// Finishes the action through the matching stop function, then treats the release as a click on
// the element if the pointer never passed the drag distance.
void OnLeftButtonUp(WindowInfo* win, int x, int y, WPARAM /*flags*/)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) {
        win->FocusFrame(true);
        const StaticLinkInfo* link = StaticLinkAt(win, x, y);
        if (link != nullptr && link->target != nullptr && link->target == win->urlUnderCursor)
            gCanvasInputHooks.startPageLinkClicked(win, link->target);
        win->urlUnderCursor = nullptr;
        return;
    }
    // The action is already idle after a press that stopped scrolling, or on the release of a
    // double click handled without a new press.
    if (win->mouseAction == MA_IDLE || win->mouseAction == MA_DRAGGING_RIGHT) return;

    bool click = win->dragStartPending;
    if (win->mouseAction == MA_PLACING_SIGNATURE) {
        if (win->signatureAreaMode == 1 || win->signatureAreaMode == 2) {
            OnSelectionStop(win, x, y, click);
            // A signature area must lie on exactly one page. A plain click, an empty rectangle or
            // an area across two pages is refused with a message.
            if (win->selectionOnPage == nullptr || win->selectionOnPage->Size() != 1) {
                InvalidSigningArea(win);
                DeleteSelectionInfo(win, true);
                win->RepaintCanvas();
                return;
            }
        } else if (win->signatureAreaMode == 3 && !OnAPage(dm, win->dragStart)) {
            InvalidSigningArea(win);
            return;
        }
        // The action stays MA_PLACING_SIGNATURE here, so a further press can place again unless
        // other code ends it.
        if (g_PluginCallbackTable.pfnOnPlaceSignature != nullptr)
            g_PluginCallbackTable.pfnOnPlaceSignature(win);
        return;
    }

    if (win->mouseAction == MA_DRAGGING_ELEMENT)
        OnDraggingElementStop(win, x, y, click);
    else if (win->mouseAction == MA_DRAGGING)
        OnDraggingStop(win, x, y, click);
    else
        OnSelectionStop(win, x, y, click);

    // Ownership leaves the window and the action goes idle before any hook or callback runs: these
    // may pump messages, and a nested mouse message must not find or free the element in use.
    std::unique_ptr<PageElement> el(win->draggedElement);
    win->draggedElement = nullptr;
    win->mouseAction = MA_IDLE;
    if (!click) return;

    // Within the drag distance the pointer can still slide off the element, so the release point
    // is tested as well as the press.
    bool inside = false;
    if (el) {
        PointD pt = dm->CvtFromScreen(PointI{x, y}, el->GetPageNo());
        inside = PageRectContains(el->GetRect(), pt);
    }
    if (!inside) {
        if (win->showSelection) {
            DeleteSelectionInfo(win, true);
            win->RepaintCanvas();
        }
        return;
    }
    if (win->fwdSearchMark.show && gGlobalPrefs != nullptr &&
        gGlobalPrefs->ForwardSearch.HighlightPermanent)
        gCanvasInputHooks.hideForwardSearchMark(win);

    if (el->GetType() == PageElementType::Link) {
        PageDestination* dest = el->AsDestination();
        RectI onScreen = ElementOnScreen(win, el.get());
        // Following the link may ask the person first, and the document may be reloaded while
        // the question is open: what the selection needs is taken before, and used only if the
        // window still shows the same load.
        const DestKind kind = dest != nullptr ? dest->GetDestType() : DestKind::None;
        const unsigned long long load = dm->loadNumber;
        gCanvasInputHooks.gotoLink(win, dest);
        SetSystemCursor(IDC_ARROW);
        // A target opened elsewhere leaves this document in view, so the link's area is marked as
        // selected. win->dm is read again, as the pointer taken at the start may be out of date.
        if ((kind == DestKind::OpenUrl || kind == DestKind::OpenFile) && ShowsLoad(win, load)) {
            DeleteSelectionInfo(win, true);
            win->selectionOnPage = SelectionOnPage::FromRectangle(win->dm, onScreen);
            win->showSelection = win->selectionOnPage != nullptr;
            win->RepaintCanvas();
        }
    } else if (el->GetType() == PageElementType::Signature) {
        if (g_PluginCallbackTable.pfnOnClickSignature != nullptr)
            g_PluginCallbackTable.pfnOnClickSignature(win, el.get());
    }
}

// On the start page the second press counts as an ordinary one. In a document it tries inverse
// search, then the word under the pointer, then a link or an image, and stops at the first that
// applies.
void OnLeftButtonDblClk(WindowInfo* win, int x, int y, WPARAM flags)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) {
        OnLeftButtonDown(win, x, y, flags);
        return;
    }
    // GetKeyState is negative while a key is down, so this holds only with Shift, Ctrl and Alt all
    // up.
    bool noKeys = (flags & (MK_SHIFT | MK_CONTROL)) == 0 && GetKeyState(VK_MENU) >= 0;
    if (gGlobalPrefs != nullptr && gGlobalPrefs->EnableTeXEnhancements && noKeys &&
        gCanvasInputHooks.inverseSearch(win, x, y))
        return;

    PointI pt{x, y};
    if (dm->IsOverText(pt, true) && dm->textSelection != nullptr) {
        int pageNo = dm->GetPageNoByPoint(pt);
        PointD at = dm->CvtFromScreen(pt, pageNo);
        dm->textSelection->SelectWordUnder(pageNo, at.x, at.y);
        UpdateTextSelection(win, false);
        win->RepaintCanvas();
        return;
    }
    std::unique_ptr<PageElement> el(dm->GetElementAtPos(pt));
    if (el && el->GetType() == PageElementType::Link) {
        // Treated as a new press, so the release that follows can act on the link again.
        OnLeftButtonDown(win, x, y, flags);
    } else if (el && el->GetType() == PageElementType::Image) {
        DeleteSelectionInfo(win, true);
        win->selectionOnPage = SelectionOnPage::FromRectangle(dm, ElementOnScreen(win, el.get()));
        win->showSelection = win->selectionOnPage != nullptr;
        win->RepaintCanvas();
    }
}

// Starts a drag only from idle or from scrolling, so it cannot disturb a left-button action under
// way. Whether it was a drag or a request for the menu is settled in OnRightButtonUp.
void OnRightButtonDown(WindowInfo* win, int x, int y, WPARAM /*flags*/)
{
    if (win->dm == nullptr) {
        win->FocusFrame(true);
        win->dragStart = PointI{x, y};
        return;
    }
    if (win->mouseAction == MA_SCROLLING)
        win->mouseAction = MA_IDLE;
    else if (win->mouseAction != MA_IDLE)
        return;
    win->FocusFrame(true);
    win->dragStartPending = true;
    win->dragStart = PointI{x, y};
    SetCapture(win->hwndCanvas);
    win->mouseAction = MA_DRAGGING_RIGHT;
    win->dragPrevPos = PointI{x, y};
    SetCursorShape(kDragHandCursorId, IDC_SIZEALL);
}

void OnRightButtonUp(WindowInfo* win, int x, int y, WPARAM /*flags*/)
{
    if (win->dm == nullptr) {
        if (!IsDragDistance(win->dragStart, x, y))
            gCanvasInputHooks.startPageContextMenu(win, x, y);
        return;
    }
    if (win->mouseAction != MA_DRAGGING_RIGHT) return;
    bool click = win->dragStartPending;
    // The drag is ended and the action made idle before the menu opens, as the menu may run
    // commands that expect no mouse action in progress.
    OnDraggingStop(win, x, y, click);
    win->mouseAction = MA_IDLE;
    if (click) gCanvasInputHooks.documentContextMenu(win, x, y);
}

// Returns true when a cursor was set and false when the choice is left to the caller. The element
// under the pointer is looked up anew on each call, and the tip is updated in the same step.
bool OnSetCursor(WindowInfo* win, HWND hwnd)
{
    POINT pt{};
    bool havePos = GetCursorPos(&pt) && ScreenToClient(hwnd, &pt);
    if (win->dm == nullptr) {
        const StaticLinkInfo* link = havePos ? StaticLinkAt(win, pt.x, pt.y) : nullptr;
        if (link != nullptr) {
            ShowInfotip(win, link->infotip, link->rect);
            SetSystemCursor(IDC_HAND);
        } else {
            HideInfotip(win);
            SetSystemCursor(IDC_ARROW);
        }
        return true;
    }
    DisplayModel* dm = win->dm;
    if (win->mouseAction != MA_IDLE) HideInfotip(win);
    switch (win->mouseAction) {
    case MA_IDLE: {
        if (!havePos) {
            HideInfotip(win);
            return false;
        }
        PointI at{pt.x, pt.y};
        std::unique_ptr<PageElement> el(dm->GetElementAtPos(at));
        if (!el) {
            HideInfotip(win);
            // FrameElement, which has the frameElement hook's signature, draws straight on the
            // window; a frame drawn that way goes only when the canvas is painted again.
            win->RepaintCanvas();
        } else if (el->GetType() == PageElementType::Link) {
            WStrPtr text(el->GetValue(), &free);
            ShowInfotip(win, text.get(), ElementOnScreen(win, el.get()), true);
            SetSystemCursor(IDC_HAND);
            return true;
        } else if (el->GetType() == PageElementType::Signature) {
            auto* sig = dynamic_cast<PdfSignature*>(el.get());
            // If the element is not a PdfSignature the text stays null, and ShowInfotip hides the
            // tip.
            const WCHAR* text =
                sig != nullptr ? SignatureInfotipText(sig->verified != 0, sig->icon) : nullptr;
            ShowInfotip(win, text, ElementOnScreen(win, el.get()));
            gCanvasInputHooks.frameElement(dm, win->hwndCanvas, el.get());
            SetSystemCursor(IDC_HAND);
            return true;
        } else if (el->GetType() == PageElementType::PreviewSignature) {
            ShowInfotip(win, SealPreviewInfotipText(el->GetFlags()),
                        ElementOnScreen(win, el.get()));
            if (IsMovablePreview(el.get())) {
                SetSystemCursor(IDC_SIZEALL);
                return true;
            }
            SetSystemCursor(IDC_ARROW);
            return true;
        }
        SetSystemCursor(dm->IsOverText(at) ? IDC_IBEAM : IDC_ARROW);
        return true;
    }
    case MA_DRAGGING:
    case MA_DRAGGING_RIGHT: SetCursorShape(kDragHandCursorId, IDC_SIZEALL); return true;
    case MA_SCROLLING: SetSystemCursor(IDC_SIZEALL); return true;
    case MA_SELECTING_TEXT: SetSystemCursor(IDC_IBEAM); return true;
    case MA_PLACING_SIGNATURE: {
        // Under capture the pointer can be outside the canvas, with negative coordinates or ones
        // past the view, and the placing cursors are not shown there.
        bool inView =
            havePos && pt.x >= 0 && pt.y >= 0 && pt.x < dm->viewPort.dx && pt.y < dm->viewPort.dy;
        if (!inView)
            SetSystemCursor(IDC_ARROW);
        else if (win->signatureAreaMode == 1 || win->signatureAreaMode == 2)
            SetCursorShape(kSignatureAreaCursorId, IDC_CROSS);
        else if (win->signatureAreaMode == 3)
            gCanvasInputHooks.setSignatureCursor(win);
        else
            SetSystemCursor(IDC_ARROW);
        return true;
    }
    default: return false;
    }
}
