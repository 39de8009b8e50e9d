// The frame every plug-in edition shares: the library's exports, one CPlugin per instance, the
// scriptable object's base class behind the static class record, and the browser functions the
// editions call. An edition supplies AllocateCScriptableObject and its string table.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/npapi/NPAPI.h"

// The library's own module handle, taken when the library is loaded; its resources (string
// tables, dialog templates, certificates) are loaded from it.
extern HMODULE g_hModule;
// The library's copy of the browser's table, filled by NP_Initialize.
extern NPNetscapeFuncs BrowserFunctions;
// The scriptable object's class record, and the pointer to it that NP_GetEntryPoints sets.
extern NPClass ScriptableObjectClass;
extern NPClass* g_pScriptableObjectClass;

// Defined by each edition: a new CScriptablePluginObject for the instance (its NPObject part),
// or null when it cannot be allocated.
NPObject* AllocateCScriptableObject(NPP npp, NPClass* aClass);

// The checks and copies behind NP_GetEntryPoints and NP_Initialize.
NPError GetEntryPoints(NPPluginFuncs* pFuncs);
NPError Initialize(NPNetscapeFuncs* pFuncs);
NPError Shutdown();
const char* GetMIMEDescription();

// The browser functions the frame and the editions use, through BrowserFunctions; each
// returns null, false or nothing while the browser has not handed its table.
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP npp);
NPObject* NPN_RetainObject(NPObject* obj);
void NPN_ReleaseObject(NPObject* obj);

// The plug-in functions of the table NP_GetEntryPoints fills.
NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                char* argv[], NPSavedData* saved);
NPError NPP_Destroy(NPP instance, NPSavedData** save);
NPError NPP_SetWindow(NPP instance, NPWindow* pNPWindow);
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                      uint16_t* stype);
NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname);
int32_t NPP_WriteReady(NPP instance, NPStream* stream);
int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
void NPP_Print(NPP instance, NPPrint* printInfo);
int16_t NPP_HandleEvent(NPP instance, void* event);
void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData);
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value);
NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value);
const char* NPP_GetMIMEDescription();

// One per plug-in element of a page, owned through the instance's pdata.
class CPlugin {
public:
    explicit CPlugin(NPP pNPInstance);
    ~CPlugin();
    CPlugin(const CPlugin&) = delete;
    CPlugin& operator=(const CPlugin&) = delete;

    void shut();
    int16_t handleEvent(void* event);
    // The scriptable object with one more reference, which belongs to the caller; null when
    // none can be made (a later call tries again).
    NPObject* GetScriptableObject();

private:
    NPP m_instance;
    NPObject* m_scriptableObject = nullptr;
};

// The object page script receives. The browser sees only the NPObject part; the static
// callbacks of the class record turn it back into this object.
class CScriptablePluginObjectBase : public NPObject {
public:
    explicit CScriptablePluginObjectBase(NPP npp) : NPObject{}, m_instance(npp) {}
    virtual ~CScriptablePluginObjectBase() = default;
    CScriptablePluginObjectBase(const CScriptablePluginObjectBase&) = delete;
    CScriptablePluginObjectBase& operator=(const CScriptablePluginObjectBase&) = delete;

    virtual void Invalidate();
    virtual bool HasMethod(NPIdentifier name);
    virtual bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                        NPVariant* result);
    virtual bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result);
    virtual bool HasProperty(NPIdentifier name);
    virtual bool GetProperty(NPIdentifier name, NPVariant* result);
    virtual bool SetProperty(NPIdentifier name, const NPVariant* value);
    virtual bool RemoveProperty(NPIdentifier name);
    virtual bool Enumerate(NPIdentifier** identifier, uint32_t* count);
    virtual bool Construct(const NPVariant* args, uint32_t argCount, NPVariant* result);

    static void _Deallocate(NPObject* npobj);
    static void _Invalidate(NPObject* npobj);
    static bool _HasMethod(NPObject* npobj, NPIdentifier name);
    static bool _Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                        uint32_t argCount, NPVariant* result);
    static bool _InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                               NPVariant* result);
    static bool _HasProperty(NPObject* npobj, NPIdentifier name);
    static bool _GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result);
    static bool _SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value);
    static bool _RemoveProperty(NPObject* npobj, NPIdentifier name);
    static bool _Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count);
    static bool _Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                           NPVariant* result);

protected:
    NPP m_instance;
};
