// The PIN-unlock control: the challenge and response of UnlockCore behind the dispatch-only
// interface _DVELM_Dravon_Unlock. Every failure reaches the page as a message or a number,
// never as a COM error, and the control tells every page it is safe for scripting and
// initialisation.
#include "keyutil/control/KeyControl.h"
#include "keyutil/unlock/UnlockCore.h"
#include "keyutil/unlock/VELM_Dravon_Unlock.h"
#include "keyutil/unlock/res/Resource.h"
#include "platform/com/ComCategories.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/ControlModule.h"
#include "platform/com/Dispatch.h"
#include "platform/com/PropertyExchange.h"
#include "platform/oleaut/OleAuto.h"

#include <string>

using namespace zelvane::com;

namespace {

// The first flag covers calls from a page's script, the second covers data the control is
// initialised with.
constexpr DWORD kSafeOptions =
    INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
// US English, the same language the type library below is described in.
constexpr LCID kCategoryLocale = 0x409;

const TYPELIB_INTERFACE kInterfaces[] = {
    {&DIID__DVELM_Dravon_Unlock, u"_DVELM_Dravon_Unlock"},
    {&DIID__DVELM_Dravon_UnlockEvents, u"_DVELM_Dravon_UnlockEvents"}};

// Safe for any interface the control implements, whatever a container asks.
template <class T> class XObjSafe : public IObjectSafety {
public:
    HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                      DWORD* pdwEnabledOptions) override
    {
        if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return E_POINTER;
        *pdwSupportedOptions = kSafeOptions;
        *pdwEnabledOptions = kSafeOptions;
        // The options are filled in before the interface is looked up, so the caller finds them
        // set even when the answer is E_NOINTERFACE.
        return Implements(riid) ? S_OK : E_NOINTERFACE;
    }
    HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                      DWORD dwEnabledOptions) override
    {
        if (!Implements(riid)) return E_NOINTERFACE;
        // Nothing is stored, because the options are fixed: a request passes if it names supported
        // options and asks for them to be on. Mask and value both
        // INTERFACESAFE_FOR_UNTRUSTED_CALLER give S_OK. The same mask with value 0 gives E_FAIL,
        // as the option cannot be turned off.
        if ((dwOptionSetMask & ~kSafeOptions) == 0 &&
            (dwOptionSetMask & dwEnabledOptions) == dwOptionSetMask)
            return S_OK;
        return E_FAIL;
    }

private:
    bool Implements(REFIID riid)
    {
        void* p = nullptr;
        // Asks the control's own table, so the answer covers what this class lists and not what an
        // outer object might add.
        if (FAILED(QueryTable(static_cast<T*>(this), T::Interfaces(), riid, &p))) return false;
        // A successful lookup hands out a reference, which has to be given back since only the yes
        // or no is wanted.
        static_cast<IUnknown*>(p)->Release();
        return true;
    }
};

// The COM shell around UnlockCore. It keeps no state of the exchange, so a challenge asked through
// one control can be answered, or cancelled, through another in the same process.
class CVELM_Dravon_UnlockCtrl
    : public ComObjectRoot,
      public DispatchImpl<CVELM_Dravon_UnlockCtrl, IDispatch>,
      public XObjSafe<CVELM_Dravon_UnlockCtrl>,
      public KeyControlView<CVELM_Dravon_UnlockCtrl, &CLSID_VELM_Dravon_UnlockPropPage>,
      public PersistPropertyBagImpl<CVELM_Dravon_UnlockCtrl, &CLSID_VELM_Dravon_Unlock>,
      public EventSourceImpl<&DIID__DVELM_Dravon_UnlockEvents> {
public:
    static constexpr bool kAggregatable = true;
    // The dispatch interface and plain IDispatch lead to the same base, as the interface adds no
    // vtable methods. IPersist is reached by way of IPersistPropertyBag, which derives from it.
    // The empty entry marks the end, so new interfaces go above it.
    static const InterfaceEntry* Interfaces()
    {
        using C = CVELM_Dravon_UnlockCtrl;
        static const InterfaceEntry table[] = {
            Entry<C, IDispatch>(DIID__DVELM_Dravon_Unlock),
            Entry<C, IDispatch>(IID_IDispatch),
            Entry<C, IObjectSafety>(IID_IObjectSafety),
            Entry<C, IViewObject>(IID_IViewObject),
            Entry<C, ISpecifyPropertyPages>(IID_ISpecifyPropertyPages),
            Entry<C, IPersistPropertyBag>(IID_IPersistPropertyBag),
            Entry<C, IPersist, IPersistPropertyBag>(IID_IPersist),
            Entry<C, IConnectionPointContainer>(IID_IConnectionPointContainer),
            {}};
        return table;
    }
    // Ties the names and dispatch ids a page uses to the C++ methods, whose own names differ. The
    // type list must match the method's parameters in order, with the result last:
    // VerifyUnlock(BSTR, LONG*) is VT_BSTR in, then VT_I4 as return value.
    static DispTable Members()
    {
        using C = CVELM_Dravon_UnlockCtrl;
        constexpr USHORT in = PARAMFLAG_FIN;
        constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
        static const DispMember members[] = {{u"UKeyGetChallenge",
                                              DISPID_UKEYGETCHALLENGE,
                                              DISPATCH_METHOD,
                                              Call<C, &C::GetChallenge>,
                                              {{VT_BSTR, ret}}},
                                             {u"UKeyVerifyUnlock",
                                              DISPID_UKEYVERIFYUNLOCK,
                                              DISPATCH_METHOD,
                                              Call<C, &C::VerifyUnlock>,
                                              {{VT_BSTR, in}, {VT_I4, ret}}},
                                             {u"CheckUKeyNum",
                                              DISPID_CHECKUKEYNUM,
                                              DISPATCH_METHOD,
                                              Call<C, &C::KeyCount>,
                                              {{VT_I4, ret}}},
                                             {u"CheckUnlock",
                                              DISPID_CHECKUNLOCK,
                                              DISPATCH_METHOD,
                                              Call<C, &C::CheckAdminPin>,
                                              {{VT_I4, ret}}}};
        return members;
    }

    // Succeeds even when no device library could be bound, so the page still gets its control and
    // learns of the missing driver from the methods' answers.
    HRESULT FinalConstruct()
    {
        InitUnlockCore();
        return S_OK;
    }

    // The control has no properties of its own.
    void DoPropExchange(PropExchange& px) { ExchangeBaseProperties(px); }

    HRESULT GetChallenge(BSTR* pbstrResult)
    {
        if (pbstrResult == nullptr) return E_POINTER;
        *pbstrResult = nullptr;
        // Building strings and taking the lock can throw, and a C++ exception must not cross a COM
        // boundary, so the work runs inside GuardComCall.
        return GuardComCall([&] {
            // Either the challenge or one of the Chinese messages. The page gets S_OK for both and
            // has to tell them apart by the text.
            const std::u16string text = UKeyGetChallenge();
            *pbstrResult = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            // Even an empty text would give a valid BSTR, so null here means that memory ran out.
            // The caller frees the string.
            return *pbstrResult != nullptr ? S_OK : E_OUTOFMEMORY;
        });
    }
    HRESULT VerifyUnlock(BSTR szResonse, LONG* plResult)
    {
        // A BSTR may be null and still mean an empty string, and UKeyVerifyUnlock reads a null
        // pointer that way.
        return Number(plResult, [&] { return UKeyVerifyUnlock(szResonse); });
    }
    HRESULT KeyCount(LONG* plResult)
    {
        // Goes to the device library on each call, so keys plugged in or pulled out since the last
        // one are taken into account.
        return Number(plResult, [] { return CheckUKeyNum(); });
    }
    HRESULT CheckAdminPin(LONG* plResult)
    {
        // May use up a try of the administrator PIN if the configured PIN is wrong. CheckUnlock
        // stops before the last two.
        return Number(plResult, [] { return CheckUnlock(); });
    }

private:
    // Shared by the three methods that answer with a number. The HRESULT tells only whether the
    // call itself ran: a refused response is still S_OK, with the outcome in *plResult.
    template <class Fn> static HRESULT Number(LONG* plResult, Fn fn)
    {
        if (plResult == nullptr) return E_POINTER;
        *plResult = 0;
        return GuardComCall([&] {
            *plResult = fn();
            return S_OK;
        });
    }
};

using CVELM_Dravon_UnlockPropPage = KeyPropertyPage<&CLSID_VELM_Dravon_UnlockPropPage>;

// DllGetClassObject looks classes up here, so a new class needs a row as well as its registration.
const ClassEntry kClasses[] = {
    Class<CVELM_Dravon_UnlockCtrl>(CLSID_VELM_Dravon_Unlock),
    Class<CVELM_Dravon_UnlockPropPage>(CLSID_VELM_Dravon_UnlockPropPage)};

// The script that is run for registration and again for removal. Both calls below pass the count
// 1, which must follow this array.
const UINT kScripts[] = {IDR_VELM_DRAVON_UNLOCK};

// The module object. The library needs nothing of its own when it is loaded or unloaded: the
// device library is loaded by the first control, and what it holds lives for the process.
class CVELM_Dravon_UnlockApp : public ControlModule {
public:
    BOOL InitInstance() override { return ControlModule::InitInstance(); }
    int ExitInstance() override { return ControlModule::ExitInstance(); }
};

// The exported functions below reach the module through TheApp(), so this has to come before them.
ZELVANE_CONTROL_MODULE(CVELM_Dravon_UnlockApp, TheApp)

struct Category {
    const GUID* catid;
    LPCOLESTR description;
};
// Both loops of DllRegisterServer run over this table, but DllUnregisterServer names the two
// categories itself. A category added here must be added there too.
const Category kCategories[] = {
    {&CATID_SafeForScripting, u"Controls safely scriptable!"},
    {&CATID_SafeForInitializing, u"Controls safely initializable from persistent data!"}};

} // namespace

// Stands outside the unnamed namespace because the header declares it extern, which also gives
// this const object external linkage. The values 1 and 0 are the library's version, and the
// closing 2 counts kInterfaces.
const TYPELIB_DESCRIPTION kVELM_Dravon_UnlockLib = {&LIBID_VELM_Dravon_UnlockLib,
                                                    u"VELM_Dravon_UnlockLib",
                                                    nullptr,
                                                    1,
                                                    0,
                                                    0x409,
                                                    0,
                                                    kInterfaces,
                                                    2};

// COM finds the four entry points by name, so they need C linkage and default visibility, which
// keeps them exported even if the library is built with hidden symbols.
extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow()
{
    return TheApp().CanUnloadNow();
}

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                    LPVOID* ppv)
{
    // Class ids are looked up in kClasses, which holds the control and its property page.
    return TheApp().GetClassObject(kClasses, rclsid, riid, ppv);
}

// The type library and the classes, then the two safety categories with the control in them.
extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer()
{
    HRESULT hr = RegisterKeyControl(TheApp().Instance(), &kVELM_Dravon_UnlockLib, kScripts, 1);
    if (FAILED(hr)) return hr;
    // The categories are created in a pass of their own, so both exist before the control is
    // entered in either. The first failure ends the registration with its code.
    for (const Category& c : kCategories) {
        hr = ComRegisterCategory(*c.catid, kCategoryLocale, c.description);
        if (FAILED(hr)) return hr;
    }
    for (const Category& c : kCategories) {
        // Only the control joins the categories. The property page is not meant for scripts and
        // stays out.
        hr = ComRegisterClassImplCategory(CLSID_VELM_Dravon_Unlock, *c.catid);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// The categories keep their descriptions: other controls may be in them.
extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer()
{
    const HRESULT hr =
        UnregisterKeyControl(TheApp().Instance(), &kVELM_Dravon_UnlockLib, kScripts, 1);
    // If the main removal fails, the category entries are left alone and the caller gets that
    // code.
    if (FAILED(hr)) return hr;
    // What the classes' removal took with it already, or a key someone removed: either way
    // nothing of the control stays.
    ComUnregisterClassImplCategory(CLSID_VELM_Dravon_Unlock, CATID_SafeForInitializing);
    ComUnregisterClassImplCategory(CLSID_VELM_Dravon_Unlock, CATID_SafeForScripting);
    return S_OK;
}
