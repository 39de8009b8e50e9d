// mui: the viewer's small retained-mode toolkit. A tree of controls inside one real window (the
// HwndWrapper), measured and arranged by layouts, painted with GDI+ into a back buffer, with
// click and size signals; windows are described by definition texts.
#pragma once

#include "pdf/base/TxtParser.h"
#include "pdf/base/Vec.h"
#include "pdf/base/mui/MuiBase.h"
#include "pdf/base/mui/SigSlot.h"
#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinUser.h"

#include <cstdint>

namespace mui {

using Gdiplus::Graphics;
using Gdiplus::Rect;

struct Size {
    int dx = 0;
    int dy = 0;
    bool operator==(const Size&) const = default;
};

// The marker of an element sized by its own desired size.
inline constexpr float SizeSelf = 666.f;

class ILayout {
public:
    ILayout() = default;
    ILayout(const ILayout&) = delete;
    ILayout& operator=(const ILayout&) = delete;
    virtual ~ILayout();
    virtual Size Measure(const Size& availableSize) = 0;
    virtual Size DesiredSize() = 0;
    virtual void Arrange(const Rect& finalRect) = 0;

    void SetName(const char* newName);
    // Equal ignoring case; false without a name.
    bool IsNamed(const char* s) const;

    char* name = nullptr;
};

class Control;
class HwndWrapper;

// Input a control wants, and its state.
enum : uint16_t {
    WantsMouseOverBit = 1,
    WantsMouseClickBit = 8,
    WantsMouseMoveBit = 16,
};
enum : uint16_t {
    MouseOverBit = 1,
    IsHiddenBit = 4,
};

class Control : public ILayout {
public:
    Control(Control* newParent = nullptr);
    ~Control() override;

    Size Measure(const Size& availableSize) override;
    Size DesiredSize() override { return desiredSize; }
    void Arrange(const Rect& finalRect) override;

    virtual void Paint(Graphics* gfx, int offX, int offY);
    virtual void NotifyMouseEnter();
    virtual void NotifyMouseLeave();
    virtual void NotifyMouseMove(int x, int y);

    void SetParent(Control* newParent) { parent = newParent; }
    void AddChild(Control* c, int pos = -1);
    Control* GetChild(size_t idx) const { return children[idx]; }
    size_t GetChildCount() const { return children.Size(); }

    void SetPosition(const Rect& p);
    void SetToolTip(const WCHAR* tooltip);
    void SetNamedEventClick(const char* eventName);
    void SetStyle(Style* style);
    void MeasureChildren(const Size& availableSize) const;

    bool WantsMouseClick() const { return (wantedInputBits & WantsMouseClickBit) != 0; }
    bool WantsMouseMove() const { return (wantedInputBits & WantsMouseMoveBit) != 0; }
    bool IsMouseOver() const { return (stateBits & MouseOverBit) != 0; }
    bool IsVisible() const { return (stateBits & IsHiddenBit) == 0; }
    void SetIsMouseOver(bool isOver);

    void Hide();
    void Show();

    uint16_t wantedInputBits = 0;
    uint16_t stateBits = 0;
    int16_t zOrder = 0;
    ILayout* layout = nullptr;
    Control* parent = nullptr;
    WCHAR* toolTip = nullptr;
    char* namedEventClick = nullptr;
    CachedStyle* cachedStyle = nullptr;
    HWND hwndParent = nullptr; // only on an HwndWrapper
    HCURSOR hCursor = nullptr;
    Rect pos{0, 0, 0, 0};
    Vec<Control*> children;
    Size desiredSize;
};

void DeleteAllControls(Vec<Control*>& children);
// Invalidates the control's area (or r1 and r2 in its coordinates) in its window.
void RequestRepaint(Control* c, const Rect* r1 = nullptr, const Rect* r2 = nullptr);
// Marks the control's top window for a new layout and repaints it at once.
void RequestLayout(Control* c);
// The control with a window at the top of c's tree, or null.
HwndWrapper* GetRootHwndWnd(const Control* c);
// The control's origin in the coordinates of the window that holds it.
void MapMyToRootPos(const Control* c, int& x, int& y);

// Paints the border of the rectangle from the style (top, right, bottom, left).
void DrawBorder(Graphics* gfx, const Rect r, CachedStyle* s);

class Button : public Control {
public:
    Button(const WCHAR* s, Style* def, Style* mouseOver);
    ~Button() override;

    // The size its text, padding and borders need (kept by RecalculateSize).
    Size Measure(const Size&) override { return desiredSize; }
    void Paint(Graphics* gfx, int offX, int offY) override;
    void NotifyMouseEnter() override;
    void NotifyMouseLeave() override;

    void SetText(const WCHAR* s);
    void SetStyles(Style* def, Style* mouseOver);
    void RecalculateSize(bool repaintIfSameSize);

    WCHAR* text = nullptr;
    Style* styleDefault = nullptr;
    Style* styleMouseOver = nullptr;
    int textWidth = 0;
};

class ButtonVector : public Control {
public:
    explicit ButtonVector(Gdiplus::GraphicsPath* gp = nullptr);
    ~ButtonVector() override;

    Size Measure(const Size&) override { return desiredSize; }
    void Paint(Graphics* gfx, int offX, int offY) override;
    void NotifyMouseEnter() override;
    void NotifyMouseLeave() override;

    void SetGraphicsPath(Gdiplus::GraphicsPath* gp);
    void SetDefaultStyle(Style* style);
    void SetMouseOverStyle(Style* style);
    void RecalculateSize(bool repaintIfSameSize);
    void ApplyCurrentStyle();

    Style* styleDefault = nullptr;
    Style* styleMouseOver = nullptr;
    Gdiplus::GraphicsPath* graphicsPath = nullptr;
};

class ScrollBar : public Control {
public:
    explicit ScrollBar(int onOverDy = 12, int inactiveDy = 5);

    Size Measure(const Size& availableSize) override;
    void Paint(Graphics* gfx, int offX, int offY) override;
    void NotifyMouseEnter() override;
    void NotifyMouseLeave() override;

    void SetFilled(float perc);
    float GetPercAt(int x) const;

    int onOverDy;
    int inactiveDy;
    float filledPerc = 0.f;
};

// Hit tests: which controls a point (or a whole tree) reaches.
class WndFilter {
public:
    WndFilter() = default;
    virtual ~WndFilter() = default;
    virtual bool Matches(Control* w, int offX, int offY);
    bool skipInvisible = true;
};

class WndInputWantedFilter : public WndFilter {
public:
    WndInputWantedFilter(int x, int y, uint16_t wantedInputMask)
        : x(x), y(y), wantedInputMask(wantedInputMask)
    {
    }
    bool Matches(Control* c, int offX, int offY) override;

    int x, y;
    uint16_t wantedInputMask;
};

struct CtrlAndOffset {
    Control* c;
    int offX, offY;
};

// Depth first, parents before children: the last one is the topmost.
size_t CollectWindowsAt(Control* wndRoot, int x, int y, uint16_t wantedInputMask,
                        Vec<CtrlAndOffset>* controls);
void CollectControlsAt(Control* c, int offX, int offY, WndFilter* filter,
                       Vec<CtrlAndOffset>* controls);

using ClickSignal = sigslot::signal3<Control*, int, int>;
using SizeChangedSignal = sigslot::signal3<Control*, int, int>;

struct ControlSignals {
    ClickSignal clicked;
    SizeChangedSignal sizeChanged;
};

class EventMgr {
public:
    explicit EventMgr(HwndWrapper* wndRoot);
    ~EventMgr();
    EventMgr(const EventMgr&) = delete;
    EventMgr& operator=(const EventMgr&) = delete;

    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& wasHandled);
    LRESULT OnMouseMove(WPARAM keys, int x, int y, bool& wasHandled);
    LRESULT OnLButtonUp(WPARAM keys, int x, int y, bool& wasHandled);
    LRESULT OnSetCursor(int x, int y, bool& wasHandled);
    LRESULT OnGetMinMaxInfo(MINMAXINFO* info, bool& wasHandled);

    ControlSignals* EventsForControl(Control* c);
    ClickSignal* EventsForName(const char* name);
    void NotifyClicked(Control* c, int x, int y);
    void AnnounceSizeChanged(Control* c, int dx, int dy);
    void DisconnectAll(sigslot::has_slots* target);

    void SetMinSize(Size s) { minSize = s; }
    void SetMaxSize(Size s) { maxSize = s; }

    HwndWrapper* wndRoot;
    Control* currOver = nullptr;
    Size minSize;
    Size maxSize;
    bool inSizeMove = false;

    struct EventsForControlEntry {
        Control* c;
        ControlSignals* events;
    };
    struct NamedEvent {
        char* name;
        ClickSignal* clicked;
    };
    Vec<EventsForControlEntry> eventsForControl;
    Vec<NamedEvent> eventsForName;
};

class Painter {
public:
    explicit Painter(HwndWrapper* wnd) : wnd(wnd) {}
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    void Paint(HWND hwnd, bool isDirty);
    // The whole tree into gfx: the background one pixel larger than size, then the controls.
    void PaintBackgroundAndControls(Graphics* gfx, int dx, int dy);

    HwndWrapper* wnd;
    Gdiplus::Bitmap* cacheBmp = nullptr;
    Size sizeDuringLastPaint;
};

// Every visible control, by z-order (lowest first) and tree order within one z-order.
void PaintWindowsInZOrder(Graphics* g, Control* c);
// A red frame around every painted control.
void SetDebugPaint(bool debug);

class HwndWrapper : public Control {
public:
    explicit HwndWrapper(HWND hwnd = nullptr);
    ~HwndWrapper() override;

    void SetHwnd(HWND hwnd);
    void SetMinSize(Size minSize);
    void SetMaxSize(Size maxSize);

    Size Measure(const Size& availableSize) override;
    void Arrange(const Rect& finalRect) override;

    void LayoutIfRequested();
    void RequestLayout();
    void TopLevelLayout();
    void LayoutToClient();
    void OnPaint(HWND hwnd);

    bool layoutRequested = false;
    bool markedForRepaint = false;
    bool firstLayout = true;
    bool sizeToFit = false;
    bool centerContent = false;
    EventMgr* evtMgr = nullptr;
    Painter* painter = nullptr;
};

// A horizontal or vertical sequence of elements.
struct DirectionalLayoutData {
    ILayout* element;
    float sizeLayoutAxis;
    float sizeNonLayoutAxis;
    AlignPoints alignNonLayoutAxis;
    Size desiredSize;

    void Set(ILayout* el, float sla, float snla, ElAlign align)
    {
        element = el;
        sizeLayoutAxis = sla;
        sizeNonLayoutAxis = snla;
        alignNonLayoutAxis = GetElAlign(align);
    }
};

class DirectionalLayout : public ILayout {
public:
    DirectionalLayout() = default;
    ~DirectionalLayout() override = default;
    Size Measure(const Size& availableSize) override;
    Size DesiredSize() override { return desiredSize; }

    DirectionalLayout& Add(const DirectionalLayoutData& ld);

    Vec<DirectionalLayoutData> els;
    Size desiredSize;
};

class HorizontalLayout : public DirectionalLayout {
public:
    void Arrange(const Rect& finalRect) override;
};

class VerticalLayout : public DirectionalLayout {
public:
    void Arrange(const Rect& finalRect) override;
};

// The sizes along one axis: the self-sized elements get their desired size, the others share
// the rest in proportion to their scales.
void RedistributeSizes(const float* scales, const int* desired, int* sizes, int* positions,
                       size_t n, int total);

// ---- definition texts ----

struct ParsedMui {
    Vec<Control*> allControls;
    Vec<ButtonVector*> vecButtons;
    Vec<Button*> buttons;
    Vec<ScrollBar*> scrollBars;
    Vec<ILayout*> layouts;
};

using ControlCreatorFunc = Control* (*)(TextTreeNode*);
using LayoutCreatorFunc = ILayout* (*)(ParsedMui*, TextTreeNode*);
void RegisterControlCreatorFor(const char* typeName, ControlCreatorFunc creator);
void RegisterLayoutCreatorFor(const char* typeName, LayoutCreatorFunc creator);
// Whether a control kind of that name is registered (Destroy forgets them all).
bool HasControlCreatorFor(const char* typeName);
void FreeControlCreators();
void FreeLayoutCreators();

// Builds the styles, controls and layouts of the UTF-8 text (which it modifies in place);
// false, with nothing built, when the brackets do not balance.
bool ParseMuiDefinition(char* s, ParsedMui& res);
bool ParseMuiDefinition(char* s, size_t len, ParsedMui& res);
void ParseMuiDefinitionNodes(TextTreeNode* root, ParsedMui& res);

Control* FindControlNamed(const ParsedMui& muiInfo, const char* name);
ILayout* FindLayoutNamed(const ParsedMui& muiInfo, const char* name);
Button* FindButtonNamed(const ParsedMui& muiInfo, const char* name);
ScrollBar* FindScrollBarNamed(const ParsedMui& muiInfo, const char* name);

void ParseStyleDefinition(TextTreeNode* node);
void ApplyStyleKey(Style* style, TextTreeNode* keyNode);
TextTreeNode* FindNameChild(TextTreeNode* node);
ButtonVector* CreateButtonVector(TextTreeNode* node);
Button* CreateButton(TextTreeNode* node);
ScrollBar* CreateScrollBar(TextTreeNode* node);
HorizontalLayout* CreateHorizontalLayout(ParsedMui* parsed, TextTreeNode* node);
VerticalLayout* CreateVerticalLayout(ParsedMui* parsed, TextTreeNode* node);

// Vector path data: M, L, H, V, Z (absolute and relative) draw; C, S, Q, T and A are read and
// add nothing. Null when the text does not parse.
struct SvgPathInstr {
    int type; // the index of the letter in "MmLlHhVvCcSsQqTtAaZz"
    float v[6];
    bool largeArc;
    bool sweep;
};
bool ReadPathData(const char* s, Vec<SvgPathInstr>& instr);
Gdiplus::GraphicsPath* BuildPathFromData(const char* s);

// The toolkit's lifetime: the lock, the measuring Graphics of the calling thread, the styles.
void Initialize();
void Destroy();

} // namespace mui
