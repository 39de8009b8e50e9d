// The control's script methods for the handwriting pad and the extend screen, as functions over
// the control's fields that its methods call: each returns the method's result code and sets
// its out-parameter (null first). The control keeps the code as its last error.
#pragma once

#include "pdf/signing/HandwritingDialog.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/ErrorCode.h"

class WindowInfo;

inline constexpr ErrorCode CONTROL_E_WINDOW_NOT_READY = static_cast<ErrorCode>(0x80070015);
inline constexpr ErrorCode CONTROL_E_NO_DOCUMENT = static_cast<ErrorCode>(0x80070012);
inline constexpr ErrorCode CONTROL_E_DATA_NOT_READY = static_cast<ErrorCode>(0xA0072025);
inline constexpr LONG HANDWRITING_DEFAULT_ALPHA = 80;

// The control's handwriting fields, released with it.
struct ControlHandwriting {
    ControlHandwriting() = default;
    ~ControlHandwriting();
    ControlHandwriting(const ControlHandwriting&) = delete;
    ControlHandwriting& operator=(const ControlHandwriting&) = delete;

    HandwritingDlgPos* m_pHandwritingDlgPos = nullptr; // null: the monitor's corner
    LONG m_nHandwritingAlpha = HANDWRITING_DEFAULT_ALPHA;
    BYTE* m_pbyHandwritingData = nullptr; // the last capture's pen track (delete[])
    UINT m_nHandwritingDataLen = 0;
};

// SetHandwritingDialogPosition (0x54): replaces the position record; E_OUTOFMEMORY leaves none.
ErrorCode SetHandwritingDialogPosition(ControlHandwriting* pState, LONG x, LONG y, LONG nWidth,
                                       LONG nHeight);
// SetHandwritingDialogTransparent (0x55): the opacity of the next pad, clamped to 0..100.
ErrorCode SetHandwritingDialogTransparent(ControlHandwriting* pState, LONG nAlpha);
// OpenHandwritingDialog (0x56): the pad over hwndControl; the ink as Base64 PNG, the pen track
// kept for GetHandwritingData. The previous track is dropped first, whatever the result.
ErrorCode OpenHandwritingDialog(ControlHandwriting* pState, HWND hwndControl, LONG nPenWidth,
                                BSTR* pstrWritingImage);
// GetHandwritingData (0x57): the kept pen track in Base64; the viewer window must exist.
ErrorCode GetHandwritingData(const ControlHandwriting* pState, const WindowInfo* win,
                             BSTR* pstrWritingData);

// DuplicateDocToExtendScreen (0x50): with a window showing a document and no extend window yet,
// opens one on the last monitor; nothing when there is one already.
ErrorCode DuplicateDocToExtendScreen(WindowInfo* win);
// RemoveDocOnExtendScreen (0x51): the extend window goes (nothing when there is none). The
// control's CloseFile and OnDestroy call DestroyExtendWindow too.
ErrorCode RemoveDocOnExtendScreen(WindowInfo* win);
// GetExtendScreenWidth and GetExtendScreenHeight (0x52, 0x53): the last monitor's size (the
// primary monitor's when there is only one).
ErrorCode GetExtendScreenWidth(LONG* pnWidth);
ErrorCode GetExtendScreenHeight(LONG* pnHeight);
