/*
 * Connects a browser's plug-in interface (NPAPI) to C++ objects. GetEntryPoints gives the browser
 * the NPP_ functions, and Initialize keeps a copy of the browser's own functions, which the NPN_
 * wrappers call. Each browser instance carries its CPlugin in pdata from NPP_New to NPP_Destroy.
 * When the browser asks NPP_GetValue for the scriptable object, the CPlugin creates it once
 * through the browser, using the class record; script operations then arrive at the static
 * underscore functions, which pass them to the object's members. The class pointer must be set and
 * Initialize must have succeeded before an object can be created.
 */
#include "plugins/npapi/PluginFrame.h"

#include "platform/loader/LibLoader.h"
#include "sdk/codec/TraceHelper.h"

#include <cstring>
#include <new>

HMODULE g_hModule = nullptr;
// All null until Initialize succeeds, which is why each NPN_ wrapper tests its entry before
// calling it.
NPNetscapeFuncs BrowserFunctions = {};
// Set by NP_GetEntryPoints; while it is null no scriptable object can be created.
NPClass* g_pScriptableObjectClass = nullptr;

// The entries are matched by position to NPClass's fields. _HasMethod, _HasProperty and
// _RemoveProperty share one signature, as do _InvokeDefault and _Construct, so swapping them would
// still compile and send script calls to the wrong member.
NPClass ScriptableObjectClass = {
    NP_CLASS_STRUCT_VERSION,
    AllocateCScriptableObject,
    CScriptablePluginObjectBase::_Deallocate,
    CScriptablePluginObjectBase::_Invalidate,
    CScriptablePluginObjectBase::_HasMethod,
    CScriptablePluginObjectBase::_Invoke,
    CScriptablePluginObjectBase::_InvokeDefault,
    CScriptablePluginObjectBase::_HasProperty,
    CScriptablePluginObjectBase::_GetProperty,
    CScriptablePluginObjectBase::_SetProperty,
    CScriptablePluginObjectBase::_RemoveProperty,
    CScriptablePluginObjectBase::_Enumerate,
    CScriptablePluginObjectBase::_Construct,
};

namespace {

// The browser splits this text at the colons into MIME type, file extensions and description.
constexpr const char kMIMEDescription[] = "application/npZelvane:*:npZelvane certificate utilities";
constexpr const char kPluginName[] = "NPRuntimeTest";
constexpr const char kPluginDescription[] = "NPRuntime scriptability API test plugin";
// All stream data is taken at once, and dropped.
constexpr int32_t kWriteReadyBytes = 0x0FFFFFFF;
constexpr uint16_t kPluginTableVersion = 22;

// Runs when the library is loaded, as a Windows library's entry point on process attach.
[[gnu::constructor]] void TakeModuleHandle()
{
    // g_hModule has a constant initialiser, so it is already set up when this runs and no later
    // initialisation overwrites the handle.
    g_hModule = ZelvaneThisModule();
}

// The instance must not be null. The result is null once NPP_Destroy has cleared pdata, so callers
// test it or pdata first.
CPlugin* PluginOf(NPP instance)
{
    return static_cast<CPlugin*>(instance->pdata);
}

// The cast holds only for objects allocated through this plug-in's class record, the ones whose
// operations the browser sends here.
CScriptablePluginObjectBase* ObjectOf(NPObject* npobj)
{
    return npobj != nullptr ? static_cast<CScriptablePluginObjectBase*>(npobj) : nullptr;
}

} // namespace

NPError GetEntryPoints(NPPluginFuncs* pFuncs)
{
    TraceHelper tracer(u"GetEntryPoints");
    // The table must reach to its last entry written here: a shorter one would be written past
    // its end.
    if (pFuncs == nullptr || pFuncs->size < NP_PLUGIN_FUNCS_MIN_SIZE) {
        TRACE_FAIL_A("Check plug-in table", NPERR_INVALID_FUNCTABLE_ERROR, "too short");
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    // The size field is left as the browser filled it in; only the version and the entries are
    // written.
    pFuncs->version = kPluginTableVersion;
    pFuncs->newp = NPP_New;
    pFuncs->destroy = NPP_Destroy;
    pFuncs->setwindow = NPP_SetWindow;
    pFuncs->newstream = NPP_NewStream;
    pFuncs->destroystream = NPP_DestroyStream;
    pFuncs->asfile = NPP_StreamAsFile;
    pFuncs->writeready = NPP_WriteReady;
    pFuncs->write = NPP_Write;
    pFuncs->print = NPP_Print;
    pFuncs->event = NPP_HandleEvent;
    pFuncs->urlnotify = NPP_URLNotify;
    pFuncs->javaClass = nullptr;
    pFuncs->getvalue = NPP_GetValue;
    pFuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

NPError Initialize(NPNetscapeFuncs* pFuncs)
{
    TraceHelper tracer(u"Initialize");
    if (pFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The high byte of the version is the major number and the low byte the minor: 27 gives major
    // 0, 256 gives major 1. A newer minor version is accepted, a newer major one is not.
    if ((pFuncs->version >> 8) > NP_VERSION_MAJOR) {
        TRACE_FAIL_A("Check browser table", NPERR_INCOMPATIBLE_VERSION_ERROR, "major version");
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    }
    // Every entry up to setexception is read: the table must reach to its end.
    if (pFuncs->size < NP_NETSCAPE_FUNCS_MIN_SIZE) {
        TRACE_FAIL_A("Check browser table", NPERR_INVALID_FUNCTABLE_ERROR, "too short");
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    // The table is built aside and assigned last, so a refused call leaves BrowserFunctions as it
    // was. Only the checked length is copied, since the browser's table may be longer or shorter
    // than this build's structure; entries beyond it stay null.
    NPNetscapeFuncs copy = {};
    std::memcpy(&copy, pFuncs, NP_NETSCAPE_FUNCS_MIN_SIZE);
    copy.getJavaEnv = nullptr;
    copy.getJavaPeer = nullptr;
    BrowserFunctions = copy;
    return NPERR_NO_ERROR;
}

// Nothing is released here: each instance gives up its object in NPP_Destroy, and the copied
// browser table stays filled.
NPError Shutdown()
{
    return NPERR_NO_ERROR;
}

const char* GetMIMEDescription()
{
    return NPP_GetMIMEDescription();
}

// The text is static and remains the plug-in's, so the caller must not free it.
const char* NPP_GetMIMEDescription()
{
    return kMIMEDescription;
}

// Browser functions.

void* NPN_MemAlloc(uint32_t size)
{
    TraceHelper tracer(u"NPN_MemAlloc");
    return BrowserFunctions.memalloc != nullptr ? BrowserFunctions.memalloc(size) : nullptr;
}

// For memory from the browser's allocator only, such as that of NPN_MemAlloc; memory from new or
// malloc must not be passed here.
void NPN_MemFree(void* ptr)
{
    TraceHelper tracer(u"NPN_MemFree");
    if (BrowserFunctions.memfree != nullptr) BrowserFunctions.memfree(ptr);
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name)
{
    TraceHelper tracer(u"NPN_GetStringIdentifier");
    return BrowserFunctions.getstringidentifier != nullptr
               ? BrowserFunctions.getstringidentifier(name)
               : nullptr;
}

// The text returned is the caller's to free with NPN_MemFree. It is null for an identifier that
// stands for an integer.
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier)
{
    TraceHelper tracer(u"NPN_UTF8FromIdentifier");
    return BrowserFunctions.utf8fromidentifier != nullptr
               ? BrowserFunctions.utf8fromidentifier(identifier)
               : nullptr;
}

// The browser calls the class record's allocate function in turn and returns the object with one
// reference, which belongs to the caller.
NPObject* NPN_CreateObject(NPP npp)
{
    TraceHelper tracer(u"NPN_CreateObject");
    if (BrowserFunctions.createobject == nullptr || g_pScriptableObjectClass == nullptr)
        return nullptr;
    return BrowserFunctions.createobject(npp, g_pScriptableObjectClass);
}

NPObject* NPN_RetainObject(NPObject* obj)
{
    TraceHelper tracer(u"NPN_RetainObject");
    // Without a browser entry the object comes back unchanged and no reference has been added.
    return BrowserFunctions.retainobject != nullptr ? BrowserFunctions.retainobject(obj) : obj;
}

// When the last reference goes, the browser calls the class's _Deallocate, so the object must not
// be used after the caller's own reference is released.
void NPN_ReleaseObject(NPObject* obj)
{
    TraceHelper tracer(u"NPN_ReleaseObject");
    if (BrowserFunctions.releaseobject != nullptr) BrowserFunctions.releaseobject(obj);
}

// Plug-in functions.

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t /*argc*/,
                char* /*argn*/[], char* /*argv*/[], NPSavedData* /*saved*/)
{
    TraceHelper tracer(u"NPP_New");
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    TraceValueA("NPP_New", "pluginType", pluginType != nullptr ? pluginType : "");
    TraceNumberA("NPP_New", "mode", mode);
    // The constructor stores the object in instance->pdata, which is how it is kept although the
    // local pointer is dropped. With nothrow a failed allocation gives null, which can be returned
    // to the browser as an error code.
    auto* pPlugin = new (std::nothrow) CPlugin(instance);
    if (pPlugin == nullptr) {
        TRACE_FAIL_A("new CPlugin", NPERR_OUT_OF_MEMORY_ERROR, "out of memory");
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData** /*save*/)
{
    TraceHelper tracer(u"NPP_Destroy");
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    CPlugin* pPlugin = PluginOf(instance);
    if (pPlugin != nullptr) {
        // The destructor releases the scriptable object through the browser, so it runs while the
        // instance is still valid. Clearing pdata afterwards makes a repeated destroy do nothing
        // and lets NPP_GetValue and NPP_HandleEvent see that the plug-in object is gone.
        pPlugin->shut();
        delete pPlugin;
        instance->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

// The window is not kept, as nothing here draws; the call only has to succeed for the browser to
// go on.
NPError NPP_SetWindow(NPP instance, NPWindow* /*pNPWindow*/)
{
    TraceHelper tracer(u"NPP_SetWindow");
    return instance != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

// The stream is accepted and its type left as the browser set it.
NPError NPP_NewStream(NPP instance, NPMIMEType /*type*/, NPStream* /*stream*/, NPBool /*seekable*/,
                      uint16_t* /*stype*/)
{
    TraceHelper tracer(u"NPP_NewStream");
    return instance != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream* /*stream*/, NPReason /*reason*/)
{
    TraceHelper tracer(u"NPP_DestroyStream");
    return instance != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

void NPP_StreamAsFile(NPP /*instance*/, NPStream* /*stream*/, const char* /*fname*/)
{
    TraceHelper tracer(u"NPP_StreamAsFile");
}

int32_t NPP_WriteReady(NPP instance, NPStream* /*stream*/)
{
    TraceHelper tracer(u"NPP_WriteReady");
    return instance != nullptr ? kWriteReadyBytes : NPERR_INVALID_INSTANCE_ERROR;
}

int32_t NPP_Write(NPP instance, NPStream* /*stream*/, int32_t /*offset*/, int32_t len,
                  void* /*buffer*/)
{
    TraceHelper tracer(u"NPP_Write");
    // Returning the full length reports the data as consumed; a smaller number would make the
    // browser offer the rest again.
    return instance != nullptr ? len : NPERR_INVALID_INSTANCE_ERROR;
}

void NPP_Print(NPP /*instance*/, NPPrint* /*printInfo*/)
{
    TraceHelper tracer(u"NPP_Print");
}

int16_t NPP_HandleEvent(NPP instance, void* event)
{
    TraceHelper tracer(u"NPP_HandleEvent");
    // Zero tells the browser that the event was not handled.
    if (instance == nullptr || instance->pdata == nullptr) return 0;
    return PluginOf(instance)->handleEvent(event);
}

void NPP_URLNotify(NPP /*instance*/, const char* /*url*/, NPReason /*reason*/, void* /*notifyData*/)
{
    TraceHelper tracer(u"NPP_URLNotify");
}

// The variable decides what value points to: a const char* for the two texts, an NPBool for
// XEmbed, an NPObject* for the scriptable object. The texts are static and must not be freed by
// the browser.
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value)
{
    TraceHelper tracer(u"NPP_GetValue");
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    CPlugin* pPlugin = PluginOf(instance);
    if (pPlugin == nullptr || value == nullptr) return NPERR_GENERIC_ERROR;
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = kPluginName;
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = kPluginDescription;
        return NPERR_NO_ERROR;
    case NPPVpluginNeedsXEmbed: *static_cast<NPBool*>(value) = 1; return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject: {
        // The object comes with a reference already added for the browser, which releases it when
        // done. A null result is stored as well, together with the error.
        NPObject* obj = pPlugin->GetScriptableObject();
        *static_cast<NPObject**>(value) = obj;
        return obj != nullptr ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    }
    default: return NPERR_GENERIC_ERROR;
    }
}

NPError NPP_SetValue(NPP instance, NPNVariable /*variable*/, void* /*value*/)
{
    TraceHelper tracer(u"NPP_SetValue");
    return instance != nullptr ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

// CPlugin.

CPlugin::CPlugin(NPP pNPInstance) : m_instance(pNPInstance)
{
    TraceHelper tracer(u"CPlugin::CPlugin");
    // PluginOf reads this link back. The instance is dereferenced without a test, so it must not
    // be null; NPP_New checks it before constructing.
    m_instance->pdata = this;
}

// Gives up only the plug-in's own reference. A script may hold others, so the scriptable object
// can outlive this CPlugin and must not rely on it.
CPlugin::~CPlugin()
{
    TraceHelper tracer(u"CPlugin::~CPlugin");
    if (m_scriptableObject != nullptr) {
        NPN_ReleaseObject(m_scriptableObject);
        m_scriptableObject = nullptr;
    }
}

void CPlugin::shut()
{
    TraceHelper tracer(u"CPlugin::shut");
}

int16_t CPlugin::handleEvent(void* /*event*/)
{
    TraceHelper tracer(u"CPlugin::handleEvent");
    return 0;
}

// The object is created at the first request and reused after that. Creation leaves one reference,
// kept for m_scriptableObject, and each call adds one for its caller: 2 after the first call, 3
// after the second if none was released. If creation fails the member stays null and the next call
// tries again.
NPObject* CPlugin::GetScriptableObject()
{
    TraceHelper tracer(u"CPlugin::GetScriptableObject");
    if (m_scriptableObject == nullptr) {
        // NPN_CreateObject makes the same test, but silently; testing here leaves a trace of why
        // there is no object.
        if (g_pScriptableObjectClass == nullptr) {
            TRACE_FAIL_A("Check class record", NPERR_GENERIC_ERROR, "no class record");
            return nullptr;
        }
        m_scriptableObject = NPN_CreateObject(m_instance);
    }
    if (m_scriptableObject != nullptr) NPN_RetainObject(m_scriptableObject);
    return m_scriptableObject;
}

// CScriptablePluginObjectBase: the base operations do nothing.

void CScriptablePluginObjectBase::Invalidate() {}

bool CScriptablePluginObjectBase::HasMethod(NPIdentifier /*name*/)
{
    return false;
}

// False tells the browser that the call was not carried out; the result is left untouched, so it
// must not be read.
bool CScriptablePluginObjectBase::Invoke(NPIdentifier /*name*/, const NPVariant* /*args*/,
                                         uint32_t /*argCount*/, NPVariant* /*result*/)
{
    return false;
}

bool CScriptablePluginObjectBase::InvokeDefault(const NPVariant* /*args*/, uint32_t /*argCount*/,
                                                NPVariant* /*result*/)
{
    return false;
}

bool CScriptablePluginObjectBase::HasProperty(NPIdentifier /*name*/)
{
    return false;
}

bool CScriptablePluginObjectBase::GetProperty(NPIdentifier /*name*/, NPVariant* /*result*/)
{
    return false;
}

bool CScriptablePluginObjectBase::SetProperty(NPIdentifier /*name*/, const NPVariant* /*value*/)
{
    return false;
}

bool CScriptablePluginObjectBase::RemoveProperty(NPIdentifier /*name*/)
{
    return false;
}

// Neither the array nor the count is written, so both are meaningless to the caller after false.
bool CScriptablePluginObjectBase::Enumerate(NPIdentifier** /*identifier*/, uint32_t* /*count*/)
{
    return false;
}

bool CScriptablePluginObjectBase::Construct(const NPVariant* /*args*/, uint32_t /*argCount*/,
                                            NPVariant* /*result*/)
{
    return false;
}

// Called by the browser when the last reference is gone. The delete goes through the base type, so
// the allocate function must use new, and a derived class relies on a virtual destructor in the
// base. Null is harmless to delete.
void CScriptablePluginObjectBase::_Deallocate(NPObject* npobj)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_Deallocate");
    delete ObjectOf(npobj);
}

// The browser calls this when the object's instance goes away while references remain. The memory
// stays until _Deallocate, but the object must not call into the browser for that instance again.
void CScriptablePluginObjectBase::_Invalidate(NPObject* npobj)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_Invalidate");
    if (npobj != nullptr) ObjectOf(npobj)->Invalidate();
}

// Like the other functions below that return bool, it answers false for a null object before any
// member is reached.
bool CScriptablePluginObjectBase::_HasMethod(NPObject* npobj, NPIdentifier name)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_HasMethod");
    return npobj != nullptr && ObjectOf(npobj)->HasMethod(name);
}

// The arguments stay the browser's. A string placed in the result passes to the browser, so it
// must come from NPN_MemAlloc, and an object placed there needs a reference of its own.
bool CScriptablePluginObjectBase::_Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                          uint32_t argCount, NPVariant* result)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_Invoke");
    return npobj != nullptr && ObjectOf(npobj)->Invoke(name, args, argCount, result);
}

// Reached when a script calls the object itself as a function, so there is no name to pass.
bool CScriptablePluginObjectBase::_InvokeDefault(NPObject* npobj, const NPVariant* args,
                                                 uint32_t argCount, NPVariant* result)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_InvokeDefault");
    return npobj != nullptr && ObjectOf(npobj)->InvokeDefault(args, argCount, result);
}

bool CScriptablePluginObjectBase::_HasProperty(NPObject* npobj, NPIdentifier name)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_HasProperty");
    return npobj != nullptr && ObjectOf(npobj)->HasProperty(name);
}

// A value handed back follows the same ownership rules as the result of _Invoke.
bool CScriptablePluginObjectBase::_GetProperty(NPObject* npobj, NPIdentifier name,
                                               NPVariant* result)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_GetProperty");
    return npobj != nullptr && ObjectOf(npobj)->GetProperty(name, result);
}

// The value is only lent for the call: an implementation that keeps a string must copy it, and one
// that keeps an object must retain it.
bool CScriptablePluginObjectBase::_SetProperty(NPObject* npobj, NPIdentifier name,
                                               const NPVariant* value)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_SetProperty");
    return npobj != nullptr && ObjectOf(npobj)->SetProperty(name, value);
}

bool CScriptablePluginObjectBase::_RemoveProperty(NPObject* npobj, NPIdentifier name)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_RemoveProperty");
    return npobj != nullptr && ObjectOf(npobj)->RemoveProperty(name);
}

// On success the browser frees the identifier array, so an implementation must allocate it with
// NPN_MemAlloc.
bool CScriptablePluginObjectBase::_Enumerate(NPObject* npobj, NPIdentifier** identifier,
                                             uint32_t* count)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_Enumerate");
    return npobj != nullptr && ObjectOf(npobj)->Enumerate(identifier, count);
}

// Reached when a script applies new to the object.
bool CScriptablePluginObjectBase::_Construct(NPObject* npobj, const NPVariant* args,
                                             uint32_t argCount, NPVariant* result)
{
    TraceHelper tracer(u"CScriptablePluginObjectBase::_Construct");
    return npobj != nullptr && ObjectOf(npobj)->Construct(args, argCount, result);
}
