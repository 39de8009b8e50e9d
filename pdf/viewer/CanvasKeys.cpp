// Moving through the document: the frame's keys and characters, the menu-bar strip's keys, the
// scroll bars, the wheel and the tilt wheel, touch gestures, the zoom operations and the canvas
// timers.
#include "pdf/base/AppPolicy.h"
#include "pdf/base/AppPrefs.h"
#include "pdf/base/Notifications.h"
#include "pdf/base/StrUtil.h"
#include "pdf/base/SysUtil.h"
#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/engine/ChmEngine.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/signing/SealCursor.h"
#include "pdf/signing/ViewerDialogs.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/CanvasInput.h"
#include "pdf/viewer/Toolbar.h"
#include "platform/sync/Threads.h"
#include "platform/ui/CommCtrl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>

namespace {

using WStrPtr = std::unique_ptr<WCHAR, decltype(&free)>;

// Wheel delta per scrolled line: -1 a page per notch, 0 no scrolling.
int g_deltaPerLine = WHEEL_DELTA / 3;
// Set while a wheel message goes to the bookmark tree, so that it does not come back.
bool g_wheelMsgRedirect = false;
// Set when Alt turned the wheel into horizontal scrolling: the Alt key-up that follows must not
// activate the menu.
bool g_suppressAltKey = false;
// Set by numpad / (rotate left): the "/" character that follows starts no find.
bool g_isDivideKeyDown = false;

// GetKeyState gives the key state that belongs to the message being handled, with the high bit set
// while the key is down, so a negative value means pressed.
bool IsCtrlPressed()
{
    return GetKeyState(VK_CONTROL) < 0;
}
bool IsShiftPressed()
{
    return GetKeyState(VK_SHIFT) < 0;
}
bool IsAltPressed()
{
    return GetKeyState(VK_MENU) < 0;
}

bool IsChm(WindowInfo* win)
{
    // The null test comes first, so callers may ask before a document is loaded, and a true result
    // also proves that win->dm can be used.
    return win->dm != nullptr && win->dm->engineType == kEngineTypeChm;
}

// The rebar stays when the toolbar is hidden (only its band goes): the preference says whether
// the page box can be seen.
bool ToolbarShown(WindowInfo* win)
{
    // The leading :: picks the global function without arguments instead of this one. Reading the
    // style bit tells whether the rebar itself is shown, whatever the state of its parent window,
    // which IsWindowVisible would mix in.
    return ::ToolbarShown() && win->hwndReBar != nullptr &&
           (GetWindowLongW(win->hwndReBar, GWL_STYLE) & WS_VISIBLE);
}

int ScrollPos(WindowInfo* win, int bar)
{
    // The structure starts zeroed, so the result is 0 if the canvas has no such scroll bar and the
    // call fails.
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_POS;
    GetScrollInfo(win->hwndCanvas, bar, &si);
    return si.nPos;
}

int ScrollPage(WindowInfo* win, int bar)
{
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_PAGE;
    GetScrollInfo(win->hwndCanvas, bar, &si);
    return static_cast<int>(si.nPage);
}

// Page up or down: by the scroll bar's page unless the zoom fits the content; where that moves
// nothing, to the previous page (at its end) or the next one.
void PageUpOrDown(WindowInfo* win, bool up)
{
    // Callers must have checked that a document is loaded, as dm is used here without a test.
    DisplayModel* dm = win->dm;
    if (dm->GetZoomVirtual() != ZOOM_FIT_CONTENT) {
        // Whether the scroll did anything is found by comparing the bar's position before and
        // after. At the bottom of a page the position stays the same, and control falls through to
        // the page turn below.
        int before = ScrollPos(win, SB_VERT);
        OnVScroll(win, up ? SB_PAGEUP : SB_PAGEDOWN);
        if (ScrollPos(win, SB_VERT) != before) return;
    }
    if (up)
        dm->GoToPrevPage(-1);
    else
        dm->GoToNextPage(0);
}

// The seal cursor follows the zoom while a seal is placed by clicking.
void RefreshSignatureCursor(WindowInfo* win)
{
    if (win->mouseAction == MA_PLACING_SIGNATURE && win->signatureAreaMode == 3) {
        // The cursor is updated for the new zoom first and set on the window after that.
        UpdateSealCursor(win);
        gCanvasInputHooks.setSignatureCursor(win);
    }
}

// The wheel, ZoomToSelection and ToggleZoom all end here, so the seal cursor and the toolbar
// buttons are brought up to date after each of these zooms. A null fixPt means that no point of
// the view is asked to stay in place.
void ApplyZoom(WindowInfo* win, float zoom, const PointI* fixPt)
{
    win->dm->ZoomTo(zoom, fixPt);
    RefreshSignatureCursor(win);
    UpdateToolbarButtonStates(win);
}

bool IsOnVisiblePage(DisplayModel* dm, PointI pt)
{
    // The point may lie on no page at all, so the number is checked against 1 to PageCount before
    // PageVisible is asked about it.
    int pageNo = dm->GetPageNoByPoint(pt);
    return pageNo >= 1 && pageNo <= dm->PageCount() && dm->PageVisible(pageNo);
}

// Horizontal scrolling by pixels, clamped as MoveDocBy clamps.
void ScrollXBy(WindowInfo* win, int dx)
{
    DisplayModel* dm = win->dm;
    // When the canvas is narrower than the view the difference is negative; raising it to 0 keeps
    // the upper bound of the clamp from falling below the lower one. With a canvas of 1000, a view
    // of 800 and x at 150, a dx of 100 gives 250, clamped to 200.
    int maxX = std::max(dm->canvasSize.dx - dm->viewPort.dx, 0);
    int newX = std::clamp(dm->viewPort.x + dx, 0, maxX);
    if (newX != dm->viewPort.x) dm->ScrollXTo(newX);
}

// Wheel steps: one line message per full step of the accumulated delta; the rest stays.
// lineBack goes with positive deltas, lineForward with negative ones. Returns the lines sent.
int SendWheelLines(WindowInfo* win, int delta, bool horizontal, WPARAM lineBack, WPARAM lineForward)
{
    // The remainder is kept in the window between messages, so wheels that send small deltas still
    // scroll. At 40 per line a delta of 100 sends two lines and leaves 20; another 20 then
    // completes a third. Vertical and horizontal turns share this one remainder.
    win->wheelAccumDelta += delta;
    int sent = 0;
    auto send = [&](WPARAM code) {
        if (horizontal)
            OnHScroll(win, code);
        else
            OnVScroll(win, code);
        sent++;
    };
    // g_deltaPerLine must be positive here: with 0 or -1 these loops would not end. Both callers
    // deal with those two values before they call.
    while (win->wheelAccumDelta >= g_deltaPerLine) {
        send(lineBack);
        win->wheelAccumDelta -= g_deltaPerLine;
    }
    // At most one of the two loops does work in a call, since the first leaves a remainder smaller
    // than one step.
    while (win->wheelAccumDelta <= -g_deltaPerLine) {
        send(lineForward);
        win->wheelAccumDelta += g_deltaPerLine;
    }
    return sent;
}

// Whether the wheel message should go to the bookmark tree under the cursor (and sends it).
bool ForwardWheelToTree(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result)
{
    // The flag is tested because a tree that does not use a wheel message can hand it up to its
    // parents, which would bring it back here and send it round again. When this returns false,
    // result is left untouched.
    if (win->sidebarMode != kSidebarBookmarks || win->bookmarksTree == nullptr ||
        g_wheelMsgRedirect || !IsCursorOverWindow(win->bookmarksTree))
        return false;
    g_wheelMsgRedirect = true;
    *result = SendMessageW(win->bookmarksTree, msg, wp, lp);
    // SendMessageW returns only after the tree has handled the message, so the flag covers the
    // whole trip and can be cleared here.
    g_wheelMsgRedirect = false;
    return true;
}

PointI CursorInCanvas(WindowInfo* win)
{
    // Reads where the cursor is now, in canvas coordinates. The result can be negative or beyond
    // the client area when the cursor is outside the canvas.
    POINT pt{};
    GetCursorPos(&pt);
    ScreenToClient(win->hwndCanvas, &pt);
    return PointI{pt.x, pt.y};
}

} // namespace

// --- Zoom table ---

int ZoomCommandFor(float zoom)
{
    // The comparison is exact, so only a value equal to a table entry finds its command. A
    // computed zoom that lies close to an entry counts as custom.
    for (const ZoomCommand& z : kZoomCommands)
        if (z.zoom == zoom) return z.cmdId;
    return CmdZoomCustom;
}

float ZoomForCommand(int cmdId)
{
    for (const ZoomCommand& z : kZoomCommands)
        if (z.cmdId == cmdId) return z.zoom;
    // 0 tells the caller that the command is not in the table.
    return 0;
}

// --- Wheel step ---

void UpdateDeltaPerLine()
{
    UINT lines = 3;
    // If the system setting cannot be read, the count is set back to 3 lines, which gives the same
    // step as the initial value of g_deltaPerLine.
    if (!SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) lines = 3;
    // WHEEL_PAGESCROLL is tested before the division because it is the largest UINT, a marker and
    // not a real count. Otherwise 3 lines give 120 / 3 = 40 and 7 lines give 17, the fraction
    // being dropped. The cap on the count keeps the cast to int positive.
    if (lines == WHEEL_PAGESCROLL)
        g_deltaPerLine = -1;
    else if (lines == 0)
        g_deltaPerLine = 0;
    else
        g_deltaPerLine = WHEEL_DELTA / static_cast<int>(std::min<UINT>(lines, WHEEL_DELTA + 1));
}

int WheelDeltaPerLine()
{
    return g_deltaPerLine;
}

bool NeedsVScroll(WindowInfo* win)
{
    return win->dm != nullptr && win->dm->viewPort.dx < win->dm->totalViewPortSize.dx;
}

bool NeedsHScroll(WindowInfo* win)
{
    return win->dm != nullptr && win->dm->viewPort.dy < win->dm->totalViewPortSize.dy;
}

// --- Scroll bars and moving ---

namespace {

// Moves a scroll bar of the canvas as the code asks (line: pixels per line; the half-page codes
// only for the vertical bar), lets the bar clamp it, and gives the position when it changed.
bool MoveScrollBar(HWND canvas, int bar, WPARAM wp, int line, int* newPos)
{
    // One chain serves both bars because Windows gives the horizontal codes the same values as the
    // vertical ones: SB_LINELEFT equals SB_LINEUP, SB_PAGERIGHT equals SB_PAGEDOWN, and so on. The
    // tracked position is read from nTrackPos, which has 32 bits, while the message itself carries
    // only 16.
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_ALL;
    GetScrollInfo(canvas, bar, &si);
    const int current = si.nPos;
    const int page = static_cast<int>(si.nPage);
    const int code = static_cast<int>(LOWORD(wp));
    const bool vertical = bar == SB_VERT;
    if (code == SB_TOP)
        si.nPos = si.nMin;
    else if (code == SB_BOTTOM)
        si.nPos = si.nMax;
    else if (code == SB_LINEUP)
        si.nPos -= line;
    else if (code == SB_LINEDOWN)
        si.nPos += line;
    else if (code == SB_PAGEUP)
        si.nPos -= page;
    else if (code == SB_PAGEDOWN)
        si.nPos += page;
    else if (code == kScrollHalfPageUp && vertical)
        si.nPos -= page / 2;
    else if (code == kScrollHalfPageDown && vertical)
        si.nPos += page / 2;
    else if (code == SB_THUMBTRACK)
        si.nPos = si.nTrackPos;
    else
        return false;
    // The wanted position is written without a range check and then read back, since Windows
    // limits it to nMax - nPage + 1. With nMax 999 and a page of 200, SB_BOTTOM asks for 999 and
    // reads back 800. Comparing the value read back with the old one is what shows that the bar is
    // at its end.
    si.fMask = SIF_POS;
    SetScrollInfo(canvas, bar, &si, TRUE);
    GetScrollInfo(canvas, bar, &si);
    *newPos = si.nPos;
    return si.nPos != current;
}

} // namespace

void OnVScroll(WindowInfo* win, WPARAM wp)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    // One pixel a line where a fitted single page shows whole.
    int line = !dm->IsContinuous() && dm->GetZoomVirtual() == ZOOM_FIT_PAGE ? 1 : 16;
    // The bar moves first and the document follows. The model is scrolled by a distance here, so
    // the bar's new position is turned into a difference from viewPort.y; OnHScroll can pass its
    // position on as it is.
    int pos = 0;
    if (MoveScrollBar(win->hwndCanvas, SB_VERT, wp, line, &pos))
        dm->ScrollYBy(pos - dm->viewPort.y, false);
}

void OnHScroll(WindowInfo* win, WPARAM wp)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    int pos = 0;
    if (MoveScrollBar(win->hwndCanvas, SB_HORZ, wp, 16, &pos)) dm->ScrollXTo(pos);
}

// Scrolls by pixels in both directions, for touch panning and the smooth-scroll timer. It does
// nothing while an element is being dragged.
void MoveDocBy(WindowInfo* win, int dx, int dy)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr || win->mouseAction == MA_DRAGGING_ELEMENT) return;
    if (dx != 0) ScrollXBy(win, dx);
    if (dy != 0) {
        // The target is limited to the canvas, and the model is called only if the position really
        // changes. At y 20, a dy of -50 gives -30, is clamped to 0 and scrolls by -20.
        int maxY = std::max(dm->canvasSize.dy - dm->viewPort.dy, 0);
        int newY = std::clamp(dm->viewPort.y + dy, 0, maxY);
        if (newY != dm->viewPort.y) dm->ScrollYBy(newY - dm->viewPort.y, false);
    }
}

// --- Wheels ---

LRESULT OnMouseWheel(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp)
{
    // The checks below run in order of priority: the tree under the cursor, zooming, page turning
    // at fit content, then scrolling. Each of the first three returns, so a wheel message does
    // just one of these things.
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return 0;
    LRESULT forwarded = 0;
    if (ForwardWheelToTree(win, msg, wp, lp, &forwarded)) return forwarded;

    // The delta is signed: positive when the wheel turns away from the user, which means up, back
    // or zoom in.
    const short delta = GET_WHEEL_DELTA_WPARAM(wp);
    const WORD keys = GET_KEYSTATE_WPARAM(wp);
    // Ctrl counts whether the message carries it or the keyboard state shows it. Holding the right
    // button zooms too.
    if ((keys & (MK_CONTROL | MK_RBUTTON)) != 0 || IsCtrlPressed()) {
        PointI pt = CursorInCanvas(win);
        // NextZoomStep is given the limit to move towards, and the cursor's point is passed along
        // as the fixed point of the zoom.
        float zoom = dm->NextZoomStep(delta < 0 ? kZoomMin : kZoomMax);
        ApplyZoom(win, zoom, &pt);
        // The release of the right button opens no context menu after zooming.
        if (keys & MK_RBUTTON) win->dragStartPending = false;
        return 0;
    }
    // Here each wheel message turns one page, whatever the size of its delta. The test stands
    // before the one for a zero step, so pages still turn when the system is set to scroll no
    // lines.
    if (!dm->IsContinuous() && dm->GetZoomVirtual() == ZOOM_FIT_CONTENT) {
        if (delta < 0)
            dm->GoToNextPage(0);
        else
            dm->GoToPrevPage(0);
        return 0;
    }
    if (g_deltaPerLine == 0) return 0;

    bool horizontal = (keys & 0x20) != 0 || IsAltPressed();
    // The flag is used up by FrameOnKeyup when Alt is released.
    if (IsAltPressed()) g_suppressAltKey = true;
    // The position has to be read before scrolling, as the page turn below depends on seeing no
    // change.
    const int before = ScrollPos(win, SB_VERT);
    bool moved = false;
    if (g_deltaPerLine < 0) {
        int page = ScrollPage(win, horizontal ? SB_HORZ : SB_VERT);
        // Page mode scales the page by the part of a notch that was turned: with a page of 800, a
        // delta of 60 gives -400, half a page up. The sign is reversed because a positive delta
        // means towards the start.
        int by = -MulDiv(page, delta, WHEEL_DELTA);
        if (horizontal)
            ScrollXBy(win, by);
        else
            dm->ScrollYBy(by, false);
        moved = by != 0;
    } else {
        moved = SendWheelLines(win, delta, horizontal, horizontal ? SB_LINELEFT : SB_LINEUP,
                               horizontal ? SB_LINERIGHT : SB_LINEDOWN) > 0;
    }
    // In the single-page modes a wheel turn that scrolled as far as it goes turns the page; one
    // that was too small to scroll a line does not.
    if (!horizontal && moved && !dm->IsContinuous() && ScrollPos(win, SB_VERT) == before) {
        if (delta < 0)
            dm->GoToNextPage(0);
        else
            dm->GoToPrevPage(-1);
    }
    return 0;
}

// Scrolls sideways for the tilt wheel. Without a step to scroll it still returns 1, as it does
// after scrolling.
LRESULT OnMouseHWheel(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp)
{
    if (win->dm == nullptr) return 0;
    LRESULT forwarded = 0;
    if (ForwardWheelToTree(win, msg, wp, lp, &forwarded)) return forwarded;
    const short delta = GET_WHEEL_DELTA_WPARAM(wp);
    if (g_deltaPerLine == 0) return 1;
    if (g_deltaPerLine < 0) {
        // No sign change here, unlike OnMouseWheel: a positive tilt delta means to the right,
        // which is also the direction of a growing x. For the same reason the two line codes are
        // passed in swapped order below.
        ScrollXBy(win, MulDiv(win->dm->viewPort.dx, delta, WHEEL_DELTA));
        return 1;
    }
    SendWheelLines(win, delta, true, SB_LINERIGHT, SB_LINELEFT);
    return 1;
}

// --- Gestures ---

LRESULT OnGesture(WindowInfo* win, UINT msg, WPARAM wp, LPARAM lp)
{
    touch::LoadGestureApi();
    // The gesture functions are looked up at run time, so both pointers are tested before use.
    // Without them the message gets the default handling.
    if (touch::pGetGestureInfo == nullptr || touch::pCloseGestureInfoHandle == nullptr)
        return DefWindowProcW(win->hwndCanvas, msg, wp, lp);
    using GetInfo = BOOL (*)(HGESTUREINFO, GESTUREINFO*);
    using CloseInfo = BOOL (*)(HGESTUREINFO);
    auto handle = reinterpret_cast<HGESTUREINFO>(lp);
    GESTUREINFO gi{};
    gi.cbSize = sizeof(gi);
    // When the message is passed to DefWindowProcW, the handle is left to it; only a gesture
    // handled here closes its handle, after OnGestureInfo has used the data.
    if (!reinterpret_cast<GetInfo>(touch::pGetGestureInfo)(handle, &gi))
        return DefWindowProcW(win->hwndCanvas, msg, wp, lp);
    OnGestureInfo(win, gi);
    reinterpret_cast<CloseInfo>(touch::pCloseGestureInfoHandle)(handle);
    return 0;
}

// Acts on one step of a gesture. A gesture comes as a series of messages, so what has to last from
// one to the next is kept in win->touchState.
void OnGestureInfo(WindowInfo* win, const GESTUREINFO& gi)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    TouchState& touch = win->touchState;
    const double arg = static_cast<double>(gi.ullArguments);
    switch (gi.dwID) {
    case GID_ZOOM:
        // The argument is the distance between the fingers. Each step zooms by the ratio to the
        // step before, so the steps multiply up: from 300 to 330 is a factor of 1.1. The first
        // message only records the distance, and the test for 0 prevents a division by zero.
        if ((gi.dwFlags & GF_BEGIN) == 0 && touch.startArg != 0)
            ZoomToSelection(win, static_cast<float>(arg / touch.startArg), false, true);
        touch.startArg = arg;
        break;
    case GID_PAN:
        if (gi.dwFlags & GF_BEGIN) {
            // The start position is the base for the first difference, and the horizontal scroll
            // position is remembered so that a swipe that turns the page can put it back.
            touch.panStarted = true;
            touch.panPosX = gi.ptsLocation.x;
            touch.panPosY = gi.ptsLocation.y;
            touch.panScrollOrigX = ScrollPos(win, SB_HORZ);
        } else if (touch.panStarted) {
            // Old position minus new, so the content follows the finger: moving it from x 500 to
            // 480 gives 20 and scrolls the view 20 pixels to the right.
            int deltaX = touch.panPosX - gi.ptsLocation.x;
            int deltaY = touch.panPosY - gi.ptsLocation.y;
            touch.panPosX = gi.ptsLocation.x;
            touch.panPosY = gi.ptsLocation.y;
            // Only the inertia after the fingers have left, and only a mainly horizontal one,
            // counts as a swipe. A slower or vertical pan scrolls through MoveDocBy.
            if ((gi.dwFlags & GF_INERTIA) && std::abs(deltaX) > std::abs(deltaY)) {
                if (deltaX > 0)
                    dm->GoToNextPage(0);
                else
                    dm->GoToPrevPage(0);
                // The pan before the swipe has already shifted the view sideways, so the new page
                // gets the horizontal position from the start of the gesture.
                dm->ScrollXTo(touch.panScrollOrigX);
                // The swipe turned its page: the inertia that follows turns no more.
                touch.panStarted = false;
            } else {
                MoveDocBy(win, deltaX, deltaY);
            }
        }
        break;
    case GID_ROTATE:
        // Pages turn only in quarter steps, so the rotation is applied once, at the end of the
        // gesture.
        if (gi.dwFlags & GF_END) {
            const double pi = std::numbers::pi;
            // The argument maps 0 to 65535 onto -2 pi to 2 pi, and the result is turned to degrees
            // with the sign reversed, as the gesture counts anticlockwise as positive. An argument
            // of 24576 gives about -90 and so an angle of 90, which rotates by 90. Anything within
            // 45 degrees either way is ignored.
            double angle = -(arg / 65535.0 * 4 * pi - 2 * pi) * 180 / pi;
            if (angle < -120 || angle > 120)
                RotateBy(win, 180);
            else if (angle < -45)
                RotateBy(win, -90);
            else if (angle > 45)
                RotateBy(win, 90);
        }
        break;
    case GID_TWOFINGERTAP:
        // Full screen is never entered here.
        break;
    case GID_PRESSANDTAP:
        if (gi.dwFlags & GF_BEGIN) ToggleZoom(win);
        break;
    default: break;
    }
}

// --- Timers ---

void OnTimer(WindowInfo* win, HWND hwnd, WPARAM timerId)
{
    switch (timerId) {
    case kRepaintTimerId: OnCanvasRepaintTimer(win); break;
    case kSmoothScrollTimerId:
        // A mouse held still sends no move messages, so during a selection the timer repeats the
        // move with the current cursor position while it lies within the margin or outside the
        // canvas. The margin is 15 pixels scaled by the DPI factor, which is 22 at a factor of
        // 1.5.
        if (win->mouseAction == MA_SELECTING || win->mouseAction == MA_SELECTING_TEXT) {
            PointI pt = CursorInCanvas(win);
            RECT rc{};
            GetClientRect(hwnd, &rc);
            const int margin = static_cast<int>(15 * win->uiDpiFactor);
            if (pt.x < margin || pt.y < margin || pt.x > rc.right - margin ||
                pt.y > rc.bottom - margin)
                OnMouseMove(win, pt.x, pt.y, MK_CONTROL);
        } else if (win->mouseAction == MA_SCROLLING) {
            MoveDocBy(win, win->xScrollSpeed, win->yScrollSpeed);
        } else {
            // The timer ends itself on its first tick after the action is over, and the speeds are
            // cleared so that the next scroll does not start with old ones.
            KillTimer(hwnd, kSmoothScrollTimerId);
            win->xScrollSpeed = 0;
            win->yScrollSpeed = 0;
        }
        break;
    case kHideFwdSearchTimerId:
        // The first tick is the end of the initial wait; setting the timer again under the same id
        // replaces its interval with the shorter blink time. Ticks two to four only advance the
        // step and repaint, and the fifth stops the timer and hides the mark.
        win->fwdSearchMark.hideStep++;
        if (win->fwdSearchMark.hideStep == 1) {
            SetTimer(hwnd, kHideFwdSearchTimerId, kHideFwdSearchBlinkMs, nullptr);
        } else if (win->fwdSearchMark.hideStep > 4) {
            KillTimer(hwnd, kHideFwdSearchTimerId);
            win->fwdSearchMark.show = false;
        }
        // The repaint follows the change of state on each tick, so the last one draws the canvas
        // without the mark.
        RepaintAsync(win, 0);
        break;
    default: break;
    }
}

// --- Zoom and display mode ---

void ZoomToSelection(WindowInfo* win, float factor, bool scrollToFit, bool relative)
{
    // Chooses the point that should stay in place, works out the zoom and hands both to ApplyZoom.
    // With relative set, factor multiplies the current zoom; otherwise it is the new zoom itself,
    // in percent or one of the ZOOM_ constants.
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    PointI pt;
    bool usePt = false;
    if (win->showSelection && win->selectionOnPage != nullptr) {
        RectI u = SelectionUnion(win);
        RECT rc{};
        GetClientRect(win->hwndCanvas, &rc);
        // A selection in the middle of the canvas is zoomed about its centre, and one off to a
        // side about its outer edge. With a canvas 1000 wide and a selection 200 wide, x at 400
        // gives 1000 - 500 = 500, its centre; x at 100 gives -100, clamped to 100, its left edge.
        pt.x = std::clamp(2 * u.x + u.dx - rc.right / 2, u.x, u.x + u.dx);
        pt.y = std::clamp(2 * u.y + u.dy - rc.bottom / 2, u.y, u.y + u.dy);
        // The union of several selected parts can have its point between pages, and such a point
        // is not used.
        usePt = IsOnVisiblePage(dm, pt);
    } else {
        int first = dm->FirstVisiblePageNo();
        PageInfo* info = dm->GetPageInfo(first);
        if (info != nullptr) {
            // Without a selection, the top left corner of the visible part of the first visible
            // page is the fixed point. Cutting the page to the view keeps that point inside the
            // canvas.
            RectI visible =
                Intersect(info->pageOnScreen, RectI{0, 0, dm->viewPort.dx, dm->viewPort.dy});
            pt = PointI{visible.x, visible.y};
            usePt = !visible.IsEmpty() && dm->PageVisible(first);
        }
    }
    float zoom = factor;
    if (relative) {
        // A factor can only be applied to a number, so the real zoom is used even if a fit mode is
        // set. It is brought to percent without the DPI scaling: 1.5 real at a DPI factor of 1.5
        // is 100, and a factor of 1.1 makes it 110.
        float current = dm->GetZoomReal() * 100 / dm->dpiFactor;
        zoom = std::clamp(current * factor, kZoomMin, kZoomMax);
    } else if ((zoom == ZOOM_FIT_PAGE || zoom == ZOOM_FIT_CONTENT) && scrollToFit) {
        usePt = false;
    }
    ApplyZoom(win, zoom, usePt ? &pt : nullptr);
}

void SwitchToDisplayMode(WindowInfo* win, DisplayMode mode)
{
    if (win->dm == nullptr) return;
    win->dm->ChangeDisplayMode(mode);
    UpdateToolbarButtonStates(win);
}

// Works as a switch: the first call remembers the view and changes it, and a call for the zoom and
// mode already set goes back to the remembered view.
void ChangeZoomLevel(WindowInfo* win, float newZoom, bool pagesContinuously)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    DisplayMode target = pagesContinuously ? DM_CONTINUOUS : DM_SINGLE_PAGE;
    if (dm->GetDisplayMode() == target && dm->GetZoomVirtual() == newZoom) {
        if (win->prevZoomVirtual != INVALID_ZOOM) {
            // The zoom is copied before the mode is switched, so that nothing done during the
            // switch can change the value to return to.
            float zoom = win->prevZoomVirtual;
            SwitchToDisplayMode(win, static_cast<DisplayMode>(win->prevDisplayMode));
            ZoomToSelection(win, zoom, true, false);
        }
        return;
    }
    // A view already remembered is not overwritten. Going from a custom zoom to fit page and on to
    // fit width therefore still returns to the custom zoom.
    if (win->prevZoomVirtual == INVALID_ZOOM) {
        win->prevZoomVirtual = dm->GetZoomVirtual();
        win->prevDisplayMode = dm->GetDisplayMode();
    }
    if (dm->GetDisplayMode() != target) SwitchToDisplayMode(win, target);
    // As the zoom menu's command for this zoom; a zoom the menu does not list (custom) is
    // applied as it is asked for.
    int cmd = ZoomCommandFor(newZoom);
    ZoomToSelection(win, cmd == CmdZoomCustom ? newZoom : ZoomForCommand(cmd), false, false);
}

// Goes round from fit page to fit width to fit content and back to fit page. Any other zoom, such
// as a percentage, enters the round at fit page.
void ToggleZoom(WindowInfo* win)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    float zoom = dm->GetZoomVirtual();
    if (zoom == ZOOM_FIT_PAGE)
        zoom = ZOOM_FIT_WIDTH;
    else if (zoom == ZOOM_FIT_WIDTH)
        zoom = ZOOM_FIT_CONTENT;
    else
        zoom = ZOOM_FIT_PAGE;
    ApplyZoom(win, zoom, nullptr);
}

void ToggleContinuous(WindowInfo* win)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    // Each mode is swapped with its continuous or paged partner, so facing stays facing and book
    // view stays book view.
    switch (dm->GetDisplayMode()) {
    case DM_SINGLE_PAGE: SwitchToDisplayMode(win, DM_CONTINUOUS); break;
    case DM_FACING: SwitchToDisplayMode(win, DM_CONTINUOUS_FACING); break;
    case DM_BOOK_VIEW: SwitchToDisplayMode(win, DM_CONTINUOUS_BOOK_VIEW); break;
    case DM_CONTINUOUS: SwitchToDisplayMode(win, DM_SINGLE_PAGE); break;
    case DM_CONTINUOUS_FACING: SwitchToDisplayMode(win, DM_FACING); break;
    case DM_CONTINUOUS_BOOK_VIEW: SwitchToDisplayMode(win, DM_BOOK_VIEW); break;
    default: break;
    }
}

void RotateBy(WindowInfo* win, int degrees)
{
    if (win->dm != nullptr) win->dm->RotateBy(degrees);
}

namespace {

// "b": between facing and book view, so that the pairs shift by one page.
void SinglePageFlip(WindowInfo* win, bool back)
{
    DisplayModel* dm = win->dm;
    DisplayMode mode = dm->GetDisplayMode();
    if (mode != DM_FACING && mode != DM_BOOK_VIEW && mode != DM_CONTINUOUS_FACING &&
        mode != DM_CONTINUOUS_BOOK_VIEW)
        return;
    // Nothing can shift beyond the ends: forward stops once the last page shows, and backward
    // stops in book view while page 1 shows.
    if (!back && dm->LastBookPageVisible()) return;
    if (back && dm->IsBookView() && dm->PageVisible(1)) return;
    // Taken before the switch, as the new pairing can change the current page. Facing pairs are
    // 1-2 and 3-4 while book view has 1, 2-3 and 4-5, so the change of mode alone may already have
    // moved the view.
    const int current = dm->CurrentPageNo();
    bool continuous = dm->IsContinuous();
    DisplayMode next = dm->IsBookView() ? (continuous ? DM_CONTINUOUS_FACING : DM_FACING)
                                        : (continuous ? DM_CONTINUOUS_BOOK_VIEW : DM_BOOK_VIEW);
    SwitchToDisplayMode(win, next);
    if (!back) {
        // A further step is needed only if the switch did not move the current page. Going from
        // page 1 alone in book view to the pair 1-2 already is the step forward, so that case is
        // left out; going from 1-2 to page 1 alone is not, and moves on to 2-3.
        if (dm->CurrentPageNo() == current && (current > 1 || dm->IsBookView()))
            dm->GoToNextPage(0);
    } else if (dm->CurrentPageNo() >= current) {
        dm->GoToPrevPage(0);
    }
}

void ShowPageInfo(WindowInfo* win)
{
    // The notification stands in for the page box, so it is shown only while the toolbar is
    // hidden.
    if (ToolbarShown(win) || win->notifications == nullptr || win->hwndCanvas == nullptr) return;
    BaseEngine* engine = win->dm->Engine();
    int pageNo = win->dm->CurrentPageNo();
    int count = engine->PageCount();
    const WCHAR* word = TranslateString("Page:");
    // The formatted text is allocated with malloc and owned here, so the pointer releases it with
    // free after the notification has been shown.
    WStrPtr text(nullptr, &free);
    if (engine->HasPageLabels()) {
        WStrPtr label(engine->GetPageLabel(pageNo), &free);
        // With labels the text gives the label and the real position, such as "Page: iv (4 /
        // 200)". A missing label leaves an empty string in its place.
        text.reset(str::Format(u"%s %s (%d / %d)", word, label ? label.get() : u"", pageNo, count));
    } else {
        text.reset(str::Format(u"%s %d / %d", word, pageNo, count));
    }
    ShowNotification(*win->notifications, win->hwndCanvas, text.get(), !IsShiftPressed(), false,
                     NG_PAGE_INFO_HELPER);
}

} // namespace

// --- Focus and go to page ---

void AdvanceFocus(WindowInfo* win)
{
    AdvanceFocus(win, IsShiftPressed());
}

void AdvanceFocus(WindowInfo* win, bool backward)
{
    const bool withDoc = win->dm != nullptr;
    const bool toolbar = ToolbarShown(win) && withDoc;
    const bool findable = toolbar && !IsChm(win) && !win->dm->Engine()->IsImageDocument() &&
                          IsToolbarBoxShown(win->findBox);
    // The sidebar's tabs come before the tree they show: the arrows there switch the tree.
    const HWND ring[] = {win->hwndFrame,  win->pageBox,       win->findBox,       win->hwndReBar,
                         win->sidebarBox, win->bookmarksTree, win->signaturesTree};
    const bool available[] = {true,
                              toolbar && IsToolbarBoxShown(win->pageBox),
                              findable,
                              toolbar && ToolbarChevronShown(win),
                              win->sidebarMode != kSidebarHidden,
                              win->sidebarMode == kSidebarBookmarks,
                              win->sidebarMode == kSidebarSignatures};
    constexpr int n = static_cast<int>(std::size(ring));
    HWND focus = GetFocus();
    int at = -1;
    for (int i = 0; i < n && at < 0; i++)
        if (ring[i] != nullptr && ring[i] == focus) at = i;
    // If the focus is on a window outside the ring, the frame gets it, and the next call starts
    // from there.
    if (at < 0) {
        SetFocus(win->hwndFrame);
        return;
    }
    // Going back is done as n - 1 steps forward, which keeps the index from becoming negative:
    // with 7 entries, one step back from 0 is (0 + 6) % 7 = 6. The loop ends at the starting place
    // after n steps, and the frame is available without a condition, so a target is found.
    int step = backward ? n - 1 : 1;
    for (int k = 1; k <= n; k++) {
        int i = (at + k * step) % n;
        if (available[i] && ring[i] != nullptr) {
            SetFocus(ring[i]);
            return;
        }
    }
}

void GoToPageUI(WindowInfo* win)
{
    DisplayModel* dm = win->dm;
    if (dm == nullptr) return;
    if (ToolbarShown(win) && IsToolbarBoxShown(win->pageBox)) {
        // SetFocus sends no WM_SETFOCUS to a window that already has the focus, so the message is
        // sent directly to make the box react again.
        if (GetFocus() == win->pageBox)
            SendMessageW(win->pageBox, WM_SETFOCUS, 0, 0);
        else
            SetFocus(win->pageBox);
        return;
    }
    // The dialog runs its own message loop, in which the document may be reloaded: what is used
    // after it is taken again from the window, and only if it still shows the same load.
    const unsigned long long load = dm->loadNumber;
    BaseEngine* engine = dm->Engine();
    WStrPtr label(engine->GetPageLabel(dm->CurrentPageNo()), &free);
    WStrPtr chosen(
        Dialog_GoToPage(win->hwndFrame, label.get(), engine->PageCount(), !engine->HasPageLabels()),
        &free);
    if (!chosen || !ShowsLoad(win, load)) return;
    dm = win->dm;
    engine = dm->Engine();
    int pageNo = engine->GetPageByLabel(chosen.get());
    // The text typed may name no page, so the number is checked before it is used; outside 1 to
    // PageCount nothing happens.
    if (pageNo >= 1 && pageNo <= engine->PageCount()) dm->GoToPage(pageNo, 0, true);
}

// --- Keys ---

bool FrameOnKeydown(WindowInfo* win, WPARAM key, LPARAM /*keyData*/, bool inTextField)
{
    // Returns true when the key was used. The tests run from keys that also work inside a text
    // field to those that do not, so their order matters.
    const bool ctrl = IsCtrlPressed();
    const bool shift = IsShiftPressed();
    DisplayModel* dm = win->dm;

    // Opening the neighbouring file of the folder: refused in plug-in mode.
    if (ctrl && shift && (key == VK_LEFT || key == VK_RIGHT) && dm != nullptr && !inTextField)
        return true;
    if (dm == nullptr) return !inTextField && gCanvasInputHooks.startPageKey(win, key, false);
    const bool chm = IsChm(win);

    // These keys move the document even while a text field has the focus, because a field of one
    // line has no use for them.
    if (!chm && ((ctrl && key == VK_UP) || (key == VK_PRIOR && !ctrl))) {
        PageUpOrDown(win, true);
        return true;
    }
    if (!chm && ((ctrl && key == VK_DOWN) || (key == VK_NEXT && !ctrl))) {
        PageUpOrDown(win, false);
        return true;
    }
    // A help page handles its own movement keys, with or without Ctrl. They end here, so the code
    // below deals with paged documents only for these keys.
    if (chm) {
        switch (key) {
        case VK_PRIOR:
        case VK_NEXT:
        case VK_END:
        case VK_HOME:
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
        case VK_MULTIPLY:
        case VK_DIVIDE: gCanvasInputHooks.chmKey(win, key); return true;
        default: break;
        }
    }

    // With Ctrl, Page Up and Page Down go by whole pages without scrolling within the current one
    // first.
    if (ctrl && key == VK_PRIOR) {
        dm->GoToPrevPage(0);
        return true;
    }
    if (ctrl && key == VK_NEXT) {
        dm->GoToNextPage(0);
        return true;
    }
    if (ctrl && key == VK_END) {
        // When GoToLastPage reports that it did not move, the key scrolls to the bottom instead.
        if (!dm->GoToLastPage()) OnVScroll(win, SB_BOTTOM);
        return true;
    }
    if (ctrl && key == VK_HOME) {
        dm->GoToFirstPage();
        return true;
    }
    if (key == VK_UP) {
        if (NeedsVScroll(win))
            OnVScroll(win, shift ? kScrollHalfPageUp : SB_LINEUP);
        else
            dm->GoToPrevPage(-1);
        return true;
    }
    if (key == VK_DOWN) {
        if (NeedsVScroll(win))
            OnVScroll(win, shift ? kScrollHalfPageDown : SB_LINEDOWN);
        else
            dm->GoToNextPage(0);
        return true;
    }

    // From here on the keys belong to the text field, where Home, End and the arrows move the
    // caret.
    if (inTextField) return false;

    switch (key) {
    case VK_END:
        if (!dm->GoToLastPage()) OnVScroll(win, SB_BOTTOM);
        return true;
    case VK_HOME: dm->GoToFirstPage(); return true;
    case VK_LEFT:
        // Ctrl turns the page at once, even if the content could scroll sideways. Otherwise Shift
        // scrolls by a page width instead of a line.
        if (!NeedsHScroll(win) || ctrl)
            dm->GoToPrevPage(0);
        else
            OnHScroll(win, shift ? SB_PAGELEFT : SB_LINELEFT);
        return true;
    case VK_RIGHT:
        if (!NeedsHScroll(win) || ctrl)
            dm->GoToNextPage(0);
        else
            OnHScroll(win, shift ? SB_PAGERIGHT : SB_LINERIGHT);
        return true;
    case VK_MULTIPLY: RotateBy(win, 90); return true;
    case VK_DIVIDE:
        RotateBy(win, -90);
        // The key-down comes before its character message, so the flag is set in time for
        // FrameOnChar, which clears it when the "/" arrives.
        g_isDivideKeyDown = true;
        return true;
    default: return false;
    }
}

void FrameOnChar(WindowInfo* win, WPARAM key, LPARAM /*keyData*/)
{
    // Letters are folded to lower case, so Caps Lock makes no difference. Where Shift matters, it
    // is asked from the keyboard below.
    if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
    DisplayModel* dm = win->dm;
    // Without a document the start page gets the character first. What it does not take goes on,
    // so Tab, Escape, q and r are still handled here.
    if (dm == nullptr && gCanvasInputHooks.startPageKey(win, key, true)) return;

    switch (key) {
    case VK_TAB:
        // A help page's links come first, as in a browser: the page moves the focus on to the
        // next control itself after its last one (WM_NEXTDLGCTL). A page that is not shown
        // (no browser) takes no Tab.
        if (IsChm(win) && GetFocus() == win->hwndFrame) {
            // IsChm has checked the engine type and that dm is not null, which is what makes this
            // cast valid.
            auto* chm = static_cast<ChmEngine*>(dm->Engine());
            if ((chm->PassUIMsg(WM_GETDLGCODE, VK_TAB, 0) & DLGC_WANTTAB) != 0) {
                chm->PassUIMsg(WM_KEYDOWN, VK_TAB, 0);
                chm->PassUIMsg(WM_KEYUP, VK_TAB, 0);
                return;
            }
        }
        AdvanceFocus(win);
        return;
    case VK_ESCAPE:
        // Each press of Escape undoes one thing, the most recent kind of activity first: a running
        // search, the page notification, the selection, then the full-screen modes. The window
        // closes only when none of these is left and the preference allows it.
        if (win->findThread != nullptr) {
            // The flag asks the search to stop, and the wait makes sure the thread has ended
            // before the flag is cleared. Clearing it earlier could let the thread miss the
            // request.
            win->findCanceled = true;
            WaitForSingleObject(win->findThread, INFINITE);
            win->findCanceled = false;
        } else if (win->notifications != nullptr &&
                   win->notifications->GetForGroup(NG_PAGE_INFO_HELPER) != nullptr) {
            win->notifications->RemoveForGroup(NG_PAGE_INFO_HELPER);
        } else if (win->showSelection) {
            DeleteSelectionInfo(win, true);
            win->RepaintCanvas();
        } else if (win->presentation != 0 || win->fullscreen) {
            // Escape leaves the mode before it may close anything.
            PostMessageW(win->hwndFrame, WM_COMMAND, win->presentation != 0 ? 414 : 417, 0);
        } else if (!gPluginMode && gGlobalPrefs != nullptr && gGlobalPrefs->EscToExit) {
            CloseWindowFromUser(win);
        }
        return;
    // Returns at once, so that nothing below uses the window after it has been asked to close.
    case 'q': CloseWindowFromUser(win); return;
    case 'r': gCanvasInputHooks.reloadDocument(win, false); return;
    default: break;
    }
    if (dm == nullptr) return;

    const bool ctrl = IsCtrlPressed();
    const bool shift = IsShiftPressed();
    const bool chm = IsChm(win);
    switch (key) {
    case VK_BACK: dm->Navigate(shift ? 1 : -1); break;
    case VK_RETURN:
    case VK_SPACE:
        // Space and Enter page through the document, backwards with Shift. Ctrl goes by whole
        // pages, while a help page gets Page Up or Page Down and ignores Ctrl.
        if (shift && !ctrl && !chm)
            PageUpOrDown(win, true);
        else if (!shift && !ctrl && !chm)
            PageUpOrDown(win, false);
        else if (chm)
            gCanvasInputHooks.chmKey(win, shift ? VK_PRIOR : VK_NEXT);
        else if (ctrl && shift)
            dm->GoToPrevPage(0);
        else if (ctrl)
            dm->GoToNextPage(0);
        break;
    case '+':
    case '=':
    case 224:
    case 228: ZoomToSelection(win, dm->NextZoomStep(kZoomMax), false); break;
    case '-': ZoomToSelection(win, dm->NextZoomStep(kZoomMin), false); break;
    case '/':
        // The flag is cleared in both cases, so it suppresses just one character and the next "/"
        // starts a find.
        if (!g_isDivideKeyDown) gCanvasInputHooks.startFind(win);
        g_isDivideKeyDown = false;
        break;
    case 'b': SinglePageFlip(win, shift); break;
    case 'c': ToggleContinuous(win); break;
    case 'g': GoToPageUI(win); break;
    case 'i': ShowPageInfo(win); break;
    case 'j':
        if (ctrl)
            PageUpOrDown(win, false);
        else if (chm)
            gCanvasInputHooks.chmKey(win, VK_DOWN);
        else if (NeedsVScroll(win))
            OnVScroll(win, shift ? kScrollHalfPageDown : SB_LINEDOWN);
        else
            dm->GoToNextPage(0);
        break;
    case 'k':
        if (ctrl)
            PageUpOrDown(win, true);
        else if (chm)
            gCanvasInputHooks.chmKey(win, VK_UP);
        else if (NeedsVScroll(win))
            OnVScroll(win, shift ? kScrollHalfPageUp : SB_LINEUP);
        else
            dm->GoToPrevPage(-1);
        break;
    case 'n': dm->GoToNextPage(0); break;
    case 'p': dm->GoToPrevPage(0); break;
    case 'z': ToggleZoom(win); break;
    default: break;
    }
}

// --- The frame's messages around the menu-bar strip ---

namespace {

// Gives the index of the highlighted strip button, or -1 if there is no strip or none is
// highlighted. Callers take 0 or more to mean that the keyboard is in the menu bar.
int StripHotItem(WindowInfo* win)
{
    if (win->hwndMenuBar == nullptr) return -1;
    return static_cast<int>(SendMessageW(win->hwndMenuBar, TB_GETHOTITEM, 0, 0));
}

} // namespace

bool FrameOnKeydownMessage(WindowInfo* win, WPARAM key, LPARAM keyData)
{
    HWND bar = win->hwndMenuBar;
    int hot = StripHotItem(win);
    // The strip takes keys only while one of its items is highlighted, apart from kMenuBarKey,
    // which enters it. Keys not listed in the switch go on to FrameOnKeydown even then.
    if (bar != nullptr && (hot >= 0 || key == kMenuBarKey)) {
        int count = static_cast<int>(SendMessageW(bar, TB_BUTTONCOUNT, 0, 0));
        switch (key) {
        case VK_LEFT:
        case VK_RIGHT:
            // Moving left adds count - 1 so that the value stays positive and wraps: with 6 items,
            // left from 0 gives 5 and right from 5 gives 0. The test of count prevents a remainder
            // by zero.
            if (count > 0 && hot >= 0)
                SendMessageW(bar, TB_SETHOTITEM, (hot + (key == VK_RIGHT ? 1 : count - 1)) % count,
                             0);
            return true;
        case VK_RETURN:
        case VK_DOWN:
            if (hot >= 0) {
                // The button's own command is posted to the frame, so the menu opens after this
                // key message has been finished.
                TBBUTTON tb{};
                if (SendMessageW(bar, TB_GETBUTTON, hot, reinterpret_cast<LPARAM>(&tb)))
                    PostMessageW(win->hwndFrame, WM_COMMAND, tb.idCommand, 0);
            }
            return true;
        case kMenuBarKey:
            // The key works as a switch: it highlights the first item if none is, and otherwise
            // removes the highlight with -1.
            SendMessageW(bar, TB_SETHOTITEM, hot >= 0 ? static_cast<WPARAM>(-1) : 0, 0);
            return true;
        case VK_ESCAPE:
            // Escape leaves the menu bar, so that the next Alt or F10 enters it again rather
            // than leaving it.
            if (hot < 0) break;
            SendMessageW(bar, TB_SETHOTITEM, static_cast<WPARAM>(-1), 0);
            return true;
        default: break;
        }
    }
    return FrameOnKeydown(win, key, keyData, false);
}

bool FrameOnKeyup(WindowInfo* /*win*/, WPARAM key)
{
    // Only the first Alt release after horizontal wheel scrolling is held back. The flag is
    // cleared with it, so the next press and release of Alt works the menu again.
    if (key != VK_MENU || !g_suppressAltKey) return false;
    g_suppressAltKey = false;
    return true;
}

bool FrameOnSysChar(WindowInfo* win, WPARAM character)
{
    // The place of a letter in this string is added to CmdMenuBarFirst, so its order must stay in
    // step with the strip's commands: "g" is at index 2 and posts CmdMenuBarFirst + 2.
    static const char letters[] = "fvgzsh";
    WPARAM c = character >= 'A' && character <= 'Z' ? character + ('a' - 'A') : character;
    int index = -1;
    for (int i = 0; letters[i] != 0 && index < 0; i++)
        if (c == static_cast<WPARAM>(letters[i])) index = i;
    if (index < 0) return false;
    // The highlight is removed and an open menu is ended before the command is posted, so the new
    // menu does not open over an old one.
    if (win->hwndMenuBar != nullptr)
        SendMessageW(win->hwndMenuBar, TB_SETHOTITEM, static_cast<WPARAM>(-1), 0);
    EndMenu();
    PostMessageW(win->hwndFrame, WM_COMMAND, CmdMenuBarFirst + index, 0);
    return true;
}

void FrameOnCharMessage(WindowInfo* win, WPARAM character, LPARAM keyData)
{
    // While the strip is highlighted, a menu letter works without Alt. Other characters, and all
    // of them when nothing is highlighted, go to FrameOnChar.
    if (StripHotItem(win) >= 0 && FrameOnSysChar(win, character)) return;
    FrameOnChar(win, character, keyData);
}
