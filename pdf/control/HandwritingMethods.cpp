/*
 * Stores the pad's position and opacity, runs the pad as a modal dialog, and turns its two results
 * into Base64 strings for the page. The settings wait in ControlHandwriting until
 * OpenHandwritingDialog builds the next dialog from them. That call returns the picture at once
 * but keeps the pen track in the state, so GetHandwritingData has something to encode only after
 * an open that succeeded. Strings handed out belong to the caller; the track stays with the state
 * until the next open or its destructor.
 */
#include "pdf/control/HandwritingMethods.h"

#include "pdf/signing/CertUtils.h"
#include "platform/core/WinError.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

// Base64 without line breaks as a new BSTR.
ErrorCode Base64Bstr(const BYTE* pbData, UINT cbData, BSTR* pstr)
{
    LPWSTR pwsz = nullptr;
    ErrorCode nResult = EncodeBase64Wide(pbData, cbData, &pwsz);
    // Takes the buffer over before the result is checked, so both returns release it. On an
    // encoding failure *pstr is not written, which is why the callers set it to null first.
    std::unique_ptr<WCHAR[]> text(pwsz);
    if (nResult != VELM_OK) return nResult;
    *pstr = SysAllocString(text.get());
    return *pstr != nullptr ? VELM_OK : E_OUTOFMEMORY;
}

} // namespace

ControlHandwriting::~ControlHandwriting()
{
    delete m_pHandwritingDlgPos;
    delete[] m_pbyHandwritingData;
}

ErrorCode SetHandwritingDialogPosition(ControlHandwriting* pState, LONG x, LONG y, LONG nWidth,
                                       LONG nHeight)
{
    TraceHelper th(u"SetHandwritingDialogPosition");
    TraceNumberW(u"SetHandwritingDialogPosition", u"x", x);
    TraceNumberW(u"SetHandwritingDialogPosition", u"y", y);
    TraceNumberW(u"SetHandwritingDialogPosition", u"nWidth", nWidth);
    TraceNumberW(u"SetHandwritingDialogPosition", u"nHeight", nHeight);
    // The old record goes before the new one is made. If the allocation fails, the nothrow new
    // leaves null in the field rather than the freed pointer.
    delete pState->m_pHandwritingDlgPos;
    pState->m_pHandwritingDlgPos = new (std::nothrow) HandwritingDlgPos{x, y, nWidth, nHeight};
    if (pState->m_pHandwritingDlgPos == nullptr) {
        TRACE_FAIL_W(u"SetHandwritingDialogPosition", u"new HandwritingDlgPos",
                     u"!m_pHandwritingDlgPos", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    return VELM_OK;
}

ErrorCode SetHandwritingDialogTransparent(ControlHandwriting* pState, LONG nAlpha)
{
    TraceHelper th(u"SetHandwritingDialogTransparent");
    TraceNumberW(u"SetHandwritingDialogTransparent", u"nAlpha", nAlpha);
    // A value out of range is no error: -5 is stored as 0 and 150 as 100.
    pState->m_nHandwritingAlpha = std::clamp<LONG>(nAlpha, 0, 100);
    return VELM_OK;
}

ErrorCode OpenHandwritingDialog(ControlHandwriting* pState, HWND hwndControl, LONG nPenWidth,
                                BSTR* pstrWritingImage)
{
    TraceHelper th(u"OpenHandwritingDialog");
    if (pstrWritingImage != nullptr) *pstrWritingImage = nullptr;
    // Pointer and length are reset together, before the out-parameter check and the dialog, so
    // after a failed open GetHandwritingData reports CONTROL_E_DATA_NOT_READY instead of returning
    // an older track.
    delete[] pState->m_pbyHandwritingData;
    pState->m_pbyHandwritingData = nullptr;
    pState->m_nHandwritingDataLen = 0;
    if (pstrWritingImage == nullptr) return E_POINTER;

    std::unique_ptr<CHandwritingDialog> dialog(new (std::nothrow) CHandwritingDialog(
        IDD_HANDWRITING, hwndControl, pState->m_pHandwritingDlgPos,
        static_cast<int>(pState->m_nHandwritingAlpha), static_cast<float>(nPenWidth)));
    if (!dialog) {
        TRACE_FAIL_W(u"OpenHandwritingDialog", u"new CHandwritingDialog", u"NULL == pWritingDlg",
                     E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    ErrorCode nResult = dialog->DoModal();
    if (nResult < 0) {
        TRACE_FAIL_W(u"OpenHandwritingDialog", u"CHandwritingDialog::DoModal()", u"FAILED(hResult)",
                     nResult);
        return nResult;
    }
    UINT cbPng = 0;
    // The bytes still belong to the dialog and are not freed here; they must be encoded while it
    // exists.
    const BYTE* png = dialog->GetPng(&cbPng);
    BSTR image = nullptr;
    nResult = Base64Bstr(png, cbPng, &image);
    if (nResult != VELM_OK) {
        TRACE_FAIL_W(u"OpenHandwritingDialog", u"Base64EncodeEx", u"FAILED(hResult)", nResult);
        return nResult;
    }
    *pstrWritingImage = image;
    // Ownership of the track moves to the state only once the picture's string exists, so a failed
    // call leaves no track behind.
    pState->m_pbyHandwritingData = dialog->DetachTrack(&pState->m_nHandwritingDataLen);
    TRACE_OK_W(u"OpenHandwritingDialog", u"CHandwritingDialog::DoModal()");
    return VELM_OK;
}

ErrorCode GetHandwritingData(const ControlHandwriting* pState, const WindowInfo* win,
                             BSTR* pstrWritingData)
{
    TraceHelper th(u"GetHandwritingData");
    if (pstrWritingData != nullptr) *pstrWritingData = nullptr;
    if (win == nullptr) {
        TRACE_FAIL_W(u"GetHandwritingData", u"Check is window ready.", u"!m_win",
                     CONTROL_E_WINDOW_NOT_READY);
        return CONTROL_E_WINDOW_NOT_READY;
    }
    if (pstrWritingData == nullptr) return E_POINTER;
    // The pointer, not the length, tells whether there is a track. Encoding does not use it up, so
    // a page can ask repeatedly.
    if (pState->m_pbyHandwritingData == nullptr) {
        TRACE_FAIL_W(u"GetHandwritingData", u"Check is handwriting data ready.",
                     u"!m_pbyHandwritingData", CONTROL_E_DATA_NOT_READY);
        return CONTROL_E_DATA_NOT_READY;
    }
    ErrorCode nResult =
        Base64Bstr(pState->m_pbyHandwritingData, pState->m_nHandwritingDataLen, pstrWritingData);
    if (nResult != VELM_OK)
        TRACE_FAIL_W(u"GetHandwritingData", u"Base64EncodeEx", u"FAILED(hResult)", nResult);
    return nResult;
}
