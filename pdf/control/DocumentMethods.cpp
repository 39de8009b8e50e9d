// The control's script methods that open, transfer and print documents, and the printer list.
#include "pdf/base/StrUtil.h"
#include "pdf/control/AxPDFViewerCtl.h"
#include "pdf/control/DocumentTransfer.h"
#include "pdf/control/MethodCall.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/signing/WindowInfo.h"
#include "pdf/viewer/Print.h"
#include "platform/core/LastError.h"
#include "platform/core/WinFile.h"
#include "sdk/access/PathSecurity.h"

#include <cstdlib>
#include <curl/curl.h>
#include <string>
#include <unistd.h>

namespace {

// A null BSTR is by convention an empty string, so both forms are refused alike.
bool IsEmpty(BSTR text)
{
    return text == nullptr || text[0] == 0;
}

// Frees the list and empties the slot, however the method that took it over returns.
class ConsumedHeaders {
public:
    // Keeps a reference to the slot, not a copy of the pointer, so the destructor frees whatever
    // list the slot holds at that moment and the member itself ends up null.
    explicit ConsumedHeaders(curl_slist*& slot) : m_slot(slot) {}
    ~ConsumedHeaders()
    {
        curl_slist_free_all(m_slot);
        m_slot = nullptr;
    }
    ConsumedHeaders(const ConsumedHeaders&) = delete;
    ConsumedHeaders& operator=(const ConsumedHeaders&) = delete;

private:
    curl_slist*& m_slot;
};

} // namespace

// Can be called repeatedly: the emptied path and the -1 descriptor turn a second pass into a
// no-op. With a null win the file and descriptor are still released and only the window's own
// fields are skipped.
void CAxPDFViewer::ForgetDownload(WindowInfo* win)
{
    // The file may be gone already (the person removed it, or the viewer did): no error.
    if (m_wszTempFile[0] != 0) DeleteFileW(m_wszTempFile);
    m_wszTempFile[0] = 0;
    // Closing gives up the shared lock that kept the clean-up of abandoned downloads away from the
    // file, so it comes after the deletion.
    if (m_nTempFileHold >= 0) close(m_nTempFileHold);
    m_nTempFileHold = -1;
    if (win == nullptr) return;
    // The address and the download's progress belonged to the document that went: an empty
    // window shows neither, and the next upload is named after the next document.
    str::ReplacePtr(&win->sourceUrl, nullptr);
    delete win->downloadProgress;
    win->downloadProgress = nullptr;
}

// A busy control or an empty path returns before CloseDocument, so the shown document stays. The
// path check and the load come after it, so when one of those fails the previous document has
// already been closed.
HRESULT CAxPDFViewer::OpenLocalFile(BSTR strPath)
{
    MethodCall call(this, u"CAxPDFViewer::OpenLocalFile");
    TraceValueW(call.Method(), u"strPath", strPath);
    if (!call.WindowReady()) return call.Finish();
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    if (IsEmpty(strPath))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strPath).",
                                     u"!strPath || 0 == wcslen(strPath)"));
    CloseDocument();
    // The page names the file: a system or start-up place, or a file that is no document
    // (empty, or of a program's kind), is refused before anything reads it.
    ErrorCode nResult = IsMaliciousFilePathName(strPath, 0);
    if (nResult != VELM_OK)
        return call.Finish(call.Fail(nResult, u"IsMaliciousFilePathName", u"S_OK != hResult"));
    // The leading :: picks the free function; without it the name would find this method, which
    // hides it.
    nResult = MethodCall::Converted(::OpenLocalFile(m_win, strPath));
    if (nResult != VELM_OK)
        return call.Finish(call.Fail(nResult, u"OpenLocalFile", u"S_OK != hResult"));
    call.Ok(u"OpenLocalFile");
    return call.Finish(VELM_OK);
}

HRESULT CAxPDFViewer::OpenWebFile(BSTR strURL, VARIANT strCookie)
{
    MethodCall call(this, u"CAxPDFViewer::OpenWebFile");
    TraceValueW(call.Method(), u"strURL", strURL);
    ConsumedHeaders headers(m_pHttpHeaders);
    // The body moves from the member into this local, so it serves one call whatever the outcome.
    // SetHttpRequestBody frees the member before it checks for a running call, and a script may
    // reach it while the download handles messages; the text in use here is then out of its reach.
    std::unique_ptr<WCHAR, decltype(&std::free)> body(m_strHttpBody, &std::free);
    m_strHttpBody = nullptr;
    if (!call.WindowReady()) return call.Finish();
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    if (IsEmpty(strURL))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strURL).",
                                     u"!strURL || 0 == wcslen(strURL)"));
    CloseDocument();
    // The path and descriptor members are filled as soon as the transfer succeeds, even if opening
    // the file then fails, so ForgetDownload can still remove the file after an error return.
    const ErrorCode nResult = MethodCall::Converted(
        ::OpenWebFileInTemp(m_win, strURL, OptionalString(strCookie), m_pHttpHeaders, body.get(),
                            m_wszTempFile, &m_nTempFileHold));
    if (nResult != VELM_OK)
        return call.Finish(call.Fail(nResult, u"OpenWebFileInTemp", u"S_OK != hResult"));
    call.Ok(u"OpenWebFileInTemp");
    return call.Finish(VELM_OK);
}

HRESULT CAxPDFViewer::UploadCurrentFile(BSTR strURL, VARIANT strCookie, BSTR* pstrResponse)
{
    MethodCall call(this, u"CAxPDFViewer::UploadCurrentFile");
    TraceValueW(call.Method(), u"strURL", strURL);
    // Cleared before any check, so an early return never leaves the caller an uninitialised string
    // pointer. The null pointer itself is reported only after the document and busy checks, whose
    // errors take precedence.
    if (pstrResponse != nullptr) *pstrResponse = nullptr;
    ConsumedHeaders headers(m_pHttpHeaders);
    if (!call.DocumentLoaded()) return call.Finish();
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    if (pstrResponse == nullptr) return call.Finish(E_POINTER);
    if (IsEmpty(strURL))
        return call.Finish(call.Fail(E_INVALIDARG, u"Check parameter(strURL).",
                                     u"!strURL || 0 == wcslen(strURL)"));
    const ErrorCode nResult =
        ::UploadFile(m_win, strURL, OptionalString(strCookie), m_pHttpHeaders, pstrResponse);
    if (FAILED(nResult)) return call.Finish(call.Fail(nResult, u"UploadFile", u"FAILED(hResult)"));
    call.Ok(u"UploadFile");
    return call.Finish(VELM_OK);
}

HRESULT CAxPDFViewer::GetFilePath(BSTR* pstrPath)
{
    MethodCall call(this, u"CAxPDFViewer::GetFilePath");
    if (pstrPath != nullptr) *pstrPath = nullptr;
    if (!call.DocumentLoaded()) return call.Finish();
    if (pstrPath == nullptr) return call.Finish(E_POINTER);
    *pstrPath = SysAllocString(m_win->loadedFilePath);
    // loadedFilePath belongs to the window; the caller gets its own copy and frees it with
    // SysFreeString.
    if (*pstrPath == nullptr)
        return call.Finish(call.Fail(E_OUTOFMEMORY, u"SysAllocString", u"NULL == *pstrPath"));
    TraceValueW(call.Method(), u"path", m_win->loadedFilePath);
    return call.Finish(VELM_OK);
}

HRESULT CAxPDFViewer::AddHttpRequestHeader(BSTR strHeader)
{
    MethodCall call(this, u"CAxPDFViewer::AddHttpRequestHeader");
    // Only the header's name: its value may be a credential (a session or a bearer token).
    if (strHeader != nullptr) {
        // "Authorization: Bearer abc" is traced as "Authorization".
        const std::u16string text(strHeader, SysStringLen(strHeader));
        TraceValueW(call.Method(), u"strHeader name", text.substr(0, text.find(u':')).c_str());
    }
    if (!call.WindowReady()) return call.Finish();
    // The BSTR's stored length is passed along, so a NUL inside the text reaches the check instead
    // of silently ending the header. Accepted lines pile up in the member over several calls until
    // an open or upload consumes them.
    const ErrorCode nResult = ::AddHttpRequestHeader(
        &m_pHttpHeaders, strHeader, strHeader != nullptr ? SysStringLen(strHeader) : 0);
    if (nResult != VELM_OK)
        return call.Finish(
            call.Fail(nResult, u"Check parameter(strHeader).", u"!IsHttpHeaderLine(strHeader)"));
    return call.Finish(VELM_OK);
}

// The old body goes first, so a call that fails further down leaves no body rather than a stale
// one. A null strBody is thus the way to clear it, and the next web open is then a GET.
HRESULT CAxPDFViewer::SetHttpRequestBody(BSTR strBody)
{
    MethodCall call(this, u"CAxPDFViewer::SetHttpRequestBody");
    std::free(m_strHttpBody);
    m_strHttpBody = nullptr;
    if (!call.WindowReady()) return call.Finish();
    Exclusive run(this, call.Method());
    if (!run) return call.Finish(CONTROL_E_BUSY);
    if (strBody != nullptr) {
        m_strHttpBody = str::Dup(strBody);
        if (m_strHttpBody == nullptr)
            return call.Finish(call.Fail(E_OUTOFMEMORY, u"str::Dup", u"NULL == m_strHttpBody"));
    }
    return call.Finish(VELM_OK);
}

HRESULT CAxPDFViewer::GetDefaultPrinter(BSTR* pstrPrinterName)
{
    MethodCall call(this, u"CAxPDFViewer::GetDefaultPrinter");
    // Neither printer query needs a window or a document, so the output pointer is the only thing
    // checked here.
    if (pstrPrinterName == nullptr) return call.Finish(E_POINTER);
    return call.Finish(::GetDefaultPrinter(pstrPrinterName));
}

HRESULT CAxPDFViewer::GetAllPrinters(LONG nFlags, BSTR* pstrPrinterNames)
{
    MethodCall call(this, u"CAxPDFViewer::GetAllPrinters");
    TraceNumberW(call.Method(), u"nFlags", nFlags);
    if (pstrPrinterNames == nullptr) return call.Finish(E_POINTER);
    return call.Finish(::GetAllPrinters(nFlags, pstrPrinterNames));
}

HRESULT CAxPDFViewer::PrintFile(VARIANT strPrinterName, VARIANT strOptions)
{
    MethodCall call(this, u"CAxPDFViewer::PrintFile");
    const WCHAR* printer = OptionalString(strPrinterName);
    const WCHAR* options = OptionalString(strOptions);
    TraceValueW(call.Method(), u"strPrinterName", printer);
    TraceValueW(call.Method(), u"strOptions", options);
    if (!call.DocumentLoaded()) return call.Finish();
    // Cleared so that a nonzero value after the print comes from the print and not from some
    // earlier call.
    SetLastError(ERROR_SUCCESS);
    if (!::PrintFile(m_win, m_win->dm->Engine(), printer, false, options)) {
        const DWORD dwError = GetLastError();
        // A print can fail without setting a last error; E_FAIL then keeps the failure from being
        // reported as success.
        const ErrorCode nResult = dwError != ERROR_SUCCESS ? ConvertFailureLastError(dwError)
                                                           : static_cast<ErrorCode>(E_FAIL);
        return call.Finish(call.Fail(nResult, u"::PrintFile()", u"TRUE"));
    }
    call.Ok(u"::PrintFile()");
    return call.Finish(VELM_OK);
}
