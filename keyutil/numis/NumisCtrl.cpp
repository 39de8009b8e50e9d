// The serial-number control: GetUNumis and the About box behind the dispatch-only interface
// _DNumis. It does not claim to be safe for scripting: the browser's own settings decide.
#include "keyutil/control/KeyControl.h"
#include "keyutil/numis/Numis.h"
#include "keyutil/numis/NumisCore.h"
#include "keyutil/numis/res/Resource.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/ControlModule.h"
#include "platform/com/Dispatch.h"
#include "platform/com/PropertyExchange.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"
#include "platform/ui/WinUser.h"

#include <string>

using namespace zelvane::com;

namespace {

// 1.0 as major and minor words.
constexpr DWORD kNumisVersion = 0x10000;

// kNumisLib below gives the number of these entries as a plain 2, so the two must be changed
// together.
const TYPELIB_INTERFACE kInterfaces[] = {{&DIID__DNumis, u"_DNumis"},
                                         {&DIID__DNumisEvents, u"_DNumisEvents"}};

// TRUE for WM_INITDIALOG leaves the initial focus to the dialog manager. IDCANCEL is handled
// beside IDOK because Escape and the close box arrive as that command.
INT_PTR AboutProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/)
{
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(hDlg, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

// The COM object a container creates. Its bases supply dispatch, drawing, persistence and the
// event source; the class itself adds the two tables that describe it and the two methods callable
// through them. The serial is read afresh on each call and not kept in the object.
class CNumisCtrl : public ComObjectRoot,
                   public DispatchImpl<CNumisCtrl, IDispatch>,
                   public KeyControlView<CNumisCtrl, &CLSID_NumisPropPage>,
                   public PersistPropertyBagImpl<CNumisCtrl, &CLSID_Numis>,
                   public EventSourceImpl<&DIID__DNumisEvents> {
public:
    static constexpr bool kAggregatable = true;
    static const InterfaceEntry* Interfaces()
    {
        // _DNumis is dispatch-only, so its id is answered with the same IDispatch as
        // IID_IDispatch. IPersist is reached by way of IPersistPropertyBag, and the empty entry
        // closes the table.
        static const InterfaceEntry table[] = {
            Entry<CNumisCtrl, IDispatch>(DIID__DNumis),
            Entry<CNumisCtrl, IDispatch>(IID_IDispatch),
            Entry<CNumisCtrl, IViewObject>(IID_IViewObject),
            Entry<CNumisCtrl, ISpecifyPropertyPages>(IID_ISpecifyPropertyPages),
            Entry<CNumisCtrl, IPersistPropertyBag>(IID_IPersistPropertyBag),
            Entry<CNumisCtrl, IPersist, IPersistPropertyBag>(IID_IPersist),
            Entry<CNumisCtrl, IConnectionPointContainer>(IID_IConnectionPointContainer),
            {}};
        return table;
    }
    static DispTable Members()
    {
        using C = CNumisCtrl;
        constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
        // Name, dispatch id, call kind, target and parameters of each member. GetUNumis is carried
        // out by Serial, whose one parameter is marked as the return value, so a script gets the
        // BSTR as the result of a call without arguments.
        static const DispMember members[] = {
            {u"AboutBox", DISPID_ABOUTBOX, DISPATCH_METHOD, Call<C, &C::AboutBox>, {}},
            {u"GetUNumis",
             DISPID_GETUNUMIS,
             DISPATCH_METHOD,
             Call<C, &C::Serial>,
             {{VT_BSTR, ret}}}};
        return members;
    }

    HRESULT FinalConstruct()
    {
        // The outcome of the binding is not examined, so the control is created even without a
        // device library; GetUNumis tries the binding again when it is called.
        InitNumisCore();
        return S_OK;
    }

    // The version of the persistent form, then the base's properties; none of its own.
    void DoPropExchange(PropExchange& px)
    {
        px.Version(m_versionLoaded, kNumisVersion);
        ExchangeBaseProperties(px);
    }

    HRESULT AboutBox()
    {
        // Modal and without an owner window: the call returns once AboutProc ends the dialog. The
        // dialog's own result is dropped.
        DialogBoxParamW(ZelvaneThisModule(), MAKEINTRESOURCEW(IDD_ABOUTBOX_NUMIS), nullptr,
                        AboutProc, 0);
        return S_OK;
    }
    // Hands the serial over as a BSTR that the caller must free. A failure inside GetUNumis
    // arrives here as an empty text and so becomes S_OK with an empty BSTR; the error codes are
    // left for a null pointer and for failures while the result is built.
    HRESULT Serial(BSTR* pbstrResult)
    {
        if (pbstrResult == nullptr) return E_POINTER;
        *pbstrResult = nullptr;
        // The result is already null at this point, so a call that breaks off leaves the caller no
        // stale pointer. The work runs inside the guard because building the strings can throw.
        return GuardComCall([&] {
            const std::u16string serial = GetUNumis();
            *pbstrResult = SysAllocStringLen(serial.data(), static_cast<UINT>(serial.size()));
            return *pbstrResult != nullptr ? S_OK : E_OUTOFMEMORY;
        });
    }

private:
    DWORD m_versionLoaded = kNumisVersion;
};

using CNumisPropPage = KeyPropertyPage<&CLSID_NumisPropPage>;

// DllGetClassObject hands out classes from this table. The same two CLSIDs stand as text in the
// registry script, and a change to one place needs the other.
const ClassEntry kClasses[] = {Class<CNumisCtrl>(CLSID_Numis),
                               Class<CNumisPropPage>(CLSID_NumisPropPage)};

// One script registers both the control and its property page, hence the count of 1 in the two
// registration exports.
const UINT kScripts[] = {IDR_NUMIS};

// The module object. The library needs nothing of its own when it is loaded or unloaded: the
// device library is loaded by the first control, and what it holds lives for the process.
class CNumisApp : public ControlModule {
public:
    BOOL InitInstance() override { return ControlModule::InitInstance(); }
    int ExitInstance() override { return ControlModule::ExitInstance(); }
};

ZELVANE_CONTROL_MODULE(CNumisApp, TheApp)

} // namespace

const TYPELIB_DESCRIPTION kNumisLib = {&LIBID_NumisLib, u"NumisLib", nullptr,     1, 0,
                                       0x409,           0,           kInterfaces, 2};

// COM looks up this function and the three below by name, so they have C linkage and are made
// visible explicitly.
extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow()
{
    return TheApp().CanUnloadNow();
}

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                    LPVOID* ppv)
{
    return TheApp().GetClassObject(kClasses, rclsid, riid, ppv);
}

extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer()
{
    // Needs write access to the registry. The type library goes first, and its failure is returned
    // as SELFREG_E_TYPELIB, a class failure as SELFREG_E_CLASS.
    return RegisterKeyControl(TheApp().Instance(), &kNumisLib, kScripts, 1);
}

extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer()
{
    return UnregisterKeyControl(TheApp().Instance(), &kNumisLib, kScripts, 1);
}
