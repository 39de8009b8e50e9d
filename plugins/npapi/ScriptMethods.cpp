#include "plugins/npapi/ScriptMethods.h"

#include "platform/oleaut/OleAuto.h"
#include "plugins/npapi/PluginFrame.h"
#include "sdk/codec/Misc.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr const char kTraceName[] = "TraceParameterInfo";

struct ArrayDelete {
    void operator()(char* p) const { delete[] p; }
};
struct WideArrayDelete {
    void operator()(WCHAR* p) const { delete[] p; }
};

} // namespace

void TraceParameterInfo(const NPVariant* args, uint32_t argCount)
{
    TraceNumberA(kTraceName, "argCount", argCount);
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
        case NPVariantType_Double:
            TraceValueA(kTraceName, "type", "double");
            TraceNumberA(kTraceName, "value", static_cast<long long>(v.value.doubleValue));
            break;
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
    if (cbLength != 0 && pchCharacters != nullptr) std::memcpy(psz, pchCharacters, cbLength);
    *ppszOut = psz;
    return VELM_OK;
}

bool ConvertStringToNPVariant(const char* pszText, NPVariant* result)
{
    if (pszText == nullptr || result == nullptr) return false;
    const size_t cb = std::strlen(pszText);
    if (cb >= UINT32_MAX) return false;
    auto* pch = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(cb + 1)));
    if (pch == nullptr) return false;
    std::memset(pch, 0, cb + 1);
    std::memcpy(pch, pszText, cb);
    STRINGN_TO_NPVARIANT(pch, static_cast<uint32_t>(cb), *result);
    return true;
}

NPScriptArgs::~NPScriptArgs()
{
    for (LPWSTR p : apwsz)
        delete[] p;
}

NPIdentifier FindScriptMethodIdentifier(const char* pszName)
{
    return NPN_GetStringIdentifier(pszName);
}

ErrorCode PrepareScriptArgs(const NPScriptMethodInfo& info, const NPVariant* args,
                            uint32_t argCount, NPScriptArgs& converted)
{
    if (info.bTraceArgs) TraceParameterInfo(args, argCount);
    bool bFits = argCount == info.cArgs && info.cArgs <= kMaxScriptArgs &&
                 (argCount == 0 || args != nullptr);
    for (uint32_t i = 0; bFits && i < argCount; ++i) {
        const NPVariantType type = args[i].type;
        switch (info.aeArgs[i]) {
        case NPArgKind::String: bFits = type == NPVariantType_String; break;
        case NPArgKind::Number:
            bFits = type == NPVariantType_Int32 || type == NPVariantType_Double;
            break;
        case NPArgKind::Boolean: bFits = type == NPVariantType_Bool; break;
        }
    }
    if (!bFits) {
        TRACE_FAIL_W(info.lpwszHandler, u"Check Parameters", u"argument count or type",
                     E_INVALIDARG);
        return E_INVALIDARG;
    }
    for (uint32_t i = 0; i < argCount; ++i) {
        const NPVariant& v = args[i];
        switch (info.aeArgs[i]) {
        case NPArgKind::String: {
            char* pszRaw = nullptr;
            ErrorCode nResult = ConverNPStringtoNULLEndString(
                &pszRaw, v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
            std::unique_ptr<char, ArrayDelete> psz(pszRaw);
            if (nResult != VELM_OK) {
                TRACE_FAIL_W(info.lpwszHandler, u"ConverNPStringtoNULLEndString", u"copy", nResult);
                return nResult;
            }
            DWORD cch = 0;
            nResult = UTF8ToUTF16(psz.get(), &converted.apwsz[i], &cch);
            if (nResult != VELM_OK) {
                TRACE_FAIL_W(info.lpwszHandler, u"UTF8ToUTF16", u"convert", nResult);
                return nResult;
            }
            if ((info.fTracedArgs & (1u << i)) != 0)
                TraceValueW(info.lpwszHandler, u"argument", converted.apwsz[i]);
            break;
        }
        case NPArgKind::Number:
            converted.adNumber[i] =
                v.type == NPVariantType_Int32 ? v.value.intValue : v.value.doubleValue;
            break;
        case NPArgKind::Boolean:
            converted.avbFlag[i] = v.value.boolValue ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        }
    }
    return VELM_OK;
}

bool FinishScriptMethod(const NPScriptMethodInfo& info, ErrorCode nResult, BSTR bstrResult,
                        VARIANT_BOOL vbResult, NPVariant* result)
{
    std::unique_ptr<OLECHAR, decltype(&SysFreeString)> owned(bstrResult, SysFreeString);
    bool bReturn = false;
    if (nResult == VELM_OK) {
        if (info.eResult == NPResultKind::Boolean) {
            BOOLEAN_TO_NPVARIANT(vbResult != VARIANT_FALSE, *result);
            bReturn = true;
        } else {
            if (info.bTraceResult && bstrResult != nullptr)
                TraceValueW(info.lpwszHandler, u"result", bstrResult);
            LPSTR pszRaw = nullptr;
            DWORD cb = 0;
            nResult = UTF16ToUTF8(bstrResult != nullptr ? bstrResult : u"", &pszRaw, &cb);
            std::unique_ptr<char, ArrayDelete> psz(pszRaw);
            // A result the browser cannot be given is a failure: the page must not see a
            // successful call without its value.
            if (nResult == VELM_OK) {
                bReturn = ConvertStringToNPVariant(psz.get(), result);
                if (!bReturn)
                    TRACE_FAIL_W(info.lpwszHandler, u"ConvertStringToNPVariant", u"copy",
                                 E_OUTOFMEMORY);
            } else {
                TRACE_FAIL_W(info.lpwszHandler, u"UTF16ToUTF8", u"convert", nResult);
            }
        }
    } else {
        TRACE_FAIL_W(info.lpwszHandler, u"Call agent", u"failed", nResult);
    }
    if (!bReturn) NULL_TO_NPVARIANT(*result);
    return bReturn;
}
