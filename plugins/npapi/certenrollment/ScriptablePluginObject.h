// The enrollment edition's scriptable object: the plug-in's enrollment agent, held by value and
// living exactly as long as the object, behind 17 script methods; no properties.
#pragma once

#include "plugins/npapi/TableScriptableObject.h"
#include "plugins/npapi/certenrollment/PlugInCryptoAgent.h"

class CScriptablePluginObject final
    : public CTableScriptablePluginObject<CScriptablePluginObject, enroll::CCryptoAgent> {
public:
    explicit CScriptablePluginObject(NPP npp);
    ~CScriptablePluginObject() override;

    static std::span<const Method> Methods();
    enroll::CCryptoAgent& Agent() { return m_objCryptoAgent; }

private:
    CPlugInCryptoAgent m_objCryptoAgent;
};
