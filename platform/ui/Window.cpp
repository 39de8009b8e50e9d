// Window classes and windows: creation and destruction, geometry, visibility, focus and
// activation, window data, subclassing and invalidation.
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/PresenterModule.h"
#include "platform/ui/UiInternal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

using namespace ui_internal;

namespace {

// Guards the window map, the top-level order, the class list, the two counters and g_foreground.
// The mutex is not recursive, and FindWindowQuiet and TopLevelWindows take it themselves, so code
// that holds it must not call them, nor send a message whose handler could reach them.
std::mutex g_lock;
// The map is allocated once and not deleted, so no static destructor takes it apart at exit, and a
// lookup made while other statics are being destroyed still finds a map.
std::unordered_map<HWND, WindowPtr>& Windows()
{
    static auto* m = new std::unordered_map<HWND, WindowPtr>;
    return *m;
}
std::vector<HWND> g_topLevels; // z-order, top first
std::vector<std::shared_ptr<WindowClass>> g_classes;
// Counts up by one for each registered class; UnregisterClassW does not hand a number back. Since
// it starts above zero, no class gets atom 0, the value that means failure.
ATOM g_nextAtom = 0xC000;
// Starts above kDesktop and grows by 4 for each window, so the first handles are 0x10020 and
// 0x10024. A destroyed window's number is not given out again, so a stale handle fails its lookup
// instead of reaching a newer window.
UINT_PTR g_nextHandle = 0x10020;
HWND g_foreground = nullptr;
// The desktop: the parent of every top-level window, as large as the monitor.
HWND const kDesktop = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x10010));

// Looks a class up by atom when the pointer value is really a small integer, else by name without
// regard to ASCII case. A null name counts as atom 0, which no class has, so it yields nullptr.
std::shared_ptr<WindowClass> FindClass(LPCWSTR name)
{
    // Has to come before the lock: RegisterClassInternal takes g_lock too, and locking it twice on
    // one thread would hang.
    RegisterSystemClasses();
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& c : g_classes) {
        if (IS_INTRESOURCE(name)) {
            if (c->atom == static_cast<ATOM>(reinterpret_cast<UINT_PTR>(name))) return c;
        } else if (SameName(c->name, View(name))) {
            return c;
        }
    }
    return nullptr;
}

// The top-level window that holds the window (itself when top-level).
WindowPtr RootOf(WindowPtr w)
{
    // Climbs only while the window is a child. If a parent is no longer in the map the climb ends
    // at the last window found, so a non-null argument gives a non-null result.
    while (w && (w->style & WS_CHILD) && w->parent != nullptr) {
        WindowPtr p = FindWindowQuiet(w->parent);
        if (!p) break;
        w = p;
    }
    return w;
}

// Every window from this one up to the first that is not a child must have WS_VISIBLE. A child
// whose parent cannot be found counts as unseen, and owners play no part.
bool VisibleChain(const WindowPtr& w)
{
    WindowPtr cur = w;
    while (cur) {
        if ((cur->style & WS_VISIBLE) == 0) return false;
        if ((cur->style & WS_CHILD) == 0) return true;
        cur = FindWindowQuiet(cur->parent);
    }
    return false;
}

// The frame kinds exclude each other, the thickest test coming first, while the two edge styles
// add to whichever was chosen. WS_THICKFRAME with WS_EX_CLIENTEDGE gives SM_CXFRAME plus
// SM_CXEDGE. Callers use the one result for all four sides.
int BorderThickness(DWORD style, DWORD exStyle)
{
    int b = 0;
    if (style & WS_THICKFRAME)
        b = GetSystemMetrics(SM_CXFRAME);
    else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
        b = GetSystemMetrics(SM_CXDLGFRAME);
    else if (style & WS_BORDER)
        b = GetSystemMetrics(SM_CXBORDER);
    if (exStyle & WS_EX_CLIENTEDGE) b += GetSystemMetrics(SM_CXEDGE);
    if (exStyle & WS_EX_STATICEDGE) b += GetSystemMetrics(SM_CXBORDER);
    return b;
}

int CaptionHeight(DWORD style, DWORD exStyle)
{
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME together, so the whole mask is compared. A
    // plain non-zero test would give a caption to a window that has just a border.
    if ((style & WS_CAPTION) != WS_CAPTION) return 0;
    return GetSystemMetrics((exStyle & WS_EX_TOOLWINDOW) ? SM_CYSMCAPTION : SM_CYCAPTION);
}

// Drops the message when the window is null or its destruction has begun. DestroyTree therefore
// calls the window procedure directly for its last two messages.
void SendMessageTo(const WindowPtr& w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (w && !w->destroyed) SendMessageW(w->hwnd, msg, wp, lp);
}

void ReleaseSurface(Window& w)
{
    // The pointer is cleared with the reference, so that the destructor or a later call finds
    // nothing left to release.
    if (w.surface != nullptr) {
        cairo_surface_destroy(w.surface);
        w.surface = nullptr;
    }
}

// True when the top-level window got a new surface, which holds none of what was drawn.
bool EnsureSurface(const WindowPtr& w)
{
    if (w->style & WS_CHILD) return false;
    // A cairo surface is kept at least 1 by 1, so a window of zero width or height still has
    // something a DC can be made on.
    int cx = std::max(1, Width(w->rcWindow)), cy = std::max(1, Height(w->rcWindow));
    // A surface of the right size is kept with its picture. Any change of width or height replaces
    // it, so a pointer from TopLevelSurface must not be held across a resize.
    if (w->surface != nullptr && cairo_image_surface_get_width(w->surface) == cx &&
        cairo_image_surface_get_height(w->surface) == cy)
        return false;
    ReleaseSurface(*w);
    w->surface = PresenterSurface(cx, cy);
    // Without a surface from the presenter the window draws into ordinary memory, so the drawing
    // code works the same either way.
    if (w->surface == nullptr) w->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
    return true;
}

// destroyed: the window goes for good, and the display's keyboard goes to the next one (a
// window merely hidden, as on the way in or out of full screen, leaves the display be).
void ActivateNext(DWORD threadId, HWND leaving, bool destroyed)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    // Only the active window has activation to pass on. For any other window that leaves, the
    // queue stays as it is.
    if (q->active != leaving) return;
    HWND next = nullptr;
    WindowPtr w = FindWindowQuiet(leaving);
    // The owner is preferred, so closing a dialog returns to the window it belongs to, provided
    // that one can be seen and used. Otherwise the loop takes the topmost window of the same
    // thread that is visible, enabled and not marked WS_EX_NOACTIVATE.
    if (w && w->owner != nullptr && IsWindowVisible(w->owner) && IsWindowEnabled(w->owner))
        next = w->owner;
    if (next == nullptr) {
        for (HWND h : TopLevelWindows()) {
            WindowPtr t = FindWindowQuiet(h);
            if (h != leaving && t && t->threadId == threadId && (t->style & WS_VISIBLE) &&
                !(t->style & WS_DISABLED) && !(t->exStyle & WS_EX_NOACTIVATE)) {
                next = h;
                break;
            }
        }
    }
    if (next != nullptr) {
        SetActiveWindow(next);
        if (WindowPtr n = FindWindowQuiet(next); n && destroyed) PresentShow(n, true);
    } else {
        q->active = nullptr;
        if (w) SendMessageTo(w, WM_ACTIVATE, WA_INACTIVE, 0);
        // Taken only after WM_ACTIVATE has been sent, because the handler may call functions that
        // lock g_lock. The test guards against a foreground window that has changed in the
        // meantime.
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_foreground == leaving) g_foreground = nullptr;
    }
}

// Follows parent links, not owners: the climb ends with false at the first window that is not a
// child. A popup is thus not inside the window that owns it. A null window gives false.
bool IsAncestorOrSelf(HWND ancestor, HWND h)
{
    while (h != nullptr) {
        if (h == ancestor) return true;
        WindowPtr w = FindWindowQuiet(h);
        if (!w || !(w->style & WS_CHILD)) return false;
        h = w->parent;
    }
    return false;
}

// Set while the presenter's report of a change is applied, so it is not reported back.
thread_local bool t_fromPresenter = false;

} // namespace

namespace ui_internal {

// Overwrites the whole capacity, not just the current length, since a shorter text leaves the tail
// of a longer earlier one in the buffer. The writes go through a volatile pointer so that the
// compiler may not drop them as stores to memory about to be freed.
void WipeString(std::u16string& s)
{
    volatile char16_t* p = s.data();
    for (size_t i = 0; i < s.capacity(); ++i)
        p[i] = 0;
    s.clear();
}

// Folds only A to Z, by adding 32, so "BUTTON" equals "Button" while letters outside ASCII must
// match exactly. The result does not depend on a locale.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Runs when the last WindowPtr is released. That can be well after DestroyTree took the window out
// of the map, as a caller further up the stack may still hold one.
Window::~Window()
{
    WipeString(text);
    ReleaseSurface(*this);
}

// Returns a shared pointer, so the object stays valid for the caller even if a message handler
// destroys the window meanwhile. A window stays findable during its own destruction, so callers
// that care must test `destroyed`. The last error is left alone.
WindowPtr FindWindowQuiet(HWND hwnd)
{
    if (hwnd == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Windows().find(hwnd);
    return it == Windows().end() ? nullptr : it->second;
}

// The lookup for API entry points that must report a bad handle: like FindWindowQuiet, but a miss
// sets ERROR_INVALID_WINDOW_HANDLE.
WindowPtr FindWindowObject(HWND hwnd)
{
    WindowPtr w = FindWindowQuiet(hwnd);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Returns a copy, so callers can walk it without the lock while handlers create, destroy or
// reorder windows. Each handle has to be looked up again, as its window may be gone by then.
std::vector<HWND> TopLevelWindows()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_topLevels;
}

// Derives the client area, in screen coordinates, from rcWindow and the styles. Were the border 4
// and the caption 20, a window at 100,100 to 500,500 without menu or scroll bars would get the
// client area 104,124 to 496,496. It must be run again whenever one of these inputs changes.
void ComputeClientRect(const WindowPtr& w)
{
    RECT r = w->rcWindow;
    int b = BorderThickness(w->style, w->exStyle);
    InflateRect(&r, -b, -b);
    r.top += CaptionHeight(w->style, w->exStyle) + MenuBarHeight(*w);
    if (w->style & WS_VSCROLL) r.right -= GetSystemMetrics(SM_CXVSCROLL);
    if (w->style & WS_HSCROLL) r.bottom -= GetSystemMetrics(SM_CYHSCROLL);
    // A window smaller than its own frame would give a negative size; it gets an empty client area
    // instead.
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    w->rcClient = r;
}

// Both rectangles of each window are in screen coordinates, so moving a window means shifting all
// its descendants by the same amount. Leaving them behind would break hit tests and clipping.
void OffsetWindowTree(const WindowPtr& w, int dx, int dy)
{
    OffsetRect(&w->rcWindow, dx, dy);
    OffsetRect(&w->rcClient, dx, dy);
    for (HWND c : w->children)
        if (WindowPtr cw = FindWindowQuiet(c)) OffsetWindowTree(cw, dx, dy);
}

// The surface belongs to the top-level window and is shared by all the children inside it. The
// caller gets a borrowed pointer, which EnsureSurface may replace at the next change of size.
cairo_surface_t* TopLevelSurface(const WindowPtr& w)
{
    WindowPtr root = RootOf(w);
    if (!root) return nullptr;
    EnsureSurface(root);
    return root->surface;
}

namespace {
// A group box draws only its frame and title: what lies inside is its parent's background and
// its sibling controls. So even a WS_CLIPCHILDREN parent paints beneath it (else the inside
// stays whatever the surface held: black), and the box draws its frame over that again.
bool IsGroupBox(const WindowPtr& w)
{
    // The button type is a number held in the low style bits, not a flag, so it is compared under
    // BS_TYPEMASK.
    return w->cls && SameName(w->cls->name, u"Button") && (w->style & BS_TYPEMASK) == BS_GROUPBOX;
}

// The shown children lying under part of the window's client area (r, in its client
// coordinates) are to be painted again; with onlyGroupBoxes, the group boxes among them.
void InvalidateChildrenUnder(const WindowPtr& w, const RECT& r, bool onlyGroupBoxes = false)
{
    // The area goes to screen coordinates and then into each child's client coordinates. With the
    // parent's client area at 100,100, r of 0,0 to 50,50 and a child at 120,120 to 180,180 whose
    // client area starts at 122,122, the child gets -2,-2 to 28,28. Negative values mean its frame
    // was hit, which is why frame is passed as true.
    RECT screen = r;
    OffsetRect(&screen, w->rcClient.left, w->rcClient.top);
    for (HWND c : w->children) {
        WindowPtr cw = FindWindowQuiet(c);
        if (!cw || !(cw->style & WS_VISIBLE) || (onlyGroupBoxes && !IsGroupBox(cw))) continue;
        RECT hit;
        if (!IntersectRect(&hit, &screen, &cw->rcWindow)) continue;
        RECT local = hit;
        OffsetRect(&local, -cw->rcClient.left, -cw->rcClient.top);
        InvalidateTree(cw, &local, true, true);
    }
}
} // namespace

// Adds an area in client coordinates, or the whole client area for null, to what the window must
// paint, then does the same for the children under it. Nothing is drawn here; the marks wait for
// WM_PAINT and BeginPaint.
void InvalidateTree(const WindowPtr& w, const RECT* rcClient, bool erase, bool frame)
{
    RECT client{0, 0, Width(w->rcClient), Height(w->rcClient)};
    RECT r = client;
    // An area outside the client area ends the work, unless the frame is to be drawn. In that case
    // the window is still marked, although no client area is added.
    if (rcClient != nullptr && !IntersectRect(&r, rcClient, &client) && !frame) return;
    if (rcClient != nullptr && IsRectEmpty(&r) && !frame) return;
    if (!IsRectEmpty(&r)) {
        // The pending area is a single bounding rectangle: 0,0 to 10,10 joined with 90,90 to
        // 100,100 becomes 0,0 to 100,100. An empty pending area is replaced, so it has no
        // influence on the bounds.
        if (w->hasUpdate && !IsRectEmpty(&w->update))
            UnionRect(&w->update, &w->update, &r);
        else
            w->update = r;
    }
    w->hasUpdate = true;
    // Requests add up until the next paint: a later call without erase or frame does not withdraw
    // an earlier one that asked for it.
    w->erase = w->erase || erase;
    w->frameDirty = w->frameDirty || frame;
    // The parent paints across its children's areas, so they are painted again after it.
    InvalidateChildrenUnder(w, r);
}

bool PaintPending(const WindowPtr& w)
{
    return w->hasUpdate && (w->style & WS_VISIBLE);
}

HWND FindPaintWindow(DWORD threadId)
{
    std::vector<HWND> tops = TopLevelWindows();
    // Pre-order from the bottom of each sibling list: parents paint before their children.
    std::vector<HWND> stack(tops.begin(), tops.end());
    // The vector's end is taken first, and the lists run from top to bottom, so the lowest window
    // comes first. With top-level windows A and B, and B holding c and d, the order is B, d, c, A.
    while (!stack.empty()) {
        HWND h = stack.back();
        stack.pop_back();
        WindowPtr w = FindWindowQuiet(h);
        // Skipping a window skips everything in it, since its children are pushed only further
        // down. Children of a hidden window thus keep their marks but are not offered for
        // painting.
        if (!w || w->threadId != threadId || !(w->style & WS_VISIBLE)) continue;
        if (w->hasUpdate) return h;
        for (HWND c : w->children)
            stack.push_back(c);
    }
    return nullptr;
}

} // namespace ui_internal

// ---------------------------------------------------------------------------------------------
// Classes

ATOM ui_internal::RegisterClassInternal(const WNDCLASSEXW* lpwcx, bool system)
{
    // The size field must match exactly, and a class needs both a name or atom and a window
    // procedure. Negative extra bytes are refused because CreateWindowExW turns the number into an
    // unsigned size.
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) ||
        lpwcx->lpszClassName == nullptr || lpwcx->lpfnWndProc == nullptr || lpwcx->cbWndExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A class given by integer atom is stored without a name. It takes no part in the duplicate
    // check and is found through the atom returned here.
    std::u16string name = IS_INTRESOURCE(lpwcx->lpszClassName)
                              ? std::u16string()
                              : std::u16string(lpwcx->lpszClassName);
    // Held from the duplicate check to the insertion, so two threads cannot both register the same
    // name.
    std::lock_guard<std::mutex> guard(g_lock);
    // A system class reserves its name for every instance, while two other classes may share a
    // name if their instances differ.
    for (const auto& c : g_classes)
        if (!name.empty() && SameName(c->name, name) &&
            (c->system || c->hInstance == lpwcx->hInstance)) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    auto c = std::make_shared<WindowClass>();
    c->name = name;
    c->style = lpwcx->style;
    c->proc = lpwcx->lpfnWndProc;
    c->cbWndExtra = lpwcx->cbWndExtra;
    c->hInstance = lpwcx->hInstance;
    c->hbrBackground = lpwcx->hbrBackground;
    c->hIcon = lpwcx->hIcon;
    c->hCursor = lpwcx->hCursor;
    c->atom = g_nextAtom++;
    c->system = system;
    g_classes.push_back(c);
    return c->atom;
}

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx)
{
    // System classes are entered first, so that a caller's class with one of their names is turned
    // down as a duplicate.
    RegisterSystemClasses();
    return RegisterClassInternal(lpwcx, false);
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance)
{
    std::shared_ptr<WindowClass> c = FindClass(lpClassName);
    // A system class, or one registered by another instance, is reported as if it did not exist.
    if (!c || c->system || c->hInstance != hInstance) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // Every window refers to its class, so the class stays registered while even one window uses
    // it. The check and the removal happen under the same lock.
    for (const auto& [h, w] : Windows())
        if (w->cls == c) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    g_classes.erase(std::remove(g_classes.begin(), g_classes.end(), c), g_classes.end());
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE /*hInstance*/, LPCWSTR lpszClass, WNDCLASSEXW* lpwcx)
{
    // The name written to the result is the caller's own pointer, valid as long as the caller
    // keeps it. The return value is the class atom, which serves as a non-zero BOOL.
    std::shared_ptr<WindowClass> c = FindClass(lpszClass);
    if (!c || lpwcx == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpwcx = WNDCLASSEXW{sizeof(WNDCLASSEXW), c->style,     c->proc,   0,
                         c->cbWndExtra,       c->hInstance, c->hIcon,  c->hCursor,
                         c->hbrBackground,    nullptr,      lpszClass, nullptr};
    return c->atom;
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w || lpClassName == nullptr || nMaxCount <= 0) return 0;
    // One place is kept for the terminator, and the returned count leaves it out: "Button" into a
    // buffer of 4 gives "But" and returns 3.
    int n = std::min<int>(static_cast<int>(w->cls->name.size()), nMaxCount - 1);
    std::copy_n(w->cls->name.data(), n, lpClassName);
    lpClassName[n] = 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam)
{
    // Creation runs in a fixed order: resolve class and parent, fill in the window, enter it in
    // the lists, then send WM_NCCREATE, WM_CREATE and WM_SIZE, and show it last. Handlers may use
    // the handle from the first message on, so the window must be findable before that.
    std::shared_ptr<WindowClass> cls = FindClass(lpClassName);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    if (!(dwStyle & WS_CHILD)) PresenterStartIfWanted();
    WindowPtr parent;
    // The desktop is not in the window map, so naming it as parent is treated like naming none. A
    // child style then fails the next check.
    if (hWndParent != nullptr && hWndParent != kDesktop) {
        parent = FindWindowObject(hWndParent);
        if (!parent) return nullptr;
    }
    if ((dwStyle & WS_CHILD) && !parent) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    std::shared_ptr<MessageQueue> q = CurrentQueue();

    auto w = std::make_shared<Window>();
    w->cls = cls;
    w->proc = cls->proc;
    // WS_VISIBLE is held back until creation is over. ShowWindow then sees a change from hidden to
    // shown and sends WM_SHOWWINDOW, marks the window for painting and tells the presenter.
    w->style = dwStyle & ~WS_VISIBLE;
    w->exStyle = dwExStyle;
    // A window that is neither child nor popup gets a caption whether or not it asked for one.
    // AdjustWindowRectEx adds the same style, so sizes computed there agree with the frame made
    // here.
    if (!(dwStyle & (WS_CHILD | WS_POPUP))) w->style |= WS_CAPTION | WS_CLIPSIBLINGS;
    w->hInstance = hInstance;
    w->extra.assign(static_cast<size_t>(cls->cbWndExtra), 0);
    // The window belongs to the thread that creates it. DestroyWindow, SetFocus and
    // SetActiveWindow later compare against this thread.
    w->queue = q;
    w->threadId = q->threadId;
    if (dwStyle & WS_CHILD) {
        w->parent = parent->hwnd;
        // For a child the menu argument carries its control id; for other windows it is a menu,
        // kept only if IsMenu accepts it.
        w->id = reinterpret_cast<LONG_PTR>(hMenu);
    } else {
        if (parent) {
            // The owner is the top-level window around the given one, so a dialog opened from a
            // button is owned by the frame that holds the button.
            WindowPtr root = RootOf(parent);
            w->owner = root ? root->hwnd : nullptr;
        }
        w->menu = IsMenu(hMenu) ? hMenu : nullptr;
    }
    // X alone decides for both coordinates, and the width alone for both sizes; a default in Y or
    // in the height by itself is not replaced.
    if (X == CW_USEDEFAULT) X = Y = 100;
    if (nWidth == CW_USEDEFAULT) nWidth = nHeight = 400;
    int ox = 0, oy = 0;
    if (dwStyle & WS_CHILD) {
        ox = parent->rcClient.left;
        oy = parent->rcClient.top;
    }
    // A child's position counts from its parent's client area. With that at 104,124, a child at
    // 10,5 sized 80 by 20 gets the screen rectangle 114,129 to 194,149. Negative sizes become
    // zero.
    w->rcWindow = RECT{ox + X, oy + Y, ox + X + std::max(0, nWidth), oy + Y + std::max(0, nHeight)};
    ComputeClientRect(w);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        w->hwnd = reinterpret_cast<HWND>(g_nextHandle);
        g_nextHandle += 4;
        Windows()[w->hwnd] = w;
        // A new child goes to the end of its siblings, which is the bottom of their order, while a
        // new top-level window goes to the front.
        if (dwStyle & WS_CHILD)
            parent->children.push_back(w->hwnd);
        else
            g_topLevels.insert(g_topLevels.begin(), w->hwnd);
    }
    EnsureSurface(w);
    if (!(dwStyle & WS_CHILD)) StartDdeListener();

    // Lives on the stack, so handlers may use the pointer only during the two creation messages.
    // Position and size are those after the defaults were filled in; the style is the caller's,
    // still with WS_VISIBLE.
    CREATESTRUCTW cs{lpParam,
                     hInstance,
                     hMenu,
                     hWndParent,
                     nHeight,
                     nWidth,
                     Y,
                     X,
                     static_cast<LONG>(dwStyle),
                     lpWindowName,
                     lpClassName,
                     dwExStyle};
    HWND h = w->hwnd;
    // The handler may have destroyed the window itself. The local `w` keeps the object alive so
    // the flag can still be read, and DestroyWindow is called only if that has not happened.
    if (!SendMessageW(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) || w->destroyed) {
        if (!w->destroyed) DestroyWindow(h);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (SendMessageW(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1 || w->destroyed) {
        if (!w->destroyed) DestroyWindow(h);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    w->created = true;
    // A framed window gets WM_SIZE and WM_MOVE once more when it is first shown; ShowWindow reads
    // and clears this.
    w->needSize = !(dwStyle & (WS_CHILD | WS_POPUP));
    SendMessageW(
        h, WM_SIZE, SIZE_RESTORED,
        MAKELPARAM(static_cast<WORD>(Width(w->rcClient)), static_cast<WORD>(Height(w->rcClient))));
    if (dwStyle & WS_VISIBLE) {
        if (dwStyle & WS_CHILD)
            ShowWindow(h, SW_SHOWNA);
        else
            ShowWindow(h, (dwExStyle & WS_EX_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    }
    // Any of the messages above may have ended the window, and then the caller must not receive a
    // dead handle.
    return IsWindow(h) ? h : nullptr;
}

namespace {

// The parent paints again where a child was; `screen` is that place in screen coordinates.
void RepaintUnder(const WindowPtr& parent, RECT screen)
{
    // Marking the parent also marks the siblings that lie under the place, through InvalidateTree,
    // so overlapped controls come back as well.
    OffsetRect(&screen, -parent->rcClient.left, -parent->rcClient.top);
    InvalidateTree(parent, &screen, true, false);
}

// A window that is no longer seen (destroyed, or hidden): a child's place is painted again by its
// parent, a top-level window hands activation on.
void LeaveScreen(const WindowPtr& w, bool destroyed)
{
    if (w->style & WS_CHILD) {
        if (WindowPtr p = FindWindowQuiet(w->parent)) RepaintUnder(p, w->rcWindow);
    } else {
        ActivateNext(w->threadId, w->hwnd, destroyed);
    }
}

void DestroyTree(const WindowPtr& w)
{
    // Handlers may call DestroyWindow on a window already going down, and this stops a second
    // pass. Setting the flag before any message makes IsWindow answer false from here on, although
    // the window stays in the map to the end.
    if (w->destroyed) return;
    w->destroyed = true;
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    // Owned popups go first, as they belong to the window.
    if (!(w->style & WS_CHILD))
        for (HWND h : TopLevelWindows()) {
            WindowPtr o = FindWindowQuiet(h);
            if (o && o->owner == w->hwnd && !o->destroyed) DestroyTree(o);
        }
    // A parent hears WM_DESTROY before its children do, and WM_NCDESTROY only after they are gone.
    // The handle still resolves during both, so a handler can read its window data.
    CallWindowProcW(w->proc, w->hwnd, WM_DESTROY, 0, 0);
    // Copied because every child removes itself from w->children at the end of its own
    // destruction.
    std::vector<HWND> children = w->children;
    for (HWND c : children)
        if (WindowPtr cw = FindWindowQuiet(c)) DestroyTree(cw);
    if (q->focus != nullptr && IsAncestorOrSelf(w->hwnd, q->focus)) q->focus = nullptr;
    if (q->capture == w->hwnd) q->capture = nullptr;
    if (q->mouseTracked == w->hwnd) q->mouseTracked = nullptr;
    // Timers of the window are taken out, so the queue holds none that would fire for a handle no
    // longer in use.
    q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                   [&](const Timer& t) { return t.hwnd == w->hwnd; }),
                    q->timers.end());
    CallWindowProcW(w->proc, w->hwnd, WM_NCDESTROY, 0, 0);
    // The menu bar goes with its window.
    if (!(w->style & WS_CHILD) && w->menu != nullptr) DestroyMenu(w->menu);
    PresentDestroy(w);
    // Everything that can run foreign code is done by now, so the lock can be held while the
    // window leaves the lists.
    std::lock_guard<std::mutex> guard(g_lock);
    if (w->style & WS_CHILD) {
        // Reads the map directly, since FindWindowQuiet would try to take the lock already held
        // here.
        auto it = Windows().find(w->parent);
        if (it != Windows().end()) {
            auto& ch = it->second->children;
            ch.erase(std::remove(ch.begin(), ch.end(), w->hwnd), ch.end());
        }
    } else {
        g_topLevels.erase(std::remove(g_topLevels.begin(), g_topLevels.end(), w->hwnd),
                          g_topLevels.end());
        if (g_foreground == w->hwnd) g_foreground = nullptr;
    }
    Windows().erase(w->hwnd);
}

} // namespace

BOOL DestroyWindow(HWND hWnd)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    // Only the creating thread may destroy a window: DestroyTree clears focus, capture and timers
    // in the calling thread's queue, which must be the window's own.
    if (w->threadId != CurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (w->destroyed) return TRUE;
    // Activation moves on, or the parent is marked, before destruction starts, while the window
    // and its owner can still be looked up.
    if (w->style & WS_VISIBLE) {
        if (!(w->style & WS_CHILD)) w->style &= ~WS_VISIBLE;
        LeaveScreen(w, true);
    }
    DestroyTree(w);
    return TRUE;
}

BOOL IsWindow(HWND hWnd)
{
    // False from the moment destruction begins, even though the map still holds the window for its
    // last messages.
    WindowPtr w = FindWindowQuiet(hWnd);
    return w && !w->destroyed ? TRUE : FALSE;
}

BOOL IsChild(HWND hWndParent, HWND hWnd)
{
    // A window is not its own child, and an owned popup is not a child of its owner.
    return hWnd != hWndParent && IsAncestorOrSelf(hWndParent, hWnd) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Window data

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return 0;
    // Negative indexes name fixed fields; zero and above are byte offsets into the extra bytes the
    // class asked for.
    switch (nIndex) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->hInstance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
    case GWLP_ID: return w->id;
    // Going through LONG keeps the sign, so a style with the top bit set, such as WS_POPUP, comes
    // back as a negative number.
    case GWL_STYLE: return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(static_cast<LONG>(w->exStyle));
    case GWLP_USERDATA: return w->userData;
    default: break;
    }
    // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, offsets 0 to 8 are
    // valid and 9 is not. memcpy then reads it from any offset, aligned or not.
    if (nIndex < 0 || static_cast<size_t>(nIndex) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR v;
    std::memcpy(&v, w->extra.data() + nIndex, sizeof v);
    return v;
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return 0;
    // The previous value is fetched first because it is the return value. It may legitimately be
    // zero, so zero alone does not tell a failure.
    LONG_PTR old = GetWindowLongPtrW(hWnd, nIndex);
    switch (nIndex) {
    case GWLP_WNDPROC:
        if (w->threadId != CurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
        return old;
    case GWLP_HINSTANCE: w->hInstance = reinterpret_cast<HINSTANCE>(dwNewLong); return old;
    case GWLP_HWNDPARENT:
        // For a child the value is ignored and its parent stays; SetParent does that work, as the
        // sibling lists have to change with it.
        if (!(w->style & WS_CHILD)) w->owner = reinterpret_cast<HWND>(dwNewLong);
        return old;
    case GWLP_ID: w->id = dwNewLong; return old;
    // Only stores the bits. The client area follows a changed border or caption when SetWindowPos
    // is called with SWP_FRAMECHANGED.
    case GWL_STYLE: w->style = static_cast<DWORD>(dwNewLong); return old;
    case GWL_EXSTYLE:
        w->exStyle = static_cast<DWORD>(dwNewLong);
        // Taking WS_EX_LAYERED away discards the layered attributes, so they do not come back if
        // the style is set again.
        if ((static_cast<DWORD>(old) & WS_EX_LAYERED) && !(w->exStyle & WS_EX_LAYERED))
            ForgetLayeredAttributes(w);
        return old;
    case GWLP_USERDATA: w->userData = dwNewLong; return old;
    default: break;
    }
    if (nIndex < 0 || static_cast<size_t>(nIndex) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    std::memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
    return old;
}

LONG GetWindowLongW(HWND hWnd, int nIndex)
{
    return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
}

LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong)
{
    return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

namespace {
// An integer name is kept as a string of that one character, the form SetPropW stores. String
// names must match exactly, case included, unlike class names.
bool SamePropName(LPCWSTR a, const std::u16string& stored)
{
    if (IS_INTRESOURCE(a))
        return stored.size() == 1 &&
               stored[0] == static_cast<char16_t>(reinterpret_cast<UINT_PTR>(a)) + 0;
    return stored == View(a);
}
} // namespace

// A known name gets its value replaced, so each name occurs once in the list. The window only
// stores the handle and does not take charge of freeing it.
BOOL SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w || lpString == nullptr) return FALSE;
    for (auto& [name, value] : w->props)
        if (SamePropName(lpString, name)) {
            value = hData;
            return TRUE;
        }
    std::u16string name =
        IS_INTRESOURCE(lpString)
            ? std::u16string(1, static_cast<char16_t>(reinterpret_cast<UINT_PTR>(lpString)))
            : std::u16string(lpString);
    w->props.emplace_back(std::move(name), hData);
    return TRUE;
}

HANDLE GetPropW(HWND hWnd, LPCWSTR lpString)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    if (!w || lpString == nullptr) return nullptr;
    for (auto& [name, value] : w->props)
        if (SamePropName(lpString, name)) return value;
    return nullptr;
}

// Hands the stored value back so that its owner can release it, or nullptr when there is no such
// name.
HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    if (!w || lpString == nullptr) return nullptr;
    for (auto it = w->props.begin(); it != w->props.end(); ++it)
        if (SamePropName(lpString, it->first)) {
            HANDLE v = it->second;
            w->props.erase(it);
            return v;
        }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Text

int GetWindowTextLengthW(HWND hWnd)
{
    // Asks the window by message, so a control that keeps its text in its own way gives its own
    // answer.
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    if (lpString == nullptr || nMaxCount <= 0) return 0;
    // The buffer is made an empty string before the handle is checked, so a failed call still
    // leaves the caller valid text.
    lpString[0] = 0;
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                         reinterpret_cast<LPARAM>(lpString)));
}

int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    if (lpString == nullptr || nMaxCount <= 0) return 0;
    std::memset(lpString, 0, 1);
    int len = GetWindowTextLengthW(hWnd);
    if (len <= 0) return 0;
    // The text may be a password: every temporary copy is wiped.
    std::u16string wide(static_cast<size_t>(len) + 1, u'\0');
    int n = GetWindowTextW(hWnd, wide.data(), len + 1);
    // The first call only measures and the second converts. A count of zero or less leaves the
    // narrow copy empty, and the caller receives an empty string.
    int cb = WideCharToMultiByte(CP_ACP, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(std::max(cb, 0)), '\0');
    if (cb > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), n, narrow.data(), cb, nullptr, nullptr);
    // Cut at a character boundary so the copy stays valid text.
    size_t keep = std::min(narrow.size(), static_cast<size_t>(nMaxCount - 1));
    // Bytes of the form 10xxxxxx continue a UTF-8 character, and the cut moves back until it
    // stands before a lead byte. For the bytes 61 C3 A9 and a buffer of 3, keep starts at 2, finds
    // A9 there, drops to 1, and the result is the single letter 61.
    while (keep > 0 && keep < narrow.size() &&
           (static_cast<unsigned char>(narrow[keep]) & 0xC0) == 0x80)
        --keep;
    std::memcpy(lpString, narrow.data(), keep);
    lpString[keep] = '\0';
    // Written through volatile, like in WipeString, so the clearing is not optimised away just
    // before the string is freed.
    volatile char* pn = narrow.data();
    for (size_t i = 0; i < narrow.size(); ++i)
        pn[i] = 0;
    WipeString(wide);
    return static_cast<int>(keep);
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return static_cast<BOOL>(SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)));
}

// ---------------------------------------------------------------------------------------------
// Relations

HWND GetParent(HWND hWnd)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return nullptr;
    // A popup answers with its owner; a framed window answers null even when it has an owner,
    // which GetWindow with GW_OWNER still tells.
    if (w->style & WS_CHILD) return w->parent;
    return (w->style & WS_POPUP) ? w->owner : nullptr;
}

HWND SetParent(HWND hWndChild, HWND hWndNewParent)
{
    WindowPtr w = FindWindowObject(hWndChild);
    WindowPtr p = FindWindowObject(hWndNewParent);
    // The caller must have set WS_CHILD beforehand. The window goes to the top of its new
    // siblings, and its screen rectangle stays as it was until someone moves it.
    if (!w || !p || !(w->style & WS_CHILD)) return nullptr;
    HWND old = w->parent;
    WindowPtr op = FindWindowQuiet(old);
    bool wasTopLevel = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (op)
            op->children.erase(std::remove(op->children.begin(), op->children.end(), hWndChild),
                               op->children.end());
        // A top-level window given the child style and a parent (a frame taken into a control's
        // window) is one no longer: left among the top-level windows, it would be painted and
        // shown as a tree of its own, before or over the parent that now holds it.
        auto top = std::find(g_topLevels.begin(), g_topLevels.end(), hWndChild);
        if (top != g_topLevels.end()) {
            g_topLevels.erase(top);
            wasTopLevel = true;
            if (g_foreground == hWndChild) g_foreground = nullptr;
        }
        p->children.insert(p->children.begin(), hWndChild);
        w->parent = hWndNewParent;
    }
    if (wasTopLevel) {
        // Its picture is its new root's from now on.
        PresentDestroy(w);
        ReleaseSurface(*w);
        InvalidateTree(w, nullptr, true, true);
    }
    // A window that was top-level had the desktop as its parent, so that is returned as the
    // previous one.
    return wasTopLevel ? kDesktop : old;
}

HWND GetWindow(HWND hWnd, UINT uCmd)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return nullptr;
    if (uCmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (uCmd == GW_OWNER) return (w->style & WS_CHILD) ? nullptr : w->owner;
    std::vector<HWND> siblings;
    if (w->style & WS_CHILD) {
        WindowPtr p = FindWindowQuiet(w->parent);
        if (p) siblings = p->children;
    } else {
        siblings = TopLevelWindows();
    }
    // The iterator is at the end when the window is not in its sibling list, so the next and
    // previous cases test for that before stepping. "Next" means one lower in the order.
    auto it = std::find(siblings.begin(), siblings.end(), hWnd);
    switch (uCmd) {
    case GW_HWNDFIRST: return siblings.empty() ? nullptr : siblings.front();
    case GW_HWNDLAST: return siblings.empty() ? nullptr : siblings.back();
    case GW_HWNDNEXT: return it == siblings.end() || it + 1 == siblings.end() ? nullptr : *(it + 1);
    case GW_HWNDPREV: return it == siblings.end() || it == siblings.begin() ? nullptr : *(it - 1);
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
}

HWND GetAncestor(HWND hWnd, UINT gaFlags)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return nullptr;
    if (gaFlags == GA_PARENT) return (w->style & WS_CHILD) ? w->parent : kDesktop;
    WindowPtr root = RootOf(w);
    if (gaFlags == GA_ROOT) return root->hwnd;
    // Flags other than GA_PARENT and GA_ROOT arrive here and climb from owner to owner. An owner
    // already gone ends the climb at the last window found.
    while (root && root->owner != nullptr) {
        WindowPtr o = FindWindowQuiet(root->owner);
        if (!o) break;
        root = o;
    }
    return root ? root->hwnd : nullptr;
}

HWND GetDesktopWindow()
{
    return kDesktop;
}

HWND GetTopWindow(HWND hWnd)
{
    if (hWnd == nullptr || hWnd == kDesktop) {
        std::vector<HWND> tops = TopLevelWindows();
        return tops.empty() ? nullptr : tops.front();
    }
    return GetWindow(hWnd, GW_CHILD);
}

HWND FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow)
{
    std::vector<HWND> list;
    if (hWndParent == nullptr || hWndParent == kDesktop)
        list = TopLevelWindows();
    else if (WindowPtr p = FindWindowObject(hWndParent))
        list = p->children;
    // The search begins after the given child, so a caller can pass each result back in to get the
    // next match. A child that is not in the list leaves `started` false, and nothing is found.
    bool started = hWndChildAfter == nullptr;
    for (HWND h : list) {
        if (!started) {
            started = h == hWndChildAfter;
            continue;
        }
        WindowPtr w = FindWindowQuiet(h);
        if (!w) continue;
        if (lpszClass != nullptr && !IS_INTRESOURCE(lpszClass) &&
            !SameName(w->cls->name, View(lpszClass)))
            continue;
        // Compares the stored text without sending a message; a null class or title matches
        // everything.
        if (lpszWindow != nullptr && w->text != View(lpszWindow)) continue;
        return h;
    }
    return nullptr;
}

namespace {
// A static control answers the hit test "transparent" unless it asks for clicks (SS_NOTIFY),
// and so does a group box: a point on it, and on none of its children, belongs to the window
// beneath it (the radio buttons a group box frames, made after it and so below it).
bool TransparentToMouse(const WindowPtr& w)
{
    if (!w->cls) return false;
    if (SameName(w->cls->name, u"Button")) return IsGroupBox(w);
    return (w->style & SS_NOTIFY) == 0 && SameName(w->cls->name, u"Static");
}

// Searches the siblings from the top down and goes into the first visible one that contains the
// point. If the result is that child itself and it lets the mouse through, the search goes on
// below it; a hit on something inside it still counts.
HWND DeepestAt(const WindowPtr& w, POINT pt)
{
    for (HWND c : w->children) {
        WindowPtr cw = FindWindowQuiet(c);
        if (!cw || !(cw->style & WS_VISIBLE) || !PtInRect(&cw->rcWindow, pt)) continue;
        HWND hit = DeepestAt(cw, pt);
        if (hit == c && TransparentToMouse(cw)) continue;
        return hit;
    }
    return w->hwnd;
}
} // namespace

HWND ui_internal::DeepestWindowAt(HWND root, POINT pt)
{
    WindowPtr w = FindWindowQuiet(root);
    return w ? DeepestAt(w, pt) : nullptr;
}

HWND WindowFromPoint(POINT Point)
{
    // The first visible top-level window around the point takes it, so windows lower in the order
    // are not tried.
    for (HWND h : TopLevelWindows()) {
        WindowPtr w = FindWindowQuiet(h);
        if (w && (w->style & WS_VISIBLE) && PtInRect(&w->rcWindow, Point))
            return DeepestAt(w, Point);
    }
    return nullptr;
}

HWND ChildWindowFromPoint(HWND hWndParent, POINT Point)
{
    WindowPtr p = FindWindowObject(hWndParent);
    if (!p) return nullptr;
    POINT s{Point.x + p->rcClient.left, Point.y + p->rcClient.top};
    // Looks only at direct children, and unlike WindowFromPoint it also returns hidden ones and
    // ones that let the mouse through.
    for (HWND c : p->children) {
        WindowPtr cw = FindWindowQuiet(c);
        if (cw && PtInRect(&cw->rcWindow, s)) return c;
    }
    RECT client{0, 0, Width(p->rcClient), Height(p->rcClient)};
    return PtInRect(&client, Point) ? hWndParent : nullptr;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (lpdwProcessId != nullptr) *lpdwProcessId = w ? 1 : 0;
    return w ? w->threadId : 0;
}

// ---------------------------------------------------------------------------------------------
// Geometry

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    if (lpRect == nullptr) return FALSE;
    if (hWnd == kDesktop) {
        // The desktop has no window object, so its rectangle is that of the monitor holding the
        // screen origin, or the primary one.
        MONITORINFO mi{sizeof mi, {}, {}, 0};
        GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi);
        *lpRect = mi.rcMonitor;
        return TRUE;
    }
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    *lpRect = w->rcWindow;
    return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect)
{
    if (lpRect == nullptr) return FALSE;
    if (hWnd == kDesktop) return GetWindowRect(hWnd, lpRect);
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    *lpRect = RECT{0, 0, Width(w->rcClient), Height(w->rcClient)};
    return TRUE;
}

BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint)
{
    // The desktop's client coordinates are screen coordinates already, so the point stays
    // unchanged.
    if (hWnd == kDesktop) return TRUE;
    WindowPtr w = FindWindowObject(hWnd);
    if (!w || lpPoint == nullptr) return FALSE;
    lpPoint->x += w->rcClient.left;
    lpPoint->y += w->rcClient.top;
    return TRUE;
}

BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint)
{
    if (hWnd == kDesktop) return TRUE;
    WindowPtr w = FindWindowObject(hWnd);
    if (!w || lpPoint == nullptr) return FALSE;
    lpPoint->x -= w->rcClient.left;
    lpPoint->y -= w->rcClient.top;
    return TRUE;
}

// Shifts points from one client area to another, null meaning the screen. From an origin of
// 104,124 to one of 50,60 the shift is 54,64, and 10,10 becomes 64,74. A RECT can be passed as two
// points.
int MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints)
{
    POINT a{0, 0}, b{0, 0};
    if (hWndFrom != nullptr && !ClientToScreen(hWndFrom, &a)) return 0;
    if (hWndTo != nullptr && !ClientToScreen(hWndTo, &b)) return 0;
    int dx = a.x - b.x, dy = a.y - b.y;
    for (UINT i = 0; i < cPoints; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    // A shift of zero returns 0, just as a failure does. Clearing the error lets the caller tell
    // the two apart.
    SetLastError(ERROR_SUCCESS);
    return MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy));
}

// Goes from client area to window, the reverse of ComputeClientRect with the same border and
// caption rules. Menu bar and scroll bars are not added, so a caller has to allow for them.
BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL /*bMenu*/, DWORD dwExStyle)
{
    if (lpRect == nullptr) return FALSE;
    if (!(dwStyle & (WS_CHILD | WS_POPUP))) dwStyle |= WS_CAPTION;
    int b = BorderThickness(dwStyle, dwExStyle);
    InflateRect(lpRect, b, b);
    lpRect->top -= CaptionHeight(dwStyle, dwExStyle);
    return TRUE;
}

BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    WindowPtr parent = (w->style & WS_CHILD) ? FindWindowQuiet(w->parent) : nullptr;
    RECT old = w->rcWindow;
    RECT oldClient = w->rcClient;
    int ox = parent ? parent->rcClient.left : 0, oy = parent ? parent->rcClient.top : 0;
    RECT r = old;
    // The given position counts from the parent's client area, or from the screen for a top-level
    // window. The rectangle is shifted as a whole, so its size survives when SWP_NOSIZE is set.
    if (!(uFlags & SWP_NOMOVE)) OffsetRect(&r, ox + X - r.left, oy + Y - r.top);
    if (!(uFlags & SWP_NOSIZE)) {
        r.right = r.left + std::max(0, cx);
        r.bottom = r.top + std::max(0, cy);
    }
    bool moved = r.left != old.left || r.top != old.top;
    bool sized = Width(r) != Width(old) || Height(r) != Height(old);
    // Moves the window and everything in it first; the new size is stored after that, as children
    // do not change size with their parent.
    if (moved) OffsetWindowTree(w, r.left - old.left, r.top - old.top);
    w->rcWindow = r;
    if (sized || (uFlags & SWP_FRAMECHANGED)) {
        // A changed frame can move the client origin inside the window, and the children keep
        // their place relative to it. If the client top goes from 124 to 104 because the caption
        // went, dy is -20 and each child's tree moves up by 20.
        POINT origin{w->rcClient.left, w->rcClient.top};
        ComputeClientRect(w);
        int dx = w->rcClient.left - origin.x, dy = w->rcClient.top - origin.y;
        if (dx != 0 || dy != 0)
            for (HWND c : w->children)
                if (WindowPtr cw = FindWindowQuiet(c)) OffsetWindowTree(cw, dx, dy);
    }
    if (!(uFlags & SWP_NOZORDER) && !parent &&
        (hWndInsertAfter == HWND_TOPMOST || hWndInsertAfter == HWND_NOTOPMOST)) {
        DWORD before = w->exStyle;
        if (hWndInsertAfter == HWND_TOPMOST)
            w->exStyle |= WS_EX_TOPMOST;
        else
            w->exStyle &= ~WS_EX_TOPMOST;
        // The presenter hears of the topmost state only when it changed.
        if (before != w->exStyle) PresentKeepAbove(w);
    }
    if (!(uFlags & SWP_NOZORDER)) {
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<HWND>* list = &g_topLevels;
        if (parent) list = &parent->children;
        // The window is taken out before the reference window is looked up, since erasing shifts
        // positions and invalidates iterators. It goes directly below hWndInsertAfter, or to the
        // bottom if that is not among its siblings.
        auto it = std::find(list->begin(), list->end(), hWnd);
        if (it != list->end()) {
            list->erase(it);
            if (hWndInsertAfter == HWND_BOTTOM)
                list->push_back(hWnd);
            else if (hWndInsertAfter == HWND_TOP || hWndInsertAfter == HWND_TOPMOST ||
                     hWndInsertAfter == HWND_NOTOPMOST)
                list->insert(list->begin(), hWnd);
            else {
                auto after = std::find(list->begin(), list->end(), hWndInsertAfter);
                list->insert(after == list->end() ? list->end() : after + 1, hWnd);
            }
        }
    }
    // A new surface starts black: everything in the window is drawn again, whatever the flags
    // say (a frame the window manager sized shows no unpainted band).
    const bool fresh = !(w->style & WS_CHILD) && EnsureSurface(w);
    // A change that came from the presenter is not sent back to it, or each side would answer the
    // other.
    if ((moved || sized || (uFlags & SWP_FRAMECHANGED)) && !t_fromPresenter) PresentGeometry(w);
    if (moved || sized || (uFlags & SWP_FRAMECHANGED)) {
        if (parent && (w->style & WS_VISIBLE)) {
            // The old place is marked as well as the window at its new one, otherwise a moved
            // child would leave its picture behind.
            RepaintUnder(parent, old);
        }
        if (!(uFlags & SWP_NOREDRAW) || fresh) InvalidateTree(w, nullptr, true, true);
        // Sent after all rectangles are final, so a handler that asks for its position gets the
        // new one. The coordinates are relative to the parent's client area.
        if (moved)
            SendMessageTo(w, WM_MOVE, 0,
                          MAKELPARAM(static_cast<WORD>(w->rcClient.left - ox),
                                     static_cast<WORD>(w->rcClient.top - oy)));
        // The client size is compared too, because a frame change can alter it while the outer
        // size stays the same.
        if (sized || Width(oldClient) != Width(w->rcClient) ||
            Height(oldClient) != Height(w->rcClient))
            SendMessageTo(w, WM_SIZE, (w->style & WS_MAXIMIZE) ? SIZE_MAXIMIZED : SIZE_RESTORED,
                          MAKELPARAM(static_cast<WORD>(Width(w->rcClient)),
                                     static_cast<WORD>(Height(w->rcClient))));
    }
    // Showing comes last, so a window appears at its new place and size.
    if (uFlags & SWP_SHOWWINDOW)
        ShowWindow(hWnd, (uFlags & SWP_NOACTIVATE) || (w->style & WS_CHILD) ? SW_SHOWNA : SW_SHOW);
    else if (uFlags & SWP_HIDEWINDOW)
        ShowWindow(hWnd, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight,
                        SWP_NOZORDER | SWP_NOACTIVATE | (bRepaint ? 0 : SWP_NOREDRAW));
}

// Maximising, minimising and restoring for ShowWindow.
static void ChangeSizeState(const WindowPtr& w, int nCmdShow)
{
    HWND hwnd = w->hwnd;
    const bool child = (w->style & WS_CHILD) != 0;
    RECT now{};
    GetWindowRect(hwnd, &now);
    // SetWindowPos takes a child's position in the parent's client coordinates, so the rectangle
    // to be restored later is saved in that form.
    if (child) MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&now), 2);
    if (nCmdShow == SW_MAXIMIZE) {
        // Saved only on the way into the maximised state; maximising twice would otherwise replace
        // the normal place with the maximised one.
        if (!(w->style & WS_MAXIMIZE)) w->rcRestore = now;
        RECT r{};
        if (child) {
            GetClientRect(GetParent(hwnd), &r);
        } else {
            MONITORINFO mi{};
            mi.cbSize = sizeof(mi);
            GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
            r = mi.rcWork;
        }
        // The style changes before SetWindowPos, which reads it to choose between SIZE_MAXIMIZED
        // and SIZE_RESTORED.
        w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
        SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        return;
    }
    if (nCmdShow == SW_MINIMIZE) {
        if (w->style & WS_MINIMIZE) return;
        // Minimising is a state and a message only; the rectangles stay as they are, which is what
        // restoring relies on below.
        w->style |= WS_MINIMIZE;
        SendMessageW(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
        return;
    }
    const bool wasMaximized = (w->style & WS_MAXIMIZE) != 0;
    if (!(w->style & (WS_MAXIMIZE | WS_MINIMIZE))) return;
    w->style &= ~(WS_MAXIMIZE | WS_MINIMIZE);
    if (wasMaximized) {
        const RECT& r = w->rcRestore;
        SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    } else {
        RECT rc{};
        GetClientRect(hwnd, &rc);
        // The rectangle did not change while minimised, so SetWindowPos would see no new size and
        // send nothing; the message is sent here.
        SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(rc.right, rc.bottom));
    }
}

// Returns whether the window was visible before, not whether the call worked. Hiding ends in
// LeaveScreen; showing marks the tree for painting, tells the presenter, and activates a top-level
// window unless the command or its style forbids it.
BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    BOOL wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
    if (nCmdShow == SW_MAXIMIZE || nCmdShow == SW_MINIMIZE || nCmdShow == SW_RESTORE ||
        nCmdShow == SW_SHOWNORMAL)
        ChangeSizeState(w, nCmdShow);
    if (nCmdShow == SW_HIDE) {
        if (!wasVisible) return FALSE;
        SendMessageTo(w, WM_SHOWWINDOW, FALSE, 0);
        w->style &= ~WS_VISIBLE;
        PresentHide(w);
        std::shared_ptr<MessageQueue> q = CurrentQueue();
        // A hidden window must not hold the keyboard. The focus is cleared before activation moves
        // on, so WM_KILLFOCUS reaches the old control first.
        if (q->focus != nullptr && IsAncestorOrSelf(hWnd, q->focus)) SetFocus(nullptr);
        LeaveScreen(w, false);
        return wasVisible;
    }
    if (!wasVisible) {
        SendMessageTo(w, WM_SHOWWINDOW, TRUE, 0);
        // Set after WM_SHOWWINDOW, so a handler of that message still sees the window as hidden.
        w->style |= WS_VISIBLE;
        InvalidateTree(w, nullptr, true, true);
        if (w->needSize && !(w->style & WS_CHILD)) {
            // A frame lays out the bars and panes it made after its creation now.
            SendMessageTo(w, WM_SIZE, (w->style & WS_MAXIMIZE) ? SIZE_MAXIMIZED : SIZE_RESTORED,
                          MAKELPARAM(static_cast<WORD>(Width(w->rcClient)),
                                     static_cast<WORD>(Height(w->rcClient))));
            SendMessageTo(w, WM_MOVE, 0,
                          MAKELPARAM(static_cast<WORD>(w->rcClient.left),
                                     static_cast<WORD>(w->rcClient.top)));
        }
        w->needSize = false;
    }
    bool activate =
        nCmdShow != SW_SHOWNA && nCmdShow != SW_SHOWNOACTIVATE && !(w->exStyle & WS_EX_NOACTIVATE);
    // A window already visible and not to be activated needs nothing from the presenter.
    if (!wasVisible || activate) PresentShow(w, activate);
    if (!(w->style & WS_CHILD) && activate) SetActiveWindow(hWnd);
    return wasVisible;
}

BOOL IsZoomed(HWND hWnd)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    return w && (w->style & WS_MAXIMIZE) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hWnd)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    return w && (w->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    return w && VisibleChain(w) ? TRUE : FALSE;
}

BOOL BringWindowToTop(HWND hWnd)
{
    return SetWindowPos(hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

// ---------------------------------------------------------------------------------------------
// Enabling, focus and activation

BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
    if (bEnable && wasDisabled) {
        w->style &= ~WS_DISABLED;
        SendMessageTo(w, WM_ENABLE, TRUE, 0);
        InvalidateTree(w, nullptr, true, true);
    } else if (!bEnable && !wasDisabled) {
        w->style |= WS_DISABLED;
        std::shared_ptr<MessageQueue> q = CurrentQueue();
        // The focus may be on a child of the disabled window, so the whole chain is tested and not
        // just the window itself.
        if (q->focus != nullptr && IsAncestorOrSelf(hWnd, q->focus)) SetFocus(nullptr);
        SendMessageTo(w, WM_ENABLE, FALSE, 0);
        InvalidateTree(w, nullptr, true, true);
    }
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hWnd)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

HWND SetFocus(HWND hWnd)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    HWND old = q->focus;
    if (hWnd != nullptr) {
        WindowPtr w = FindWindowObject(hWnd);
        if (!w) return nullptr;
        if (w->threadId != q->threadId || (w->style & WS_DISABLED)) return nullptr;
        // Focus lies within the active window, so a visible root that is not active is activated
        // first.
        WindowPtr root = RootOf(w);
        if (root && root->hwnd != q->active && (root->style & WS_VISIBLE))
            SetActiveWindow(root->hwnd);
        // Read again because the WM_ACTIVATE handlers may have moved the focus themselves.
        old = q->focus;
    }
    if (old == hWnd) return old;
    // Stored before the messages go out, so a handler that calls GetFocus sees the new state.
    q->focus = hWnd;
    // Every focus change passes here: the one place that knows where the keyboard went.
    if (hWnd != nullptr)
        if (WindowPtr root = RootOf(FindWindowQuiet(hWnd))) root->lastFocus = hWnd;
    if (old != nullptr && IsWindow(old))
        SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    // The WM_KILLFOCUS handler may have set the focus elsewhere. That nested call sent its own
    // messages, so this one must not announce a focus that no longer holds; the same goes for the
    // event after WM_SETFOCUS.
    if (hWnd != nullptr && q->focus == hWnd) {
        SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
        if (q->focus == hWnd) NotifyWinEvent(EVENT_OBJECT_FOCUS, hWnd, OBJID_CLIENT, CHILDID_SELF);
    }
    return old;
}

// Returns the control that last had the focus in this top-level window, if it can take it now. It
// must still be inside the window, and it and each parent up to `top` must be visible, enabled and
// not being destroyed; otherwise nullptr.
HWND ui_internal::RememberedFocus(HWND top)
{
    WindowPtr w = FindWindowQuiet(top);
    if (!w || w->lastFocus == nullptr || !IsAncestorOrSelf(top, w->lastFocus)) return nullptr;
    for (WindowPtr h = FindWindowQuiet(w->lastFocus); h; h = FindWindowQuiet(h->parent)) {
        if (h->destroyed || !(h->style & WS_VISIBLE) || (h->style & WS_DISABLED)) return nullptr;
        if (h->hwnd == top) break;
    }
    return w->lastFocus;
}

HWND GetFocus()
{
    return CurrentQueue()->focus;
}

// Raises the window and makes it foreground even when it is active already; messages follow only
// if the active window changes. The old window hears of it before the new one, and both are marked
// to redraw their frames.
HWND SetActiveWindow(HWND hWnd)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    HWND old = q->active;
    WindowPtr w = FindWindowObject(hWnd);
    // Children and windows of other threads are refused with nullptr. The same value comes back
    // when no window was active before, which is why SetForegroundWindow also asks
    // GetActiveWindow.
    if (!w || (w->style & WS_CHILD) || w->threadId != q->threadId) return nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_foreground = hWnd;
        auto it = std::find(g_topLevels.begin(), g_topLevels.end(), hWnd);
        if (it != g_topLevels.end()) {
            g_topLevels.erase(it);
            g_topLevels.insert(g_topLevels.begin(), hWnd);
        }
    }
    if (old == hWnd) return old;
    q->active = hWnd;
    if (old != nullptr && IsWindow(old)) {
        SendMessageW(old, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(hWnd));
        InvalidateTree(FindWindowQuiet(old), nullptr, false, true);
    }
    SendMessageW(hWnd, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), reinterpret_cast<LPARAM>(old));
    InvalidateTree(w, nullptr, false, true);
    return old;
}

HWND GetActiveWindow()
{
    return CurrentQueue()->active;
}

HWND GetForegroundWindow()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_foreground;
}

BOOL SetForegroundWindow(HWND hWnd)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    WindowPtr root = RootOf(w);
    if (root->style & WS_VISIBLE) PresentShow(root, true);
    if (root->threadId == CurrentThreadId())
        return SetActiveWindow(root->hwnd) != nullptr || GetActiveWindow() == root->hwnd;
    // For a window of another thread only the shared foreground handle changes; that thread's own
    // queue, with its active window, is not touched from here.
    std::lock_guard<std::mutex> guard(g_lock);
    g_foreground = root->hwnd;
    return TRUE;
}

// Capture is kept per thread in its message queue. The previous holder is returned so that a
// caller can put it back.
HWND SetCapture(HWND hWnd)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    HWND old = q->capture;
    q->capture = hWnd;
    return old;
}

HWND GetCapture()
{
    return CurrentQueue()->capture;
}

BOOL ReleaseCapture()
{
    CurrentQueue()->capture = nullptr;
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Subclassing

namespace {

// One entry for each subclass procedure now running on this thread, innermost last.
// DefSubclassProc reads it to learn where in the chain a call stands, as its own arguments do not
// say so.
struct SubclassFrame {
    HWND hwnd;
    size_t index;
};
thread_local std::vector<SubclassFrame> t_subclassFrames;

// Runs the chain from the given position; past its end the window's earlier procedure takes over.
LRESULT CallSubclass(const WindowPtr& w, size_t index, UINT msg, WPARAM wp, LPARAM lp)
{
    if (index >= w->subclasses.size())
        return CallWindowProcW(w->subclassNext, w->hwnd, msg, wp, lp);
    // Copied because the procedure may remove itself or add others, which would move the entries
    // under a reference.
    SubclassEntry e = w->subclasses[index];
    t_subclassFrames.push_back(SubclassFrame{w->hwnd, index});
    LRESULT r = e.proc(w->hwnd, msg, wp, lp, e.id, e.refData);
    t_subclassFrames.pop_back();
    return r;
}

// Stands in as the window procedure while subclasses are installed, and starts each message at
// entry 0, the one added last.
LRESULT MasterSubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    WindowPtr w = FindWindowQuiet(hwnd);
    if (!w) return 0;
    return CallSubclass(w, 0, msg, wp, lp);
}

} // namespace

BOOL SetWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass,
                       DWORD_PTR dwRefData)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w || pfnSubclass == nullptr || w->threadId != CurrentThreadId()) return FALSE;
    // Procedure and id together identify a subclass. Adding the same pair again updates its data
    // and keeps its place in the chain.
    for (auto& e : w->subclasses)
        if (e.proc == pfnSubclass && e.id == uIdSubclass) {
            e.refData = dwRefData;
            return TRUE;
        }
    // Only the first subclass swaps the window procedure. Doing it again would store
    // MasterSubclassProc as its own successor, and calls would not end.
    if (w->subclasses.empty()) {
        w->subclassNext = w->proc;
        w->proc = MasterSubclassProc;
    }
    w->subclasses.insert(w->subclasses.begin(), SubclassEntry{pfnSubclass, uIdSubclass, dwRefData});
    return TRUE;
}

BOOL GetWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass,
                       DWORD_PTR* pdwRefData)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    if (!w) return FALSE;
    for (auto& e : w->subclasses)
        if (e.proc == pfnSubclass && e.id == uIdSubclass) {
            if (pdwRefData != nullptr) *pdwRefData = e.refData;
            return TRUE;
        }
    return FALSE;
}

BOOL RemoveWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    if (!w) return FALSE;
    for (size_t i = 0; i < w->subclasses.size(); ++i)
        if (w->subclasses[i].proc == pfnSubclass && w->subclasses[i].id == uIdSubclass) {
            // With four entries and a call running in entry 2, removing entry 0 makes the running
            // one entry 1. Its frame has to follow, or DefSubclassProc would skip the entry that
            // comes next.
            w->subclasses.erase(w->subclasses.begin() + static_cast<std::ptrdiff_t>(i));
            // Calls in progress below this entry move up by one.
            for (auto& f : t_subclassFrames)
                if (f.hwnd == hWnd && f.index > i) --f.index;
            // The original procedure returns only if the master is still installed; one set over
            // it through SetWindowLongPtrW stays in place.
            if (w->subclasses.empty() && w->proc == MasterSubclassProc) w->proc = w->subclassNext;
            return TRUE;
        }
    return FALSE;
}

LRESULT DefSubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    WindowPtr w = FindWindowQuiet(hWnd);
    if (!w) return 0;
    size_t next = w->subclasses.size();
    // Searched from the innermost call outwards and by window, since a procedure may send messages
    // to other subclassed windows before it passes its own on. Without a frame for this window,
    // the message goes to the base procedure.
    for (auto it = t_subclassFrames.rbegin(); it != t_subclassFrames.rend(); ++it)
        if (it->hwnd == hWnd) {
            next = it->index + 1;
            break;
        }
    if (next >= w->subclasses.size() || w->subclasses.empty()) {
        WNDPROC base = w->subclassNext != nullptr ? w->subclassNext : w->cls->proc;
        return CallWindowProcW(base, hWnd, uMsg, wParam, lParam);
    }
    return CallSubclass(w, next, uMsg, wParam, lParam);
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce)
{
    // Only the size field is checked. The system classes are registered together, so it does not
    // matter which controls the caller names.
    if (picce == nullptr || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    RegisterSystemClasses();
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Painting

BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase)
{
    if (hWnd == nullptr) return TRUE;
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    InvalidateTree(w, lpRect, bErase != FALSE, false);
    return TRUE;
}

BOOL ValidateRect(HWND hWnd, const RECT* /*lpRect*/)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    // Drops the whole pending area, whatever rectangle was given. The erase and frame marks stay
    // for the next paint.
    w->hasUpdate = false;
    w->update = RECT{};
    return TRUE;
}

BOOL GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL /*bErase*/)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    if (lpRect != nullptr) *lpRect = w->hasUpdate ? w->update : RECT{};
    // A window marked only for its frame has no client area to report, so the answer is FALSE
    // although a paint is pending.
    return w->hasUpdate && !IsRectEmpty(&w->update);
}

namespace {
void UpdateTree(const WindowPtr& w)
{
    if (!(w->style & WS_VISIBLE)) return;
    // The window paints before its children, because BeginPaint may mark children it draws over,
    // and these are then painted in the same pass.
    if (w->hasUpdate) SendMessageW(w->hwnd, WM_PAINT, 0, 0);
    // A window that does not validate itself would be painted forever.
    w->hasUpdate = false;
    // A copy, as paint handlers may change the list. It is walked backwards so that the topmost
    // child paints last.
    std::vector<HWND> children = w->children;
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (WindowPtr c = FindWindowQuiet(*it)) UpdateTree(c);
}
} // namespace

BOOL UpdateWindow(HWND hWnd)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    // The window and the children inside it, as a redraw that updates now.
    if (VisibleChain(w)) UpdateTree(w);
    // What is updated now is seen now (a window just shown appears with it), also by a thread
    // that goes on working instead of waiting for messages, as a transfer reporting its progress
    // does: frames otherwise go out only when the thread waits.
    if (w->threadId == CurrentThreadId()) PresentFrames(w->threadId);
    return TRUE;
}

BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN /*hrgnUpdate*/, UINT flags)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w) return FALSE;
    if (flags & RDW_INVALIDATE)
        InvalidateTree(w, lprcUpdate, (flags & RDW_ERASE) != 0, (flags & RDW_FRAME) != 0);
    if (flags & RDW_UPDATENOW) UpdateTree(w);
    return TRUE;
}

HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint)
{
    WindowPtr w = FindWindowObject(hWnd);
    if (!w || lpPaint == nullptr) return nullptr;
    *lpPaint = PAINTSTRUCT{};
    // The frame is drawn before the client area, and its mark is cleared first, so that a new
    // request made by the handler is kept.
    if (w->frameDirty) {
        w->frameDirty = false;
        SendMessageW(hWnd, WM_NCPAINT, 1, 0);
    }
    RECT client{0, 0, Width(w->rcClient), Height(w->rcClient)};
    RECT paint = w->hasUpdate && !IsRectEmpty(&w->update) ? w->update : RECT{};
    IntersectRect(&paint, &paint, &client);
    bool erase = w->erase;
    // The pending state is taken over and cleared before any drawing. What a handler invalidates
    // while painting thus stays for the next WM_PAINT and is not lost.
    w->hasUpdate = false;
    w->erase = false;
    w->update = RECT{};
    // The painted area is the bounds of every part invalidated since the last paint, which
    // covers children that none of those parts touched: unless the window leaves them out of
    // its drawing, they are drawn over and have to paint themselves again after it.
    if (!IsRectEmpty(&paint)) InvalidateChildrenUnder(w, paint, (w->style & WS_CLIPCHILDREN) != 0);
    HDC hdc = CreateWindowDC(hWnd, true, &paint, true);
    lpPaint->hdc = hdc;
    lpPaint->rcPaint = paint;
    lpPaint->fErase = TRUE;
    if (erase && hdc != nullptr && !IsRectEmpty(&paint))
        lpPaint->fErase =
            SendMessageW(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) ? FALSE : TRUE;
    return hdc;
}

BOOL EndPaint(HWND /*hWnd*/, const PAINTSTRUCT* lpPaint)
{
    if (lpPaint != nullptr && lpPaint->hdc != nullptr) ReleaseWindowDC(lpPaint->hdc);
    return TRUE;
}

HDC GetDC(HWND hWnd)
{
    return CreateWindowDC(hWnd, true, nullptr);
}

HDC GetWindowDC(HWND hWnd)
{
    return CreateWindowDC(hWnd, false, nullptr);
}

int ReleaseDC(HWND /*hWnd*/, HDC hDC)
{
    if (hDC == nullptr) return 0;
    ReleaseWindowDC(hDC);
    return 1;
}

namespace ui_internal {
// The DC's clip is the window's area cut by every ancestor's client area, in the top-level
// surface's pixels; a window that is not shown draws nothing. A WS_CLIPCHILDREN window's client
// DC leaves its shown children's areas alone.

HDC CreateWindowDC(HWND hwnd, bool client, const RECT* clipClient, bool paint)
{
    if (hwnd == nullptr || hwnd == kDesktop) {
        // Without a window the DC sits on a shared surface of one pixel, so callers get a DC to
        // work with while their drawing does not reach a window.
        static cairo_surface_t* screen = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
        return CreateDCOnSurface(screen, 0, 0, RECT{0, 0, 1, 1}, nullptr);
    }
    WindowPtr w = FindWindowObject(hwnd);
    if (!w) return nullptr;
    WindowPtr root = RootOf(w);
    cairo_surface_t* s = TopLevelSurface(w);
    if (s == nullptr) return nullptr;
    if (!root->shownFrame) root->shownFrame = std::make_shared<ShownFrame>();
    std::shared_ptr<ShownFrame> frame = root->shownFrame;
    // Read before ReclaimFrame and passed on to WatchHandOvers below, which thus gets the count
    // from before the surface was taken back. Keep this order.
    const unsigned long long seen = frame->handOvers.load(std::memory_order_acquire);
    ReclaimFrame(*frame, s);
    root->presentDirty = true;
    RECT area = client ? w->rcClient : w->rcWindow;
    RECT clip = area;
    // Cuts the area by the client area of each parent on the way up, so a child scrolled or moved
    // partly out of its parent cannot draw over its surroundings.
    for (WindowPtr cur = w; cur && (cur->style & WS_CHILD);) {
        WindowPtr p = FindWindowQuiet(cur->parent);
        if (!p) break;
        IntersectRect(&clip, &clip, &p->rcClient);
        cur = p;
    }
    if (clipClient != nullptr) {
        RECT c = *clipClient;
        OffsetRect(&c, area.left, area.top);
        IntersectRect(&clip, &clip, &c);
    }
    // All rectangles were in screen coordinates so far; here they become pixels of the root's
    // surface. With the root at 100,100, an area of 114,129 to 194,149 becomes 14,29 to 94,49.
    OffsetRect(&clip, -root->rcWindow.left, -root->rcWindow.top);
    // The whole clip counts as changed as soon as the DC exists, since what will be drawn is not
    // known yet.
    UnionRect(&root->presentDamage, &root->presentDamage, &clip);
    std::vector<RECT> children;
    // Group boxes are not cut out, as the parent has to paint the background inside them.
    if (client && (w->style & WS_CLIPCHILDREN))
        for (HWND c : w->children)
            if (WindowPtr cw = FindWindowQuiet(c);
                cw && (cw->style & WS_VISIBLE) && !IsGroupBox(cw)) {
                RECT r = cw->rcWindow;
                OffsetRect(&r, -root->rcWindow.left, -root->rcWindow.top);
                children.push_back(r);
            }
    HDC hdc = CreateDCOnSurface(s, area.left - root->rcWindow.left, area.top - root->rcWindow.top,
                                clip, hwnd, children);
    if (hdc != nullptr) WatchHandOvers(hdc, std::move(frame), seen, clip, paint);
    return hdc;
}

// Records further drawing through a DC that already exists. `drawn` is in surface pixels, like the
// damage it is joined to.
void WindowDCDrawsAgain(HWND hwnd, ShownFrame& frame, cairo_surface_t* surface, const RECT& drawn)
{
    ReclaimFrame(frame, surface);
    WindowPtr w = FindWindowQuiet(hwnd);
    WindowPtr root = w ? RootOf(w) : nullptr;
    // After a resize or a move to another parent, the DC's surface may no longer be the one the
    // window shows. Drawing on it then changes nothing to be presented.
    if (!root || root->shownFrame.get() != &frame || root->surface != surface) return;
    root->presentDirty = true;
    UnionRect(&root->presentDamage, &root->presentDamage, &drawn);
}
} // namespace ui_internal

// ---------------------------------------------------------------------------------------------
// Reports from the presenter

void ui_internal::PlaceFromPresenter(HWND hwnd, const RECT& content)
{
    WindowPtr w = FindWindowQuiet(hwnd);
    if (!w || w->destroyed || (w->style & WS_CHILD)) return;
    // A decorated window's content is its client area; the layer's frame stays around it.
    RECT inner = ShownContent(*w);
    // Adds the frame around the reported content. For a window at 100,100 to 500,500 with content
    // 104,124 to 496,496, a new content of 204,224 to 696,596 gives the window 200,200 to 700,600.
    RECT r{content.left - (inner.left - w->rcWindow.left),
           content.top - (inner.top - w->rcWindow.top),
           content.right + (w->rcWindow.right - inner.right),
           content.bottom + (w->rcWindow.bottom - inner.bottom)};
    // Sized by the person: the window's limits hold, and a size it refuses is told back to the
    // window manager.
    MINMAXINFO limits{};
    // Preset to the largest value, so a window that does not answer the message has no upper
    // limit; the lower limits start at zero.
    limits.ptMaxTrackSize = {std::numeric_limits<LONG>::max(), std::numeric_limits<LONG>::max()};
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    // std::clamp needs its lower bound not above its upper one, so a maximum below the minimum is
    // raised to it.
    int cx = std::clamp<int>(Width(r), limits.ptMinTrackSize.x,
                             std::max(limits.ptMinTrackSize.x, limits.ptMaxTrackSize.x));
    int cy = std::clamp<int>(Height(r), limits.ptMinTrackSize.y,
                             std::max(limits.ptMinTrackSize.y, limits.ptMaxTrackSize.y));
    // If the window's minimum width is 300 and 200 was reported, cx is 300 and the size counts as
    // refused. The presenter must then hear the real size, even if the rectangle ends up
    // unchanged.
    bool refused = cx != Width(r) || cy != Height(r);
    r.right = r.left + cx;
    r.bottom = r.top + cy;
    if (EqualRect(&r, &w->rcWindow)) {
        if (refused) PresentGeometry(w);
        return;
    }
    // Suppresses the report in SetWindowPos only when the size was accepted. It is cleared
    // straight after, as later moves by the program have to be reported.
    t_fromPresenter = !refused;
    SetWindowPos(hwnd, nullptr, r.left, r.top, Width(r), Height(r),
                 SWP_NOZORDER | SWP_NOACTIVATE | (EqualRect(&inner, &content) ? SWP_NOREDRAW : 0));
    t_fromPresenter = false;
}

// Takes over the maximised state without moving anything. A report that matches the current state
// is ignored, so no needless WM_SIZE goes out.
void ui_internal::MaximizedFromPresenter(HWND hwnd, bool maximized)
{
    WindowPtr w = FindWindowQuiet(hwnd);
    if (!w || w->destroyed || (w->style & WS_CHILD)) return;
    if (((w->style & WS_MAXIMIZE) != 0) == maximized) return;
    // The manager sizes the window itself: its place comes as a configure of its own. Here the
    // window learns its state, with the size it has now.
    if (maximized) {
        // The place is saved now, while rcWindow still holds the size from before the manager's
        // change, so ShowWindow can restore it.
        w->rcRestore = w->rcWindow;
        w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
    } else {
        w->style &= ~WS_MAXIMIZE;
    }
    RECT rc{};
    GetClientRect(hwnd, &rc);
    SendMessageW(hwnd, WM_SIZE, maximized ? SIZE_MAXIMIZED : SIZE_RESTORED,
                 MAKELPARAM(static_cast<WORD>(rc.right), static_cast<WORD>(rc.bottom)));
}

void ui_internal::DeactivateFromPresenter(HWND hwnd)
{
    std::shared_ptr<MessageQueue> q = CurrentQueue();
    WindowPtr w = FindWindowQuiet(hwnd);
    if (!w || q->active != hwnd) return;
    // Another application has the keyboard: the window hears so and keeps no focus meanwhile.
    q->active = nullptr;
    // The queue's active window is cleared before the message, so a handler asking for it gets
    // null. Unlike ActivateNext, no other window of the program is chosen.
    SendMessageW(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);
    if (q->focus != nullptr && IsAncestorOrSelf(hwnd, q->focus)) SetFocus(nullptr);
    InvalidateTree(w, nullptr, false, true);
    // Locked only after the messages above, whose handlers may need the lock. A foreground window
    // set in the meantime is left alone.
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_foreground == hwnd) g_foreground = nullptr;
}
