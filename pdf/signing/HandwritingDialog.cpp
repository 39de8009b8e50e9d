/*
 * Runs a modal dialog with a child writing pad and turns what is written into a PNG image and a
 * byte track of the points. DoModal publishes the object in g_pCurrentDialog, where both window
 * procedures find it; OnInit then creates the pad, whose creation sets up the white offscreen
 * buffer, the pen and, if available, a Wintab context. Mouse and tablet input feed the same
 * buffer, ink rectangle and point list, but once a context is open the mouse handlers no longer
 * draw. OK captures the ink, and the results stay with the object until they are detached.
 */
#include "pdf/signing/HandwritingDialog.h"

#include "pdf/base/Translations.h"
#include "pdf/base/WinUtil.h"
#include "pdf/signing/MonitorEnum.h"
#include "pdf/signing/SignerTextPng.h"
#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "platform/ui/GdiPlus.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

constexpr int kPadMargin = 10;
// Counts the top margin too: the pad starts at 10 and is 55 shorter than the client area, so it
// ends 45 above the bottom. The buttons begin 35 above the bottom, which leaves a gap of 10.
constexpr int kPadBottomRoom = 55;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 25;
// The distance between the left edges of neighbouring buttons; with a width of 80 it leaves 10
// pixels between them.
constexpr int kButtonGap = 90;
constexpr int kButtonsFromBottom = 35;
constexpr int kMinWidth = 300;
constexpr int kMinHeight = 150;
constexpr int kDefaultWidth = 400;
constexpr int kDefaultHeight = 250;
constexpr int kInkMargin = 5;
constexpr float kDefaultPenWidth = 3.5f;
// Full pressure draws 1.5 times the set pen width, so two thirds of full pressure gives the set
// width itself.
constexpr float kPressureWidthFactor = 1.5f;
// Divides the packet pressure until the device has reported its own maximum.
constexpr LONG kDefaultMaxPressure = 1024;
constexpr int kPenCursorSize = 32;

// What the context asks of every packet, in the order the fields arrive.
constexpr WTPKT kPacketFields = PK_TIME | PK_BUTTONS | PK_X | PK_Y | PK_NORMAL_PRESSURE;
// Wintab writes a packet as raw data with the requested fields in its own fixed order, so the
// members must match kPacketFields in order and size.
struct TabletPacket {
    DWORD time;
    DWORD buttons;
    LONG x;
    LONG y;
    UINT pressure;
};
// Breaks the build when the mask changes, as a reminder to change TabletPacket with it; a mask
// with more fields would make the driver write beyond the structure.
static_assert(kPacketFields == 0x5C4);

// The open dialog: the window procedures reach it here, so only one pad is open at a time.
CHandwritingDialog* g_pCurrentDialog = nullptr;

// Call it straight after the failing call, since a later API call may replace the thread's last
// error.
ErrorCode LastFailure()
{
    return ConvertFailureLastError(GetLastError());
}

// Limits rather than wraps: 40000 becomes 32767, where a plain cast would give -25536.
int16_t ToShort(long v)
{
    return static_cast<int16_t>(std::clamp<long>(v, INT16_MIN, INT16_MAX));
}

// For memory contexts made by CreateCompatibleDC, which are released with DeleteDC.
struct DcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
struct GdiObjectDeleter {
    void operator()(void* h) const { DeleteObject(static_cast<HGDIOBJ>(h)); }
};

} // namespace

// After the header come records of 13 bytes: the mark 0x0A, then x, y and pressure in 16 bits
// each, two zero bytes and the time in 32 bits. Numbers are stored low byte first, so x = 300 is
// written as 2C 01. An empty list gives the header alone.
std::vector<BYTE> BuildHandwritingTrack(const std::vector<HandwritingPoint>& points)
{
    std::vector<BYTE> out(HANDWRITING_TRACK_MAGIC,
                          HANDWRITING_TRACK_MAGIC + HANDWRITING_TRACK_HEADER);
    out.reserve(HANDWRITING_TRACK_HEADER + points.size() * HANDWRITING_POINT_SIZE);
    auto put16 = [&out](int16_t v) {
        // Going through the unsigned type keeps the bit pattern of negative values: -2 is written
        // as FE FF.
        auto u = static_cast<uint16_t>(v);
        out.push_back(static_cast<BYTE>(u & 0xFF));
        out.push_back(static_cast<BYTE>(u >> 8));
    };
    for (const HandwritingPoint& p : points) {
        out.push_back(0x0A);
        put16(p.x);
        put16(p.y);
        put16(p.pressure);
        out.push_back(0);
        out.push_back(0);
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<BYTE>((p.time >> shift) & 0xFF));
    }
    return out;
}

// Loads the tablet library at run time and looks up its functions, all or nothing. On failure the
// binding is left empty, and the pad carries on with the mouse.
ErrorCode LoadWintab(WintabBinding* pBinding)
{
    TraceHelper th(u"LoadWintab");
    *pBinding = WintabBinding{};
    HMODULE module = LoadLibraryW(WINTAB_LIBRARY_NAME);
    if (module == nullptr) {
        ErrorCode nCode = LastFailure();
        TRACE_FAIL_W(u"LoadWintab", u"LoadLibraryW", u"NULL == hModule", nCode);
        return nCode;
    }
    // Stored before the lookups so that UnloadWintab can release the library if one of them fails.
    pBinding->hModule = module;
    struct Entry {
        const char* name;
        FARPROC* slot;
    };
    WintabBinding& b = *pBinding;
    // Each row ties an exported name to the member that receives its address; a name the library
    // does not export fails the whole load, even if this dialog does not call it.
    const Entry entries[] = {
        {"WTOpenA", reinterpret_cast<FARPROC*>(&b.pWTOpenA)},
        {"WTInfoA", reinterpret_cast<FARPROC*>(&b.pWTInfoA)},
        {"WTGetA", reinterpret_cast<FARPROC*>(&b.pWTGetA)},
        {"WTSetA", reinterpret_cast<FARPROC*>(&b.pWTSetA)},
        {"WTPacket", reinterpret_cast<FARPROC*>(&b.pWTPacket)},
        {"WTClose", reinterpret_cast<FARPROC*>(&b.pWTClose)},
        {"WTEnable", reinterpret_cast<FARPROC*>(&b.pWTEnable)},
        {"WTOverlap", reinterpret_cast<FARPROC*>(&b.pWTOverlap)},
        {"WTSave", reinterpret_cast<FARPROC*>(&b.pWTSave)},
        {"WTConfig", reinterpret_cast<FARPROC*>(&b.pWTConfig)},
        {"WTRestore", reinterpret_cast<FARPROC*>(&b.pWTRestore)},
        {"WTExtSet", reinterpret_cast<FARPROC*>(&b.pWTExtSet)},
        {"WTExtGet", reinterpret_cast<FARPROC*>(&b.pWTExtGet)},
        {"WTQueueSizeSet", reinterpret_cast<FARPROC*>(&b.pWTQueueSizeSet)},
        {"WTDataPeek", reinterpret_cast<FARPROC*>(&b.pWTDataPeek)},
        {"WTPacketsGet", reinterpret_cast<FARPROC*>(&b.pWTPacketsGet)},
    };
    for (const Entry& e : entries) {
        *e.slot = GetProcAddress(module, e.name);
        if (*e.slot == nullptr) {
            // The error is taken before unloading, which could overwrite it.
            ErrorCode nCode = LastFailure();
            TRACE_FAIL_W(u"LoadWintab", u"GetProcAddress", u"NULL == proc", nCode);
            UnloadWintab(pBinding);
            return nCode;
        }
    }
    TRACE_OK_W(u"LoadWintab", u"GetProcAddress");
    return VELM_OK;
}

// Resets the binding after releasing the library, so a second call finds nothing to release.
// Contexts must be closed first, because closing goes through the binding.
void UnloadWintab(WintabBinding* pBinding)
{
    if (pBinding->hModule != nullptr) FreeLibrary(pBinding->hModule);
    *pBinding = WintabBinding{};
}

// Starts from the driver's default context and changes what the pad needs. Null means that no
// usable tablet answered, which the caller treats as mouse input.
HCTX OpenTabletContext(const WintabBinding& binding, HWND hwndPad, const RECT& rcMonitor)
{
    TraceHelper th(u"OpenTabletContext");
    if (binding.pWTInfoA == nullptr || binding.pWTOpenA == nullptr) return nullptr;
    LOGCONTEXTA lc{};
    UINT devices = 0;
    // WTInfo returns 0 when it has nothing to report, so this also covers an installed driver
    // without a connected device.
    if (binding.pWTInfoA(WTI_DEFCONTEXT, 0, &lc) == 0 ||
        binding.pWTInfoA(WTI_INTERFACE, IFC_NDEVICES, &devices) == 0 || devices == 0)
        return nullptr;
    AXIS x{}, y{};
    if (binding.pWTInfoA(WTI_DEVICES + lc.lcDevice, DVC_X, &x) == 0 ||
        binding.pWTInfoA(WTI_DEVICES + lc.lcDevice, DVC_Y, &y) == 0)
        return nullptr;
    // Makes the context send WT_PACKET messages to the pad, where PadProc passes them to
    // ClientOnPacket.
    lc.lcOptions |= CXO_MESSAGES;
    lc.lcPktData = kPacketFields;
    // A change in one of the requested fields is enough to produce a packet, so pressure changes
    // arrive even when the pen stands still.
    lc.lcMoveMask = kPacketFields;
    // Reports the release of the same buttons whose presses are reported.
    lc.lcBtnUpMask = lc.lcBtnDnMask;
    lc.lcInOrgX = lc.lcInOrgY = 0;
    // The input area is the full tablet, so its whole surface maps to the whole monitor: on a
    // monitor 1920 wide, the middle of the x axis gives 960.
    lc.lcInExtX = x.axMax;
    lc.lcInExtY = y.axMax;
    // Monitor pixels from its top-left corner, y growing downwards.
    lc.lcOutOrgX = lc.lcOutOrgY = 0;
    lc.lcOutExtX = rcMonitor.right - rcMonitor.left;
    // Tablet y grows upwards, so the negative extent flips it to match the screen.
    lc.lcOutExtY = -(rcMonitor.bottom - rcMonitor.top);
    // FALSE opens the context disabled; the pad's mouse handlers enable it once the pointer is
    // over the pad.
    HCTX ctx = binding.pWTOpenA(hwndPad, &lc, FALSE);
    if (ctx == nullptr) TRACE_FAIL_W(u"OpenTabletContext", u"WTOpenA", u"NULL == hCtx", E_FAIL);
    return ctx;
}

// Keeps the pPos pointer itself, and OnInit writes through it, so the structure must live until
// DoModal returns. A pen width of zero or less falls back to 3.5.
CHandwritingDialog::CHandwritingDialog(UINT uTemplateId, HWND hParent, HandwritingDlgPos* pPos,
                                       int nTransparency, float fPenWidth)
    : m_uTemplateId(uTemplateId), m_hParent(hParent), m_pPos(pPos), m_nTransparency(nTransparency),
      m_fPenWidth(fPenWidth > 0 ? fPenWidth : kDefaultPenWidth)
{
}

CHandwritingDialog::~CHandwritingDialog()
{
    // The context is closed while the library is still loaded; unloading first would leave
    // pWTClose pointing at code that is gone.
    if (m_hTabletContext != nullptr && m_wintab.pWTClose != nullptr)
        m_wintab.pWTClose(m_hTabletContext);
    m_hTabletContext = nullptr;
    UnloadWintab(&m_wintab);
    // Repeats the pad's own clean-up in case the window did not get that far; released pointers
    // are null by then.
    ClientOnDestroy();
    DestroyPenCursor();
    FreeResults();
    if (g_pCurrentDialog == this) g_pCurrentDialog = nullptr;
}

// Returns the code that a handler passed to End. PNG and track are kept only when that code is
// VELM_OK.
ErrorCode CHandwritingDialog::DoModal()
{
    TraceHelper th(u"CHandwritingDialog::DoModal");
    if (g_pCurrentDialog != nullptr) {
        TRACE_FAIL_W(u"CHandwritingDialog::DoModal", u"Check current dialog",
                     u"NULL != g_pCurrentDialog", HANDWRITING_E_BUSY);
        return HANDWRITING_E_BUSY;
    }
    // Results of an earlier run that were not detached are lost here.
    FreeResults();
    // Must be set before the dialog is created, because WM_INITDIALOG arrives inside the call
    // below and DialogProc ignores its lParam.
    g_pCurrentDialog = this;
    INT_PTR result = DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(m_uTemplateId),
                                     m_hParent, DialogProc, reinterpret_cast<LPARAM>(this));
    g_pCurrentDialog = nullptr;
    m_hDlg = nullptr;
    // DialogBoxParamW returns -1 when the dialog could not be created.
    if (result == -1) return static_cast<ErrorCode>(0xFFFFFFFF);
    auto nCode = static_cast<ErrorCode>(result);
    if (nCode != VELM_OK) FreeResults();
    return nCode;
}

// Hands the buffer to the caller, who frees it with delete[]. A second call returns null and
// length 0.
BYTE* CHandwritingDialog::DetachPng(UINT* pcbLength)
{
    BYTE* p = m_pbyPng;
    if (pcbLength != nullptr) *pcbLength = m_cbPng;
    m_pbyPng = nullptr;
    m_cbPng = 0;
    return p;
}

// Passes on ownership in the same way as DetachPng, independently of it.
BYTE* CHandwritingDialog::DetachTrack(UINT* pcbLength)
{
    BYTE* p = m_pbyTrack;
    if (pcbLength != nullptr) *pcbLength = m_cbTrack;
    m_pbyTrack = nullptr;
    m_cbTrack = 0;
    return p;
}

// The buffer stays with the object: the pointer ends with DetachPng, the next DoModal that starts,
// or the destructor.
const BYTE* CHandwritingDialog::GetPng(UINT* pcbLength) const
{
    if (pcbLength != nullptr) *pcbLength = m_cbPng;
    return m_pbyPng;
}

const BYTE* CHandwritingDialog::GetTrack(UINT* pcbLength) const
{
    if (pcbLength != nullptr) *pcbLength = m_cbTrack;
    return m_pbyTrack;
}

// Gives 0 while there is no pen, that is before the pad is created and after it is destroyed.
// During tablet input it follows the pressure of the last segment.
float CHandwritingDialog::GetCurrentPenWidth() const
{
    return m_pPen != nullptr ? m_pPen->GetWidth() : 0.0f;
}

void CHandwritingDialog::FreeResults()
{
    delete[] m_pbyPng;
    m_pbyPng = nullptr;
    m_cbPng = 0;
    delete[] m_pbyTrack;
    m_pbyTrack = nullptr;
    m_cbTrack = 0;
}

// EndDialog only marks the dialog to close once its procedure returns, so code after this call
// still runs; handlers that fail therefore return at once.
void CHandwritingDialog::End(ErrorCode nResult)
{
    EndDialog(m_hDlg, static_cast<INT_PTR>(nResult));
}

// TRUE tells the dialog manager that the message was handled; FALSE leaves it to the default
// processing.
INT_PTR CHandwritingDialog::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM /*lParam*/)
{
    CHandwritingDialog* self = g_pCurrentDialog;
    if (self == nullptr) return FALSE;
    switch (uMsg) {
    case WM_INITDIALOG: self->OnInit(hDlg); return TRUE;
    case WM_PAINT: self->OnPaint(); return TRUE;
    case WM_SIZE: self->OnSize(); return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK: self->OnCommandOK(); return TRUE;
        case IDC_HANDWRITING_CLEAR: self->OnCommandClear(); return TRUE;
        case IDCANCEL: self->OnCommandCancel(); return TRUE;
        default: return FALSE;
        }
    default: return FALSE;
    }
}

// Places the window first, then builds the pad and buttons from the resulting client size. A step
// that fails closes the dialog with its code, which DoModal returns.
void CHandwritingDialog::OnInit(HWND hDlg)
{
    TraceHelper th(u"CHandwritingDialog::OnInit");
    m_hDlg = hDlg;
    SetWindowTextW(hDlg, TranslateString("Handwriting"));
    SetDlgItemTextW(hDlg, IDOK, TranslateString("OK"));
    SetDlgItemTextW(hDlg, IDC_HANDWRITING_CLEAR, TranslateString("Clear"));
    SetDlgItemTextW(hDlg, IDCANCEL, TranslateString("Cancel"));

    std::vector<MONITORINFO> monitors;
    if (!EnumDisplayMonitors(nullptr, nullptr, MonitorEnumProc,
                             reinterpret_cast<LPARAM>(&monitors))) {
        TRACE_FAIL_W(u"CHandwritingDialog::OnInit", u"EnumDisplayMonitors", u"FALSE == bResult",
                     HANDWRITING_E_ENUM_MONITORS);
        End(HANDWRITING_E_ENUM_MONITORS);
        return;
    }
    if (monitors.empty()) {
        TRACE_FAIL_W(u"CHandwritingDialog::OnInit", u"Check if monitor exists",
                     u"vecMonitorsInfo.size() < 1", HANDWRITING_E_NO_MONITOR);
        End(HANDWRITING_E_NO_MONITOR);
        return;
    }
    // The last monitor in the list is used. This must be set before the pad is created, since the
    // pad's creation scales the tablet and computes its own rectangle from it.
    m_rcMonitor = monitors.back().rcMonitor;

    int x, y, cx, cy;
    if (m_pPos != nullptr) {
        // Sizes below 300 x 150 are raised in the caller's structure too, so the caller can read
        // back the size used. The position is relative to the monitor's corner.
        m_pPos->nWidth = std::max(m_pPos->nWidth, kMinWidth);
        m_pPos->nHeight = std::max(m_pPos->nHeight, kMinHeight);
        x = m_rcMonitor.left + m_pPos->x;
        y = m_rcMonitor.top + m_pPos->y;
        cx = m_pPos->nWidth;
        cy = m_pPos->nHeight;
    } else {
        // Without a position the dialog sits in the bottom right corner: on a 1920 x 1080 monitor
        // at the origin, that is x = 1520 and y = 830.
        cx = kDefaultWidth;
        cy = kDefaultHeight;
        x = m_rcMonitor.right - cx;
        y = m_rcMonitor.bottom - cy;
    }
    if (!SetWindowPos(hDlg, HWND_TOPMOST, x, y, cx, cy, SWP_SHOWWINDOW)) {
        ErrorCode nCode = LastFailure();
        TRACE_FAIL_W(u"CHandwritingDialog::OnInit", u"SetWindowPos", u"FALSE == bResult", nCode);
        End(nCode);
        return;
    }
    // The opacity is a percentage; anything outside 0..100 is taken at the nearest end.
    auto alpha = static_cast<BYTE>(std::clamp(m_nTransparency, 0, 100) * 255 / 100);
    // The layered style has to be present before the call below, which fails on a window without
    // it. A setting of 50 gives an alpha of 127.
    SetWindowLongPtrW(hDlg, GWL_EXSTYLE, GetWindowLongPtrW(hDlg, GWL_EXSTYLE) | WS_EX_LAYERED);
    if (!SetLayeredWindowAttributes(hDlg, 0, alpha, LWA_ALPHA)) {
        ErrorCode nCode = LastFailure();
        TRACE_FAIL_W(u"CHandwritingDialog::OnInit", u"SetLayeredWindowAttributes",
                     u"FALSE == bResult", nCode);
        End(nCode);
        return;
    }

    // Read after SetWindowPos, so these are the final measurements without border and caption.
    RECT rc{};
    GetClientRect(hDlg, &rc);
    int w = rc.right - rc.left, h = rc.bottom - rc.top;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = PadProc;
    wc.hInstance = ZelvaneThisModule();
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = HANDWRITING_PAD_CLASS;
    RegisterClassExW(&wc); // a second pad finds the class registered already
    // WM_CREATE is handled inside this call, so the buffer, pen and tablet context are set up by
    // the time it returns.
    HWND pad = CreateWindowExW(0, HANDWRITING_PAD_CLASS, nullptr, WS_CHILD | WS_VISIBLE, kPadMargin,
                               kPadMargin, w - 2 * kPadMargin, h - kPadBottomRoom, hDlg, nullptr,
                               ZelvaneThisModule(), nullptr);
    if (pad == nullptr) {
        ErrorCode nCode = LastFailure();
        TRACE_FAIL_W(u"CHandwritingDialog::OnInit", u"CreateWindowExW", u"NULL == hwndPad", nCode);
        End(nCode);
        return;
    }
    // 260 is the width of the button row: two steps of 90 plus one button of 80.
    int x0 = (w - 260) / 2;
    const int buttons[] = {IDOK, IDC_HANDWRITING_CLEAR, IDCANCEL};
    for (int i = 0; i < 3; ++i) {
        if (!MoveWindow(GetDlgItem(hDlg, buttons[i]), x0 + i * kButtonGap, h - kButtonsFromBottom,
                        kButtonWidth, kButtonHeight, TRUE)) {
            ErrorCode nCode = LastFailure();
            TRACE_FAIL_W(u"CHandwritingDialog::OnInit", u"MoveWindow", u"FALSE == bResult", nCode);
            End(nCode);
            return;
        }
    }
    // OK and Clear stay off until something has been written.
    EnableButtons(FALSE);
    // The dialog's client area is larger than the pad, so the first point on the pad replaces
    // these start values.
    ResetBoundingBox(w, h);
    TRACE_OK_W(u"CHandwritingDialog::OnInit", u"Create writing pad");
}

void CHandwritingDialog::OnPaint()
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(m_hDlg, &ps);
    RECT rc{};
    GetClientRect(m_hDlg, &rc);
    // The bottom lies 45 above the client edge, where the pad ends. Growing the rectangle by one
    // pixel puts the frame just outside the pad, which would otherwise cover it.
    RECT frame{kPadMargin, kPadMargin, rc.right - kPadMargin, rc.bottom - (kPadBottomRoom - 10)};
    InflateRect(&frame, 1, 1);
    FrameRect(hdc, &frame, GetSysColorBrush(COLOR_WINDOWFRAME));
    EndPaint(m_hDlg, &ps);
}

void CHandwritingDialog::OnSize()
{
    // Sizing the dialog in OnInit can send WM_SIZE before the pad exists.
    if (m_hwndPad == nullptr) return;
    RECT rc{};
    GetClientRect(m_hDlg, &rc);
    MoveWindow(m_hwndPad, kPadMargin, kPadMargin, rc.right - 2 * kPadMargin,
               rc.bottom - kPadBottomRoom, TRUE);
}

void CHandwritingDialog::EnableButtons(BOOL bEnable)
{
    EnableWindow(GetDlgItem(m_hDlg, IDOK), bEnable);
    EnableWindow(GetDlgItem(m_hDlg, IDC_HANDWRITING_CLEAR), bEnable);
}

// Starts inside out, with left and top at the far edge and right and bottom at 0, so that the
// first point sets all four sides: after (30, 40) the rectangle is 30, 40, 30, 40.
void CHandwritingDialog::ResetBoundingBox(int width, int height)
{
    m_rcInk = RECT{width, height, 0, 0};
}

void CHandwritingDialog::ExtendBoundingBox(int x, int y)
{
    m_rcInk.left = std::min<LONG>(m_rcInk.left, x);
    m_rcInk.top = std::min<LONG>(m_rcInk.top, y);
    m_rcInk.right = std::max<LONG>(m_rcInk.right, x);
    m_rcInk.bottom = std::max<LONG>(m_rcInk.bottom, y);
}

// Draws from m_ptLast to the new point into the buffer; the screen follows at the next WM_PAINT.
// Callers move m_ptLast afterwards, since moving it first would give a segment without length.
void CHandwritingDialog::DrawSegment(int x, int y, float width)
{
    if (m_pGraphics == nullptr || m_pPen == nullptr) return;
    m_pPen->SetWidth(width);
    m_pGraphics->DrawLine(m_pPen, static_cast<Gdiplus::REAL>(m_ptLast.x),
                          static_cast<Gdiplus::REAL>(m_ptLast.y), static_cast<Gdiplus::REAL>(x),
                          static_cast<Gdiplus::REAL>(y));
    InvalidateRect(m_hwndPad, nullptr, FALSE);
}

// Copies the inked part of the buffer into a bitmap, encodes it and builds the track. The members
// are replaced after both results exist, so they change together.
void CHandwritingDialog::OnCommandOK()
{
    TraceHelper th(u"CHandwritingDialog::OnCommandOK");
    RECT client{};
    GetClientRect(m_hwndPad, &client);
    RECT capture = m_rcInk;
    // The margin leaves room for the stroke's thickness, as the rectangle holds only its points.
    // Ink from 3 to 103 across grows to -2..108, and the intersection cuts it to 0..108.
    InflateRect(&capture, kInkMargin, kInkMargin);
    IntersectRect(&capture, &capture, &client);
    int w = std::max<LONG>(0, capture.right - capture.left);
    int h = std::max<LONG>(0, capture.bottom - capture.top);

    HDC source = m_pBuffer != nullptr ? m_pBuffer->GetDC() : nullptr;
    std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter> dc(
        source != nullptr ? CreateCompatibleDC(source) : nullptr);
    std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter> bitmap(
        dc && w > 0 && h > 0 ? CreateCompatibleBitmap(source, w, h) : nullptr);
    if (!bitmap) {
        // An empty ink area gets here without a failed API call, so the last error may be 0; it is
        // set so that the conversion has an error to work on.
        if (GetLastError() == 0) SetLastError(ERROR_INVALID_PARAMETER);
        ErrorCode nCode = LastFailure();
        TRACE_FAIL_W(u"CHandwritingDialog::OnCommandOK", u"CreateCompatibleBitmap",
                     u"NULL == hBitmap", nCode);
        End(nCode);
        return;
    }
    HGDIOBJ old = SelectObject(dc.get(), bitmap.get());
    BOOL copied = BitBlt(dc.get(), 0, 0, w, h, source, capture.left, capture.top, SRCCOPY);
    // The bitmap must be out of the context before it is encoded, and before it is deleted: it was
    // declared after the context, so it is destroyed first.
    SelectObject(dc.get(), old);
    if (!copied) {
        ErrorCode nCode = LastFailure();
        TRACE_FAIL_W(u"CHandwritingDialog::OnCommandOK", u"BitBlt", u"FALSE == bResult", nCode);
        End(nCode);
        return;
    }
    BYTE* png = nullptr;
    UINT cbPng = 0;
    if (GetPNGStreamFromHBITMAP(bitmap.get(), &png, &cbPng) != 0) {
        TRACE_FAIL_W(u"CHandwritingDialog::OnCommandOK", u"GetPNGStreamFromHBITMAP",
                     u"0 != nResult", HANDWRITING_E_PNG);
        End(HANDWRITING_E_PNG);
        return;
    }
    // Owns the image from here on, so the return on lack of memory below frees it.
    std::unique_ptr<BYTE[]> ownedPng(png);
    std::vector<BYTE> track = BuildHandwritingTrack(m_points);
    // The nothrow form reports lack of memory as null, which becomes a result code.
    std::unique_ptr<BYTE[]> trackBytes(new (std::nothrow) BYTE[track.size()]);
    if (!trackBytes) {
        End(HANDWRITING_E_OUTOFMEMORY);
        return;
    }
    std::copy(track.begin(), track.end(), trackBytes.get());
    FreeResults();
    m_pbyPng = ownedPng.release();
    m_cbPng = cbPng;
    m_pbyTrack = trackBytes.release();
    m_cbTrack = static_cast<UINT>(track.size());
    TRACE_OK_W(u"CHandwritingDialog::OnCommandOK", u"Capture handwriting");
    DestroyPenCursor();
    End(VELM_OK);
}

// Points, ink rectangle and image are reset together, because OK builds its results from all
// three.
void CHandwritingDialog::OnCommandClear()
{
    TraceHelper th(u"CHandwritingDialog::OnCommandClear");
    RECT client{};
    if (!GetClientRect(m_hwndPad, &client)) {
        End(LastFailure());
        return;
    }
    ResetBoundingBox(client.right, client.bottom);
    m_points.clear();
    if (m_pBuffer != nullptr)
        FillRect(m_pBuffer->GetDC(), &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    InvalidateRect(m_hwndPad, nullptr, FALSE);
    EnableButtons(FALSE);
}

// The code differs from VELM_OK, so DoModal drops the results.
void CHandwritingDialog::OnCommandCancel()
{
    DestroyPenCursor();
    End(HANDWRITING_E_CANCELLED);
}

// Nulls the handle, since the destructor calls this again after OK or Cancel.
void CHandwritingDialog::DestroyPenCursor()
{
    if (m_hPenCursor != nullptr) DestroyCursor(m_hPenCursor);
    m_hPenCursor = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The writing pad.

LRESULT CHandwritingDialog::PadProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CHandwritingDialog* self = g_pCurrentDialog;
    if (self == nullptr) return DefWindowProcW(hwnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case WM_CREATE: self->ClientOnCreate(hwnd); return 0;
    case WM_PAINT: self->ClientOnPaint(); return 0;
    case WM_ERASEBKGND: return 1; // the buffer covers everything
    case WM_LBUTTONDOWN:
        self->ClientOnLButtonDown(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        return 0;
    case WM_MOUSEMOVE:
        self->ClientOnMouseMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        return 0;
    case WM_LBUTTONUP: self->ClientOnLButtonUp(); return 0;
    case WM_SETCURSOR:
        // Without the pen cursor the message goes on to the default procedure.
        if (self->ClientOnSetCursor()) return TRUE;
        break;
    case WM_SIZE: self->ClientOnSize(); return 0;
    case WM_DESTROY: self->ClientOnDestroy(); return 0;
    default:
        if (uMsg == WT_PACKET) {
            self->ClientOnPacket(wParam, lParam);
            return 0;
        }
        break;
    }
    return DefWindowProcW(hwnd, uMsg, wParam, lParam);
}

// Prepares drawing first and the tablet last, so a missing driver or device merely ends the
// function early and leaves a pad that works with the mouse.
void CHandwritingDialog::ClientOnCreate(HWND hwnd)
{
    TraceHelper th(u"CHandwritingDialog::ClientOnCreate");
    m_hwndPad = hwnd;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    m_pBuffer = new OffscreenBuffer(hwnd, RectI{0, 0, rc.right, rc.bottom});
    // The capture copies straight from this buffer, so unwritten parts must already be white.
    FillRect(m_pBuffer->GetDC(), &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    m_pPen = new Gdiplus::Pen(Gdiplus::Color(255, 0, 0, 0), 1.0f);
    m_pPen->SetStartCap(Gdiplus::LineCapRound);
    // Round ends hide the joints between the short segments that make up a stroke.
    m_pPen->SetEndCap(Gdiplus::LineCapRound);
    m_pGraphics = Gdiplus::Graphics::FromHDC(m_pBuffer->GetDC());
    if (m_pGraphics != nullptr) m_pGraphics->SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    m_hPenCursor =
        static_cast<HCURSOR>(LoadImageW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDC_PEN_CURSOR),
                                        IMAGE_CURSOR, kPenCursorSize, kPenCursorSize, 0));
    ComputePadRect();
    if (LoadWintab(&m_wintab) != VELM_OK) return;
    m_hTabletContext = OpenTabletContext(m_wintab, hwnd, m_rcMonitor);
    if (m_hTabletContext == nullptr) return;
    // Asks the opened context for its device, whose pressure range is then read. A maximum of 0 is
    // ignored, because ClientOnPacket divides by this value.
    LOGCONTEXTA lc{};
    m_wintab.pWTGetA(m_hTabletContext, &lc);
    AXIS pressure{};
    if (m_wintab.pWTInfoA(WTI_DEVICES + lc.lcDevice, DVC_NPRESSURE, &pressure) != 0 &&
        pressure.axMax > 0)
        m_lMaxPressure = pressure.axMax;
    TRACE_OK_W(u"CHandwritingDialog::ClientOnCreate", u"OpenTabletContext");
}

// Runs on WM_DESTROY and again from the destructor. The graphics object goes before the buffer,
// because it draws on the buffer's device context.
void CHandwritingDialog::ClientOnDestroy()
{
    delete m_pGraphics;
    m_pGraphics = nullptr;
    delete m_pPen;
    m_pPen = nullptr;
    delete m_pBuffer;
    m_pBuffer = nullptr;
    m_hwndPad = nullptr;
}

void CHandwritingDialog::ComputePadRect()
{
    RECT r{};
    if (!GetWindowRect(m_hwndPad, &r)) return;
    // Shifts screen coordinates to the monitor's corner, the origin tablet packets use: with a
    // monitor starting at 1920, a pad at 1950 gets left = 30.
    OffsetRect(&r, -m_rcMonitor.left, -m_rcMonitor.top);
    m_rcPad = r;
}

void CHandwritingDialog::ClientOnSize()
{
    ComputePadRect();
}

void CHandwritingDialog::ClientOnPaint()
{
    PAINTSTRUCT ps;
    // BeginPaint and EndPaint run even without a buffer, as they validate the window; otherwise
    // WM_PAINT would keep coming.
    HDC hdc = BeginPaint(m_hwndPad, &ps);
    if (m_pBuffer != nullptr) m_pBuffer->Flush(hdc);
    EndPaint(m_hwndPad, &ps);
}

void CHandwritingDialog::ClientOnLButtonDown(int x, int y)
{
    // With a tablet, strokes arrive as packets, so the mouse event only enables the context and
    // brings it to the top of the overlap order. Drawing here too would record the stroke twice.
    if (m_hTabletContext != nullptr) {
        m_wintab.pWTEnable(m_hTabletContext, TRUE);
        m_wintab.pWTOverlap(m_hTabletContext, TRUE);
        return;
    }
    // Capture keeps the moves and the button release coming when the pointer leaves the pad.
    SetCapture(m_hwndPad);
    m_bDrawing = true;
    // Marks the start without recording a point, so a click without movement leaves the list as it
    // was.
    m_ptLast = POINT{x, y};
    ExtendBoundingBox(x, y);
}

void CHandwritingDialog::ClientOnMouseMove(int x, int y)
{
    if (m_hTabletContext != nullptr) {
        m_wintab.pWTEnable(m_hTabletContext, TRUE);
        m_wintab.pWTOverlap(m_hTabletContext, TRUE);
        return;
    }
    if (!m_bDrawing) return;
    // Drawn before m_ptLast moves, since the segment starts there.
    DrawSegment(x, y, m_fPenWidth);
    m_ptLast = POINT{x, y};
    ExtendBoundingBox(x, y);
    // Mouse points carry a fixed pressure and time 0. With the capture they can lie outside the
    // pad and be negative.
    m_points.push_back(HandwritingPoint{ToShort(x), ToShort(y), HANDWRITING_MOUSE_PRESSURE, 0});
}

void CHandwritingDialog::ClientOnLButtonUp()
{
    if (m_hTabletContext != nullptr || !m_bDrawing) return;
    m_bDrawing = false;
    // The buttons come on at the end of a stroke, and only if points exist.
    if (!m_points.empty()) EnableButtons(TRUE);
    ReleaseCapture();
}

void CHandwritingDialog::ClientOnPacket(WPARAM wParam, LPARAM lParam)
{
    // The message's lParam names the context it belongs to; packets of another one are ignored.
    if (m_hTabletContext == nullptr || reinterpret_cast<HCTX>(lParam) != m_hTabletContext) return;
    TabletPacket packet{};
    // wParam is the packet's serial number; the call returns 0 when that packet is no longer in
    // the queue.
    if (!m_wintab.pWTPacket(m_hTabletContext, static_cast<UINT>(wParam), &packet)) return;
    POINT pt{packet.x, packet.y};
    if (!PtInRect(&m_rcPad, pt)) {
        // The pen left the pad: the mouse takes over until it is back over the pad.
        m_wintab.pWTEnable(m_hTabletContext, FALSE);
    } else if (packet.buttons != 0) {
        EnableButtons(TRUE);
        // Packets count from the monitor's corner, while the buffer and the ink rectangle count
        // from the pad's.
        int x = pt.x - m_rcPad.left, y = pt.y - m_rcPad.top;
        // With a pen width of 3.5, pressure 512 out of 1024 gives 3.5 * 1.5 * 0.5 = 2.625.
        float width = m_fPenWidth * kPressureWidthFactor * static_cast<float>(packet.pressure) /
                      static_cast<float>(m_lMaxPressure);
        DrawSegment(x, y, width);
        ExtendBoundingBox(x, y);
        m_points.push_back(HandwritingPoint{
            ToShort(x), ToShort(y), ToShort(static_cast<long>(packet.pressure)), packet.time});
    }
    // Updated for hovering packets as well, so a new stroke starts near where the pen touches down
    // instead of being joined to the end of the last one.
    m_ptLast = POINT{pt.x - m_rcPad.left, pt.y - m_rcPad.top};
}

// Shows the pen cursor for mouse input only; FALSE lets PadProc fall back to the default handling.
BOOL CHandwritingDialog::ClientOnSetCursor()
{
    if (m_hTabletContext != nullptr || m_hPenCursor == nullptr) return FALSE;
    SetCursor(m_hPenCursor);
    return TRUE;
}
