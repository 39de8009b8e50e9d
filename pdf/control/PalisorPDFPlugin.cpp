// The PDF control's module: its four classes with their class factories, the module object
// behind DllMain, and the five COM entry points. Registration runs the classes' registry
// scripts and the type library, then installs the authority's CA chains (their results only
// traced); the per-user flag of DllInstall("user") sends both to the current user's classes.
#include "pdf/control/AxPDFViewerCtl.h"
#include "pdf/control/PlacingMethods.h"
#include "pdf/control/ResultObjects.h"
#include "pdf/control/res/Resource.h"
#include "pdf/viewer/Print.h"
#include "platform/com/ComObject.h"
#include "platform/com/ControlModule.h"
#include "platform/com/Registrar.h"
#include "plugins/npapi/CAChainInstaller.h"
#include "sdk/codec/TraceHelper.h"

using namespace zelvane::com;

namespace {

// The result objects the control hands out; their members come with their methods.
template <class Itf, const IID* kIid>
class CResultObject
    : public ComObjectRoot,
      public DispatchImpl<CResultObject<Itf, kIid>, Itf>,
      public ObjectSafetyImpl<CResultObject<Itf, kIid>, INTERFACESAFE_FOR_UNTRUSTED_CALLER |
                                                            INTERFACESAFE_FOR_UNTRUSTED_DATA> {
public:
    using C = CResultObject<Itf, kIid>;
    static constexpr bool kAggregatable = true;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {Entry<C, Itf>(*kIid),
                                               Entry<C, IDispatch, Itf>(IID_IDispatch),
                                               Entry<C, IObjectSafety>(IID_IObjectSafety),
                                               {}};
        return table;
    }
    static DispTable Members() { return DispTable(); }
};

const ClassEntry kClasses[] = {
    Class<CAxPDFViewer>(CLSID_AxPDFViewer), Class<CPDFSignature>(CLSID_PDFSignature),
    Class<CFindResult>(CLSID_FindResult), Class<CPreviewSignature>(CLSID_PreviewSignature)};

const TYPELIB_INTERFACE kInterfaces[] = {{&IID_IAxPDFViewer, u"IAxPDFViewer"},
                                         {&IID_IPDFSignature, u"IPDFSignature"},
                                         {&IID_IFindResult, u"IFindResult"},
                                         {&IID_IPreviewSignature, u"IPreviewSignature"}};

const UINT kScripts[] = {IDR_AXPDFVIEWER, IDR_PDFSIGNATURE, IDR_FINDRESULT, IDR_PREVIEWSIGNATURE};
// 131473 = 0x20191: recompose on resize, cannot link inside, inside-out, activate when
// visible, set client site first.
const REGISTRAR_REPLACEMENT kReplacements[] = {{u"APPID", u""}, {u"OLEMISC", u"131473"}};

// Set by DllInstall's "user"; the registration then goes to the current user's classes.
bool g_bPerUser = false;

COM_SERVER_REGISTRATION Registration()
{
    return {ZelvaneThisModule(), kScripts, 4, kReplacements, 2, &kPDFViewerTypeLib};
}

class CPDFViewerModule : public ControlModule {
public:
    BOOL InitInstance() override
    {
        InitializeTracing();
        TraceHelper th(u"DllMain(DLL_PROCESS_ATTACH)");
        return TRUE;
    }
    int ExitInstance() override
    {
        {
            TraceHelper th(u"DllMain(DLL_PROCESS_DETACH)");
        }
        UninitializeTracing();
        return 0;
    }
};

ZELVANE_CONTROL_MODULE(CPDFViewerModule, TheModule)

bool EqualsUser(LPCWSTR text)
{
    // "user" in any case, over at most five characters: exactly "user".
    static const char kUser[] = "user";
    for (int i = 0; i < 5; ++i) {
        WCHAR c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<WCHAR>(c + ('a' - 'A'));
        if (c != static_cast<unsigned char>(kUser[i])) return false;
        if (c == 0) return true;
    }
    return true;
}

} // namespace

const TYPELIB_DESCRIPTION kPDFViewerTypeLib = {
    &LIBID_PDFViewerLib, u"PDFViewerLib", nullptr, 1, 0, 0x409, 0, kInterfaces, 4};

extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow()
{
    // A print job runs the module's code until its end has been taken on the window thread.
    if (PrintJobsAlive() != 0) return S_FALSE;
    return TheModule().CanUnloadNow();
}

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                    LPVOID* ppv)
{
    return TheModule().GetClassObject(kClasses, rclsid, riid, ppv);
}

// The classes and the type library, then the CA chains whatever that returned.
extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer()
{
    TraceHelper th(u"DllRegisterServer");
    const COM_SERVER_REGISTRATION server = Registration();
    const HRESULT hr = ComRegisterServer(&server, g_bPerUser);
    static const CertChainResourceStep kSteps[] = {
        {IDR_RSA_PRODUCTION_CHAIN, u"ImportCertificateChainfromResoure(RSA Production)"},
        {IDR_SM2_PRODUCTION_CHAIN, u"ImportCertificateChainfromResoure(SM2 Production)"},
        {IDR_RSA_TEST_CHAIN, u"ImportCertificateChainfromResoure(RSA Test)"},
        {IDR_SM2_TEST_CHAIN, u"ImportCertificateChainfromResoure(SM2 Test)"}};
    RunCAChainInstaller(ZelvaneThisModule(), kSteps, 4, kMainCertChainBuild, u"DllRegisterServer");
    return hr;
}

// The registration only: installed certificates stay.
extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer()
{
    TraceHelper th(u"DllUnregisterServer");
    const COM_SERVER_REGISTRATION server = Registration();
    return ComUnregisterServer(&server, g_bPerUser);
}

extern "C" [[gnu::visibility("default")]] HRESULT DllInstall(BOOL bInstall, LPCWSTR pszCmdLine)
{
    TraceHelper th(u"DllInstall");
    if (pszCmdLine != nullptr && EqualsUser(pszCmdLine)) g_bPerUser = true;
    if (!bInstall) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
}
