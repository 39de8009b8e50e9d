// What an edition's scriptable object does with its method table, whatever its agent: a method is
// found by name in the table and run through the table-driven handler, the object itself answers
// the default method's text, and there are no properties. The edition (Derived) supplies its
// table with a static Methods() and its embedded agent with Agent().
#pragma once

#include "plugins/npapi/PluginFrame.h"
#include "plugins/npapi/ScriptMethods.h"
#include "sdk/codec/TraceHelper.h"

#include <span>

template <class Derived, class TAgent>
class CTableScriptablePluginObject : public CScriptablePluginObjectBase {
public:
    using Method = NPScriptMethod<TAgent>;

    explicit CTableScriptablePluginObject(NPP npp) : CScriptablePluginObjectBase(npp) {}

    bool HasMethod(NPIdentifier name) override
    {
        TraceHelper tracer(u"CScriptablePluginObject::HasMethod");
        if (Find(name) != nullptr) return true;
        TRACE_FAIL_A("Find method", 0, "no such method");
        return false;
    }
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                NPVariant* result) override
    {
        TraceHelper tracer(u"CScriptablePluginObject::Invoke");
        const Method* pMethod = Find(name);
        if (pMethod == nullptr || result == nullptr) {
            TRACE_FAIL_A("Find method", 0, "no such method");
            return false;
        }
        return RunScriptMethod<TAgent>(*pMethod, static_cast<Derived*>(this)->Agent(), args,
                                       argCount, result);
    }
    bool InvokeDefault(const NPVariant* /*args*/, uint32_t /*argCount*/, NPVariant* result) override
    {
        TraceHelper tracer(u"CScriptablePluginObject::InvokeDefault");
        return AnswerDefaultMethod(result);
    }
    bool HasProperty(NPIdentifier name) override
    {
        TraceHelper tracer(u"CScriptablePluginObject::HasProperty");
        return RefuseProperty("CScriptablePluginObject::HasProperty", name);
    }
    bool GetProperty(NPIdentifier name, NPVariant* /*result*/) override
    {
        TraceHelper tracer(u"CScriptablePluginObject::GetProperty");
        return RefuseProperty("CScriptablePluginObject::GetProperty", name);
    }
    bool SetProperty(NPIdentifier name, const NPVariant* /*value*/) override
    {
        TraceHelper tracer(u"CScriptablePluginObject::SetProperty");
        return RefuseProperty("CScriptablePluginObject::SetProperty", name);
    }

private:
    // The first row whose name's identifier is name (fetched per call, in table order).
    static const Method* Find(NPIdentifier name)
    {
        if (name == nullptr) return nullptr;
        for (const Method& method : Derived::Methods())
            if (FindScriptMethodIdentifier(method.info.pszName) == name) return &method;
        return nullptr;
    }
};
