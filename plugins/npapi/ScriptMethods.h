// The helpers every edition's scriptable object uses, and its method handlers as one
// table-driven piece: a method names its arguments' kinds and its result's kind, and one call
// checks the count and kinds, converts the arguments, calls the agent and turns its answer into
// the result variant.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/npapi/NPAPI.h"
#include "sdk/codec/ErrorCode.h"

#include <cstddef>
#include <cstdint>

// Traces the argument count and each argument's index, type and (for booleans and numbers)
// value; changes nothing.
void TraceParameterInfo(const NPVariant* args, uint32_t argCount);
// A new zero-filled array of length + 1 bytes holding the characters (delete[] it);
// E_OUTOFMEMORY when it cannot be allocated.
ErrorCode ConverNPStringtoNULLEndString(char** ppszOut, const NPUTF8* pchCharacters,
                                        uint32_t cbLength);
// The text copied into NPN_MemAlloc memory and set as a string variant; false (result
// untouched) for a null text or when the memory cannot be had.
bool ConvertStringToNPVariant(const char* pszText, NPVariant* result);

// Traces the text of an identifier page script used, under the given label.
void TraceIdentifier(const char* pszFunction, const char* pszLabel, NPIdentifier name);
// What every edition's object answers when page script calls the object itself: the text
// "default method return val" (false when it cannot be handed to the browser).
bool AnswerDefaultMethod(NPVariant* result);
// The objects have no properties: the name asked for is traced, and the answer is false.
bool RefuseProperty(const char* pszFunction, NPIdentifier name);

enum class NPArgKind : uint8_t {
    String, // an NPAPI string, handed to the agent as a wide string
    // A 32-bit integer or a double, handed as a double and as a LONG (NPVariantToLong). A double
    // whose truncation leaves the 32-bit range, NaN or an infinity is refused as a wrong type.
    Number,
    Boolean, // handed as VARIANT_BOOL
};
enum class NPResultKind : uint8_t { Boolean, String };

inline constexpr uint32_t kMaxScriptArgs = 8;

// The converted arguments by position; the wide strings end with a NUL.
struct NPScriptArgs {
    LPWSTR apwsz[kMaxScriptArgs] = {};
    double adNumber[kMaxScriptArgs] = {};
    LONG alNumber[kMaxScriptArgs] = {};
    VARIANT_BOOL avbFlag[kMaxScriptArgs] = {};

    NPScriptArgs() = default;
    ~NPScriptArgs();
    NPScriptArgs(const NPScriptArgs&) = delete;
    NPScriptArgs& operator=(const NPScriptArgs&) = delete;
};

// How the condition a refused argument list failed is written in the trace: "N != argCount"
// followed, per position, by " || NPVariantType_String != args[i].type" (TypeField) or
// " || !NPVARIANT_IS_STRING(args[i])" (IsString; IsStringTight writes the pieces after the first
// without the blank before "||"); a flag's piece is always "!NPVARIANT_IS_BOOLEAN(args[i])".
enum class NPConditionForm : uint8_t { TypeField, IsString, IsStringTight };

// The texts a method's steps carry in the trace, and how its failures look to the page. A
// method without a source name keeps the frame's plain step texts.
struct NPScriptMethodDetail {
    LPCWSTR lpwszSource = nullptr;    // the source name of its failure lines
    LPCWSTR lpwszCheckStep = nullptr; // the argument check
    NPConditionForm eCondition = NPConditionForm::TypeField;
    // Each argument's name in "ConverNPStringtoNULLEndString - NAME" and "UTF8ToUTF16 - NAME";
    // a copy name, where given, replaces the name in the first step ("" leaves the step bare).
    LPCWSTR alpwszArgs[kMaxScriptArgs] = {};
    LPCWSTR alpwszCopyArgs[kMaxScriptArgs] = {};
    LPCWSTR lpwszAgentStep = nullptr; // "m_objCryptoAgent.Operation"
    LPCWSTR lpwszResult = nullptr;    // the result's name in "UTF16ToUTF8 - NAME"
    // A boolean method that fails answers the Bool false instead of the null variant.
    bool bBooleanOnFailure = false;
    // A boolean method succeeds only when the agent's flag is VARIANT_TRUE: a success with a
    // false flag is traced as E_FAIL and fails, and the result is the Bool of the flag always.
    bool bTrueFlagOnly = false;
    // The code a refused argument list is traced with.
    ErrorCode nArgumentError = E_INVALIDARG;
};

struct NPScriptMethodInfo {
    const char* pszName;  // the method's name as page script writes it
    LPCWSTR lpwszHandler; // the handler's name in the trace
    NPResultKind eResult;
    bool bTraceArgs; // whether the arguments are traced on entry
    uint32_t cArgs;
    NPArgKind aeArgs[kMaxScriptArgs];
    // Values traced at information level: the string arguments whose bit is set (never a
    // message), and the string result when bTraceResult (never a decrypted message).
    uint32_t fTracedArgs = 0;
    bool bTraceResult = false;
    NPScriptMethodDetail detail = {};
};

// Whether a Number argument's value fits: an Int32, or a Double whose truncation toward zero is
// a 32-bit number (NaN and the infinities do not).
bool IsNPVariantLong(const NPVariant& v);
// The 32-bit number of a variant: an Int32's value, a fitting Double truncated toward zero, -1
// for any other variant (callers check first, so -1 never stands for a refused value).
LONG NPVariantToLong(const NPVariant& v);

// The steps around the agent call, for RunScriptMethod.
ErrorCode PrepareScriptArgs(const NPScriptMethodInfo& info, const NPVariant* args,
                            uint32_t argCount, NPScriptArgs& converted);
// Traces the agent call's outcome as a step of the method.
void TraceAgentCall(const NPScriptMethodInfo& info, ErrorCode nResult);
// Sets result from the agent's answer (or the null variant after a failure, a string that cannot
// be handed to the browser included) and frees bstrResult; the method's return value.
bool FinishScriptMethod(const NPScriptMethodInfo& info, ErrorCode nResult, BSTR bstrResult,
                        VARIANT_BOOL vbResult, NPVariant* result);

template <class TAgent> struct NPScriptMethod {
    NPScriptMethodInfo info;
    ErrorCode (*pfnCall)(TAgent& agent, const NPScriptArgs& args, BSTR* pbstrResult,
                         VARIANT_BOOL* pbResult);
};

// The first method of the table whose name's identifier is name (fetched per call, in table
// order); null when none.
NPIdentifier FindScriptMethodIdentifier(const char* pszName);
template <class TAgent, size_t N>
const NPScriptMethod<TAgent>* FindScriptMethod(const NPScriptMethod<TAgent> (&table)[N],
                                               NPIdentifier name)
{
    for (const NPScriptMethod<TAgent>& method : table)
        if (name != nullptr && FindScriptMethodIdentifier(method.info.pszName) == name)
            return &method;
    return nullptr;
}

// One handler: false with a null result when the arguments do not fit, a conversion fails or
// the agent fails (the agent keeps its own code; the handler's failures are not recorded in
// it).
template <class TAgent>
bool RunScriptMethod(const NPScriptMethod<TAgent>& method, TAgent& agent, const NPVariant* args,
                     uint32_t argCount, NPVariant* result)
{
    NPScriptArgs converted;
    BSTR bstrResult = nullptr;
    VARIANT_BOOL vbResult = VARIANT_FALSE;
    ErrorCode nResult = PrepareScriptArgs(method.info, args, argCount, converted);
    if (nResult == VELM_OK) {
        nResult = method.pfnCall(agent, converted, &bstrResult, &vbResult);
        TraceAgentCall(method.info, nResult);
    }
    return FinishScriptMethod(method.info, nResult, bstrResult, vbResult, result);
}
