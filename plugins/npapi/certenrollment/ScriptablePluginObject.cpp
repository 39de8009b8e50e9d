#include "plugins/npapi/certenrollment/ScriptablePluginObject.h"

#include "plugins/npapi/certenrollment/EnrollScriptMethods.h"
#include "sdk/codec/TraceHelper.h"

#include <new>

NPObject* AllocateCScriptableObject(NPP npp, NPClass* /*aClass*/)
{
    TraceHelper tracer(u"AllocateCScriptableObject");
    auto* pObject = new (std::nothrow) CScriptablePluginObject(npp);
    return pObject != nullptr ? static_cast<NPObject*>(pObject) : nullptr;
}

// Nothing process-wide is set up or torn down here (the agent's library set-up is once per
// process), so destroying one object never disturbs another on the same page.
CScriptablePluginObject::CScriptablePluginObject(NPP npp)
    : CTableScriptablePluginObject(npp), m_objCryptoAgent(g_hModule)
{
    TraceHelper tracer(u"CScriptablePluginObject::CScriptablePluginObject");
}

CScriptablePluginObject::~CScriptablePluginObject()
{
    TraceHelper tracer(u"CScriptablePluginObject::~CScriptablePluginObject");
}

std::span<const CScriptablePluginObject::Method> CScriptablePluginObject::Methods()
{
    return kEnrollScriptMethods;
}
