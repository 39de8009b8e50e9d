#include "plugins/npapi/bramel/ScriptablePluginObject.h"

#include "plugins/npapi/ScriptMethods.h"
#include "plugins/npapi/SharedScriptMethods.h"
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
    shared_methods::GetEncryptCertInfo<CCryptoAgent>(),
    shared_methods::EncryptMsgCMSEnvelope<CCryptoAgent>(),
    shared_methods::EncryptMsgCMSEnvelope_ByCert<CCryptoAgent>(),
    shared_methods::DecryptMsgCMSEnvelope<CCryptoAgent>(),
    shared_methods::GetLastErrorDesc<CCryptoAgent>(),
};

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
    return AnswerDefaultMethod(result);
}

bool CScriptablePluginObject::HasProperty(NPIdentifier name)
{
    TraceHelper tracer(u"CScriptablePluginObject::HasProperty");
    return RefuseProperty("CScriptablePluginObject::HasProperty", name);
}

bool CScriptablePluginObject::GetProperty(NPIdentifier name, NPVariant* /*result*/)
{
    TraceHelper tracer(u"CScriptablePluginObject::GetProperty");
    return RefuseProperty("CScriptablePluginObject::GetProperty", name);
}

bool CScriptablePluginObject::SetProperty(NPIdentifier name, const NPVariant* /*value*/)
{
    TraceHelper tracer(u"CScriptablePluginObject::SetProperty");
    return RefuseProperty("CScriptablePluginObject::SetProperty", name);
}
