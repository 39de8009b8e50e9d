/*
 * Emulates a PKCS#11 token in memory, with its behaviour and faults driven by a shared script. A
 * caller gets the script through FakeCryptokiScript and the function table through
 * C_GetFunctionList, then makes ordinary Cryptoki calls that read g_script and write counters back
 * into it. Searches depend on login state: FindObjectsInit collects handles only while g_bLoggedIn
 * is set, FindObjects hands them out in batches, and GetAttributeValue turns a handle back into a
 * scripted object. All state is global and unlocked, so every session shares one login and one
 * search.
 */
#include "tests/sdk/access/FakeCryptoki.h"

#include <cstring>

namespace {

constexpr CK_SLOT_ID kSlot = 3;
constexpr CK_SLOT_ID kBlankSlot = 1;
constexpr CK_SESSION_HANDLE kSession = 7;

FakeScript g_script;
bool g_bInitialized = false;
bool g_bLoggedIn = false;
// Result of the latest FindObjectsInit; g_nextFound is the index of the first handle not yet
// handed out.
std::vector<CK_OBJECT_HANDLE> g_found;
size_t g_nextFound = 0;

// Handles are one-based positions in g_script.objects, so handle 1 is objects[0] and 0 stays
// invalid. Reordering the objects changes what an existing handle refers to.
const FakeObject* Find(CK_OBJECT_HANDLE hObject)
{
    return hObject >= 1 && hObject <= g_script.objects.size() ? &g_script.objects[hObject - 1]
                                                              : nullptr;
}

bool Visible(const FakeObject&)
{
    return g_bLoggedIn; // every object of the script is private
}

CK_RV Copy(CK_ATTRIBUTE& attr, const void* pData, CK_ULONG ulSize)
{
    // A null pValue is a size query: only the length is written, so the caller can allocate a
    // buffer and ask again.
    if (attr.pValue != nullptr) {
        if (attr.ulValueLen < ulSize) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(attr.pValue, pData, ulSize);
    }
    attr.ulValueLen = ulSize;
    return CKR_OK;
}

CK_RV GetAttribute(const FakeObject& object, CK_ATTRIBUTE& attr)
{
    static const CK_BBOOL bTrue = CK_TRUE;
    switch (attr.type) {
    case CKA_CLASS: return Copy(attr, &object.ulClass, sizeof object.ulClass);
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE: return Copy(attr, &bTrue, sizeof bTrue);
    case CKA_LABEL: return Copy(attr, object.label.data(), object.label.size());
    case CKA_APPLICATION: return Copy(attr, "ZODA", 4);
    case CKA_OBJECT_ID:
        // Leaving the switch reaches the shared failure path below, which marks the length
        // unavailable and reports an invalid type.
        if (object.fault == FakeObject::OBJECT_ID_SIZE_FAILS) break;
        return Copy(attr, "", 0);
    case CKA_VALUE: {
        CK_ULONG ulSize = object.value.size();
        // Reports success with an unavailable length, so a caller that checks only the return code
        // would take the marker for a size.
        if (object.fault == FakeObject::VALUE_UNAVAILABLE) {
            attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_OK;
        }
        // The size query still succeeds; only the later read with a buffer fails.
        if (attr.pValue != nullptr && object.fault == FakeObject::VALUE_READ_FAILS)
            return CKR_DEVICE_ERROR;
        CK_RV rv = Copy(attr, object.value.data(), ulSize);
        // The bytes are copied correctly but the reported length is too large: a 20-byte value
        // comes back as 120.
        if (attr.pValue != nullptr && object.fault == FakeObject::VALUE_LENGTH_GROWS)
            attr.ulValueLen = ulSize + 100;
        return rv;
    }
    default: break;
    }
    attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV Initialize(void*)
{
    // Tested before the initialized flag, so a scripted failure wins and leaves that flag
    // unchanged.
    if (g_script.initializeResult != CKR_OK) return g_script.initializeResult;
    if (g_bInitialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    g_bInitialized = true;
    return CKR_OK;
}

CK_RV Finalize(void*)
{
    g_bInitialized = g_bLoggedIn = false;
    g_script.nOpenSessions = 0;
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO* pInfo)
{
    *pInfo = CK_INFO{};
    pInfo->cryptokiVersion = {2, 40};
    std::memset(pInfo->manufacturerID, ' ', sizeof pInfo->manufacturerID);
    std::memcpy(pInfo->manufacturerID, "Fake", 4);
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* pSlots, CK_ULONG* pulCount)
{
    CK_ULONG ulCount = g_script.bTokenPresent ? 1 : 0;
    // The blank slot appears only alongside a present token. The list is then {1, 3}, with the
    // usable slot last; otherwise it is {3} or empty.
    if (ulCount != 0 && g_script.bBlankSlotFirst) ulCount = 2;
    if (pSlots != nullptr) {
        if (*pulCount < ulCount) return CKR_BUFFER_TOO_SMALL;
        if (ulCount == 2) pSlots[0] = kBlankSlot;
        if (ulCount != 0) pSlots[ulCount - 1] = kSlot;
    }
    *pulCount = ulCount;
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO* pInfo)
{
    *pInfo = CK_SLOT_INFO{};
    pInfo->flags = CKF_TOKEN_PRESENT;
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* pInfo)
{
    *pInfo = CK_TOKEN_INFO{};
    // Cryptoki text fields are padded with spaces and have no terminating null.
    std::memset(pInfo->label, ' ', sizeof pInfo->label);
    // The blank slot keeps an all-space label and zero flags, so it reads as an uninitialized
    // token.
    if (slot == kBlankSlot) return CKR_OK;
    std::memcpy(pInfo->label, "fake", 4);
    pInfo->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* phSession)
{
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    // Every session gets the same handle, so this counter is what shows whether opens and closes
    // balance.
    ++g_script.nOpenSessions;
    *phSession = kSession;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE)
{
    --g_script.nOpenSessions;
    return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen)
{
    // Counted before the outcome is known, so failed attempts are included.
    ++g_script.nLogins;
    g_script.ulLastPinLength = ulPinLen;
    // Queued results are used up one per call, in order, ahead of any PIN comparison, and
    // g_bLoggedIn stays as it was.
    if (!g_script.loginResults.empty()) {
        CK_RV rv = g_script.loginResults.front();
        g_script.loginResults.erase(g_script.loginResults.begin());
        return rv;
    }
    // Comparing lengths first keeps memcmp within the scripted PIN.
    if (ulPinLen != g_script.pin.size() || std::memcmp(pPin, g_script.pin.data(), ulPinLen) != 0)
        return g_script.wrongPinResult;
    g_bLoggedIn = true;
    return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE)
{
    if (!g_bLoggedIn) return CKR_USER_NOT_LOGGED_IN;
    g_bLoggedIn = false;
    return CKR_OK;
}

// Only class and label are compared; other attribute types are ignored, and an empty template
// matches every object.
bool Matches(const FakeObject& object, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& want = pTemplate[i];
        if (want.type == CKA_CLASS &&
            std::memcmp(want.pValue, &object.ulClass, sizeof object.ulClass) != 0)
            return false;
        if (want.type == CKA_LABEL &&
            (want.ulValueLen != object.label.size() ||
             std::memcmp(want.pValue, object.label.data(), want.ulValueLen) != 0))
            return false;
    }
    return true;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    g_found.clear();
    g_nextFound = 0;
    for (size_t i = 0; i < g_script.objects.size(); ++i) {
        const FakeObject& object = g_script.objects[i];
        // A data search still finds everything here: a module can answer wrongly.
        if (Visible(object) && (object.ulClass != CKO_DATA || Matches(object, pTemplate, ulCount)))
            g_found.push_back(i + 1);
    }
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* phObjects, CK_ULONG ulMax,
                  CK_ULONG* pulCount)
{
    *pulCount = 0;
    // The position survives between calls: five matches read with ulMax 2 arrive as 2, 2, 1 and
    // then 0, which ends the search.
    while (*pulCount < ulMax && g_nextFound < g_found.size())
        phObjects[(*pulCount)++] = g_found[g_nextFound++];
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE)
{
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                        CK_ULONG ulCount)
{
    const FakeObject* pObject = Find(hObject);
    if (pObject == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_RV rv = GetAttribute(*pObject, pTemplate[i]);
        // One failing attribute doesn't stop the rest from being filled in; the last failure is
        // the code returned.
        if (rv != CKR_OK) result = rv;
    }
    return result;
}

CK_FUNCTION_LIST g_functions = [] {
    // Value initialization leaves every entry not assigned below null.
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetInfo = GetInfo;
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_Login = Login;
    list.C_Logout = Logout;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    return list;
}();

} // namespace

// With bNoFunctionList set, the call still returns CKR_OK but yields a null table.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** ppList)
{
    *ppList = g_script.bNoFunctionList ? nullptr : &g_functions;
    return CKR_OK;
}

// Returns the live script rather than a copy, so edits affect the next Cryptoki call and the
// counters can be read back directly.
extern "C" __attribute__((visibility("default"))) FakeScript* FakeCryptokiScript()
{
    return &g_script;
}
