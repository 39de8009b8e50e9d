/*
 * Puts a CTesselAgent behind a scriptable COM object and supplies the module's COM entry points. A
 * script's call is matched to a row of the member table, whose method forwards to the object's own
 * agent and answers with the agent's HRESULT. FinalConstruct has to succeed before any method
 * runs, because the methods use m_pAgent without testing it. Registration and unregistration start
 * from the same server description and the same per-user flag, which DllInstall sets before it
 * calls either of them.
 */
#include "activex/TesselAgentCtl.h"

#include "activex/res/Resource.h"
#include "agent/AgentCommon.h"
#include "agent/TesselAgent.h"
#include "platform/com/ComGuard.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Registrar.h"
#include "plugins/npapi/CAChainInstaller.h"
#include "sdk/codec/TraceHelper.h"

#include <memory>
#include <new>

using namespace zelvane::com;

namespace {

const TYPELIB_INTERFACE kInterfaces[] = {{&IID_ITesselAgent, u"ITesselAgent"}};

class CTesselAgentCtl
    : public ComObjectRoot,
      public DispatchImpl<CTesselAgentCtl, ITesselAgent>,
      public ObjectSafetyImpl<CTesselAgentCtl, INTERFACESAFE_FOR_UNTRUSTED_CALLER |
                                                   INTERFACESAFE_FOR_UNTRUSTED_DATA> {
public:
    static constexpr bool kAggregatable = true;
    static const InterfaceEntry* Interfaces()
    {
        // Each row ties an IID to the base that serves it. IDispatch is reached by way of
        // ITesselAgent, which derives from it, so both IIDs lead to the one dual interface. The
        // table is returned as a bare pointer without a count, so the empty row has to stay last.
        static const InterfaceEntry table[] = {
            Entry<CTesselAgentCtl, ITesselAgent>(IID_ITesselAgent),
            Entry<CTesselAgentCtl, IDispatch, ITesselAgent>(IID_IDispatch),
            Entry<CTesselAgentCtl, IObjectSafety>(IID_IObjectSafety),
            {}};
        return table;
    }
    static DispTable Members()
    {
        using C = CTesselAgentCtl;
        constexpr USHORT in = PARAMFLAG_FIN;
        constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
        // The type in each row has to agree with the C++ parameter: VT_I4 for LONG*, VT_BOOL for
        // VARIANT_BOOL*, VT_BSTR for BSTR or BSTR*. A parameter marked ret is the script's return
        // value, so a page calls GetSealCount() with no argument.
        static const DispMember members[] = {{u"SetP11Name",
                                              DISPID_SETP11NAME,
                                              DISPATCH_METHOD,
                                              Call<C, &C::SetP11Name>,
                                              {{VT_BSTR, in}}},
                                             {u"GetSealCount",
                                              DISPID_GETSEALCOUNT,
                                              DISPATCH_METHOD,
                                              Call<C, &C::GetSealCount>,
                                              {{VT_I4, ret}}},
                                             {u"SetCSPName",
                                              DISPID_SETCSPNAME,
                                              DISPATCH_METHOD,
                                              Call<C, &C::SetCSPName>,
                                              {{VT_BSTR, in}}},
                                             {u"UpdateSeal",
                                              DISPID_UPDATESEAL,
                                              DISPATCH_METHOD,
                                              Call<C, &C::UpdateSeal>,
                                              {{VT_BOOL, ret}}},
                                             {u"GetLastErrorDesc",
                                              DISPID_GETLASTERRORDESC,
                                              DISPATCH_METHOD,
                                              Call<C, &C::GetLastErrorDesc>,
                                              {{VT_BSTR, ret}}}};
        return members;
    }

    // The nothrow form turns a failed allocation into a null pointer, which is reported as
    // E_OUTOFMEMORY instead of leaving a COM call as an exception.
    HRESULT FinalConstruct()
    {
        m_pAgent.reset(new (std::nothrow) CTesselAgent(ZelvaneThisModule()));
        return m_pAgent ? S_OK : E_OUTOFMEMORY;
    }
    // The agent goes with the object's final release: its module, sessions and cached PIN.
    void FinalRelease() { m_pAgent.reset(); }

    HRESULT SetP11Name(BSTR bstrP11Name) override { return m_pAgent->SetP11Name(bstrP11Name); }
    HRESULT GetSealCount(LONG* lSealCount) override
    {
        // Refused before the agent is reached, so the agent never learns of this E_POINTER and
        // GetLastErrorDesc cannot describe it.
        if (lSealCount == nullptr) return E_POINTER;
        return GuardComCall([&] { return m_pAgent->GetSealCount(lSealCount); });
    }
    HRESULT SetCSPName(BSTR bstrCSPName) override { return m_pAgent->SetCSPName(bstrCSPName); }
    HRESULT UpdateSeal(VARIANT_BOOL* pbSuccess) override
    {
        if (pbSuccess == nullptr) return E_POINTER;
        return GuardComCall([&] { return m_pAgent->UpdateSeal(pbSuccess); });
    }
    HRESULT GetLastErrorDesc(BSTR* pbstrErrorDesc) override
    {
        if (pbstrErrorDesc == nullptr) return E_POINTER;
        return m_pAgent->GetLastErrorDesc(pbstrErrorDesc);
    }

private:
    // Sole owner of the agent, set from a successful FinalConstruct until FinalRelease.
    std::unique_ptr<CTesselAgent> m_pAgent;
};

const ClassEntry kClasses[] = {Class<CTesselAgentCtl>(CLSID_TesselAgent)};

const UINT kScripts[] = {IDR_TESSELAGENT, IDR_ORVELLA};
const REGISTRAR_REPLACEMENT kReplacements[] = {{u"APPID", u"Orvella"}};

// Set by DllInstall's "user"; the registration then goes to the current user's classes.
bool g_bPerUser = false;

// The 2 and the 1 count kScripts and kReplacements and have to be changed along with those arrays.
COM_SERVER_REGISTRATION Registration()
{
    return {ZelvaneThisModule(), kScripts, 2, kReplacements, 1, &kOrvellaTypeLib};
}

} // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this source file. The number after kInterfaces has to match
// its rows.
const TYPELIB_DESCRIPTION kOrvellaTypeLib = {
    &LIBID_OrvellaLib, u"OrvellaLib", nullptr, 1, 0, 0, 0, kInterfaces, 1};

extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow()
{
    return CanUnloadModule();
}

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                    LPVOID* ppv)
{
    return GetClassObject(kClasses, rclsid, riid, ppv);
}

// The CA chains first (their results are only traced), then the class registration, whose
// result is the call's.
extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer()
{
    TraceHelper th(u"DllRegisterServer");
    static const CertChainResourceStep kSteps[] = {
        {IDR_RSA_OPERATION_CHAIN, u"ImportCertificateChainfromResoure(RSA Operation)"},
        {IDR_RSA_TEST_CHAIN, u"ImportCertificateChainfromResoure(RSA Test)"}};
    RunCAChainInstaller(ZelvaneThisModule(), kSteps, 2, kOlderCertChainBuild, u"DllRegisterServer");
    const COM_SERVER_REGISTRATION server = Registration();
    return ComRegisterServer(&server, g_bPerUser);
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
    // Set before either registration call, since both read the flag. "USER" works as well as
    // "user"; any other command line leaves the flag as it was, and nothing here resets it.
    if (pszCmdLine != nullptr && EqualsIgnoreCaseAscii(pszCmdLine, "user")) g_bPerUser = true;
    if (!bInstall) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    // A registration that fails halfway may have written some keys already, so they are taken out
    // again. The caller still gets the registration's code, not the result of the removal.
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
}
