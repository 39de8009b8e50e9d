// The window wrapper: message dispatch to the controls, layout passes, double-buffered painting
// in z-order, and the directional layouts.
#include "pdf/base/StrUtil.h"
#include "pdf/base/WinUtil.h"
#include "pdf/base/mui/Mui.h"

#include <climits>
#include <cstdlib>

using namespace Gdiplus;

namespace mui {

namespace {
// Connects a Win32 window to a tree of controls: EventMgr turns messages into control
// notifications and signals, Painter draws the tree through a bitmap, and HwndWrapper ties both to
// a layout. A size change only requests a layout, which is carried out before the next other
// message is handled, so hit tests and painting work with current positions. A layout pass first
// measures, then arranges, and the directional layouts depend on the sizes stored while measuring.
// HwndWrapper owns its EventMgr and Painter and replaces both when it gets a new window.
bool g_debugPaint = false;

// The point relative to the control's own corner.
void MakeRelative(const Control* c, int& x, int& y)
{
    for (; c != nullptr; c = c->parent) {
        x -= c->pos.X;
        y -= c->pos.Y;
    }
}
} // namespace

void SetDebugPaint(bool debug)
{
    g_debugPaint = debug;
}

// ---- EventMgr ----

EventMgr::EventMgr(HwndWrapper* wndRoot) : wndRoot(wndRoot) {}

// The signal objects belong to this manager, so pointers obtained from EventsForControl or
// EventsForName end with it.
EventMgr::~EventMgr()
{
    for (size_t i = 0; i < eventsForControl.Size(); ++i)
        delete eventsForControl[i].events;
    for (size_t i = 0; i < eventsForName.Size(); ++i) {
        std::free(eventsForName[i].name);
        delete eventsForName[i].clicked;
    }
}

// Creates the signals on first request and returns the same object afterwards. The entry is keyed
// by the control's address and remains until the manager is destroyed.
ControlSignals* EventMgr::EventsForControl(Control* c)
{
    for (size_t i = 0; i < eventsForControl.Size(); ++i)
        if (eventsForControl[i].c == c) return eventsForControl[i].events;
    auto* events = new ControlSignals();
    eventsForControl.Append(EventsForControlEntry{c, events});
    return events;
}

// Names are compared without regard to case and exist once in the list, which is why NotifyClicked
// can stop at its first match. The name is copied, so the caller's string need not live on.
ClickSignal* EventMgr::EventsForName(const char* name)
{
    for (size_t i = 0; i < eventsForName.Size(); ++i)
        if (str::EqI(eventsForName[i].name, name)) return eventsForName[i].clicked;
    auto* clicked = new ClickSignal();
    eventsForName.Append(NamedEvent{str::Dup(name), clicked});
    return clicked;
}

void EventMgr::NotifyClicked(Control* c, int x, int y)
{
    if (c->namedEventClick == nullptr) return;
    for (size_t i = 0; i < eventsForName.Size(); ++i) {
        if (str::EqI(eventsForName[i].name, c->namedEventClick)) {
            eventsForName[i].clicked->emit(c, x, y);
            return;
        }
    }
}

// Does nothing for a control whose signals were never requested; unlike EventsForControl, it adds
// no entry.
void EventMgr::AnnounceSizeChanged(Control* c, int dx, int dy)
{
    for (size_t i = 0; i < eventsForControl.Size(); ++i)
        if (eventsForControl[i].c == c) eventsForControl[i].events->sizeChanged.emit(c, dx, dy);
}

// Removes the target from every signal held here, so an object connected to many controls needs
// one call before it goes away.
void EventMgr::DisconnectAll(sigslot::has_slots* target)
{
    for (size_t i = 0; i < eventsForControl.Size(); ++i) {
        eventsForControl[i].events->clicked.slot_disconnect(target);
        eventsForControl[i].events->sizeChanged.slot_disconnect(target);
    }
    for (size_t i = 0; i < eventsForName.Size(); ++i)
        eventsForName[i].clicked->slot_disconnect(target);
}

// Keeps currOver in step with the pointer and sends enter and leave only when the control changes.
// Move notices go by a separate filter, so they may reach a different control from the one in
// currOver.
LRESULT EventMgr::OnMouseMove(WPARAM, int x, int y, bool& wasHandled)
{
    wasHandled = false;
    Vec<CtrlAndOffset> controls;
    if (CollectWindowsAt(wndRoot, x, y, WantsMouseOverBit, &controls) > 0) {
        Control* c = controls.Last().c;
        if (c != currOver) {
            if (currOver != nullptr) {
                // The old control is told first, so two controls are never marked as under the
                // mouse at once.
                currOver->SetIsMouseOver(false);
                currOver->NotifyMouseLeave();
            }
            currOver = c;
            currOver->SetIsMouseOver(true);
            currOver->NotifyMouseEnter();
        }
    } else if (currOver != nullptr) {
        currOver->SetIsMouseOver(false);
        currOver->NotifyMouseLeave();
        currOver = nullptr;
    }
    if (CollectWindowsAt(wndRoot, x, y, WantsMouseMoveBit, &controls) > 0) {
        Control* c = controls.Last().c;
        int rx = x, ry = y;
        MakeRelative(c, rx, ry);
        c->NotifyMouseMove(rx, ry);
    }
    return 0;
}

// The control's own clicked signal fires before the named one, and both get coordinates relative
// to the control. wasHandled stays false even after a click was delivered.
LRESULT EventMgr::OnLButtonUp(WPARAM, int x, int y, bool& wasHandled)
{
    wasHandled = false;
    Vec<CtrlAndOffset> controls;
    if (CollectWindowsAt(wndRoot, x, y, WantsMouseClickBit, &controls) == 0) return 0;
    Control* c = controls.Last().c;
    MakeRelative(c, x, y);
    for (size_t i = 0; i < eventsForControl.Size(); ++i) {
        if (eventsForControl[i].c == c) {
            eventsForControl[i].events->clicked.emit(c, x, y);
            break;
        }
    }
    NotifyClicked(c, x, y);
    return 0;
}

LRESULT EventMgr::OnSetCursor(int x, int y, bool& wasHandled)
{
    POINT pt{x, y};
    // The lParam of WM_SETCURSOR carries a hit-test code and a message number, not a position, so
    // the pointer is asked for and the passed values are overwritten.
    if (!GetCursorPos(&pt) || !ScreenToClient(wndRoot->hwndParent, &pt)) return 0;
    Vec<CtrlAndOffset> controls;
    if (CollectWindowsAt(wndRoot, pt.x, pt.y, 0xFFFF, &controls) > 0) {
        Control* c = controls.Last().c;
        if (c->hCursor != nullptr) {
            SetCursor(c->hCursor);
            wasHandled = true;
        }
    }
    return 1;
}

// A zero in minSize or maxSize means no limit in that direction, and the value Windows supplied
// stays. Width and height are treated separately.
LRESULT EventMgr::OnGetMinMaxInfo(MINMAXINFO* info, bool& wasHandled)
{
    if (info == nullptr) return 0;
    if (minSize.dx != 0) {
        info->ptMinTrackSize.x = minSize.dx;
        wasHandled = true;
    }
    if (minSize.dy != 0) {
        info->ptMinTrackSize.y = minSize.dy;
        wasHandled = true;
    }
    if (maxSize.dx != 0) {
        info->ptMaxTrackSize.x = maxSize.dx;
        wasHandled = true;
    }
    if (maxSize.dy != 0) {
        info->ptMaxTrackSize.y = maxSize.dy;
        wasHandled = true;
    }
    return 0;
}

// Return values count only together with wasHandled, which is reset on each message and set when
// the default handling should be left out.
LRESULT EventMgr::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& wasHandled)
{
    if (msg == WM_ENTERSIZEMOVE) inSizeMove = true;
    if (msg == WM_EXITSIZEMOVE) inSizeMove = false;
    if (msg == WM_SIZE) {
        wasHandled = false;
        // RequestLayout may send WM_PAINT at once, which comes back into this method and performs
        // the layout there.
        wndRoot->RequestLayout();
        return 0;
    }
    // Has to come before the switch: mouse hits and painting would otherwise use positions from
    // before the size change.
    wndRoot->LayoutIfRequested();
    wasHandled = false;
    const int x = GET_X_LPARAM(lParam);
    const int y = GET_Y_LPARAM(lParam);
    switch (msg) {
    case WM_PAINT:
        wndRoot->OnPaint(wndRoot->hwndParent);
        wasHandled = true;
        return 0;
    case WM_SETCURSOR: return OnSetCursor(x, y, wasHandled);
    case WM_GETMINMAXINFO:
        return OnGetMinMaxInfo(reinterpret_cast<MINMAXINFO*>(lParam), wasHandled);
    case WM_MOUSEMOVE: return OnMouseMove(wParam, x, y, wasHandled);
    case WM_LBUTTONUP: return OnLButtonUp(wParam, x, y, wasHandled);
    default: return 0;
    }
}

// ---- painting ----

void PaintWindowsInZOrder(Graphics* g, Control* c)
{
    Vec<CtrlAndOffset> controls;
    WndFilter all;
    CollectControlsAt(c, 0, 0, &all, &controls);
    size_t painted = 0;
    // The search looks for values strictly above this one, so a control's zOrder must be greater
    // than INT_MIN.
    int lastZOrder = INT_MIN;
    while (painted < controls.Size()) {
        int next = INT_MAX;
        for (size_t i = 0; i < controls.Size(); ++i) {
            int z = controls[i].c->zOrder;
            if (z > lastZOrder && z < next) next = z;
        }
        for (size_t i = 0; i < controls.Size(); ++i) {
            CtrlAndOffset& co = controls[i];
            if (co.c->zOrder != next) continue;
            co.c->Paint(g, co.offX, co.offY);
            if (g_debugPaint) {
                Pen red(Color(0xFFFF0000), 1);
                const REAL x = static_cast<REAL>(co.offX), y = static_cast<REAL>(co.offY);
                const REAL dx = static_cast<REAL>(co.c->pos.Width);
                const REAL dy = static_cast<REAL>(co.c->pos.Height);
                g->DrawLine(&red, x, y, x + dx, y);
                g->DrawLine(&red, x + dx, y, x + dx, y + dy);
                g->DrawLine(&red, x + dx, y + dy, x, y + dy);
                g->DrawLine(&red, x, y + dy, x, y);
            }
            ++painted;
        }
        lastZOrder = next;
    }
}

Painter::~Painter()
{
    delete cacheBmp;
}

namespace {
void FillRoot(Graphics* gfx, Control* root, int dx, int dy)
{
    CachedStyle* s = root->cachedStyle;
    if (s == nullptr || s->bgColor == nullptr) return;
    // Reaches one pixel beyond the client area on each side: a width of 100 gives a fill from -1
    // to 101. It also keeps the rectangle from being empty for a window of size zero, which a
    // gradient brush would not accept.
    RectF r{-1, -1, static_cast<REAL>(dx + 2), static_cast<REAL>(dy + 2)};
    gfx->FillRectangle(s->bgColor->GetBrush(r), r);
}
} // namespace

void Painter::PaintBackgroundAndControls(Graphics* gfx, int dx, int dy)
{
    FillRoot(gfx, wnd, dx, dy);
    PaintWindowsInZOrder(gfx, wnd);
}

// Draws into cacheBmp only when the content is dirty or the bitmap is new, then copies it to the
// window, so controls are never seen half painted. For a foreign window it returns before
// BeginPaint.
void Painter::Paint(HWND hwnd, bool isDirty)
{
    if (hwnd != wnd->hwndParent) return;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc == nullptr) return;
    {
        Graphics g(dc);
        Region clip;
        g.GetClip(&clip);
        RECT rc{};
        GetClientRect(hwnd, &rc);
        const int dx = rc.right - rc.left, dy = rc.bottom - rc.top;
        if (cacheBmp != nullptr && !(sizeDuringLastPaint == Size{dx, dy})) {
            // While the window is being sized, the old picture over the new background.
            FillRoot(&g, wnd, dx, dy);
            g.DrawImage(cacheBmp, 0, 0, static_cast<INT>(cacheBmp->GetWidth()),
                        static_cast<INT>(cacheBmp->GetHeight()));
            sizeDuringLastPaint = Size{dx, dy};
        }
        // The bitmap only grows. A new one has no content yet, so it is marked dirty, and its
        // sides are at least 1 because a bitmap cannot have a zero side.
        if (BitmapTooSmall(cacheBmp, dx, dy)) {
            delete cacheBmp;
            cacheBmp = new Bitmap(dx > 0 ? dx : 1, dy > 0 ? dy : 1, &g);
            sizeDuringLastPaint = Size{dx, dy};
            isDirty = true;
        }
        if (isDirty) {
            Graphics gfx(cacheBmp);
            SetQualityModes(&gfx);
            // Limits the redraw to the part of the window that needs painting; the rest of the
            // bitmap keeps its earlier content.
            gfx.SetClip(&clip);
            PaintBackgroundAndControls(&gfx, dx, dy);
        }
        g.DrawImage(cacheBmp, 0, 0, static_cast<INT>(cacheBmp->GetWidth()),
                    static_cast<INT>(cacheBmp->GetHeight()));
    }
    EndPaint(hwnd, &ps);
}

// ---- HwndWrapper ----

HwndWrapper::HwndWrapper(HWND hwnd)
{
    if (hwnd != nullptr) SetHwnd(hwnd);
}

HwndWrapper::~HwndWrapper()
{
    // A tooltip of one of its controls goes with the window.
    if (evtMgr != nullptr && evtMgr->currOver != nullptr)
        evtMgr->currOver->Control::NotifyMouseLeave();
    delete evtMgr;
    delete painter;
    evtMgr = nullptr;
    painter = nullptr;
}

// Starts afresh with a new manager and painter. Signals connected and size limits set before are
// lost, so handlers have to be connected after this call.
void HwndWrapper::SetHwnd(HWND hwnd)
{
    hwndParent = hwnd;
    delete evtMgr;
    delete painter;
    evtMgr = new EventMgr(this);
    painter = new Painter(this);
}

// Has no effect before a window is set, because the limit is stored in the event manager and not
// here.
void HwndWrapper::SetMinSize(Size s)
{
    if (evtMgr != nullptr) evtMgr->SetMinSize(s);
}

void HwndWrapper::SetMaxSize(Size s)
{
    if (evtMgr != nullptr) evtMgr->SetMaxSize(s);
}

Size HwndWrapper::Measure(const Size& availableSize)
{
    return Control::Measure(availableSize);
}

// A layout takes precedence over the children. Without one, a single child gets the whole
// rectangle, while several children are left where they are.
void HwndWrapper::Arrange(const Rect& finalRect)
{
    if (layout != nullptr)
        layout->Arrange(finalRect);
    else if (children.Size() == 1)
        children[0]->Arrange(finalRect);
}

// The flags are set before the window is touched, since UpdateWindow can paint right away and
// needs them. Without a window they stay set for later.
void HwndWrapper::RequestLayout()
{
    layoutRequested = true;
    markedForRepaint = true;
    if (hwndParent == nullptr) return;
    InvalidateRect(hwndParent, nullptr, TRUE);
    UpdateWindow(hwndParent);
}

void HwndWrapper::LayoutIfRequested()
{
    if (layoutRequested) TopLevelLayout();
}

void HwndWrapper::TopLevelLayout()
{
    LayoutToClient();
}

// Measures against the client area, then places the content in it. With no window the available
// size is whatever a default Size holds.
void HwndWrapper::LayoutToClient()
{
    RECT rc{};
    Size available;
    if (hwndParent != nullptr && GetClientRect(hwndParent, &rc))
        available = Size{rc.right - rc.left, rc.bottom - rc.top};
    Size measured = Measure(available);
    if (firstLayout && sizeToFit) {
        // Cleared before resizing, because the resize can send WM_SIZE and start a nested layout,
        // which must take the normal path below. The flag stays set as long as sizeToFit is false.
        firstLayout = false;
        desiredSize = measured;
        ResizeClientArea(hwndParent, measured.dx, measured.dy);
        layoutRequested = false;
        return;
    }
    desiredSize = available;
    // The root itself always covers the whole client area; centring below affects only its
    // content.
    SetPosition(Rect{0, 0, available.dx, available.dy});
    Rect r{0, 0, available.dx, available.dy};
    if (centerContent) {
        if (measured.dx < available.dx) {
            // For 400 available and 100 measured, X becomes 150 and Width 100. Content that is as
            // large as the area or larger keeps the full rectangle.
            r.X = (available.dx - measured.dx) / 2;
            r.Width = measured.dx;
        }
        if (measured.dy < available.dy) {
            r.Y = (available.dy - measured.dy) / 2;
            r.Height = measured.dy;
        }
    }
    Arrange(r);
    layoutRequested = false;
}

void HwndWrapper::OnPaint(HWND hwnd)
{
    if (painter != nullptr) painter->Paint(hwnd, markedForRepaint);
    markedForRepaint = false;
}

// ---- directional layouts ----

DirectionalLayout& DirectionalLayout::Add(const DirectionalLayoutData& ld)
{
    els.Append(ld);
    return *this;
}

// Stores each element's wish in its own entry, where ArrangeDirectional reads it, so Measure has
// to run before Arrange.
Size DirectionalLayout::Measure(const Size& availableSize)
{
    for (size_t i = 0; i < els.Size(); ++i) {
        DirectionalLayoutData& e = els[i];
        if (e.element == nullptr) continue;
        e.element->Measure(availableSize);
        e.desiredSize = e.element->DesiredSize();
    }
    return desiredSize;
}

// Entries marked SizeSelf get their desired size, and the others share the rest by weight. With
// total 100, one entry wanting 20 and weights 1 and 3, the sizes are 20, 20 and 60 at positions 0,
// 20 and 40. Fractions are cut off, so a few pixels at the end may stay unused.
void RedistributeSizes(const float* scales, const int* desired, int* sizes, int* positions,
                       size_t n, int total)
{
    float scaleSum = 0;
    int toDistribute = total;
    for (size_t i = 0; i < n; ++i) {
        if (scales[i] == SizeSelf)
            toDistribute -= desired[i];
        else
            scaleSum += scales[i];
    }
    int at = 0;
    for (size_t i = 0; i < n; ++i) {
        // If the fixed entries use up the total, weighted ones get 0 instead of a negative size.
        // Fixed entries are not shrunk and may run past the total.
        if (scales[i] == SizeSelf)
            sizes[i] = desired[i];
        else if (toDistribute < 1 || scaleSum == 0)
            sizes[i] = 0;
        else
            sizes[i] = static_cast<int>(static_cast<float>(toDistribute) * scales[i] / scaleSum);
        positions[i] = at;
        at += sizes[i];
    }
}

namespace {

// Along one axis (horizontal: x and dx), across the other.
void ArrangeDirectional(Vec<DirectionalLayoutData>& els, bool horizontal, const Rect& r)
{
    const size_t n = els.Size();
    if (n == 0) return;
    Vec<float> scales;
    Vec<int> desired, sizes, positions;
    for (size_t i = 0; i < n; ++i) {
        scales.Append(els[i].sizeLayoutAxis);
        desired.Append(horizontal ? els[i].desiredSize.dx : els[i].desiredSize.dy);
        sizes.Append(0);
        positions.Append(0);
    }
    const int along = horizontal ? r.Width : r.Height;
    const int across = horizontal ? r.Height : r.Width;
    RedistributeSizes(scales.LendData(), desired.LendData(), sizes.LendData(), positions.LendData(),
                      n, along);
    // Entries without an element are skipped only now, after the distribution, so their share
    // remains as a gap.
    for (size_t i = 0; i < n; ++i) {
        DirectionalLayoutData& e = els[i];
        if (e.element == nullptr) continue;
        const int desiredAcross = horizontal ? e.desiredSize.dy : e.desiredSize.dx;
        int size = e.sizeNonLayoutAxis == SizeSelf
                       ? desiredAcross
                       : static_cast<int>(static_cast<float>(across) * e.sizeNonLayoutAxis);
        // Limits only the cross direction; along the axis the size from RedistributeSizes is taken
        // as it is.
        if (size > across) size = across;
        // Puts the chosen point of the element on the chosen point of the container. With 100
        // across, size 40 and both points 0.5 this is 50 - 20 = 30.
        const int crossPos =
            static_cast<int>(static_cast<float>(across) * e.alignNonLayoutAxis.containerPoint) -
            static_cast<int>(static_cast<float>(size) * e.alignNonLayoutAxis.elementPoint);
        const Rect er = horizontal ? Rect{positions[i], crossPos, sizes[i], size}
                                   : Rect{crossPos, positions[i], size, sizes[i]};
        e.element->Arrange(er);
    }
}

} // namespace

void HorizontalLayout::Arrange(const Rect& finalRect)
{
    ArrangeDirectional(els, true, finalRect);
}

void VerticalLayout::Arrange(const Rect& finalRect)
{
    ArrangeDirectional(els, false, finalRect);
}

} // namespace mui
