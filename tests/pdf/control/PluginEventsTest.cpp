// The events the callback table raises on the control, as two connected sinks see them: order,
// argument order and types, the answers NotifySignHash and NotifyPreRemoveSignature take, and
// the trace line of each sink's call.
#include "pdf/control/PluginEvents.h"

#include "pdf/control/AxPDFViewer.h"
#include "pdf/control/ControlHook.h"
#include "pdf/control/ControlParams.h"
#include "pdf/control/ErrorDescription.h"
#include "pdf/signing/PluginCallbackTable.h"
#include "pdf/signing/SignatureHandlers.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/core/StringConv.h"
#include "platform/loader/LibLoader.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/resources/Resources.h"
#include "tests/support/TraceCapture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// What a sink does with an event: its result, and an answer by return value and by out.
struct Answer {
    // Returned from Invoke after the answers are written, so a sink can supply a value and fail in
    // the same call.
    HRESULT hr = S_OK;
    const char16_t* ret = nullptr; // NotifySignHash's return value
    const char16_t* out = nullptr; // NotifySignHash's out-string
    int retBool = -1;              // NotifyPreRemoveSignature's return value (-1: none)
    int outBool = -1;              // its out-bool (-1: left)
};

// A connected sink that writes down what it is called with and then replies as its answer says.
// The tests change the answer between calls, and a default Answer succeeds without supplying
// anything.
class Sink final : public IDispatch {
public:
    // The log is held by reference, so two sinks given the same vector leave one sequence that
    // shows which of them was called first.
    Sink(std::vector<std::string>& log, const char* name) : m_log(log), m_name(name) {}
    Answer answer;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // The event interface is a dispinterface, with no vtable methods beyond those of
        // IDispatch, so one pointer serves all three IDs.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IAxPDFViewerEvents) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    // Only counts and never deletes, because the sink is a member of the test fixture and not a
    // heap object.
    ULONG Release() override { return --m_refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                   UINT*) override
    {
        std::string entry = m_name + " " + std::to_string(id) + ":";
        // Automation passes arguments in reverse, so walking down from cArgs - 1 to 0 restores the
        // declared order. For event 8, rgvarg[1] holds I4=7 and rgvarg[0] holds the string.
        // Testing before the decrement ends the loop at 0 although UINT cannot go negative.
        for (UINT i = p->cArgs; i-- > 0;) // first parameter last in the block
            entry += " " + Describe(p->rgvarg[i]);
        // Logged before any answer is written, so the entry shows a by-reference argument as it
        // arrived and not as this sink leaves it.
        m_log.push_back(entry);
        if (p->cArgs > 0) {
            // The last declared parameter, which is where these events carry their out-value. The
            // type checks below keep an answer from being written into an event that ends in a
            // plain argument.
            VARIANT& last = p->rgvarg[0];
            // The new BSTR becomes the caller's to free, as COM requires of out-parameters.
            if (answer.out != nullptr && last.vt == (VT_BSTR | VT_BYREF))
                *last.pbstrVal = SysAllocString(answer.out);
            if (answer.outBool >= 0 && last.vt == (VT_BOOL | VT_BYREF))
                *last.pboolVal = answer.outBool != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        }
        // A caller that wants no return value may pass a null result, so that is checked before
        // anything is stored.
        if (result != nullptr && answer.ret != nullptr) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(answer.ret);
        }
        // An Answer should set either ret or retBool, since this block would overwrite the string
        // stored just above.
        if (result != nullptr && answer.retBool >= 0) {
            result->vt = VT_BOOL;
            result->boolVal = answer.retBool != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        }
        return answer.hr;
    }

private:
    // Puts the VARIANT type in front of the value, so an argument with the right value but the
    // wrong type still fails the comparison. Floats get the six decimals of std::to_string: 1.5f
    // reads R4=1.500000.
    static std::string Describe(const VARIANT& v)
    {
        switch (v.vt) {
        case VT_I4: return "I4=" + std::to_string(v.lVal);
        case VT_R4: return "R4=" + std::to_string(v.fltVal);
        // VARIANT_TRUE is -1, so a true argument reads BOOL=-1 and not BOOL=1.
        case VT_BOOL: return "BOOL=" + std::to_string(v.boolVal);
        case VT_BSTR:
            return v.bstrVal == nullptr ? "BSTR=null" : "BSTR=" + Utf16ToUtf8String(v.bstrVal);
        // Tells only whether the caller's string is already set. The reference itself is followed
        // without a check and so must not be null.
        case VT_BSTR | VT_BYREF:
            return std::string("BSTR*=") + (*v.pbstrVal == nullptr ? "null" : "set");
        case VT_BOOL | VT_BYREF: return "BOOL*=" + std::to_string(*v.pboolVal);
        // A type not handled above still leaves its number in the log, where the mismatch can be
        // read.
        default: return "vt" + std::to_string(v.vt);
        }
    }
    std::vector<std::string>& m_log;
    std::string m_name;
    // Starts at one for the fixture's own hold on the sink.
    ULONG m_refs = 1;
};

// Stands in for the control: it owns the connection point and hands it out through
// PluginEventSinks, the one part of it that the events need.
class Host final : public IConnectionPointContainer, public PluginEventHost {
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Constant counts are enough, as the fixture decides how long the host lives.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }
    zelvane::com::ConnectionPoint* PluginEventSinks() override { return &points; }
    // A void pointer loses the base class it came from. The two bases sit at different addresses
    // within Host, so the conversion to PluginEventHost has to come before the one to void*.
    void* Object() { return static_cast<PluginEventHost*>(this); }

    zelvane::com::ConnectionPoint points{this, DIID__IAxPDFViewerEvents};
};

// Members are built in declaration order and destroyed in reverse: the log exists before the sinks
// that refer to it, and the host goes away before the sinks do.
class PluginEvents : public testing::Test {
protected:
    void SetUp() override
    {
        // Both Advise calls overwrite this one variable. TearDown relies instead on cookies being
        // handed out as 1 and 2 in the order of connection.
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, host.points.Advise(&first, &cookie));
        ASSERT_EQ(S_OK, host.points.Advise(&second, &cookie));
    }
    void TearDown() override
    {
        // Disconnects both sinks while they and the host are still alive.
        host.points.Unadvise(1);
        host.points.Unadvise(2);
    }
    std::vector<std::string> log;
    Sink first{log, "first"};
    Sink second{log, "second"};
    Host host;
};

TEST_F(PluginEvents, BothSinksHearEachEventInOrderWithItsArgumentsAndTypes)
{
    void* h = host.Object();
    EXPECT_EQ(S_OK, FireEvent_CommonEvent(h, DISPID_NotifyCtrlReady));
    EXPECT_EQ(S_OK, FireEvent_DragRect(h, 2, 1.5f, 2.5f, 3.5f, 4.5f));
    EXPECT_EQ(S_OK, FireEvent_ClickPoint(h, 3, 10.0f, 20.0f));
    // A null string must arrive as a null BSTR that keeps its string type, not as an empty string
    // or another VARIANT type.
    EXPECT_EQ(S_OK, FireEvent_ClickField(h, nullptr));
    EXPECT_EQ(S_OK, FireEvent_SignatureRemoved(h, u"CN=s", u"CN=i", u"01", u"RSA", u"Sig1"));
    EXPECT_EQ(S_OK, FireEvent_ConfirmSigning(h, 7, u"id-7"));
    // The pairs alternate, so an event has reached both sinks before the next one is raised.
    const std::vector<std::string> expected = {
        "first 1:",
        "second 1:",
        "first 2: I4=2 R4=1.500000 R4=2.500000 R4=3.500000 R4=4.500000",
        "second 2: I4=2 R4=1.500000 R4=2.500000 R4=3.500000 R4=4.500000",
        "first 3: I4=3 R4=10.000000 R4=20.000000",
        "second 3: I4=3 R4=10.000000 R4=20.000000",
        "first 4: BSTR=null",
        "second 4: BSTR=null",
        "first 7: BSTR=CN=s BSTR=CN=i BSTR=01 BSTR=RSA BSTR=Sig1",
        "second 7: BSTR=CN=s BSTR=CN=i BSTR=01 BSTR=RSA BSTR=Sig1",
        "first 8: I4=7 BSTR=id-7",
        "second 8: I4=7 BSTR=id-7",
    };
    EXPECT_EQ(expected, log);
}

// Only the second sink answers, so these rows also show that a silent first sink does not end the
// search for a signature.
TEST_F(PluginEvents, NotifySignHashIsAnsweredByReturnValueOrOutAndTheReturnValueWins)
{
    const struct {
        const char* name;
        const char16_t* ret;
        const char16_t* out;
        HRESULT expected;
        // Null means that no signature comes back. In the last row both sinks succeed without
        // answering, and the call then fails with its own code.
        const char* signature;
    } cases[] = {
        {"by return value", u"MIIret", nullptr, S_OK, "MIIret"},
        {"by out", nullptr, u"MIIout", S_OK, "MIIout"},
        {"by both", u"MIIret", u"MIIout", S_OK, "MIIret"},
        {"by none", nullptr, nullptr, static_cast<HRESULT>(0xA0071107), nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The fixture lasts through all the rows, so the log is emptied to make the count of two
        // below apply to a single call.
        log.clear();
        second.answer.ret = row.ret;
        second.answer.out = row.out;
        LPWSTR signature = nullptr;
        EXPECT_EQ(row.expected, FireEvent_SignHash(host.Object(), u"SM2", u"SM3", u"AAAA", TRUE,
                                                   nullptr, &signature));
        // Null is compared separately because a null char pointer cannot be compared with a
        // std::string.
        if (row.signature == nullptr)
            EXPECT_EQ(nullptr, signature);
        else
            EXPECT_EQ(row.signature, signature != nullptr ? Utf16ToUtf8String(signature) : "");
        // The signature comes back as a C heap string, not a BSTR, so it is released with free,
        // which accepts the null of the last row.
        free(signature);
        // An assertion and not an expectation, since log[0] is read next.
        ASSERT_EQ(2u, log.size());
        EXPECT_EQ("first 5: BSTR=SM2 BSTR=SM3 BSTR=AAAA BOOL=-1 BSTR=null BSTR*=null", log[0]);
    }
    // A failing sink's code is returned, and no signature.
    second.answer = Answer{E_ACCESSDENIED, u"MIIret"};
    // The sink offers MIIret along with its failure code, so a null here shows that the failure
    // outranks an answer already given.
    LPWSTR signature = nullptr;
    EXPECT_EQ(E_ACCESSDENIED,
              FireEvent_SignHash(host.Object(), u"SM2", u"SM3", u"AAAA", FALSE, u"p", &signature));
    EXPECT_EQ(nullptr, signature);
}

TEST_F(PluginEvents, EachSinksCallIsTracedWithItsResult)
{
    // Must exist before the event is fired, or the lines would not be captured.
    TraceCapture trace(TRACE_FLAG_INFO);
    second.answer = Answer{E_ACCESSDENIED};
    EXPECT_EQ(E_ACCESSDENIED, FireEvent_ClickField(host.Object(), u"Sig1"));
    const std::string text = trace.Text();
    // The sinks return different codes, S_OK and E_ACCESSDENIED (0x80070005), so each one's line
    // can be found by its result.
    const size_t fired = text.find("FireEventId = 4");
    const size_t one = text.find("FireEvent Invoke(4) HRESULT = 0x00000000");
    const size_t two = text.find("FireEvent Invoke(4) HRESULT = 0x80070005");
    EXPECT_NE(std::string::npos, fired) << text;
    EXPECT_LT(fired, one) << text;
    // A missing line gives npos, the largest size_t. If the first sink's line is missing, this
    // check fails, but a missing second line would pass it, hence the separate check on two.
    EXPECT_LT(one, two) << text;
    EXPECT_NE(std::string::npos, two) << text;
}

// The out-bool counts only when the sink gives no return value, and with neither of them removal
// is refused.
TEST_F(PluginEvents, NotifyPreRemoveSignatureAuthorisesByResultOrByOutBool)
{
    const struct {
        const char* name;
        int retBool;
        int outBool;
        BOOL expected;
    } cases[] = {
        {"no answer", -1, -1, FALSE},
        {"out-bool true", -1, 1, TRUE},
        {"result false wins over out-bool true", 0, 1, FALSE},
        {"result true", 1, -1, TRUE},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Starts from a fresh Answer so that nothing carries over from the previous row.
        second.answer = Answer{};
        second.answer.retBool = row.retBool;
        second.answer.outBool = row.outBool;
        // Neither TRUE nor FALSE, so a result that was written can be told from one left alone.
        // The "no answer" row must turn 7 into FALSE.
        BOOL authorised = 7;
        EXPECT_EQ(S_OK, FireEvent_PreRemoveSignature(host.Object(), u"s", u"i", u"sn", u"alg", u"f",
                                                     &authorised));
        EXPECT_EQ(row.expected, authorised);
    }
    second.answer = Answer{E_FAIL};
    BOOL authorised = 7;
    EXPECT_EQ(E_FAIL, FireEvent_PreRemoveSignature(host.Object(), u"s", u"i", u"sn", u"alg", u"f",
                                                   &authorised));
    EXPECT_EQ(7, authorised); // left unchanged
}

TEST(PluginCallbackSetup, FillsTheEventSlotsAndTheSigningSlot)
{
    // The table is global to the program, so it is put back at the end for other tests. The checks
    // between are expectations, which do not leave the test early and skip that.
    PluginCallbackTable saved = g_PluginCallbackTable;
    // Emptied first, so any slot found filled below was filled by SetupPluginCallback.
    g_PluginCallbackTable = {};
    SetupPluginCallback();
    EXPECT_EQ(reinterpret_cast<void*>(&FireEvent_CommonEvent), g_PluginCallbackTable.pfnSlot0);
    EXPECT_EQ(&FireEvent_SignHash, g_PluginCallbackTable.pfnFireEventSignHash);
    EXPECT_EQ(reinterpret_cast<void*>(&FireEvent_PreRemoveSignature),
              g_PluginCallbackTable.pfnSlot5);
    EXPECT_EQ(reinterpret_cast<void*>(&FireEvent_ConfirmSigning),
              g_PluginCallbackTable.pfnFireEventConfirmSigning);
    EXPECT_NE(nullptr, g_PluginCallbackTable.pfnSignHashPKCS1);
    // The default placing, clicking, removing and confirming handlers fill slots 8 to 13, each
    // under the control's hold.
    for (void* slot :
         {g_PluginCallbackTable.pfnOnButtonSignDocument,
          reinterpret_cast<void*>(g_PluginCallbackTable.pfnOnPlaceSignature),
          reinterpret_cast<void*>(g_PluginCallbackTable.pfnOnClickSignature),
          g_PluginCallbackTable.pfnOnClickBlankSignature, g_PluginCallbackTable.pfnSlot12,
          g_PluginCallbackTable.pfnSignatureHandler13})
        EXPECT_NE(nullptr, slot);
    g_PluginCallbackTable = saved;
}

// A page's params as a container hands them over: each converted to the type asked for.
class Bag final : public IPropertyBag {
public:
    // Frees the strings that Text allocated. The bag owns its values, and Read converts into the
    // caller's VARIANT without giving them away.
    ~Bag()
    {
        for (auto& [name, value] : m_values)
            VariantClear(&value);
    }
    void Text(const char16_t* name, const char16_t* text)
    {
        VARIANT& v = m_values[name];
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(text);
    }
    void Int(const char16_t* name, int value)
    {
        VARIANT& v = m_values[name];
        v.vt = VT_I4;
        v.lVal = value;
    }
    void Bool(const char16_t* name, bool value)
    {
        VARIANT& v = m_values[name];
        v.vt = VT_BOOL;
        v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Read(LPCOLESTR name, VARIANT* pVar, IErrorLog*) override
    {
        // Names must match exactly, including case.
        auto it = m_values.find(name);
        // An absent param fails without touching the caller's VARIANT, which is how the empty bag
        // leads to the defaults.
        if (it == m_values.end()) return E_INVALIDARG;
        // On entry pVar->vt names the type wanted, so the caller must set it first. Text "-1" read
        // as VT_BOOL becomes VARIANT_TRUE, while text that cannot be converted returns an error.
        return VariantChangeType(pVar, &it->second, 0, pVar->vt);
    }
    HRESULT Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

private:
    std::map<std::u16string, VARIANT> m_values;
};

TEST(ControlParamsFromTheBag, DefaultsConversionsAndPolicies)
{
    {
        Bag none;
        const ControlParams p = ReadControlParams(&none, nullptr);
        // With no params the toolbar is shown, while the other settings checked here are zero or
        // FALSE.
        EXPECT_EQ(TRUE, p.bShowToolbar);
        EXPECT_EQ(0u, p.uSaveAsFlags);
        EXPECT_EQ(0u, p.uPrintFlags);
        EXPECT_EQ(FALSE, p.bEnableCueBanner);
        EXPECT_EQ(0, p.nSidebarPolicy);
        EXPECT_EQ(0, p.nRemoveSignaturePolicy);
        EXPECT_EQ(FALSE, p.bEnableCopyContent);
    }
    const struct {
        const char16_t* text;
        // Both "0" and "false" hide the toolbar. "yes" leaves it shown, which is also the result
        // when the param is absent.
        BOOL shown;
    } toolbar[] = {{u"0", FALSE}, {u"-1", TRUE}, {u"yes", TRUE}, {u"false", FALSE}};
    for (const auto& row : toolbar) {
        SCOPED_TRACE(Utf16ToUtf8String(row.text));
        Bag bag;
        bag.Text(u"showToolbar", row.text);
        EXPECT_EQ(row.shown, ReadControlParams(&bag, nullptr).bShowToolbar);
    }
    Bag bag;
    // A sidebar policy of 5 is not kept and reads back as 0, the default, whereas 2 is accepted
    // for signature removal.
    bag.Int(u"enableSidebar", 5);
    bag.Int(u"enableRemoveSignature", 2);
    // Turning this off sets a bit in the save-as flags and leaves the print flags at 0.
    bag.Bool(u"showSaveAs", false);
    bag.Text(u"enableCopyContent", u"-1");
    const ControlParams p = ReadControlParams(&bag, nullptr);
    EXPECT_EQ(0, p.nSidebarPolicy);
    EXPECT_EQ(2, p.nRemoveSignaturePolicy);
    EXPECT_EQ(32u, p.uSaveAsFlags);
    EXPECT_EQ(0u, p.uPrintFlags);
    EXPECT_EQ(TRUE, p.bEnableCopyContent);
}

std::u16string TextOf(HWND hwnd)
{
    // Room for 63 characters and the terminator; longer text would be cut. Zeroing makes an empty
    // or failed read return an empty string.
    WCHAR buf[64] = {0};
    GetWindowTextW(hwnd, buf, 64);
    return buf;
}

TEST(ControlBackspaceRepair, TheBoxesGetTheCharacterAndTheKeyDownIsVoided)
{
    HWND find = CreateWindowExW(0, u"Edit", u"abc", WS_POPUP, 0, 0, 100, 20, nullptr, nullptr,
                                nullptr, nullptr);
    HWND page = CreateWindowExW(0, u"Edit", u"12", WS_POPUP, 0, 0, 100, 20, nullptr, nullptr,
                                nullptr, nullptr);
    HWND other = CreateWindowExW(0, u"Edit", u"xyz", WS_POPUP, 0, 0, 100, 20, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(nullptr, find);
    ASSERT_NE(nullptr, page);
    ASSERT_NE(nullptr, other);
    // The caret goes to the end of each box, because a backspace with the caret at the start
    // deletes nothing.
    SendMessageW(find, EM_SETSEL, 3, 3);
    SendMessageW(page, EM_SETSEL, 2, 2);
    SendMessageW(other, EM_SETSEL, 3, 3);

    // Filled in as a message just taken from the queue. The nonzero lParam lets the clearing of
    // that field be seen below.
    MSG msg{page, WM_KEYDOWN, VK_BACK, 0x000E0001, 0, {}};
    RepairBackspace(PM_REMOVE, &msg, find, page);
    // No message loop runs here, so the box must have handled the character before RepairBackspace
    // returned. "12" with the caret at 2 becomes "1".
    EXPECT_EQ(u"1", TextOf(page));
    EXPECT_EQ(nullptr, msg.hwnd);
    // Message 0 is WM_NULL, so passing the voided message on for dispatch does nothing more.
    EXPECT_EQ(0u, msg.message);
    EXPECT_EQ(0u, msg.wParam);
    EXPECT_EQ(0, msg.lParam);

    // Left alone: a peek, another key, a key-up, another window.
    const struct {
        // Each row differs in one respect from a backspace key-down removed from the queue for one
        // of the two boxes. A peeked message stays queued and will be seen again, so acting on it
        // as well would delete two characters.
        const char* name;
        WPARAM remove;
        MSG msg;
    } untouched[] = {
        {"peeked", PM_NOREMOVE, {find, WM_KEYDOWN, VK_BACK, 1, 0, {}}},
        {"another key", PM_REMOVE, {find, WM_KEYDOWN, 'A', 1, 0, {}}},
        {"key-up", PM_REMOVE, {find, WM_KEYUP, VK_BACK, 1, 0, {}}},
        {"another window", PM_REMOVE, {other, WM_KEYDOWN, VK_BACK, 1, 0, {}}},
    };
    for (const auto& row : untouched) {
        SCOPED_TRACE(row.name);
        // Works on a copy, so the row keeps the original values to compare with.
        MSG m = row.msg;
        RepairBackspace(row.remove, &m, find, page);
        EXPECT_EQ(row.msg.hwnd, m.hwnd);
        EXPECT_EQ(row.msg.message, m.message);
        EXPECT_EQ(row.msg.wParam, m.wParam);
    }
    EXPECT_EQ(u"abc", TextOf(find));
    EXPECT_EQ(u"xyz", TextOf(other));
    DestroyWindow(find);
    DestroyWindow(page);
    DestroyWindow(other);
}

// The control's descriptions, from the string tables linked into this program.
TEST(ControlErrorDescription, OwnCodesSystemCodesAndCodesWithoutText)
{
    const struct {
        const char* name;
        // System errors are given in HRESULT form: 0x80070015 wraps Win32 error 21 (0x15), device
        // not ready.
        ErrorCode code;
        LANGID language;
        // The description, a blank line and the code as eight lowercase hex digits. A code without
        // text keeps the breaks and the number, so the result is never empty. System messages
        // bring their own "\r\n", which is why those rows differ.
        std::u16string expected;
    } cases[] = {
        {"own code", static_cast<ErrorCode>(0xA0071605), 1033,
         u"File downloading failed.\n\n(0xa0071605)"},
        {"own code in Chinese", static_cast<ErrorCode>(0xA0071605), 2052,
         u"文件下载失败\n\n(0xa0071605)"},
        {"own code without text", static_cast<ErrorCode>(0xA0071999), 1033, u"\n\n(0xa0071999)"},
        {"window not ready", static_cast<ErrorCode>(0x80070015), 1033,
         u"The device is not ready.\r\n\n(0x80070015)"},
        {"success", 0, 1033, u"The operation completed successfully.\r\n\n(0x00000000)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The description follows the thread's UI language, so this has to come before the call:
        // the same code gives English under 1033 and Chinese under 2052.
        const LANGID saved = SetThreadUILanguage(row.language);
        BSTR text = DescribeControlError(ZelvaneThisModule(), row.code);
        SetThreadUILanguage(saved);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(Utf16ToUtf8String(row.expected), Utf16ToUtf8String(text));
        // The description is a BSTR that belongs to the caller.
        SysFreeString(text);
    }
}

} // namespace
