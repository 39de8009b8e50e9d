// A plug-in with one method per way of misbehaving, written straight against the interface, so
// that the harness's judgement can be seen: "fine" returns the number 1, "leak" keeps a block of
// the browser's memory, "keep" an extra reference to its own object, "badfree" frees memory the
// browser never lent.
#include "platform/npapi/NPAPI.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Filled by NP_Initialize. The object callbacks call the browser through this table, so none of
// them may run before NP_Initialize has copied it.
NPNetscapeFuncs g_browser = {};

bool Is(NPIdentifier name, const char* method)
{
    // The browser allocates this string and the caller has to give it back with memfree. Without
    // that, comparing a name would itself leave memory behind, and even "fine" would look like a
    // leak.
    NPUTF8* text = g_browser.utf8fromidentifier(name);
    const bool same = text != nullptr && std::strcmp(text, method) == 0;
    g_browser.memfree(text);
    return same;
}

// Must accept the same four names as Invoke, since a script can ask for a method without calling
// it.
bool HasMethod(NPObject* /*obj*/, NPIdentifier name)
{
    return Is(name, "fine") || Is(name, "leak") || Is(name, "keep") || Is(name, "badfree");
}

bool Invoke(NPObject* obj, NPIdentifier name, const NPVariant* /*args*/, uint32_t /*argCount*/,
            NPVariant* result)
{
    // Each misbehaving branch does its harm and then falls through to the common result, so the
    // call itself succeeds and only the browser's bookkeeping can show the difference.
    if (Is(name, "leak")) {
        g_browser.memalloc(16);
    } else if (Is(name, "keep")) {
        g_browser.retainobject(obj);
    } else if (Is(name, "badfree")) {
        // A static array has a valid address that never came from memalloc, which is what this
        // case needs.
        static char notLent[4];
        g_browser.memfree(notLent);
    } else if (!Is(name, "fine")) {
        return false;
    }
    INT32_TO_NPVARIANT(1, *result);
    return true;
}

// With allocate and deallocate null, the browser creates and frees the object's memory itself.
NPClass g_class = {.structVersion = NP_CLASS_STRUCT_VERSION,
                   .allocate = nullptr,
                   .deallocate = nullptr,
                   .invalidate = nullptr,
                   .hasMethod = HasMethod,
                   .invoke = Invoke,
                   .invokeDefault = nullptr,
                   .hasProperty = nullptr,
                   .getProperty = nullptr,
                   .setProperty = nullptr,
                   .removeProperty = nullptr,
                   .enumerate = nullptr,
                   .construct = nullptr};

NPError New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*)
{
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError Destroy(NPP instance, NPSavedData**)
{
    // Gives back the reference that createobject returned and pdata has held since the first
    // GetValue.
    if (instance->pdata != nullptr)
        g_browser.releaseobject(static_cast<NPObject*>(instance->pdata));
    return NPERR_NO_ERROR;
}

NPError GetValue(NPP instance, NPPVariable variable, void* value)
{
    if (variable != NPPVpluginScriptableNPObject) return NPERR_GENERIC_ERROR;
    // The object is made on the first request and reused later. The reference from createobject
    // stays in pdata, and retainobject adds one for the caller to release.
    if (instance->pdata == nullptr) instance->pdata = g_browser.createobject(instance, &g_class);
    *static_cast<NPObject**>(value) =
        g_browser.retainobject(static_cast<NPObject*>(instance->pdata));
    return NPERR_NO_ERROR;
}

} // namespace

extern "C" [[gnu::visibility("default")]] NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs)
{
    pFuncs->newp = New;
    pFuncs->destroy = Destroy;
    pFuncs->getvalue = GetValue;
    return NPERR_NO_ERROR;
}

extern "C" [[gnu::visibility("default")]] NPError NP_Initialize(NPNetscapeFuncs* pFuncs)
{
    g_browser = *pFuncs;
    return NPERR_NO_ERROR;
}

extern "C" [[gnu::visibility("default")]] NPError NP_Shutdown()
{
    return NPERR_NO_ERROR;
}
