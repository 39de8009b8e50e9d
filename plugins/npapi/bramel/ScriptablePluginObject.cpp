#include "plugins/npapi/bramel/ScriptablePluginObject.h"

#include "plugins/npapi/ScriptMethods.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

using Method = NPScriptMethod<CCryptoAgent>;
constexpr NPArgKind S = NPArgKind::String;

// In the order in which the names are compared.
const Method kMethods[] = {
    {{"SelectEncryptCert",
      u"CScriptablePluginObject::npSelectEncryptCert",
      NPResultKind::Boolean,
      true,
      4,
      {S, S, S, S}},
     [](CCryptoAgent& o, const NPScriptArgs& a, BSTR*, VARIANT_BOOL* pb) {
         return o.SelectEncryptCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3], pb);
     }},
    {{"GetEncryptCertInfo",
      u"CScriptablePluginObject::npGetEncryptCertInfo",
      NPResultKind::String,
      true,
      1,
      {S},
      0x1,
      true},
     [](CCryptoAgent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.GetEncryptCertInfo(a.apwsz[0], pbstr);
     }},
    // The envelope methods carry messages: their arguments are not traced as such; the
    // certificate, its type and the algorithm are.
    {{"EncryptMsgCMSEnvelope",
      u"CScriptablePluginObject::npEncryptMsgCMSEnvelope",
      NPResultKind::String,
      false,
      2,
      {S, S},
      0x2,
      true},
     [](CCryptoAgent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.EncryptMsgCMSEnvelope(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {{"EncryptMsgCMSEnvelope_ByCert",
      u"CScriptablePluginObject::npEncryptMsgCMSEnvelope_ByCert",
      NPResultKind::String,
      false,
      4,
      {S, S, S, S},
      0xB,
      true},
     [](CCryptoAgent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.EncryptMsgCMSEnvelope_ByCert(a.apwsz[0], a.apwsz[1], a.apwsz[2], a.apwsz[3],
                                               pbstr);
     }},
    {{"DecryptMsgCMSEnvelope",
      u"CScriptablePluginObject::npDecryptMsgCMSEnvelope",
      NPResultKind::String,
      true,
      2,
      {S, S},
      0x3},
     [](CCryptoAgent& o, const NPScriptArgs& a, BSTR* pbstr, VARIANT_BOOL*) {
         return o.DecryptMsgCMSEnvelope(a.apwsz[0], a.apwsz[1], pbstr);
     }},
    {{"GetLastErrorDesc",
      u"CScriptablePluginObject::npGetLastErrorDesc",
      NPResultKind::String,
      true,
      0,
      {}},
     [](CCryptoAgent& o, const NPScriptArgs&, BSTR* pbstr, VARIANT_BOOL*) {
         return o.GetLastErrorDesc(pbstr);
     }},
};

constexpr const char kDefaultResult[] = "default method return val";

// Traces the name of a property page script asked for; the browser's copy goes back to it.
void TracePropertyName(const char* pszFunction, NPIdentifier name)
{
    std::unique_ptr<NPUTF8, decltype(&NPN_MemFree)> pszName(NPN_UTF8FromIdentifier(name),
                                                            NPN_MemFree);
    TraceValueA(pszFunction, "property", pszName != nullptr ? pszName.get() : "");
}

} // namespace

NPObject* AllocateCScriptableObject(NPP npp, NPClass* /*aClass*/)
{
    TraceHelper tracer(u"AllocateCScriptableObject");
    auto* pObject = new (std::nothrow) CScriptablePluginObject(npp);
    return pObject != nullptr ? static_cast<NPObject*>(pObject) : nullptr;
}

CScriptablePluginObject::CScriptablePluginObject(NPP npp) : CScriptablePluginObjectBase(npp)
{
    TraceHelper tracer(u"CScriptablePluginObject::CScriptablePluginObject");
}

CScriptablePluginObject::~CScriptablePluginObject()
{
    TraceHelper tracer(u"CScriptablePluginObject::~CScriptablePluginObject");
}

bool CScriptablePluginObject::HasMethod(NPIdentifier name)
{
    TraceHelper tracer(u"CScriptablePluginObject::HasMethod");
    if (FindScriptMethod(kMethods, name) != nullptr) return true;
    TRACE_FAIL_A("Find method", 0, "no such method");
    return false;
}

bool CScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result)
{
    TraceHelper tracer(u"CScriptablePluginObject::Invoke");
    const Method* pMethod = FindScriptMethod(kMethods, name);
    if (pMethod == nullptr || result == nullptr) {
        TRACE_FAIL_A("Find method", 0, "no such method");
        return false;
    }
    return RunScriptMethod(*pMethod, m_objCryptoAgent, args, argCount, result);
}

bool CScriptablePluginObject::InvokeDefault(const NPVariant* /*args*/, uint32_t /*argCount*/,
                                            NPVariant* result)
{
    TraceHelper tracer(u"CScriptablePluginObject::InvokeDefault");
    return result != nullptr && ConvertStringToNPVariant(kDefaultResult, result);
}

bool CScriptablePluginObject::HasProperty(NPIdentifier name)
{
    TraceHelper tracer(u"CScriptablePluginObject::HasProperty");
    TracePropertyName("CScriptablePluginObject::HasProperty", name);
    return false;
}

bool CScriptablePluginObject::GetProperty(NPIdentifier name, NPVariant* /*result*/)
{
    TraceHelper tracer(u"CScriptablePluginObject::GetProperty");
    TracePropertyName("CScriptablePluginObject::GetProperty", name);
    return false;
}

bool CScriptablePluginObject::SetProperty(NPIdentifier name, const NPVariant* /*value*/)
{
    TraceHelper tracer(u"CScriptablePluginObject::SetProperty");
    TracePropertyName("CScriptablePluginObject::SetProperty", name);
    return false;
}
