/*
 * Turns the JSON parameters of a host command into native text and flags, and an agent's text back
 * into UTF-8 for the answer. A handler calls CheckRequest first, since the readers rely on a
 * usable parameter tree, then reads or calls the agent, and converts the result last. Each helper
 * traces its own failure and returns at once, so the first failing step decides the code.
 * Allocated text goes straight into the caller's pointers, which lets a HandlerBuffers object
 * release it however far the work got.
 */
#include "hosts/HandlerSupport.h"

#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>

int ReadTextParam(LPCWSTR fn, int nIndex, LPCWSTR lpwszName, bool bTraceLengthOnly,
                  const cJSON* pJSONArgs, LPSTR* ppszUTF8, LPWSTR* ppwsz)
{
    int nResult = ConverJSONArrayItemtoNULLEndString(nIndex, pJSONArgs, ppszUTF8);
    if (nResult != 0) {
        TRACE_FAIL_W(fn, TraceText({u"ConverJSONArrayItemtoNULLEndString(", lpwszName, u")"}),
                     u"VELM_OK != nResult", nResult);
        return nResult;
    }
    DWORD cch = 0;
    ErrorCode hr = UTF8ToUTF16(*ppszUTF8, ppwsz, &cch);
    // The UTF-8 text already made is not freed on this path; it stays in *ppszUTF8 for the caller
    // to release.
    if (FAILED(hr)) {
        TRACE_FAIL_W(fn, TraceText({u"UTF8ToUTF16(", lpwszName, u")"}), u"FAILED(hResult)", hr);
        return hr;
    }
    if (bTraceLengthOnly)
        TraceLengthW(fn, lpwszName, cch);
    else
        TraceValueW(fn, lpwszName, *ppwsz);
    return 0;
}

// Any non-zero byte becomes VARIANT_TRUE, which is -1 and not 1, while the trace shows the byte as
// read. On failure *pvbValue is left untouched, so the caller must not use it.
int ReadFlagParam(LPCWSTR fn, int nIndex, LPCWSTR lpwszName, const cJSON* pJSONArgs,
                  VARIANT_BOOL* pvbValue)
{
    BYTE bValue = 0;
    int nResult = ConverJSONArrayItemtobool(nIndex, pJSONArgs, &bValue);
    if (nResult != 0) {
        TRACE_FAIL_W(fn, TraceText({u"ConverJSONArrayItemtobool(", lpwszName, u")"}),
                     u"VELM_OK != nResult", nResult);
        return nResult;
    }
    *pvbValue = bValue != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    TraceNumberW(fn, lpwszName, bValue);
    return 0;
}

ErrorCode ConvertTextResult(LPCWSTR fn, BSTR bstrResult, LPSTR* ppszUTF8)
{
    // A null BSTR usually stands for an empty string, but here it means no result. An agent with
    // empty text to report must return an allocated BSTR of length zero.
    if (bstrResult == nullptr) {
        TRACE_FAIL_W(fn, u"Check Result", u"NULL == bstrResult", E_POINTER);
        return E_POINTER;
    }
    DWORD cb = 0;
    ErrorCode hr = UTF16ToUTF8(bstrResult, ppszUTF8, &cb);
    if (FAILED(hr)) {
        TRACE_FAIL_W(fn, u"UTF16ToUTF8(Result)", u"FAILED(hResult)", hr);
        return hr;
    }
    TraceLengthW(fn, u"Result", cb);
    return VELM_OK;
}

// The count must match exactly, so optional parameters are not possible through this check. The
// tree is tested for null before its size is asked for.
bool CheckRequest(LPCWSTR fn, const cJSON* pJSONArgs, const void* pAgent, int nCount,
                  ErrorCode nFailure)
{
    if (pJSONArgs == nullptr) {
        TRACE_FAIL_W(fn, u"Check Parameters(pJSONArgs)", u"NULL == pJSONArgs", nFailure);
        return false;
    }
    if (pAgent == nullptr) {
        TRACE_FAIL_W(fn, u"Check Parameters(pAgent)", u"NULL == pAgent", nFailure);
        return false;
    }
    if (cJSON_GetArraySize(pJSONArgs) != nCount) {
        char szReason[32];
        // The number printed is the expected count, not the one received: nCount 2 gives "2 !=
        // nArgsCount". The longest int takes 11 characters, so 26 bytes with the terminator always
        // fit.
        std::snprintf(szReason, sizeof szReason, "%d != nArgsCount", nCount);
        TRACE_FAIL_W(fn, u"Check Parameters(nArgsCount)", TraceText(szReason), nFailure);
        return false;
    }
    return true;
}

namespace {

ErrorCode DescribeLastError(const cJSON* pJSONArgs, void* pAgent, DescribeLastErrorProc pfnDescribe,
                            HandlerBuffers<1>& buffers)
{
    LPCWSTR fn = u"nmGetLastErrorDesc";
    if (!CheckRequest(fn, pJSONArgs, pAgent, 0, E_INVALIDARG)) return E_INVALIDARG;
    ErrorCode hr = pfnDescribe(pAgent, &buffers.bstrResult);
    // FAILED is true for negative codes only, so a positive code such as S_FALSE goes on to the
    // conversion, where missing text still yields E_POINTER.
    if (FAILED(hr)) {
        TRACE_FAIL_W(fn, u"GetLastErrorDesc", u"FAILED(hResult)", hr);
        return hr;
    }
    return ConvertTextResult(fn, buffers.bstrResult, &buffers.pszUTF8Result);
}

} // namespace

int nmGetLastErrorDesc(cJSON** ppResponseJSON, const cJSON* pJSONArgs, void* pAgent,
                       DescribeLastErrorProc pfnDescribe)
{
    TraceHelper tracer(u"nmGetLastErrorDesc");
    // Declared here and not in DescribeLastError, so that the UTF-8 text outlives that call and is
    // wiped only after the response has been built from it.
    HandlerBuffers<1> buffers;
    // A failure here does not end the handler: its code travels to the page inside the response.
    ErrorCode nAnswer = DescribeLastError(pJSONArgs, pAgent, pfnDescribe, buffers);
    int nResult = ConstructResponseJSON(ppResponseJSON, "GetLastErrorDesc", nAnswer,
                                        JSON_RESULT_STRING, buffers.pszUTF8Result);
    if (nResult != 0)
        TRACE_FAIL_W(u"nmGetLastErrorDesc", u"ConstructResponseJSON", u"VELM_OK != nResult",
                     nResult);
    return 0;
}
