// Internals shared by the windowing layer's sources; not for other modules.
#pragma once

#include "platform/ui/Automation.h"
#include "platform/ui/CommCtrl.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"

#include <cairo.h>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct DIALOG_TEMPLATE_DESC;

namespace ui_internal {

struct MessageQueue;
struct ShownFrame;

struct WindowClass {
    std::u16string name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int cbWndExtra = 0;
    HINSTANCE hInstance = nullptr;
    HBRUSH hbrBackground = nullptr;
    HICON hIcon = nullptr;
    HCURSOR hCursor = nullptr;
    ATOM atom = 0;
    bool system = false;
};

struct SubclassEntry {
    SUBCLASSPROC proc;
    UINT_PTR id;
    DWORD_PTR refData;
};

struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;      // child windows
    HWND owner = nullptr;       // top-level windows
    std::vector<HWND> children; // z-order: first is the top
    RECT rcWindow{};            // screen coordinates
    RECT rcClient{};            // screen coordinates
    std::u16string text;
    LONG_PTR id = 0;
    LONG_PTR userData = 0;
    HINSTANCE hInstance = nullptr;
    std::vector<BYTE> extra;
    std::shared_ptr<MessageQueue> queue;
    DWORD threadId = 0;
    // Painting.
    bool hasUpdate = false;
    RECT update{}; // client coordinates
    bool erase = false;
    bool frameDirty = false;
    cairo_surface_t* surface = nullptr; // top-level windows: the off-screen image of the window
    // State.
    std::vector<std::pair<std::u16string, HANDLE>> props;
    std::vector<SubclassEntry> subclasses;
    WNDPROC subclassNext = nullptr;
    SCROLLINFO vscroll{sizeof(SCROLLINFO), 0, 0, 0, 0, 0, 0};
    SCROLLINFO hscroll{sizeof(SCROLLINFO), 0, 0, 0, 0, 0, 0};
    bool destroyed = false;
    bool created = false;
    // An overlapped window hears its size and place again when first shown, once the children
    // made after it exist, as the system tells such a window.
    bool needSize = false;
    bool isDialog = false;
    UINT dialogTemplateId = 0;
    // What SetLayeredWindowAttributes gave a WS_EX_LAYERED window; forgotten with the style.
    bool layeredSet = false;
    COLORREF layeredKey = 0;
    BYTE layeredAlpha = 255;
    DWORD layeredFlags = 0;
    // The presenter's view: drawn since the last frame went out; to be shown with the next one.
    bool presentDirty = false;
    // Where drawing went since the last frame (top-level surface pixels), and the content size
    // of the last whole frame: a frame of the same size carries only what changed.
    RECT presentDamage{};
    SIZE presentedSize{};
    // The picture the display shows, written here and read by the presenter's thread.
    std::shared_ptr<ShownFrame> shownFrame;
    bool presentPending = false;
    bool presentActivate = false;
    bool presented = false;
    // A top-level window's menu bar (SetMenu); it lies between the caption and the client area.
    HMENU menu = nullptr;
    // A top-level window's descendant (or itself) that last had the keyboard focus: it gets the
    // focus back when the window is activated again, after a dialog or another application.
    HWND lastFocus = nullptr;
    // Where a maximised window goes back to (its parent's client coordinates, or the screen).
    RECT rcRestore{};

    ~Window();
};

using WindowPtr = std::shared_ptr<Window>;

// The window of a handle, or null (ERROR_INVALID_WINDOW_HANDLE) for a handle that is not, or
// no longer, a window.
WindowPtr FindWindowObject(HWND hwnd);
WindowPtr FindWindowQuiet(HWND hwnd);
std::vector<HWND> TopLevelWindows(); // z-order, top first
// Opens the process's DDE socket once, for its first top-level window.
void StartDdeListener();
std::shared_ptr<MessageQueue> CurrentQueue();
DWORD CurrentThreadId();

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT elapse;
    TIMERPROC proc;
    unsigned long long due; // milliseconds, steady clock
};

struct SentMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
};

// Input from the presenter, for one thread; the thread routes it as its focus and capture say.
struct InputRecord {
    enum class Kind {
        Mouse,
        Wheel,
        Key,
        Text,
        Activate,
        Deactivate,
        Close,
        Configure,
        Leave,
        Tablet, // a pen's packet: pt, keys (the pen's buttons), pressure
        Drop,
        Maximize // maximised or restored by the window manager: maximized
    };
    Kind kind = Kind::Mouse;
    HWND hwnd = nullptr; // the top-level window the person acted on
    UINT message = 0;    // Mouse: WM_*BUTTON*, WM_MOUSEMOVE; Key: WM_KEYDOWN, WM_KEYUP
    POINT pt{};          // screen
    WPARAM keys = 0;     // MK_* held
    UINT vk = 0;
    bool alt = false; // Key: Alt held before this key, as the display knows it
    int delta = 0;
    RECT rect{};         // Configure: where the window's content now is on the screen
    std::u16string text; // Key and Text: the characters typed (may be a PIN: wiped)
    // Drop: the paths of the files dropped at pt.
    std::vector<std::u16string> files;
    DWORD time = 0;
    UINT pressure = 0; // Tablet: on the pen's own scale
    bool maximized = false;

    InputRecord() = default;
    InputRecord(InputRecord&&) noexcept = default;
    InputRecord& operator=(InputRecord&&) noexcept = default;
    ~InputRecord();
};

// Wipes a string's whole buffer before it is cleared; for texts that may be secrets.
void WipeString(std::u16string& s);

struct MessageQueue {
    DWORD threadId = 0;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<InputRecord> input;
    bool quit = false;
    int quitCode = 0;
    // Touched by the owning thread only.
    std::vector<Timer> timers;
    HWND focus = nullptr;
    HWND active = nullptr;
    HWND capture = nullptr;
    HWND mouseTracked = nullptr;
    DWORD lastTime = 0;
    int modalDepth = 0;
    // Keyboard and mouse state from the presenter's input.
    BYTE keyState[256]{};
    std::map<BYTE, std::u16string> keyText; // the characters of a key, until translated
    BYTE nextKeyTag = 0;
    UINT lastClickMessage = 0;
    HWND lastClickWindow = nullptr;
    POINT lastClickPoint{};
    DWORD lastClickTime = 0;
    HCURSOR cursor = nullptr;
    HWND pointerRoot = nullptr;

    ~MessageQueue();
};

unsigned long long NowMs();

// Runs the calling thread's chain of hooks of kind idHook; the first hook's result, 0 when there
// is none (*called then false).
LRESULT CallThreadHooks(int idHook, int nCode, WPARAM wParam, LPARAM lParam,
                        bool* called = nullptr);

// Paint support.
// paint: the DC of BeginPaint, which keeps the window's frame from the display until it goes.
HDC CreateWindowDC(HWND hwnd, bool client, const RECT* clipClient, bool paint = false);
void ReleaseWindowDC(HDC hdc);
// A window DC follows the hand-overs of its window's frame, of which it has seen `seen`: used
// after another one (held across a present), it reclaims the frame and marks what it may draw
// (drawn, top-level surface pixels) for the next present, through WindowDCDrawsAgain.
void WatchHandOvers(HDC hdc, std::shared_ptr<ShownFrame> frame, unsigned long long seen,
                    const RECT& drawn, bool paint);
void WindowDCDrawsAgain(HWND hwnd, ShownFrame& frame, cairo_surface_t* surface, const RECT& drawn);
cairo_surface_t* TopLevelSurface(const WindowPtr& w);

// Appends a premultiplied ARGB surface of the list's size (taken over) to the image list; its
// index, or -1 (the surface destroyed) for a list that is not one or a surface of another size.
int ImageListAppendSurface(HIMAGELIST himl, cairo_surface_t* surface);
void InvalidateTree(const WindowPtr& w, const RECT* rcClient, bool erase, bool frame);
bool PaintPending(const WindowPtr& w);
void NonClientPaint(const WindowPtr& w);
// The window's scroll bars (and the corner between two), drawn in window coordinates; client is
// the client rectangle there.
void PaintScrollBars(const WindowPtr& w, HDC hdcWindow, const RECT& client);
// HTVSCROLL or HTHSCROLL for a screen point on one of the window's bars, else HTNOWHERE.
LRESULT ScrollBarHitTest(const Window& w, POINT ptScreen);
// Follows a press on a bar at a screen point until the button goes up (a modal loop).
void TrackScrollBar(HWND hwnd, int bar, POINT ptScreen);
void ComputeClientRect(const WindowPtr& w);
// Drops what SetLayeredWindowAttributes set (the window is opaque again).
void ForgetLayeredAttributes(const WindowPtr& w);
// The constant opacity a layered window is shown with, from 0 to 1.
double LayeredOpacity(const Window& w);
HWND FindPaintWindow(DWORD threadId);
// Moves a window's rectangles (and its children's) by (dx, dy) in screen coordinates.
void OffsetWindowTree(const WindowPtr& w, int dx, int dy);

// The window procedures of the built-in classes.
LRESULT ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ComboBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ToolTipProc(HWND, UINT, WPARAM, LPARAM);
LRESULT DialogProc(HWND, UINT, WPARAM, LPARAM);
// Places a common dialog over the middle of its owner, inside the owner's monitor, as the
// system's own open and print dialogs come up; a dialog with no owner stays where it is.
void CentreOnOwner(HWND hDlg);
// A modal dialog of the core's own from an in-memory template, known to the automation by
// templateId as a resource dialog would be.
INT_PTR RunModalTemplate(const DIALOG_TEMPLATE_DESC* tpl, UINT templateId, HWND hWndParent,
                         DLGPROC proc, LPARAM param);
LRESULT TreeViewProc(HWND, UINT, WPARAM, LPARAM);
LRESULT MenuPopupProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ToolbarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT RebarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT TabControlProc(HWND, UINT, WPARAM, LPARAM);
void RegisterSystemClasses();
ATOM RegisterClassInternal(const WNDCLASSEXW* lpwcx, bool system);
// A DC drawing into clip (surface pixels) but for the excluded rectangles.
HDC CreateDCOnSurface(cairo_surface_t* surface, int originX, int originY, const RECT& clip,
                      HWND hwnd, const std::vector<RECT>& excluded = {});
// Points a DC at another surface (the DC keeps its objects and colours).
void RetargetDC(HDC hdc, cairo_surface_t* surface, int originX, int originY, const RECT& clip);
// The value CommDlgExtendedError gives on this thread.
void SetCommDlgError(DWORD error);
// A printer DC's own device values; false for any other DC or index.
bool PrinterDeviceCaps(HDC hdc, int index, int* value);
// The surface that drawings on `surface` end up in: a printer page's recording gives its
// document's surface, any other surface itself.
cairo_surface_t* DocumentSurfaceOf(cairo_surface_t* surface);
// Drops a printer DC's state (an unfinished document is aborted); nothing for another DC.
void ForgetPrinterDC(HDC hdc);

// A common control's notification to its parent (WM_NOTIFY), the header filled in.
LRESULT NotifyParent(HWND hwnd, NMHDR* hdr, UINT code);

// The font a control draws with (WM_GETFONT, else DEFAULT_GUI_FONT).
HFONT ControlFont(HWND hwnd);
// Draws icon group name of the module's resources with its top-left corner at (x, y); false
// when there is none or its image is not one the layer reads.
bool DrawResourceIcon(HDC hdc, HINSTANCE hInstance, LPCWSTR name, int x, int y);
// Draws premultiplied ARGB rows (top first) with their top-left corner at (x, y).
bool DrawArgb(HDC hdc, const std::vector<uint32_t>& argb, int width, int height, int x, int y);
// Of a group's images (their sizes), the one nearest cx by cy; of two as near, the larger,
// which loses less when scaled.
size_t NearestImage(const std::vector<SIZE>& sizes, int cx, int cy);
// Premultiplied ARGB scaled to cx by cy.
std::vector<uint32_t> ScaleArgb(const std::vector<uint32_t>& argb, int w, int h, int cx, int cy);
// LoadImageW(IMAGE_ICON): the image of the icon group nearest cx by cy (0: the system's icon
// size), scaled to it; the caller destroys it.
HICON LoadIconImage(HINSTANCE hInstance, LPCWSTR name, int cx, int cy);
// DestroyIcon leaves the icon alone from now on.
void MarkIconShared(HICON hIcon);
// The n-byte little-endian number at p + at, as resource directories and DIB headers store them.
inline uint32_t LittleEndian(const BYTE* p, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k)
        v |= static_cast<uint32_t>(p[at + k]) << (8 * k);
    return v;
}

// The premultiplied ARGB rows (top first) of an RT_ICON or RT_CURSOR DIB of 24 or 32 bits a
// pixel, twice the image's height with its AND mask; empty when the layer does not read it.
std::vector<uint32_t> DecodeIconImage(const BYTE* data, DWORD size, int& width, int& height);
// A cursor (fIcon FALSE) or icon of premultiplied ARGB pixels; its masks are made from them.
HICON CreateIconFromPixels(std::vector<uint32_t> argb, int width, int height, POINT hot,
                           BOOL fIcon);
// What a cursor shows: premultiplied ARGB rows, top first, and its hot spot. False for the
// system cursors (shown by name) and for a handle that is no cursor.
struct CursorBits {
    std::vector<uint32_t> argb;
    int width = 0;
    int height = 0;
    POINT hot{};
};
bool CursorPicture(HCURSOR hCursor, CursorBits* shape);
bool IsSystemCursor(HCURSOR hCursor);
HCURSOR LoadCursorImage(HINSTANCE hInstance, LPCWSTR name, int cx, int cy, UINT fuLoad);

// A control's state object, kept in window word 0 from WM_NCCREATE to WM_NCDESTROY. Null when
// the message was answered here (the answer in *result): the state's making and deleting, and
// any message to a window whose state is gone.
template <typename T> T* WindowState(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result)
{
    *result = 0;
    if (msg == WM_NCCREATE) {
        SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(new T));
        *result = DefWindowProcW(hwnd, msg, wp, lp);
        return nullptr;
    }
    auto* state = reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, 0));
    if (msg == WM_NCDESTROY || state == nullptr) {
        if (msg == WM_NCDESTROY) {
            SetWindowLongPtrW(hwnd, 0, 0);
            delete state;
        }
        *result = DefWindowProcW(hwnd, msg, wp, lp);
        return nullptr;
    }
    return state;
}

// A length in pixels at 96 DPI, at the DPI of the window's monitor (the controls' padding and
// margins grow with their images and text).
int ScaledFor(HWND hwnd, int px);

// Asks once for the WM_MOUSELEAVE that ends a control's hot tracking; *tracking is cleared by
// the control when it comes.
void TrackMouseLeave(HWND hwnd, bool* tracking);

// Fill or edge a rectangle with one colour.
void FillColor(HDC hdc, const RECT& r, COLORREF c);
// A frame width pixels wide, inside r.
void FrameColor(HDC hdc, const RECT& r, COLORREF c, int width = 1);

// Menu bars: the bar's height in a window that has one (0 otherwise), its painting in the
// window's non-client DC, the item under a screen point (-1: none), and the person's use of it
// (SC_MOUSEMENU at a screen point, SC_KEYMENU with a mnemonic or 0).
int MenuBarHeight(const Window& w);
void PaintMenuBar(const WindowPtr& w, HDC hdcWindow);
int MenuBarItemAt(HWND hwnd, POINT ptScreen);
void TrackMenuBar(HWND hwnd, WPARAM command, LPARAM lParam);
// What a presenter shows of a top-level window: a captioned window's frame is the window
// manager's, so its menu bar and client area; any other window whole.
inline RECT ShownContent(const Window& w)
{
    if ((w.style & WS_CAPTION) != WS_CAPTION) return w.rcWindow;
    RECT r = w.rcClient;
    r.top -= MenuBarHeight(w);
    return r;
}

// Bitmaps: the pixels as 32-bit rows, top first; a copy scaled by the nearest pixel; a bitmap
// resource or .bmp file (LR_LOADFROMFILE) as LoadImageW loads it.
bool BitmapPixels(HBITMAP hbm, int* width, int* height, std::vector<uint32_t>* pixels);
HBITMAP ScaleBitmap(HBITMAP hbm, int cx, int cy);
HANDLE LoadBitmapImage(HINSTANCE hInst, LPCWSTR name, int cx, int cy, UINT fuLoad);

// The automation's answer queue and log, for the menu loop.
bool TakeAutomationAnswer(UINT uId, std::vector<AutomationAction>* actions);
void LogAutomation(std::string line);

// Automation: called by a thread whose queue is empty before it waits. True when it did
// something (so the caller looks at its queue again).
bool RunAutomationStep();

// Routes a mouse message at a screen point to the window under it (or the capture), as input
// from a person; `root` limits the search to one top-level window (null: all of them).
BOOL RouteMouseInput(UINT uMessage, POINT ptScreen, WPARAM keys, HWND root);
// The deepest visible window under a screen point inside a top-level window.
HWND DeepestWindowAt(HWND root, POINT pt);
// What the presenter reports: the person moved or sized the window (its content is now at
// `content`, screen), or another application took the keyboard from it.
void PlaceFromPresenter(HWND hwnd, const RECT& content);
void MaximizedFromPresenter(HWND hwnd, bool maximized);
void DeactivateFromPresenter(HWND hwnd);
// The focus a top-level window had last (itself or a descendant) while that window is still
// there, shown and enabled with all its ancestors up to the top; null otherwise.
HWND RememberedFocus(HWND top);
// A key went down with Alt held and was taken before any window saw it (an accelerator): the
// Alt release that follows does not open the menu bar.
void NoteKeyWithAlt();
// The controls of hCtl's group among its siblings, in creation order, hidden ones included: from
// the nearest WS_GROUP sibling at or before it to the one before the next WS_GROUP sibling.
std::vector<HWND> DialogGroupOf(HWND hCtl);

// The process-wide clipboard text for edit controls.
void SetClipboardText(std::u16string_view text);
bool GetClipboardText(std::u16string* text);
// The primary selection: what a field has selected, pasted elsewhere by the middle button. Kept in
// the process while no display is shown.
void SetPrimaryText(std::u16string_view text);
bool GetPrimaryText(std::u16string* text);

// Fonts and text.
struct FontFace;
class FontInstance {
public:
    explicit FontInstance(const LOGFONTW& lf);
    ~FontInstance();
    FontInstance(const FontInstance&) = delete;
    FontInstance& operator=(const FontInstance&) = delete;

    double Measure(std::u16string_view text) const;
    // Draws with the baseline at y; returns the advance.
    double Draw(cairo_t* cr, double x, double y, std::u16string_view text) const;
    double Ascent() const { return m_ascent; }
    double Descent() const { return m_descent; }
    int Height() const;
    int AveCharWidth() const { return m_aveCharWidth; }
    int MaxCharWidth() const { return m_maxCharWidth; }
    const std::u16string& FaceName() const { return m_faceName; }

private:
    struct Run;
    std::vector<Run> Split(std::u16string_view text) const;
    cairo_scaled_font_t* ScaledFont(size_t index) const;

    std::u16string m_faceName;
    double m_emSize = 12;
    double m_xScale = 1;
    double m_ascent = 0;
    double m_descent = 0;
    int m_aveCharWidth = 0;
    int m_maxCharWidth = 0;
    bool m_underline = false;
    void* m_fontSet = nullptr; // FcFontSet, sorted by preference
    void* m_pattern = nullptr; // FcPattern
    mutable std::vector<cairo_scaled_font_t*> m_scaled;
    mutable std::vector<void*> m_charsets;
};

std::shared_ptr<FontInstance> FontOfHandle(HFONT hFont);
// The stock fonts at the system's DPI, which a display with a scale factor raises once its
// presenter has started (the system's own fonts are made for the DPI of the session).
void RescaleStockFonts();
cairo_t* ContextOfDC(HDC hdc);
cairo_surface_t* SurfaceOfDC(HDC hdc);
void SetSourceColor(cairo_t* cr, COLORREF c);
// How a scaled picture's edges meet what lies around it. On pixels its own edge pixels reach the
// destination's edges (the filter would fade them into what lies outside the source). A page
// description draws the picture as it is: padding there is a new image as large as what the
// drawing covers in the picture's own samples, and cairo's PDF surface fails the whole document
// when that passes its size limit (a colour bar of one row, 32761 samples wide, turned upright).
cairo_extend_t PictureEdges(cairo_t* cr);

// Class names and the like compare without regard to ASCII case.
bool SameName(std::u16string_view a, std::u16string_view b);

// UTF-16 helpers.
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);
inline std::u16string_view View(LPCWSTR s, int n = -1)
{
    if (s == nullptr) return {};
    return n < 0 ? std::u16string_view(s) : std::u16string_view(s, static_cast<size_t>(n));
}

inline int Width(const RECT& r)
{
    return r.right - r.left;
}
inline int Height(const RECT& r)
{
    return r.bottom - r.top;
}

} // namespace ui_internal
