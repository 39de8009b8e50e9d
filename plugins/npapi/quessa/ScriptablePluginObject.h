// The extended edition's scriptable object: its own agent, 34 script methods, no properties.
#pragma once

#include "agent/quessa/CryptoAgent.h"
#include "plugins/npapi/PluginFrame.h"

// Puts a CCryptoAgent within reach of page script over NPAPI. The browser asks by NPIdentifier
// whether a method or property exists, then calls it with NPVariant arguments and takes the bool
// as its answer.
class CScriptablePluginObject : public CScriptablePluginObjectBase {
public:
    explicit CScriptablePluginObject(NPP npp);
    ~CScriptablePluginObject() override;

    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                NPVariant* result) override;
    bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool HasProperty(NPIdentifier name) override;
    bool GetProperty(NPIdentifier name, NPVariant* result) override;
    bool SetProperty(NPIdentifier name, const NPVariant* value) override;

private:
    // Held by value, so the agent lives exactly as long as this object.
    quessa::CCryptoAgent m_objCryptoAgent;
};
