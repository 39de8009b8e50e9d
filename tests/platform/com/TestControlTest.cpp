// The class library and the runtime through the test control, created the way a page creates a
// control: ProgID → CLSID → InprocServer32 in the registry → LoadLibraryW → DllGetClassObject.
#include "tests/platform/com/control/TestControl.h"

#include "platform/com/ComApi.h"
#include "platform/com/ComObject.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "tests/platform/com/ComTestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using zelvane::com::ComPtr;

// An event sink as a page's script engine offers one: IDispatch answering for the event
// interface, each call handed to the test.
class Sink final : public IDispatch {
public:
    using Handler = std::function<HRESULT(DISPID, DISPPARAMS*, VARIANT*)>;
    explicit Sink(Handler handler) : m_handler(std::move(handler)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // The event interface is a dispinterface, called entirely through IDispatch::Invoke, so
        // the same pointer can answer for all three ids.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_ITestControlEvents) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; } // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // The result pointer goes to the handler as the caller gave it, so a handler that writes an
    // answer has to allow for null.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override
    {
        ++calls;
        return m_handler(id, params, result);
    }

    // Starts at zero and is public: the count is exactly the number of references others hold,
    // which lets tests check when the connection point lets go of a sink.
    ULONG m_refs = 0;
    int calls = 0;

private:
    Handler m_handler;
};

std::u16string Wide(const std::string& s)
{
    return Utf8ToUtf16String(s);
}

// The module is loaded and registered once for the suite, while each test gets COM and a control
// of its own. The suite's handle keeps the library loaded between tests, so its exports can be
// called even when no control is alive.
class TestControl : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_module = LoadLibraryW(Wide(ZELVANE_TEST_CONTROL).c_str());
        ASSERT_NE(nullptr, s_module);
        // Registration has to come before the first SetUp, which finds the class through the
        // registry by its ProgID.
        auto registerServer =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(s_module, "DllRegisterServer"));
        ASSERT_NE(nullptr, registerServer);
        ASSERT_EQ(S_OK, registerServer());
    }
    static void TearDownTestSuite()
    {
        FreeLibrary(s_module);
        s_module = nullptr;
    }
    void SetUp() override
    {
        // CoInitialize returns S_FALSE if the thread already has COM. That is a success too and
        // needs its own CoUninitialize, so the test is for SUCCEEDED and not for S_OK.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        CLSID clsid;
        ASSERT_EQ(S_OK, CLSIDFromProgID(kTestControlProgID, &clsid));
        ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                         m_control.PutVoid()));
    }
    void TearDown() override
    {
        // The fixture's own reference must go first, or the module would still be in use in every
        // test. After that, S_FALSE from CanUnloadNow means that the test body leaked a reference.
        // COM is shut down last, once the objects are gone.
        m_control = ComPtr<IDispatch>();
        EXPECT_EQ(S_OK, CanUnloadNow()) << "an object of the control is still alive";
        CoUninitialize();
    }

    // A missing export gives E_FAIL, which matches neither the S_OK nor the S_FALSE the tests
    // expect, so it can't pass for an answer.
    static HRESULT CanUnloadNow()
    {
        auto canUnload =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(s_module, "DllCanUnloadNow"));
        return canUnload != nullptr ? canUnload() : E_FAIL;
    }

    // Calls the control through IDispatch as a script would. No EXCEPINFO is passed, so tests
    // judge a failure by the returned HRESULT and, where it matters, by the thread's error info.
    HRESULT Call(DISPID id, ScriptArgs& args, VARIANT* result = nullptr, UINT* argErr = nullptr,
                 WORD flags = DISPATCH_METHOD)
    {
        return m_control->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, args.Params(), result,
                                 nullptr, argErr);
    }

    // The checks here are EXPECT and not ASSERT because a fatal assertion can't be used in a
    // function that returns a value.
    ComPtr<IConnectionPoint> Events()
    {
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(S_OK,
                  m_control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()));
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(S_OK, container->FindConnectionPoint(DIID_ITestControlEvents, point.Put()));
        return point;
    }

    static HMODULE s_module;
    ComPtr<IDispatch> m_control;
};

HMODULE TestControl::s_module = nullptr;

TEST_F(TestControl, ArgumentsAreCountedConvertedAndReturned)
{
    // argErr is an index into rgvarg, which holds the arguments last to first: of two arguments
    // the first has index 1 and the second index 0. In the rounding case " 3 " becomes 3 and 2.5
    // becomes 2, giving 5. 1e10 doesn't fit a LONG and fails while being converted, whereas
    // 2147483647 + 1 converts well and overflows in the method itself.
    const struct {
        const char* name;
        DISPID id;
        std::function<void(ScriptArgs&)> args;
        HRESULT hr;
        const char16_t* result; // the [retval] as text
        UINT argErr;
    } cases[] = {
        {"add numbers", DISPID_TC_ADD, [](ScriptArgs& a) { a.I4(2).I4(3); }, S_OK, u"5", 0},
        {"text and a half to even", DISPID_TC_ADD, [](ScriptArgs& a) { a.Str(u" 3 ").R8(2.5); },
         S_OK, u"5", 0},
        {"too few", DISPID_TC_ADD, [](ScriptArgs& a) { a.I4(1); }, DISP_E_BADPARAMCOUNT, nullptr,
         0},
        {"too many", DISPID_TC_ADD, [](ScriptArgs& a) { a.I4(1).I4(2).I4(3); },
         DISP_E_BADPARAMCOUNT, nullptr, 0},
        {"first argument of the wrong type", DISPID_TC_ADD,
         [](ScriptArgs& a) { a.Str(u"x").I4(2); }, DISP_E_TYPEMISMATCH, nullptr, 1},
        {"second argument of the wrong type", DISPID_TC_ADD,
         [](ScriptArgs& a) { a.I4(1).Str(u"y"); }, DISP_E_TYPEMISMATCH, nullptr, 0},
        {"argument out of range", DISPID_TC_ADD, [](ScriptArgs& a) { a.R8(1e10).I4(1); },
         DISP_E_TYPEMISMATCH, nullptr, 1},
        {"the method's own failure", DISPID_TC_ADD, [](ScriptArgs& a) { a.I4(2147483647).I4(1); },
         DISP_E_OVERFLOW, nullptr, 0},
        {"texts", DISPID_TC_CONCAT, [](ScriptArgs& a) { a.Str(u"ab").Str(u"cd"); }, S_OK, u"abcd",
         0},
        {"numbers as texts", DISPID_TC_CONCAT, [](ScriptArgs& a) { a.I4(1).R8(0.5); }, S_OK,
         u"10.5", 0},
        {"double and float", DISPID_TC_SCALE, [](ScriptArgs& a) { a.R8(1.5).I4(2); }, S_OK, u"3",
         0},
        {"boolean from text", DISPID_TC_NEGATE, [](ScriptArgs& a) { a.Str(u"False"); }, S_OK, u"-1",
         0},
        {"variant as given", DISPID_TC_DESCRIBE, [](ScriptArgs& a) { a.I4(5); }, S_OK, u"vt=3 5",
         0},
        {"optional left out", DISPID_TC_GREET, [](ScriptArgs& a) { a.Str(u"Ann"); }, S_OK,
         u"Hello, Ann", 0},
        {"optional given", DISPID_TC_GREET, [](ScriptArgs& a) { a.Str(u"Ann").Str(u"Dr."); }, S_OK,
         u"Hello, Dr. Ann", 0},
        {"required left out", DISPID_TC_GREET, [](ScriptArgs&) {}, DISP_E_BADPARAMCOUNT, nullptr,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptArgs args;
        c.args(args);
        VARIANT result;
        VariantInit(&result);
        // No case expects 99, so a call that reports a type mismatch without setting the index is
        // noticed.
        UINT argErr = 99;
        EXPECT_EQ(c.hr, Call(c.id, args, &result, &argErr));
        if (c.hr == DISP_E_TYPEMISMATCH) {
            EXPECT_EQ(c.argErr, argErr);
        }
        if (c.result != nullptr) {
            // Turning the result into text lets one column cover all return types. A VARIANT_BOOL
            // that is true, for example, reads as "-1".
            ASSERT_EQ(S_OK, VariantChangeType(&result, &result, 0, VT_BSTR));
            EXPECT_EQ(std::u16string(c.result), Text(result.bstrVal));
        } else {
            // A failed call has to leave the caller's result empty, so there is nothing stale to
            // read or free.
            EXPECT_EQ(VT_EMPTY, result.vt);
        }
        VariantClear(&result);
    }
}

TEST_F(TestControl, OutParametersAreWrittenThroughTheCallersReferences)
{
    LONG half = 0;
    BSTR text = nullptr;
    ScriptArgs args;
    // Splitting 7 gives the half 3, the text "7" and the remainder 1 as the return value. The two
    // outputs go straight into the test's variables.
    args.I4(7).Ref(VT_I4, &half).Ref(VT_BSTR, &text);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, Call(DISPID_TC_SPLIT, args, &result));
    EXPECT_EQ(VT_I4, result.vt);
    EXPECT_EQ(1, result.lVal);
    EXPECT_EQ(3, half);
    EXPECT_EQ(u"7", Text(text));
    // An out BSTR belongs to the caller.
    SysFreeString(text);

    // References to VARIANTs, as script engines pass them, receive typed values.
    VARIANT vHalf, vText;
    VariantInit(&vHalf);
    VariantInit(&vText);
    // This VARIANT already holds a string, so the call has to replace old content and not merely
    // fill an empty VARIANT.
    vText.vt = VT_BSTR;
    vText.bstrVal = SysAllocString(u"replaced");
    ScriptArgs byVariant;
    byVariant.I4(9).Ref(VT_VARIANT, &vHalf).Ref(VT_VARIANT, &vText);
    // A null result means that the return value isn't wanted; the out parameters must be written
    // all the same.
    ASSERT_EQ(S_OK, Call(DISPID_TC_SPLIT, byVariant, nullptr));
    EXPECT_EQ(VT_I4, vHalf.vt);
    EXPECT_EQ(4, vHalf.lVal);
    ASSERT_EQ(VT_BSTR, vText.vt);
    EXPECT_EQ(u"9", Text(vText.bstrVal));
    VariantClear(&vText);

    // An out argument that is no reference is refused with its index.
    ScriptArgs notByRef;
    // Stored last to first, the plain 2 has index 1 and the double reference index 0. Neither fits
    // its parameter, and the index reported is that of the earlier one, 1.
    notByRef.I4(1).I4(2).Ref(VT_R8, &result.dblVal);
    UINT argErr = 99;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Call(DISPID_TC_SPLIT, notByRef, nullptr, &argErr));
    EXPECT_EQ(1u, argErr);
}

TEST_F(TestControl, NamesAreFoundWithoutRegardToCase)
{
    // "Ad" is the beginning of "Add" and must still be unknown, so names have to match in full.
    const struct {
        const char16_t* name;
        HRESULT hr;
        DISPID id;
    } cases[] = {{u"Add", S_OK, DISPID_TC_ADD},
                 {u"aDD", S_OK, DISPID_TC_ADD},
                 {u"CAPTION", S_OK, DISPID_TC_CAPTION},
                 {u"Nothing", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
                 {u"Ad", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::u16string(c.name).size());
        // GetIDsOfNames takes pointers to writable text, so the literal is copied first.
        std::u16string name = c.name;
        LPOLESTR names[] = {name.data()};
        // The odd start value shows that a failed lookup really stores DISPID_UNKNOWN and doesn't
        // leave the variable as it was.
        DISPID id = 12345;
        EXPECT_EQ(c.hr, m_control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
        EXPECT_EQ(c.id, id);
    }
}

TEST_F(TestControl, PropertiesAndUnknownMembers)
{
    ScriptArgs put;
    put.Str(u"Title");
    // Automation marks the new value of a property put as a named argument with this special id.
    // Without it the call would not be a well-formed put.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS* params = put.Params();
    params->rgdispidNamedArgs = &named;
    params->cNamedArgs = 1;
    ASSERT_EQ(S_OK, m_control->Invoke(DISPID_TC_CAPTION, IID_NULL, LOCALE_USER_DEFAULT,
                                      DISPATCH_PROPERTYPUT, params, nullptr, nullptr, nullptr));
    ScriptArgs none;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, Call(DISPID_TC_CAPTION, none, &result, nullptr, DISPATCH_PROPERTYGET));
    EXPECT_EQ(u"Title", Text(result.bstrVal));
    VariantClear(&result);

    // An id nobody has and a known method called as a property put give the same error.
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Call(999, none, &result));
    ScriptArgs two;
    two.I4(1).I4(2);
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
              Call(DISPID_TC_ADD, two, nullptr, nullptr, DISPATCH_PROPERTYPUT));
    // The riid parameter of Invoke is reserved and has to be IID_NULL; any real interface id is
    // refused.
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              m_control->Invoke(DISPID_TC_ADD, IID_IDispatch, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                two.Params(), nullptr, nullptr, nullptr));
    // Named arguments other than a put's value are not offered.
    DISPID other = 1;
    DISPPARAMS* named2 = two.Params();
    named2->rgdispidNamedArgs = &other;
    named2->cNamedArgs = 1;
    EXPECT_EQ(DISP_E_NONAMEDARGS,
              m_control->Invoke(DISPID_TC_ADD, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                named2, nullptr, nullptr, nullptr));
}

TEST_F(TestControl, AFailureComesBackUnchangedWithItsErrorInfo)
{
    ScriptArgs args;
    // The argument is the HRESULT the method is to fail with.
    args.I4(E_ACCESSDENIED);
    // The code must not be turned into DISP_E_EXCEPTION on its way out of Invoke.
    EXPECT_EQ(E_ACCESSDENIED, Call(DISPID_TC_FAIL, args));
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it, so it can be fetched just
    // once.
    ASSERT_EQ(S_OK, GetErrorInfo(0, info.Put()));
    BSTR description = nullptr;
    info->GetDescription(&description);
    EXPECT_EQ(u"failed on purpose", Text(description));
    SysFreeString(description);
}

TEST_F(TestControl, EventsReachEverySinkInConnectionOrder)
{
    ComPtr<IConnectionPoint> point = Events();
    std::vector<std::string> order;
    Sink first([&](DISPID id, DISPPARAMS* p, VARIANT*) {
        EXPECT_EQ(DISPID_TCE_NOTIFY, id);
        EXPECT_EQ(2u, p->cArgs);
        EXPECT_EQ(VT_I4, p->rgvarg[1].vt); // the first parameter stands last
        EXPECT_EQ(42, p->rgvarg[1].lVal);
        EXPECT_EQ(u"hi", Text(p->rgvarg[0].bstrVal));
        order.push_back("first");
        // Failing here shows that the next sink is called anyway.
        return E_FAIL;
    });
    Sink second([&](DISPID, DISPPARAMS*, VARIANT*) {
        order.push_back("second");
        return S_FALSE;
    });
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(S_OK, point->Advise(&first, &c1));
    ASSERT_EQ(S_OK, point->Advise(&second, &c2));
    ScriptArgs args;
    args.I4(42).Str(u"hi");
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, Call(DISPID_TC_RAISENOTIFY, args, &result));
    EXPECT_EQ(S_FALSE, result.lVal); // the last sink's result; a failing sink does not stop it
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), order);

    {
        ComPtr<IEnumConnections> connections;
        ASSERT_EQ(S_OK, point->EnumConnections(connections.Put()));
        CONNECTDATA data[3] = {};
        ULONG fetched = 0;
        // Three entries are asked for and two exist, so Next returns S_FALSE and reports the
        // number in fetched.
        EXPECT_EQ(S_FALSE, connections->Next(3, data, &fetched));
        ASSERT_EQ(2u, fetched);
        EXPECT_EQ(c1, data[0].dwCookie);
        EXPECT_EQ(c2, data[1].dwCookie);
        EXPECT_EQ(static_cast<IUnknown*>(&first), data[0].pUnk);
        // Next adds a reference to each pointer it returns. These have to be given back, or the
        // counts checked below would be too high.
        data[0].pUnk->Release();
        data[1].pUnk->Release();
        // The connection ends here, but the enumerator made earlier keeps its copy of the list
        // until the block closes. That is why first.m_refs is 1 now and 0 after the block.
        EXPECT_EQ(S_OK, point->Unadvise(c1));
        EXPECT_EQ(1u, first.m_refs); // the enumerator's snapshot still holds it
    }
    // The cookie is no longer valid, and using it again must not touch the other connection.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(c1));
    EXPECT_EQ(0u, first.m_refs);
    order.clear();
    ASSERT_EQ(S_OK, Call(DISPID_TC_RAISENOTIFY, args, &result));
    EXPECT_EQ((std::vector<std::string>{"second"}), order);
    // A new sink takes the empty entry; the others keep their cookies.
    DWORD c3 = 0;
    ASSERT_EQ(S_OK, point->Advise(&first, &c3));
    EXPECT_EQ(c1, c3);
    // The sinks live on the stack, while the control lives until TearDown. A sink still connected
    // when the test returns would be released through a dead pointer, so the connections are ended
    // first.
    EXPECT_EQ(S_OK, point->Unadvise(c2));
    EXPECT_EQ(S_OK, point->Unadvise(c3));
    EXPECT_EQ(0u, second.m_refs);

    Sink deaf([](DISPID, DISPPARAMS*, VARIANT*) { return S_OK; });
    IUnknown* notASink = nullptr;
    // The control is a valid COM object without the event interface, so Advise has to turn it
    // away.
    ASSERT_EQ(S_OK, m_control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&notASink)));
    // Preset to 7 to show that a refused Advise sets the cookie to zero.
    DWORD cookie = 7;
    EXPECT_EQ(CONNECT_E_CANNOTCONNECT, point->Advise(notASink, &cookie));
    EXPECT_EQ(0u, cookie);
    notASink->Release();
}

TEST_F(TestControl, ASinkMayUnadviseOrCallBackWhileAnEventIsFired)
{
    ComPtr<IConnectionPoint> point = Events();
    DWORD c1 = 0, c2 = 0, c3 = 0;
    ULONG refsDuringCall = 0;
    Sink leaving([&](DISPID, DISPPARAMS*, VARIANT*) {
        // Removes the very sink that is running. Whoever fires the event has to hold a reference
        // during the call, since the connection's own one is dropped here.
        EXPECT_EQ(S_OK, point->Unadvise(c1));
        EXPECT_EQ(S_OK, point->Unadvise(c2)); // the next one too
        return S_OK;
    });
    Sink skipped([&](DISPID, DISPPARAMS*, VARIANT*) { return E_FAIL; });
    // The handler calls back into the control, which is still inside the method that fired.
    Sink calling([&](DISPID, DISPPARAMS*, VARIANT* result) {
        // Zero here shows that the firing loop gave back its reference to the earlier sink as soon
        // as that call returned, and not at the end of the event.
        refsDuringCall = leaving.m_refs;
        ScriptArgs args;
        args.Str(u"inner").Str(u" call");
        return Call(DISPID_TC_CONCAT, args, result);
    });
    // Connection order decides the outcome: leaving runs first and removes skipped before its
    // turn, and calling must still be reached after both entries have become empty.
    ASSERT_EQ(S_OK, point->Advise(&leaving, &c1));
    ASSERT_EQ(S_OK, point->Advise(&skipped, &c2));
    ASSERT_EQ(S_OK, point->Advise(&calling, &c3));
    ScriptArgs args;
    args.I4(1).Str(u"x");
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, Call(DISPID_TC_RAISENOTIFY, args, &result));
    // skipped would have returned E_FAIL; the S_OK comes from calling, the last sink that ran.
    EXPECT_EQ(S_OK, result.lVal);
    EXPECT_EQ(1, leaving.calls);
    EXPECT_EQ(0, skipped.calls);
    EXPECT_EQ(1, calling.calls);
    EXPECT_EQ(0u, refsDuringCall);
    EXPECT_EQ(0u, leaving.m_refs);
    EXPECT_EQ(S_OK, point->Unadvise(c3));
}

TEST_F(TestControl, AnEventIsAnsweredByReferenceOrByItsReturnValue)
{
    ComPtr<IConnectionPoint> point = Events();
    const struct {
        const char* name;
        bool byReference;
        bool byReturn;
        HRESULT hr;
        const char16_t* answer;
    } cases[] = {
        {"by reference", true, false, S_OK, u"ref:Why?"},
        {"by return value", false, true, S_OK, u"ret:Why?"},
        {"both: the return value wins", true, true, S_OK, u"ret:Why?"},
        {"no answer", false, false, E_FAIL, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sink answering([&](DISPID id, DISPPARAMS* p, VARIANT* result) {
            EXPECT_EQ(DISPID_TCE_ASK, id);
            // The last parameter stands at index 0: a reference to a BSTR that is null on entry,
            // so a handler can store its answer without freeing anything.
            EXPECT_EQ(VT_BSTR | VT_BYREF, p->rgvarg[0].vt);
            EXPECT_EQ(nullptr, *p->rgvarg[0].pbstrVal);
            const std::u16string question = Text(p->rgvarg[1].bstrVal);
            if (c.byReference)
                *p->rgvarg[0].pbstrVal = SysAllocString((u"ref:" + question).c_str());
            // Answers through the return value, as a script function would. When both ways are
            // used, this one must win over the string stored by reference.
            if (c.byReturn && result != nullptr) {
                result->vt = VT_BSTR;
                result->bstrVal = SysAllocString((u"ret:" + question).c_str());
            }
            return S_OK;
        });
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, point->Advise(&answering, &cookie));
        ScriptArgs args;
        args.Str(u"Why?");
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(c.hr, Call(DISPID_TC_RAISEASK, args, &result));
        // In the case without an answer the result may hold no string at all; null is passed then,
        // and Text is expected to give an empty string for it.
        EXPECT_EQ(std::u16string(c.answer), Text(result.vt == VT_BSTR ? result.bstrVal : nullptr));
        VariantClear(&result);
        // answering ends with this round of the loop, so it has to be disconnected here and the
        // next case starts with no sinks.
        EXPECT_EQ(S_OK, point->Unadvise(cookie));
    }
}

// An outer object that aggregates the control, as a container's wrapper does.
class Outer final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // The outer object answers for IUnknown itself, because that pointer is the identity of
        // the whole aggregate. Other interfaces come from the control inside.
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return m_inner->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    // Holds the control's own IUnknown, the one that counts separately from the outer object. It
    // has to be released by hand because Outer has no destructor that does it.
    IUnknown* m_inner = nullptr;
    // Starts at 1 for the test's own hold, so a value above 1 shows references taken by the
    // aggregated control.
    ULONG m_refs = 1;
};

TEST_F(TestControl, TheControlCanBeAggregated)
{
    Outer outer;
    // An aggregating caller may ask for IUnknown and nothing else at creation, since it needs the
    // separate inner IUnknown to control the object's lifetime. Asking for IDispatch is refused.
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              CoCreateInstance(CLSID_TestControl, &outer, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&outer.m_inner)));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestControl, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&outer.m_inner)));
    // Creation must not leave a reference on the outer object. Outer and inner would otherwise
    // keep each other alive.
    EXPECT_EQ(1u, outer.m_refs);
    {
        ComPtr<IDispatch> dispatch;
        ASSERT_EQ(S_OK, outer.QueryInterface(IID_IDispatch, dispatch.PutVoid()));
        EXPECT_EQ(2u, outer.m_refs); // the inner interface counts on the outer object
        // COM requires that IUnknown, asked for through any interface of an object, gives the same
        // pointer. For an aggregate that is the outer object's.
        IUnknown* identity = nullptr;
        ASSERT_EQ(S_OK,
                  dispatch->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
        EXPECT_EQ(static_cast<IUnknown*>(&outer), identity);
        identity->Release();
        ScriptArgs args;
        args.I4(20).I4(22);
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(S_OK, dispatch->Invoke(DISPID_TC_ADD, IID_NULL, 0, DISPATCH_METHOD, args.Params(),
                                         &result, nullptr, nullptr));
        EXPECT_EQ(42, result.lVal);
    }
    EXPECT_EQ(1u, outer.m_refs);
    EXPECT_EQ(S_FALSE, CanUnloadNow());
    // Zero means this was the last reference and the inner control is gone. TearDown's unload
    // check would fail if it were still alive.
    EXPECT_EQ(0u, outer.m_inner->Release());
}

TEST_F(TestControl, ObjectSafetyOptions)
{
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(S_OK, m_control->QueryInterface(IID_IObjectSafety, safety.PutVoid()));
    DWORD supported = 0, enabled = 0;
    ASSERT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
    // 3 stands for the two option bits, 1 and 2, together.
    EXPECT_EQ(3u, supported);
    EXPECT_EQ(0u, enabled);
    // The rows build on each other: mask 3 with set 3 turns both bits on, then mask 2 with set 0
    // clears the second and leaves 1. The two failing rows must change nothing, so 1 is read back
    // at the end. The second row goes through another interface, yet IDispatch shows its effect,
    // so the options belong to the object as a whole.
    const struct {
        const char* name;
        const IID* iid;
        DWORD mask;
        DWORD set;
        HRESULT hr;
    } cases[] = {
        {"both options", &IID_IDispatch, 3, 3, S_OK},
        {"one cleared", &IID_IPersistPropertyBag, 2, 0, S_OK},
        {"an option outside the two", &IID_IDispatch, 4, 4, E_FAIL},
        {"an interface the control lacks", &IID_IClassFactory, 1, 1, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hr, safety->SetInterfaceSafetyOptions(*c.iid, c.mask, c.set));
    }
    ASSERT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
    EXPECT_EQ(1u, enabled);
    EXPECT_EQ(E_NOINTERFACE,
              safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled));
}

TEST_F(TestControl, TheControlSeesItsContainersCom)
{
    ScriptArgs none;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, Call(DISPID_TC_COMSTATE, none, &result));
    // SetUp has already started COM on this thread, and S_FALSE is what a further CoInitialize
    // gives in that state.
    EXPECT_EQ(S_FALSE, result.lVal);
    ScriptArgs progId;
    progId.Str(kTestHelperProgID);
    // Two results are involved: Invoke reports whether the method was called, and lVal holds the
    // HRESULT of the creation inside the control.
    ASSERT_EQ(S_OK, Call(DISPID_TC_CREATEBYPROGID, progId, &result));
    EXPECT_EQ(S_OK, result.lVal);

    // Without COM on the calling thread, the control's own creation fails as on Windows.
    std::thread([&] {
        VARIANT inner;
        VariantInit(&inner);
        ScriptArgs args;
        args.Str(kTestHelperProgID);
        // The control is called directly through its pointer, so Invoke itself succeeds even here.
        // The missing COM shows in the inner result alone.
        EXPECT_EQ(S_OK, Call(DISPID_TC_CREATEBYPROGID, args, &inner));
        EXPECT_EQ(CO_E_NOTINITIALIZED, inner.lVal);
    }).join();
}

// A page's param elements.
class Bag final : public IPropertyBag {
public:
    // Returns the pointer without counting, which fits the fixed reference counts below: the bag
    // lives on the test's stack and nobody's Release destroys it.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown || riid == IID_IPropertyBag ? this : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // The caller sets the type it wants in pVar->vt before the call, and the stored text is
    // converted to it. Text that doesn't convert gives the conversion's error, and a name not in
    // the list gives E_INVALIDARG.
    HRESULT Read(LPCOLESTR name, VARIANT* pVar, IErrorLog*) override
    {
        for (const auto& [key, value] : values) {
            // The comparison is exact, including case, so the names in values must be spelled as
            // the control asks for them.
            if (key != name) continue;
            VARIANT text;
            VariantInit(&text);
            text.vt = VT_BSTR;
            text.bstrVal = SysAllocString(value.c_str());
            HRESULT hr = VariantChangeType(pVar, &text, 0, pVar->vt);
            VariantClear(&text);
            return hr;
        }
        return E_INVALIDARG;
    }
    HRESULT Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    std::vector<std::pair<std::u16string, std::u16string>> values;
};

TEST_F(TestControl, PropertyBagValuesKeepTheirDefaultsWhenMissingOrBad)
{
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, m_control->QueryInterface(IID_IPersistPropertyBag, persist.PutVoid()));
    Bag bag;
    // One value is good, one can't become a number, and one has to be converted from text to a
    // boolean.
    bag.values = {{u"caption", u"Seal"}, {u"count", u"not a number"}, {u"enabled", u"false"}};
    ASSERT_EQ(S_OK, persist->Load(&bag, nullptr));
    ScriptArgs none;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(S_OK, Call(DISPID_TC_LOADED, none, &result, nullptr, DISPATCH_PROPERTYGET));
    // count shows the control's default of 7, and Load still succeeded: a bad value neither fails
    // the load nor stops the properties after it.
    EXPECT_EQ(u"caption=Seal;count=7;enabled=false", Text(result.bstrVal));
    VariantClear(&result);
}

TEST_F(TestControl, ADispatchOnlyObjectAndTheModuleLock)
{
    ScriptArgs args;
    args.I4(40);
    VARIANT helper;
    VariantInit(&helper);
    ASSERT_EQ(S_OK, Call(DISPID_TC_MAKEHELPER, args, &helper));
    ASSERT_EQ(VT_DISPATCH, helper.vt);
    // Borrowed from the VARIANT without a reference of its own, so it is valid until helper is
    // cleared.
    IDispatch* object = helper.pdispVal;
    ScriptArgs two;
    two.I4(2);
    VARIANT value;
    VariantInit(&value);
    // The helper was made with 40, and adding 2 gives 42. The conversion to text below then reads
    // the same number from the object.
    ASSERT_EQ(S_OK, object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, two.Params(), &value, nullptr,
                                   nullptr));
    EXPECT_EQ(42, value.lVal);
    // An object converts to a number through its value property.
    ASSERT_EQ(S_OK, VariantChangeType(&value, &helper, 0, VT_BSTR));
    EXPECT_EQ(u"42", Text(value.bstrVal));
    VariantClear(&value);
    void* p = nullptr;
    // The helper offers IDispatch but not the control's own interface.
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(IID_ITestControl, &p));

    // With the control released, the helper is the one object left, so the next check depends on
    // it alone.
    m_control = ComPtr<IDispatch>();
    EXPECT_EQ(S_FALSE, CanUnloadNow()); // the helper holds the module
    VariantClear(&helper);
    EXPECT_EQ(S_OK, CanUnloadNow());

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TestControl, CLSCTX_INPROC_SERVER, nullptr,
                                     IID_IClassFactory, factory.PutVoid()));
    // A class factory held by a client keeps the module in use just as an object does.
    EXPECT_EQ(S_FALSE, CanUnloadNow());
    // The lock has to outlast the factory it was set through: after the release below, it alone
    // keeps the module from being unloadable.
    factory->LockServer(TRUE);
    factory = ComPtr<IClassFactory>();
    EXPECT_EQ(S_FALSE, CanUnloadNow());
    // Unlocking needs a factory again. The lock count belongs to the module, so a newly fetched
    // factory can take back what the earlier one set.
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TestControl, CLSCTX_INPROC_SERVER, nullptr,
                                     IID_IClassFactory, factory.PutVoid()));
    factory->LockServer(FALSE);
    factory = ComPtr<IClassFactory>();
    EXPECT_EQ(S_OK, CanUnloadNow());
}

TEST_F(TestControl, ProgIdsAndTheModuleEntryPoint)
{
    CLSID clsid;
    EXPECT_EQ(S_OK, CLSIDFromProgID(kTestControlCurrentProgID, &clsid)); // through CurVer
    EXPECT_TRUE(clsid == CLSID_TestControl);
    // CLSIDFromString takes a ProgID as well as the braced form of a class id.
    EXPECT_EQ(S_OK, CLSIDFromString(kTestHelperProgID, &clsid));
    EXPECT_TRUE(clsid == CLSID_TestHelper);
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"Zelvane.None", &clsid));
    // The backslash would turn the name into a path inside HKCR. It must be refused as a ProgID
    // and not looked up as a key.
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"CLSID\\x", &clsid));
    auto attachCount =
        reinterpret_cast<ULONG (*)()>(GetProcAddress(s_module, "TestControlAttachCount"));
    ASSERT_NE(nullptr, attachCount);
    // Each SetUp goes through the loader again by creating a control, but the suite's handle has
    // kept the library loaded all along. Its entry point must therefore have run for attachment
    // just once.
    EXPECT_EQ(1u, attachCount());
}

} // namespace
