/*
 * Serves the signing, verification, envelope, file encryption and seal image requests of a
 * native-messaging host. Invoke finds the command's row in a constant table, RunCommand keeps the
 * buffers and builds the response, and ExecuteCommand checks the request, reads the parameters in
 * order and calls the agent through the row's lambda. A failing step's code goes into the response
 * unchanged, and Invoke's -1 is left for a name that matches nothing. The agent is shared by all
 * requests, and GetLastErrorDesc is handled outside the table by a common handler.
 */
#include "hosts/nmMessageSigning.h"

#include "hosts/HandlerSupport.h"
#include "hosts/JSONUtility.h"
#include "hosts/ZelvaneHost.h"
#include "platform/oleaut/OleAuto.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <initializer_list>
#include <string_view>

// CreateCryptoAgent sets it before the message loop starts and DestroyCryptoAgent deletes it after
// the loop ends, so code here only borrows it.
CCryptoAgent* g_pobjCryptoAgent = nullptr;

namespace {

// Text and Data go through the same reader and differ only in what is traced. A parameter that
// carries a key, such as HexSymKey, must be Data, or its value would be written to the trace.
enum class ParamKind : BYTE {
    Text, // names, filters, algorithms, paths: traced as they are
    Data, // messages, signatures, envelopes, certificates and keys: traced by length only
    Flag, // JSON true or false, passed as VARIANT_BOOL
};

// Every result is traced by its length only: it may be a signature, a plaintext or a key.
enum class ResultKind : BYTE { Text, Flag };

struct CommandParam {
    LPCWSTR lpwszName;
    ParamKind eKind;
};

// Sizes the parameter table, the argument array and the buffers. EncryptFileCMSEnvelope_ByCert
// uses all 5 places, so a longer command needs a larger value.
constexpr int kMaxParams = 5;

// The agent's arguments by parameter position: texts in apwsz, the flag in vbFlag.
struct AgentArgs {
    LPWSTR apwsz[kMaxParams];
    VARIANT_BOOL vbFlag;
};

using AgentCall = ErrorCode (*)(CCryptoAgent& agent, const AgentArgs& a, BSTR* pbstrResult,
                                VARIANT_BOOL* pbResult);

// A row has no separate count: the number of named entries in aParams is the number of parameters
// a request must bring. Adding or removing an entry therefore changes what pages have to send, and
// the lambda's indexes must follow.
struct Command {
    LPCSTR pszName;       // as the page names it and as the response answers it
    LPCWSTR lpwszHandler; // the handler's name in the trace
    ResultKind eResult;
    ErrorCode nCheckFailure; // the answer when the tree or the agent is missing or the count wrong
    CommandParam aParams[kMaxParams]; // as many as the command takes, the rest empty
    AgentCall pfnCall;
};

constexpr ErrorCode kCheckFailure = -1;
// In the order in which the names are compared, which is also the agent's slot order.
const Command kCommands[] = {
    {"SelectCertificate",
     u"nmSelectCertificate",
     ResultKind::Flag,
     kCheckFailure,
     {{u"SubjectDNFilter", ParamKind::Text},
      {u"IssuerDNFilter", ParamKind::Text},
      {u"SNFilter", ParamKind::Text},
      {u"CSPNameList", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // The page gets back a flag only; the certificate itself is not part of the response.
         return o.SelectCertificate(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3], pb);
     }},
    {"GetSignCertInfo",
     u"nmGetSignCertInfo",
     ResultKind::Text,
     kCheckFailure,
     {{u"InfoType", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.GetSignCertInfo(a.apwsz[0], pbstr);
     }},
    {"SignMsgPKCS7",
     u"nmSignMsgPKCS7",
     ResultKind::Text,
     kCheckFailure,
     {{u"SrcData", ParamKind::Data}, {u"HashAlg", ParamKind::Text}, {u"bWithSrc", ParamKind::Flag}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The flag is the third parameter but comes from the single vbFlag slot, so apwsz[2] is
         // not used.
         return o.SignMsgPKCS7(a.apwsz[0], a.apwsz[1], a.vbFlag, pbstr);
     }},
    {"VerifyMsgSignaturePKCS7Attached",
     u"nmVerifyMsgSignaturePKCS7Attached",
     ResultKind::Flag,
     kCheckFailure,
     {{u"Signature", ParamKind::Data}, {u"SignType", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // If the call succeeds but leaves the flag false, the answer is code 0 with false; if the
         // call itself fails, it is the agent's code with false. The page needs the code to tell
         // the two apart.
         return o.VerifyMsgSignaturePKCS7Attached(a.apwsz[0], a.apwsz[1], pb);
     }},
    {"SignHashMsgPKCS7Detached",
     u"nmSignHashMsgPKCS7Detached",
     ResultKind::Text,
     kCheckFailure,
     {{u"SourceHashData", ParamKind::Data}, {u"HashAlg", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.SignHashMsgPKCS7Detached(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {"SignFilePKCS7Attached",
     u"nmSignFilePKCS7Attached",
     ResultKind::Flag,
     kCheckFailure,
     {{u"SourceFile", ParamKind::Text},
      {u"HashAlg", ParamKind::Text},
      {u"SignedFile", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.SignFilePKCS7Attached(a.apwsz[0], a.apwsz[1], a.apwsz[2], pb);
     }},
    {"VerifyFileSignaturePKCS7Attached",
     u"nmVerifyFileSignaturePKCS7Attached",
     ResultKind::Flag,
     kCheckFailure,
     {{u"SignedFile", ParamKind::Text}, {u"SignType", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.VerifyFileSignaturePKCS7Attached(a.apwsz[0], a.apwsz[1], pb);
     }},
    {"ParseFileSignaturePKCS7Attached",
     u"nmParseFileSignaturePKCS7Attached",
     ResultKind::Flag,
     kCheckFailure,
     {{u"SignedFile", ParamKind::Text}, {u"SourceFile", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.ParseFileSignaturePKCS7Attached(a.apwsz[0], a.apwsz[1], pb);
     }},
    {"SelectEncryptCert",
     u"nmSelectEncryptCert",
     ResultKind::Flag,
     kCheckFailure,
     {{u"SubjectDNFilter", ParamKind::Text},
      {u"IssuerDNFilter", ParamKind::Text},
      {u"SNFilter", ParamKind::Text},
      {u"CSPNameList", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.SelectEncryptCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3], pb);
     }},
    {"GetEncryptCertInfo",
     u"nmGetEncryptCertInfo",
     ResultKind::Text,
     kCheckFailure,
     {{u"InfoType", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.GetEncryptCertInfo(a.apwsz[0], pbstr);
     }},
    {"EncryptMsgCMSEnvelope",
     u"nmEncryptMsgCMSEnvelope",
     ResultKind::Text,
     kCheckFailure,
     {{u"Message", ParamKind::Data}, {u"EncryptAlg", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.EncryptMsgCMSEnvelope(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {"EncryptMsgCMSEnvelope_ByCert",
     u"nmEncryptMsgCMSEnvelope_ByCert",
     ResultKind::Text,
     kCheckFailure,
     {{u"Base64CertContent", ParamKind::Data},
      {u"CertType", ParamKind::Text},
      {u"Message", ParamKind::Data},
      {u"EncryptAlg", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // Here the certificate comes with the request, which puts the message third, at apwsz[2];
         // in EncryptMsgCMSEnvelope it is first.
         return o.EncryptMsgCMSEnvelope_ByCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                               pbstr);
     }},
    {"DecryptMsgCMSEnvelope",
     u"nmDecryptMsgCMSEnvelope",
     ResultKind::Text,
     kCheckFailure,
     {{u"Envelope", ParamKind::Data}, {u"SM2CSPNameList", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         // The provider list is the second parameter here but the first in DecryptFileCMSEnvelope,
         // so the indexes of one row cannot be copied to the other.
         return o.DecryptMsgCMSEnvelope(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {"EncryptFileCMSEnvelope_ByCert",
     u"nmEncryptFileCMSEnvelope_ByCert",
     ResultKind::Flag,
     kCheckFailure,
     {{u"Base64CertContent", ParamKind::Data},
      {u"CertType", ParamKind::Text},
      {u"SourceFile", ParamKind::Text},
      {u"EncryptAlg", ParamKind::Text},
      {u"EncryptedFile", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.EncryptFileCMSEnvelope_ByCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                                a.apwsz[4], pb);
     }},
    {"DecryptFileCMSEnvelope",
     u"nmDecryptFileCMSEnvelope",
     ResultKind::Flag,
     kCheckFailure,
     {{u"SM2CSPList", ParamKind::Text},
      {u"Envelope", ParamKind::Text},
      {u"EnvelopeType", ParamKind::Text},
      {u"PlainTextFile", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.DecryptFileCMSEnvelope(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3], pb);
     }},
    {"GenSymKey",
     u"nmGenSymKey",
     ResultKind::Text,
     kCheckFailure,
     {{u"SymEncAlgorithm", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.GenSymKey(a.apwsz[0], pbstr);
     }},
    {"SymEncryptFile",
     u"nmSymEncryptFile",
     ResultKind::Flag,
     kCheckFailure,
     {{u"SourceFile", ParamKind::Text},
      {u"SymEncAlgorithm", ParamKind::Text},
      {u"HexSymKey", ParamKind::Data},
      {u"EncryptedFile", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         // Same shape as SymDecryptFile with the two files exchanged: here the source is position
         // 0 and the encrypted file position 3, there the reverse. In both, the algorithm is 1 and
         // the key 2.
         return o.SymEncryptFile(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3], pb);
     }},
    {"SymDecryptFile",
     u"nmSymDecryptFile",
     ResultKind::Flag,
     kCheckFailure,
     {{u"EncryptedFile", ParamKind::Text},
      {u"SymEncAlgorithm", ParamKind::Text},
      {u"HexSymKey", ParamKind::Data},
      {u"SourceFile", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.SymDecryptFile(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3], pb);
     }},
    {"GetSealImage",
     u"nmGetSealImage",
     ResultKind::Text,
     kCheckFailure,
     {{u"P11Name", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.GetSealImage(a.apwsz[0], pbstr);
     }},
    {"SelectSealImage",
     u"nmSelectSealImage",
     ResultKind::Text,
     kCheckFailure,
     {{u"P11Name", ParamKind::Text}, {u"CSPNameList", ParamKind::Text}},
     [](CCryptoAgent& o, const AgentArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.SelectSealImage(a.apwsz[0], a.apwsz[1], pbstr);
     }},
};

// Counts entries up to the first null name, which the unfilled places of a row have. The bound
// stops the scan for a full row of 5, where no null follows. A gap in a row would hide the entries
// after it and lower the count a request must match.
int ArgumentCount(const Command& cmd)
{
    int n = 0;
    while (n < kMaxParams && cmd.aParams[n].lpwszName != nullptr)
        ++n;
    return n;
}

using Buffers = HandlerBuffers<kMaxParams>;

// The handler's steps up to the response: the answer code (0 on success), with the result in
// buffers.pszUTF8Result or bFlag.
ErrorCode ExecuteCommand(const Command& cmd, const cJSON* pJSONArgs, CCryptoAgent* pobjCryptoAgent,
                         Buffers& buffers, BYTE& bFlag)
{
    LPCWSTR fn = cmd.lpwszHandler;
    // Invoke does not look at the tree, so a request without parameters gets this far and is
    // answered with a response of code -1. E_INVALIDARG appears only in the trace.
    if (pJSONArgs == nullptr) {
        TRACE_FAIL_W(fn, u"Check Parameters(pJSONArgs)", u"NULL == pJSONArgs", E_INVALIDARG);
        return cmd.nCheckFailure;
    }
    if (pobjCryptoAgent == nullptr) {
        TRACE_FAIL_W(fn, u"Check Parameters(pobjCryptoAgent)", u"NULL == pobjCryptoAgent",
                     E_INVALIDARG);
        return cmd.nCheckFailure;
    }
    const int nArgs = ArgumentCount(cmd);
    int nArgsCount = cJSON_GetArraySize(pJSONArgs);
    // The count must match exactly, since the agent's arguments are taken by position.
    // EncryptMsgCMSEnvelope given 3 items traces "2 != nArgsCount" and answers -1 before anything
    // is read.
    if (nArgsCount != nArgs) {
        char szReason[32];
        std::snprintf(szReason, sizeof szReason, "%d != nArgsCount", nArgs);
        TRACE_FAIL_W(fn, u"Check Parameters(nArgsCount)", TraceText(szReason), E_INVALIDARG);
        return cmd.nCheckFailure;
    }

    // Zeroed so that positions beyond the command's parameters stay null and an unset flag is
    // VARIANT_FALSE.
    AgentArgs args = {};
    for (int i = 0; i < nArgs; ++i) {
        const CommandParam& param = cmd.aParams[i];
        int nResult = param.eKind == ParamKind::Flag
                          ? ReadFlagParam(fn, i, param.lpwszName, pJSONArgs, &args.vbFlag)
                          : ReadTextParam(fn, i, param.lpwszName, param.eKind == ParamKind::Data,
                                          pJSONArgs, &buffers.apszUTF8[i], &buffers.apwsz[i]);
        // Ends at the first parameter that cannot be read and answers with the reader's code, so
        // the agent never sees a partly filled set of arguments.
        if (nResult != 0) return nResult;
        // Borrows the pointer; the text stays in buffers, which RunCommand keeps alive past the
        // agent call. For a flag parameter this slot has no meaning and the row's lambda does not
        // read it.
        args.apwsz[i] = buffers.apwsz[i];
    }

    VARIANT_BOOL vbResult = VARIANT_FALSE;
    ErrorCode hr = cmd.pfnCall(*pobjCryptoAgent, args, &buffers.bstrResult, &vbResult);
    // Looks at the sign only: a positive code from the agent counts as success, and the command
    // then answers 0.
    if (FAILED(hr)) {
        // Leaves out the "nm" of the handler name, so u"nmGenSymKey" is traced as
        // CCryptoAgent::GenSymKey. Handler names need at least two characters, or substr throws.
        TRACE_FAIL_W(fn, TraceText({u"CCryptoAgent::", std::u16string_view(fn).substr(2)}),
                     u"FAILED(hResult)", hr);
        return hr;
    }
    if (cmd.eResult == ResultKind::Flag) {
        // Only VARIANT_TRUE, which is -1, becomes 1; any other value the agent leaves becomes 0.
        // The result must be exactly 0 or 1, because RunCommand passes bFlag on as the result kind
        // as well as the value.
        bFlag = vbResult == VARIANT_TRUE ? 1 : 0;
        TraceNumberW(fn, u"Result", bFlag);
        return VELM_OK;
    }
    // Reached by text commands only. A conversion failure becomes the command's answer even though
    // the agent's call succeeded.
    if ((hr = ConvertTextResult(fn, buffers.bstrResult, &buffers.pszUTF8Result)) != VELM_OK)
        return hr;
    return VELM_OK;
}

// Returns 0 whatever the command's outcome, which the response carries as its code; the caller
// treats a non-zero return as an unknown function.
int RunCommand(const Command& cmd, const cJSON* pJSONArgs, cJSON** ppResponseJSON,
               CCryptoAgent* pobjCryptoAgent)
{
    TraceHelper tracer(cmd.lpwszHandler);
    // Lives in this function so that the result text is still there when the response is built
    // from it.
    Buffers buffers;
    BYTE bFlag = 0;
    ErrorCode nAnswer = ExecuteCommand(cmd, pJSONArgs, pobjCryptoAgent, buffers, bFlag);
    // The flag's own value is its kind; "result" is false for any failure either way.
    int nResult = cmd.eResult == ResultKind::Flag
                      ? ConstructResponseJSON(ppResponseJSON, cmd.pszName, nAnswer, bFlag, &bFlag)
                      : ConstructResponseJSON(ppResponseJSON, cmd.pszName, nAnswer,
                                              JSON_RESULT_STRING, buffers.pszUTF8Result);
    // A response that could not be built is traced and nothing more; the caller then goes on with
    // whatever *ppResponseJSON holds, which ParseAndRespondRequest set to null beforehand.
    if (nResult != 0)
        TRACE_FAIL_W(cmd.lpwszHandler, u"ConstructResponseJSON", u"VELM_OK != nResult", nResult);
    return 0;
}

} // namespace

// Tries the table first and the shared error-text command second. The explicit null test is needed
// because IsCommandName reads through the name at once.
int Invoke(LPCSTR pszUTF8FuncName, cJSON** ppResponseJSON, cJSON* pParams)
{
    TraceHelper tracer(u"Invoke");
    if (const Command* pCommand = FindCommand(pszUTF8FuncName, kCommands))
        return RunCommand(*pCommand, pParams, ppResponseJSON, g_pobjCryptoAgent);
    // The last of the agent's slots, answered as every host answers it.
    if (pszUTF8FuncName != nullptr && IsCommandName(pszUTF8FuncName, "GetLastErrorDesc"))
        return nmGetLastErrorDesc(ppResponseJSON, pParams, g_pobjCryptoAgent);
    TRACE_FAIL_W(u"Invoke", u"Find command", u"no command of that name", NTE_INTERNAL_ERROR);
    return -1;
}
