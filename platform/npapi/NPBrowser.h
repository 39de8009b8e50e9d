// The browser side of the plug-in interface, as a test or a harness plays a page: it loads a
// plug-in library, hands it the browser's function table, keeps the instances it creates,
// interns identifiers and counts what the plug-in still holds of what the browser lent it
// (memory from memalloc, references to objects), so that a caller can tell a clean plug-in
// from a leaking one.
//
// The browser functions are plain C entries without a context, so there is one browser per
// process; it runs on the thread that drives it, as a browser's plug-in thread does.
#pragma once

#include "platform/core/WinTypes.h"
#include "platform/npapi/NPAPI.h"

#include <cstddef>
#include <cstdint>
#include <string>

class NPBrowser {
public:
    NPBrowser() = default;
    ~NPBrowser(); // shuts the plug-in down and unloads it if the caller has not
    NPBrowser(const NPBrowser&) = delete;
    NPBrowser& operator=(const NPBrowser&) = delete;

    // Loads the library at path and finds its exports. Only one library may be loaded per
    // process at a time. False with the reason.
    bool Load(const std::string& path, std::string& error);
    // NP_GetEntryPoints with a zeroed table of the full size, then NP_Initialize with the
    // browser table. Returns the first failing call's code.
    NPError Initialize();
    // NP_Shutdown (once), then the library is unloaded. Instances still alive are destroyed
    // first.
    NPError Shutdown();
    void Unload();

    const NPPluginFuncs& PluginFuncs() const { return m_pluginFuncs; }
    // The browser table as the browser hands it (callers may copy and alter it).
    static NPNetscapeFuncs BrowserFuncs();
    HMODULE Module() const { return m_hModule; }
    NP_GetEntryPointsFunc GetEntryPointsExport() const { return m_pfnGetEntryPoints; }
    NP_InitializeFunc InitializeExport() const { return m_pfnInitialize; }
    NP_ShutdownFunc ShutdownExport() const { return m_pfnShutdown; }
    NP_GetMIMEDescriptionFunc GetMIMEDescriptionExport() const { return m_pfnGetMIMEDescription; }
    NP_InstallFunc InstallExport() const { return m_pfnInstall; }
    // NP_Install on this thread, with COM initialised around it as an installer program has it
    // (a thread that already has COM keeps it). False when the library does not export it.
    bool Install();

    // A new instance (NPP_New in embed mode); null with the plug-in's code in *pnError.
    NPP NewInstance(const char* pszMIMEType, NPError* pnError = nullptr);
    // NPP_Destroy and the instance record freed; the plug-in's code.
    NPError DestroyInstance(NPP instance);
    size_t LiveInstances() const;

    // The instance's scriptable object, with one reference the caller holds (release it with
    // ReleaseObject); null when the plug-in gives none.
    NPObject* GetScriptableObject(NPP instance);

    // The browser functions, as page script reaches them.
    static NPIdentifier GetStringIdentifier(const char* name);
    static NPIdentifier GetIntIdentifier(int32_t value);
    static void* MemAlloc(uint32_t size);
    static void MemFree(void* p);
    static NPObject* RetainObject(NPObject* obj);
    static void ReleaseObject(NPObject* obj);
    static void ReleaseVariantValue(NPVariant* variant);
    static bool Invoke(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* args,
                       uint32_t argCount, NPVariant* result);
    static bool InvokeDefault(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                              NPVariant* result);
    static bool HasMethod(NPP npp, NPObject* obj, NPIdentifier name);
    static bool HasProperty(NPP npp, NPObject* obj, NPIdentifier name);
    static bool GetProperty(NPP npp, NPObject* obj, NPIdentifier name, NPVariant* result);
    static bool SetProperty(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* value);
    static bool RemoveProperty(NPP npp, NPObject* obj, NPIdentifier name);

    // While set, memalloc fails as a browser out of memory does.
    static void FailMemAlloc(bool bFail);

    // What the plug-in (or the page) still holds: memalloc blocks not freed, objects not
    // deallocated; and frees of pointers the browser never lent.
    static size_t OutstandingAllocations();
    static size_t LiveObjects();
    static size_t BadFrees();
    // The reference count of a live object, or 0 for one the browser does not know.
    static uint32_t ReferenceCount(const NPObject* obj);

private:
    HMODULE m_hModule = nullptr;
    bool m_bInitialized = false;
    NPPluginFuncs m_pluginFuncs{};
    NP_GetEntryPointsFunc m_pfnGetEntryPoints = nullptr;
    NP_InitializeFunc m_pfnInitialize = nullptr;
    NP_ShutdownFunc m_pfnShutdown = nullptr;
    NP_GetMIMEDescriptionFunc m_pfnGetMIMEDescription = nullptr;
    NP_InstallFunc m_pfnInstall = nullptr;
};
