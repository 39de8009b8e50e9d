// The virtual monitor, system metrics, DPI, the by-name lookup of the layer's functions, and
// rectangle arithmetic.
#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/Automation.h"
#include "platform/ui/Presenter.h"
#include "platform/ui/UiInternal.h"
#include "platform/ui/WinGdi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace ui_internal;

namespace {

// State of the virtual screen, guarded by g_monitorLock. The primary monitor starts at 0,0, so
// width and height describe it fully; the rectangles in `more` use the same origin. One DPI value
// serves all of them.
struct Monitor {
    int width = 1920;
    int height = 1080;
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    bool workSet = false; // else a task bar along the bottom
    RECT work{};
    std::vector<RECT> more; // monitors beside the primary one (SetVirtualMonitors)
};

// Held by the SetVirtual* functions that change the monitor and by Current(). TheMonitor() does
// not take it.
std::mutex g_monitorLock;
// Governs the lookup by name only: while false, GetUser32ProcAddress hides its entries marked
// `dpi`, but direct calls to those functions still work.
std::atomic<bool> g_dpiFunctions{true};
std::atomic<bool> g_remoteSession{false};
// The mouse settings a person can change: lines per wheel notch and the drag rectangle.
std::atomic<UINT> g_wheelScrollLines{3};
std::atomic<int> g_dragWidth{4};
std::atomic<int> g_dragHeight{4};

// Hands out a reference to shared state, so the caller must hold g_monitorLock for as long as it
// uses it. The environment is read on the first call only. The object is never deleted, so it
// stays valid during static destruction.
Monitor& TheMonitor()
{
    static Monitor* m = [] {
        auto* mon = new Monitor;
        if (const char* v = std::getenv("ZELVANE_UI_MONITOR")) {
            int w = 0, h = 0;
            // Both numbers must parse and be in range before either is used: "300x900" changes
            // nothing, because 300 is below the minimum width.
            if (std::sscanf(v, "%dx%d", &w, &h) == 2 && w >= 320 && h >= 200 && w <= 16384 &&
                h <= 16384) {
                mon->width = w;
                mon->height = h;
            }
        }
        if (const char* v = std::getenv("ZELVANE_UI_DPI")) {
            // Text that is not a number gives 0 here, which fails the range check and leaves the
            // default DPI.
            int d = std::atoi(v);
            if (d >= 48 && d <= 960) mon->dpi = static_cast<UINT>(d);
        }
        return mon;
    }();
    return *m;
}

// Returns a copy, extra monitors included, so that callers can work on a consistent state after
// the lock is released.
Monitor Current()
{
    std::lock_guard<std::mutex> guard(g_monitorLock);
    return TheMonitor();
}

// Handles are plain numbers and must never be dereferenced. HandleOf adds the list index to this
// one, so the third monitor is 0x10003.
HMONITOR const kPrimary = reinterpret_cast<HMONITOR>(static_cast<UINT_PTR>(0x10001));

// Metrics at 96 DPI, as a current desktop reports them.
int BaseMetric(int nIndex)
{
    // An index without a case gives 0, which stays 0 after scaling for any DPI.
    switch (nIndex) {
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 17;
    case SM_CYVTHUMB: return 17;
    case SM_CYCAPTION: return 23;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CYMENU: return 20;
    case SM_CXFRAME:
    case SM_CYFRAME: return 4;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CYSMCAPTION: return 19;
    case SM_CXDRAG:
    case SM_CYDRAG: return 4;
    default: return 0;
    }
}

} // namespace

// A zero or negative size, or a zero DPI, leaves that value as it was, so SetVirtualMonitor(0, 0,
// 144) changes the DPI alone. The extra monitors and a placed work area are kept.
void SetVirtualMonitor(int nWidth, int nHeight, UINT uDpi)
{
    std::lock_guard<std::mutex> guard(g_monitorLock);
    Monitor& m = TheMonitor();
    if (nWidth > 0) m.width = nWidth;
    if (nHeight > 0) m.height = nHeight;
    if (uDpi > 0) m.dpi = uDpi;
}

// Replaces the extra monitors as a whole. A null or empty list only removes them and keeps the
// primary's size; the DPI and a placed work area are not touched in either case.
void SetVirtualMonitors(const RECT* prcMonitors, UINT cMonitors)
{
    std::lock_guard<std::mutex> guard(g_monitorLock);
    Monitor& m = TheMonitor();
    m.more.clear();
    if (prcMonitors == nullptr || cMonitors == 0) return;
    // The primary monitor's corner is the screen's origin, as on every system.
    m.width = Width(prcMonitors[0]);
    m.height = Height(prcMonitors[0]);
    RECT primary = prcMonitors[0];
    for (UINT i = 1; i < cMonitors; ++i) {
        RECT r = prcMonitors[i];
        // Keeps each monitor's position relative to the primary: with the primary's corner at
        // 100,50, a second monitor {2020,50,3940,1130} is stored as {1920,0,3840,1080}.
        OffsetRect(&r, -primary.left, -primary.top);
        m.more.push_back(r);
    }
}

// Null returns to the computed task bar. A given rectangle is stored as it is, without clipping to
// the monitor, and applies to the primary monitor only.
void SetVirtualWorkArea(const RECT* prcWork)
{
    std::lock_guard<std::mutex> guard(g_monitorLock);
    Monitor& m = TheMonitor();
    m.workSet = prcWork != nullptr;
    if (prcWork != nullptr) m.work = *prcWork;
}

void SetDpiFunctionsAvailable(bool bAvailable)
{
    g_dpiFunctions = bAvailable;
}

void SetVirtualRemoteSession(bool bRemote)
{
    g_remoteSession = bRemote;
}

namespace {

// ZELVANE_UI_MONITORS="WxH+X+Y,..." (the first the primary one) splits the screen into monitors
// of the caller's choice, headless and under a presenter alike; a malformed list is ignored
// whole. Read once.
const std::vector<RECT>& MonitorsSetting()
{
    static const std::vector<RECT> rects = [] {
        std::vector<RECT> list;
        const char* v = std::getenv("ZELVANE_UI_MONITORS");
        if (v == nullptr) return list;
        std::string text = v;
        size_t start = 0;
        // The comparison includes the end of the text, so a trailing comma produces one more,
        // empty item. That item fails to parse and discards the list.
        while (start <= text.size()) {
            size_t comma = text.find(',', start);
            std::string item =
                text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // The signs belong to the numbers, so "1920x1080+1920+0" reads x as 1920 and becomes
            // {1920,0,3840,1080}, while "-1280" puts a monitor to the left. `used` receives the
            // count of characters read; comparing it with the item's length rejects trailing text.
            // The limits keep x + w and y + h far inside the int range.
            int w = 0, h = 0, x = 0, y = 0, used = 0;
            if (std::sscanf(item.c_str(), "%dx%d%d%d%n", &w, &h, &x, &y, &used) != 4 ||
                static_cast<size_t>(used) != item.size() || w < 1 || h < 1 || w > 16384 ||
                h > 16384 || std::abs(x) > 65536 || std::abs(y) > 65536)
                return std::vector<RECT>{};
            list.push_back(RECT{x, y, x + w, y + h});
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return list;
    }();
    return rects;
}

// The monitors as the layer sees them: the setting's, else the display's while a presenter
// runs, else the virtual one.
std::vector<MonitorDesc> Monitors()
{
    std::vector<MonitorDesc> list;
    // The setting wins even over a running presenter. Its monitors take their DPI from the virtual
    // monitor and have no task bar: the work area equals the whole monitor.
    if (!MonitorsSetting().empty()) {
        UINT dpi = Current().dpi;
        // list.empty() is evaluated before the element is added, so only the first monitor is
        // marked primary.
        for (const RECT& r : MonitorsSetting())
            list.push_back(MonitorDesc{r, r, dpi, list.empty()});
        return list;
    }
    // An empty answer from the presenter falls through to the virtual monitor. Callers depend on
    // this, as they use front() without checking for an empty list.
    if (PresenterMonitors(&list, nullptr) && !list.empty()) return list;
    Monitor m = Current();
    // A task bar along the bottom, 40 pixels at 96 DPI, unless a test placed the work area.
    RECT work = m.workSet ? m.work
                          : RECT{0, 0, m.width, m.height - MulDiv(40, static_cast<int>(m.dpi), 96)};
    // For 1920x1080 at 144 DPI the task bar takes MulDiv(40, 144, 96) = 60 pixels, so the work
    // area ends at 1020.
    list.push_back(MonitorDesc{RECT{0, 0, m.width, m.height}, work, m.dpi, true});
    for (const RECT& r : m.more)
        list.push_back(MonitorDesc{r, r, m.dpi, false});
    return list;
}

// A handle stands for a position in the list, not for a particular monitor: after the monitors
// change, an old handle may name a different one or none.
HMONITOR HandleOf(size_t index)
{
    return reinterpret_cast<HMONITOR>(reinterpret_cast<UINT_PTR>(kPrimary) + index);
}

// The place in Monitors() of a handle HandleOf gave; anything else is past the end.
size_t IndexOf(HMONITOR monitor)
{
    // The subtraction is unsigned, so null or any value below kPrimary wraps to a huge index. A
    // single comparison with the list's size therefore rejects bad handles on both sides.
    return reinterpret_cast<UINT_PTR>(monitor) - reinterpret_cast<UINT_PTR>(kPrimary);
}

// Squared distance from the point to the nearest pixel of the rectangle, 0 inside it. Right and
// bottom are exclusive, hence the + 1: for {0,0,1920,1080} the point 1922,1082 is 3 away on both
// axes, giving 18. Squares order the same way as distances, so no root is needed.
long long DistanceTo(const RECT& r, POINT pt)
{
    long long dx = pt.x < r.left ? r.left - pt.x : pt.x >= r.right ? pt.x - r.right + 1 : 0;
    long long dy = pt.y < r.top ? r.top - pt.y : pt.y >= r.bottom ? pt.y - r.bottom + 1 : 0;
    return dx * dx + dy * dy;
}

} // namespace

BOOL EnumDisplayMonitors(HDC /*hdc*/, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData)
{
    if (lpfnEnum == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The callback runs over a snapshot with g_monitorLock released, so it may itself change the
    // virtual monitors; the running enumeration does not see the change.
    std::vector<MonitorDesc> list = Monitors();
    for (size_t i = 0; i < list.size(); ++i) {
        RECT r = list[i].rcMonitor;
        // With a clip rectangle the callback receives the visible part of the monitor, not its
        // full bounds. IntersectRect allows its destination to be one of its sources.
        if (lprcClip != nullptr && !IntersectRect(&r, &r, lprcClip)) continue;
        if (!lpfnEnum(HandleOf(i), nullptr, &r, dwData)) break;
    }
    return TRUE;
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD dwFlags)
{
    if (hwnd != nullptr && !IsWindow(hwnd) && dwFlags == MONITOR_DEFAULTTONULL) return nullptr;
    RECT r;
    if (hwnd == nullptr || !GetWindowRect(hwnd, &r)) return kPrimary;
    // The window's centre decides, not the larger share of its area as in MonitorFromRect.
    return MonitorFromPoint(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2},
                            dwFlags == MONITOR_DEFAULTTONULL ? MONITOR_DEFAULTTONEAREST : dwFlags);
}

// The flags matter only when no monitor contains the point. Where monitors overlap, the first in
// the list wins, and so it does when two are equally near, because the comparison is strict.
HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags)
{
    std::vector<MonitorDesc> list = Monitors();
    size_t nearest = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (PtInRect(&list[i].rcMonitor, pt)) return HandleOf(i);
        if (DistanceTo(list[i].rcMonitor, pt) < DistanceTo(list[nearest].rcMonitor, pt))
            nearest = i;
    }
    if (dwFlags == MONITOR_DEFAULTTONULL) return nullptr;
    return dwFlags == MONITOR_DEFAULTTONEAREST ? HandleOf(nearest) : kPrimary;
}

HMONITOR MonitorFromRect(LPCRECT lprc, DWORD dwFlags)
{
    if (lprc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The monitor sharing the largest area with the rectangle; else as its centre decides.
    std::vector<MonitorDesc> list = Monitors();
    long long best = 0;
    // The list's size stands for "no overlap found".
    size_t bestIndex = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
        RECT common;
        if (!IntersectRect(&common, &list[i].rcMonitor, lprc)) continue;
        // Widened before multiplying, so that the area of large rectangles cannot overflow an int.
        long long area = static_cast<long long>(Width(common)) * Height(common);
        if (area > best) {
            best = area;
            bestIndex = i;
        }
    }
    if (bestIndex < list.size()) return HandleOf(bestIndex);
    // Reached when nothing overlaps, which includes an empty rectangle: {10,10,10,10} has no area
    // to share, yet its centre still finds the monitor containing 10,10.
    return MonitorFromPoint(POINT{lprc->left + (lprc->right - lprc->left) / 2,
                                  lprc->top + (lprc->bottom - lprc->top) / 2},
                            dwFlags);
}

namespace {

// The fonts the layer draws window text in: the dialog font's face, 9 points at 96 DPI.
// height at 96 DPI; the fonts grow with the system's DPI, as the system's own do.
LOGFONTW MetricsFont(int height, LONG weight)
{
    LOGFONTW lf{};
    // A negative height asks for the character height rather than the cell height. Scaling keeps
    // the sign: -12 becomes -18 at 144 DPI.
    lf.lfHeight = MulDiv(height, static_cast<int>(GetDpiForSystem()), USER_DEFAULT_SCREEN_DPI);
    lf.lfWeight = weight;
    lf.lfCharSet = DEFAULT_CHARSET;
    // sizeof covers the terminator too, so the copied name is terminated.
    const char16_t face[] = u"MS Shell Dlg";
    std::memcpy(lf.lfFaceName, face, sizeof face);
    return lf;
}

} // namespace

BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni)
{
    if (uiAction == SPI_GETWHEELSCROLLLINES) {
        if (pvParam == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *static_cast<UINT*>(pvParam) = g_wheelScrollLines;
        return TRUE;
    }
    // For these actions the new value arrives in uiParam; pvParam is not read. The values live in
    // this process's atomics, and windows are told only if SPIF_SENDCHANGE is given.
    if (uiAction == SPI_SETWHEELSCROLLLINES || uiAction == SPI_SETDRAGWIDTH ||
        uiAction == SPI_SETDRAGHEIGHT) {
        if (uiAction == SPI_SETWHEELSCROLLLINES)
            g_wheelScrollLines = uiParam;
        else if (uiAction == SPI_SETDRAGWIDTH)
            g_dragWidth = static_cast<int>(uiParam);
        else
            g_dragHeight = static_cast<int>(uiParam);
        // As the system tells its windows; posted, so that no window's thread waits on another.
        if (fWinIni & SPIF_SENDCHANGE)
            for (HWND h : TopLevelWindows())
                PostMessageW(h, WM_SETTINGCHANGE, uiAction, 0);
        return TRUE;
    }
    if (uiAction == SPI_GETNONCLIENTMETRICS && pvParam != nullptr) {
        auto* ncm = static_cast<NONCLIENTMETRICSW*>(pvParam);
        // The size must match exactly, since the whole structure is overwritten below.
        if (ncm->cbSize != sizeof(NONCLIENTMETRICSW)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *ncm = NONCLIENTMETRICSW{};
        // Clearing the structure also cleared the caller's cbSize, so it is put back.
        ncm->cbSize = sizeof(NONCLIENTMETRICSW);
        ncm->iBorderWidth = 1;
        ncm->iScrollWidth = GetSystemMetrics(SM_CXVSCROLL);
        ncm->iScrollHeight = GetSystemMetrics(SM_CYHSCROLL);
        ncm->iCaptionWidth = GetSystemMetrics(SM_CYCAPTION);
        ncm->iCaptionHeight = GetSystemMetrics(SM_CYCAPTION);
        ncm->lfCaptionFont = MetricsFont(-12, FW_NORMAL);
        ncm->iSmCaptionWidth = ncm->iSmCaptionHeight = GetSystemMetrics(SM_CYCAPTION);
        ncm->lfSmCaptionFont = MetricsFont(-12, FW_NORMAL);
        ncm->iMenuWidth = ncm->iMenuHeight = GetSystemMetrics(SM_CYMENU);
        ncm->lfMenuFont = MetricsFont(-12, FW_NORMAL);
        ncm->lfStatusFont = MetricsFont(-12, FW_NORMAL);
        ncm->lfMessageFont = MetricsFont(-12, FW_NORMAL);
        return TRUE;
    }
    // Any action not handled above ends here as an error, and so does SPI_GETNONCLIENTMETRICS with
    // a null pvParam.
    if (uiAction != SPI_GETWORKAREA || pvParam == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<MonitorDesc> list = Monitors();
    // Looks for the primary flag rather than assuming the first entry has it; the first entry
    // serves only if none is flagged.
    for (const MonitorDesc& m : list)
        if (m.primary) {
            *static_cast<RECT*>(pvParam) = m.rcWork;
            return TRUE;
        }
    *static_cast<RECT*>(pvParam) = list.front().rcWork;
    return TRUE;
}

BOOL GetMonitorInfoW(HMONITOR hMonitor, MONITORINFO* lpmi)
{
    std::vector<MonitorDesc> list = Monitors();
    size_t index = IndexOf(hMonitor);
    // lpmi is tested before its cbSize is read. The size is a minimum, so a larger structure
    // beginning with MONITORINFO is accepted and its further fields are left alone.
    if (hMonitor == nullptr || index >= list.size() || lpmi == nullptr ||
        lpmi->cbSize < sizeof(MONITORINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpmi->rcMonitor = list[index].rcMonitor;
    lpmi->rcWork = list[index].rcWork;
    lpmi->dwFlags = list[index].primary ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

int GetSystemMetricsForDpi(int nIndex, UINT dpi)
{
    // Screen sizes are already in real pixels and the monitor count is no size, so `dpi` plays no
    // part.
    if (nIndex == SM_CXSCREEN || nIndex == SM_CYSCREEN || nIndex == SM_CMONITORS) {
        std::vector<MonitorDesc> list = Monitors();
        if (nIndex == SM_CMONITORS) return static_cast<int>(list.size());
        const RECT& r = list.front().rcMonitor;
        return nIndex == SM_CXSCREEN ? Width(r) : Height(r);
    }
    // A flag, not a size: no DPI scaling.
    if (nIndex == SM_REMOTESESSION) return g_remoteSession ? 1 : 0;
    // Set by the person in pixels, not scaled either.
    if (nIndex == SM_CXDRAG) return g_dragWidth;
    if (nIndex == SM_CYDRAG) return g_dragHeight;
    // Example: the caption height 23 at 144 DPI is 34.5, rounded to 35.
    return MulDiv(BaseMetric(nIndex), static_cast<int>(dpi), 96);
}

int GetSystemMetrics(int nIndex)
{
    return GetSystemMetricsForDpi(nIndex, GetDpiForSystem());
}

UINT GetDpiForSystem()
{
    return Monitors().front().dpi;
}

// Returns 0 for an invalid window, so callers that scale by the result must check first, as
// ScaledFor does.
UINT GetDpiForWindow(HWND hwnd)
{
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // MonitorFromWindow builds its own list, and the monitors may change between the two calls.
    // The bounds check below covers an index that no longer fits.
    std::vector<MonitorDesc> list = Monitors();
    size_t index = IndexOf(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
    return index < list.size() ? list[index].dpi : list.front().dpi;
}

// A null or destroyed window is scaled by the system's DPI, so the result stays usable before
// creation and after destruction. 10 pixels at 120 DPI become 13.
int ui_internal::ScaledFor(HWND hwnd, int px)
{
    const UINT dpi = IsWindow(hwnd) ? GetDpiForWindow(hwnd) : GetDpiForSystem();
    return MulDiv(px, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// Cheap to call on every mouse move, as a set flag returns at once. A refused request leaves the
// flag false, so the next call tries again. The flag is never cleared here: the caller must reset
// it when tracking ends, or leaving is not requested again.
void ui_internal::TrackMouseLeave(HWND hwnd, bool* tracking)
{
    if (*tracking) return;
    TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, hwnd, 0};
    *tracking = TrackMouseEvent(&tme) != FALSE;
}

FARPROC GetUser32ProcAddress(LPCSTR lpProcName)
{
    if (lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    struct Export {
        const char* name;
        FARPROC proc;
        bool dpi;
    };
    // The signatures differ, so a caller must cast the pointer back to the function's real type
    // before calling it. Names are matched exactly, including case.
    static const Export exports[] = {
        {"GetDpiForWindow", reinterpret_cast<FARPROC>(&GetDpiForWindow), true},
        {"GetDpiForSystem", reinterpret_cast<FARPROC>(&GetDpiForSystem), true},
        {"GetSystemMetricsForDpi", reinterpret_cast<FARPROC>(&GetSystemMetricsForDpi), true},
        {"GetSystemMetrics", reinterpret_cast<FARPROC>(&GetSystemMetrics), false},
        {"MonitorFromWindow", reinterpret_cast<FARPROC>(&MonitorFromWindow), false},
        {"MonitorFromRect", reinterpret_cast<FARPROC>(&MonitorFromRect), false},
        {"GetMonitorInfoW", reinterpret_cast<FARPROC>(&GetMonitorInfoW), false},
    };
    for (const Export& e : exports)
        if (std::strcmp(e.name, lpProcName) == 0) {
            // Leaves the loop for the same error as an unknown name, so the caller sees a system
            // that lacks the DPI functions.
            if (e.dpi && !g_dpiFunctions) break;
            return e.proc;
        }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// Callers that look the DPI functions up by name load "User32.dll" as they would on Windows.
const BOOL g_bUser32Registered = RegisterBuiltinLibrary(u"User32.dll", GetUser32ProcAddress);

namespace {

// Visual styles: the windows are themed exactly when the presenter shows them with the
// desktop's toolkit; headless windows are drawn in the classic way.
BOOL ThemedWhenPresented()
{
    return ui_internal::PresenterActive() ? TRUE : FALSE;
}

FARPROC GetUxThemeProcAddress(LPCSTR lpProcName)
{
    if (std::strcmp(lpProcName, "IsAppThemed") == 0)
        return reinterpret_cast<FARPROC>(&ThemedWhenPresented);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// The constant exists for its initializer, which registers the library during static
// initialization.
const BOOL g_bUxThemeRegistered = RegisterBuiltinLibrary(u"uxtheme.dll", GetUxThemeProcAddress);

} // namespace

// Picks the loader by type and returns its result unchanged. The flags are passed on for bitmaps
// and cursors only.
HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad)
{
    if (type == IMAGE_BITMAP) return LoadBitmapImage(hInst, name, cx, cy, fuLoad);
    if (type == IMAGE_CURSOR) return LoadCursorImage(hInst, name, cx, cy, fuLoad);
    if (type == IMAGE_ICON) return LoadIconImage(hInst, name, cx, cy);
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Rectangles

BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    if (lprc == nullptr) return FALSE;
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL SetRectEmpty(LPRECT lprc)
{
    return SetRect(lprc, 0, 0, 0, 0);
}

// Null counts as empty, and so does an inverted rectangle, whose right or bottom lies before its
// left or top.
BOOL IsRectEmpty(const RECT* lprc)
{
    return lprc == nullptr || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

// Left and top are inside, right and bottom are not, so monitors that share an edge never both
// contain a point.
BOOL PtInRect(const RECT* lprc, POINT pt)
{
    return lprc != nullptr && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top &&
           pt.y < lprc->bottom;
}

BOOL OffsetRect(LPRECT lprc, int dx, int dy)
{
    if (lprc == nullptr) return FALSE;
    lprc->left += dx;
    lprc->right += dx;
    lprc->top += dy;
    lprc->bottom += dy;
    return TRUE;
}

// Negative amounts shrink. Nothing stops the edges from crossing: {0,0,10,10} inflated by -6 on
// both axes gives {6,6,4,4}, which IsRectEmpty reports as empty.
BOOL InflateRect(LPRECT lprc, int dx, int dy)
{
    if (lprc == nullptr) return FALSE;
    lprc->left -= dx;
    lprc->right += dx;
    lprc->top -= dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL IntersectRect(LPRECT lprcDst, const RECT* a, const RECT* b)
{
    if (lprcDst == nullptr || a == nullptr || b == nullptr) return FALSE;
    // Built in a local first, so lprcDst may be the same rectangle as a or b.
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    // Rectangles that merely touch have no common area. The destination is then zeroed instead of
    // keeping crossed edges.
    if (IsRectEmpty(&r)) {
        *lprcDst = RECT{};
        return FALSE;
    }
    *lprcDst = r;
    return TRUE;
}

BOOL UnionRect(LPRECT lprcDst, const RECT* a, const RECT* b)
{
    if (lprcDst == nullptr || a == nullptr || b == nullptr) return FALSE;
    // An empty rectangle is ignored, so its position does not stretch the result: {0,0,0,0} with
    // {5,5,8,8} gives {5,5,8,8}. If both are empty, b is copied and the result is FALSE.
    if (IsRectEmpty(a)) {
        *lprcDst = *b;
    } else if (IsRectEmpty(b)) {
        *lprcDst = *a;
    } else {
        *lprcDst = RECT{std::min(a->left, b->left), std::min(a->top, b->top),
                        std::max(a->right, b->right), std::max(a->bottom, b->bottom)};
    }
    return !IsRectEmpty(lprcDst);
}

// Compares edges, so two empty rectangles at different places are unequal, and null equals
// nothing, not even another null.
BOOL EqualRect(const RECT* a, const RECT* b)
{
    return a != nullptr && b != nullptr && a->left == b->left && a->top == b->top &&
           a->right == b->right && a->bottom == b->bottom;
}

// The product is formed in 64 bits, so only the final quotient can be out of range. -1 reports a
// zero divisor or an overflow but is also an ordinary result, as for MulDiv(-1, 1, 1).
int MulDiv(int nNumber, int nNumerator, int nDenominator)
{
    if (nDenominator == 0) return -1;
    long long v = static_cast<long long>(nNumber) * nNumerator;
    // Rounded half away from zero, as the system function does.
    long long d = nDenominator;
    // Rounds the magnitudes by adding half the divisor, then applies the sign: 7 * 1 / 2 gives (7
    // + 1) / 2 = 4, and -7 * 1 / 2 gives -4.
    long long q = (v >= 0) == (d > 0) ? (std::llabs(v) + std::llabs(d) / 2) / std::llabs(d)
                                      : -((std::llabs(v) + std::llabs(d) / 2) / std::llabs(d));
    if (q > 0x7FFFFFFF || q < -0x7FFFFFFFLL - 1) return -1;
    return static_cast<int>(q);
}
