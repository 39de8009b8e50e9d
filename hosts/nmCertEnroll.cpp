/*
 * Serves enrollment requests: it looks up the named command in a constant table, turns the JSON
 * parameter array into typed arguments, calls the agent and wraps the outcome in a response
 * object. Invoke picks the table row, RunCommand holds the buffers and builds the response, and
 * ExecuteCommand does the checks, the reading and the call in between. A command that fails still
 * produces a response, with the failure as its code; -1 from Invoke means that no command ran. The
 * agent pointer is the only state that lasts from one request to the next.
 */
#include "hosts/nmCertEnroll.h"

#include "hosts/HandlerSupport.h"
#include "hosts/JSONUtility.h"
#include "hosts/ZelvaneHost.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <string_view>

using enroll::CCryptoAgent;

// Null until a host sets it. A table command that finds it null answers -1, while the version and
// host checks work without it.
CCryptoAgent* g_pobjCertEnroll = nullptr;

namespace {

constexpr char kVersion[] = "3.2.0.5";

// Decides in ReadParam where a value lands: Text and Data in apwsz, Number in anValue, Flag in
// vbFlag. Text and Data are read alike and differ only in tracing, so a parameter that may hold a
// secret must be declared Data.
enum class ParamKind : BYTE {
    Text,   // names, algorithms, DNs: traced as they are
    Data,   // certificates and keys: traced by length only
    Number, // a 32-bit integer
    Flag,   // JSON true or false, passed as VARIANT_BOOL
};

enum class ResultKind : BYTE { Text, Flag, Number };

// How a handler answers a failure: style A with -1 whatever failed; style B with the failing
// step's own code (a check of the tree, the agent or the count still answers -1).
enum class Style : BYTE { A, B };

struct CommandParam {
    LPCWSTR lpwszName;
    ParamKind eKind;
};

// Sizes the parameter table, the argument arrays and the buffers together. VELM_ImportEncryptCert
// already fills all 4 places, so a command with a fifth parameter needs a larger value here.
constexpr int kMaxParams = 4;
// The count of a handler that does not look at its parameters.
constexpr int kAnyCount = -1;
constexpr ErrorCode kCheckFailure = -1;

// Each value sits at its parameter's own position, whichever array it goes to, so the arrays have
// gaps: for VELM_SetCSPInfo the number is anValue[0] and the text apwsz[1]. There is a single flag
// slot, so a command can take one flag at most.
struct AgentArgs {
    LPWSTR apwsz[kMaxParams];
    LONG anValue[kMaxParams];
    VARIANT_BOOL vbFlag;
};

using AgentCall = ErrorCode (*)(CCryptoAgent& agent, const AgentArgs& a, BSTR* pbstrResult,
                                VARIANT_BOOL* pbResult);

// One row describes a command completely. nCount is checked against the request while aParams
// drives the reading, so the two must be changed together; only a kAnyCount row leaves the
// request's count unchecked.
struct Command {
    LPCSTR pszName;       // as the page names it
    LPCSTR pszAnswered;   // the "function" of the response
    LPCWSTR lpwszHandler; // the handler's name in the trace
    ResultKind eResult;
    Style eStyle;
    int nCount; // the exact number of parameters, or kAnyCount
    CommandParam aParams[kMaxParams];
    AgentCall pfnCall;
};

// In the order in which the names are compared.
const Command kCommands[] = {
    {"VELM_GetCSPInfo",
     "VELM_GetCSPInfo",
     u"nmVELM_GetCSPInfo",
     ResultKind::Text,
     Style::A,
     0,
     {},
     [](CCryptoAgent& o, const AgentArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_GetCSPInfo(pbstr);
     }},
    {"VELM_SetCSPInfo",
     "VELM_SetCSPInfo",
     u"nmVELM_SetCSPInfo",
     ResultKind::Flag,
     Style::B,
     2,
     {{u"KeyLength", ParamKind::Number}, {u"CSPName", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The index is the position in the request, not a running number per type: the text is
         // the second parameter and so apwsz[1], although it is the only text.
         return o.VELM_SetCSPInfo(a.anValue[0], a.apwsz[1], pb);
     }},
    {"VELM_SetKeyAlgorithm",
     "VELM_SetKeyAlgorithm",
     u"nmVELM_SetKeyAlgorithm",
     ResultKind::Flag,
     Style::B,
     1,
     {{u"KeyAlgorithm", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.VELM_SetKeyAlgorithm(a.apwsz[0], pb);
     }},
    {"VELM_ImportEncryptCert",
     "VELM_ImportEncryptCert",
     u"nmVELM_ImportEncryptCert",
     ResultKind::Flag,
     Style::B,
     4,
     {{u"EncryptedPrivateKey", ParamKind::Data},
      {u"P7Cert", ParamKind::Data},
      {u"ContainerName", ParamKind::Text},
      {u"ImportFlag", ParamKind::Number}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.VELM_ImportEncryptCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.anValue[3], pb);
     }},
    {"VELM_GetContainer",
     "VELM_GetContainer",
     u"nmVELM_GetContainer",
     ResultKind::Text,
     Style::A,
     0,
     {},
     [](CCryptoAgent& o, const AgentArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_GetContainer(pbstr);
     }},
    {"VELM_ImportSignCert",
     "VELM_ImportSignCert",
     u"nmVELM_ImportSignCert",
     ResultKind::Flag,
     Style::B,
     3,
     {{u"CertType", ParamKind::Number},
      {u"SignCert", ParamKind::Data},
      {u"ContainerName", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.VELM_ImportSignCert(a.anValue[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    // The temporary key takes nothing and does not count what it was given.
    {"VELM_GetTempPublickey",
     "VELM_GetTempPublickey",
     u"nmVELM_GetTempPublickey",
     ResultKind::Text,
     Style::A,
     kAnyCount,
     {},
     [](CCryptoAgent& o, const AgentArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         // With kAnyCount and an empty parameter list, a request with, say, 2 items passes the
         // count check and neither item is read.
         return o.VELM_GetTempPublickey(pbstr);
     }},
    {"VELM_PKCS10CertRequisitionwithMD5",
     "VELM_PKCS10CertRequisitionwithMD5",
     u"nmVELM_PKCS10CertRequisitionwithMD5",
     ResultKind::Text,
     Style::B,
     3,
     {{u"SubjectDN", ParamKind::Text},
      {u"CertType", ParamKind::Number},
      {u"GenKeyFlags", ParamKind::Number}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_PKCS10CertRequisitionwithMD5(a.apwsz[0], a.anValue[1], a.anValue[2], pbstr);
     }},
    {"VELM_PKCS10CertRequisition",
     "VELM_PKCS10CertRequisition",
     u"nmVELM_PKCS10CertRequisition",
     ResultKind::Text,
     Style::B,
     3,
     {{u"SubjectDN", ParamKind::Text},
      {u"CertType", ParamKind::Number},
      {u"GenKeyFlags", ParamKind::Number}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_PKCS10CertRequisition(a.apwsz[0], a.anValue[1], a.anValue[2], pbstr);
     }},
    {"VELM_SetCSPList",
     "VELM_SetCSPList",
     u"nmVELM_SetCSPList",
     ResultKind::Flag,
     Style::B,
     1,
     {{u"CSPList", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.VELM_SetCSPList(a.apwsz[0], pb);
     }},
    {"VELM_GetAllCertInfo",
     "VELM_GetAllCertInfo",
     u"nmVELM_GetAllCertInfo",
     ResultKind::Text,
     Style::A,
     0,
     {},
     [](CCryptoAgent& o, const AgentArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_GetAllCertInfo(pbstr);
     }},
    {"VELM_HavePermissiontoGenerateKeyPair",
     "VELM_HavePermissiontoGenerateKeyPair",
     u"nmVELM_HavePermissiontoGenerateKeyPair",
     ResultKind::Flag,
     Style::A,
     0,
     {},
     [](CCryptoAgent& o, const AgentArgs&, BSTR*, VARIANT_BOOL* pb) {
         // A flag result in style A: if the call fails, the page gets code -1 and false, and the
         // agent's own code appears only in the trace.
         return o.VELM_HavePermissiontoGenerateKeyPair(pb);
     }},
    {"VELM_SelectCertificate",
     "VELM_SelectCertificate",
     u"nmVELM_SelectCertificate",
     ResultKind::Text,
     Style::B,
     3,
     {{u"SubjectDNFilter", ParamKind::Text},
      {u"IssuerDN", ParamKind::Text},
      {u"SN", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_SelectCertificate(a.apwsz[0], a.apwsz[1], a.apwsz[2], pbstr);
     }},
    {"VELM_GetSelectCertInfo",
     "VELM_GetSelectCertInfo",
     u"nmVELM_GetSelectCertInfo",
     ResultKind::Text,
     Style::B,
     1,
     {{u"CertInfoType", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_GetSelectCertInfo(a.apwsz[0], pbstr);
     }},
    {"VELM_SignMsgPKCS7",
     "VELM_SignMsgPKCS7",
     u"nmVELM_SignMsgPKCS7",
     ResultKind::Text,
     Style::B,
     3,
     {{u"SourceData", ParamKind::Data},
      {u"HashAlg", ParamKind::Text},
      {u"Attached", ParamKind::Flag}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The flag is the third parameter but has no index, because vbFlag is a single slot;
         // apwsz[2] is not used.
         return o.VELM_SignMsgPKCS7(a.apwsz[0], a.apwsz[1], a.vbFlag, pbstr);
     }},
    {"VELM_DecryptMsg",
     "VELM_DecryptMsg",
     u"nmVELM_DecryptMsg",
     ResultKind::Text,
     Style::B,
     2,
     {{u"EncryptedData", ParamKind::Data}, {u"SN", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.VELM_DecryptMsg(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {"VELM_GetLastErrorDesc",
     "EnrollGetLastErrorDesc",
     u"nmEnrollGetLastErrorDesc",
     ResultKind::Text,
     Style::A,
     0,
     {},
     [](CCryptoAgent& o, const AgentArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         // This row is requested under one name and answered under another, so a page that matches
         // responses by their "function" must expect EnrollGetLastErrorDesc.
         return o.VELM_GetLastErrorDesc(pbstr);
     }},
};

using Buffers = HandlerBuffers<kMaxParams>;

// Counts the leading entries that have a name; the rest of a row's array is zero-initialized and
// so has null names. The bound is needed because a full row of 4 has no null entry to stop at. An
// entry after a gap would not be counted.
int ParamCount(const Command& cmd)
{
    int n = 0;
    while (n < kMaxParams && cmd.aParams[n].lpwszName != nullptr)
        ++n;
    return n;
}

// Reads parameter i into the slot its kind calls for and returns 0 or the reader's code. The texts
// stay in buffers and args only borrows the pointers, so buffers must outlive the agent call.
ErrorCode ReadParam(const Command& cmd, int i, const cJSON* pArgs, Buffers& buffers,
                    AgentArgs& args)
{
    LPCWSTR fn = cmd.lpwszHandler;
    const CommandParam& param = cmd.aParams[i];
    switch (param.eKind) {
    case ParamKind::Flag: return ReadFlagParam(fn, i, param.lpwszName, pArgs, &args.vbFlag);
    case ParamKind::Number: {
        int nValue = 0;
        int nResult = ConverJSONArrayItemtoint(i, pArgs, &nValue);
        if (nResult != 0) {
            TRACE_FAIL_W(fn, TraceText({u"ConverJSONArrayItemtoint(", param.lpwszName, u")"}),
                         u"VELM_OK != nResult", nResult);
            return nResult;
        }
        // Stored only after a successful conversion, so a parameter that cannot be read leaves the
        // slot at zero.
        args.anValue[i] = nValue;
        TraceNumberW(fn, param.lpwszName, nValue);
        return VELM_OK;
    }
    case ParamKind::Text:
    case ParamKind::Data: break;
    }
    int nResult = ReadTextParam(fn, i, param.lpwszName, param.eKind == ParamKind::Data, pArgs,
                                &buffers.apszUTF8[i], &buffers.apwsz[i]);
    // The pointer is copied before the result is looked at. That does no harm, since
    // ExecuteCommand stops at a failed read and never makes the call.
    args.apwsz[i] = buffers.apwsz[i];
    return nResult;
}

// The handler's steps up to the response: the answer code in the command's own style (0 on
// success), with the result in buffers.pszUTF8Result or bFlag.
ErrorCode ExecuteCommand(const Command& cmd, const cJSON* pArgs, CCryptoAgent* pobjCertEnroll,
                         Buffers& buffers, BYTE& bFlag)
{
    LPCWSTR fn = cmd.lpwszHandler;
    // Invoke has already refused anything but an array, so null cannot arrive by that path. This
    // check and the next two answer -1 in both styles because they return before the style is
    // applied.
    if (pArgs == nullptr) {
        TRACE_FAIL_W(fn, u"Check parameter(pArgs)", u"NULL == pArgs", kCheckFailure);
        return kCheckFailure;
    }
    if (pobjCertEnroll == nullptr) {
        TRACE_FAIL_W(fn, u"Check parameter(pobjCertEnroll)", u"NULL == pobjCertEnroll",
                     kCheckFailure);
        return kCheckFailure;
    }
    const int nParams = ParamCount(cmd);
    if (cmd.nCount != kAnyCount && cJSON_GetArraySize(pArgs) != cmd.nCount) {
        // Large enough for any int: the longest text, "-2147483648 != nArgsCount", takes 25
        // characters and the terminating NUL.
        char szReason[32];
        std::snprintf(szReason, sizeof szReason, "%d != nArgsCount", cmd.nCount);
        TRACE_FAIL_W(fn, u"Check parameter(Args count)", TraceText(szReason), kCheckFailure);
        return kCheckFailure;
    }
    // Applies the command's style to a failure code: if an agent call fails with E_INVALIDARG, a
    // style A command answers -1 and a style B command answers E_INVALIDARG. Success must not pass
    // through here, as style A would turn 0 into -1.
    const auto answer = [&cmd](ErrorCode nCode) {
        return cmd.eStyle == Style::A ? kCheckFailure : nCode;
    };

    // Zeroed so that the positions a command does not fill are null or 0 rather than
    // indeterminate.
    AgentArgs args = {};
    for (int i = 0; i < nParams; ++i) {
        ErrorCode nResult = ReadParam(cmd, i, pArgs, buffers, args);
        if (nResult != VELM_OK) return answer(nResult);
    }

    VARIANT_BOOL vbResult = VARIANT_FALSE;
    ErrorCode hr = cmd.pfnCall(*pobjCertEnroll, args, &buffers.bstrResult, &vbResult);
    // Tests the sign only, so a positive code from the agent counts as success and the command
    // goes on to answer 0.
    if (FAILED(hr)) {
        // Drops the "nm" of the handler name, so u"nmVELM_GetContainer" is traced as
        // CCryptoAgent::VELM_GetContainer. A handler name in the table must have at least two
        // characters, or substr throws.
        TRACE_FAIL_W(fn, TraceText({u"CCryptoAgent::", std::u16string_view(fn).substr(2)}),
                     u"FAILED(hResult)", hr);
        return answer(hr);
    }
    if (cmd.eResult == ResultKind::Flag) {
        // Any value other than VARIANT_FALSE becomes 1. The trace below shows the raw value
        // instead, so a true result appears there as -1.
        bFlag = vbResult != VARIANT_FALSE ? 1 : 0;
        TraceNumberW(fn, u"Result", vbResult);
        return VELM_OK;
    }
    if ((hr = ConvertTextResult(fn, buffers.bstrResult, &buffers.pszUTF8Result)) != VELM_OK)
        return answer(hr);
    return VELM_OK;
}

// Returns 0 even when the command failed: the code is in the response, and a non-zero return would
// make ParseAndRespondRequest trace an unknown function.
int RunCommand(const Command& cmd, const cJSON* pArgs, cJSON** ppResponseJSON,
               CCryptoAgent* pobjCertEnroll)
{
    TraceHelper tracer(cmd.lpwszHandler);
    // Declared here and not in ExecuteCommand because the response is built from pszUTF8Result
    // after that function has returned.
    Buffers buffers;
    BYTE bFlag = 0;
    ErrorCode nAnswer = ExecuteCommand(cmd, pArgs, pobjCertEnroll, buffers, bFlag);
    // A flag's kind is its own value; "result" is false for any failure either way.
    int nResult =
        cmd.eResult == ResultKind::Flag
            ? ConstructResponseJSON(ppResponseJSON, cmd.pszAnswered, nAnswer,
                                    bFlag != 0 ? JSON_RESULT_TRUE : JSON_RESULT_FALSE, &bFlag)
            : ConstructResponseJSON(ppResponseJSON, cmd.pszAnswered, nAnswer, JSON_RESULT_STRING,
                                    buffers.pszUTF8Result);
    if (nResult != 0)
        TRACE_FAIL_W(cmd.lpwszHandler, u"ConstructResponseJSON", u"VELM_OK != nResult", nResult);
    return 0;
}

// The two answers that need neither the agent nor the parameters.
int nmGetVersion(cJSON** ppResponseJSON)
{
    TraceHelper tracer(u"nmGetVersion");
    ConstructResponseJSON(ppResponseJSON, "GetVersion", 0, JSON_RESULT_STRING, kVersion);
    return 0;
}

int nmCheckHost(cJSON** ppResponseJSON)
{
    TraceHelper tracer(u"nmCheckHost");
    // The result is handed over by address, so the zero needs a variable of its own.
    const int nZero = 0;
    ConstructResponseJSON(ppResponseJSON, "CheckHost", 0, JSON_RESULT_INT, &nZero);
    return 0;
}

} // namespace

// The array check comes first and covers every name, so even the version and host checks need a
// parameter array, though an empty one will do.
int Invoke(LPCSTR pszUTF8FuncName, cJSON** ppResponseJSON, cJSON* pParams)
{
    TraceHelper tracer(u"Invoke");
    // The enrollment requests carry their parameters as an array: an object or a plain value in
    // its place is refused as a request without parameters is, and no command runs.
    if (!cJSON_IsArray(pParams)) {
        TRACE_FAIL_W(u"Invoke", u"Check params", u"not an array", NTE_INTERNAL_ERROR);
        return -1;
    }
    if (const Command* pCommand = FindCommand(pszUTF8FuncName, kCommands))
        return RunCommand(*pCommand, pParams, ppResponseJSON, g_pobjCertEnroll);
    // IsCommandName reads through the requested name at once, so a null name must not reach it. It
    // compares whole names without regard to case: "velm_getversion" matches, "VELM_GetVersion2"
    // does not.
    if (pszUTF8FuncName != nullptr) {
        if (IsCommandName(pszUTF8FuncName, "VELM_GetVersion")) return nmGetVersion(ppResponseJSON);
        if (IsCommandName(pszUTF8FuncName, "checkHost")) return nmCheckHost(ppResponseJSON);
    }
    TRACE_FAIL_W(u"Invoke", u"Find command", u"no command of that name", NTE_INTERNAL_ERROR);
    return -1;
}
