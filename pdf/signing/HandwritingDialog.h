// The handwriting pad: a modal dialog on the last monitor in which the signer writes a signature
// with the mouse or a pen tablet. OK hands back the ink as a PNG cut to the strokes and the pen
// track ("Handwriting", then a line feed and a 12-byte point per recorded point).
#pragma once

#include "pdf/signing/MonitorEnum.h"
#include "platform/core/WinTypes.h"
#include "platform/ui/WinGdi.h"
#include "platform/ui/WinUser.h"
#include "platform/ui/Wintab.h"
#include "sdk/codec/ErrorCode.h"

#include <cstdint>
#include <vector>

class OffscreenBuffer;
namespace Gdiplus {
class Graphics;
class Pen;
} // namespace Gdiplus

inline constexpr UINT IDD_HANDWRITING = 153;
inline constexpr int IDC_HANDWRITING_CLEAR = 4;
inline constexpr UINT IDC_PEN_CURSOR = 203;
// The pad's window class.
inline constexpr WCHAR HANDWRITING_PAD_CLASS[] = u"Handwriting";

inline constexpr ErrorCode HANDWRITING_E_ENUM_MONITORS = MONITOR_E_ENUM;
inline constexpr ErrorCode HANDWRITING_E_NO_MONITOR = MONITOR_E_NONE;
inline constexpr ErrorCode HANDWRITING_E_CANCELLED = static_cast<ErrorCode>(0x800704C7);
inline constexpr ErrorCode HANDWRITING_E_PNG = static_cast<ErrorCode>(0x80280009);
inline constexpr ErrorCode HANDWRITING_E_OUTOFMEMORY = static_cast<ErrorCode>(0x8007000E);
// A second pad while one is open (a page calling in from an event the first one's loop runs).
inline constexpr ErrorCode HANDWRITING_E_BUSY = static_cast<ErrorCode>(0x800700AA);

// The pad's place and size, relative to the monitor's top-left corner, as the control keeps it.
struct HandwritingDlgPos {
    int32_t x = 0;
    int32_t y = 0;
    int32_t nWidth = 0;
    int32_t nHeight = 0;
};

// One point of the pen track: pad pixels, the pen's pressure (1024 for the mouse) and the
// tablet packet's time stamp in milliseconds (0 for the mouse).
struct HandwritingPoint {
    int16_t x = 0;
    int16_t y = 0;
    int16_t pressure = 0;
    uint32_t time = 0;
};

inline constexpr char HANDWRITING_TRACK_MAGIC[] = "Handwriting";
inline constexpr size_t HANDWRITING_TRACK_HEADER = sizeof HANDWRITING_TRACK_MAGIC - 1;
inline constexpr size_t HANDWRITING_POINT_SIZE = 13; // a line feed and the 12-byte point
inline constexpr int HANDWRITING_MOUSE_PRESSURE = 1024;

// The pen track's bytes for the points.
std::vector<BYTE> BuildHandwritingTrack(const std::vector<HandwritingPoint>& points);

// The bound entry points of the pen-tablet library.
struct WintabBinding {
    HMODULE hModule = nullptr;
    WTOPENA pWTOpenA = nullptr;
    WTINFOA pWTInfoA = nullptr;
    WTGETA pWTGetA = nullptr;
    WTSETA pWTSetA = nullptr;
    WTPACKET pWTPacket = nullptr;
    WTCLOSE pWTClose = nullptr;
    WTENABLE pWTEnable = nullptr;
    WTOVERLAP pWTOverlap = nullptr;
    WTSAVE pWTSave = nullptr;
    WTCONFIG pWTConfig = nullptr;
    WTRESTORE pWTRestore = nullptr;
    WTEXTSET pWTExtSet = nullptr;
    WTEXTGET pWTExtGet = nullptr;
    WTQUEUESIZESET pWTQueueSizeSet = nullptr;
    WTDATAPEEK pWTDataPeek = nullptr;
    WTPACKETSGET pWTPacketsGet = nullptr;
};
// Loads "Wintab32.dll" and binds its sixteen functions; a missing library or entry point fails
// with the system error as an error code and leaves nothing bound.
ErrorCode LoadWintab(WintabBinding* pBinding);
void UnloadWintab(WintabBinding* pBinding);
// A context on the pad for the monitor, its packets in monitor pixels with y downwards; null
// without a device or when the context cannot be opened.
HCTX OpenTabletContext(const WintabBinding& binding, HWND hwndPad, const RECT& rcMonitor);

class CHandwritingDialog {
public:
    // pPos may be null (the monitor's bottom-right corner); a size it gives below 300 x 150 is
    // raised, in the caller's record too. nTransparency is the opacity in per cent; a pen width
    // that is not above 0 becomes 3.5.
    CHandwritingDialog(UINT uTemplateId, HWND hParent, HandwritingDlgPos* pPos, int nTransparency,
                       float fPenWidth);
    virtual ~CHandwritingDialog();
    CHandwritingDialog(const CHandwritingDialog&) = delete;
    CHandwritingDialog& operator=(const CHandwritingDialog&) = delete;

    // 0 after OK, HANDWRITING_E_CANCELLED after Cancel, else the failure; -1 when the dialog
    // cannot be shown; HANDWRITING_E_BUSY while another pad is open.
    ErrorCode DoModal();

    // The results after OK; the caller takes them over (delete[]) and the dialog forgets them.
    BYTE* DetachPng(UINT* pcbLength);
    BYTE* DetachTrack(UINT* pcbLength);
    const BYTE* GetPng(UINT* pcbLength) const;
    const BYTE* GetTrack(UINT* pcbLength) const;

    // For tests and the frame: the windows while the dialog runs.
    HWND GetDialogWindow() const { return m_hDlg; }
    HWND GetPadWindow() const { return m_hwndPad; }
    HCTX GetTabletContext() const { return m_hTabletContext; }
    float GetCurrentPenWidth() const;
    float GetPenWidth() const { return m_fPenWidth; }
    const std::vector<HandwritingPoint>& GetPoints() const { return m_points; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    static LRESULT PadProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    void OnInit(HWND hDlg);
    void OnPaint();
    void OnSize();
    void OnCommandOK();
    void OnCommandClear();
    void OnCommandCancel();

    void ClientOnCreate(HWND hwnd);
    void ClientOnPaint();
    void ClientOnLButtonDown(int x, int y);
    void ClientOnMouseMove(int x, int y);
    void ClientOnLButtonUp();
    void ClientOnPacket(WPARAM wParam, LPARAM lParam);
    BOOL ClientOnSetCursor();
    void ClientOnSize();
    void ClientOnDestroy();

    void End(ErrorCode nResult);
    void ResetBoundingBox(int width, int height);
    void ExtendBoundingBox(int x, int y);
    void DrawSegment(int x, int y, float width);
    void EnableButtons(BOOL bEnable);
    void ComputePadRect();
    void DestroyPenCursor();
    void FreeResults();

    UINT m_uTemplateId;
    HWND m_hParent;
    HandwritingDlgPos* m_pPos;
    int m_nTransparency;
    float m_fPenWidth;

    BYTE* m_pbyPng = nullptr;
    UINT m_cbPng = 0;
    BYTE* m_pbyTrack = nullptr;
    UINT m_cbTrack = 0;

    WintabBinding m_wintab;
    HCTX m_hTabletContext = nullptr;
    LONG m_lMaxPressure = 1024;

    bool m_bDrawing = false;
    POINT m_ptLast{};
    RECT m_rcInk{};     // minimum x, minimum y, maximum x, maximum y
    RECT m_rcPad{};     // the pad, relative to the monitor's origin
    RECT m_rcMonitor{}; // the chosen monitor

    HWND m_hDlg = nullptr;
    HWND m_hwndPad = nullptr;
    OffscreenBuffer* m_pBuffer = nullptr;
    Gdiplus::Pen* m_pPen = nullptr;
    Gdiplus::Graphics* m_pGraphics = nullptr;
    HCURSOR m_hPenCursor = nullptr;
    std::vector<HandwritingPoint> m_points;
};
