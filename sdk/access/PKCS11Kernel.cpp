/*
 * Loads PKCS#11 modules, opens sessions on their tokens, and finds, reads, creates and destroys
 * token objects through the module's function list. CkInitialize records a loaded module in one
 * process-wide resource list and hands out a number for it; CkConnect stores the open session in
 * that record. Calls that take a module or session number look the record up there and use its
 * function list, so the order is initialise, connect, work on objects, disconnect, uninitialise.
 * Object searches collect handles first and read attributes afterwards, following a fixed template
 * for the object's class. Errors come back as ErrorCode values and are traced, and results are
 * written to the caller only on success.
 */
#include "sdk/access/PKCS11Kernel.h"

#include "platform/core/LastError.h"
#include "platform/loader/LibLoader.h"
#include "sdk/access/AccessTrace.h"
#include "sdk/codec/TraceHelper.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <new>
#include <numeric>
#include <utility>

// Each function names itself in kFunction; failures are traced under this source name.
#define KERNEL_FAIL(step, reason, code)                                                            \
    TraceFailure(u"PKCS11Kernel", __LINE__, kFunction, step, reason, code)

namespace {

// The reason text traced for a module call that returned anything but CKR_OK; the step name beside
// it tells which call it was.
constexpr WCHAR kModuleCallFailed[] = u"ulRetCode != CKR_OK";

// Attribute templates by object class; the position is the index in the attribute list.
constexpr CK_ATTRIBUTE_TYPE kDataTemplate[] = {
    CKA_CLASS, CKA_TOKEN,       CKA_PRIVATE,   CKA_MODIFIABLE,
    CKA_LABEL, CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE,
};
// The certificate list ends with CKA_CLASS a second time; callers count on its 13 entries.
constexpr CK_ATTRIBUTE_TYPE kCertificateTemplate[] = {
    CKA_CLASS,   CKA_TOKEN,   CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL,         CKA_CERTIFICATE_TYPE,
    CKA_TRUSTED, CKA_SUBJECT, CKA_ID,      CKA_ISSUER,     CKA_SERIAL_NUMBER, CKA_VALUE,
    CKA_CLASS,
};
// ReadObjectData keeps this order in its result, so moving an entry moves the value that callers
// find at a given index.
constexpr CK_ATTRIBUTE_TYPE kPublicKeyTemplate[] = {
    CKA_CLASS,    CKA_TOKEN,   CKA_PRIVATE,      CKA_MODIFIABLE,      CKA_LABEL,
    CKA_KEY_TYPE, CKA_ID,      CKA_START_DATE,   CKA_END_DATE,        CKA_DERIVE,
    CKA_LOCAL,    CKA_SUBJECT, CKA_ENCRYPT,      CKA_VERIFY,          CKA_VERIFY_RECOVER,
    CKA_WRAP,     CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT,
};
// clang-format off
constexpr CK_ATTRIBUTE_TYPE kPrivateKeyTemplate[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
    CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_SUBJECT, CKA_SENSITIVE,
    CKA_SECONDARY_AUTH, CKA_AUTH_PIN_FLAGS, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP,
    CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_MODULUS,
    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
    CKA_EXPONENT_2, CKA_COEFFICIENT,
};
// clang-format on
static_assert(std::size(kDataTemplate) == 8 && kDataTemplate[CK_DATA_VALUE_INDEX] == CKA_VALUE);
// The index constants are used by callers to pick the value out of an attribute list. An entry
// inserted before CKA_VALUE stops the build here instead of making them read another attribute.
static_assert(std::size(kCertificateTemplate) == 13 &&
              kCertificateTemplate[CK_CERTIFICATE_VALUE_INDEX] == CKA_VALUE);
// The key lists have no named index to check, so only their lengths are pinned.
static_assert(std::size(kPublicKeyTemplate) == 19 && std::size(kPrivateKeyTemplate) == 30);

// CkCreateObject's template: it searches with the leading five and creates with all six.
constexpr CK_ULONG kCreateSearchAttributes = 5;
// The sixth attribute is left out of the search, so an object that differs from an existing one
// only there still counts as a duplicate. CkCreateObject takes no count, so its caller must supply
// at least six entries.
constexpr CK_ULONG kCreateAttributes = 6;

// A view of one of the constant tables above; it owns nothing and can be copied freely.
struct ClassTemplate {
    const CK_ATTRIBUTE_TYPE* pTypes;
    size_t nCount;
};

// A class outside these four yields an empty template, not an error: ReadObjectData then succeeds
// with the class set and no attributes.
ClassTemplate TemplateOf(CK_OBJECT_CLASS ulClass)
{
    switch (ulClass) {
    case CKO_DATA: return {kDataTemplate, std::size(kDataTemplate)};
    case CKO_CERTIFICATE: return {kCertificateTemplate, std::size(kCertificateTemplate)};
    case CKO_PUBLIC_KEY: return {kPublicKeyTemplate, std::size(kPublicKeyTemplate)};
    case CKO_PRIVATE_KEY: return {kPrivateKeyTemplate, std::size(kPrivateKeyTemplate)};
    default: return {nullptr, 0};
    }
}

// Items are never removed and stay where they are: a deque never moves its elements.
std::deque<Pkcs11ResourceItem>& ResourceList()
{
    // Built on first use and kept until the process ends. Pointers to items therefore stay valid
    // after CkUninitialize, which empties an item but leaves it in place.
    static std::deque<Pkcs11ResourceItem> list;
    return list;
}

// Lets a unique_ptr own a module handle, so that an early return from CkInitialize unloads the
// library.
struct LibraryCloser {
    void operator()(HINSTANCE__* hModule) const { FreeLibrary(hModule); }
};
using LibraryPtr = std::unique_ptr<HINSTANCE__, LibraryCloser>;

// Finalises an initialised module again unless the load went through.
class FinalizeOnFailure {
public:
    // Create it only after C_Initialize has succeeded, since the destructor calls C_Finalize for
    // any list that is not null.
    explicit FinalizeOnFailure(CK_FUNCTION_LIST_PTR pList) : m_pList(pList) {}
    ~FinalizeOnFailure()
    {
        if (m_pList != nullptr) m_pList->C_Finalize(nullptr);
    }
    // A copy would finalise the same module a second time.
    FinalizeOnFailure(const FinalizeOnFailure&) = delete;
    FinalizeOnFailure& operator=(const FinalizeOnFailure&) = delete;
    // A null pointer tells the destructor that the module stays initialised and that someone else
    // will finalise it.
    void Dismiss() { m_pList = nullptr; }

private:
    CK_FUNCTION_LIST_PTR m_pList;
};

// Sizes a vector without letting an allocation failure escape as an exception.
template <typename T> bool TryAssign(std::vector<T>& v, size_t n)
{
    try {
        // Clearing first makes resize build every element anew, so all n of them start
        // value-initialised: numbers as zero, pointers as null. Without it, elements left from an
        // earlier use would keep their old contents.
        v.clear();
        v.resize(n);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The checks every user of a resource item makes before calling the module.
ErrorCode CheckItem(LPCWSTR kFunction, Pkcs11ResourceItem* pItem, Pkcs11ResourceItem** ppItem)
{
    // The lookups return null for a number they do not know, so a stale or invented handle ends
    // here.
    if (pItem == nullptr)
        return KERNEL_FAIL(u"Check resource item pointer", u"pResourceItem == NULL", E_POINTER);
    // CkUninitialize leaves the item in the list with a null function list. This is how a module
    // number that was valid once is told from one still in use.
    if (pItem->CkFunctionList == nullptr)
        return KERNEL_FAIL(u"Check function list pointer", u"CkFunctionList == NULL", E_POINTER);
    *ppItem = pItem;
    return VELM_OK;
}

// kFunction is a parameter here because KERNEL_FAIL picks it up by name; the trace thus shows the
// public function that was called, not this helper.
ErrorCode ResolveModule(LPCWSTR kFunction, DWORD hModuleHandle, Pkcs11ResourceItem** ppItem)
{
    // Zero is never a module number and gets E_HANDLE; an unknown number goes through the lookup
    // and gets E_POINTER.
    if (hModuleHandle == 0) return KERNEL_FAIL(u"Check handle", u"hModuleHandle == NULL", E_HANDLE);
    return CheckItem(kFunction, GetItemFromModuleHandle(hModuleHandle), ppItem);
}

// The session counterpart of ResolveModule. pnSlotIndex may be null when the caller has no use for
// the position of the session in the item's list.
ErrorCode ResolveSession(LPCWSTR kFunction, CK_SESSION_HANDLE hSessionHandle,
                         Pkcs11ResourceItem** ppItem, size_t* pnSlotIndex)
{
    // Zero marks a free position in the session lists, so it must not be looked up as if it were a
    // session.
    if (hSessionHandle == 0)
        return KERNEL_FAIL(u"Check handle", u"hSessionHandle == NULL", E_HANDLE);
    return CheckItem(kFunction, GetItemFromSessionHandle(hSessionHandle, pnSlotIndex), ppItem);
}

// Reads one attribute of the template into a new buffer; an attribute whose size the module
// cannot tell stays without value.
ErrorCode ReadAttribute(CK_FUNCTION_LIST_PTR pList, CK_SESSION_HANDLE hSession,
                        CK_OBJECT_HANDLE hObject, CkAttribute& attr)
{
    static constexpr WCHAR kFunction[] = u"ReadObjectData";
    // With a null pValue the module reports only the length, which sizes the buffer for the second
    // call.
    CK_ATTRIBUTE query = {attr.type, nullptr, 0};
    CK_RV rv = pList->C_GetAttributeValue(hSession, hObject, &query, 1);
    attr.ulValueLen = query.ulValueLen;
    // Success is returned on purpose, so that one attribute the module withholds or does not
    // support does not cost the rest of the object. The length stays as the module reported it, so
    // test pValue, not the length, to see whether there is a value.
    if (rv != CKR_OK || query.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        TraceFailure(u"PKCS11Kernel", __LINE__, kFunction, u"C_GetAttributeValue(1)",
                     kModuleCallFailed, ConvertCKRV(rv));
        return VELM_OK;
    }
    // No value of this size can be held by the seal and certificate code, which counts
    // lengths in 32 bits.
    if (query.ulValueLen > 0xFFFFFFFEu)
        return KERNEL_FAIL(u"New buffer", u"!pstQueryAttribute[ulAttrIndex].pValue", E_OUTOFMEMORY);
    // One byte more than the value needs leaves room for a closing zero: a 5-byte label gets 6
    // bytes. An empty value still gets a buffer of one byte, which keeps it apart from an
    // attribute without value.
    std::unique_ptr<BYTE[]> value(new (std::nothrow) BYTE[query.ulValueLen + 1]());
    if (!value)
        return KERNEL_FAIL(u"New buffer", u"!pstQueryAttribute[ulAttrIndex].pValue", E_OUTOFMEMORY);
    // query.ulValueLen still holds the length from the first call and now serves as the buffer
    // size. The extra byte is not offered to the module.
    query.pValue = value.get();
    rv = pList->C_GetAttributeValue(hSession, hObject, &query, 1);
    // Unlike a failed size query, a failure here fails the whole object.
    if (rv != CKR_OK)
        return KERNEL_FAIL(u"C_GetAttributeValue(2)", kModuleCallFailed, ConvertCKRV(rv));
    // The value is what the module wrote, never more than the buffer it was given.
    if (query.ulValueLen < attr.ulValueLen) attr.ulValueLen = query.ulValueLen;
    // The zero goes after the final length: if 20 bytes were announced and 12 written, the length
    // is 12 and value[12] is the terminator.
    value[attr.ulValueLen] = 0;
    attr.pValue = std::move(value);
    return VELM_OK;
}

// The handles of every object matching the template. The search is always ended before this
// returns, so that the caller may read or destroy the objects and the session can search again.
ErrorCode CollectHandles(CK_FUNCTION_LIST_PTR pList, CK_SESSION_HANDLE hSession,
                         CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                         std::vector<CK_OBJECT_HANDLE>* pHandles)
{
    static constexpr WCHAR kFunction[] = u"CkFindObjects";
    // A null template with a count of 0 matches every object the session can see. Once this call
    // succeeds the search is active, and each path below has to reach C_FindObjectsFinal.
    CK_RV rv = pList->C_FindObjectsInit(hSession, pTemplate, ulCount);
    if (rv != CKR_OK) return KERNEL_FAIL(u"C_FindObjectsInit", kModuleCallFailed, ConvertCKRV(rv));
    std::vector<CK_OBJECT_HANDLE> handles;
    ErrorCode ec = VELM_OK;
    for (;;) {
        CK_OBJECT_HANDLE hObject = 0;
        CK_ULONG ulFound = 0;
        // Handles are fetched one at a time, so no guess at their number is needed; a successful
        // call that finds nothing ends the loop.
        rv = pList->C_FindObjects(hSession, &hObject, 1, &ulFound);
        if (rv != CKR_OK) {
            ec = KERNEL_FAIL(u"C_FindObjects", kModuleCallFailed, ConvertCKRV(rv));
            break;
        }
        if (ulFound != 1) break;
        // The exception is caught inside the loop because leaving the function here would skip
        // C_FindObjectsFinal and keep the session's search open.
        try {
            handles.push_back(hObject);
        } catch (const std::exception&) {
            ec = KERNEL_FAIL(u"New buffer", u"!phObjects", E_OUTOFMEMORY);
            break;
        }
    }
    rv = pList->C_FindObjectsFinal(hSession);
    // An error from the search itself takes precedence over one from ending it, as it came first.
    // In either case *pHandles is left as it was; on success its contents are replaced.
    if (ec != VELM_OK) return ec;
    if (rv != CKR_OK) return KERNEL_FAIL(u"C_FindObjectsFinal", kModuleCallFailed, ConvertCKRV(rv));
    *pHandles = std::move(handles);
    return VELM_OK;
}

// The objects of a session matching the template, appended to the list.
ErrorCode FindInSession(LPCWSTR kFunction, CK_SESSION_HANDLE hSessionHandle,
                        CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CkObjectList* pObjects)
{
    Pkcs11ResourceItem* pItem = nullptr;
    // The session is checked before pObjects, so a call with both wrong reports the session.
    if (ErrorCode ec = ResolveSession(kFunction, hSessionHandle, &pItem, nullptr); ec != VELM_OK)
        return ec;
    if (pObjects == nullptr)
        return KERNEL_FAIL(u"Check parameter", u"pObjects == NULL", E_INVALIDARG);
    return CkFindObjects(pItem->CkFunctionList, hSessionHandle, pTemplate, ulCount, pObjects);
}

} // namespace

// Both handles are zeroed in the source, so a later Release on it neither disconnects nor
// uninitialises what now belongs to this object.
ModuleInfo::ModuleInfo(ModuleInfo&& other) noexcept
    : hModuleHandle(std::exchange(other.hModuleHandle, 0)),
      stKeyContext(std::move(other.stKeyContext)),
      hSessionHandle(std::exchange(other.hSessionHandle, 0)),
      vtrObjects(std::move(other.vtrObjects))
{
}

ModuleInfo& ModuleInfo::operator=(ModuleInfo&& other) noexcept
{
    // Moving an object onto itself would otherwise release the very session and module it is meant
    // to keep.
    if (this != &other) {
        // The old session and module must go before their numbers are overwritten, as nothing else
        // here would remember to close them.
        Release();
        hModuleHandle = std::exchange(other.hModuleHandle, 0);
        stKeyContext = std::move(other.stKeyContext);
        hSessionHandle = std::exchange(other.hSessionHandle, 0);
        vtrObjects = std::move(other.vtrObjects);
    }
    return *this;
}

void ModuleInfo::Release()
{
    // The session goes first: CkDisconnect finds it through the module's session list, which
    // CkUninitialize clears. Each number is zeroed as it is handed over, so a second Release makes
    // no calls to the module.
    if (hSessionHandle != 0) CkDisconnect(std::exchange(hSessionHandle, 0));
    CkCleanupObjects(&vtrObjects);
    if (hModuleHandle != 0) CkUninitialize(std::exchange(hModuleHandle, 0));
    stKeyContext = KeyContext{};
}

// Loads and initialises a module, reads its slots and tokens, and registers it. Two guards undo
// the work on an early return, and both outputs are written at the very end, so a failure leaves
// the caller's values alone. A module without a token present still loads, with a slot count of 0;
// it is CkConnect that refuses it.
ErrorCode CkInitialize(DWORD* phModuleHandle, LPCWSTR lpwModulePath, KeyContext* pKeyContext)
{
    static constexpr WCHAR kFunction[] = u"CkInitialize";
    TraceHelper th(kFunction);
    if (lpwModulePath == nullptr || phModuleHandle == nullptr || pKeyContext == nullptr)
        return KERNEL_FAIL(u"Check parameter", u"lpwModulePath == NULL", E_INVALIDARG);

    LibraryPtr library(LoadLibraryW(lpwModulePath));
    if (!library)
        return KERNEL_FAIL(u"LoadLibrary", u"hDLLModule == NULL", ConvertLastError(GetLastError()));
    auto pGetFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(library.get(), "C_GetFunctionList"));
    if (pGetFunctionList == nullptr)
        return KERNEL_FAIL(u"GetProcAddress", u"C_GetFunctionList_Ptr == NULL",
                           ConvertLastError(GetLastError()));
    CK_FUNCTION_LIST_PTR pList = nullptr;
    pGetFunctionList(&pList); // only the list it hands out matters
    if (pList == nullptr)
        return KERNEL_FAIL(u"C_GetFunctionList", u"CkFunctionList == NULL", E_POINTER);

    CK_RV rv = pList->C_Initialize(nullptr);
    if (rv != CKR_OK) return KERNEL_FAIL(u"C_Initialize", kModuleCallFailed, ConvertCKRV(rv));
    // Declared after library and thus destroyed before it: C_Finalize runs while the module's code
    // is still loaded. From here on, a failing return finalises first and unloads second.
    FinalizeOnFailure finalizer(pList);

    KeyContext context;
    rv = pList->C_GetInfo(&context.CkInfo);
    if (rv != CKR_OK) return KERNEL_FAIL(u"C_GetInfo", kModuleCallFailed, ConvertCKRV(rv));

    CK_ULONG ulSlotCount = 0;
    std::vector<CK_SLOT_ID> slots;
    // Only slots holding a token are listed, which is what the C_GetTokenInfo calls below depend
    // on.
    if (ErrorCode ec = GetSlotListEx(&ulSlotCount, pList, &slots); ec != VELM_OK) return ec;
    if (!TryAssign(context.SlotInfoList, ulSlotCount) ||
        !TryAssign(context.TokenInfoList, ulSlotCount))
        return KERNEL_FAIL(u"New buffer", u"!CkSlotInfo", E_OUTOFMEMORY);
    // Entry i of slots, SlotInfoList and TokenInfoList describes the same slot. One slot that
    // cannot be read fails the whole load.
    for (CK_ULONG i = 0; i < ulSlotCount; ++i) {
        rv = pList->C_GetSlotInfo(slots[i], &context.SlotInfoList[i]);
        if (rv != CKR_OK) return KERNEL_FAIL(u"C_GetSlotInfo", kModuleCallFailed, ConvertCKRV(rv));
        rv = pList->C_GetTokenInfo(slots[i], &context.TokenInfoList[i]);
        if (rv != CKR_OK) return KERNEL_FAIL(u"C_GetTokenInfo", kModuleCallFailed, ConvertCKRV(rv));
    }
    // Sessions open on the first slot: a blank token that a module lists before the user's key
    // (in a free slot nobody can log in to) goes after it, the module's order kept otherwise.
    std::vector<CK_ULONG> order;
    if (!TryAssign(order, ulSlotCount))
        return KERNEL_FAIL(u"New buffer", u"!CkSlotList", E_OUTOFMEMORY);
    std::iota(order.begin(), order.end(), CK_ULONG{0});
    // Positions are sorted here, not the lists themselves. If slots 10, 11 and 12 hold a blank
    // token and then two initialised ones, order goes from 0, 1, 2 to 1, 2, 0, and the slots
    // become 11, 12, 10.
    std::stable_partition(order.begin(), order.end(), [&context](CK_ULONG i) {
        return (context.TokenInfoList[i].flags & CKF_TOKEN_INITIALIZED) != 0;
    });
    {
        // The same order is applied to all three lists; reordering fewer would pair a slot with
        // another slot's token.
        std::vector<CK_SLOT_ID> orderedSlots;
        std::vector<CK_SLOT_INFO> orderedSlotInfo;
        std::vector<CK_TOKEN_INFO> orderedTokenInfo;
        if (!TryAssign(orderedSlots, ulSlotCount) || !TryAssign(orderedSlotInfo, ulSlotCount) ||
            !TryAssign(orderedTokenInfo, ulSlotCount))
            return KERNEL_FAIL(u"New buffer", u"!CkSlotList", E_OUTOFMEMORY);
        for (CK_ULONG i = 0; i < ulSlotCount; ++i) {
            orderedSlots[i] = slots[order[i]];
            orderedSlotInfo[i] = context.SlotInfoList[order[i]];
            orderedTokenInfo[i] = context.TokenInfoList[order[i]];
        }
        slots = std::move(orderedSlots);
        context.SlotInfoList = std::move(orderedSlotInfo);
        context.TokenInfoList = std::move(orderedTokenInfo);
    }
    std::vector<CK_SESSION_HANDLE> sessions;
    // One zero per slot, meaning that no session is open there. CkConnect relies on this list
    // being as long as the slot list when it reads entry 0.
    if (!TryAssign(sessions, ulSlotCount))
        return KERNEL_FAIL(u"New buffer", u"!CkSessionList", E_OUTOFMEMORY);

    DWORD hModuleHandle = 0;
    // The library is passed with get(), not release(), because the guard must still unload it if
    // the insertion fails.
    if (ErrorCode ec = InsertNewResource(library.get(), pList, std::move(slots),
                                         std::move(sessions), &hModuleHandle);
        ec != VELM_OK)
        return ec;
    library.release(); // the resource list holds it now
    // The item now answers for finalising as well, through CkUninitialize. Dismissing earlier
    // would leave the module initialised after a failed insertion.
    finalizer.Dismiss();
    context.SlotCount = ulSlotCount;
    *pKeyContext = std::move(context);
    *phModuleHandle = hModuleHandle;
    return VELM_OK;
}

// Shuts the module down but keeps its emptied item, so the number is not given out again. A second
// call with it fails in CheckItem with E_POINTER.
ErrorCode CkUninitialize(DWORD hModuleHandle)
{
    static constexpr WCHAR kFunction[] = u"CkUninitialize";
    TraceHelper th(kFunction);
    Pkcs11ResourceItem* pItem = nullptr;
    if (ErrorCode ec = ResolveModule(kFunction, hModuleHandle, &pItem); ec != VELM_OK) return ec;

    // With the lists emptied, old session handles of this module no longer resolve, so later calls
    // with them fail before reaching it.
    pItem->CkSlotList.clear();
    pItem->CkSessionList.clear();
    // Finalising ends every session the module still has open.
    CK_RV rv = std::exchange(pItem->CkFunctionList, nullptr)->C_Finalize(nullptr);
    // A failed finalise is only traced: the item has already given up its function list, and the
    // library is unloaded all the same.
    if (rv != CKR_OK) KERNEL_FAIL(u"C_Finalize", kModuleCallFailed, ConvertCKRV(rv));
    // Unloading has to follow C_Finalize, whose code lies in this library.
    if (pItem->hDLLModule != nullptr) FreeLibrary(std::exchange(pItem->hDLLModule, nullptr));
    return VELM_OK;
}

// Opens the module's single session on the first slot in the order set by CkInitialize, and logs
// in as the user if a PIN is given. The session is recorded only once everything has succeeded.
ErrorCode CkConnect(CK_SESSION_HANDLE* phSessionHandle, DWORD hModuleHandle, LPCSTR lpPin)
{
    static constexpr WCHAR kFunction[] = u"CkConnect";
    TraceHelper th(kFunction);
    if (phSessionHandle == nullptr)
        return KERNEL_FAIL(u"Check parameter", u"phSessionHandle == NULL", E_INVALIDARG);
    Pkcs11ResourceItem* pItem = nullptr;
    if (ErrorCode ec = ResolveModule(kFunction, hModuleHandle, &pItem); ec != VELM_OK) return ec;
    // The callers only connect to a module with a token; without one there is nothing to open.
    if (pItem->CkSlotList.empty())
        return KERNEL_FAIL(u"Check slot list", u"ulSlotCount == 0",
                           ConvertCKRV(CKR_TOKEN_NOT_PRESENT));
    // A module keeps one session, and every caller pairs a connect with a disconnect.
    if (pItem->CkSessionList[0] != 0)
        return KERNEL_FAIL(u"Check session list", u"CkSessionList[0] != NULL",
                           ConvertCKRV(CKR_SESSION_EXISTS));

    CK_FUNCTION_LIST_PTR pList = pItem->CkFunctionList;
    CK_SESSION_HANDLE hSession = 0;
    // PKCS#11 demands the serial flag on every open; the read-write flag is what allows token
    // objects to be created and destroyed.
    CK_RV rv = pList->C_OpenSession(pItem->CkSlotList[0], CKF_RW_SESSION | CKF_SERIAL_SESSION,
                                    nullptr, nullptr, &hSession);
    if (rv != CKR_OK) return KERNEL_FAIL(u"C_OpenSession", kModuleCallFailed, ConvertCKRV(rv));
    TRACE_OK_W(kFunction, u"C_OpenSession");

    // A null PIN skips the login, which leaves the session with public objects only. An empty
    // string is not null and does go to C_Login.
    if (lpPin != nullptr) {
        size_t cbPin = std::strlen(lpPin);
        // Only the length is passed to the trace, so the PIN itself stays out of it.
        TraceLengthW(kFunction, u"PIN", cbPin);
        // The module only reads the PIN; the interface merely lacks the const.
        rv = pList->C_Login(hSession, CKU_USER,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(lpPin)), cbPin);
        if (rv != CKR_OK) {
            // The session was never recorded, so no one else could close it. The results of both
            // calls are ignored to keep rv, the reason the login failed, for the caller; entry 0
            // is still zero and another attempt can follow.
            pList->C_Logout(hSession);
            pList->C_CloseSession(hSession);
            return KERNEL_FAIL(u"C_Login", kModuleCallFailed, ConvertCKRV(rv));
        }
        TRACE_OK_W(kFunction, u"C_Login");
    }
    // From here on the session can be resolved by its handle, and a second CkConnect is refused
    // until CkDisconnect clears the entry.
    pItem->CkSessionList[0] = hSession;
    *phSessionHandle = hSession;
    return VELM_OK;
}

// Once the session has been resolved this returns success, whatever the module answers to the
// logout and the close.
ErrorCode CkDisconnect(CK_SESSION_HANDLE hSessionHandle)
{
    static constexpr WCHAR kFunction[] = u"CkDisconnect";
    TraceHelper th(kFunction);
    Pkcs11ResourceItem* pItem = nullptr;
    size_t nSlotIndex = 0;
    if (ErrorCode ec = ResolveSession(kFunction, hSessionHandle, &pItem, &nSlotIndex);
        ec != VELM_OK)
        return ec;
    // A session opened without a PIN was not logged in, so a failure here can be normal and must
    // not prevent the close.
    CK_RV rv = pItem->CkFunctionList->C_Logout(hSessionHandle);
    if (rv != CKR_OK) KERNEL_FAIL(u"C_Logout", kModuleCallFailed, ConvertCKRV(rv));
    rv = pItem->CkFunctionList->C_CloseSession(hSessionHandle);
    if (rv != CKR_OK) KERNEL_FAIL(u"C_CloseSession", kModuleCallFailed, ConvertCKRV(rv));
    // The entry is freed even if closing failed; otherwise CkConnect would keep answering that a
    // session exists.
    pItem->CkSessionList[nSlotIndex] = 0;
    return VELM_OK;
}

// Lends out the function list for direct calls to the module. The pointer is usable until
// CkUninitialize unloads it, and pFunctionList itself must not be null.
ErrorCode CkResolveSession(CK_SESSION_HANDLE hSessionHandle, CK_FUNCTION_LIST_PTR* pFunctionList)
{
    static constexpr WCHAR kFunction[] = u"CkResolveSession";
    Pkcs11ResourceItem* pItem = nullptr;
    if (ErrorCode ec = ResolveSession(kFunction, hSessionHandle, &pItem, nullptr); ec != VELM_OK)
        return ec;
    *pFunctionList = pItem->CkFunctionList;
    return VELM_OK;
}

ErrorCode CkEnumerateDataObjects(LPCSTR lpLabel, CK_SESSION_HANDLE hSessionHandle,
                                 CkObjectList* pObjects)
{
    static constexpr WCHAR kFunction[] = u"CkEnumerateDataObjects";
    TraceHelper th(kFunction);
    CK_OBJECT_CLASS ulClass = CKO_DATA;
    // Without a label only the first entry is passed on, which finds all data objects. With one,
    // the length excludes the closing zero, because the module compares the label's bytes exactly.
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &ulClass, sizeof ulClass},
        {CKA_LABEL, const_cast<char*>(lpLabel), lpLabel != nullptr ? std::strlen(lpLabel) : 0},
    };
    CkObjectList objects;
    // CkFindObjects appends, so a local list is filled and then moved over the caller's: this
    // function replaces old contents. A null pObjects is handed on as null so that FindInSession
    // reports it.
    ErrorCode ec = FindInSession(kFunction, hSessionHandle, search, lpLabel != nullptr ? 2 : 1,
                                 pObjects != nullptr ? &objects : nullptr);
    if (ec != VELM_OK) return ec;
    *pObjects = std::move(objects);
    return VELM_OK;
}

// Reads every object matching the template and appends them to pObjects. All handles are gathered
// before the first read, so the search has ended by the time attributes are fetched.
ErrorCode CkFindObjects(CK_FUNCTION_LIST_PTR CkFunctionList, CK_SESSION_HANDLE hSessionHandle,
                        CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CkObjectList* pObjects)
{
    static constexpr WCHAR kFunction[] = u"CkFindObjects";
    TraceHelper th(kFunction);
    if (CkFunctionList == nullptr || hSessionHandle == 0 || pObjects == nullptr)
        return KERNEL_FAIL(u"Check parameter", u"CkFunctionList == NULL || hSessionHandle == NULL",
                           E_INVALIDARG);
    std::vector<CK_OBJECT_HANDLE> handles;
    if (ErrorCode ec = CollectHandles(CkFunctionList, hSessionHandle, pTemplate, ulCount, &handles);
        ec != VELM_OK)
        return ec;
    // Objects are read into a local list first; if the third of five cannot be read, the caller's
    // list gains none of them.
    CkObjectList found;
    if (!TryAssign(found, handles.size()))
        return KERNEL_FAIL(u"New buffer", u"!pObjectList", E_OUTOFMEMORY);
    for (size_t i = 0; i < handles.size(); ++i) {
        if (ErrorCode ec = ReadObjectData(&found[i].ObjectClass, &found[i].Attributes,
                                          CkFunctionList, hSessionHandle, handles[i]);
            ec != VELM_OK)
            return ec;
    }
    try {
        // The elements are moved because they own their attribute buffers.
        pObjects->insert(pObjects->end(), std::make_move_iterator(found.begin()),
                         std::make_move_iterator(found.end()));
    } catch (const std::exception&) {
        return KERNEL_FAIL(u"New buffer", u"!pObjectList", E_OUTOFMEMORY);
    }
    return VELM_OK;
}

// Without a template the search returns all objects visible to the session, private ones only
// after a login. They are added to what pObjects already holds.
ErrorCode CkEnumerateAllObjects(CK_SESSION_HANDLE hSessionHandle, CkObjectList* pObjects)
{
    static constexpr WCHAR kFunction[] = u"CkEnumerateAllObjects";
    TraceHelper th(kFunction);
    return FindInSession(kFunction, hSessionHandle, nullptr, 0, pObjects);
}

ErrorCode CkFindObjectHandles(CK_SESSION_HANDLE hSessionHandle, CK_ATTRIBUTE* pTemplate,
                              CK_ULONG ulCount, std::vector<CK_OBJECT_HANDLE>* pHandles)
{
    static constexpr WCHAR kFunction[] = u"CkFindObjectHandles";
    TraceHelper th(kFunction);
    Pkcs11ResourceItem* pItem = nullptr;
    if (ErrorCode ec = ResolveSession(kFunction, hSessionHandle, &pItem, nullptr); ec != VELM_OK)
        return ec;
    // A null template is accepted only with a count of 0, the form that matches everything.
    if (pHandles == nullptr || (pTemplate == nullptr && ulCount != 0))
        return KERNEL_FAIL(u"Check parameter", u"pHandles == NULL", E_INVALIDARG);
    return CollectHandles(pItem->CkFunctionList, hSessionHandle, pTemplate, ulCount, pHandles);
}

// Stops at the first failure without restoring anything: if the second of three handles fails, the
// first object is gone and the third untouched. An empty list succeeds as long as the session
// resolves.
ErrorCode CkDestroyObjects(CK_SESSION_HANDLE hSessionHandle,
                           const std::vector<CK_OBJECT_HANDLE>& handles)
{
    static constexpr WCHAR kFunction[] = u"CkDestroyObjects";
    TraceHelper th(kFunction);
    Pkcs11ResourceItem* pItem = nullptr;
    if (ErrorCode ec = ResolveSession(kFunction, hSessionHandle, &pItem, nullptr); ec != VELM_OK)
        return ec;
    for (CK_OBJECT_HANDLE hObject : handles) {
        CK_RV rv = pItem->CkFunctionList->C_DestroyObject(hSessionHandle, hObject);
        if (rv != CKR_OK)
            return KERNEL_FAIL(u"C_DestroyObject", kModuleCallFailed, ConvertCKRV(rv));
    }
    return VELM_OK;
}

ErrorCode CkDeleteObject(CK_ATTRIBUTE* pTemplate, CK_SESSION_HANDLE hSessionHandle)
{
    static constexpr WCHAR kFunction[] = u"CkDeleteObject";
    TraceHelper th(kFunction);
    if (pTemplate == nullptr)
        return KERNEL_FAIL(u"Check parameter", u"pTemplate == NULL", E_HANDLE);
    std::vector<CK_OBJECT_HANDLE> handles;
    // The count is fixed, so the template must hold at least two attributes, and further ones are
    // ignored. Every match is destroyed, not just one, and finding none is a success.
    if (ErrorCode ec = CkFindObjectHandles(hSessionHandle, pTemplate, 2, &handles); ec != VELM_OK)
        return ec;
    return CkDestroyObjects(hSessionHandle, handles);
}

// Creates the object without looking for an equal one, for callers that have settled that
// themselves or accept duplicates. The new object's handle is not returned; finding it again takes
// a search.
ErrorCode CkCreateObjectUnchecked(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                  CK_SESSION_HANDLE hSessionHandle)
{
    static constexpr WCHAR kFunction[] = u"CkCreateObjectUnchecked";
    TraceHelper th(kFunction);
    if (pTemplate == nullptr || hSessionHandle == 0)
        return KERNEL_FAIL(u"Check parameter", u"pTemplate == NULL || hSessionHandle == NULL",
                           E_INVALIDARG);
    Pkcs11ResourceItem* pItem = nullptr;
    if (ErrorCode ec = ResolveSession(kFunction, hSessionHandle, &pItem, nullptr); ec != VELM_OK)
        return ec;
    CK_OBJECT_HANDLE hObject = 0;
    CK_RV rv = pItem->CkFunctionList->C_CreateObject(hSessionHandle, pTemplate, ulCount, &hObject);
    if (rv != CKR_OK) return KERNEL_FAIL(u"C_CreateObject", kModuleCallFailed, ConvertCKRV(rv));
    return VELM_OK;
}

ErrorCode CkCreateObject(CK_ATTRIBUTE* pTemplate, CK_SESSION_HANDLE hSessionHandle)
{
    static constexpr WCHAR kFunction[] = u"CkCreateObject";
    TraceHelper th(kFunction);
    if (pTemplate == nullptr || hSessionHandle == 0)
        return KERNEL_FAIL(u"Check parameter", u"pTemplate == NULL || hSessionHandle == NULL",
                           E_INVALIDARG);
    std::vector<CK_OBJECT_HANDLE> handles;
    if (ErrorCode ec =
            CkFindObjectHandles(hSessionHandle, pTemplate, kCreateSearchAttributes, &handles);
        ec != VELM_OK)
        return ec;
    // One match is enough to refuse, and nothing is changed on the token. The error is the one for
    // an existing file, so callers can tell this case from a module failure.
    if (!handles.empty())
        return KERNEL_FAIL(u"Check object", u"ulObjectCount != 0",
                           HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    return CkCreateObjectUnchecked(pTemplate, kCreateAttributes, hSessionHandle);
}

ErrorCode GetObjectClass(CK_FUNCTION_LIST_PTR CkFunctionList, CK_SESSION_HANDLE hSessionHandle,
                         CK_OBJECT_HANDLE hObjectHandle, CK_OBJECT_CLASS* pObjectClass)
{
    static constexpr WCHAR kFunction[] = u"GetObjectClass";
    TraceHelper th(kFunction);
    if (CkFunctionList == nullptr || hSessionHandle == 0 || hObjectHandle == 0 ||
        pObjectClass == nullptr)
        return KERNEL_FAIL(u"Check parameter", u"hSessionHandle == NULL || hObjectHandle == NULL",
                           E_INVALIDARG);
    // The class has a fixed size, so one call with a ready buffer does, without asking for the
    // length first.
    CK_OBJECT_CLASS ulClass = 0;
    CK_ATTRIBUTE attr = {CKA_CLASS, &ulClass, sizeof ulClass};
    CK_RV rv = CkFunctionList->C_GetAttributeValue(hSessionHandle, hObjectHandle, &attr, 1);
    if (rv != CKR_OK)
        return KERNEL_FAIL(u"C_GetAttributeValue(2)", kModuleCallFailed, ConvertCKRV(rv));
    *pObjectClass = ulClass;
    return VELM_OK;
}

// The class is read first because it decides which attributes to ask for. Both outputs are set
// together at the end, so a caller never gets a class with half its attributes.
ErrorCode ReadObjectData(CK_OBJECT_CLASS* pObjectClass, CkAttributeList* pAttributes,
                         CK_FUNCTION_LIST_PTR CkFunctionList, CK_SESSION_HANDLE hSessionHandle,
                         CK_OBJECT_HANDLE hObjectHandle)
{
    static constexpr WCHAR kFunction[] = u"ReadObjectData";
    TraceHelper th(kFunction);
    if (CkFunctionList == nullptr || hSessionHandle == 0 || hObjectHandle == 0 ||
        pObjectClass == nullptr || pAttributes == nullptr)
        return KERNEL_FAIL(u"Check parameter",
                           u"CkFunctionList == NULL || hSessionHandle == NULL || "
                           u"hObjectHandle == NULL",
                           E_INVALIDARG);
    CK_OBJECT_CLASS ulClass = 0;
    if (ErrorCode ec = GetObjectClass(CkFunctionList, hSessionHandle, hObjectHandle, &ulClass);
        ec != VELM_OK)
        return ec;

    ClassTemplate tmpl = TemplateOf(ulClass);
    CkAttributeList attributes;
    if (!TryAssign(attributes, tmpl.nCount))
        return KERNEL_FAIL(u"New buffer", u"!pstQueryAttribute", E_OUTOFMEMORY);
    // Each attribute is queried by itself, so a value the module will not reveal, such as
    // CKA_PRIVATE_EXPONENT of a sensitive key, stays empty while the others are read. Its entry
    // remains in the list, which keeps the later positions right.
    for (size_t i = 0; i < tmpl.nCount; ++i) {
        attributes[i].type = tmpl.pTypes[i];
        if (ErrorCode ec =
                ReadAttribute(CkFunctionList, hSessionHandle, hObjectHandle, attributes[i]);
            ec != VELM_OK)
            return ec;
    }
    *pAttributes = std::move(attributes);
    *pObjectClass = ulClass;
    return VELM_OK;
}

// Lists the slots with a token present, asking first for their number and then for their
// identifiers. *pulSlotCount equals the size of the list returned.
ErrorCode GetSlotListEx(CK_ULONG* pulSlotCount, CK_FUNCTION_LIST_PTR CkFunctionList,
                        std::vector<CK_SLOT_ID>* pSlotList)
{
    static constexpr WCHAR kFunction[] = u"GetSlotListEx";
    TraceHelper th(kFunction);
    if (CkFunctionList == nullptr || pulSlotCount == nullptr || pSlotList == nullptr)
        return KERNEL_FAIL(u"Check parameter", u"CkFunctionList == NULL", E_INVALIDARG);
    CK_ULONG ulCount = 0;
    CK_RV rv = CkFunctionList->C_GetSlotList(CK_TRUE, nullptr, &ulCount);
    if (rv != CKR_OK) return KERNEL_FAIL(u"C_GetSlotList(1)", kModuleCallFailed, ConvertCKRV(rv));
    std::vector<CK_SLOT_ID> slots;
    // With no token present the second call is skipped and the result is an empty list with
    // success.
    if (ulCount != 0) {
        if (!TryAssign(slots, ulCount))
            return KERNEL_FAIL(u"New buffer", u"!CkSlotList", E_OUTOFMEMORY);
        // ulCount goes in as the room available and comes back as the number written: if 3 slots
        // were announced and 2 return, the list is cut to 2.
        rv = CkFunctionList->C_GetSlotList(CK_TRUE, slots.data(), &ulCount);
        if (rv != CKR_OK)
            return KERNEL_FAIL(u"C_GetSlotList(2)", kModuleCallFailed, ConvertCKRV(rv));
        // A token removed between the calls leaves fewer; never trust a larger count.
        if (ulCount < slots.size()) slots.resize(ulCount);
    }
    *pulSlotCount = slots.size();
    *pSlotList = std::move(slots);
    return VELM_OK;
}

void CkCleanupAttributes(CkAttributeList* pAttributes)
{
    // Destroying the elements frees the value buffers they own, so pointers taken from them are
    // dead afterwards.
    if (pAttributes != nullptr) pAttributes->clear();
}

void CkCleanupObjects(CkObjectList* pObjects)
{
    if (pObjects != nullptr) pObjects->clear();
}

// The new item takes charge of the library handle only when this succeeds; on failure the caller
// still has to unload it. The two lists are taken by value and moved in.
ErrorCode InsertNewResource(HMODULE hDLLModule, CK_FUNCTION_LIST_PTR CkFunctionList,
                            std::vector<CK_SLOT_ID> CkSlotList,
                            std::vector<CK_SESSION_HANDLE> CkSessionList, DWORD* phModuleHandle)
{
    static constexpr WCHAR kFunction[] = u"InsertNewResource";
    // Items of unloaded modules stay in the list, so its last element carries the highest number
    // given so far, whether or not that module is still in use.
    std::deque<Pkcs11ResourceItem>& list = ResourceList();
    // Numbers are handed out in order and never come back, so the next free one follows the
    // last one given.
    DWORD hNext = list.empty() ? FIRST_MODULE_HANDLE : list.back().hModuleHandle + 1;
    // The limit is checked before the item is added, so a refused module leaves no trace in the
    // list.
    if (hNext >= MODULE_HANDLE_LIMIT)
        return KERNEL_FAIL(u"Check handle", u"hModuleHandle >= 0x10000",
                           ConvertLastError(ERROR_TOO_MANY_OPEN_FILES));
    try {
        list.push_back(Pkcs11ResourceItem{hNext, hDLLModule, CkFunctionList, std::move(CkSlotList),
                                          std::move(CkSessionList)});
    } catch (const std::exception&) {
        return KERNEL_FAIL(u"New buffer", u"!pResourceItem", E_OUTOFMEMORY);
    }
    *phModuleHandle = hNext;
    return VELM_OK;
}

// Also returns items whose module has been unloaded; CheckItem is what turns those away.
Pkcs11ResourceItem* GetItemFromModuleHandle(DWORD hModuleHandle)
{
    for (Pkcs11ResourceItem& item : ResourceList())
        if (item.hModuleHandle == hModuleHandle) return &item;
    return nullptr;
}

Pkcs11ResourceItem* GetItemFromSessionHandle(CK_SESSION_HANDLE hSessionHandle, size_t* pnSlotIndex)
{
    // Unconnected modules hold zeros in their session lists, so searching for zero would return
    // one of them.
    if (hSessionHandle == 0) return nullptr;
    for (Pkcs11ResourceItem& item : ResourceList()) {
        for (size_t i = 0; i < item.CkSessionList.size(); ++i) {
            if (item.CkSessionList[i] == hSessionHandle) {
                // Written only on a match. CkDisconnect uses this position to free the right
                // entry.
                if (pnSlotIndex != nullptr) *pnSlotIndex = i;
                return &item;
            }
        }
    }
    return nullptr;
}
