/*
 * Carries a page's method call to the agent and back: NPVariant arguments become wide strings,
 * numbers and flags, and the agent's answer becomes a variant held in browser memory.
 * RunScriptMethod sets the order. PrepareScriptArgs checks and converts, TraceAgentCall records
 * the agent's code if the agent was reached, and FinishScriptMethod runs on either path because it
 * frees the BSTR and fills the result. The three share the method's table entry, from which
 * MethodSteps builds the trace texts. Error codes pass between the steps and into the trace, while
 * the page gets only a bool and a variant.
 */
#include "plugins/npapi/ScriptMethods.h"

#include "platform/oleaut/OleAuto.h"
#include "plugins/npapi/PluginFrame.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr const char kTraceName[] = "TraceParameterInfo";

// Matches the new[] in ConverNPStringtoNULLEndString; the default deleter of unique_ptr<char>
// would use plain delete, which is undefined for an array.
struct ArrayDelete {
    void operator()(char* p) const { delete[] p; }
};
constexpr char16_t kFailedReason[] = u"FAILED(hResult)";

// Widens byte by byte without decoding, so it is right for ASCII only; the callers here pass
// decimal digits.
std::u16string Widen(const char* psz)
{
    return std::u16string(psz, psz + std::strlen(psz));
}

// The step texts of one method: its own where its detail names a source, else the frame's.
class MethodSteps {
public:
    explicit MethodSteps(const NPScriptMethodInfo& info) : m_info(info), m_d(info.detail) {}

    std::u16string CheckStep() const
    {
        return Own() && m_d.lpwszCheckStep != nullptr ? m_d.lpwszCheckStep : u"Check parameter";
    }
    // Lists every test of the argument check, not the one that failed. Two String arguments under
    // IsStringTight give "2 != argCount || !NPVARIANT_IS_STRING(args[0])||
    // !NPVARIANT_IS_STRING(args[1])". The loop also stops at kMaxScriptArgs because an entry
    // refused for a too large cArgs comes through here as well.
    std::u16string Condition() const
    {
        if (!Own()) return u"argument count or type";
        std::u16string str = Widen(std::to_string(m_info.cArgs).c_str()) + u" != argCount";
        for (uint32_t i = 0; i < m_info.cArgs && i < kMaxScriptArgs; ++i) {
            const bool bTight = m_d.eCondition == NPConditionForm::IsStringTight && i != 0;
            str += bTight ? u"|| " : u" || ";
            const std::u16string strIndex = Widen(std::to_string(i).c_str());
            if (m_info.aeArgs[i] == NPArgKind::Boolean)
                str += u"!NPVARIANT_IS_BOOLEAN(args[" + strIndex + u"])";
            else if (m_d.eCondition == NPConditionForm::TypeField)
                str += u"NPVariantType_String != args[" + strIndex + u"].type";
            else
                str += u"!NPVARIANT_IS_STRING(args[" + strIndex + u"])";
        }
        return str;
    }
    std::u16string CopyStep(uint32_t i) const
    {
        // Only a null copy name falls back to the argument's name; an empty one is kept, and Named
        // then drops the " - " part.
        LPCWSTR lpwszName = Own() ? m_d.alpwszCopyArgs[i] : nullptr;
        if (lpwszName == nullptr) lpwszName = Name(i);
        return Named(u"ConverNPStringtoNULLEndString", lpwszName);
    }
    std::u16string ConvertStep(uint32_t i) const { return Named(u"UTF8ToUTF16", Name(i)); }
    std::u16string AgentStep() const
    {
        return Own() && m_d.lpwszAgentStep != nullptr ? m_d.lpwszAgentStep : u"Call agent";
    }
    std::u16string ResultStep() const
    {
        return Named(u"UTF16ToUTF8", Own() ? m_d.lpwszResult : nullptr);
    }

    void Ok(const std::u16string& strStep) const
    {
        TRACE_OK_W(m_info.lpwszHandler, strStep.c_str());
    }
    // Hands nCode back so that a caller can trace and return in one statement. The line number is
    // the caller's __LINE__, so moving a call changes the trace.
    ErrorCode Fail(int nLine, const std::u16string& strStep, const std::u16string& strReason,
                   ErrorCode nCode) const
    {
        TraceStepFailW(Own() ? m_d.lpwszSource : u"" __FILE_NAME__, nLine, m_info.lpwszHandler,
                       strStep.c_str(), strReason.c_str(), nCode);
        return nCode;
    }

private:
    // The source name switches all the step texts at once: texts set in a detail without it are
    // ignored. The failure flags and nArgumentError are read directly and apply either way.
    bool Own() const { return m_d.lpwszSource != nullptr; }
    LPCWSTR Name(uint32_t i) const { return Own() ? m_d.alpwszArgs[i] : nullptr; }
    static std::u16string Named(LPCWSTR lpwszStep, LPCWSTR lpwszName)
    {
        std::u16string str = lpwszStep;
        if (lpwszName != nullptr && *lpwszName != 0) (str += u" - ") += lpwszName;
        return str;
    }

    // Both are references into the caller's table entry, so a MethodSteps must not outlive it.
    const NPScriptMethodInfo& m_info;
    const NPScriptMethodDetail& m_d;
};

} // namespace

void TraceParameterInfo(const NPVariant* args, uint32_t argCount)
{
    TraceNumberA(kTraceName, "argCount", argCount);
    // Runs before the count has been checked, so argCount may exceed kMaxScriptArgs; with null
    // args only the count is traced.
    for (uint32_t i = 0; args != nullptr && i < argCount; ++i) {
        TraceNumberA(kTraceName, "index", i);
        const NPVariant& v = args[i];
        switch (v.type) {
        case NPVariantType_Void: TraceValueA(kTraceName, "type", "void"); break;
        case NPVariantType_Null: TraceValueA(kTraceName, "type", "null"); break;
        case NPVariantType_Bool:
            TraceValueA(kTraceName, "type", "boolean");
            TraceNumberA(kTraceName, "value", v.value.boolValue ? 1 : 0);
            break;
        case NPVariantType_Int32:
            TraceValueA(kTraceName, "type", "int32");
            TraceNumberA(kTraceName, "value", v.value.intValue);
            break;
        case NPVariantType_Double: {
            TraceValueA(kTraceName, "type", "double");
            // As text: a page's double may be NaN, infinite or beyond any integer type.
            char szValue[32];
            // Seventeen significant digits identify a double exactly, and the longest such text,
            // about 24 characters, fits the buffer.
            std::snprintf(szValue, sizeof szValue, "%.17g", v.value.doubleValue);
            TraceValueA(kTraceName, "value", szValue);
            break;
        }
        case NPVariantType_String: TraceValueA(kTraceName, "type", "string"); break;
        case NPVariantType_Object: TraceValueA(kTraceName, "type", "object"); break;
        default: TraceValueA(kTraceName, "type", "other"); break;
        }
    }
}

ErrorCode ConverNPStringtoNULLEndString(char** ppszOut, const NPUTF8* pchCharacters,
                                        uint32_t cbLength)
{
    if (ppszOut == nullptr) return E_POINTER;
    char* psz = new (std::nothrow) char[static_cast<size_t>(cbLength) + 1];
    if (psz == nullptr) return E_OUTOFMEMORY;
    std::memset(psz, 0, static_cast<size_t>(cbLength) + 1);
    // An NPAPI string carries a length and need not end with a NUL, hence the extra zeroed byte.
    // Null characters with a non-zero length give an all-zero buffer, which reads as an empty
    // string.
    if (cbLength != 0 && pchCharacters != nullptr) std::memcpy(psz, pchCharacters, cbLength);
    *ppszOut = psz;
    return VELM_OK;
}

bool ConvertStringToNPVariant(const char* pszText, NPVariant* result)
{
    if (pszText == nullptr || result == nullptr) return false;
    const size_t cb = std::strlen(pszText);
    // The size with its NUL must fit uint32_t: a length of 4294967295 would turn cb + 1 into 0 in
    // the cast below.
    if (cb >= UINT32_MAX) return false;
    // The browser releases a string variant's characters itself, so they must come from its own
    // allocator, not from new[].
    auto* pch = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(cb + 1)));
    if (pch == nullptr) return false;
    std::memset(pch, 0, cb + 1);
    std::memcpy(pch, pszText, cb);
    STRINGN_TO_NPVARIANT(pch, static_cast<uint32_t>(cb), *result);
    return true;
}

void TraceIdentifier(const char* pszFunction, const char* pszLabel, NPIdentifier name)
{
    // The identifier's text is a copy the caller must give back through NPN_MemFree; a null one is
    // traced as empty text.
    std::unique_ptr<NPUTF8, decltype(&NPN_MemFree)> pszName(NPN_UTF8FromIdentifier(name),
                                                            NPN_MemFree);
    TraceValueA(pszFunction, pszLabel, pszName != nullptr ? pszName.get() : "");
}

bool AnswerDefaultMethod(NPVariant* result)
{
    return result != nullptr && ConvertStringToNPVariant("default method return val", result);
}

bool RefuseProperty(const char* pszFunction, NPIdentifier name)
{
    TraceIdentifier(pszFunction, "property", name);
    return false;
}

NPScriptArgs::~NPScriptArgs()
{
    // Slots never filled are still null, which delete[] accepts, so a conversion that stopped
    // halfway is released correctly too.
    for (LPWSTR p : apwsz)
        delete[] p;
}

// Lets the FindScriptMethod template work without its header including PluginFrame.h.
NPIdentifier FindScriptMethodIdentifier(const char* pszName)
{
    return NPN_GetStringIdentifier(pszName);
}

bool IsNPVariantLong(const NPVariant& v)
{
    if (v.type == NPVariantType_Int32) return true;
    if (v.type != NPVariantType_Double) return false;
    // Open bounds one past each end: everything between truncates into the range, and NaN
    // fails both comparisons.
    constexpr double kAboveMax = 2147483648.0;
    // For example, -2147483648.5 passes and truncates to -2147483648, while -2147483649.0 is
    // refused.
    constexpr double kBelowMin = -2147483649.0;
    return v.value.doubleValue > kBelowMin && v.value.doubleValue < kAboveMax;
}

LONG NPVariantToLong(const NPVariant& v)
{
    if (v.type == NPVariantType_Int32) return v.value.intValue;
    // The range test must precede the cast, since converting a double outside LONG's range is
    // undefined.
    if (v.type == NPVariantType_Double && IsNPVariantLong(v))
        return static_cast<LONG>(v.value.doubleValue);
    return -1;
}

// Checks all arguments before converting any, so a wrong last argument costs no allocation. After
// a failed conversion, converted holds the earlier strings, and its destructor frees them.
ErrorCode PrepareScriptArgs(const NPScriptMethodInfo& info, const NPVariant* args,
                            uint32_t argCount, NPScriptArgs& converted)
{
    const MethodSteps steps(info);
    if (info.bTraceArgs) TraceParameterInfo(args, argCount);
    // These tests guard the indexing below: args is read only when the count matches, and aeArgs
    // and the converted arrays only within their eight slots.
    bool bFits = argCount == info.cArgs && info.cArgs <= kMaxScriptArgs &&
                 (argCount == 0 || args != nullptr);
    for (uint32_t i = 0; bFits && i < argCount; ++i) {
        const NPVariantType type = args[i].type;
        switch (info.aeArgs[i]) {
        // No coercion takes place: a number, null or undefined passed for a String is refused.
        case NPArgKind::String: bFits = type == NPVariantType_String; break;
        case NPArgKind::Number: bFits = IsNPVariantLong(args[i]); break;
        case NPArgKind::Boolean: bFits = type == NPVariantType_Bool; break;
        }
    }
    if (!bFits)
        return steps.Fail(__LINE__, steps.CheckStep(), steps.Condition(),
                          info.detail.nArgumentError);
    steps.Ok(steps.CheckStep());
    for (uint32_t i = 0; i < argCount; ++i) {
        const NPVariant& v = args[i];
        switch (info.aeArgs[i]) {
        case NPArgKind::String: {
            char* pszRaw = nullptr;
            ErrorCode nResult = ConverNPStringtoNULLEndString(
                &pszRaw, v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
            // Takes ownership before the result is tested, so every return below frees the copy.
            std::unique_ptr<char, ArrayDelete> psz(pszRaw);
            const std::u16string strCopy = steps.CopyStep(i);
            if (nResult != VELM_OK) return steps.Fail(__LINE__, strCopy, kFailedReason, nResult);
            steps.Ok(strCopy);
            // The conversion reads up to the first NUL: a string with one inside arrives cut.
            DWORD cch = 0;
            nResult = UTF8ToUTF16(psz.get(), &converted.apwsz[i], &cch);
            const std::u16string strConvert = steps.ConvertStep(i);
            if (nResult != VELM_OK) return steps.Fail(__LINE__, strConvert, kFailedReason, nResult);
            steps.Ok(strConvert);
            // Bit i stands for position i: a mask of 5 traces arguments 0 and 2.
            if ((info.fTracedArgs & (1u << i)) != 0)
                TraceValueW(info.lpwszHandler, u"argument", converted.apwsz[i]);
            break;
        }
        // Keeps both forms: 3.7 is stored as the double 3.7 and the LONG 3. The check above has
        // already refused values for which NPVariantToLong would answer -1 as a fallback.
        case NPArgKind::Number:
            converted.adNumber[i] =
                v.type == NPVariantType_Int32 ? v.value.intValue : v.value.doubleValue;
            converted.alNumber[i] = NPVariantToLong(v);
            break;
        case NPArgKind::Boolean:
            // VARIANT_TRUE is -1, not 1, so the browser's bool is mapped rather than cast.
            converted.avbFlag[i] = v.value.boolValue ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        }
    }
    return VELM_OK;
}

void TraceAgentCall(const NPScriptMethodInfo& info, ErrorCode nResult)
{
    const MethodSteps steps(info);
    if (nResult == VELM_OK)
        steps.Ok(steps.AgentStep());
    else
        steps.Fail(__LINE__, steps.AgentStep(), kFailedReason, nResult);
}

// Also called after refused arguments, with a null bstrResult and a false flag. The result pointer
// is written on every path and must not be null.
bool FinishScriptMethod(const NPScriptMethodInfo& info, ErrorCode nResult, BSTR bstrResult,
                        VARIANT_BOOL vbResult, NPVariant* result)
{
    std::unique_ptr<OLECHAR, decltype(&SysFreeString)> owned(bstrResult, SysFreeString);
    const MethodSteps steps(info);
    bool bReturn = false;
    if (nResult == VELM_OK) {
        if (info.eResult == NPResultKind::Boolean) {
            BOOLEAN_TO_NPVARIANT(vbResult != VARIANT_FALSE, *result);
            bReturn = true;
            // A flag of 1 shows the difference: it is not VARIANT_FALSE, so the line above stores
            // true, but it is not VARIANT_TRUE either, so the call fails here and the block at the
            // end stores false.
            if (info.detail.bTrueFlagOnly && vbResult != VARIANT_TRUE) {
                steps.Fail(__LINE__, steps.AgentStep(), u"VARIANT_TRUE != bResult", E_FAIL);
                bReturn = false;
            }
        } else {
            if (info.bTraceResult && bstrResult != nullptr)
                TraceValueW(info.lpwszHandler, u"result", bstrResult);
            LPSTR pszRaw = nullptr;
            DWORD cb = 0;
            const std::u16string strStep = steps.ResultStep();
            // A success without a string counts as E_POINTER, so the page gets a failure instead
            // of an empty value.
            nResult = bstrResult != nullptr ? UTF16ToUTF8(bstrResult, &pszRaw, &cb) : E_POINTER;
            std::unique_ptr<char, ArrayDelete> psz(pszRaw);
            // A result the browser cannot be given is a failure: the page must not see a
            // successful call without its value.
            if (nResult == VELM_OK) {
                steps.Ok(strStep);
                bReturn = ConvertStringToNPVariant(psz.get(), result);
                if (!bReturn)
                    steps.Fail(__LINE__, u"ConvertStringToNPVariant", u"copy", E_OUTOFMEMORY);
            } else {
                steps.Fail(__LINE__, strStep, kFailedReason, nResult);
            }
        }
    }
    // Overwriting the result loses no browser memory, as a failed ConvertStringToNPVariant leaves
    // it untouched. The order matters: bTrueFlagOnly comes before bBooleanOnFailure, so its result
    // follows the agent's flag even when the agent returned an error.
    if (!bReturn) {
        if (info.eResult == NPResultKind::Boolean && info.detail.bTrueFlagOnly)
            BOOLEAN_TO_NPVARIANT(vbResult == VARIANT_TRUE, *result);
        else if (info.eResult == NPResultKind::Boolean && info.detail.bBooleanOnFailure)
            BOOLEAN_TO_NPVARIANT(false, *result);
        else
            NULL_TO_NPVARIANT(*result);
    }
    return bReturn;
}
