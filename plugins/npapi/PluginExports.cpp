// The library's five exports. The version script of each edition keeps exactly these visible.
#include "plugins/npapi/CAChainInstaller.h"
#include "plugins/npapi/PluginFrame.h"
#include "sdk/codec/TraceHelper.h"

#define NP_EXPORT extern "C" [[gnu::visibility("default")]]

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs)
{
    TraceHelper tracer(u"NP_GetEntryPoints");
    g_pScriptableObjectClass = &ScriptableObjectClass;
    return GetEntryPoints(pFuncs);
}

NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* pFuncs)
{
    InitializeTracing();
    TraceHelper tracer(u"NP_Initialize");
    return Initialize(pFuncs);
}

NP_EXPORT NPError NP_Shutdown()
{
    NPError nError = NPERR_NO_ERROR;
    {
        TraceHelper tracer(u"NP_Shutdown");
        nError = Shutdown();
    }
    UninitializeTracing();
    return nError;
}

NP_EXPORT const char* NP_GetMIMEDescription()
{
    return GetMIMEDescription();
}

// Whatever installs the plug-in calls it, on any thread: the installer brings COM where the
// thread has none.
NP_EXPORT void NP_Install()
{
    TraceHelper tracer(u"NP_Install");
    try {
        InstallCertificateChains();
    } catch (...) {
        // Nothing crosses the export; the installer reports nothing to its caller anyway.
    }
}
