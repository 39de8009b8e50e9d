// The conventions every script method of the control follows: a trace scope under the method's
// log name ("CAxPDFViewer::OpenLocalFile"), steps traced as they succeed or fail with their
// reason, the window and document guards, optional string VARIANTs, error conversion, and the
// result kept as the control's last error before it is returned.
#pragma once

#include "pdf/control/AxPDFViewerCtl.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/TraceHelper.h"

#pragma GCC visibility push(hidden)

class MethodCall {
public:
    MethodCall(CAxPDFViewer* pControl, LPCWSTR lpwszMethod)
        : m_trace(lpwszMethod), m_pControl(pControl), m_lpwszMethod(lpwszMethod)
    {
    }
    MethodCall(const MethodCall&) = delete;
    MethodCall& operator=(const MethodCall&) = delete;

    // A failing step: traced with the source line and the reason; the code becomes the result.
    ErrorCode Fail(ErrorCode nCode, LPCWSTR lpwszStep, LPCWSTR lpwszReason,
                   const char* pszFile = __builtin_FILE(), int nLine = __builtin_LINE());
    void Ok(LPCWSTR lpwszStep) const;
    // The result of a called function: an error code unchanged, a positive Win32 value
    // converted, success as 0.
    static ErrorCode Converted(long lCode);

    // The window-ready guard; false after failing with 0x80070015.
    bool WindowReady();
    // The document-loaded guard (after WindowReady); false after failing with 0x80070012.
    bool DocumentLoaded();

    // Stores the result as the last error and returns it.
    HRESULT Finish(ErrorCode nCode);
    HRESULT Finish() { return Finish(m_nCode); }
    ErrorCode Code() const { return m_nCode; }
    LPCWSTR Method() const { return m_lpwszMethod; }

private:
    TraceHelper m_trace;
    CAxPDFViewer* m_pControl;
    LPCWSTR m_lpwszMethod;
    ErrorCode m_nCode = 0;
};

// An optional string argument: VT_BSTR, or VT_BSTR | VT_BYREF, after one VT_VARIANT | VT_BYREF;
// anything else is no string (null).
BSTR OptionalString(const VARIANT& v);

#pragma GCC visibility pop
