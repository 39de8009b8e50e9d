/*
 * Binds six script names to the embedded agent and creates the object that offers them. The base
 * template asks Methods() for the table on each lookup, finds the row by name and runs its lambda
 * on the agent that Agent() returns. One row is written here and the other five come from the
 * shared templates, instantiated for this agent.
 */
#include "plugins/npapi/bramel/ScriptablePluginObject.h"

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
         // The row stops after its argument kinds, so the trace mask, the result-trace flag and
         // the detail keep their default values.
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

CScriptablePluginObject::CScriptablePluginObject(NPP npp) : CTableScriptablePluginObject(npp)
{
    TraceHelper tracer(u"CScriptablePluginObject::CScriptablePluginObject");
}

CScriptablePluginObject::~CScriptablePluginObject()
{
    TraceHelper tracer(u"CScriptablePluginObject::~CScriptablePluginObject");
}

std::span<const CScriptablePluginObject::Method> CScriptablePluginObject::Methods()
{
    // The span refers to a static array, so row pointers taken from it outlive any one object.
    return kMethods;
}
