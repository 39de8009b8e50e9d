// The main edition's scriptable object: one agent, six script methods, no properties.
#pragma once

#include "agent/CryptoAgent.h"
#include "plugins/npapi/TableScriptableObject.h"

class CScriptablePluginObject final
    : public CTableScriptablePluginObject<CScriptablePluginObject, CCryptoAgent> {
public:
    explicit CScriptablePluginObject(NPP npp);
    ~CScriptablePluginObject() override;

    static std::span<const Method> Methods();
    CCryptoAgent& Agent() { return m_objCryptoAgent; }

private:
    CCryptoAgent m_objCryptoAgent;
};
