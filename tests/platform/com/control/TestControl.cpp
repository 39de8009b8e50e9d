// A small in-process control built with the platform's class library, loaded by the tests and
// the container harness through the registry as a page would create it: a dual interface with
// every argument kind, a property, events with a by-reference answer and a return value,
// IObjectSafety, IPersistPropertyBag, aggregation, and a dispatch-only helper object.
#include "tests/platform/com/control/TestControl.h"

#include "platform/com/ComApi.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Dispatch.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/registry/Registry.h"

#include <string>

using namespace zelvane::com;

// Raises Ask with the question; the answer is the handler's return value when it is text, else
// what it wrote through the by-reference argument. Both test controls ask this way.
HRESULT FireAskEvent(ConnectionPoint& events, BSTR question, BSTR* pAnswer)
{
    // The null store that follows gives the caller a defined answer on the paths that fail,
    // including the one where no handler replied.
    if (pAnswer == nullptr) return E_POINTER;
    *pAnswer = nullptr;
    BSTR answer = nullptr;
    // DISPPARAMS holds arguments in reverse, so the question, the event's first parameter, goes in
    // args[1] and the by-reference answer in args[0]. Neither VARIANT is cleared afterwards: the
    // question still belongs to the caller, and clearing args[1] would free it.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_BSTR;
    args[1].bstrVal = question;
    args[0].vt = VT_BSTR | VT_BYREF;
    // The handler writes its text through this pointer into the local answer, which this function
    // then owns and must either hand on or free.
    args[0].pbstrVal = &answer;
    DISPPARAMS params = {args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = events.FireEventId(DISPID_TCE_ASK, &params, &result);
    if (SUCCEEDED(hr)) {
        // The return value wins over the by-reference text. If a handler writes "a" through the
        // argument and returns "b", the caller gets "b" and "a" is freed below. The text is copied
        // because VariantClear frees the original held in result.
        if (result.vt == VT_BSTR && result.bstrVal != nullptr) {
            *pAnswer = SysAllocStringLen(result.bstrVal, SysStringLen(result.bstrVal));
        } else if (answer != nullptr) {
            *pAnswer = answer;
            // Ownership has moved to the caller, so the local is emptied to make the SysFreeString
            // below a no-op. Without this the caller would be left with a freed string.
            answer = nullptr;
        } else {
            hr = E_FAIL; // nobody answered
        }
    }
    // Reached on success and failure alike, since a handler may have written an answer before the
    // event call failed.
    SysFreeString(answer);
    VariantClear(&result);
    return hr;
}

namespace {

// The length is passed explicitly, so embedded nulls survive. An empty string gives a non-null
// BSTR of length zero, which lets callers read a null result as out of memory and nothing else.
BSTR AllocText(const std::u16string& text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// A null BSTR counts as an empty string, the usual COM convention, so callers need no null check
// of their own. The length comes from the BSTR itself and not from a terminator.
std::u16string Text(BSTR b)
{
    return b != nullptr ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

std::u16string Number(LONGLONG n)
{
    return Utf8ToUtf16String(std::to_string(n));
}

// The dispatch-only helper a control hands out: a counter.
class CTestHelper : public ComObjectRoot, public DispatchImpl<CTestHelper, IDispatch> {
public:
    // Create in MakeHelper takes no outer object, and the helper does not offer itself for
    // aggregation, unlike the control below.
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {Entry<CTestHelper, IDispatch>(IID_IDispatch), {}};
        return table;
    }
    // Each row pairs a name and DISPID with a method and its parameter types, in the order of the
    // C++ parameters. DISPID_VALUE makes Value the default member, the one a script reads when it
    // uses the object as a plain value. A changed signature below needs the same change in its
    // row.
    static DispTable Members()
    {
        static const DispMember members[] = {
            {u"Value",
             DISPID_VALUE,
             DISPATCH_PROPERTYGET,
             Call<CTestHelper, &CTestHelper::Value>,
             {{VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}},
            {u"Increment",
             1,
             DISPATCH_METHOD,
             Call<CTestHelper, &CTestHelper::Increment>,
             {{VT_I4, PARAMFLAG_FIN}, {VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}},
        };
        return members;
    }

    HRESULT Value(LONG* pValue)
    {
        *pValue = m_value;
        return S_OK;
    }
    // Returns the counter after the addition. Started at 5, Increment(3) gives 8 and a following
    // Value also gives 8; a negative step counts down.
    HRESULT Increment(LONG by, LONG* pValue)
    {
        m_value += by;
        *pValue = m_value;
        return S_OK;
    }
    // Absent from Members, so scripts cannot call it. MakeHelper uses it to set the first value
    // before the object is handed out.
    void Start(LONG value) { m_value = value; }

private:
    // Stays zero for a helper made through the class factory, where nothing calls Start.
    LONG m_value = 0;
};

// Methods are reachable directly through the ITestControl vtable and by name through Members, and
// both routes end in the same C++ method. The interface, the method signatures and the dispatch
// table therefore have to change together. The object's own state is the caption, the connection
// point and a text recording what Load read.
class CTestControl : public ComObjectRoot,
                     public DispatchImpl<CTestControl, ITestControl>,
                     public ConnectionPointContainerImpl<CTestControl>,
                     public ObjectSafetyImpl<CTestControl, INTERFACESAFE_FOR_UNTRUSTED_CALLER |
                                                               INTERFACESAFE_FOR_UNTRUSTED_DATA>,
                     public IPersistPropertyBag {
public:
    static constexpr bool kAggregatable = true;
    // IDispatch and IPersist name a second interface because each is reached through an interface
    // derived from it: ITestControl and IPersistPropertyBag. The empty entry ends the table.
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {
            Entry<CTestControl, ITestControl>(IID_ITestControl),
            Entry<CTestControl, IDispatch, ITestControl>(IID_IDispatch),
            Entry<CTestControl, IConnectionPointContainer>(IID_IConnectionPointContainer),
            Entry<CTestControl, IObjectSafety>(IID_IObjectSafety),
            Entry<CTestControl, IPersistPropertyBag>(IID_IPersistPropertyBag),
            Entry<CTestControl, IPersist, IPersistPropertyBag>(IID_IPersist),
            {}};
        return table;
    }
    static DispTable Members()
    {
        using C = CTestControl;
        constexpr USHORT in = PARAMFLAG_FIN;
        constexpr USHORT out = PARAMFLAG_FOUT;
        // Marks the parameter that carries the method's result, so a script sees it as the return
        // value and not as an argument to pass.
        constexpr USHORT ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
        // Lets a caller leave the argument out. Greet, the one user, then receives a VT_ERROR
        // VARIANT holding DISP_E_PARAMNOTFOUND and tests for it.
        constexpr USHORT opt = PARAMFLAG_FIN | PARAMFLAG_FOPT;
        // Types are listed in C++ parameter order, with the result last. Caption has two rows
        // under one DISPID, told apart by the property-get and property-put flags.
        static const DispMember members[] = {
            {u"Add",
             DISPID_TC_ADD,
             DISPATCH_METHOD,
             Call<C, &C::Add>,
             {{VT_I4, in}, {VT_I4, in}, {VT_I4, ret}}},
            {u"Concat",
             DISPID_TC_CONCAT,
             DISPATCH_METHOD,
             Call<C, &C::Concat>,
             {{VT_BSTR, in}, {VT_BSTR, in}, {VT_BSTR, ret}}},
            {u"Scale",
             DISPID_TC_SCALE,
             DISPATCH_METHOD,
             Call<C, &C::Scale>,
             {{VT_R8, in}, {VT_R4, in}, {VT_R8, ret}}},
            {u"Negate",
             DISPID_TC_NEGATE,
             DISPATCH_METHOD,
             Call<C, &C::Negate>,
             {{VT_BOOL, in}, {VT_BOOL, ret}}},
            {u"Describe",
             DISPID_TC_DESCRIBE,
             DISPATCH_METHOD,
             Call<C, &C::Describe>,
             {{VT_VARIANT, in}, {VT_BSTR, ret}}},
            {u"Greet",
             DISPID_TC_GREET,
             DISPATCH_METHOD,
             Call<C, &C::Greet>,
             {{VT_BSTR, in}, {VT_VARIANT, opt}, {VT_BSTR, ret}}},
            {u"Split",
             DISPID_TC_SPLIT,
             DISPATCH_METHOD,
             Call<C, &C::Split>,
             {{VT_I4, in}, {VT_I4, out}, {VT_BSTR, out}, {VT_I4, ret}}},
            {u"Fail", DISPID_TC_FAIL, DISPATCH_METHOD, Call<C, &C::Fail>, {{VT_I4, in}}},
            {u"Caption",
             DISPID_TC_CAPTION,
             DISPATCH_PROPERTYGET,
             Call<C, &C::get_Caption>,
             {{VT_BSTR, ret}}},
            {u"Caption",
             DISPID_TC_CAPTION,
             DISPATCH_PROPERTYPUT,
             Call<C, &C::put_Caption>,
             {{VT_BSTR, in}}},
            {u"RaiseNotify",
             DISPID_TC_RAISENOTIFY,
             DISPATCH_METHOD,
             Call<C, &C::RaiseNotify>,
             {{VT_I4, in}, {VT_BSTR, in}, {VT_I4, ret}}},
            {u"RaiseAsk",
             DISPID_TC_RAISEASK,
             DISPATCH_METHOD,
             Call<C, &C::RaiseAsk>,
             {{VT_BSTR, in}, {VT_BSTR, ret}}},
            {u"MakeHelper",
             DISPID_TC_MAKEHELPER,
             DISPATCH_METHOD,
             Call<C, &C::MakeHelper>,
             {{VT_I4, in}, {VT_DISPATCH, ret}}},
            {u"CreateByProgID",
             DISPID_TC_CREATEBYPROGID,
             DISPATCH_METHOD,
             Call<C, &C::CreateByProgID>,
             {{VT_BSTR, in}, {VT_I4, ret}}},
            {u"ComState",
             DISPID_TC_COMSTATE,
             DISPATCH_METHOD,
             Call<C, &C::ComState>,
             {{VT_I4, ret}}},
            {u"Loaded",
             DISPID_TC_LOADED,
             DISPATCH_PROPERTYGET,
             Call<C, &C::get_Loaded>,
             {{VT_BSTR, ret}}},
        };
        return members;
    }

    // The caption is a raw BSTR with no destructor to free it, so it is released here. Setting it
    // to null keeps a later read or free harmless, as both accept null.
    void FinalRelease()
    {
        SysFreeString(m_caption);
        m_caption = nullptr;
    }

    // The control has one event interface; another IID gets null. The pointer refers to a member,
    // so it is good only while the control lives.
    ConnectionPoint* ConnectionPointFor(REFIID riid)
    {
        return riid == DIID_ITestControlEvents ? &m_events : nullptr;
    }

    // ITestControl
    HRESULT Add(LONG a, LONG b, LONG* pSum) override
    {
        if (pSum == nullptr) return E_POINTER;
        // The sum is formed in 64 bits because signed 32-bit overflow is undefined in C++. For
        // 2147483647 + 1 it holds 2147483648, the range check fails, and the caller gets
        // DISP_E_OVERFLOW with *pSum untouched.
        const LONGLONG sum = static_cast<LONGLONG>(a) + b;
        if (sum < INT32_MIN || sum > INT32_MAX) return DISP_E_OVERFLOW;
        *pSum = static_cast<LONG>(sum);
        return S_OK;
    }
    // Null inputs count as empty, so two nulls give an empty, non-null BSTR.
    HRESULT Concat(BSTR a, BSTR b, BSTR* pResult) override
    {
        if (pResult == nullptr) return E_POINTER;
        *pResult = AllocText(Text(a) + Text(b));
        return *pResult != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // The FLOAT is widened to double before multiplying, so its rounding shows in the result: 10
    // scaled by 0.1 gives about 1.0000000149, while 3 scaled by 0.5 is exactly 1.5.
    HRESULT Scale(DOUBLE x, FLOAT factor, DOUBLE* pResult) override
    {
        if (pResult == nullptr) return E_POINTER;
        *pResult = x * factor;
        return S_OK;
    }
    // A nonzero input counts as true, not just VARIANT_TRUE (-1), and the result is one of the two
    // canonical values. A bitwise or logical not would not guarantee that: !0 is 1, which is not
    // VARIANT_TRUE.
    HRESULT Negate(VARIANT_BOOL b, VARIANT_BOOL* pResult) override
    {
        if (pResult == nullptr) return E_POINTER;
        *pResult = b != VARIANT_FALSE ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    // The type the argument arrived as, and its text where it has one.
    HRESULT Describe(VARIANT v, BSTR* pText) override
    {
        if (pText == nullptr) return E_POINTER;
        // The type number is taken before conversion, so it shows how the argument was marshalled.
        // A VT_I4 of 5 gives "vt=3 5"; a value with no text form gives the number alone.
        std::u16string text = u"vt=" + Number(v.vt);
        VARIANT asText;
        VariantInit(&asText);
        if (SUCCEEDED(VariantChangeType(&asText, &v, 0, VT_BSTR)))
            text += u" " + Text(asText.bstrVal);
        VariantClear(&asText);
        *pText = AllocText(text);
        return *pText != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Greet(BSTR name, VARIANT title, BSTR* pText) override
    {
        if (pText == nullptr) return E_POINTER;
        std::u16string text = u"Hello, ";
        // An omitted title gives "Hello, World" for the name "World"; the title "Big" gives
        // "Hello, Big World". A title that is not text is converted first, so the number 5 gives
        // "Hello, 5 World".
        if (title.vt == VT_ERROR && title.scode == DISP_E_PARAMNOTFOUND) {
            text += Text(name);
        } else {
            VARIANT asText;
            VariantInit(&asText);
            // Nothing needs clearing on this path, since a failed conversion leaves asText empty.
            if (FAILED(VariantChangeType(&asText, &title, 0, VT_BSTR))) return E_INVALIDARG;
            text += Text(asText.bstrVal) + u" " + Text(name);
            VariantClear(&asText);
        }
        *pText = AllocText(text);
        return *pText != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Exercises two out parameters beside a return value. For 7 the half is 3, the text "7" and
    // the result 1. Division truncates toward zero, so -7 gives -3 and -1. The three pointers are
    // checked before the first write.
    HRESULT Split(LONG n, LONG* pHalf, BSTR* pText, LONG* pRest) override
    {
        if (pHalf == nullptr || pText == nullptr || pRest == nullptr) return E_POINTER;
        *pHalf = n / 2;
        *pRest = n % 2;
        *pText = AllocText(Number(n));
        return *pText != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Returns the caller's code unchanged, having first left a description in the thread's error
    // info. If the error object cannot be made, the code still goes back, just without the text.
    HRESULT Fail(LONG hr) override
    {
        ICreateErrorInfo* pCreate = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&pCreate))) {
            // A non-const string, because SetDescription takes a pointer to mutable characters.
            std::u16string text = u"failed on purpose";
            pCreate->SetDescription(text.data());
            IErrorInfo* pInfo = nullptr;
            if (SUCCEEDED(
                    pCreate->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&pInfo)))) {
                // SetErrorInfo keeps its own reference, so both local ones are released and the
                // error object outlives this call.
                SetErrorInfo(0, pInfo);
                pInfo->Release();
            }
            pCreate->Release();
        }
        return hr;
    }
    // Hands out a fresh copy that the caller frees. Before the first put the member is null and
    // the result is an empty string.
    HRESULT get_Caption(BSTR* pCaption) override
    {
        if (pCaption == nullptr) return E_POINTER;
        *pCaption = AllocText(Text(m_caption));
        return *pCaption != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT put_Caption(BSTR caption) override
    {
        // The copy is made before the old caption is freed. A failed allocation then leaves the
        // old caption in place, and passing in the current caption's own BSTR also works.
        BSTR copy = AllocText(Text(caption));
        if (copy == nullptr) return E_OUTOFMEMORY;
        SysFreeString(m_caption);
        m_caption = copy;
        return S_OK;
    }
    // The event's HRESULT is delivered as a value in *pLastResult while the method itself returns
    // S_OK, so a script can inspect a handler's failure without getting an exception. No result
    // VARIANT is passed, as a return value is not wanted here.
    HRESULT RaiseNotify(LONG n, BSTR text, LONG* pLastResult) override
    {
        if (pLastResult == nullptr) return E_POINTER;
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[1].vt = VT_I4; // the first parameter stands last
        args[1].lVal = n;
        args[0].vt = VT_BSTR;
        args[0].bstrVal = text; // lent for the call
        DISPPARAMS params = {args, nullptr, 2, 0};
        *pLastResult = m_events.FireEventId(DISPID_TCE_NOTIFY, &params, nullptr);
        return S_OK;
    }
    HRESULT RaiseAsk(BSTR question, BSTR* pAnswer) override
    {
        return FireAskEvent(m_events, question, pAnswer);
    }
    HRESULT MakeHelper(LONG start, IDispatch** ppHelper) override
    {
        if (ppHelper == nullptr) return E_POINTER;
        *ppHelper = nullptr;
        ComObject<CTestHelper>* p = nullptr;
        HRESULT hr = ComObject<CTestHelper>::Create(&p);
        if (FAILED(hr)) return hr;
        // Must come before the pointer is handed out, so that the caller's first read of Value
        // gives the requested start.
        p->Start(start);
        *ppHelper = static_cast<IDispatch*>(p); // hands over Create's reference
        return S_OK;
    }
    // Creates an object as any control's own code would, relying on its container having
    // initialised COM on this thread.
    HRESULT CreateByProgID(BSTR progId, LONG* pResult) override
    {
        if (pResult == nullptr) return E_POINTER;
        CLSID clsid;
        // A lookup or creation failure is reported through *pResult with S_OK returned, so the
        // caller can compare the exact code. An unknown ProgID skips creation and leaves pUnk
        // null.
        HRESULT hr = CLSIDFromProgID(progId, &clsid);
        IUnknown* pUnk = nullptr;
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&pUnk));
        // The new object is dropped at once; only whether it could be created matters.
        if (pUnk != nullptr) pUnk->Release();
        *pResult = hr;
        return S_OK;
    }
    // What CoInitialize answers inside the control: S_FALSE when its container initialised
    // the thread already.
    HRESULT ComState(LONG* pResult) override
    {
        if (pResult == nullptr) return E_POINTER;
        *pResult = CoInitialize(nullptr);
        // S_OK and S_FALSE both add to the thread's initialisation count and need a matching
        // CoUninitialize. A failure such as RPC_E_CHANGED_MODE adds nothing, and undoing it would
        // take away the container's own initialisation.
        if (SUCCEEDED(*pResult)) CoUninitialize();
        return S_OK;
    }
    HRESULT get_Loaded(BSTR* pText) override
    {
        if (pText == nullptr) return E_POINTER;
        *pText = AllocText(m_loaded);
        return *pText != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    // IPersistPropertyBag: each value read into a VARIANT prepared with its type and default.
    HRESULT GetClassID(CLSID* pClassID) override
    {
        if (pClassID == nullptr) return E_POINTER;
        *pClassID = CLSID_TestControl;
        return S_OK;
    }
    // Leaves m_loaded at "not loaded", so get_Loaded shows whether the container called Load or
    // only InitNew.
    HRESULT InitNew() override { return S_OK; }
    HRESULT Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) override
    {
        if (pPropBag == nullptr) return E_POINTER;
        VARIANT caption, count, enabled;
        VariantInit(&caption);
        VariantInit(&count);
        VariantInit(&enabled);
        // The type set beforehand tells the bag what to convert to, and the value serves as the
        // default. If the bag leaves all three VARIANTs alone, the text becomes
        // "caption=;count=7;enabled=true".
        caption.vt = VT_BSTR;
        count.vt = VT_I4;
        count.lVal = 7;
        enabled.vt = VT_BOOL;
        enabled.boolVal = VARIANT_TRUE;
        const HRESULT hrCaption = pPropBag->Read(u"caption", &caption, pErrorLog);
        pPropBag->Read(u"count", &count, pErrorLog);
        pPropBag->Read(u"enabled", &enabled, pErrorLog);
        // The caption changes only when the read succeeded with text; otherwise an earlier one
        // stays. put_Caption takes a copy, so clearing the VARIANT below does not affect it.
        if (SUCCEEDED(hrCaption) && caption.vt == VT_BSTR) put_Caption(caption.bstrVal);
        // Records the values for get_Loaded, for example "caption=Hi;count=3;enabled=false". A
        // count returned as another type shows as -1. Only exactly VARIANT_TRUE shows as true, so
        // a bag that stores 1 in boolVal is visible as false.
        m_loaded = u"caption=" + Text(caption.vt == VT_BSTR ? caption.bstrVal : nullptr) +
                   u";count=" + Number(count.vt == VT_I4 ? count.lVal : -1) + u";enabled=" +
                   (enabled.vt == VT_BOOL && enabled.boolVal == VARIANT_TRUE ? u"true" : u"false");
        VariantClear(&caption);
        VariantClear(&count);
        VariantClear(&enabled);
        // Missing properties are not an error; the defaults stand and loading succeeds.
        return S_OK;
    }
    HRESULT Save(IPropertyBag*, BOOL, BOOL) override { return E_NOTIMPL; }

private:
    // Built with the control as its owner and the one event interface it serves. RaiseNotify and
    // RaiseAsk both fire through it.
    ConnectionPoint m_events{this, DIID_ITestControlEvents};
    // Owned by the control and null until the first put. Replaced only in put_Caption and freed in
    // FinalRelease.
    BSTR m_caption = nullptr;
    std::u16string m_loaded = u"not loaded";
};

} // namespace

// Declared between the two unnamed namespaces on purpose: inside one it would name a separate
// function local to this source file, and the link would fail.
HRESULT GetTestWindowedClassObject(REFIID riid, void** ppv); // TestWindowedControl.cpp

namespace {

// The CLSIDs DllGetClassObject can serve. A class added here also needs its keys in
// DllRegisterServer and DllUnregisterServer before it can be found through the registry.
const ClassEntry kClasses[] = {Class<CTestControl>(CLSID_TestControl),
                               Class<CTestHelper>(CLSID_TestHelper),
                               {&CLSID_TestWindowed, GetTestWindowedClassObject}};

std::u16string GuidText(REFGUID guid)
{
    // The braced text form of a GUID is 38 characters, 39 with its terminator, so the buffer holds
    // it.
    OLECHAR buf[40];
    StringFromGUID2(guid, buf, 40);
    return buf;
}

// Creates the key, with missing parents, and writes one string value; a null name writes the key's
// default value.
LSTATUS SetString(HKEY root, const std::u16string& path, LPCWSTR name, const std::u16string& v)
{
    HKEY hKey = nullptr;
    LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_WRITE, nullptr, &hKey, nullptr);
    if (status != ERROR_SUCCESS) return status;
    // The size is in bytes and includes the terminator, as REG_SZ expects: "Apartment" has 9
    // characters and is stored as 20 bytes.
    status = RegSetValueExW(hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                            static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(hKey);
    return status;
}

ULONG g_attached = 0;

} // namespace

BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // Only process attach is counted. Thread attach and detach calls reach the same function and
    // would otherwise inflate the number.
    if (reason == DLL_PROCESS_ATTACH) ++g_attached;
    return TRUE;
}
ZELVANE_DLL_ENTRY(DllMain)

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    return GetClassObject(kClasses, rclsid, riid, ppv);
}

extern "C" HRESULT DllCanUnloadNow()
{
    return CanUnloadModule();
}

// Registers both classes for the machine: the control under its versioned ProgID, with a
// version-independent ProgID that only names its current version.
extern "C" HRESULT DllRegisterServer()
{
    OLECHAR path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(ZelvaneThisModule(), path, MAX_PATH);
    // A result equal to the buffer size means the path was truncated. Registering it would point
    // COM at a file that does not exist.
    if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
    const std::u16string control = u"CLSID\\" + GuidText(CLSID_TestControl);
    const std::u16string helper = u"CLSID\\" + GuidText(CLSID_TestHelper);
    const std::u16string windowed = u"CLSID\\" + GuidText(CLSID_TestWindowed);
    // The writes run in the order listed, and each is attempted even after an earlier one fails.
    // The loop below then reports the first failure; keys already written stay until
    // DllUnregisterServer removes them.
    const LSTATUS results[] = {
        SetString(HKEY_CLASSES_ROOT, control, nullptr, u"TestControl Class"),
        SetString(HKEY_CLASSES_ROOT, control + u"\\InprocServer32", nullptr, path),
        SetString(HKEY_CLASSES_ROOT, control + u"\\InprocServer32", u"ThreadingModel",
                  u"Apartment"),
        SetString(HKEY_CLASSES_ROOT, control + u"\\ProgID", nullptr, kTestControlProgID),
        SetString(HKEY_CLASSES_ROOT, std::u16string(kTestControlProgID) + u"\\CLSID", nullptr,
                  GuidText(CLSID_TestControl)),
        SetString(HKEY_CLASSES_ROOT, std::u16string(kTestControlCurrentProgID) + u"\\CurVer",
                  nullptr, kTestControlProgID),
        SetString(HKEY_CLASSES_ROOT, helper + u"\\InprocServer32", nullptr, path),
        SetString(HKEY_CLASSES_ROOT, std::u16string(kTestHelperProgID) + u"\\CLSID", nullptr,
                  GuidText(CLSID_TestHelper)),
        SetString(HKEY_CLASSES_ROOT, windowed, nullptr, u"TestWindowed Class"),
        SetString(HKEY_CLASSES_ROOT, windowed + u"\\InprocServer32", nullptr, path),
        SetString(HKEY_CLASSES_ROOT, windowed + u"\\InprocServer32", u"ThreadingModel",
                  u"Apartment"),
        SetString(HKEY_CLASSES_ROOT, windowed + u"\\Control", nullptr, u""),
        SetString(HKEY_CLASSES_ROOT, windowed + u"\\MiscStatus", nullptr, u"0"),
        SetString(HKEY_CLASSES_ROOT, windowed + u"\\MiscStatus\\1", nullptr,
                  Utf8ToUtf16String(std::to_string(kTestWindowedMiscStatus))),
        SetString(HKEY_CLASSES_ROOT, std::u16string(kTestWindowedProgID) + u"\\CLSID", nullptr,
                  GuidText(CLSID_TestWindowed)),
    };
    for (LSTATUS status : results)
        if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    return S_OK;
}

extern "C" HRESULT DllUnregisterServer()
{
    const std::u16string keys[] = {u"CLSID\\" + GuidText(CLSID_TestControl),
                                   u"CLSID\\" + GuidText(CLSID_TestHelper),
                                   u"CLSID\\" + GuidText(CLSID_TestWindowed),
                                   kTestControlProgID,
                                   kTestControlCurrentProgID,
                                   kTestHelperProgID,
                                   kTestWindowedProgID};
    // Deletes each key with its subkeys, so InprocServer32, ProgID and the like need no entries of
    // their own. Statuses are not checked, so a key already gone does not stop the rest, and
    // unregistering twice still returns S_OK.
    for (const std::u16string& key : keys)
        RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    return S_OK;
}

// How many times the module's entry point saw it attached (the tests check it ran once).
extern "C" ULONG TestControlAttachCount()
{
    return g_attached;
}
