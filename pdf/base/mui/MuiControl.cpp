// The control base, repaint and layout requests, hit tests, tooltips and the toolkit's lifetime.
#include "pdf/base/StrUtil.h"
#include "pdf/base/mui/Mui.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/CommCtrl.h"

#include <cstdlib>
#include <mutex>

using namespace Gdiplus;

namespace sigslot {

namespace {
// Keeps a tree of controls drawn inside one window: it owns and places them, and turns changes
// into repaint and layout requests. A change to a control goes up the parent chain to the topmost
// control, whose window gets the invalidated area or the layout request. Hit tests go the other
// way, down from a root, adding each position to the offset so far. Controls without a window
// above them make these requests do nothing. Initialize has to run before measuring or styles are
// used, and Destroy gives back what it set up.
struct SignalLockTag;
// The mutex is recursive, so a thread that holds it may enter again; each EnterSignalLock needs
// its own LeaveSignalLock on the same thread.
std::recursive_mutex& SignalLock()
{
    return mui::LastingLock<SignalLockTag>();
}
} // namespace

void EnterSignalLock()
{
    SignalLock().lock();
}

void LeaveSignalLock()
{
    SignalLock().unlock();
}

} // namespace sigslot

namespace mui {

namespace {
// The one tooltip shown, by the control under the mouse.
HWND g_hwndTooltip = nullptr;
// Taken in Initialize and handed back in Destroy, before the list it came from is destroyed.
Graphics* g_initialMeasureGraphics = nullptr;
} // namespace

ILayout::~ILayout()
{
    std::free(name);
}

void ILayout::SetName(const char* newName)
{
    std::free(name);
    name = str::Dup(newName);
}

// A layout without a name matches nothing, not even a null name, so a lookup with a missing name
// finds no element.
bool ILayout::IsNamed(const char* s) const
{
    return name != nullptr && s != nullptr && str::EqI(name, s);
}

Control::Control(Control* newParent) : parent(newParent)
{
    cachedStyle = CacheStyle(nullptr);
    RequestRepaint(this);
}

// A control owns its layout, its whole subtree of children and its two strings; ~ILayout then
// frees the name.
Control::~Control()
{
    delete layout;
    DeleteAllControls(children);
    std::free(toolTip);
    std::free(namedEventClick);
}

void DeleteAllControls(Vec<Control*>& children)
{
    for (size_t i = 0; i < children.Size(); ++i)
        delete children[i];
    // The vector would otherwise keep pointers to deleted controls.
    children.Clear();
}

// A negative position, or one at or past the end, appends. With three children, 1 inserts before
// the second and 3 appends.
void Control::AddChild(Control* c, int pos)
{
    if (c == nullptr) return;
    if (pos < 0 || static_cast<size_t>(pos) >= children.Size())
        children.Append(c);
    else
        children.InsertAt(static_cast<size_t>(pos), c);
    c->SetParent(this);
}

// A layout decides the size if there is one, else a single child does. With no child, or several
// and no layout, the size is zero.
Size Control::Measure(const Size& availableSize)
{
    if (layout != nullptr) return layout->Measure(availableSize);
    if (children.Size() == 1) return children[0]->Measure(availableSize);
    desiredSize = Size{};
    return desiredSize;
}

void Control::MeasureChildren(const Size& availableSize) const
{
    for (size_t i = 0; i < children.Size(); ++i)
        children[i]->Measure(availableSize);
}

// Chooses between layout and single child just as Measure does, so the element that was measured
// is the one arranged.
void Control::Arrange(const Rect& finalRect)
{
    SetPosition(finalRect);
    if (layout != nullptr)
        layout->Arrange(finalRect);
    else if (children.Size() == 1)
        children[0]->Arrange(finalRect);
}

void Control::Paint(Graphics*, int, int) {}

void Control::NotifyMouseMove(int, int) {}

void Control::NotifyMouseEnter()
{
    // One tooltip window serves all controls, so nothing is created while another is still up.
    if (g_hwndTooltip != nullptr || toolTip == nullptr) return;
    HwndWrapper* root = GetRootHwndWnd(this);
    if (root == nullptr || root->hwndParent == nullptr) return;
    int x = 0, y = 0;
    MapMyToRootPos(this, x, y);
    g_hwndTooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                    WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, root->hwndParent,
                                    nullptr, GetModuleHandleW(nullptr), nullptr);
    if (g_hwndTooltip == nullptr) return;
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    // TTF_SUBCLASS lets the tooltip watch the window's mouse messages itself, so none have to be
    // relayed to it.
    ti.uFlags = TTF_SUBCLASS;
    ti.hwnd = root->hwndParent;
    // The tool area is in window coordinates: a 30 by 12 control mapped to (15, 27) gives 15, 27,
    // 45, 39.
    ti.rect = RECT{x, y, x + pos.Width, y + pos.Height};
    ti.lpszText = toolTip;
    SendMessageW(g_hwndTooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
}

void Control::NotifyMouseLeave()
{
    if (g_hwndTooltip == nullptr) return;
    HwndWrapper* root = GetRootHwndWnd(this);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    // A tool is identified by its window and id; the id stays zero here as it did when the tool
    // was added.
    ti.hwnd = root != nullptr ? root->hwndParent : nullptr;
    SendMessageW(g_hwndTooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    DestroyWindow(g_hwndTooltip);
    g_hwndTooltip = nullptr;
}

void Control::SetToolTip(const WCHAR* tooltip)
{
    std::free(toolTip);
    toolTip = str::Dup(tooltip);
}

void Control::SetNamedEventClick(const char* eventName)
{
    std::free(namedEventClick);
    namedEventClick = str::Dup(eventName);
}

void Control::SetStyle(Style* style)
{
    bool changed;
    CachedStyle* s = CacheStyle(style, &changed);
    // The cache can hand back the same entry with changed set, so comparing pointers alone would
    // miss a repaint.
    if (s != cachedStyle || changed) {
        cachedStyle = s;
        RequestRepaint(this);
    }
}

void Control::SetIsMouseOver(bool isOver)
{
    if (isOver)
        stateBits |= MouseOverBit;
    else
        stateBits &= static_cast<uint16_t>(~MouseOverBit);
}

// Returns null while the tree isn't attached to a window. The cast relies on a topmost control
// with hwndParent being an HwndWrapper.
HwndWrapper* GetRootHwndWnd(const Control* c)
{
    while (c->parent != nullptr)
        c = c->parent;
    if (c->hwndParent == nullptr) return nullptr;
    return static_cast<HwndWrapper*>(const_cast<Control*>(c));
}

// Adds to x and y, so callers start them at zero. The walk stops at the control that has the
// window, whose own position isn't counted.
void MapMyToRootPos(const Control* c, int& x, int& y)
{
    while (c != nullptr && c->hwndParent == nullptr) {
        x += c->pos.X;
        y += c->pos.Y;
        c = c->parent;
    }
}

// The rectangles are in the control's own coordinates; with neither given, its whole area is
// invalidated.
void RequestRepaint(Control* c, const Rect* r1, const Rect* r2)
{
    if (c->parent == nullptr && c->hwndParent == nullptr) return;
    int x = 0, y = 0;
    MapMyToRootPos(c, x, y);
    const Control* top = c;
    while (top->parent != nullptr)
        top = top->parent;
    HWND hwnd = top->hwndParent;
    if (hwnd == nullptr) return;
    static_cast<HwndWrapper*>(const_cast<Control*>(top))->markedForRepaint = true;
    auto invalidate = [&](const Rect& r) {
        RECT rc{x + r.X, y + r.Y, x + r.X + r.Width, y + r.Y + r.Height};
        InvalidateRect(hwnd, &rc, FALSE);
    };
    if (r1 != nullptr) invalidate(*r1);
    if (r2 != nullptr) invalidate(*r2);
    if (r1 == nullptr && r2 == nullptr) invalidate(Rect{0, 0, c->pos.Width, c->pos.Height});
}

void RequestLayout(Control* c)
{
    HwndWrapper* root = GetRootHwndWnd(c);
    if (root != nullptr) root->RequestLayout();
}

void Control::SetPosition(const Rect& p)
{
    if (p.X == pos.X && p.Y == pos.Y && p.Width == pos.Width && p.Height == pos.Height) return;
    // The parent's coordinates: one pixel more on every side clears borders on the edges.
    Rect grownNew{p.X - 1 - pos.X, p.Y - 1 - pos.Y, p.Width + 2, p.Height + 2};
    Rect grownOld{-1, -1, pos.Width + 2, pos.Height + 2};
    // Has to come before pos changes, since both rectangles are relative to the old position.
    RequestRepaint(this, &grownOld, &grownNew);
    const bool sizeChanged = p.Width != pos.Width || p.Height != pos.Height;
    pos = p;
    // A pure move needs the repaint but no size announcement.
    if (!sizeChanged) return;
    HwndWrapper* root = GetRootHwndWnd(this);
    if (root != nullptr && root->evtMgr != nullptr)
        root->evtMgr->AnnounceSizeChanged(this, p.Width, p.Height);
}

void Control::Hide()
{
    if (!IsVisible()) return;
    RequestRepaint(this);
    stateBits |= IsHiddenBit;
    RequestLayout(this);
}

void Control::Show()
{
    if (IsVisible()) return;
    stateBits &= static_cast<uint16_t>(~IsHiddenBit);
    RequestLayout(this);
}

bool WndFilter::Matches(Control*, int, int)
{
    return true;
}

bool WndInputWantedFilter::Matches(Control* c, int offX, int offY)
{
    // One shared bit between the wanted input and the mask is enough.
    if ((c->wantedInputBits & wantedInputMask) == 0) return false;
    // The right and bottom edges are outside: at offset 10 with width 20, x matches from 10 to 29.
    return x >= offX && x < offX + c->pos.Width && y >= offY && y < offY + c->pos.Height;
}

void CollectControlsAt(Control* c, int offX, int offY, WndFilter* filter,
                       Vec<CtrlAndOffset>* controls)
{
    // Hiding a control hides its subtree from the search too.
    if (filter->skipInvisible && !c->IsVisible()) return;
    offX += c->pos.X;
    offY += c->pos.Y;
    if (filter->Matches(c, offX, offY)) controls->Append(CtrlAndOffset{c, offX, offY});
    // Children are searched even if their parent didn't match, and come after it in the list.
    for (size_t i = 0; i < c->GetChildCount(); ++i)
        CollectControlsAt(c->GetChild(i), offX, offY, filter, controls);
}

size_t CollectWindowsAt(Control* wndRoot, int x, int y, uint16_t wantedInputMask,
                        Vec<CtrlAndOffset>* controls)
{
    WndInputWantedFilter filter(x, y, wantedInputMask);
    controls->Clear();
    CollectControlsAt(wndRoot, 0, 0, &filter, controls);
    return controls->Size();
}

void Initialize()
{
    // The list must exist before a graphics object can be allocated from it.
    CreateMeasureGraphicsList();
    g_initialMeasureGraphics = AllocMeasureGraphics();
    InitializeStyles();
}

void Destroy()
{
    FreeControlCreators();
    FreeLayoutCreators();
    DestroyStyles();
    FreeMeasureGraphics(g_initialMeasureGraphics);
    g_initialMeasureGraphics = nullptr;
    DestroyMeasureGraphicsList();
    FreeFontCache();
}

} // namespace mui
