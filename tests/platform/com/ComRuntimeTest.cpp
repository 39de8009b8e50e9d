/*
 * Exercises the COM runtime through its public calls: GUID text in both directions, initialisation
 * counts, class lookup and creation, error info and the task allocator. Initialisation and error
 * info belong to a thread, so OnFreshThread gives a lambda a thread whose state starts empty and
 * ends with it. Inside such a lambda an object can be created after CoInitialize succeeds, and its
 * pointers are released before CoUninitialize. The registration test follows a class through its
 * whole life: factory, cookie, instance, revocation, and last a check that nothing still holds the
 * module.
 */
#include "platform/com/ComApi.h"
#include "platform/com/ComObject.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// Runs body on a new thread, so that it starts without COM, and waits for it.
template <class F> void OnFreshThread(F body)
{
    // Joining before the return is what lets a body capture the caller's locals by reference. A
    // failed ASSERT inside the body leaves just the lambda, so the calling test still goes on
    // after the join.
    std::thread(body).join();
}

std::u16string GuidText(const GUID& guid)
{
    // The text is 2 braces, 32 digits and 4 dashes, 38 characters, and the terminator makes 39.
    // StringFromGUID2 returns the count with the terminator, hence the same number below.
    OLECHAR buf[39];
    EXPECT_EQ(39, StringFromGUID2(guid, buf, 39));
    return buf;
}

TEST(GuidText, RoundTrips)
{
    // The zero GUID shows that leading zeros are written out, the last row that every field takes
    // its full width.
    const struct {
        const char16_t* text;
        GUID guid;
    } cases[] = {
        {u"{00000000-0000-0000-C000-000000000046}", IID_IUnknown},
        {u"{00020400-0000-0000-C000-000000000046}", IID_IDispatch},
        {u"{B196B286-BAB4-101A-B69C-00AA00341D07}", IID_IConnectionPoint},
        {u"{CB5BDC81-93C1-11CF-8F20-00805F2CD064}", IID_IObjectSafety},
        {u"{00000000-0000-0000-0000-000000000000}", GUID_NULL},
        {u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
         {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
    };
    for (const auto& c : cases) {
        // The range constructor narrows the 38 characters one at a time, which loses nothing
        // because they are ASCII.
        SCOPED_TRACE(std::string(c.text, c.text + 38));
        CLSID parsed;
        ASSERT_EQ(S_OK, CLSIDFromString(c.text, &parsed));
        EXPECT_TRUE(parsed == c.guid);
        EXPECT_EQ(c.text, GuidText(c.guid));
        IID iid;
        ASSERT_EQ(S_OK, IIDFromString(c.text, &iid));
        EXPECT_TRUE(iid == c.guid);
        // StringFromIID allocates the text itself and passes ownership to the caller, who must
        // give it back with CoTaskMemFree.
        LPOLESTR text = nullptr;
        ASSERT_EQ(S_OK, StringFromIID(c.guid, &text));
        EXPECT_EQ(c.text, std::u16string(text));
        CoTaskMemFree(text);
    }
    // Lower-case digits are read too; the text written is upper case.
    CLSID lower;
    ASSERT_EQ(S_OK, CLSIDFromString(u"{b196b286-bab4-101a-b69c-00aa00341d07}", &lower));
    EXPECT_TRUE(lower == IID_IConnectionPoint);
}

TEST(GuidText, BadFormsAreRefused)
{
    // CLSIDFromString takes program names as well as braced GUIDs, so the body initialises COM
    // before trying text that may be looked up as a name. The last entry is such a name, and an
    // unregistered one gives the same error as a damaged GUID.
    OnFreshThread([] {
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        const char16_t* bad[] = {
            u"B196B286-BAB4-101A-B69C-00AA00341D07",    // no braces
            u"{B196B286-BAB4-101A-B69C-00AA00341D07",   // no closing brace
            u"{B196B286-BAB4-101A-B69C-00AA00341D0}",   // short
            u"{B196B286-BAB4-101A-B69C-00AA00341D077}", // long
            u"{B196B286-BAB4-101A-B69C-00AA00341D0G}",  // not hex
            u"{B196B286BAB4-101A-B69C-00AA00341D07A}",  // dash moved
            u"{B196B286-BAB4-101A-B69C-00AA00341D07}x", // trailing text
            u"{}",
            u"",
            u"No.Such.ProgID",
        };
        for (const char16_t* text : bad) {
            SCOPED_TRACE(std::u16string(text).size());
            // Starts as a real id, so that the comparison with CLSID_NULL proves the failed call
            // cleared the output and did not merely leave it alone.
            CLSID clsid = IID_IDispatch;
            EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(text, &clsid));
            EXPECT_TRUE(clsid == CLSID_NULL);
        }
        CoUninitialize();
    });
    // One short of the 39 needed: the characters would fit but the terminator would not, and the
    // answer is 0 instead of a cut-off text.
    OLECHAR small[38];
    EXPECT_EQ(0, StringFromGUID2(IID_IUnknown, small, 38));
}

TEST(CoCreateGuid, GivesDistinctVersion4Guids)
{
    GUID a, b;
    ASSERT_EQ(S_OK, CoCreateGuid(&a));
    ASSERT_EQ(S_OK, CoCreateGuid(&b));
    EXPECT_FALSE(a == b);
    // The top four bits of Data3 hold the version and the top two bits of Data4[0] the variant,
    // binary 10. A first byte of 0xA7 passes, since 0xA7 & 0xC0 is 0x80; 0xC7 would give 0xC0 and
    // fail.
    EXPECT_EQ(0x4000, a.Data3 & 0xF000);
    EXPECT_EQ(0x80, a.Data4[0] & 0xC0);
    GUID back;
    ASSERT_EQ(S_OK, IIDFromString(GuidText(a).c_str(), &back));
    EXPECT_TRUE(back == a);
    EXPECT_EQ(E_INVALIDARG, CoCreateGuid(nullptr));
}

TEST(CoInitializeEx, CountsPerThreadAndKeepsTheModel)
{
    // The expected type follows the first call in every row, whatever the second one asks for.
    // Extra flags do not count as a change of model.
    const struct {
        const char* name;
        DWORD first;
        DWORD second;
        HRESULT secondResult;
        APTTYPE type;
    } cases[] = {
        {"apartment twice", COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED, S_FALSE,
         APTTYPE_STA},
        {"multithreaded twice", COINIT_MULTITHREADED, COINIT_MULTITHREADED, S_FALSE, APTTYPE_MTA},
        {"apartment, then multithreaded", COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED,
         RPC_E_CHANGED_MODE, APTTYPE_STA},
        {"multithreaded, then apartment", COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED,
         RPC_E_CHANGED_MODE, APTTYPE_MTA},
        {"apartment, then with extra flags", COINIT_APARTMENTTHREADED,
         COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE, APTTYPE_STA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new thread for each row, because a count or model left by the row before would change
        // the first answers.
        OnFreshThread([&] {
            APTTYPE type;
            APTTYPEQUALIFIER qualifier;
            EXPECT_EQ(CO_E_NOTINITIALIZED, CoGetApartmentType(&type, &qualifier));
            EXPECT_EQ(S_OK, CoInitializeEx(nullptr, c.first));
            EXPECT_EQ(c.secondResult, CoInitializeEx(nullptr, c.second));
            // A refused change leaves the model and the count as they were.
            ASSERT_EQ(S_OK, CoGetApartmentType(&type, &qualifier));
            EXPECT_EQ(c.type, type);
            // S_FALSE is a success and adds to the count, so it needs its own CoUninitialize,
            // after which the first one still holds. RPC_E_CHANGED_MODE adds nothing; balancing it
            // here would end COM on the thread too early.
            if (SUCCEEDED(c.secondResult)) {
                CoUninitialize();
                EXPECT_EQ(S_OK, CoGetApartmentType(&type, &qualifier));
            }
            CoUninitialize();
            EXPECT_EQ(CO_E_NOTINITIALIZED, CoGetApartmentType(&type, &qualifier));
            // An extra uninitialise changes nothing.
            CoUninitialize();
            // S_OK, not S_FALSE or RPC_E_CHANGED_MODE, shows that the count is back at zero and
            // the first model forgotten, even in the rows where this model was refused before.
            EXPECT_EQ(S_OK, CoInitializeEx(nullptr, c.second));
            CoUninitialize();
        });
    }
    // The reserved pointer must be null and unknown flag bits are refused. Neither call
    // initialises the thread, so neither is balanced by CoUninitialize.
    EXPECT_EQ(E_INVALIDARG, CoInitializeEx(reinterpret_cast<LPVOID>(1), COINIT_MULTITHREADED));
    EXPECT_EQ(E_INVALIDARG, CoInitializeEx(nullptr, 0x100));
}

TEST(CoCreateInstance, NeedsCoInitializeAndAKnownClass)
{
    const CLSID unknown = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
    OnFreshThread([&] {
        // Starts as a junk non-null pointer to prove that a failing CoCreateInstance sets its
        // output to null.
        IUnknown* p = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown,
                                                        reinterpret_cast<void**>(&p)));
        EXPECT_EQ(nullptr, p);
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        // The same call now gets as far as looking for the class. The two errors show that the
        // thread's state is checked before the class id.
        EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown,
                                                        reinterpret_cast<void**>(&p)));
        CoUninitialize();
    });
}

// A class of the program itself, registered for the process.
class CBuiltin : public zelvane::com::ComObjectRoot, public IPersist {
public:
    static constexpr bool kAggregatable = false;
    static const zelvane::com::InterfaceEntry* Interfaces()
    {
        // Static because the caller receives a bare pointer that must stay valid after the return.
        // The empty entry closes the table.
        static const zelvane::com::InterfaceEntry table[] = {
            zelvane::com::Entry<CBuiltin, IPersist>(IID_IPersist), {}};
        return table;
    }
    // Answers with an id other than the one the class is registered under, so the test can tell
    // that this very method ran.
    HRESULT GetClassID(CLSID* p) override
    {
        *p = IID_IDispatch;
        return S_OK;
    }
};

TEST(CoRegisterClassObject, ProcessClassesComeBeforeTheRegistry)
{
    const CLSID clsid = {0xABCDEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    OnFreshThread([&] {
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        const zelvane::com::ClassEntry entry = zelvane::com::Class<CBuiltin>(clsid);
        IUnknown* pFactory = nullptr;
        ASSERT_EQ(S_OK, entry.getClassObject(IID_IUnknown, reinterpret_cast<void**>(&pFactory)));
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, CoRegisterClassObject(clsid, pFactory, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &cookie));
        // The registration keeps its own reference to the factory, so this one can go before the
        // class is used.
        pFactory->Release();
        IPersist* pPersist = nullptr;
        ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                                         reinterpret_cast<void**>(&pPersist)));
        CLSID answer;
        EXPECT_EQ(S_OK, pPersist->GetClassID(&answer));
        EXPECT_TRUE(answer == IID_IDispatch);
        // IDispatch is not in the interface table, even though GetClassID answers with its id.
        // pFactory was released above and serves here just as a place for the output.
        EXPECT_EQ(E_NOINTERFACE,
                  pPersist->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pFactory)));
        pPersist->Release();
        EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
        // A cookie is good for one revocation; the second finds nothing under it.
        EXPECT_EQ(E_INVALIDARG, CoRevokeClassObject(cookie));
        // With the registration gone the lookup goes on and finds no other entry for this id,
        // which shows that the instance above came from the process's own table.
        EXPECT_EQ(REGDB_E_CLASSNOTREG,
                  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                                   reinterpret_cast<void**>(&pPersist)));
        CoUninitialize();
    });
    // Asked after the thread has been joined, when the instance, the factory and the registration
    // should all have let go; a leaked reference would show here.
    EXPECT_EQ(S_OK, zelvane::com::CanUnloadModule());
}

TEST(ErrorInfo, IsHandedOverOncePerThread)
{
    ICreateErrorInfo* pCreate = nullptr;
    ASSERT_EQ(S_OK, CreateErrorInfo(&pCreate));
    // Not const, because SetDescription takes a pointer to writable characters.
    std::u16string text = u"it broke";
    pCreate->SetDescription(text.data());
    IErrorInfo* pInfo = nullptr;
    ASSERT_EQ(S_OK, pCreate->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&pInfo)));
    pCreate->Release();
    EXPECT_EQ(S_OK, SetErrorInfo(0, pInfo));
    // The thread's error slot holds its own reference from SetErrorInfo, so the object outlives
    // both of the test's pointers.
    pInfo->Release();

    OnFreshThread([] {
        IErrorInfo* pOther = nullptr;
        EXPECT_EQ(S_FALSE, GetErrorInfo(0, &pOther)); // another thread's error is not seen
    });
    IErrorInfo* pGot = nullptr;
    // GetErrorInfo hands the slot's reference to the caller and empties the slot, which is why the
    // second call below gives S_FALSE and null.
    ASSERT_EQ(S_OK, GetErrorInfo(0, &pGot));
    BSTR description = nullptr;
    EXPECT_EQ(S_OK, pGot->GetDescription(&description));
    EXPECT_EQ(text, std::u16string(description));
    SysFreeString(description);
    pGot->Release();
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &pGot));
    EXPECT_EQ(nullptr, pGot);
}

TEST(CoTaskMem, AllocatesReallocatesAndFrees)
{
    auto* p = static_cast<char*>(CoTaskMemAlloc(4));
    ASSERT_NE(nullptr, p);
    std::memcpy(p, "abc", 4);
    // Growing may move the block, so the old pointer is replaced by the result. The four bytes
    // written, terminator included, must come along.
    p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("abc", p);
    CoTaskMemFree(p);
    // Freeing null is allowed and does nothing.
    CoTaskMemFree(nullptr);
}

} // namespace
