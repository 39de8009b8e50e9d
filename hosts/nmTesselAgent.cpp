#include "hosts/nmTesselAgent.h"

#include "hosts/HandlerSupport.h"
#include "hosts/JSONUtility.h"
#include "hosts/ZelvaneHost.h"
#include "sdk/codec/TraceHelper.h"

CTesselAgent* g_pobjTesselAgent = nullptr;

namespace {

constexpr char kVersion[] = "3.4.0.1";
// What a page gets for a check that failed or an operation that failed: it asks
// "GetLastErrorDesc" for the agent's own code.
constexpr int kCheckFailure = -1;

// Nothing of the agent is touched when a check fails.
bool RequestPasses(LPCWSTR fn, const cJSON* pJSONArgs, int nCount)
{
    return CheckRequest(fn, pJSONArgs, g_pobjTesselAgent, nCount, kCheckFailure);
}

void Respond(LPCWSTR fn, cJSON** ppResponseJSON, LPCSTR pszFunction, int nAnswer, int nKind,
             const void* pValue)
{
    int nResult = ConstructResponseJSON(ppResponseJSON, pszFunction, nAnswer, nKind, pValue);
    if (nResult != 0) TRACE_FAIL_W(fn, u"ConstructResponseJSON", u"VELM_OK != nResult", nResult);
}

using NameSetter = ErrorCode (CTesselAgent::*)(BSTR);

// The module or CSP name: exactly one text parameter. A failure answers its own code: the
// parameter reader's, the conversion's or the agent's.
int SetName(LPCWSTR fn, LPCSTR pszFunction, LPCWSTR lpwszParam, NameSetter pfnSet,
            cJSON** ppResponseJSON, const cJSON* pJSONArgs)
{
    TraceHelper tracer(fn);
    HandlerBuffers<1> buffers;
    int nAnswer = kCheckFailure;
    if (RequestPasses(fn, pJSONArgs, 1)) {
        nAnswer = ReadTextParam(fn, 0, lpwszParam, false, pJSONArgs, &buffers.apszUTF8[0],
                                &buffers.apwsz[0]);
        if (nAnswer == 0) {
            nAnswer = (g_pobjTesselAgent->*pfnSet)(buffers.apwsz[0]);
            if (FAILED(nAnswer))
                TRACE_FAIL_W(fn, TraceText({u"CTesselAgent::", fn + 2}), u"FAILED(hResult)",
                             nAnswer);
        }
    }
    const BYTE bTrue = 1;
    Respond(fn, ppResponseJSON, pszFunction, nAnswer, JSON_RESULT_TRUE, &bTrue);
    return 0;
}

int nmSetP11Name(cJSON** ppResponseJSON, const cJSON* pJSONArgs)
{
    return SetName(u"nmSetP11Name", "SetP11Name", u"P11Name", &CTesselAgent::SetP11Name,
                   ppResponseJSON, pJSONArgs);
}

int nmSetCSPName(cJSON** ppResponseJSON, const cJSON* pJSONArgs)
{
    return SetName(u"nmSetCSPName", "SetCSPName", u"CSPName", &CTesselAgent::SetCSPName,
                   ppResponseJSON, pJSONArgs);
}

// The two operations on the token take no parameter and answer -1 for any failure; the agent
// keeps the real code for "GetLastErrorDesc".
int nmGetSealCount(cJSON** ppResponseJSON, const cJSON* pJSONArgs)
{
    LPCWSTR fn = u"nmGetSealCount";
    TraceHelper tracer(fn);
    int nAnswer = kCheckFailure;
    LONG lCount = 0;
    if (RequestPasses(fn, pJSONArgs, 0)) {
        ErrorCode hr = g_pobjTesselAgent->GetSealCount(&lCount);
        if (FAILED(hr))
            TRACE_FAIL_W(fn, u"CTesselAgent::GetSealCount", u"FAILED(hResult)", hr);
        else
            nAnswer = 0;
    }
    TraceNumberW(fn, u"Result", lCount);
    const int nCount = lCount;
    Respond(fn, ppResponseJSON, "GetSealCount", nAnswer, JSON_RESULT_INT, &nCount);
    return 0;
}

int nmUpdateSeal(cJSON** ppResponseJSON, const cJSON* pJSONArgs)
{
    LPCWSTR fn = u"nmUpdateSeal";
    TraceHelper tracer(fn);
    int nAnswer = kCheckFailure;
    VARIANT_BOOL vbResult = VARIANT_FALSE;
    if (RequestPasses(fn, pJSONArgs, 0)) {
        ErrorCode hr = g_pobjTesselAgent->UpdateSeal(&vbResult);
        if (FAILED(hr))
            TRACE_FAIL_W(fn, u"CTesselAgent::UpdateSeal", u"FAILED(hResult)", hr);
        else
            nAnswer = 0;
    }
    const BYTE bFlag = vbResult == VARIANT_TRUE ? 1 : 0;
    TraceNumberW(fn, u"Result", bFlag);
    Respond(fn, ppResponseJSON, "UpdateSeal", nAnswer,
            bFlag != 0 ? JSON_RESULT_TRUE : JSON_RESULT_FALSE, &bFlag);
    return 0;
}

// The host's own version: the agent's state plays no part.
int nmGetVersion(cJSON** ppResponseJSON, const cJSON* pJSONArgs)
{
    LPCWSTR fn = u"nmGetVersion";
    TraceHelper tracer(fn);
    int nAnswer = RequestPasses(fn, pJSONArgs, 0) ? 0 : kCheckFailure;
    Respond(fn, ppResponseJSON, "GetVersion", nAnswer, JSON_RESULT_STRING, kVersion);
    return 0;
}

int nmTesselGetLastErrorDesc(cJSON** ppResponseJSON, const cJSON* pJSONArgs)
{
    return nmGetLastErrorDesc(ppResponseJSON, pJSONArgs, g_pobjTesselAgent);
}

struct Command {
    LPCSTR pszName;
    int (*pfnHandler)(cJSON** ppResponseJSON, const cJSON* pJSONArgs);
};

// In the order in which the names are compared, which is also the agent's slot order.
const Command kCommands[] = {
    {"SetP11Name", nmSetP11Name}, {"GetSealCount", nmGetSealCount},
    {"SetCSPName", nmSetCSPName}, {"UpdateSeal", nmUpdateSeal},
    {"GetVersion", nmGetVersion}, {"GetLastErrorDesc", nmTesselGetLastErrorDesc},
};

} // namespace

int Invoke(LPCSTR pszUTF8FuncName, cJSON** ppResponseJSON, cJSON* pParams)
{
    TraceHelper tracer(u"Invoke");
    if (const Command* pCommand = FindCommand(pszUTF8FuncName, kCommands))
        return pCommand->pfnHandler(ppResponseJSON, pParams);
    TRACE_FAIL_W(u"Invoke", u"Find command", u"no command of that name", NTE_INTERNAL_ERROR);
    return -1;
}
